/*
 * Prints the schema named by the single argument; no argument, extra arguments or an unknown name
 * all end in the usage error.
 */
#include "cmd/schema_cmd.h"

#include <ostream>

#include "scenario/schema.h"

namespace norv::cmd {

base::Status cmdSchema(std::span<const std::string> args, std::ostream& out, std::ostream&) {
  if (args.size() == 1) {
    if (auto text = scenario::Schema(args[0])) {
      out << *text;
      return {};
    }
  }
  return base::Fail(std::string(scenario::kSchemaUsage));
}

}  // namespace norv::cmd
