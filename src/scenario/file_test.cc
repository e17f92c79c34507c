/*
 * Tests scenario reading through Parse, validate, jsonError and LayoutOf by the exact text of each
 * failure. Doc builds a valid document with one member replaced. ParseErr parses it as "s.json",
 * checks that the message and the recovered Error record agree, and returns the failure text.
 * Tables pin every validation rule and decoder failure with its fix, the documents that must pass,
 * the raw values kept, layout path resolution and caching, and the Error record's text, JSON and
 * survival through wrapping.
 */
#include "scenario/file.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"

namespace norv::scenario {
namespace {

// A valid scenario with one member replaced or added: body is inserted before the closing
// brace; members given there override the defaults (later keys win).
std::string Doc(std::string_view body = "") {
  // These base members already pass validate, so each row only adds the member under test.
  std::string s =
      R"({"format": "norv-scenario/1", "name": "n", "layout": "l.json", "duration": 10)";
  if (!body.empty()) s += std::string(", ") + std::string(body);
  return s + "}";
}

std::string ParseErr(const std::string& data) {
  auto sc = Parse(data, "s.json");
  // An empty string marks success, which the Passes table compares against.
  if (sc) return "";
  const Error* e = AsError(sc.error());
  EXPECT_NE(e, nullptr);
  // The message must equal the record's own text, so ToError and AsError round-trip.
  EXPECT_EQ(e != nullptr ? e->Text() : "", sc.error().Message());
  return sc.error().Message();
}

TEST(Validate, EveryRuleWithItsFix) {
  // A prefix shared by the rows whose failure names a field.
  const std::string kIs = "s.json: field ";
  struct Row {
    std::string doc;
    std::string want;
  };
  // Each row fails on the first rule it breaks. A null duration decodes as 0 and fails as "is 0";
  // a set key is printed after "set.", so ".interval" gives "set..interval"; an event at 11 fails
  // against duration 10. Decoder failures name the key path without an index ("events.at"), an
  // unknown key inside an expectation is named alone ("tol"), and a string override gives Value's
  // own message with no field.
  const Row rows[] = {
      {Doc(R"("format": "norv-scenario/2")"),
       kIs + R"(format: is "norv-scenario/2" (fix: set "format": "norv-scenario/1"))"},
      {Doc(R"("name": "")"), kIs + "name: missing (fix: give the scenario a short name)"},
      {Doc(R"("duration": 0)"),
       kIs + "duration: is 0 (fix: simulated seconds, 0 < duration <= 86400)"},
      {R"({"format": "norv-scenario/1", "name": "n", "layout": "l.json", "duration": null})",
       kIs + "duration: is 0 (fix: simulated seconds, 0 < duration <= 86400)"},
      {Doc(R"("duration": 86400.001)"),
       kIs + "duration: is 86400.001 (fix: simulated seconds, 0 < duration <= 86400)"},
      {Doc(R"("lockAfter": -1)"),
       kIs + "lockAfter: is negative (fix: seconds without movement that count as locked "
             "(default 30))"},
      {R"({"format": "norv-scenario/1", "name": "n", "duration": 10})",
       kIs +
           R"(layout: missing (fix: a path relative to this file ("layouts/sample.layout.json") or a layout object {"instances": [...]}))"},
      {Doc(R"("set": {".interval": 9})"),
       kIs + R"(set..interval: key is not ID.param (fix: e.g. "SRC1.interval": 9))"},
      {Doc(R"("set": {"SRC1.": 9})"),
       kIs + R"(set.SRC1.: key is not ID.param (fix: e.g. "SRC1.interval": 9))"},
      {Doc(R"("set": {"SRC1": 9})"),
       kIs + R"(set.SRC1: key is not ID.param (fix: e.g. "SRC1.interval": 9))"},
      {Doc(R"("events": [{"at": 1, "do": "push"}])"),
       kIs +
           R"(events[0].do: unknown action "push" (fix: one of press, release, reset, block, unblock, fault, setExternal, place))"},
      {Doc(R"("events": [{"at": 0, "do": "reset"}, {"at": 11, "do": "reset"}])"),
       kIs + "events[1].at: is 11 (fix: seconds from the start, within the duration)"},
      {Doc(R"("events": [{"at": -0.5, "do": "reset"}])"),
       kIs + "events[0].at: is -0.5 (fix: seconds from the start, within the duration)"},
      {Doc(R"("events": [{"at": 1, "do": "place"}])"),
       kIs + R"(events[0].target: missing (fix: the instance id, e.g. "ST1"))"},
      {Doc(R"("events": [{"at": 1, "do": "block"}])"),
       kIs + R"(events[0].target: missing (fix: the photo-eye's designation, e.g. "=L1-ST2-BG1"))"},
      {Doc(R"("events": [{"at": 1, "do": "press"}])"),
       kIs + "events[0].target: missing (fix: the operator device's designation "
             "(=L1-INF1-SF1), or ID.input for one without (SRC1.bFeed))"},
      {Doc(R"("events": [{"at": 1, "do": "setExternal"}])"),
       kIs + R"(events[0].target: missing (fix: the instance or system id, e.g. "WCS1"))"},
      {Doc(R"("events": [{"at": 1, "do": "press", "target": "X", "for": -1}])"),
       kIs + "events[0].for: is negative (fix: seconds, 0 = until a later event)"},
      {Doc(R"("events": [{"at": 1, "do": "fault", "target": "=L1-ST2-BG1"}])"),
       kIs + "events[0].for: missing (fix: how long the eye stays stuck (seconds))"},
      {Doc(R"("events": [{"at": 1, "do": "setExternal", "target": "WCS1", "param": "online"}])"),
       kIs +
           R"(events[0]: setExternal needs param and value (fix: e.g. {"do": "setExternal", "target": "WCS1", "param": "online", "value": false}))"},
      {Doc(R"("events": [{"at": 1, "do": "setExternal", "target": "WCS1", "param": "online", "value": null}])"),
       kIs +
           R"(events[0]: setExternal needs param and value (fix: e.g. {"do": "setExternal", "target": "WCS1", "param": "online", "value": false}))"},
      {Doc(R"("expect": [{"field": "", "op": "=="}])"),
       kIs +
           R"(expect[0].field: missing (fix: a result field such as "contacts", "kpis.sunk" or "components.SNK1.removed"))"},
      {Doc(R"("expect": [{"field": "x", "op": "="}])"),
       kIs + R"(expect[0].op: unknown operator "=" (fix: one of == != < <= > >= in null notNull))"},
      {Doc(R"("expect": [{"field": "kpis.sunk", "op": "=="}])"),
       kIs +
           R"(expect[0].value: missing (fix: "in" takes [min, max], the others a number, string, boolean or null))"},
      {Doc(R"("expect": [{"field": "lockedAt", "op": "null", "value": null}])"),
       kIs +
           R"(expect[0].value: not allowed with null (fix: "in" takes [min, max], the others a number, string, boolean or null))"},
      {Doc(R"("expect": [{"field": "x", "op": "in", "value": [90, 80]}])"),
       kIs +
           R"(expect[0].value: in needs [min, max] with min <= max (fix: e.g. "value": [80, 90]))"},
      {Doc(R"("expect": [{"field": "x", "op": "in", "value": 85}])"),
       kIs +
           R"(expect[0].value: in needs [min, max] with min <= max (fix: e.g. "value": [80, 90]))"},
      {Doc(R"("expect": [{"field": "x", "op": "in", "value": [5]}])"),
       kIs +
           R"(expect[0].value: in needs [min, max] with min <= max (fix: e.g. "value": [80, 90]))"},
      {Doc(R"("expect": [{"field": "x", "op": "in", "value": ["a", 2]}])"),
       kIs +
           R"(expect[0].value: in needs [min, max] with min <= max (fix: e.g. "value": [80, 90]))"},
      // Decoding failures.
      {Doc(R"("events": [{"at": "1", "do": "reset"}])"),
       kIs + "events.at: is a JSON string, want float64 (fix: see norv schema scenario)"},
      {Doc(R"("colour": 1)"),
       kIs + "colour: unknown field (fix: remove it or check its spelling; allowed fields are "
             "listed by norv schema scenario)"},
      {Doc(R"("expect": [{"field": "x", "op": "==", "value": 1, "tol": 1}])"),
       kIs + "tol: unknown field (fix: remove it or check its spelling; allowed fields are "
             "listed by norv schema scenario)"},
      {Doc(R"("duration": 1e400)"),
       kIs + "duration: is a JSON number 1e400, want float64 (fix: see norv schema scenario)"},
      {Doc(R"("seed": -1)"),
       kIs + "seed: is a JSON number -1, want uint32 (fix: see norv schema scenario)"},
      {Doc(R"("seed": 1.5)"),
       kIs + "seed: is a JSON number 1.5, want uint32 (fix: see norv schema scenario)"},
      {Doc(R"("set": {"SRC1.interval": "9"})"),
       "s.json: value must be a number or a boolean (fix: see norv schema scenario)"},
      {R"({"format": "norv-scenario/1", "name": )",
       "s.json: unexpected end of JSON input (fix: see norv schema scenario)"},
  };
  // The document is streamed on failure so that a broken row can be found.
  for (const Row& r : rows) EXPECT_EQ(ParseErr(r.doc), r.want) << r.doc;

  // Only the ends are compared, because the middle is the decoder's own reason text.
  std::string syn = ParseErr(R"({"format": x})");
  EXPECT_TRUE(syn.starts_with("s.json: invalid JSON at byte 12: ")) << syn;
  EXPECT_TRUE(syn.ends_with(" (fix: fix the JSON syntax)")) << syn;
}

TEST(Validate, Passes) {
  // Boundary cases that must pass: the old format name, duration 86400, an event exactly at the
  // duration and a fault with a fractional for. Also an in range with an extra element or with
  // none, read as [0, 0], a null compared with ==, and set values that are null or boolean, one
  // under a key with two dots.
  const std::string rows[] = {
      R"({"format": "ujo-scenario/1", "name": "n", "layout": "l.json", "duration": 10})",
      Doc(R"("duration": 86400)"),
      Doc(R"("events": [{"at": 10, "do": "reset"}])"),
      Doc(R"("events": [{"at": 1, "do": "fault", "target": "=L1-ST2-BG1", "for": 0.5}])"),
      Doc(R"("expect": [{"field": "x", "op": "in", "value": [80, 90, 100]}])"),
      Doc(R"("expect": [{"field": "x", "op": "in", "value": []}])"),
      Doc(R"("expect": [{"field": "x", "op": "==", "value": null}])"),
      Doc(R"("set": {"SRC1.a.b": true, "WCS1.errorRate": null})"),
      Doc() + Doc(),   // only the first value is read
      Doc() + "}}}{",  // nor are bytes after it looked at
  };
  for (const std::string& d : rows) EXPECT_EQ(ParseErr(d), "") << d;
}

TEST(Parse, KeepsRawValuesAndNulls) {
  // The key is written "Profile", capitalised, and the test expects it to fill Profile. The layout
  // and expectation values keep their original spacing because Raw stores the text.
  auto sc = Parse(
      R"({"format": "norv-scenario/1", "name": "n", "duration": 5, "layout": {"instances":  [ ]},
          "Profile": "1tk11", "set": {"SRC1.interval": null, "B.x": true},
          "events": [{"at": 0, "do": "fault", "target": "E", "for": 1, "value": 0},
                     {"at": 0, "do": "block", "target": "E", "value": null}],
          "expect": [{"field": "a", "op": "==", "value": [1,  2.50]},
                     {"field": "b", "op": "==", "value": null}]})",
      "d/s.json");
  ASSERT_TRUE(sc) << sc.error().Message();
  EXPECT_EQ(sc->Layout.text, R"({"instances":  [ ]})");
  EXPECT_EQ(sc->Profile, "1tk11");
  EXPECT_EQ(sc->File, "d/s.json");
  EXPECT_EQ(sc->Set.at("SRC1.interval").V, (norvpkg::Value{0, false}));
  EXPECT_EQ(sc->Set.at("B.x").V, (norvpkg::Value{1, true}));
  ASSERT_EQ(sc->Events.size(), 2u);
  EXPECT_EQ(sc->Events[0].Value, (norvpkg::Value{0, false}));
  // The null event value counts as absent, while the first event's 0 is kept.
  EXPECT_FALSE(sc->Events[1].Value.has_value());
  EXPECT_EQ(sc->Expect[0].Value.text, "[1,  2.50]");
  // A null expectation value stays the present text "null", unlike the event's null.
  EXPECT_EQ(sc->Expect[1].Value.text, "null");

  auto d = Parse(Doc(), "s.json");
  ASSERT_TRUE(d);
  // An unset profile becomes "default" during validation.
  EXPECT_EQ(d->Profile, "default");
}

TEST(LayoutOf, ResolvesPathsAndCachesOnSuccess) {
  std::vector<std::string> reads;
  std::map<std::string, std::string> files = {
      {"dir/x.json", R"({"instances": [{"id": "A", "type": "t"}]})"},
      {"layouts/sample.layout.json", R"({"instances": [{"id": "B", "type": "t"}]})"},
      {"/abs/l.json", R"({"instances": [{"id": "C", "type": "t"}]})"},
      {"dir/bad.json", R"({"instances": 5})"},
  };
  // Records each requested path so the rows can check which reads happened, and fails unknown
  // paths with an open-style message.
  ReadFunc read = [&](const std::string& p) -> base::Result<std::string> {
    reads.push_back(p);
    if (auto it = files.find(p); it != files.end()) return it->second;
    return base::Fail(base::Sprintf("open %s: no such file or directory", p));
  };
  struct Row {
    std::string file, layout;
    std::string path;  // the read expected ("" for none)
    std::string id;    // the first instance, or the error text
  };
  // The rows cover a relative path, one that climbs with "..", an absolute one, an inline layout
  // read without any call, a missing file, and null, which becomes the empty path joined to "dir".
  const Row rows[] = {
      {"dir/s.json", R"("x.json")", "dir/x.json", "A"},
      {"baseline/h.json", R"("../layouts/sample.layout.json")", "layouts/sample.layout.json", "B"},
      {"dir/s.json", R"("/abs/l.json")", "/abs/l.json", "C"},
      {"dir/s.json", R"({"instances": [{"id": "D", "type": "t"}]})", "", "D"},
      {"dir/s.json", R"("missing.json")", "dir/missing.json",
       "dir/s.json: field layout: open dir/missing.json: no such file or directory (fix: a "
       "path relative to the scenario file)"},
      {"dir/s.json", "null", "dir",
       "dir/s.json: field layout: open dir: no such file or "
       "directory (fix: a path relative to the scenario file)"},
  };
  for (const Row& r : rows) {
    reads.clear();
    std::string doc = base::Sprintf(
        R"({"format": "norv-scenario/1", "name": "n", "duration": 1, "layout": %s})", r.layout);
    auto sc = Parse(doc, r.file);
    ASSERT_TRUE(sc) << sc.error().Message();
    auto l = sc->LayoutOf(read);
    // Exactly one read of the resolved path is expected, or none for an inline layout.
    EXPECT_EQ(reads, r.path.empty() ? std::vector<std::string>{} : std::vector{r.path});
    if (!l) {
      EXPECT_EQ(l.error().Message(), r.id);
      ASSERT_NE(AsError(l.error()), nullptr);
      EXPECT_EQ(AsError(l.error())->Field, "layout");
      // Nothing was kept: the next call reads again.
      reads.clear();
      // A failed call must not be cached, so a second call reads the same path once more.
      EXPECT_FALSE(sc->LayoutOf(read));
      EXPECT_EQ(reads.size(), 1u);
      continue;
    }
    ASSERT_TRUE((*l)->Instances && !(*l)->Instances->empty());
    EXPECT_EQ((*(*l)->Instances)[0].ID, r.id);
    reads.clear();
    // On success the second call returns the same pointer and reads nothing.
    auto again = sc->LayoutOf(read);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->get(), l->get());
    EXPECT_TRUE(reads.empty());
  }
  // A file that reads but does not decode fails on the layout field with the decoder's message,
  // which itself begins "layout: ".
  auto bad = Parse(base::Sprintf(R"({"format": "norv-scenario/1", "name": "n", "duration": 1,
      "layout": "bad.json"})"),
                   "dir/s.json");
  ASSERT_TRUE(bad);
  auto l = bad->LayoutOf(read);
  ASSERT_FALSE(l);
  EXPECT_TRUE(l.error().Message().starts_with("dir/s.json: field layout: layout: "))
      << l.error().Message();
  EXPECT_TRUE(
      l.error().Message().ends_with(" (fix: a layout as written by ujo (instances, systems))"));
}

TEST(Error, TextAndJSON) {
  // A record with all four parts gives every label.
  EXPECT_EQ((Error{"s.json", "duration", "is 0", "x"}).Text(),
            "s.json: field duration: is 0 (fix: x)");
  // With only a problem, the text is the problem alone.
  EXPECT_EQ((Error{"", "", "boom", ""}).Text(), "boom");
  // Empty field and fix are left out of the compact JSON.
  auto j = base::json::Encode(Error{"f", "", "p", ""}, base::json::kCompact);
  ASSERT_TRUE(j);
  EXPECT_EQ(*j, R"({"file":"f","problem":"p"})");
  // The record survives wrapping.
  base::Error wrapped = base::Errorf("run: %w", ToError(Error{"f", "x", "p", ""}));
  ASSERT_NE(AsError(wrapped), nullptr);
  EXPECT_EQ(AsError(wrapped)->Field, "x");
}

}  // namespace
}  // namespace norv::scenario
