// Running the norv program inside a test: its exit status and both output streams, the parts of
// a run report that tests compare, and a layout file loaded as the commands load it.
#ifndef NORV_CMD_MAIN_TESTING_H_
#define NORV_CMD_MAIN_TESTING_H_

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "cmd/dispatch.h"
#include "cmd/source.h"

namespace norv::cmd::testing {

struct Outcome {
  int status;
  std::string out, err;
};

inline Outcome RunMain(std::vector<std::string> args) {
  std::ostringstream out, err;
  int status = Main(args, out, err);
  return {status, out.str(), err.str()};
}

// The last line of a text ending in a line feed.
inline std::string LastLine(const std::string& s) {
  if (s.empty()) return "";
  std::string t = s.substr(0, s.size() - 1);
  return t.substr(t.rfind('\n') + 1);
}

// A command line the program refuses: exit status 1, nothing on standard output, and err as the
// last line of standard error.
struct Refusal {
  std::vector<std::string> args;
  std::string err;
};
inline void ExpectRefused(std::span<const Refusal> cases) {
  for (const Refusal& c : cases) {
    Outcome got = RunMain(c.args);
    EXPECT_EQ(got.status, 1) << c.err;
    EXPECT_EQ(got.out, "") << c.err;
    EXPECT_FALSE(got.err.empty()) << c.err;
    EXPECT_EQ(LastLine(got.err), c.err);
  }
}

inline const std::string kExamples = std::string(NORV_SOURCE_DIR) + "/examples/";
inline const std::string kPlain = kExamples + "plain.layout.json";

// A run report with its wall-clock figures blanked out.
inline std::string NoWall(const std::string& report) {
  static const std::regex wall(R"(in [0-9.]+ s wall = [0-9.]+x real time)");
  return std::regex_replace(report, wall, "in W s wall = Rx real time");
}

// The fingerprint of a run report (its last "fingerprint " up to the end of that line).
inline std::string ReportFingerprint(const std::string& report) {
  const size_t at = report.rfind("fingerprint ");
  if (at == std::string::npos) return "";
  const size_t from = at + 12;
  return report.substr(from, report.find('\n', from) - from);
}

// A layout file loaded as the commands load it, on the default profile.
inline base::Result<loaded> LoadLayout(const std::string& path) {
  source src;
  src.layoutPath = path;
  src.profile = "default";
  std::ostringstream err;
  return load(src, err);
}

}  // namespace norv::cmd::testing

#endif  // NORV_CMD_MAIN_TESTING_H_
