// The exported line program against the simulator: PRG_Line and the exported sources, compiled
// as one unit and run on the ST engine, must do scan by scan what the simulator's control
// blocks do on the same line when they see the same inputs.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/files.h"
#include "layout/layout.h"
#include "norvlib/shipped.h"
#include "sim/sim.h"
#include "st/access.h"
#include "st/exec.h"
#include "stexport/export.h"
#include "stexport/fixture_testing.h"
#include "stexport/program.h"

namespace norv::stexport {
namespace {

// A variable of the simulator's control block of component comp and the PRG_Line variable
// that stands for it, both resolved.
struct Pair {
  int comp = 0;
  std::string sim_path, prg_path;
  st::Ref sim, prg;
};

// Runs the simulator and PRG_Line side by side for the scans. Each scan the line reset
// pushbutton is pressed when reset(scan) says so (on both sides); after the simulator's scan, the
// values its control blocks read from their sensors and operator devices are copied into PRG_Line's
// I/O image, PRG_Line runs once, and then every actuator output of the image and every variable of
// every instance (its whole memory, element by element) must equal the simulator's. Gives the
// number of scans in which some actuator output was on, so that callers can see that the line did
// something.
int ExpectParity(const catalog::Catalog& cat, const std::shared_ptr<const layout::Built>& b,
                 int scans, bool (*reset)(int)) {
  auto files = Export(cat, *b);
  EXPECT_TRUE(files) << files.error().Message();
  if (!files) return 0;
  auto unit = testing::ExpectCompiles(*files);
  if (unit == nullptr) return 0;
  const st::FBType* prg = unit->POU("PRG_Line");
  st::Instance line = st::NewInstance(*prg);
  st::Exec ex = st::NewExec();
  ex.CycleMS = sim::kCycleMS;
  ex.Budget = sim::kBudget;

  auto made = sim::Sim::New(b);
  EXPECT_TRUE(made) << made.error().Message();
  if (!made) return 0;
  sim::Sim& s = **made;

  std::vector<Pair> inputs, outputs, state;
  auto add = [&](std::vector<Pair>& to, int i, const std::string& sim_path,
                 const std::string& prg_path) {
    auto a = s.Instance(i).Type->Lookup(sim_path);
    auto c = prg->Lookup(prg_path);
    EXPECT_TRUE(a && c) << sim_path << " / " << prg_path;
    if (a && c) to.push_back({i, sim_path, prg_path, *a, *c});
  };
  for (int i : PLCComps(*b)) {
    const layout::Comp& c = b->Comps[static_cast<size_t>(i)];
    for (const IOVar& v : IOVars(c)) add(v.input ? inputs : outputs, i, v.path, v.name);
    for (const st::Row& r : s.Instance(i).Type->Rows(1 << 20)) {
      add(state, i, r.Path, FBName(c) + "." + r.Path);
    }
  }
  EXPECT_FALSE(outputs.empty());
  EXPECT_FALSE(state.empty());
  for (const Pair& p : inputs) {
    EXPECT_TRUE(st::SameLayout(p.prg, p.sim)) << p.sim_path << " / " << p.prg_path;
  }

  // The line's own reset pushbutton, when the line has a common interface.
  auto panel = prg->Lookup(LineIOs()[0].name);

  int active = 0;
  for (int scan = 1; scan <= scans; scan++) {
    auto st = s.Step({}, reset(scan));
    EXPECT_TRUE(st) << st.error().Message();
    if (!st) return active;
    if (panel) line.Mem.SetBool(*panel, reset(scan));
    for (const Pair& p : inputs) {
      st::CopyValue(line.Mem, p.prg, s.Instance(p.comp).Mem, p.sim);
    }
    auto called = line.Call(ex);
    EXPECT_TRUE(called) << called.error().Message();
    if (!called) return active;
    bool on = false;
    int wrong = 0;
    for (const std::vector<Pair>* list : {&outputs, &state}) {
      for (const Pair& p : *list) {
        std::string want = st::Format(s.Instance(p.comp).Mem, p.sim);
        std::string got = st::Format(line.Mem, p.prg);
        if (list == &outputs) on = on || want == "TRUE";
        if (got == want) continue;
        ADD_FAILURE() << "scan " << scan << ": " << p.prg_path << " is " << got
                      << ", the simulator's " << b->Comps[static_cast<size_t>(p.comp)].Inst.ID
                      << "." << p.sim_path << " " << want;
        if (++wrong == 5) return active;
      }
    }
    if (wrong > 0) return active;
    if (on) active++;
  }
  return active;
}

bool ResetNever(int) { return false; }
// The line reset pushbutton held for a few scans now and then.
bool ResetSometimes(int scan) { return scan % 170 >= 160; }

// The fixture line with every feature of the program but the outside system (which has no
// counterpart on the PLC side): boxes fed by the first conveyor's external logic run through
// the sorter to the second conveyor and the sink.
TEST(Parity, FixtureLine500Scans) {
  catalog::Catalog cat = testing::TestCatalog();
  std::string layout(testing::kLineA);
  layout = layout.substr(0, layout.find("],\n \"systems\"")) + "]}";
  auto b = testing::BuildLine(cat, layout);
  ASSERT_NE(b, nullptr);
  ASSERT_TRUE(b->Comm.empty());
  EXPECT_GT(ExpectParity(cat, b, 500, ResetNever), 100);
  EXPECT_GT(ExpectParity(cat, b, 500, ResetSometimes), 100);
}

// Every example line on both shipped profiles (where the profile has all its component
// types), without its outside systems: the sources with the program compile, and the program
// runs as the simulator does.
TEST(Parity, ExampleLines500Scans) {
  const std::string dir = std::string(NORV_SOURCE_DIR) + "/examples/";
  auto entries = base::ReadDir(dir);
  ASSERT_TRUE(entries) << entries.error().Message();
  int runs = 0;
  for (const char* profile : {"default", "1tk11"}) {
    auto cat = norvlib::ShippedProfile(profile);
    ASSERT_TRUE(cat) << cat.error().Message();
    for (const base::DirEntry& e : *entries) {
      if (!e.name.ends_with(".layout.json")) continue;
      SCOPED_TRACE(std::string(profile) + " " + e.name);
      auto text = base::ReadFile(dir + e.name);
      ASSERT_TRUE(text);
      auto l = layout::Decode(*text);
      ASSERT_TRUE(l) << l.error().Message();
      l->Systems.clear();
      bool placed = true;
      for (const layout::Instance& in : l->Insts()) placed = placed && cat->ByID(in.Type);
      if (!placed) continue;
      auto b = layout::Build(*cat, *l);
      ASSERT_TRUE(b) << b.error().Message();
      EXPECT_GT(ExpectParity(*cat, *b, 500, ResetSometimes), 100);
      runs++;
    }
  }
  EXPECT_GE(runs, 2);  // the plain example on both profiles
}

}  // namespace
}  // namespace norv::stexport
