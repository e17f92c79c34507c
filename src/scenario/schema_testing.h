// Checking documents against the schemas that norv schema prints, in tests: the schemas are
// written to a folder of their own and scripts/check_schemas.py validates each document against
// its kind's schema with every Python found that has the jsonschema module: the first python3 on
// PATH and the system's /usr/bin/python3 (where Debian's python3-jsonschema installs), once each
// when they are the same program. Old and new jsonschema releases resolve the report's
// reference to the result schema differently; both are checked where both are installed.
#ifndef NORV_SCENARIO_SCHEMA_TESTING_H_
#define NORV_SCENARIO_SCHEMA_TESTING_H_

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "scenario/schema.h"

namespace norv::scenario::testing {

// One interpreter's verdict on the documents.
struct SchemaCheck {
  std::string python;  // the interpreter's path
  int status = -1;     // check_schemas.py's exit status: 0 all valid, 1 some refused
};

// The interpreters to check with: each found one, by its real path, at most once.
inline std::vector<std::string> Pythons() {
  std::vector<std::string> found, real;
  std::vector<std::string> candidates;
  if (const char* path = std::getenv("PATH")) {
    std::istringstream dirs(path);
    for (std::string d; std::getline(dirs, d, ':');) {
      if (d.empty()) continue;
      const std::string p = d + "/python3";
      if (::access(p.c_str(), X_OK) == 0) {
        candidates.push_back(p);
        break;
      }
    }
  }
  candidates.push_back("/usr/bin/python3");
  for (const std::string& p : candidates) {
    std::error_code ec;
    const std::string r = std::filesystem::canonical(p, ec).string();
    if (ec || std::find(real.begin(), real.end(), r) != real.end()) continue;
    real.push_back(r);
    found.push_back(p);
  }
  return found;
}

// Writes the three schemas to <dir>/schemas/ (a folder no document may be in), then runs the
// check over docs ("KIND=FILE", KIND scenario, result or report) with each interpreter that
// has jsonschema. Fails the test when none has it.
inline std::vector<SchemaCheck> CheckSchemas(const std::string& dir,
                                             const std::vector<std::string>& docs) {
  const std::string schemas = dir + "/schemas";
  EXPECT_TRUE(base::MkdirAll(schemas).has_value()) << schemas;
  for (std::string_view k : {"scenario", "result", "report"}) {
    EXPECT_TRUE(base::WriteFile(schemas + "/" + std::string(k) + ".json", *Schema(k)).has_value());
  }
  auto quoted = [](const std::string& s) { return " '" + s + "'"; };
  std::string args =
      quoted(std::string(NORV_SOURCE_DIR) + "/scripts/check_schemas.py") + quoted(schemas);
  for (const std::string& d : docs) args += quoted(d);
  std::vector<SchemaCheck> out;
  for (const std::string& python : Pythons()) {
    const int rc = std::system((python + args + " >&2").c_str());
    EXPECT_TRUE(WIFEXITED(rc)) << python << args;
    if (!WIFEXITED(rc) || WEXITSTATUS(rc) == 77) continue;  // no jsonschema there
    out.push_back({python, WEXITSTATUS(rc)});
  }
  EXPECT_FALSE(out.empty()) << "no python3 with the jsonschema module: run "
                               "scripts/install-deps.sh";
  return out;
}

}  // namespace norv::scenario::testing

#endif  // NORV_SCENARIO_SCHEMA_TESTING_H_
