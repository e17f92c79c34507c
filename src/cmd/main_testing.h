// Running the norv program inside a test: its exit status and both output streams.
#ifndef NORV_CMD_MAIN_TESTING_H_
#define NORV_CMD_MAIN_TESTING_H_

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "base/files.h"
#include "cmd/dispatch.h"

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

// A fresh folder inside the test's temporary folder.
inline std::string TempDir(const std::string& name) {
  std::string path = base::JoinPath(::testing::TempDir(), name);
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  EXPECT_TRUE(base::MkdirAll(path).has_value());
  return path;
}

inline const std::string kPlain = std::string(NORV_SOURCE_DIR) + "/examples/plain.layout.json";

}  // namespace norv::cmd::testing

#endif  // NORV_CMD_MAIN_TESTING_H_
