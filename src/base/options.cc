/*
 * Implements FlagSet. Each registration method wraps its destination pointer in a Value whose set
 * closure parses one argument into it and whose text closure prints it, then stores a Flag with
 * the default's text and whether it is the zero value. Parse walks the arguments, looks each
 * option up in flags_, calls its set, marks it seen and finally copies what is left into args_.
 * Every failure except help goes through Failf, which writes the message and the usage to out_.
 * Defaults formats the sorted list from the same Flag records.
 */
#include "base/options.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <ostream>

#include "base/floatfmt.h"
#include "base/format.h"
#include "base/numparse.h"

namespace norv::base {
namespace {

// The error texts of Go's flag package for values that do not read.
Status ValueError(const Error& e) {
  // Only a NumError of kind kRange gives "value out of range"; any other error, including one that
  // carries no NumError, gives "parse error".
  const NumError* n = e.As<NumError>();
  if (n != nullptr && n->kind == NumError::kRange) return Fail("value out of range");
  return Fail("parse error");
}

}  // namespace

// Only a pointer to out is kept, so the stream must outlive the FlagSet, since Failf and
// PrintUsage write through it.
FlagSet::FlagSet(std::string name, std::ostream& out) : name_(std::move(name)), out_(&out) {}

void FlagSet::Add(Flag flag) {
  // The duplicate check runs before push_back, so flags_ never holds two flags of one name, and
  // Find's first match is the only one.
  if (Find(flag.name) != nullptr) {
    std::fprintf(stderr, "%s flag redefined: %s\n", name_.c_str(), flag.name.c_str());
    std::abort();
  }
  flags_.push_back(std::move(flag));
}

// This is a linear scan. The returned pointer points into flags_, so a later Add may move it when
// the vector grows. Parse holds one only within one loop pass and adds nothing.
FlagSet::Flag* FlagSet::Find(std::string_view name) {
  for (Flag& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

const FlagSet::Flag* FlagSet::Find(std::string_view name) const {
  for (const Flag& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// An unknown name gives false, the same as a known option that was not given.
bool FlagSet::Seen(std::string_view name) const {
  const Flag* f = Find(name);
  return f != nullptr && f->seen;
}

void FlagSet::String(std::string* p, std::string_view name, std::string def,
                     std::string_view usage) {
  *p = def;
  Value v;
  v.set = [p](std::string_view s) -> Status {
    *p = std::string(s);
    return {};
  };
  v.text = [p] { return *p; };
  v.type_name = "string";
  // An empty default counts as zero, so no "(default ...)" is printed for it.
  Add(Flag{std::string(name), std::string(usage), std::move(v), def, def.empty()});
}

void FlagSet::Bool(bool* p, std::string_view name, bool def, std::string_view usage) {
  *p = def;
  Value v;
  v.set = [p](std::string_view s) -> Status {
    auto b = ParseBool(s);
    if (!b) return ValueError(b.error());
    *p = *b;
    return {};
  };
  v.text = [p] { return std::string(*p ? "true" : "false"); };
  v.is_bool = true;
  // An empty type_name puts no type word after "-name" in the usage.
  v.type_name = "";
  Add(Flag{std::string(name), std::string(usage), std::move(v), def ? "true" : "false", !def});
}

void FlagSet::Int(int* p, std::string_view name, int def, std::string_view usage) {
  *p = def;
  Value v;
  v.set = [p](std::string_view s) -> Status {
    auto n = ParseInt64(s);
    if (!n) return ValueError(n.error());
    // The value is parsed as 64-bit and then narrowed. For example, "3000000000" parses but
    // exceeds 2147483647, so the result is "value out of range" rather than "parse error".
    if (*n < std::numeric_limits<int>::min() || *n > std::numeric_limits<int>::max()) {
      return Fail("value out of range");
    }
    *p = static_cast<int>(*n);
    return {};
  };
  v.text = [p] { return std::to_string(*p); };
  v.type_name = "int";
  Add(Flag{std::string(name), std::string(usage), std::move(v), std::to_string(def), def == 0});
}

void FlagSet::Int64(int64_t* p, std::string_view name, int64_t def, std::string_view usage) {
  *p = def;
  Value v;
  v.set = [p](std::string_view s) -> Status {
    auto n = ParseInt64(s);
    if (!n) return ValueError(n.error());
    *p = *n;
    return {};
  };
  v.text = [p] { return std::to_string(*p); };
  // Int64 also shows as "int", so both integer kinds look alike in the usage.
  v.type_name = "int";
  Add(Flag{std::string(name), std::string(usage), std::move(v), std::to_string(def), def == 0});
}

void FlagSet::Float(double* p, std::string_view name, double def, std::string_view usage) {
  *p = def;
  Value v;
  v.set = [p](std::string_view s) -> Status {
    auto x = ParseFloat(s);  // decimal and finite: no inf, no NaN
    if (!x) return ValueError(x.error());
    *p = *x;
    return {};
  };
  v.text = [p] { return FormatShort(*p); };
  v.type_name = "float";
  // Only +0.0 counts as zero. For -0.0 signbit is set, so its default text is printed.
  Add(Flag{std::string(name), std::string(usage), std::move(v), FormatShort(def),
           def == 0 && !std::signbit(def)});
}

// *p is not cleared, so anything it already holds stays ahead of the parsed values. type_name
// keeps Value's default "value".
void FlagSet::Strings(std::vector<std::string>* p, std::string_view name, std::string_view usage) {
  Value v;
  v.set = [p](std::string_view s) -> Status {
    p->emplace_back(s);
    return {};
  };
  v.text = [p] {
    std::string out;
    for (size_t i = 0; i < p->size(); i++) {
      if (i > 0) out += ',';
      out += (*p)[i];
    }
    return out;
  };
  // The default text is taken from *p now, before v is moved into Add. Later changes to *p do not
  // alter the usage.
  std::string def = v.text();
  bool zero = def.empty();
  Add(Flag{std::string(name), std::string(usage), std::move(v), std::move(def), zero});
}

void FlagSet::Var(Value value, std::string_view name, std::string_view usage) {
  // When text is empty, the default is the empty string and counts as zero.
  std::string def = value.text ? value.text() : std::string();
  bool zero = def.empty();
  Add(Flag{std::string(name), std::string(usage), std::move(value), std::move(def), zero});
}

// The caller wraps the returned Error in Fail. The stream gets the message, a line feed and then
// the full usage.
Error FlagSet::Failf(std::string message) {
  *out_ << message << '\n';
  PrintUsage();
  return Error(std::move(message));
}

Status FlagSet::Parse(std::span<const std::string> args) {
  size_t i = 0;
  // rest captures i by reference, so each call copies the arguments from wherever parsing stopped.
  // Every return path calls it, so Args() is set even on failure.
  auto rest = [&] { args_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end()); };
  while (i < args.size()) {
    const std::string& s = args[i];
    // "-" alone and any argument not starting with '-' stop parsing and stay in the remaining
    // arguments.
    if (s.size() < 2 || s[0] != '-') break;
    size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      // i is advanced before the break, so this "--" is dropped. A second "--" stays as the first
      // remaining argument.
      if (s.size() == 2) {  // "--" ends the options
        i++;
        break;
      }
    }
    std::string_view name = std::string_view(s).substr(minuses);
    // After up to two dashes are stripped, "---json" leaves "-json" and "-=x" leaves "=x". Both
    // are rejected, and rest() runs before i++, so the bad argument stays in Args().
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      rest();
      return Fail(Failf("bad flag syntax: " + s));
    }
    i++;
    bool has_value = false;
    std::string_view value;
    // "--seconds=5.5" splits into name "seconds" and value "5.5". "-json=" gives an empty value
    // that still counts as given.
    if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    Flag* flag = Find(name);
    if (flag == nullptr) {
      rest();
      // Help is recognised only when no option of that name is defined, so a registered -h is
      // parsed as usual.
      if (name == "help" || name == "h") {
        PrintUsage();
        // Help bypasses Failf, so the usage is written without a message line before it.
        return Fail("flag: help requested");
      }
      return Fail(Failf(Sprintf("flag provided but not defined: -%s", name)));
    }
    if (flag->value.is_bool) {
      // A boolean without "=" is set from "true" and never consumes the next argument.
      Status st = flag->value.set(has_value ? value : std::string_view("true"));
      if (!st) {
        rest();
        if (has_value) {
          return Fail(
              Failf(Sprintf("invalid boolean value %q for -%s: %v", value, name, st.error())));
        }
        // Reached only when set fails on "true", which the built-in Bool never does.
        return Fail(Failf(Sprintf("invalid boolean flag %s: %v", name, st.error())));
      }
    } else {
      // The next argument is taken even if it starts with '-', so "-seed -3" sets -3.
      if (!has_value && i < args.size()) {
        value = args[i++];
        has_value = true;
      }
      if (!has_value) {
        rest();
        return Fail(Failf(Sprintf("flag needs an argument: -%s", name)));
      }
      if (Status st = flag->value.set(value); !st) {
        rest();
        return Fail(Failf(Sprintf("invalid value %q for flag -%s: %v", value, name, st.error())));
      }
    }
    // seen is set only after a successful set; every failure returns before this line.
    flag->seen = true;
  }
  rest();
  return {};
}

std::string FlagSet::Defaults() const {
  std::vector<const Flag*> sorted;
  for (const Flag& f : flags_) sorted.push_back(&f);
  // Sorting pointers leaves flags_ in registration order. Names are unique, so the order is total.
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string out;
  for (const Flag* f : sorted) {
    // A name in back quotes in the usage names the value ("a `file` to read").
    std::string usage = f->usage;
    std::string type_name = f->value.type_name;
    // Only the first pair of back quotes is used: "write to `file`" gives type word "file" and
    // usage "write to file".
    if (size_t a = usage.find('`'); a != std::string::npos) {
      if (size_t b = usage.find('`', a + 1); b != std::string::npos) {
        type_name = usage.substr(a + 1, b - a - 1);
        usage = usage.substr(0, a) + type_name + usage.substr(b + 1);
      }
    }
    std::string line = "  -" + f->name;
    if (!type_name.empty()) line += " " + type_name;
    // One-letter booleans keep their usage on the same line.
    if (line.size() <= 4) {
      line += '\t';
    } else {
      line += "\n    \t";
    }
    for (char c : usage) {
      // Each line feed inside the usage starts a new line with the same indent.
      if (c == '\n') {
        line += "\n    \t";
      } else {
        line += c;
      }
    }
    if (!f->zero_default) {
      // The check uses the value's own type_name, not a back-quoted replacement, so any String
      // default is quoted.
      if (f->value.type_name == "string") {
        line += Sprintf(" (default %q)", f->def_text);
      } else {
        line += " (default " + f->def_text + ")";
      }
    }
    out += line;
    out += '\n';
  }
  return out;
}

void FlagSet::PrintUsage() const {
  if (name_.empty()) {
    *out_ << "Usage:\n";
  } else {
    *out_ << "Usage of " << name_ << ":\n";
  }
  *out_ << Defaults();
}

}  // namespace norv::base
