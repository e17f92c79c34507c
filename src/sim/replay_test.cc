// Replay logs and the line signature.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/hash.h"
#include "sim/fixture_testing.h"
#include "sim/lines_testing.h"
#include "sim/sim.h"
#include "sim/state.h"

namespace norv::sim {
namespace {

using testing::Line;
using testing::LineJSON;
using testing::MustNew;

// Tests that a replay log played on a new simulator of the same line reproduces the recorded run,
// that Play and DecodeReplay refuse bad logs with exact messages, that the file form re-encodes to
// the same bytes, and which texts the line signature hashes. Record is the shared helper: it
// resets the simulator, steps it one scan at a time while feeding each event at its scan, and
// stores the fingerprint as lower-case hex. kST is the component that the operator events address.
constexpr int kST = 1;

// A run of `scans` scans with operator events, recorded as a replay log.
Replay Record(Sim& s, int64_t scans, const std::vector<ReplayEvent>& events) {
  Replay r;
  r.Format = "norv-replay/1";
  r.Project = std::string(64, 'a');
  r.Signature = s.Signature();
  r.Seed = 1;
  r.Scans = scans;
  r.Events = events;
  // Reset first, so the recorded run starts cold, as Play does, whatever the simulator ran before.
  s.Reset();
  size_t next = 0;
  for (int64_t k = 1; k <= scans; k++) {
    Inputs in;
    // Events are taken in list order, at most one per scan, so they must have strictly rising
    // scans; kEvents does (5, 40, 60, 120).
    if (next < events.size() && events[next].Scan == k) in = events[next++].Inputs;
    EXPECT_TRUE(s.Step(in));
  }
  // "%x" gives lower case with no leading zeros, the only form Play accepts.
  r.Fingerprint = base::Sprintf("%x", s.FP());
  return r;
}

// Press device 0 of kST at scan 5, release it at 40, a line reset at 60 (no ops, flag true), press
// again at 120, which is the last scan of a 120-scan record.
const std::vector<ReplayEvent> kEvents = {
    {5, Inputs{{OpEvent{kST, 0, true}}, false}},
    {40, Inputs{{OpEvent{kST, 0, false}}, false}},
    {60, Inputs{{}, true}},
    {120, Inputs{{OpEvent{kST, 0, true}}, false}},
};

TEST(Replay, PlayReproducesTheRecordedRun) {
  auto rec = MustNew(LineJSON());
  Replay r = Record(*rec, 120, kEvents);
  auto quiet = MustNew(LineJSON());
  ASSERT_TRUE(quiet->Run(120));
  // The same scans without events end elsewhere, so matching rec's state below depends on the
  // events being applied.
  ASSERT_NE(quiet->FP(), rec->FP());  // the events matter
  // Played on a simulator that ran elsewhere before: Play starts cold.
  auto p = MustNew(LineJSON());
  // Scans run before Play must not leak into the replay; Play ends at scan 120 with rec's exact
  // state.
  ASSERT_TRUE(p->Run(33));
  ASSERT_TRUE(p->Play(r));
  EXPECT_EQ(p->Scan(), 120);
  EXPECT_EQ(p->Dump(), rec->Dump());
  // The event at the last scan was applied in that scan.
  EXPECT_EQ(p->Ops(kST)[0], 1);
  // Through the file bytes too.
  auto bytes = EncodeReplay(r);
  ASSERT_TRUE(bytes);
  Replay back;
  ASSERT_TRUE(DecodeReplay(*bytes, back));
  EXPECT_EQ(back, r);
  ASSERT_TRUE(p->Play(back));
}

TEST(Replay, PlayRefusals) {
  auto rec = MustNew(LineJSON());
  // fp is the lower-case fingerprint of this 70-scan run, and upper is the same number in upper
  // case.
  const Replay good = Record(*rec, 70, kEvents);
  std::string fp = good.Fingerprint;
  std::string upper = base::Sprintf("%X", rec->FP());
  struct Case {
    std::function<void(Replay&)> edit;
    std::string want;
  };
  const Case cases[] = {
      {[](Replay& r) { r.Format = "norv-replay/9"; },
       R"(replay format "norv-replay/9", want "norv-replay/1")"},
      {[](Replay& r) { r.Signature = "1"; }, "replay belongs to another layout or package set"},
      {[](Replay& r) { r.Fingerprint = "123"; }, "replay fingerprint " + fp + ", recorded 123"},
      {[](Replay& r) { r.Fingerprint = "0" + r.Fingerprint; },
       "replay fingerprint " + fp + ", recorded 0" + fp},
      {[&](Replay& r) { r.Fingerprint = upper; },
       "replay fingerprint " + fp + ", recorded " + upper},
      {[](Replay& r) { r.Events->erase(r.Events->begin()); },
       "replay fingerprint "},  // another run
      {[](Replay& r) { (*r.Events)[0].Inputs.Ops[0].Device = 7; },
       "operator event {Comp:1 Device:7 On:true}: no such device"},
  };
  for (const Case& c : cases) {
    Replay r = good;
    c.edit(r);
    auto p = MustNew(LineJSON());
    auto s = p->Play(r);
    ASSERT_FALSE(s) << c.want;
    if (c.want == "replay fingerprint ") {
      EXPECT_EQ(s.error().Message().substr(0, c.want.size()), c.want);
    } else {
      EXPECT_EQ(s.error().Message(), c.want);
    }
  }
  // The older format plays; a fault during the replay is the step's error.
  Replay old = good;
  // The older format name is still accepted by Play.
  old.Format = "ujo-replay/1";
  EXPECT_TRUE(MustNew(LineJSON())->Play(old));
  auto faulty = MustNew(LineJSON(R"({"faultAt": 37})"));
  // The log covers 36 clean scans but claims 70, so Play reaches the fault at scan 37 and returns
  // that step's error before any fingerprint check; the simulator is left at scan 37.
  Replay f = Record(*MustNew(LineJSON(R"({"faultAt": 37})")), 36, {});
  f.Scans = 70;
  auto s = faulty->Play(f);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message().substr(0, 23), "scan 37, instance ST1: ");
  EXPECT_EQ(faulty->Scan(), 37);
  // Zero scans and no events: the offset basis.
  Replay zero = good;
  zero.Scans = 0;
  zero.Events.reset();
  // With no scans and no events, the fingerprint is the FNV-1a 64-bit offset basis, the hash of
  // nothing.
  zero.Fingerprint = "cbf29ce484222325";
  EXPECT_TRUE(MustNew(LineJSON())->Play(zero));
}

TEST(Replay, AChangedLineIsRefusedBySignature) {
  auto rec = MustNew(LineJSON());
  Replay r = Record(*rec, 30, kEvents);
  State st = rec->Dump();
  for (const std::string& other : {
           // Only a resolved control parameter differs here, yet the signature still changes.
           LineJSON(R"({"faultAt": 900})"),  // a resolved control parameter
           base::Sprintf(R"({"instances": [
  {"id": "SRC1", "type": "tsource", "x": 0, "y": 50},
  {"id": "ST1", "type": "tstraight", "x": 1000, "y": 0},
  {"id": "SNK1", "type": "tsink", "x": 3000, "y": 0}],
 "systems": [{"id": "SYS1", "type": "tsys", "serves": ["ST1"]}]})"),
           std::string(R"({"instances": [
  {"id": "SRC1", "type": "tsource", "x": 0, "y": 0},
  {"id": "ST1", "type": "tstraight", "x": 1000, "y": 0},
  {"id": "SNK1", "type": "tsink", "x": 3000, "y": 0}]})"),
       }) {
    auto p = MustNew(other);
    ASSERT_NE(p, nullptr);
    EXPECT_NE(p->Signature(), rec->Signature());
    auto s = p->Play(r);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), "replay belongs to another layout or package set");
    // Restore checks the same signature against a state dump, with its own message.
    auto t = p->Restore(st);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().Message(), "state belongs to another layout or package set");
  }
}

TEST(Replay, FileForm) {
  Replay r;
  r.Format = "norv-replay/1";
  r.Project = "p<&>";
  r.Signature = "s";
  // The largest uint32 seed must be written as a plain integer.
  r.Seed = 4294967295u;
  r.Scans = 3;
  r.Fingerprint = "f";
  // No list (the run command without events) is null, an empty list [].
  auto a = EncodeReplay(r);
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, R"({
 "format": "norv-replay/1",
 "project": "p\u003c\u0026\u003e",
 "signature": "s",
 "seed": 4294967295,
 "scans": 3,
 "events": null,
 "fingerprint": "f"
})");
  // An engaged but empty list is written as [], which keeps it apart from null.
  r.Events.emplace();
  auto b = EncodeReplay(r);
  ASSERT_TRUE(b);
  EXPECT_NE(b->find("\"events\": [],"), std::string::npos);
  r.Events->push_back(ReplayEvent{2, Inputs{{OpEvent{0, 1, true}}, true}});
  // Default Inputs write as {}, so empty ops and a false reset flag are omitted.
  r.Events->push_back(ReplayEvent{3, Inputs{}});
  auto c = EncodeReplay(r);
  ASSERT_TRUE(c);
  EXPECT_NE(c->find(R"("inputs": {
    "ops": [
     {
      "comp": 0,
      "device": 1,
      "on": true
     }
    ],
    "lineReset": true
   })"),
            std::string::npos)
      << *c;
  EXPECT_NE(c->find(R"("inputs": {})"), std::string::npos) << *c;
  // Decoding and re-encoding each text must give the same bytes, the round trip the fuzz target
  // also checks.
  for (const std::string& text : {*a, *b, *c}) {
    Replay back;
    ASSERT_TRUE(DecodeReplay(text, back)) << text;
    auto again = EncodeReplay(back);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, text);
  }
}

TEST(Replay, DecodeRefusals) {
  auto doc = [](const std::string& scans, const std::string& events) {
    return base::Sprintf(
        R"({"format": "norv-replay/1", "project": "", "signature": "", "seed": 1,
            "scans": %s, "events": %s, "fingerprint": ""})",
        scans, events);
  };
  struct Case {
    std::string data;
    std::string want;  // "" reads
  };
  const Case cases[] = {
      {doc("10", "[]"), ""},
      {doc("10", "null"), ""},
      {doc("0", "null"), ""},
      {doc("30240000", "[{\"scan\": 30240000, \"inputs\": {}}]"), ""},
      {doc("10", "[{\"scan\": 5, \"inputs\": {}}, {\"scan\": 10, \"inputs\": {}}]"), ""},
      {doc("10", "[{\"scan\": 5, \"inputs\": {}}, {\"scan\": 5, \"inputs\": {}}]"),
       "replay: event at scan 5 out of order or past the end (10 scans)"},
      {doc("10", "[{\"scan\": 6, \"inputs\": {}}, {\"scan\": 5, \"inputs\": {}}]"),
       "replay: event at scan 5 out of order or past the end (10 scans)"},
      {doc("10", "[{\"scan\": 0, \"inputs\": {}}]"),
       "replay: event at scan 0 out of order or past the end (10 scans)"},
      {doc("10", "[{\"scan\": 11, \"inputs\": {}}]"),
       "replay: event at scan 11 out of order or past the end (10 scans)"},
      {doc("-1", "null"), "replay: -1 scans, want 0..30240000 (one week of plant time)"},
      {doc("30240001", "null"),
       "replay: 30240001 scans, want 0..30240000 (one week of plant time)"},
      {doc("10", "[{\"scan\": 1, \"inputs\": {\"ops\": [{\"comp\": 0, \"dev\": 1}]}}]"),
       "replay: unknown field \"dev\""},
      {doc("1.5", "null"), "replay: field scans: is a JSON number 1.5, want int64"},
      {R"({"seed": -1})", "replay: field seed: is a JSON number -1, want uint32"},
      {R"({"format": "x"})", R"(replay format "x", want "norv-replay/1")"},
      {R"({"format": "ujo-replay/1"})", ""},
      {R"({"format": "norv-replay/1"} [])", "replay: trailing data after the JSON value"},
      {std::string(kMaxFileBytes + 1, ' '), "replay: file larger than 67108864 bytes"},
  };
  for (const Case& c : cases) {
    Replay r;
    auto s = DecodeReplay(c.data, r);
    EXPECT_EQ(s ? "" : s.error().Message(), c.want) << c.data.substr(0, 200);
  }
  // The record comes back with a refused log.
  Replay r;
  // Fields are kept in r even when decoding refuses the log.
  ASSERT_FALSE(DecodeReplay(doc("-1", "null"), r));
  EXPECT_EQ(r.Scans, -1);
  EXPECT_EQ(r.Format, "norv-replay/1");
}

// The signature's texts, fed as bytes and length: "%v|%v|%d|%v|%v" of x, y, rotation, flip and
// the control parameters, Go's %v forms of floats.
TEST(Signature, TextsAndNumberForms) {
  // The numbers exercise Go's %v forms: 1000000 becomes 1e+06, 0.000015 becomes 1.5e-05, 1234567
  // becomes 1.234567e+06, and rot 89 rounds to 90.
  auto b = Line(R"({"instances": [
  {"id": "SRC1", "type": "tsource", "x": 1000000, "y": 0.000015, "rot": 89, "params": {"every": 7}},
  {"id": "ST1", "type": "tstraight", "x": -0.5, "y": 1234567, "flip": true},
  {"id": "ST2", "type": "tstraight", "x": 100, "y": 5000, "params": {"faultAt": 3}}],
 "systems": [{"id": "SYS1", "type": "tsys", "serves": ["ST2", "ST1"]}]})");
  ASSERT_NE(b, nullptr);
  auto s = Sim::New(b);
  ASSERT_TRUE(s) << s.error().Message();
  base::Fnv64a h;
  auto sum = [](const layout::Comp& c) {
    return c.Pkg->Pkg->Checksum ? c.Pkg->Pkg->Checksum->Value : std::string();
  };
  ASSERT_TRUE(b->Comps[0].Pkg->Pkg->Checksum.has_value());
  // Per component in order: id, package checksum (empty when absent), then the placement and
  // parameter text.
  h.Text("SRC1");
  h.Text(sum(b->Comps[0]));
  h.Text("1e+06|1.5e-05|90|false|[{nEvery 7 false}]");
  h.Text("ST1");
  h.Text(sum(b->Comps[1]));
  // ST1 sets no params, yet its text lists nFaultAt 0, so resolved default values are hashed too.
  h.Text("-0.5|1.234567e+06|0|true|[{nFaultAt 0 false}]");
  h.Text("ST2");
  h.Text(sum(b->Comps[2]));
  h.Text("100|5000|0|false|[{nFaultAt 3 false}]");
  h.Text("SYS1");
  h.Text(b->Systems[0].Pkg->Pkg->Checksum->Value);
  std::string xp = "[";
  for (size_t k = 0; k < b->Systems[0].XParams.size(); k++) {
    const layout::ParamValue& p = b->Systems[0].XParams[k];
    xp += base::Sprintf("%s{%s %v %v}", k > 0 ? " " : "", p.Var, p.Value, p.IsBool);
  }
  // The system text ends with its served list in layout order, ST2 before ST1, so reordering the
  // list changes the signature.
  h.Text(xp + "]|[ST2 ST1]");
  // The link count closes the hash as a 64-bit number.
  h.U64(b->Links.size());
  EXPECT_EQ((*s)->Signature(), base::Sprintf("%x", h.Sum()));
  EXPECT_EQ(LineSignature(*b), (*s)->Signature());
  // Rotations that round to the same quarter turn give the same line.
  auto rot = [](int r) {
    return base::Sprintf(R"({"instances": [{"id": "SRC1", "type": "tsource", "x": 0, "y": 0,
        "rot": %d}]})",
                         r);
  };
  EXPECT_EQ(LineSignature(*Line(rot(89))), LineSignature(*Line(rot(90))));
  EXPECT_NE(LineSignature(*Line(rot(0))), LineSignature(*Line(rot(90))));
  // No leading zeros, lower case.
  std::string sig = (*s)->Signature();
  // With %x, the first character is nonzero unless the hash is zero.
  EXPECT_NE(sig[0], '0');
  EXPECT_EQ(sig.find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace
}  // namespace norv::sim
