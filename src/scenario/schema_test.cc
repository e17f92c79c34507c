/*
 * Checks the three schema texts that Schema returns, in two ways. Each must parse as JSON, end in
 * exactly one newline, name the draft 2020-12 meta-schema and carry its expected $id and title.
 * Its enums, required keys and property keys must equal the program's own tables, in the same
 * order. Sample scenario, result and report documents are then written to a temporary folder and
 * checked with an outside validator, which must accept them and then refuse a broken scenario.
 */
#include "scenario/schema.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/tempdir_testing.h"
#include "scenario/file.h"
#include "scenario/schema_testing.h"

namespace norv::scenario {
namespace {

namespace json = base::json;

// The text of each item of an array value, in order. A null value gives an empty list, so a path
// that At could not follow compares unequal to any expected non-empty list instead of crashing.
std::vector<std::string> Texts(const json::Value* v) {
  std::vector<std::string> out;
  if (v == nullptr) return out;
  for (const json::Value& x : v->Items()) out.push_back(x.Text());
  return out;
}

// Follows the keys one level at a time and stops with nullptr at the first missing one; for
// example {"$defs", "event"} on a document without "$defs" gives nullptr after one step.
const json::Value* At(const json::Value& v, std::initializer_list<std::string_view> path) {
  const json::Value* p = &v;
  for (std::string_view k : path) {
    p = p->Find(k);
    if (p == nullptr) return nullptr;
  }
  return p;
}

TEST(Schema, TextsParseAndMatchTheProgramsTables) {
  struct Row {
    std::string_view name, id, title;
  };
  // Each schema's name with the $id and title its text must carry.
  const Row rows[] = {{"scenario", "norv-scenario/1", "NORV scenario"},
                      {"result", "norv-result/1", "NORV run result"},
                      {"report", "norv-test-report/1", "NORV test report"}};
  for (const Row& r : rows) {
    auto text = Schema(r.name);
    ASSERT_TRUE(text.has_value()) << r.name;
    // Together with the next check this allows exactly one final newline after the closing brace.
    EXPECT_TRUE(text->ends_with("}\n")) << r.name;
    EXPECT_FALSE(text->ends_with("\n\n")) << r.name;
    auto v = json::Parse(*text);
    ASSERT_TRUE(v) << r.name << ": " << v.error().Message();
    EXPECT_EQ(v->Find("$schema")->Text(), "https://json-schema.org/draft/2020-12/schema");
    EXPECT_EQ(v->Find("$id")->Text(), r.id);
    EXPECT_EQ(v->Find("title")->Text(), r.title);
    EXPECT_EQ(v->Find("type")->Text(), "object");
  }
  // The lookup is exact: a different case, the empty name and a near miss are all refused.
  for (std::string_view bad : {"Result", "", "scenarios"}) EXPECT_FALSE(Schema(bad)) << bad;

  auto sc = json::Parse(*Schema("scenario"));
  ASSERT_TRUE(sc);
  std::vector<std::string> actions(kActions.begin(), kActions.end());
  std::vector<std::string> ops(kOps.begin(), kOps.end());
  // Both enums are compared as ordered lists, so reordering kActions or kOps without the schema
  // fails here.
  EXPECT_EQ(Texts(At(*sc, {"$defs", "event", "properties", "do", "enum"})), actions);
  EXPECT_EQ(Texts(At(*sc, {"$defs", "expect", "properties", "op", "enum"})), ops);
  EXPECT_EQ(Texts(At(*sc, {"required"})),
            (std::vector<std::string>{"format", "name", "layout", "duration"}));
  // Every top-level key the schema allows is one the reader declares, and back.
  const json::Value* props = At(*sc, {"properties"});
  ASSERT_NE(props, nullptr);
  // Sizes are asserted equal first, so indexing both lists by i stays in range; keys are then
  // compared position by position, which makes order matter and not only the set.
  const auto& f = Scenario::JSONFields();
  ASSERT_EQ(props->Members().size(), f.size());
  for (size_t i = 0; i < f.size(); i++) EXPECT_EQ(props->Members()[i].key, f.key(i));
  const json::Value* ev = At(*sc, {"$defs", "event", "properties"});
  ASSERT_EQ(ev->Members().size(), Event::JSONFields().size());
  for (size_t i = 0; i < ev->Members().size(); i++) {
    EXPECT_EQ(ev->Members()[i].key, Event::JSONFields().key(i));
  }
}

// The schemas are valid draft 2020-12 documents and accept what the program writes and
// reads; checked with Python's jsonschema module (python3-jsonschema, installed by
// scripts/install-deps.sh), old and new.
TEST(Schema, ValidatorAcceptsSchemasAndDocuments) {
  base::testing::TempDir tmp("schemas");
  const std::string sc = tmp / "s.json";
  // A scenario touching every section: set keys, a timed fault event, and expectations using the
  // "in" and "null" operators.
  ASSERT_TRUE(base::WriteFile(sc, R"({"format": "norv-scenario/1", "name": "n",
      "layout": "../layouts/sample.layout.json", "duration": 30, "seed": 7,
      "set": {"SRC1.interval": 9, "WCS1.online": false},
      "events": [{"at": 1, "do": "fault", "target": "=L1-ST2-BG1", "for": 15, "value": false}],
      "expect": [{"field": "kpis.sunk", "op": "in", "value": [1, 2]},
                 {"field": "lockedAt", "op": "null"}],
      "fingerprint": "12ab"})"));
  const std::string res = tmp / "r.json";
  // Kept as a string because the report below embeds the same text as a passing scenario's result.
  const std::string result = R"({"format": "norv-result/1", "norv": "v", "profile": "default",
      "layoutHash": "0123456789abcdef", "seed": null, "duration": 1, "scans": 50,
      "wallSeconds": 0.01, "kpis": {"sunk": 0}, "contacts": 0, "falls": 0, "overruns": 0,
      "alarms": [{"t": 0.5, "designation": "=L1-ST1", "code": 2}], "lockedAt": null,
      "fingerprint": "af", "removed": {},
      "components": [{"id": "ST1", "designation": "=L1-ST1", "type": "straight", "aboard": 0,
                      "alarms": 1, "fault": true, "alarmCode": 2}]})";
  ASSERT_TRUE(base::WriteFile(res, result));
  const std::string rep = tmp / "t.json";
  // One passing scenario carrying a full result and one erroring scenario carrying an error object
  // instead.
  ASSERT_TRUE(base::WriteFile(rep, R"({"format": "norv-test-report/1", "norv": "v", "passed": 1,
      "failed": 0, "errors": 1, "skipped": 0, "seconds": 0.2, "scenarios": [
      {"file": "a.json", "name": "a", "status": "pass", "seconds": 0.1, "result": )" +
                                       result +
                                       R"(},
      {"file": "b.json", "status": "error", "seconds": 0,
       "error": {"file": "b.json", "field": "duration", "problem": "is 0"}}]})"));
  // Each entry is "KIND=FILE", the form CheckSchemas passes on to the script.
  const std::vector<std::string> docs{"scenario=" + sc, "result=" + res, "report=" + rep};
  for (const testing::SchemaCheck& c : testing::CheckSchemas(tmp.path(), docs)) {
    // One verdict per interpreter that has jsonschema; 0 means every document was accepted.
    EXPECT_EQ(c.status, 0) << c.python;
  }
  // A document the schema refuses shows the check has teeth.
  ASSERT_TRUE(base::WriteFile(sc, R"({"format": "norv-scenario/1", "name": "", "duration": 0})"));
  for (const testing::SchemaCheck& c : testing::CheckSchemas(tmp.path(), docs)) {
    EXPECT_EQ(c.status, 1) << c.python;
  }
}

}  // namespace
}  // namespace norv::scenario
