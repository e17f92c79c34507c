/*
 * Tests scan rounding, the full error messages that Run reports for bad events before the first
 * scan, and a complete run in which a hand-placed load reaches the sink.
 */
#include "scenario/actions.h"

#include <gtest/gtest.h>

#include <string>

#include "scenario/check.h"
#include "scenario/file.h"

namespace norv::scenario {
namespace {

TEST(Actions, ScanAt) {
  EXPECT_EQ(scanAt(0), 1);
  EXPECT_EQ(scanAt(0.01), 2);
  EXPECT_EQ(scanAt(0.29), 16);
  EXPECT_EQ(scanAt(100), 5001);
  // 86400 s is the top of the valid range: 4320000 scans plus 1.
  EXPECT_EQ(scanAt(86400), 4320001);
}

// A 2000 mm straight feeding a sink. Doc wraps events into a scenario document with this inline
// layout and a default duration of 30 s.
constexpr std::string_view kLine = R"({"instances": [
    {"id": "ST1", "type": "straight", "x": 0, "y": 0, "params": {"length": 2000}},
    {"id": "SNK1", "type": "sink", "x": 2000, "y": 0}]})";

std::string Doc(std::string_view events, double duration = 30) {
  return base::Sprintf(
      R"({"format": "norv-scenario/1", "name": "hand", "layout": %s, "duration": %v,
          "events": %s})",
      kLine, duration, events);
}

TEST(Actions, CompileErrors) {
  struct Row {
    std::string events, want;
  };
  // Each row is one invalid event. The message format is "file: field F: problem (fix: ...)", with
  // the file taken from Parse's second argument.
  const Row rows[] = {
      {R"([{"at": 1, "do": "place", "target": "ST9"}])",
       R"(s.json: field events[0].target: no instance "ST9" (fix: the instance id, e.g. "ST1"))"},
      {R"([{"at": 1, "do": "place", "target": "ST1", "pos": 1900}])",
       "s.json: field events[0].pos: 1900 mm puts the load off ST1 (fix: the load's centre in mm "
       "from the component's start, 200..1800)"},
      {R"([{"at": 1, "do": "setExternal", "target": "ST1", "param": "eyeFaultAt", "value": 3, "for": 10}])",
       "s.json: field events[0].for: not supported for setExternal (fix: add a second "
       "setExternal event with the old value)"},
      {R"([{"at": 1, "do": "setExternal", "target": "X", "param": "p", "value": 3, "for": 10}])",
       R"(s.json: field events[0]: no instance or system "X" (fix: target an instance or system with external logic; its parameters are listed in the config view or norv export of the package))"},
      {R"([{"at": 1, "do": "block", "target": "=L1-ST1-BG7"}])",
       R"(s.json: field events[0].target: no photo-eye =L1-ST1-BG7 (photo-eyes are e.g. [=L1-ST1-BG1 =L1-SNK1-BG1 =L1-SNK1-BG2]) (fix: the photo-eye's designation, e.g. "=L1-ST2-BG1"))"},
  };
  for (const Row& r : rows) {
    auto sc = Parse(Doc(r.events), "s.json");
    ASSERT_TRUE(sc) << sc.error().Message();
    auto res = scenario::Run(*sc, "v", ReadDisk);
    ASSERT_FALSE(res) << r.events;
    EXPECT_EQ(res.error().Message(), r.want);
  }
}

TEST(Actions, HandPlacedLoadIsSunk) {
  // The second placement at 30 s maps to scan 1501, after the last of the 1500 scans of a 30 s
  // run. So only one load is placed, and removed.SNK1 must be 1 with nothing left in progress.
  auto sc = Parse(Doc(R"([{"at": 1, "do": "place", "target": "ST1"},
                          {"at": 30, "do": "place", "target": "ST1"}])"),
                  "s.json");
  ASSERT_TRUE(sc) << sc.error().Message();
  sc->Expect = {{"kpis.wip", "==", {"0"}},
                {"removed.SNK1", "==", {"1"}},
                {"contacts", "==", {"0"}},
                {"alarms.count", "==", {"0"}},
                {"components.ST1.aboard", "==", {"0"}}};
  auto res = scenario::Run(*sc, "v", ReadDisk);
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->Scans, 1500);
  // The result is encoded and checked through the same Check that scenario files use. Each failing
  // expectation is reported separately.
  auto text = EncodeResult(*res);
  ASSERT_TRUE(text);
  std::vector<Failure> f = Check(*sc, *text);
  for (const Failure& x : f) ADD_FAILURE() << x.String();
}

}  // namespace
}  // namespace norv::scenario
