/*
 * Tests Sim's queries and interventions between scans. Most tests use a shipped source, straight
 * and sink line; one uses the test fixture line served by a system. Two small helpers read a
 * control or external-logic variable by path, so each test can check what a forced sensor or a
 * changed parameter did after a Step. The tests cover photo-eye and operator-device lookup with
 * their error texts, forcing and releasing sensors, checking and setting external parameters and
 * undoing them with Reset, and the common outputs, load counts, KPIs and active events.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "norvlib/shipped.h"
#include "sim/fixture_testing.h"
#include "sim/lines_testing.h"
#include "sim/sim.h"

namespace norv::sim {
namespace {

using testing::MustNew;

// The shipped conveying packages: a source, a straight and a sink end to end.
const catalog::Catalog& ConvCat() {
  // Built once per test process. If the import fails, the failure is recorded and an empty catalog
  // is returned.
  static const catalog::Catalog c = [] {
    static constexpr std::string_view kDirs[] = {
        "ujo-std", "handshake-down-v3", "handshake-up-v3", "common-in", "common-out", "box",
        "source",  "straight",          "curve",           "sink"};
    auto r = norvlib::ImportDirs(kDirs);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? std::move(*r) : catalog::Catalog();
  }();
  return c;
}

constexpr std::string_view kConvLine = R"({"instances": [
    {"id": "SRC1", "type": "source", "x": 0, "y": 0},
    {"id": "ST1", "type": "straight", "x": 600, "y": 0},
    {"id": "SNK1", "type": "sink", "x": 2600, "y": 0}]})";
// Indices follow the order of the instances in kConvLine.
constexpr int kSRC = 0, kST = 1;

// A path the control type does not resolve adds a test failure and reads as false.
bool CtlBool(const Sim& s, int i, const std::string& path) {
  const st::Instance& in = s.Instance(i);
  auto r = in.Type->Lookup(path);
  EXPECT_TRUE(r) << path;
  return r && in.Mem.Number(*r) != 0;
}

// Returns -1 when the component has no external logic or the path does not resolve.
double XLNum(const Sim& s, int i, const std::string& path) {
  const st::Instance* in = s.XLInstance(i);
  if (in == nullptr) return -1;
  auto r = in->Type->Lookup(path);
  EXPECT_TRUE(r) << path;
  return r ? in->Mem.Number(*r) : -1;
}

TEST(SensorSlots, FindsTwinEyesAndRefusesOthers) {
  auto s = MustNew(kConvLine, ConvCat());
  ASSERT_NE(s, nullptr);
  // The straight's entry eye is declared twice (control input and external logic).
  auto m = s->SensorSlots("=L1-ST1-BG1");
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->Comp, kST);
  // Both declarations of the entry eye share position and lane, so both slots come back.
  EXPECT_EQ(m->Slots, (std::vector<int>{0, 1}));
  auto src = s->SensorSlots("=L1-SRC1-BG1");
  ASSERT_TRUE(src);
  EXPECT_EQ(src->Comp, kSRC);
  EXPECT_EQ(src->Slots, (std::vector<int>{0}));  // the ID scanner at the same spot is not one

  // A case difference, another reference, a short name: the error lists the line's eyes.
  for (std::string_view code : {"=l1-st1-bg1", "=L1-ST1-BG9", "ST1.bInEye", ""}) {
    auto e = s->SensorSlots(code);
    ASSERT_FALSE(e) << code;
    EXPECT_EQ(e.error().Message(),
              std::string("no photo-eye ") + std::string(code) +
                  " (photo-eyes are e.g. [=L1-SRC1-BG1 =L1-ST1-BG1 =L1-SNK1-BG1 =L1-SNK1-BG2])");
  }
}

TEST(SensorSlots, NoEyesListsNothing) {
  auto s = MustNew(R"({"instances": [{"id": "DR1", "type": "door", "x": 0, "y": 0}]})");
  ASSERT_NE(s, nullptr);
  auto e = s->SensorSlots("=L1-DR1-BG1");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Message(), "no photo-eye =L1-DR1-BG1 (photo-eyes are e.g. [])");
}

TEST(ForceSensor, ForcedReadingUntilReleasedOrReset) {
  auto s = MustNew(kConvLine, ConvCat());
  ASSERT_NE(s, nullptr);
  auto m = s->SensorSlots("=L1-ST1-BG1");
  ASSERT_TRUE(m);
  // Forcing every twin slot keeps the control input and the external logic's copy in agreement.
  for (int slot : m->Slots) s->ForceSensor(m->Comp, slot, 1);
  ASSERT_TRUE(s->Step({}, false));
  EXPECT_TRUE(CtlBool(*s, kST, "bInEye"));
  for (int slot : m->Slots) s->ReleaseSensor(m->Comp, slot);
  // Releasing a slot that was never forced changes nothing.
  s->ReleaseSensor(m->Comp, 5);  // nothing forced there
  ASSERT_TRUE(s->Step({}, false));
  EXPECT_FALSE(CtlBool(*s, kST, "bInEye"));
  for (int slot : m->Slots) s->ForceSensor(m->Comp, slot, 1);
  // Reset clears the forced readings, so the eye reads false again on the next step.
  s->Reset();
  ASSERT_TRUE(s->Step({}, false));
  EXPECT_FALSE(CtlBool(*s, kST, "bInEye"));
}

TEST(OperatorSlot, ByShortNameAndListsEveryCode) {
  auto s = MustNew(kConvLine, ConvCat());
  ASSERT_NE(s, nullptr);
  // The source's feed switch is bound as "xl.bFeed" without a designation.
  auto m = s->OperatorSlot("SRC1.bFeed");
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->Comp, kSRC);
  EXPECT_EQ(m->Device, 0);
  auto e = s->OperatorSlot("SRC1.xl.bFeed");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Message(), "no operator device SRC1.xl.bFeed (devices: [SRC1.bFeed])");
  // The feed switch starts switched on.
  EXPECT_EQ(s->OpValues(kSRC), (std::vector<bool>{true}));

  auto none = MustNew(R"({"instances": [{"id": "CV1", "type": "curve"}]})", ConvCat());
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(none->OperatorSlot("X").error().Message(),
            "no operator device X (this layout has no operator devices)");
}

TEST(External, CheckAndSetOnComponents) {
  auto s = MustNew(R"({"instances": [
    {"id": "SRC1", "type": "source", "x": 0, "y": 0},
    {"id": "ST1", "type": "straight", "x": 600, "y": 0},
    {"id": "SNK1", "type": "sink", "x": 2600, "y": 0},
    {"id": "CV1", "type": "curve", "x": 10000, "y": 10000}]})",
                   ConvCat());
  ASSERT_NE(s, nullptr);
  struct Row {
    std::string_view target, param;
    std::string check, set;  // "" = success
  };
  // Each row gives the expected CheckExternal and SetExternal messages; SetExternal adds the
  // target as a prefix, and an empty string means success.
  const Row rows[] = {
      {"ST1", "eyeFaultAt", "", ""},
      {"ST1", "tEyeFaultAt", "", ""},
      {"ST9", "eyeFaultAt", R"(no instance or system "ST9")", R"(no instance or system "ST9")"},
      {"ST1", "speedy", R"(no external parameter "speedy" (has eyeFaultAt, eyeFaultFor))",
       R"(ST1: no external parameter "speedy" (has eyeFaultAt, eyeFaultFor))"},
      {"CV1", "x", "CV1 has no external logic", "CV1: CV1 has no external logic"},
  };
  for (const Row& r : rows) {
    // Both eyeFaultAt and tEyeFaultAt accept 5, and the instance ends up holding 5000 in
    // tEyeFaultAt.
    norvpkg::Value v{5, false};
    auto c = s->CheckExternal(r.target, r.param, v);
    auto st = s->SetExternal(r.target, r.param, v);
    EXPECT_EQ(c ? "" : c.error().Message(), r.check) << r.target << "." << r.param;
    EXPECT_EQ(st ? "" : st.error().Message(), r.set) << r.target << "." << r.param;
  }
  EXPECT_EQ(XLNum(*s, kST, "tEyeFaultAt"), 5000);
  s->Reset();
  // Reset puts the external logic back to its build-time snapshot, undoing the set.
  EXPECT_NE(XLNum(*s, kST, "tEyeFaultAt"), 5000);
}

TEST(External, SystemParameterAndReset) {
  auto s = MustNew(R"({"instances": [
      {"id": "SRC1", "type": "tsource", "x": 0, "y": 0},
      {"id": "ST1", "type": "tstraight", "x": 1000, "y": 0},
      {"id": "SNK1", "type": "tsink", "x": 3000, "y": 0}],
     "systems": [{"id": "WCS1", "type": "wcs", "serves": ["ST1"]}]})");
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(s->CheckExternal("WCS1", "online", norvpkg::Bool(false)));
  ASSERT_TRUE(s->SetExternal("WCS1", "online", norvpkg::Bool(false)));
  // The changed parameter takes effect in the first scan after it is set.
  ASSERT_TRUE(s->Step({}, false));
  // The order the system sends ST1 says offline from this scan on.
  EXPECT_FALSE(CtlBool(*s, 1, "stOrder.bOnline"));
  s->Reset();
  ASSERT_TRUE(s->Step({}, false));
  EXPECT_TRUE(CtlBool(*s, 1, "stOrder.bOnline"));
}

TEST(Queries, CommonOutKPIsActiveAboard) {
  auto s = MustNew(kConvLine, ConvCat());
  ASSERT_NE(s, nullptr);
  // Before any scan, no component reports a fault or an alarm code.
  for (int i = 0; i < 3; i++) {
    Sim::CommonOutput co = s->CommonOut(i);
    EXPECT_FALSE(co.Fault);
    EXPECT_EQ(co.Code, 0);
  }
  EXPECT_FALSE(s->Moving());
  EXPECT_EQ(s->Aboard(), (std::vector<int64_t>{0, 0, 0}));
  // 500 scans are enough for the source to spawn loads that are still moving.
  ASSERT_TRUE(s->Run(500));
  EXPECT_TRUE(s->Moving());
  std::vector<int64_t> n = s->Aboard();
  // Every load lies on one of the three components, so the counts add up to the total.
  EXPECT_EQ(static_cast<size_t>(n[0] + n[1] + n[2]), s->P().St.Loads.size());
  auto k = s->CompKPIs(kST);
  EXPECT_TRUE(k.contains("alarms"));
  EXPECT_TRUE(k.contains("loadsAboard"));
  EXPECT_FALSE(k.contains("spawned"));
  EXPECT_TRUE(s->Active(kST).empty() || s->Active(kST)[0] != "alarm");

  // A stuck eye latches the straight's alarm: its common output says so.
  auto m = s->SensorSlots("=L1-ST1-BG1");
  ASSERT_TRUE(m);
  for (int slot : m->Slots) s->ForceSensor(m->Comp, slot, 1);
  bool fault = false;
  // Steps at most 3000 scans, stopping as soon as the forced eye latches the fault.
  for (int j = 0; j < 3000 && !fault; j++) {
    ASSERT_TRUE(s->Step({}, false));
    fault = s->CommonOut(kST).Fault;
  }
  EXPECT_TRUE(fault);
  EXPECT_NE(s->CommonOut(kST).Code, 0);
  // The cached common output and the control's own status member agree on the fault.
  EXPECT_TRUE(CtlBool(*s, kST, "stStatus.bFault"));
}

}  // namespace
}  // namespace norv::sim
