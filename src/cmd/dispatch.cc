/*
 * Picks a command from the first argument. No arguments, or a leading option, go to serve with
 * every argument; the three version spellings print "norv " and kVersion; a name found in
 * kCommands runs with the arguments after it. Main turns a failed Status into one "norv: " line on
 * err and exit status 1.
 */
#include "cmd/dispatch.h"

#include <ostream>

#include "base/format.h"
#include "cmd/export_cmd.h"
#include "cmd/project_cmd.h"
#include "cmd/replay_cmd.h"
#include "cmd/run.h"
#include "cmd/scenarios_cmd.h"
#include "cmd/schema_cmd.h"
#include "cmd/serve.h"
#include "cmd/test_cmd.h"

namespace norv::cmd {
namespace {

struct Entry {
  std::string_view name;
  Command run;
};

// The commands by their first argument.
constexpr Entry kCommands[] = {
    {"serve", &cmdServe},         {"run", &cmdRun},       {"test", &cmdTest},
    {"scenarios", &cmdScenarios}, {"schema", &cmdSchema}, {"export", &cmdExport},
    {"project", &cmdProject},     {"replay", &cmdReplay},
};

}  // namespace

base::Status Run(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  if (args.empty()) return cmdServe(args, out, err);
  const std::string& first = args[0];
  if (first == "version" || first == "-version" || first == "--version") {
    out << "norv " << kVersion << '\n';
    return {};
  }
  // This check comes after the version spellings, so "-version" prints the version while any other
  // leading dash, such as "--versions", reaches serve.
  if (first.starts_with("-")) return cmdServe(args, out, err);
  for (const Entry& e : kCommands) {
    // Matching is exact and case-sensitive, so "Run" is an unknown command.
    if (first == e.name) return e.run(args.subspan(1), out, err);
  }
  return base::Fail(base::Errorf(
      "unknown command %q (usage: norv [serve]|run|test|scenarios|schema|export|project|replay "
      "[flags], or norv version; see -h of each)",
      first));
}

int Main(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  base::Status st = Run(args, out, err);
  if (!st) {
    out.flush();
    err << "norv: " << st.error().Message() << '\n';
    err.flush();
    return 1;
  }
  return 0;
}

}  // namespace norv::cmd
