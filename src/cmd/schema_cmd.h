// The schema command: prints one of the JSON Schemas of the scenario file, the run result and
// the test report.
#ifndef NORV_CMD_SCHEMA_CMD_H_
#define NORV_CMD_SCHEMA_CMD_H_

#include <iosfwd>
#include <span>
#include <string>

#include "base/error.h"

namespace norv::cmd {

// norv schema scenario|result|report: exactly one argument naming a schema writes its text
// unchanged to out; anything else fails with the usage text.
base::Status cmdSchema(std::span<const std::string> args, std::ostream& out, std::ostream& err);

}  // namespace norv::cmd

#endif  // NORV_CMD_SCHEMA_CMD_H_
