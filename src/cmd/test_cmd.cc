/*
 * Runs scenario files as tests and reports on them. cmdTest gathers cases from the embedded suites
 * and from disk paths, and newCase parses each one once into a testCase. runCases passes pointers
 * to those cases through an unbuffered handOver to a pool of threads. Each thread calls runCase,
 * which fills in the case's status, time, failures or error in place. The counted report is then
 * printed either as text lines or as JSON built from the JSONFields tables.
 */
#include "cmd/test_cmd.h"

#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <system_error>
#include <ostream>
#include <thread>
#include <utility>

#include "base/filetree.h"
#include "base/format.h"
#include "base/json.h"
#include "base/json_write.h"
#include "base/options.h"
#include "cmd/dispatch.h"
#include "scenario/actions.h"
#include "scenario/suites.h"

namespace norv::cmd {

namespace json = base::json;
using base::Errorf;
using base::Fail;

const json::Fields<testCase>& testCase::JSONFields() {
  using R = json::Rule;
  static const auto f = json::Fields<testCase>("testCase")
                            .Field("file", &testCase::File)
                            .Field("name", &testCase::Name, R::kWhenSet)
                            .Field("status", &testCase::Status)
                            .Field("seconds", &testCase::Seconds)
                            .Field("failures", &testCase::Failures, R::kWhenSet)
                            .Field("error", &testCase::Error, R::kWhenSet)
                            .Field("result", &testCase::Result, R::kWhenSet);
  return f;
}

const json::Fields<testReport>& testReport::JSONFields() {
  static const auto f = json::Fields<testReport>("testReport")
                            .Field("format", &testReport::Format)
                            .Field("norv", &testReport::NORV)
                            .Field("passed", &testReport::Passed)
                            .Field("failed", &testReport::Failed)
                            .Field("errors", &testReport::Errors)
                            .Field("skipped", &testReport::Skipped)
                            .Field("seconds", &testReport::Seconds)
                            .Field("scenarios", &testReport::Scenarios);
  return f;
}

namespace {

constexpr std::string_view kUsage =
    "usage: norv test [-json] [-short] [-j n] <scenario files or folders...> | -builtin";

// The platform's text for an error number, lower case as the file errors write it.
std::string errnoText(int e) {
  // Only the first letter is lowered, and only when the second is not upper case: "No such file or
  // directory" becomes "no such file or directory", while a text that starts with two capitals
  // stays as it is.
  std::string s = std::strerror(e);
  if (s.size() > 1 && s[0] >= 'A' && s[0] <= 'Z' && !(s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

// The layout reader of the embedded suites.
base::Result<std::string> readSuites(const std::string& path) {
  return scenario::Suites().Read(path);
}

// A hand-over without buffer: Send waits until a receiver has taken the case; Receive
// gives null once the hand-over is closed and nothing is waiting.
class handOver {
 public:
  // Waits for a free slot, fills it, then waits until a Receive empties it, so Send returns only
  // once a worker holds the case.
  void Send(testCase* c) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return slot_ == nullptr; });
    slot_ = c;
    cv_.notify_all();
    cv_.wait(lock, [this] { return slot_ == nullptr; });
  }
  // A waiting case is still handed out after Close; null comes only when the slot is empty and the
  // hand-over is closed, and that ends each worker's loop.
  testCase* Receive() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return slot_ != nullptr || closed_; });
    testCase* c = slot_;
    slot_ = nullptr;
    cv_.notify_all();
    return c;
  }
  // runCases calls this only after the last Send has returned, so every case has already been
  // taken before any worker sees null.
  void Close() {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  testCase* slot_ = nullptr;
  bool closed_ = false;
};

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string upper(std::string_view s) {
  std::string u(s);
  for (char& ch : u) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  return u;
}

}  // namespace

// Malformed JSON or a non-object gives false rather than an error, so diskCases quietly passes
// over other JSON files in a folder.
bool isScenarioFile(std::string_view data) {
  auto v = json::Parse(data);
  if (!v || !v->IsObject()) return false;
  // As the scenario reader matches keys: exactly, else ignoring case; the later key wins.
  const json::Value* format = nullptr;
  for (const json::Member& m : v->Members()) {
    if (m.key == "format" || json::EqualFoldASCII(m.key, "format")) format = &m.value;
  }
  if (format == nullptr || !format->IsString()) return false;
  return format->Text() == scenario::kScenarioFormat ||
         format->Text() == scenario::kOldScenarioFormat;
}

// A parse failure is stored in Error and leaves sc empty instead of failing, so one bad file
// becomes an "error" case and the other files still run.
testCase newCase(std::string file, std::string_view data, scenario::ReadFunc read) {
  testCase c;
  c.File = std::move(file);
  c.read = std::move(read);
  auto sc = scenario::Parse(data, c.File);
  if (!sc) {
    c.Error = asScenarioErr(c.File, sc.error());
    return c;
  }
  c.Name = sc->Name;
  c.sc = std::move(*sc);
  return c;
}

base::Result<std::vector<testCase>> diskCases(const std::string& path) {
  struct stat info;
  // A missing path fails the whole command, for example "x: stat x: no such file or directory
  // (give scenario files or folders)".
  if (::stat(path.c_str(), &info) != 0) {
    std::string why = base::Sprintf("stat %s: %s", path, errnoText(errno));
    return Fail(Errorf("%s: %s (give scenario files or folders)", path, why));
  }
  std::vector<testCase> cases;
  // A path that names a file skips the format check that folder entries get, so it reaches
  // scenario::Parse whatever its "format" says.
  if (!S_ISDIR(info.st_mode)) {
    auto data = scenario::ReadScenarioFile(path);
    if (!data) return Fail(std::move(data.error()));
    cases.push_back(newCase(path, *data, scenario::ReadDisk));
    return cases;
  }
  base::DirTree tree(path);
  base::Status walked = tree.Walk("", [&](const std::string& p, bool is_dir) -> base::Status {
    if (is_dir || !p.ends_with(".json")) return {};
    std::string full = base::JoinPath(path, p);
    auto data = scenario::ReadScenarioFile(full);
    if (!data) return Fail(std::move(data.error()));
    // A read error on any ".json" file in the folder fails the command, even when that file would
    // not have passed isScenarioFile.
    if (isScenarioFile(*data)) cases.push_back(newCase(full, *data, scenario::ReadDisk));
    return {};
  });
  if (!walked) return Fail(std::move(walked.error()));
  // Cases from a folder are ordered by full path, whatever order the walk gave; built-in cases are
  // not sorted.
  std::stable_sort(cases.begin(), cases.end(),
                   [](const testCase& a, const testCase& b) { return a.File < b.File; });
  return cases;
}

base::Result<std::vector<testCase>> builtinCases() {
  const base::EmbeddedTree& tree = scenario::Suites();
  std::vector<testCase> cases;
  base::Status walked = tree.Walk("", [&](const std::string& p, bool is_dir) -> base::Status {
    if (is_dir || !p.ends_with(".json")) return {};
    auto data = tree.Find(p);
    if (!data) return Fail(base::TreeNotFound(p));
    if (isScenarioFile(*data)) cases.push_back(newCase(p, *data, readSuites));
    return {};
  });
  if (!walked) return Fail(std::move(walked.error()));
  return cases;
}

scenario::Error asScenarioErr(std::string_view file, const base::Error& err) {
  // An error that already is a scenario error keeps its own fields; any other error keeps only the
  // file and its message.
  if (const scenario::Error* e = scenario::AsError(err)) return *e;
  return scenario::Error{std::string(file), "", err.Message(), ""};
}

void runCase(testCase& c, bool short_only) {
  if (c.Error || !c.sc) {
    c.Status = "error";
    return;
  }
  // With -short, a scenario tagged "long" is skipped before the clock starts.
  if (short_only && std::find(c.sc->Tags.begin(), c.sc->Tags.end(), "long") != c.sc->Tags.end()) {
    c.Status = "skip";
    return;
  }
  const auto start = std::chrono::steady_clock::now();
  base::Result<scenario::Result> res = scenario::Run(*c.sc, kVersion, c.read);
  // A run error and an encoding error take the same path into Error, and Seconds covers both the
  // run and the encoding.
  base::Result<std::string> text =
      res ? scenario::EncodeResult(*res) : base::Result<std::string>(Fail(res.error()));
  c.Seconds = secondsSince(start);
  if (!text) {
    c.Error = asScenarioErr(c.File, text.error());
    c.Status = "error";
    return;
  }
  // Failures come from checking the encoded text; an empty list means "pass", anything else
  // "fail".
  c.Failures = scenario::Check(*c.sc, *text);
  c.Result = std::move(*res);
  c.Status = c.Failures.empty() ? "pass" : "fail";
}

size_t runCases(std::vector<testCase>& cases, int workers, bool short_only) {
  if (cases.empty()) return 0;
  // The thread count is at least 1 and at most the number of cases: -j 8 with 3 cases starts 3
  // threads, and -j 0 starts 1.
  size_t n = static_cast<size_t>(std::max(workers, 1));
  n = std::min(n, cases.size());
  // A throw becomes that case's error, so a worker thread never ends by throwing.
  auto guarded = [short_only](testCase& c) {
    try {
      runCase(c, short_only);
    } catch (const std::exception& e) {
      c.Error = scenario::Error{c.File, "", Errorf("internal error: %s", e.what()).Message(), ""};
      c.Status = "error";
    } catch (...) {
      c.Error = scenario::Error{c.File, "", "internal error", ""};
      c.Status = "error";
    }
  };
  handOver feed;
  std::vector<std::thread> pool;
  pool.reserve(n);
  for (size_t k = 0; k < n; k++) {
    try {
      pool.emplace_back([&feed, &guarded] {
        while (testCase* c = feed.Receive()) guarded(*c);
      });
    } catch (const std::system_error&) {
      break;  // the machine starts no more threads: those running take every case
    }
  }
  // If no thread could start, this thread runs every case itself and returns 1, so a non-empty run
  // never reports 0 workers.
  if (pool.empty()) {
    for (testCase& c : cases) guarded(c);
    return 1;
  }
  // The vector is not resized while cases are handed out, so the pointers stay valid; Send blocks
  // until each case has been taken.
  for (testCase& c : cases) feed.Send(&c);
  feed.Close();
  for (std::thread& t : pool) t.join();
  return pool.size();
}

std::string printCase(const testCase& c) {
  // The status is padded to five columns so that "PASS", "FAIL", "SKIP" and "ERROR" line up; a
  // case without a name shows "-".
  std::string out = base::Sprintf("%-5s %s  (%s, %.1f s)\n", upper(c.Status),
                                  c.Name.empty() ? "-" : c.Name, c.File, c.Seconds);
  for (const scenario::Failure& f : c.Failures) out += "      " + f.String() + "\n";
  if (c.Error) out += "      " + c.Error->Text() + "\n";
  return out;
}

int defaultWorkers() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Prefers the number of CPUs this process may run on, then the hardware count, then 1, so the
  // result is always at least 1.
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  unsigned hw = std::thread::hardware_concurrency();
  return hw > 0 ? static_cast<int>(hw) : 1;
}

// Four times the default, but never below 16: with 2 CPUs the cap is 16, and with 8 it is 32.
int maxWorkers() { return std::max(4 * defaultWorkers(), 16); }

base::Status cmdTest(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  base::FlagSet fs("test", err);
  bool as_json = false, builtin = false, short_only = false, results = false;
  int workers = 0;
  fs.Bool(&as_json, "json", false,
          "print a machine report (norv-test-report/1) instead of one line per scenario");
  fs.Bool(&builtin, "builtin", false,
          "run the built-in scenarios (as written by norv scenarios export)");
  fs.Bool(&short_only, "short", false, "skip scenarios tagged \"long\"");
  fs.Bool(&results, "results", false, "with -json: include each scenario's full result");
  fs.Int(&workers, "j", defaultWorkers(), "scenarios run in parallel");
  if (base::Status st = fs.Parse(args); !st) return st;
  // Either -builtin or at least one path is required; with both, the built-in cases come first,
  // then each path's cases in argument order.
  if (fs.Args().empty() && !builtin) return Fail(std::string(kUsage));

  std::vector<testCase> cases;
  if (builtin) {
    auto b = builtinCases();
    if (!b) return Fail(std::move(b.error()));
    for (testCase& c : *b) cases.push_back(std::move(c));
  }
  for (const std::string& a : fs.Args()) {
    auto d = diskCases(a);
    if (!d) return Fail(std::move(d.error()));
    for (testCase& c : *d) cases.push_back(std::move(c));
  }
  if (cases.empty()) {
    return Fail(
        "no norv-scenario/1 files found (a scenario file has \"format\": \"norv-scenario/1\")");
  }

  // A -j above the cap is lowered, with a note on err. A zero or negative -j is left alone and
  // later runs with one worker.
  if (workers > maxWorkers()) {
    err << base::Sprintf("norv: test: -j %d is more than this machine runs at once; using %d\n",
                         workers, maxWorkers());
    workers = maxWorkers();
  }
  // This repeats runCases' clamp, so the warning appears only when threads failed to start, not
  // when there were fewer cases than workers.
  const size_t want = std::min(static_cast<size_t>(std::max(workers, 1)), cases.size());
  const auto start = std::chrono::steady_clock::now();
  const size_t ran = runCases(cases, workers, short_only);
  if (ran < want) {
    err << base::Sprintf("norv: test: could start only %d of %d workers\n", ran, want);
  }
  testReport rep;
  rep.NORV = std::string(kVersion);
  rep.Seconds = secondsSince(start);
  for (testCase& c : cases) {
    // Any status other than error, fail or pass counts as skipped.
    if (c.Status == "error") {
      rep.Errors++;
    } else if (c.Status == "fail") {
      rep.Failed++;
    } else if (c.Status == "pass") {
      rep.Passed++;
    } else {
      rep.Skipped++;
    }
    if (!results) c.Result.reset();
  }
  const int64_t total = static_cast<int64_t>(cases.size());
  rep.Scenarios = std::move(cases);

  if (as_json) {
    auto text = json::Encode(rep, json::kTwoSpace);
    if (!text) return Fail(std::move(text.error()));
    out << *text;
  } else {
    std::string text;
    for (const testCase& c : rep.Scenarios) text += printCase(c);
    text += base::Sprintf("%d passed, %d failed, %d errors, %d skipped in %.1f s\n", rep.Passed,
                          rep.Failed, rep.Errors, rep.Skipped, rep.Seconds);
    out << text;
  }
  int64_t bad = rep.Errors + rep.Failed;
  // Skipped scenarios are not counted in the total. With 10 cases, 1 error, 1 failure and 2
  // skipped, the message reads "2 of 8 scenarios did not pass", and the report has already been
  // written to out.
  if (bad > 0) return Fail(Errorf("%d of %d scenarios did not pass", bad, total - rep.Skipped));
  return {};
}

}  // namespace norv::cmd
