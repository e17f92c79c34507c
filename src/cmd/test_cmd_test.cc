#include "cmd/test_cmd.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/format.h"
#include "base/json.h"
#include "base/tempdir_testing.h"
#include "cmd/dispatch.h"
#include "cmd/main_testing.h"
#include "cmd/scenarios_cmd.h"
#include "scenario/schema.h"
#include "scenario/schema_testing.h"
#include "scenario/suites.h"

namespace norv::cmd {
namespace {

namespace fs = std::filesystem;

using testing::Outcome;
using testing::RunMain;

// Creates the parent folders first, so paths such as "long/b.json" need no separate setup; a
// failed ASSERT returns only from this helper, while the test itself is still marked failed.
void Write(const std::string& path, const std::string& data) {
  ASSERT_TRUE(base::MkdirAll(base::DirName(path)).has_value()) << path;
  ASSERT_TRUE(base::WriteFile(path, data).has_value()) << path;
}

// The seconds of the text report and of the JSON report blanked out.
std::string NoSeconds(const std::string& s) {
  // Turns ", 0.3 s)" into ", S)", " in 1.2 s\n" into " in S\n", and a JSON "seconds": 1.5e-05 or
  // "wallSeconds" value into "S". The output then compares equal across runs and worker counts.
  static const std::regex line(R"(, [0-9]+\.[0-9] s\))");
  static const std::regex total(R"( in [0-9]+\.[0-9] s\n)");
  static const std::regex json(R"re("(seconds|wallSeconds)": [0-9.e+-]+)re");
  std::string t = std::regex_replace(std::regex_replace(s, line, ", S)"), total, " in S\n");
  return std::regex_replace(t, json, "\"$1\": S");
}

// A short scenario on a straight and a sink with one hand-placed load.
std::string Scenario(const std::string& name, const std::string& extra = "") {
  // The extra text is spliced in right after the name, so it must end with a comma. Left as it is,
  // the scenario passes: the one placed load reaches SNK1 and contacts stay under 5.
  return R"({"format": "norv-scenario/1", "name": ")" + name + R"(", )" + extra + R"(
    "layout": {"instances": [
      {"id": "ST1", "type": "straight", "x": 0, "y": 0, "params": {"length": 2000}},
      {"id": "SNK1", "type": "sink", "x": 2000, "y": 0}]},
    "duration": 8,
    "events": [{"at": 0.5, "do": "place", "target": "ST1"}],
    "expect": [{"field": "removed.SNK1", "op": "==", "value": 1},
               {"field": "contacts", "op": "<", "value": 5}]})";
}

// Each row gives the arguments, the exit status, the standard output with seconds blanked, and the
// last line of standard error. "-j 0" and "-j -3" still run, and "-json" placed after a path is
// taken as a path.
TEST(TestCmd, CommandLines) {
  base::testing::TempDir tmp("lines");
  const std::string d = tmp.path();
  // A folder whose only file has no "format" member yields no cases, so the command fails before
  // running anything.
  Write(d + "/only-layouts/a.layout.json", R"({"instances": []})");
  // Named directly, a ".txt" file is still one case and passes.
  Write(d + "/x.txt", Scenario("x"));
  Write(d + "/syntax.json", R"({"format": "norv-scenario/1", "name": })");
  Write(d + "/long/a.json", Scenario("quick"));
  // Only b.json is tagged "long", so -short skips it and runs a.json.
  Write(d + "/long/b.json", Scenario("slow", R"("tags": ["long"],)"));
  // The first "\"ST1\"}]" in the text is the event's target, not the instance list. Replacing its
  // 5 bytes with "\"ST9\"" leaves the event pointing at an instance that does not exist.
  Write(d + "/target.json",
        Scenario("bad target").replace(Scenario("bad target").find("\"ST1\"}]"), 5, "\"ST9\""));
  Write(d + "/fails.json", Scenario("fails", R"("fingerprint": "ABC",)"));
  // Only regular files are read, and a layout no further than its limit: a FIFO would block
  // an open for ever, /dev/zero a read.
  ASSERT_EQ(::mkfifo((d + "/fifo.json").c_str(), 0600), 0);
  // A FIFO found by a folder walk fails the whole command, rather than becoming a case error.
  Write(d + "/fifo-folder/a.json", Scenario("a"));
  ASSERT_EQ(::mkfifo((d + "/fifo-folder/b.json").c_str(), 0600), 0);
  Write(d + "/big.json", R"({"format": "norv-scenario/1", "name": "big",
    "layout": "big.layout.json", "duration": 1})");
  Write(d + "/big.layout.json", "");
  // truncate makes the layout file 16777217 + 1000 bytes long without writing them, which is past
  // the 16777216-byte limit named in the expected error.
  ASSERT_EQ(::truncate((d + "/big.layout.json").c_str(), 16777217 + 1000), 0);
  Write(d + "/zero.json", R"({"format": "norv-scenario/1", "name": "zero",
    "layout": "/dev/zero", "duration": 1})");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;  // err: its last line
  } cases[] = {
      {{"test"},
       1,
       "",
       "norv: usage: norv test [-json] [-short] [-j n] <scenario files or folders...> | "
       "-builtin"},
      {{"test", d + "/only-layouts"},
       1,
       "",
       "norv: no norv-scenario/1 files found (a scenario file has \"format\": "
       "\"norv-scenario/1\")"},
      {{"test", d + "/x.txt"},
       0,
       "PASS  x  (" + d + "/x.txt, S)\n1 passed, 0 failed, 0 errors, 0 skipped in S\n",
       ""},
      {{"test", d + "/syntax.json"},
       1,
       "ERROR -  (" + d + "/syntax.json, S)\n      " + d +
           "/syntax.json: invalid JSON at byte 39: invalid character '}' looking for beginning "
           "of value (fix: fix the JSON syntax)\n0 passed, 0 failed, 1 errors, 0 skipped in S\n",
       "norv: 1 of 1 scenarios did not pass"},
      {{"test", "-short", "-j", "0", d + "/long"},
       0,
       "PASS  quick  (" + d + "/long/a.json, S)\nSKIP  slow  (" + d +
           "/long/b.json, S)\n1 passed, 0 failed, 0 errors, 1 skipped in S\n",
       ""},
      {{"test", "-j", "-3", d + "/target.json", d + "/long/a.json"},
       1,
       "ERROR bad target  (" + d + "/target.json, S)\n      " + d +
           "/target.json: field events[0].target: no instance \"ST9\" (fix: the instance id, "
           "e.g. \"ST1\")\nPASS  quick  (" +
           d + "/long/a.json, S)\n1 passed, 0 failed, 1 errors, 0 skipped in S\n",
       "norv: 1 of 2 scenarios did not pass"},
      {{"test", d + "/fails.json"},
       1,
       "FAIL  fails  (" + d + "/fails.json, S)\n      fingerprint: expected == ABC, got ",
       "norv: 1 of 1 scenarios did not pass"},
      {{"test", d + "/x.txt", "-json"},
       1,
       "",
       "norv: -json: stat -json: no such file or directory (give scenario files or folders)"},
      // More workers than the machine starts: capped, said, and the run goes on.
      {{"test", "-j", "100000", d + "/x.txt"},
       0,
       "PASS  x  (" + d + "/x.txt, S)\n1 passed, 0 failed, 0 errors, 0 skipped in S\n",
       base::Sprintf("norv: test: -j 100000 is more than this machine runs at once; using %d",
                     maxWorkers())},
      {{"test", "/dev/zero"}, 1, "", "norv: open /dev/zero: not a regular file"},
      {{"test", d + "/fifo.json"}, 1, "", "norv: open " + d + "/fifo.json: not a regular file"},
      {{"test", d + "/fifo-folder"},
       1,
       "",
       "norv: open " + d + "/fifo-folder/b.json: not a regular file"},
      {{"test", d + "/big.json", d + "/zero.json"},
       1,
       "ERROR big  (" + d + "/big.json, S)\n      " + d +
           "/big.json: field layout: layout larger than 16777216 bytes (fix: a layout as written "
           "by ujo (instances, systems))\nERROR zero  (" + d + "/zero.json, S)\n      " + d +
           "/zero.json: field layout: open /dev/zero: not a regular file (fix: a path relative "
           "to the scenario file)\n0 passed, 0 failed, 2 errors, 0 skipped in S\n",
       "norv: 2 of 2 scenarios did not pass"},
      {{"test", "-short", "-j", "2", d + "/long", "/nonexistent"},
       1,
       "",
       "norv: /nonexistent: stat /nonexistent: no such file or directory (give scenario files "
       "or folders)"},
  };
  for (const Case& c : cases) {
    Outcome o = RunMain(c.args);
    std::string what = base::Sprintf("%v", c.args);
    EXPECT_EQ(o.status, c.status) << what;
    std::string out = NoSeconds(o.out);
    // Rows whose expected output ends in "got " hold only the start of a FAIL line whose actual
    // value varies.
    if (c.out.ends_with("got ")) {
      EXPECT_TRUE(out.starts_with(c.out)) << what << "\n" << out;
    } else {
      EXPECT_EQ(out, c.out) << what;
    }
    // Keeps the last line: for "a\nb\n" the trailing newline goes, the last '\n' is at 1, and "b"
    // remains; an empty err stays empty.
    std::string last = o.err;
    if (!last.empty() && last.back() == '\n') last.pop_back();
    last =
        last.substr(last.find_last_of('\n') == std::string::npos ? 0 : last.find_last_of('\n') + 1);
    EXPECT_EQ(last, c.err) << what;
  }
}

// Checks which files in a folder are cases and their order: sorted by bytes, "B.json" comes before
// "a-c.json", "a.json" and "a/b.json", because 'B' < 'a' and '-' < '.' < '/'.
TEST(TestCmd, FolderWalkOrderAndProbe) {
  base::testing::TempDir tmp("walk");
  const std::string d = tmp.path();
  const std::string sc = Scenario("s");
  Write(d + "/a.json", sc);
  Write(d + "/a/b.json", sc);
  Write(d + "/a-c.json", sc);
  // The key "Format" differs only in case from "format", and "ujo-scenario/1" is an accepted
  // format, so this file is still found.
  Write(d + "/old.json",
        R"({"Format": "ujo-scenario/1", "name": "old", "layout": {}, "duration": 1})");
  Write(d + "/B.json", sc);
  Write(d + "/upper.JSON", sc);                                    // not ".json"
  Write(d + "/two.json", sc + sc);                                 // two values
  Write(d + "/array.json", "[" + sc + "]");                        // not an object
  Write(d + "/numformat.json", R"({"format": 1})");                // format not a text
  Write(d + "/other.json", R"({"format": "norv-scenario/2"})");    // another format
  Write(d + "/layout.json", R"({"instances": []})");               // no format
  Write(d + "/broken.json", R"({"format": "norv-scenario/1", )");  // not one value
  auto cases = diskCases(d);
  ASSERT_TRUE(cases) << cases.error().Message();
  std::vector<std::string> files;
  // Strips the folder and its slash, leaving paths relative to d.
  for (const testCase& c : *cases) files.push_back(c.File.substr(d.size() + 1));
  EXPECT_EQ(files,
            (std::vector<std::string>{"B.json", "a-c.json", "a.json", "a/b.json", "old.json"}));
  // A file named on the command line is a case whatever it holds.
  auto one = diskCases(d + "/two.json");
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].Name, "s");  // only the first value is read
  auto arr = diskCases(d + "/array.json");
  ASSERT_TRUE(arr);
  ASSERT_EQ(arr->size(), 1u);
  EXPECT_TRUE((*arr)[0].Error.has_value());
}

// The JSON report: identical for one and eight workers apart from the seconds, in case
// order; results only with -results; <, > and & escaped; empty members left out.
TEST(TestCmd, JSONReportDoesNotDependOnWorkers) {
  // Ten cases c00 to c09. The ones with i % 3 == 0 (0, 3, 6, 9) are tagged long and skipped under
  // -short. c05 is then replaced with a case that must fail and c07 with one that must error,
  // which leaves 1, 2, 4 and 8 to pass: 4 passed, 1 failed, 1 error, 4 skipped, and 2 of 6 run did
  // not pass.
  base::testing::TempDir tmp("json");
  const std::string d = tmp.path();
  for (int i = 0; i < 10; i++) {
    std::string extra = i % 3 == 0 ? R"("tags": ["long"],)" : "";
    Write(base::Sprintf("%s/c%02d.json", d, i), Scenario(base::Sprintf("case %d", i), extra));
  }
  // No contacts count can be below -5, so this expectation always fails.
  Write(d + "/c05.json", R"({"format": "norv-scenario/1", "name": "lt",
    "layout": {"instances": [{"id": "ST1", "type": "straight"}]}, "duration": 1,
    "expect": [{"field": "contacts", "op": "<", "value": -5}]})");
  // An empty name is a parse error on field "name", so the report leaves out "name" for this case.
  Write(d + "/c07.json",
        R"({"format": "norv-scenario/1", "name": "", "layout": "x", "duration": 1})");
  Outcome one = RunMain({"test", "-json", "-short", "-j", "1", d});
  Outcome eight = RunMain({"test", "-json", "-short", "-j", "8", d});
  EXPECT_EQ(one.status, 1);
  // Output with one worker and with eight must match byte for byte once the seconds are blanked.
  EXPECT_EQ(NoSeconds(one.out), NoSeconds(eight.out));
  EXPECT_EQ(eight.err, "norv: 2 of 6 scenarios did not pass\n");
  auto rep = base::json::Parse(one.out);
  ASSERT_TRUE(rep) << one.out;
  EXPECT_EQ(rep->Find("format")->Text(), "norv-test-report/1");
  EXPECT_EQ(rep->Find("norv")->Text(), kVersion);
  EXPECT_EQ(rep->Find("passed")->Number(), 4);
  EXPECT_EQ(rep->Find("failed")->Number(), 1);
  EXPECT_EQ(rep->Find("errors")->Number(), 1);
  EXPECT_EQ(rep->Find("skipped")->Number(), 4);
  const auto& list = rep->Find("scenarios")->Items();
  ASSERT_EQ(list.size(), 10u);
  for (size_t i = 0; i < list.size(); i++) {
    EXPECT_EQ(list[i].Find("file")->Text(), base::Sprintf("%s/c%02d.json", d, i));
    // Without -results, no case carries a result.
    EXPECT_EQ(list[i].Find("result"), nullptr);
  }
  EXPECT_EQ(list[7].Find("name"), nullptr);
  EXPECT_EQ(list[7].Find("error")->Find("field")->Text(), "name");
  EXPECT_EQ(list[0].Find("status")->Text(), "skip");
  // A skipped case never ran, so its seconds stay 0.
  EXPECT_EQ(list[0].Find("seconds")->Number(), 0);
  EXPECT_EQ(list[1].Find("failures"), nullptr);
  EXPECT_EQ(list[1].Find("error"), nullptr);
  EXPECT_NE(one.out.find(R"("expected": "\u003c -5")"), std::string::npos) << one.out;

  // With -results, the passing case's result is kept: it has the scenario name and one component
  // per instance, a straight and a sink.
  Outcome full = RunMain({"test", "-json", "-results", "-j", "3", d + "/c01.json"});
  EXPECT_EQ(full.status, 0) << full.err;
  auto r = base::json::Parse(full.out);
  ASSERT_TRUE(r);
  const base::json::Value* res = r->Find("scenarios")->Items()[0].Find("result");
  ASSERT_NE(res, nullptr);
  EXPECT_EQ(res->Find("scenario")->Text(), "case 1");
  EXPECT_EQ(res->Find("components")->Items().size(), 2u);
}

// Export writes folders with mode 0755 and files with mode 0644, and the exported tree must give
// the same cases as the embedded suites.
TEST(ScenariosCmd, ExportWritesTheSuites) {
  base::testing::TempDir tmp("export");
  const std::string d = tmp / "out";
  Outcome o = RunMain({"scenarios", "export", d});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, base::Sprintf("wrote 59 files to %s (run: norv test %s)\n", d, d));
  EXPECT_EQ(fs::status(d + "/baseline").permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                fs::perms::others_read | fs::perms::others_exec);
  EXPECT_EQ(fs::status(d + "/layouts/sample.layout.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
  // The exported folder holds the same scenarios as the built-in suites, under its paths.
  auto builtin = builtinCases();
  auto disk = diskCases(d);
  ASSERT_TRUE(builtin && disk);
  ASSERT_EQ(builtin->size(), 58u);
  ASSERT_EQ(disk->size(), builtin->size());
  std::vector<std::string> a, b;
  for (const testCase& c : *builtin) {
    EXPECT_FALSE(c.Error.has_value()) << c.File << ": " << c.Error->Text();
    a.push_back(c.File + " " + c.Name);
  }
  for (const testCase& c : *disk) b.push_back(c.File.substr(d.size() + 1) + " " + c.Name);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.front(), "baseline/h_2_1_100.json baseline h_2_1_100");

  // A missing subcommand, a missing folder and an extra argument all give status 1 and the same
  // usage text.
  for (auto args : {std::vector<std::string>{"scenarios", "list"},
                    std::vector<std::string>{"scenarios", "export"},
                    std::vector<std::string>{"scenarios", "export", d, "x"}}) {
    Outcome bad = RunMain(args);
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.err,
              "norv: usage: norv scenarios export <dir> (writes the built-in scenarios and their "
              "layouts; run them with norv test <dir>)\n");
  }
}

// Every embedded scenario and every report and result the test command writes validate
// against the schemas that norv schema prints (Python's jsonschema, installed by
// scripts/install-deps.sh, old and new); a report with a field put wrong, at its top or in a
// result it holds, does not.
TEST(TestCmd, SchemasValidateWhatTheProgramWrites) {
  // Each embedded scenario, but not the layouts, is written to disk and listed as a "scenario="
  // document for validation.
  base::testing::TempDir tmp("schemas");
  const std::string d = tmp.path();
  std::vector<std::string> docs;
  for (const base::EmbeddedFile& f : scenario::Suites().Files()) {
    if (f.path.starts_with("layouts/")) continue;
    std::string path = d + "/suites/" + std::string(f.path);
    Write(path, std::string(f.data));
    docs.push_back("scenario=" + path);
  }
  const std::string cases = d + "/cases";
  Write(cases + "/pass.json", Scenario("pass"));
  // Fingerprint "0" makes this case fail; error.json has no layout, so it errors and exits with
  // status 1.
  Write(cases + "/fail.json", Scenario("fail", R"("fingerprint": "0",)"));
  Write(cases + "/error.json", R"({"format": "norv-scenario/1", "name": "e", "duration": 1})");
  Outcome o = RunMain({"test", "-json", "-results", cases});
  ASSERT_EQ(o.status, 1);
  Write(d + "/report.json", o.out);
  docs.push_back("report=" + d + "/report.json");
  auto rep = base::json::Parse(o.out);
  ASSERT_TRUE(rep);
  int results = 0;
  for (const base::json::Value& c : rep->Find("scenarios")->Items()) {
    const base::json::Value* r = c.Find("result");
    if (r == nullptr) continue;
    std::string path = base::Sprintf("%s/result%d.json", d, results++);
    Write(path, std::string(r->SourceIn(o.out)));
    docs.push_back("result=" + path);
  }
  EXPECT_EQ(results, 2);
  // Every document listed must validate, so each check has to exit with status 0.
  for (const scenario::testing::SchemaCheck& c : scenario::testing::CheckSchemas(d, docs)) {
    EXPECT_EQ(c.status, 0) << c.python;
  }

  struct Wrong {
    std::string what, from, to;
  };
  // Each entry turns a number into a text, once at the report's top and once inside a result. Only
  // the first match is replaced, and each broken report must fail validation with status 1.
  const Wrong wrongs[] = {
      {"the report's pass count", R"("passed": 1,)", R"("passed": "1",)"},
      {"a result's scans", R"("scans": 400,)", R"("scans": "400",)"},
  };
  for (const Wrong& w : wrongs) {
    std::string bad = o.out;
    const size_t at = bad.find(w.from);
    ASSERT_NE(at, std::string::npos) << w.from << " in " << o.out;
    bad.replace(at, w.from.size(), w.to);
    Write(d + "/bad.json", bad);
    for (const scenario::testing::SchemaCheck& c :
         scenario::testing::CheckSchemas(d, {"report=" + d + "/bad.json"})) {
      EXPECT_EQ(c.status, 1) << w.what << ", " << c.python;
    }
  }
}

// The built-in suites without the long cells pass (the whole suite runs under the ctest
// label "long").
TEST(TestCmd, BuiltinShortPasses) {
  // The 58 built-in cases split into 12 short ones that must pass and 46 long ones that -short
  // skips.
  Outcome o = RunMain({"test", "-builtin", "-short"});
  EXPECT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_NE(o.out.find("12 passed, 0 failed, 0 errors, 46 skipped in "), std::string::npos)
      << o.out;
}

}  // namespace
}  // namespace norv::cmd
