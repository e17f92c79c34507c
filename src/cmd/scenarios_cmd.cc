/*
 * Copies each ".json" file of the embedded scenario tree to the same relative path below the
 * folder given on the command line, making parent folders as needed, then prints how many files it
 * wrote.
 */
#include "cmd/scenarios_cmd.h"

#include <ostream>

#include "base/files.h"
#include "base/filetree.h"
#include "base/format.h"
#include "scenario/suites.h"

namespace norv::cmd {

base::Status cmdScenarios(std::span<const std::string> args, std::ostream& out, std::ostream&) {
  if (args.size() != 2 || args[0] != "export") {
    return base::Fail(
        "usage: norv scenarios export <dir> (writes the built-in scenarios and their layouts; "
        "run them with norv test <dir>)");
  }
  const std::string& dir = args[1];
  const base::EmbeddedTree& tree = scenario::Suites();
  int64_t written = 0;
  // Any error returned from this callback becomes the command's result, and no summary is printed;
  // files already written are left on disk.
  base::Status st = tree.Walk("", [&](const std::string& p, bool is_dir) -> base::Status {
    // Folders and entries not ending in ".json" are passed over without being counted.
    if (is_dir || !p.ends_with(".json")) return {};
    auto data = tree.Find(p);
    if (!data) return base::Fail(base::TreeNotFound(p));
    std::string target = base::JoinPath(dir, p);
    if (base::Status made = base::MkdirAll(base::DirName(target)); !made) return made;
    if (base::Status w = base::WriteReplacing(target, *data); !w) return w;
    written++;
    return {};
  });
  if (!st) return st;
  out << base::Sprintf("wrote %d files to %s (run: norv test %s)\n", written, dir, dir);
  return {};
}

}  // namespace norv::cmd
