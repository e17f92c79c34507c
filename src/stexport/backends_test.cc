// Every example line simulated on both back ends of the ST engine: one simulator whose units
// have native code from the start, one whose units have none (the interpreter), stepped side by
// side for 2,000 scans; after every scan the status, the fingerprint and every instance's
// memory must be the same.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/files.h"
#include "layout/build.h"
#include "layout/layout.h"
#include "norvlib/shipped.h"
#include "sim/sim.h"
#include "st/backends_testing.h"
#include "st/native.h"

namespace norv::stexport {
namespace {

struct Line {
  std::shared_ptr<const layout::Built> b;
  std::unique_ptr<sim::Sim> s;
};

// A simulator of layout l on a catalog of profile whose units were compiled in mode.
Line Simulator(const char* profile, const layout::Layout& l, st::NativeMode mode, bool* placed) {
  st::SetNativeMode(mode);
  auto cat = norvlib::ShippedProfile(profile);
  st::SetNativeMode(std::nullopt);
  EXPECT_TRUE(cat) << cat.error().Message();
  if (!cat) return {};
  *placed = true;
  for (const layout::Instance& in : l.Insts()) *placed = *placed && cat->ByID(in.Type);
  for (const layout::SystemInst& in : l.Systems) *placed = *placed && cat->ByID(in.Type);
  if (!*placed) return {};
  auto b = layout::Build(*cat, l);
  EXPECT_TRUE(b) << b.error().Message();
  if (!b) return {};
  auto s = sim::Sim::New(*b);
  EXPECT_TRUE(s) << s.error().Message();
  if (!s) return {};
  return Line{*b, std::move(*s)};
}

TEST(Backends, ExampleLines2000Scans) {
  if (st::NativeModeOf() == st::NativeMode::kNever) GTEST_SKIP() << "NORV_ST_EXEC=interp";
  const std::string dir = std::string(NORV_SOURCE_DIR) + "/examples/";
  auto entries = base::ReadDir(dir);
  ASSERT_TRUE(entries) << entries.error().Message();
  int runs = 0;
  for (const char* profile : {"default", "1tk11"}) {
    for (const base::DirEntry& e : *entries) {
      if (!e.name.ends_with(".layout.json")) continue;
      SCOPED_TRACE(std::string(profile) + " " + e.name);
      auto text = base::ReadFile(dir + e.name);
      ASSERT_TRUE(text);
      auto l = layout::Decode(*text);
      ASSERT_TRUE(l) << l.error().Message();
      bool placed = false;
      Line nl = Simulator(profile, *l, st::NativeMode::kAtCompile, &placed);
      if (!placed) continue;
      Line il = Simulator(profile, *l, st::NativeMode::kNever, &placed);
      ASSERT_TRUE(nl.s && il.s);
      sim::Sim* native = nl.s.get();
      sim::Sim* interp = il.s.get();
      for (int scan = 0; scan < 2000; ++scan) {
        const base::Status a = native->Step({}, false);
        const base::Status b = interp->Step({}, false);
        ASSERT_EQ(a ? "" : a.error().Message(), b ? "" : b.error().Message()) << "scan " << scan;
        ASSERT_EQ(native->FP(), interp->FP()) << "scan " << scan;
        for (int i = 0; i < static_cast<int>(nl.b->Comps.size()); ++i) {
          ASSERT_EQ(st::MemDiff(native->Instance(i).Mem, interp->Instance(i).Mem), "")
              << "scan " << scan << ", component " << i;
          const st::Instance* x = native->XLInstance(i);
          const st::Instance* y = interp->XLInstance(i);
          ASSERT_EQ(x == nullptr, y == nullptr);
          if (x != nullptr) {
            ASSERT_EQ(st::MemDiff(x->Mem, y->Mem), "") << "scan " << scan << ", component " << i;
          }
        }
      }
      EXPECT_GT(native->Stats().Sunk, 0);
      runs++;
    }
  }
  EXPECT_GE(runs, 2);
}

}  // namespace
}  // namespace norv::stexport
