// The buffer, infeed and workstation between straights on the rig's small line (receivers
// first, the link copier carrying the handshakes): loads placed on the first straight pass
// in order, the workstation processes each and passes its reader's ID on, and the line backs
// up behind the last straight's open out-port, one load held at each stop point.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "norvlib/line_testing.h"
#include "norvlib/rig_testing.h"

namespace norv::norvlib {
namespace {

using testing::DefaultPart;
using testing::Line;
using testing::Rig;

void Straight(Rig& fb) {
  fb.SetFloat("rLength", 2000);
  fb.SetFloat("rSpeed", 500);
  fb.SetFloat("rMaxLoadLen", 400);
}

struct Middle {
  std::string pkg;
  double length;
  std::vector<Line::Eye> eyes;
};

TEST(ConveyingLine, LoadsPassInOrderAndBackUp) {
  const Middle middles[] = {
      {"FB_Workstation", 1000, {{"bInEye", 100}, {"nScanId", 100, true}}},
      {"FB_Infeed", 3000, {{"bInEye", 100}}},
      {"FB_Buffer", 500, {{"bInEye", 100}}},
  };
  for (const Middle& m : middles) {
    SCOPED_TRACE(m.pkg);
    Rig first(DefaultPart(), "FB_Straight", "FB_Straight");
    Rig mid(DefaultPart(), m.pkg, m.pkg);
    Rig last(DefaultPart(), "FB_Straight", "FB_Straight");
    ASSERT_TRUE(first.ok() && mid.ok() && last.ok());
    Straight(first);
    Straight(last);
    mid.SetFloat("rLength", m.length);
    mid.SetFloat("rSpeed", 500);
    if (m.pkg == "FB_Workstation") mid.SetInt("tProcessTime", 1000);
    if (m.pkg == "FB_Buffer") {  // one zone: intake only when empty
      mid.SetFloat("rZoneLen", 500);
      mid.SetFloat("rU", 400);
    }
    Line line;
    line.Add({&first, nullptr, 2000, 500, {{"bInEye", 100}}, false, true});
    line.Add({&mid, nullptr, m.length, 500, m.eyes, true, true});
    line.Add({&last, nullptr, 2000, 500, {{"bInEye", 100}}, true, false});
    int64_t next = 1;
    for (int scan = 0; scan < 8000; ++scan) {
      auto& loads = line.loads();
      bool room = next <= 3;
      for (const auto& l : loads) room = room && l.front - l.len > 700;
      if (room) line.Place(150, 400, next++);
      line.Scan();
    }
    // The last straight, facing an open out-port, reports no receiver speed and so takes one
    // load only; the middle component holds the second at its exit stop and the third waits
    // behind it (the infeed took it while the last straight was still empty; the one-zone
    // buffer's load stands on its entry eye, so its sender stays granted and waits).
    const auto& loads = line.loads();
    ASSERT_EQ(loads.size(), 3u);
    const double ends[] = {2000 + m.length + 2000, 2000 + m.length};
    for (int i = 0; i < 2; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(loads[i].id, i + 1);
      EXPECT_GT(loads[i].front, ends[i] - 40);
      EXPECT_LE(loads[i].front, ends[i] - 30);
    }
    EXPECT_EQ(loads[2].id, 3);
    EXPECT_LT(loads[2].front, loads[1].front - loads[1].len);
    EXPECT_EQ(last.Int("nLoads"), 1);
    EXPECT_TRUE(last.Bool("stOut.bReq"));
    EXPECT_TRUE(mid.Bool("stOut.bReq"));
    EXPECT_FALSE(mid.Bool("stToPrev.bReady"));
    if (m.pkg == "FB_Workstation") {
      EXPECT_EQ(mid.Int("nProcessed"), 2);
      EXPECT_EQ(last.Int("anLoadId[0]"), 1);
      EXPECT_EQ(mid.Int("stOut.nLoadId"), 2);
    }
  }
}

}  // namespace
}  // namespace norv::norvlib
