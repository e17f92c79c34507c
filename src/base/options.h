// Command-line options with the behaviour of Go's flag package, which every norv command
// uses to read its arguments:
//
//   base::FlagSet fs("run", err);
//   double seconds = 600;
//   bool json = false;
//   std::vector<std::string> sets;
//   fs.Float(&seconds, "seconds", 600, "simulated seconds");
//   fs.Bool(&json, "json", false, "print one machine-readable result object");
//   fs.Strings(&sets, "set", "override a parameter (repeatable)");
//   if (auto st = fs.Parse(args); !st) return st;     // message and usage already on err
//   fs.Args();                                        // the arguments after the options
//
// Rules:
//   - options begin with "-" or "--" ("-x" and "--x" are the same option);
//   - a value follows as the next argument ("-x v") or after "=" ("-x=v");
//   - a boolean option stands alone for true, or takes its value after "=" ("-json=false",
//     Go's ParseBool spellings); it never takes the next argument ("-json false" stops at
//     "false", which becomes the first remaining argument);
//   - parsing stops at the first argument that is not an option ("-" alone is not one);
//     "--" ends the options and is dropped;
//   - Strings options append on every use; other options keep the last value given;
//   - integers are plain decimal with an optional sign; floats are decimal and finite.
// Failures write the message, a line feed and the usage to the output stream, and return
// the message as the error (Go's texts):
//   "flag provided but not defined: -x", "flag needs an argument: -x",
//   "invalid value \"v\" for flag -x: parse error" (or "value out of range"),
//   "invalid boolean value \"v\" for -x: parse error", "bad flag syntax: ---x".
// -h and -help (when not defined as options) write the usage only and fail with
// "flag: help requested".
#ifndef NORV_BASE_OPTIONS_H_
#define NORV_BASE_OPTIONS_H_

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace norv::base {

class FlagSet {
 public:
  // name is the command's name, shown as "Usage of <name>:"; usage and messages go to out.
  FlagSet(std::string name, std::ostream& out);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Registration. Each stores its default into *p at once; p must outlive Parse. Defining
  // the same name twice is a programming error and aborts.
  void String(std::string* p, std::string_view name, std::string def, std::string_view usage);
  void Bool(bool* p, std::string_view name, bool def, std::string_view usage);
  void Int(int* p, std::string_view name, int def, std::string_view usage);
  void Int64(int64_t* p, std::string_view name, int64_t def, std::string_view usage);
  void Float(double* p, std::string_view name, double def, std::string_view usage);
  // A repeatable text option: every use appends its value. Its text form in the usage is
  // the values joined by ",".
  void Strings(std::vector<std::string>* p, std::string_view name, std::string_view usage);

  // A custom option, as Go's flag.Value: set parses one value (its error text follows
  // "invalid value %q for flag -%s: "), text gives the current value for the usage.
  // is_bool options take no separate argument; type_name is the word shown in the usage
  // after the option ("string", "int", "value"; empty for booleans).
  struct Value {
    std::function<Status(std::string_view)> set;
    std::function<std::string()> text;
    bool is_bool = false;
    std::string type_name = "value";
  };
  void Var(Value value, std::string_view name, std::string_view usage);

  // Parses the arguments (without the command name). Can be called once.
  Status Parse(std::span<const std::string> args);
  // The arguments left after the options.
  const std::vector<std::string>& Args() const { return args_; }
  // Whether the option was given on the command line.
  bool Seen(std::string_view name) const;

  // Writes "Usage of <name>:" and the option list to the output, as Go's PrintDefaults:
  // sorted by name, "  -name type" and the usage on the next line after "    \t", or on
  // the same line after a tab for one-letter booleans, "(default %q)" for texts and
  // "(default %v)" for others when the default is not the zero value.
  void PrintUsage() const;
  // The option list alone (the lines PrintUsage writes after its first line).
  std::string Defaults() const;

 private:
  struct Flag {
    std::string name;
    std::string usage;
    Value value;
    std::string def_text;  // text of the default, for the usage
    bool zero_default;     // whether the default is the type's zero value
    bool seen = false;
  };
  void Add(Flag flag);
  Flag* Find(std::string_view name);
  const Flag* Find(std::string_view name) const;
  Error Failf(std::string message);

  std::string name_;
  std::ostream* out_;
  std::vector<Flag> flags_;
  std::vector<std::string> args_;
};

}  // namespace norv::base

#endif  // NORV_BASE_OPTIONS_H_
