// The norv program's entry point: picks the command from the first argument and reports
// its failure.
//
//   norv                        the serve command with no arguments
//   norv -port 0 ...            the serve command with all arguments (its options)
//   norv version|-version|--version   prints "norv 1Vm8.3 / 0.8.3"
//   norv <command> args...      the command with the remaining arguments
//
// A command writes its normal output to out and its option messages and usage to err; it
// gives its failure back as an error, which Main prints as "norv: <message>".
#ifndef NORV_CMD_DISPATCH_H_
#define NORV_CMD_DISPATCH_H_

#include <iosfwd>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace norv::cmd {

// The program's version text.
inline constexpr std::string_view kVersion = "1Vm8.3 / 0.8.3";

// One command: the arguments after its name, standard output and standard error.
using Command = base::Status (*)(std::span<const std::string> args, std::ostream& out,
                                 std::ostream& err);

// Dispatches the arguments (without the program name) and gives the command's error.
base::Status Run(std::span<const std::string> args, std::ostream& out, std::ostream& err);

// Run, then on an error writes "norv: " + its message + "\n" to err. Gives the process's
// exit status: 0 on success, 1 on failure.
int Main(std::span<const std::string> args, std::ostream& out, std::ostream& err);

}  // namespace norv::cmd

#endif  // NORV_CMD_DISPATCH_H_
