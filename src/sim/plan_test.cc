// The scan's value copies as runs of cells (sim_impl.h): the same cells as st::CopyValue for
// every class and size a run can take, strings included, in the fewest runs.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "sim/sim_impl.h"
#include "st/access.h"
#include "st/exec.h"
#include "st/unit.h"

namespace norv::sim {
namespace {

// A unit of the structure ST_V (members) and FB_T with the VAR_INPUTs a, a2 and VAR_OUTPUTs b,
// b2 of that structure, declared in that order.
std::shared_ptr<const st::Unit> UnitOf(const std::string& members) {
  const std::string text = base::Sprintf(R"(TYPE
    ST_Inner : STRUCT q : BOOL; n : DINT; END_STRUCT;
    ST_V : STRUCT %s END_STRUCT;
END_TYPE
FUNCTION_BLOCK FB_T
VAR_INPUT
    a : ST_V;
    a2 : ST_V;
END_VAR
VAR_OUTPUT
    b : ST_V;
    b2 : ST_V;
END_VAR
END_FUNCTION_BLOCK
)",
                                         members);
  st::Source src{"t.st", text};
  auto u = st::Compile("u", std::span<const st::Source>(&src, 1), {}, {});
  EXPECT_TRUE(u) << u.error().Message();
  return u ? *u : nullptr;
}

// Every cell of m set to a value of its own, different for each memory (salt).
void Fill(st::Mem& m, int salt) {
  for (size_t k = 0; k < m.B.size(); k++) m.B[k] = static_cast<uint8_t>((k * 7 + salt) % 2);
  for (size_t k = 0; k < m.I.size(); k++) m.I[k] = static_cast<int64_t>(1000 * salt + k);
  for (size_t k = 0; k < m.F.size(); k++) m.F[k] = 0.5 * salt + static_cast<double>(k);
  for (size_t k = 0; k < m.S.size(); k++) m.S[k] = base::Sprintf("s%d-%d", salt, k);
}

bool SameCells(const st::Mem& x, const st::Mem& y) {
  return x.B == y.B && x.I == y.I && x.F == y.F && x.S == y.S;
}

TEST(Plan, ValueCopiesAsRunsEqualCopyValue) {
  struct Case {
    const char* name;
    std::string members;
    std::vector<std::pair<std::string, std::string>> copies;  // destination, source
    size_t runs;
  };
  const std::vector<Case> cases = {
      {"mixed",
       "x : BOOL; n : INT; r : REAL; s : STRING[12]; y : BOOL; l : LREAL;",
       {{"a", "b"}},
       4},
      {"one bool", "x : BOOL;", {{"a", "b"}}, 1},
      {"three bools", "x : BOOL; y : BOOL; z : BOOL;", {{"a", "b"}}, 1},
      {"five bools and a REAL", "v, w, x, y, z : BOOL; r : REAL;", {{"a", "b"}}, 2},
      {"nine bools", "b1, b2, b3, b4, b5, b6, b7, b8, b9 : BOOL;", {{"a", "b"}}, 1},
      {"seventeen bools",
       "b1, b2, b3, b4, b5, b6, b7, b8, b9, b10, b11, b12, b13, b14, b15, b16, b17 : BOOL;",
       {{"a", "b"}},
       1},
      {"two integers", "n : DINT; m : UDINT;", {{"a", "b"}}, 1},
      {"nested and an array",
       "h : ST_Inner; v : ARRAY[1..5] OF DINT; s : STRING; t : STRING[3];",
       {{"a", "b"}},
       3},
      {"neighbours merge",
       "x : BOOL; n : INT; r : REAL; s : STRING;",
       {{"a", "b"}, {"a2", "b2"}},
       4},
      {"one source twice", "x : BOOL; n : INT;", {{"a", "b"}, {"a2", "b"}}, 4},
      {"crossed", "x : BOOL; r : LREAL;", {{"a", "b2"}, {"a2", "b"}}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto u = UnitOf(c.members);
    ASSERT_NE(u, nullptr);
    const st::FBType& fb = *u->POU("FB_T");
    st::Instance src = st::NewInstance(fb);
    st::Instance by_runs = st::NewInstance(fb);
    Fill(src.Mem, 1);
    Fill(by_runs.Mem, 2);
    st::Instance by_value = by_runs;
    std::vector<cellRun> runs;
    std::vector<runSite> sites;
    for (const auto& [to, from] : c.copies) {
      auto t = fb.Lookup(to);
      auto f = fb.Lookup(from);
      ASSERT_TRUE(t && f);
      addCopy(runs, sites, 0, by_runs.Mem, *t, src.Mem, *f);
      st::CopyValue(by_value.Mem, *t, src.Mem, *f);
    }
    EXPECT_EQ(runs.size(), c.runs);
    bindRuns(runs, sites);
    for (const cellRun& r : runs) copyRun(r);
    EXPECT_TRUE(SameCells(by_runs.Mem, by_value.Mem));
  }
}

}  // namespace
}  // namespace norv::sim
