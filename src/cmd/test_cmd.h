// norv test: runs scenario files, each on its own catalog, layout and simulator, several at
// once on a pool of worker threads, checks every result against the scenario's expectations
// and fingerprint, and reports one line per scenario with a summary, or one JSON report
// "norv-test-report/1" (-json). It fails with "%d of %d scenarios did not pass" when any
// scenario failed or could not run; the report is written first either way.
//
//   norv test [-json [-results]] [-short] [-j n] <scenario files or folders...> | -builtin
//
// Cases come first from the embedded suites (-builtin, in the tree's walk order), then from
// each argument in order: a named file is one case whatever its name or content; a folder
// gives its ".json" files that probe as scenarios, sorted by path bytes. Output does not
// depend on -j: every case is written by the worker that ran it, and everything is printed
// after the pool has finished, in case order (only "seconds" and "wallSeconds" vary).
#ifndef NORV_CMD_TEST_CMD_H_
#define NORV_CMD_TEST_CMD_H_

#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_record.h"
#include "scenario/check.h"
#include "scenario/file.h"
#include "scenario/result.h"

namespace norv::cmd {

inline constexpr std::string_view kReportFormat = "norv-test-report/1";

// One scenario of a test run. JSON keys in this order: file, name (left out when empty),
// status, seconds, failures, error, result (the last three left out when empty or absent).
struct testCase {
  std::string File;    // the path on disk, or the path inside the embedded tree
  std::string Name;    // empty when the file did not parse
  std::string Status;  // "pass", "fail", "error" or "skip"; empty before it ran
  double Seconds = 0;  // wall-clock seconds of its run; 0 when it did not run
  std::vector<scenario::Failure> Failures;
  std::optional<scenario::Error> Error;
  std::optional<scenario::Result> Result;  // kept only with -json -results

  std::optional<scenario::Scenario> sc;  // the parsed scenario
  scenario::ReadFunc read;               // its layout reader: the disk or the embedded tree

  static const base::json::Fields<testCase>& JSONFields();
};

// The JSON report. Keys in this order: format, norv, passed, failed, errors, skipped,
// seconds (wall-clock of the whole pool), scenarios (in case order).
struct testReport {
  std::string Format = std::string(kReportFormat);
  std::string NORV;
  int64_t Passed = 0;
  int64_t Failed = 0;
  int64_t Errors = 0;
  int64_t Skipped = 0;
  double Seconds = 0;
  std::vector<testCase> Scenarios;

  static const base::json::Fields<testReport>& JSONFields();
};

// The command: the arguments after "test", standard output and standard error (option
// messages and usage).
base::Status cmdTest(std::span<const std::string> args, std::ostream& out, std::ostream& err);

// The cases of one command-line argument: a file is one case; a folder is walked and its
// ".json" files (exact case) that hold exactly one JSON object with a "format" text of a
// scenario format become cases, sorted by path bytes; other files are passed over silently.
// Errors: "%s: %v (give scenario files or folders)" when the path cannot be looked at, a
// read failure, an error of the walk.
base::Result<std::vector<testCase>> diskCases(const std::string& path);

// The cases of the embedded suites, each folder's entries in name order (no final sort),
// with their paths inside the tree and a reader that reads from the tree.
base::Result<std::vector<testCase>> builtinCases();

// Whether a file's bytes are a scenario for the folder walks: exactly one JSON value, an
// object, whose "format" member (exact key, else ignoring case) is the text
// "norv-scenario/1" or "ujo-scenario/1".
bool isScenarioFile(std::string_view data);

// One case from a file's bytes: parsed; a parse failure becomes the case's Error.
testCase newCase(std::string file, std::string_view data, scenario::ReadFunc read);

// Runs every case on min(max(workers, 1), cases) threads fed in case order through a
// hand-over without buffer, and returns when all are done. Each case is written only by the
// worker that took it; a worker turns anything that escapes a run into its case's error.
// When the machine starts no more threads, the workers started take every case (the calling
// thread runs them when none could start). Gives the number of workers that ran (0 for no
// cases).
size_t runCases(std::vector<testCase>& cases, int workers, bool short_only);

// Runs one case and fills its status, seconds, failures, error and result: a case that did
// not parse is "error"; with short_only a case tagged "long" is "skip"; otherwise the run
// ("error" when it fails, a result that cannot be written included), then the check ("fail"
// with failures, else "pass").
void runCase(testCase& c, bool short_only);

// The Error record an error carries (directly or wrapped), or a new one with File = file
// and the error's text as its problem.
scenario::Error asScenarioErr(std::string_view file, const base::Error& err);

// The text lines of one case: "%-5s %s  (%s, %.1f s)" (the status in capitals, the name or
// "-", the file, the seconds), then each failure and the error on lines of their own after
// six blanks.
std::string printCase(const testCase& c);

// The default of -j: the CPUs the process may run on, else the hardware's threads, else 1.
int defaultWorkers();
// The most workers a run starts, whatever -j asks: four per CPU of defaultWorkers, at least
// 16. Scenario runs are bound by the CPU, so more would only hold memory (a stack each).
int maxWorkers();

}  // namespace norv::cmd

#endif  // NORV_CMD_TEST_CMD_H_
