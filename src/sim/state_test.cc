/*
 * Checks that a state dump survives the whole path from Dump through EncodeState, DecodeState and
 * Restore, and that a run which stops, saves and resumes behaves like one that never stopped. Each
 * test builds simulators from the fixture lines with MustNew, steps them with Run or StepTo, and
 * compares Dump, FP, Stats, Log or error texts between a restored simulator and a straight-run or
 * twin one. Refused restores are checked to leave the target's Dump unchanged and its later run in
 * step with an untouched twin. The file-form tests pin the exact encoded bytes and the exact error
 * texts of bad files.
 */
#include "sim/state.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/hash.h"
#include "sim/fixture_testing.h"
#include "sim/lines_testing.h"
#include "sim/sim.h"
#include "st/access.h"

namespace norv::sim {
namespace {

using testing::LineJSON;
using testing::MustNew;

// Index of ST1 in the fixture line, as the dump test checks; used for forcing sensors, operator
// events and indexing fbs and ops.
constexpr int kST = 1;

// A line of one component without control logic, so its dump has one fbs entry and no xls.
const std::string kDoorLine = R"({"instances": [{"id": "DR1", "type": "door", "x": 0, "y": 0,
    "params": {"cycle": 2, "closed": 1}}]})";

// The operator inputs of scan k of the test runs: ST1's hold switch on at 5 and off at 40, a
// line reset at 60.
Inputs InputsAt(int64_t k) {
  // Inputs are non-empty only at scans 5, 40 and 60; every other scan gets an empty Inputs.
  Inputs in;
  if (k == 5) in.Ops.push_back(OpEvent{kST, 0, true});
  if (k == 40) in.Ops.push_back(OpEvent{kST, 0, false});
  if (k == 60) in.LineReset = true;
  return in;
}

// Steps s from its scan to scan `to` with InputsAt (on the line's operator devices only),
// going on past a latched fault. Returns the last step's error text ("" when it succeeded).
std::string StepTo(Sim& s, int64_t to, bool ops) {
  // k is taken again from s.Scan() after each step rather than incremented. A failed step that did
  // not advance the scan ends the loop only when a fault is latched. last keeps only the final
  // step's text, so an earlier error is overwritten by a later success.
  std::string last;
  for (int64_t k = s.Scan() + 1; k <= to;) {
    auto r = ops ? s.Step(InputsAt(k)) : s.Step({}, false);
    last = r ? "" : r.error().Message();
    if (!r && s.Scan() < k) {
      // A latched fault: the scan no longer advances.
      if (s.Fault()) break;
    }
    k = s.Scan() + 1;
  }
  return last;
}

struct Line {
  const char* name;
  std::string json;
  bool ops;    // the line has ST1's operator devices
  bool force;  // force a sensor of component 1 from the start
};

// For each line and split point n, a straight run to n+m is compared with a run to n, a trip
// through the file bytes, a restore into a fresh simulator and a run on to n+m. n=0 splits before
// any scan, and n=37 splits at the fault line's faultAt. With m=45, n=37 reaches 82 and so crosses
// the hold-off at 40 and the reset at 60.
TEST(State, RestoreThenStepEqualsAStraightRun) {
  const std::vector<Line> lines = {
      {"line", LineJSON(), true, false},
      {"forced", LineJSON(), true, true},
      {"fault", LineJSON(R"({"faultAt": 37})"), true, false},
      {"door", kDoorLine, false, false},
  };
  const int64_t m = 45;
  for (const Line& l : lines) {
    for (int64_t n : {0, 1, 9, 10, 11, 37, 350}) {
      SCOPED_TRACE(base::Sprintf("%s, N %d", l.name, n));
      auto whole = MustNew(l.json);
      auto first = MustNew(l.json);
      auto second = MustNew(l.json);
      ASSERT_NE(whole, nullptr);
      // Forces are applied to all three simulators because Restore keeps the target's forces
      // rather than taking them from the dump.
      if (l.force) {
        for (Sim* s : {whole.get(), first.get(), second.get()}) s->ForceSensor(kST, 0, 1);
      }
      std::string whole_err = StepTo(*whole, n + m, l.ops);
      StepTo(*first, n, l.ops);
      // Encoded and decoded on the way, as a file would be.
      auto bytes = EncodeState(first->Dump());
      ASSERT_TRUE(bytes) << bytes.error().Message();
      State st;
      ASSERT_TRUE(DecodeState(*bytes, st));
      ASSERT_TRUE(second->Restore(st)) << second->Restore(st).error().Message();
      std::string second_err = StepTo(*second, n + m, l.ops);
      EXPECT_EQ(second_err, whole_err);
      EXPECT_EQ(second->Scan(), whole->Scan());
      EXPECT_EQ(second->FP(), whole->FP());
      EXPECT_EQ(second->Stats(), whole->Stats());
      // Comparing whole dumps covers every record Restore replaces.
      EXPECT_EQ(second->Dump(), whole->Dump());  // memories, plant, ops, log, usage, fault
    }
  }
}

// The faulting line stops advancing at scan 37, so Run(50) fails with the dump at 37. Restoring it
// into a simulator at scan 3 moves that one to 37 with the same latched fault.
TEST(State, LatchedFaultRestoresAsItsText) {
  auto a = MustNew(LineJSON(R"({"faultAt": 37})"));
  ASSERT_FALSE(a->Run(50));
  State st = a->Dump();
  ASSERT_EQ(st.Scan, 37);
  ASSERT_FALSE(st.Fault.empty());
  auto b = MustNew(LineJSON(R"({"faultAt": 37})"));
  ASSERT_TRUE(b->Run(3));
  ASSERT_TRUE(b->Restore(st));
  auto r = b->Step({}, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), a->Fault()->Message());
  EXPECT_EQ(b->Scan(), 37);
  // Any text latches; an empty one clears the fault.
  st.Fault = "scan 9: something <odd> & broken";
  ASSERT_TRUE(b->Restore(st));
  EXPECT_EQ(b->Step({}, false).error().Message(), st.Fault);
  st.Fault.clear();
  ASSERT_TRUE(b->Restore(st));
  EXPECT_TRUE(b->Step({}, false));
  EXPECT_EQ(b->Scan(), 38);
}

// Restoring a simulator's own dump must be a no-op. The later lockstep with the never-restored
// twin b shows that no hidden state was lost or changed.
TEST(State, DumpAndRestoreIntoTheSameSimulatorChangesNothing) {
  auto a = MustNew(LineJSON());
  auto b = MustNew(LineJSON());
  ASSERT_TRUE(a->Run(123));
  ASSERT_TRUE(b->Run(123));
  State st = a->Dump();
  ASSERT_TRUE(a->Restore(st));
  EXPECT_EQ(a->Dump(), st);
  ASSERT_TRUE(a->Run(77));
  ASSERT_TRUE(b->Run(77));
  EXPECT_EQ(a->FP(), b->FP());
  EXPECT_EQ(a->Dump(), b->Dump());
}

// The dump's copy must stay equal to it while the simulator runs on; a dump still tied to the
// simulator's state would change with it.
TEST(State, DumpSharesNothingWithTheSimulator) {
  auto a = MustNew(LineJSON());
  ASSERT_TRUE(a->Run(200));
  State st = a->Dump();
  State copy = st;
  ASSERT_TRUE(a->Run(50));
  EXPECT_EQ(st, copy);
  EXPECT_NE(a->Dump(), st);
  // The records the dump holds.
  EXPECT_EQ(st.Format, "norv-state/1");
  EXPECT_EQ(st.Signature, a->Signature());
  EXPECT_EQ(st.Scan, 200);
  // Three components in this line: SRC1, ST1 and SNK1, in that order.
  ASSERT_EQ(st.FBs.size(), 3u);
  EXPECT_EQ(st.FBs[kST].ID, "ST1");
  EXPECT_EQ(st.FBs[kST].FB, "FB_TStraight");
  EXPECT_TRUE(st.FBs[kST].Vars.contains("nFaultAt"));
  ASSERT_EQ(st.XLs.size(), 2u);  // ST1's external logic, then the system's
  EXPECT_EQ(st.XLs[0].FB, "XL_TStraight");
  EXPECT_TRUE(st.XLs[0].ID.empty() && st.XLs[0].Vars.empty());
  EXPECT_EQ(st.XLs[1].FB, "XL_TSys");
  ASSERT_EQ(st.Ops.size(), 3u);
  EXPECT_TRUE(st.Ops[0].empty());
  EXPECT_EQ(st.Ops[kST].size(), 2u);
  ASSERT_TRUE(st.Usage.has_value());
  EXPECT_EQ(st.Usage->Driven.size(), 3u);
  // A component without control logic: its only instance in fbs, nothing in xls.
  auto d = MustNew(kDoorLine);
  State ds = d->Dump();
  ASSERT_EQ(ds.FBs.size(), 1u);
  EXPECT_EQ(ds.FBs[0].ID, "DR1");
  EXPECT_TRUE(ds.XLs.empty());
}

// Every case edits the same good dump of 120 scans and restores it into a simulator at scan 50
// with a forced sensor. It then checks that the refusal changed nothing and that 60 more scans
// match a twin that never saw a restore. A want ending in ": " is matched as a prefix.
TEST(State, RestoreRefusalsChangeNothing) {
  auto src = MustNew(LineJSON());
  ASSERT_TRUE(src->Run(120));
  const State good = src->Dump();
  ASSERT_FALSE(good.Plant.Loads.empty());
  struct Case {
    const char* want;  // the whole message, or its prefix when it ends in ": "
    std::function<void(State&)> edit;
  };
  const Case cases[] = {
      {R"(state format "norv-state/2", want "norv-state/1")",
       [](State& s) { s.Format = "norv-state/2"; }},
      {R"(state format "", want "norv-state/1")", [](State& s) { s.Format.clear(); }},
      {"state belongs to another layout or package set", [](State& s) { s.Signature += "0"; }},
      {"state does not fit the layout", [](State& s) { s.FBs.pop_back(); }},
      {"state does not fit the layout", [](State& s) { s.Ops.emplace_back(); }},
      {"state fingerprint: ", [](State& s) { s.FP = "xyz"; }},
      {"state fingerprint: ", [](State& s) { s.FP.clear(); }},
      {"state fingerprint: ", [](State& s) { s.FP = "0x12"; }},
      {"state fingerprint: ", [](State& s) { s.FP = "-1"; }},
      {"state fingerprint: ", [](State& s) { s.FP = "+1"; }},
      {"state fingerprint: ", [](State& s) { s.FP = "10000000000000000"; }},
      {"state of instance X1 does not fit", [](State& s) { s.FBs[kST].ID = "X1"; }},
      {"state of instance ST1 does not fit", [](State& s) { s.FBs[kST].B.pop_back(); }},
      {"state of instance ST1 does not fit", [](State& s) { s.FBs[kST].I.push_back(0); }},
      {"state of instance SNK1 does not fit", [](State& s) { s.FBs[2].F.push_back(0); }},
      {"state of instance SRC1 does not fit", [](State& s) { s.FBs[0].S.push_back(""); }},
      {"external-logic state does not fit the layout", [](State& s) { s.XLs.pop_back(); }},
      {"external-logic state 1 does not fit", [](State& s) { s.XLs[1].I.pop_back(); }},
      {"external-logic state 0 does not fit", [](State& s) { s.XLs[0].B.push_back(1); }},
      {"operator state of instance ST1 does not fit", [](State& s) { s.Ops[kST].pop_back(); }},
      {"operator state of instance SRC1 does not fit", [](State& s) { s.Ops[0].push_back(1); }},
      {"state: 10001 loads on ST1 exceed the limit of 10000",
       [](State& s) {
         // All 10001 loads go on ST1, which stays under the line-wide limit, so the per-component
         // check is the one that fires.
         plant::Load ld = s.Plant.Loads[0];
         ld.Comp = kST;
         s.Plant.Loads.assign(kMaxLoadsPerComp + 1, ld);
       }},
      {"state: 250001 loads exceed the limit of 250000 per line",
       [](State& s) { s.Plant.Loads.assign(kMaxLoads + 1, s.Plant.Loads[0]); }},
      {"plant state does not fit the layout (3 components)",
       [](State& s) { s.Plant.Act.pop_back(); }},
      {"plant state: component 1 image sizes differ",
       [](State& s) { s.Plant.Sen[kST].push_back(0); }},
      {"plant state: ", [](State& s) { s.Plant.Loads.push_back(s.Plant.Loads[0]); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    auto s = MustNew(LineJSON());
    auto twin = MustNew(LineJSON());
    ASSERT_TRUE(s->Run(50));
    ASSERT_TRUE(twin->Run(50));
    s->ForceSensor(kST, 2, 7);
    twin->ForceSensor(kST, 2, 7);
    const State before = s->Dump();
    State st = good;
    c.edit(st);
    auto r = s->Restore(st);
    ASSERT_FALSE(r);
    std::string want = c.want;
    // A prefix match also requires a longer message, so an error that is only the prefix fails the
    // test.
    if (want.ends_with(": ")) {
      EXPECT_EQ(r.error().Message().substr(0, want.size()), want) << r.error().Message();
      EXPECT_GT(r.error().Message().size(), want.size());
    } else {
      EXPECT_EQ(r.error().Message(), want);
    }
    EXPECT_EQ(s->Dump(), before);
    ASSERT_TRUE(s->Run(60));
    ASSERT_TRUE(twin->Run(60));
    EXPECT_EQ(s->Dump(), twin->Dump());
  }
}

// The test sink with a variable of every elementary kind and an array.
const catalog::Catalog& KindsCat() {
  // Inserts a VAR block with every elementary kind in front of the sink's VAR_OUTPUT, builds the
  // catalog once, and returns an empty one (with a failed expectation) when the edit does not
  // build.
  static const catalog::Catalog c = [] {
    auto r = testing::FixtureCatalog([](norvpkg::Package& p) {
      testing::EditFile(p, "FB_TSink.st", "VAR_OUTPUT\n", R"(VAR
    xFlag : BOOL; nInt : INT; nDint : DINT; nUdint : UDINT; nUlint : ULINT;
    tTime : TIME; wWord : WORD; dwDword : DWORD; rReal : REAL; lrLreal : LREAL;
    sText : STRING[8]; anArr : ARRAY[0..2] OF INT;
END_VAR
VAR_OUTPUT
)");
    });
    EXPECT_TRUE(r) << r.error().Message();
    return r ? std::move(*r) : catalog::Catalog();
  }();
  return c;
}

// Each case writes one value into SNK1's fbs entry. It checks that the restore either takes it or
// gives the exact message with the cell's index, and that a refusal leaves the dump unchanged.
TEST(State, RestoreRefusesValuesTheirCellsCannotHold) {
  constexpr int kSNK = 2;
  auto src = MustNew(LineJSON(), KindsCat());
  ASSERT_NE(src, nullptr);
  ASSERT_TRUE(src->Run(120));
  const State good = src->Dump();
  const st::FBType& sink = *src->Instance(kSNK).Type;
  const st::FBType& xl = *src->XLInstance(kST)->Type;
  // The index of a variable's cell in its class.
  auto cell = [](const st::FBType& t, const char* path) -> size_t {
    auto r = t.Lookup(path);
    EXPECT_TRUE(r) << path;
    if (!r) return 0;
    return static_cast<size_t>(r->Off.at(r->Type->Slot()));
  };
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* path;
    std::function<void(FBState&, size_t)> edit;
    std::string want;  // after "state of instance SNK1: "; empty when the value is taken
  };
  auto i = [](int64_t v) { return [v](FBState& f, size_t k) { f.I[k] = v; }; };
  auto f = [](double v) { return [v](FBState& s, size_t k) { s.F[k] = v; }; };
  // Boundary pairs: INT takes -32768 and 32767 and refuses one beyond each end. UDINT takes
  // 4294967295 but not -1. ULINT takes -1 and TIME takes the int64 minimum, since their kinds hold
  // every 64-bit pattern. REAL takes the largest float and refuses 1e308.
  const Case cases[] = {
      {"xFlag", [](FBState& s, size_t k) { s.B[k] = 2; }, "b[%d] is 2, not 0 or 1"},
      {"nInt", i(32767), ""},
      {"nInt", i(-32768), ""},
      {"nInt", i(32768), "i[%d] is 32768, out of the range of INT"},
      {"nInt", i(-32769), "i[%d] is -32769, out of the range of INT"},
      {"anArr[2]", i(40000), "i[%d] is 40000, out of the range of INT"},
      {"nDint", i(int64_t{1} << 31), "i[%d] is 2147483648, out of the range of DINT"},
      {"nUdint", i(4294967295), ""},
      {"nUdint", i(-1), "i[%d] is -1, out of the range of UDINT"},
      {"wWord", i(65536), "i[%d] is 65536, out of the range of WORD"},
      {"dwDword", i(int64_t{1} << 32), "i[%d] is 4294967296, out of the range of DWORD"},
      {"nUlint", i(-1), ""},  // every 64-bit pattern is a ULINT
      {"tTime", i(std::numeric_limits<int64_t>::min()), ""},
      {"stCommonIn.nMode", i(-40000), "i[%d] is -40000, out of the range of INT"},
      {"rReal", f(3.4028234663852886e38), ""},
      {"rReal", f(1e308), "f[%d] is 1e+308, out of the range of REAL"},
      {"rReal", f(-3.5e38), "f[%d] is -3.5e+38, out of the range of REAL"},
      {"rReal", f(inf), "f[%d] is +Inf, not a finite number"},
      {"lrLreal", f(1e308), ""},
      {"lrLreal", f(nan), "f[%d] is NaN, not a finite number"},
      {"sText", [](FBState& s, size_t k) { s.S[k] = "12345678"; }, ""},
      {"sText", [](FBState& s, size_t k) { s.S[k] = "123456789"; },
       "s[%d] is 9 bytes long, longer than STRING[8]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(base::Sprintf("%s %s", c.path, c.want));
    auto s = MustNew(LineJSON(), KindsCat());
    ASSERT_TRUE(s->Run(50));
    const State before = s->Dump();
    State st = good;
    const size_t k = cell(sink, c.path);
    c.edit(st.FBs[kSNK], k);
    auto r = s->Restore(st);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << r.error().Message();
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "state of instance SNK1: " + base::Sprintf(c.want, k));
    EXPECT_EQ(s->Dump(), before);
  }

  // A fresh simulator at scan 0; the checks below compare against its dump.
  auto s = MustNew(LineJSON(), KindsCat());
  const State before = s->Dump();
  // External-logic entries are checked alike.
  State st = good;
  ASSERT_FALSE(st.XLs.empty());
  // 2^40 is outside DINT, the kind this external-logic cell has, so the message names
  // external-logic entry 0.
  const size_t k = cell(xl, "nMotorScans");
  st.XLs[0].I[k] = int64_t{1} << 40;
  auto r = s->Restore(st);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            base::Sprintf("external-logic state 0: i[%d] is 1099511627776, out of the range of "
                          "DINT",
                          k));
  // A fault text has a bound.
  st = good;
  // 4097 bytes is one over the bound and refused; after pop_back the text is exactly 4096 bytes
  // and is taken.
  st.Fault.assign(kMaxFaultBytes + 1, 'x');
  r = s->Restore(st);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "state fault text of 4097 bytes, more than 4096");
  EXPECT_EQ(s->Dump(), before);
  st.Fault.pop_back();
  EXPECT_TRUE(s->Restore(st));

  // A REAL value is kept as the 32-bit float the program would hold.
  st = good;
  // The same 0.1 goes into a REAL and an LREAL cell; only the REAL comes back narrowed to the
  // float's value.
  st.FBs[kSNK].F[cell(sink, "rReal")] = 0.1;
  st.FBs[kSNK].F[cell(sink, "lrLreal")] = 0.1;
  ASSERT_TRUE(s->Restore(st));
  EXPECT_EQ(s->Dump().FBs[kSNK].F[cell(sink, "rReal")], static_cast<double>(0.1f));
  EXPECT_EQ(s->Dump().FBs[kSNK].F[cell(sink, "lrLreal")], 0.1);
}

TEST(State, RestoreReadsAnyHexFingerprintAndMendsLogAndUsage) {
  auto src = MustNew(LineJSON());
  ASSERT_TRUE(src->Run(30));
  State st = src->Dump();
  // Leading zeros and upper-case digits both parse to the source's fingerprint.
  for (std::string fp : {"00" + st.FP, base::Sprintf("%X", src->FP())}) {
    State s2 = st;
    s2.FP = fp;
    auto b = MustNew(LineJSON());
    ASSERT_TRUE(b->Restore(s2)) << fp;
    EXPECT_EQ(b->FP(), src->FP());
  }
  auto b = MustNew(LineJSON());
  st.FP = "ffffffffffffffff";
  ASSERT_TRUE(b->Restore(st));
  EXPECT_EQ(b->FP(), std::numeric_limits<uint64_t>::max());
  // Usage: absent or of another size restarts at zero.
  for (auto edit : std::vector<std::function<void(State&)>>{
           [](State& s) { s.Usage.reset(); }, [](State& s) { s.Usage->Driven.pop_back(); },
           [](State& s) { s.Usage->Stalled.push_back(1); }}) {
    State s2 = src->Dump();
    ASSERT_GT(s2.Usage->Driven[0], 0);
    edit(s2);
    ASSERT_TRUE(b->Restore(s2));
    EXPECT_EQ(b->Use(), newUsage(3));
  }
  // A log longer than the live log keeps its first entries.
  State s3 = src->Dump();
  s3.Log.clear();
  for (size_t k = 0; k < kMaxLog + 5; k++) {
    s3.Log.push_back(Event{static_cast<int64_t>(k), "contact", "ST1", 1, 2, ""});
  }
  ASSERT_TRUE(b->Restore(s3));
  ASSERT_EQ(b->Log().size(), kMaxLog);
  EXPECT_EQ(b->Log().front().Scan, 0);
  EXPECT_EQ(b->Log().back().Scan, static_cast<int64_t>(kMaxLog) - 1);
  // The older format reads.
  s3.Format = "ujo-state/1";
  EXPECT_TRUE(b->Restore(s3));
  // A scan count at the top of the range steps on without overflow.
  s3.Scan = std::numeric_limits<int64_t>::max();
  ASSERT_TRUE(b->Restore(s3));
  EXPECT_TRUE(b->Run(25));
  EXPECT_EQ(b->Scan(), std::numeric_limits<int64_t>::min() + 24);
}

// The force set before the restore survives it and one step: sensor 2 of ST1 still reads 99.
TEST(State, RestoreKeepsForcesAndResyncsMonitorEdges) {
  auto src = MustNew(LineJSON());
  ASSERT_TRUE(src->Run(300));
  State st = src->Dump();
  auto b = MustNew(LineJSON());
  b->ForceSensor(kST, 2, 99);
  ASSERT_TRUE(b->Restore(st));
  ASSERT_TRUE(b->Run(1));
  EXPECT_EQ(b->P().St.Sen[kST][2], 99);
  // A restored "full" eye already high raises no event in the next scan.
  auto c = MustNew(LineJSON());
  ASSERT_TRUE(c->Restore(st));
  ASSERT_TRUE(src->Run(1));
  ASSERT_TRUE(c->Run(1));
  EXPECT_EQ(c->Log(), src->Log());
}

TEST(State, FileFormAndByteStableRoundTrips) {
  // A small record written by hand: key order, nulls for empty lists, one-space indent, no
  // final newline, <, > and & escaped.
  State st;
  st.Format = "norv-state/1";
  st.Signature = "abc";
  st.Scan = 2;
  st.T = 0.04;
  st.FP = "cbf29ce484222325";
  st.Ops = {plant::BoolRow{}, plant::BoolRow{1, 0}};
  st.Plant.Act = {plant::BoolRow{}, plant::BoolRow{1}};
  st.Plant.Sen = {plant::IntRow{}, plant::IntRow{}};
  st.FBs = {FBState{"A<1>", "FB_A", {{"x", "TRUE"}}, {1}, {}, {1.5e-05}, {"a&b"}}};
  st.Fault = "boom";
  auto text = EncodeState(st);
  ASSERT_TRUE(text) << text.error().Message();
  const std::string want = R"({
 "format": "norv-state/1",
 "signature": "abc",
 "scan": 2,
 "t": 0.04,
 "fingerprint": "cbf29ce484222325",
 "ops": [
  null,
  [
   true,
   false
  ]
 ],
 "plant": {
  "loads": null,
  "nextId": 1,
  "act": [
   null,
   [
    true
   ]
  ],
  "sen": [
   null,
   null
  ],
  "passed": null,
  "removed": null,
  "contacts": null,
  "spawned": 0,
  "sunk": 0,
  "contactTotal": 0,
  "overlaps": 0
 },
 "fbs": [
  {
   "id": "A\u003c1\u003e",
   "fb": "FB_A",
   "vars": {
    "x": "TRUE"
   },
   "b": [
    true
   ],
   "i": null,
   "f": [
    0.000015
   ],
   "s": [
    "a\u0026b"
   ]
  }
 ],
 "fault": "boom"
})";
  EXPECT_EQ(*text, want);
  State back;
  ASSERT_TRUE(DecodeState(*text, back));
  EXPECT_EQ(back, st);
  // Dumps of real runs: encode, decode, encode gives the same bytes.
  for (const std::string& json : {LineJSON(), LineJSON(R"({"faultAt": 37})"), kDoorLine}) {
    for (int64_t n : {0, 500}) {
      auto s = MustNew(json);
      StepTo(*s, n, json != kDoorLine);
      State d = s->Dump();
      auto a = EncodeState(d);
      ASSERT_TRUE(a) << a.error().Message();
      State r;
      ASSERT_TRUE(DecodeState(*a, r)) << *a;
      EXPECT_EQ(r, d);
      auto b = EncodeState(r);
      ASSERT_TRUE(b);
      EXPECT_EQ(*b, *a);
      EXPECT_NE(a->back(), '\n');
      // At scan 0 there are no loads and no log entries, so loads is null and the log key is left
      // out.
      if (n == 0) {
        EXPECT_NE(a->find("\"loads\": null"), std::string::npos);
        EXPECT_EQ(a->find("\"log\""), std::string::npos);
      }
    }
  }
}

// The first three cases hit EncodeState's own check, with the instance named; the NaN in T passes
// that check and fails in the JSON writer.
TEST(State, NonFiniteSlotsFailToEncode) {
  auto s = MustNew(LineJSON());
  State st = s->Dump();
  ASSERT_TRUE(EncodeState(st));
  struct Case {
    double v;
    std::function<void(State&, double)> edit;
    const char* want;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {nan,
       [](State& s, double v) {
         s.FBs[kST].F = {1, v};
       },
       "state of instance ST1: f[1] is NaN, not a finite number"},
      {-inf, [](State& s, double v) { s.FBs[0].F = {v}; },
       "state of instance SRC1: f[0] is -Inf, not a finite number"},
      {inf,
       [](State& s, double v) {
         s.XLs[1].F = {0, 0, v};
       },
       "external-logic state 1: f[2] is +Inf, not a finite number"},
      {nan, [](State& s, double v) { s.T = v; }, "unsupported value: NaN"},
  };
  for (const Case& c : cases) {
    State bad = st;
    c.edit(bad, c.v);
    auto r = EncodeState(bad);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

TEST(State, BadStateFilesGiveClearErrors) {
  auto s = MustNew(LineJSON());
  ASSERT_TRUE(s->Run(100));
  State d = s->Dump();
  // Setting T to 2.5 gives the "t": 2.5 text that the replacements look for.
  d.T = 2.5;
  auto good = EncodeState(d);
  ASSERT_TRUE(good);
  // Replaces only the first occurrence, and flags a pattern that is not found.
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string t = *good;
    size_t at = t.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) t.replace(at, from.size(), to);
    return t;
  };
  struct Case {
    std::string data;
    const char* want;
  };
  const Case cases[] = {
      {replaced("\"scan\": 100", "\"scan\": \"100\""),
       "state: field scan: is a JSON string, want int64"},
      {replaced("\"scan\": 100", "\"scan\": 1e30"),
       "state: field scan: is a JSON number 1e30, want int64"},
      {replaced("\"scan\": 100", "\"scan\": 99999999999999999999"),
       "state: field scan: is a JSON number 99999999999999999999, want int64"},
      {replaced("\"t\": 2.5", "\"t\": 1e400"),
       "state: field t: is a JSON number 1e400, want float64"},
      {replaced("\"t\": 2.5", "\"t\": NaN"),
       "state: invalid character 'N' looking for beginning of value"},
      {R"({"ops": {"a": 1}})", "state: field ops: is a JSON object, want []value"},
      {R"({"fbs": [{"b": [1]}]})", "state: is a JSON number, want bool"},
      {replaced("\"scan\": 100", "\"scan\": 100, \"extra\": 1"), "state: unknown field \"extra\""},
      {R"({"plant": {"loads": [{"id": 1, "zz": 1}]}})", "state: unknown field \"zz\""},
      {good->substr(0, good->size() / 2), "state: unexpected end of JSON input"},
      {"", "state: unexpected end of JSON input"},
      {*good + " {}", "state: trailing data after the JSON value"},
      {"[1, 2]", "state: is a JSON array, want State"},
  };
  for (const Case& c : cases) {
    State st;
    auto r = DecodeState(c.data, st);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().Message(), c.want);
  }
  // White space after the value is fine.
  State st;
  // White space after the JSON value is accepted; any other trailing data is refused.
  EXPECT_TRUE(DecodeState(*good + " \n\t\r\n", st));
  // The size limit: one byte over fails before anything is read.
  std::string huge(kMaxFileBytes + 1, ' ');
  EXPECT_EQ(DecodeState(huge, st).error().Message(), "state: file larger than 67108864 bytes");
  std::string at_limit = *good;
  at_limit.resize(kMaxFileBytes, ' ');
  // A file padded with spaces to exactly the limit still reads.
  EXPECT_TRUE(DecodeState(at_limit, st));
  // A wrong format still hands the record back.
  auto r = DecodeState(replaced("norv-state/1", "other/1"), st);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), R"(state format "other/1", want "norv-state/1")");
  // The record is handed back although the format is refused: its scan is the dumped 100.
  EXPECT_EQ(st.Scan, 100);
  ASSERT_TRUE(DecodeState(replaced("norv-state/1", "ujo-state/1"), st));
  EXPECT_EQ(st.Format, "ujo-state/1");
  // Null for any list.
  ASSERT_TRUE(DecodeState(
      R"({"format": "norv-state/1", "ops": null, "fbs": [{"b": null, "i": null}], "xls": null,
          "log": null, "plant": {"loads": null, "act": null, "sen": [null]}})",
      st));
  EXPECT_TRUE(st.Ops.empty() && st.Plant.Act.empty() && st.FBs[0].B.empty());
}

}  // namespace
}  // namespace norv::sim
