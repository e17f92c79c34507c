/*
 * Checks FlagSet through a run-like option set that registers every built-in kind. The tests cover
 * parsed values and defaults, the remaining arguments, the rule that booleans never take the next
 * argument, and the error texts together with the exact output. They also cover help, the usage
 * layout and a custom Value shared between two sets.
 */
#include "base/options.h"

#include <gtest/gtest.h>

#include <sstream>

namespace norv::base {
namespace {

// The option set of a command like run, with every kind of option.
struct RunOptions {
  std::ostringstream err;
  // err is declared before fs, so it is built first. fs keeps a pointer to it.
  FlagSet fs{"run", err};
  std::string layout;
  std::string profile;
  bool upgrade = false;
  bool json = false;
  std::vector<std::string> sets;
  int64_t seed = 0;
  int jobs = 0;
  double seconds = 0;

  // Registration runs after the member initializers and overwrites them: seed becomes -1, seconds
  // 600 and profile "default".
  RunOptions() {
    fs.String(&layout, "layout", "", "layout JSON (shipped catalog)");
    fs.String(&profile, "profile", "default", "shipped package profile");
    fs.Bool(&upgrade, "upgrade", false, "move a -project onto the shipped packages");
    fs.Strings(&sets, "set",
               "override an instance or system parameter: ID.param=value (repeatable)");
    fs.Int64(&seed, "seed", -1, "seed every external random generator");
    fs.Float(&seconds, "seconds", 600, "simulated seconds");
    fs.Bool(&json, "json", false, "print one machine-readable result object");
    fs.Int(&jobs, "j", 0, "scenarios run in parallel");
  }
  Status Parse(std::vector<std::string> args) { return fs.Parse(args); }
};

TEST(FlagSetTest, ValuesDefaultsAndRemainingArguments) {
  RunOptions o;
  EXPECT_EQ(o.profile, "default");
  EXPECT_EQ(o.seed, -1);
  EXPECT_EQ(o.seconds, 600);
  // "-seed" is followed by "-3", which it takes as its value. Parsing stops at "rest", so the
  // trailing "-json" is left unparsed.
  ASSERT_TRUE(
      o.Parse({"-layout", "a.json", "--seconds=5.5", "-set", "ST1.speed=700", "-upgrade",
               "-set=ST1.on=true", "-seed", "-3", "-j=4", "-layout=b.json", "rest", "-json"}));
  EXPECT_EQ(o.layout, "b.json");  // last wins
  EXPECT_EQ(o.seconds, 5.5);
  EXPECT_EQ(o.sets, (std::vector<std::string>{"ST1.speed=700", "ST1.on=true"}));
  EXPECT_TRUE(o.upgrade);
  EXPECT_EQ(o.seed, -3);
  EXPECT_EQ(o.jobs, 4);
  EXPECT_FALSE(o.json);  // after the first non-option
  EXPECT_EQ(o.fs.Args(), (std::vector<std::string>{"rest", "-json"}));
  EXPECT_TRUE(o.fs.Seen("seed"));
  EXPECT_FALSE(o.fs.Seen("json"));
  // A successful Parse writes nothing to the stream.
  EXPECT_EQ(o.err.str(), "");
}

// The cases cover several rules. "-json false" stops at "false". "=0" and "=T" use ParseBool
// spellings. The first "--" is dropped and the rest is kept. A lone "-" is not an option, and
// empty input leaves everything unset.
TEST(FlagSetTest, BooleansNeverTakeTheNextArgument) {
  struct Case {
    std::vector<std::string> args;
    bool json;
    std::vector<std::string> rest;
  } cases[] = {
      {{"-json", "false", "-seconds", "5"}, true, {"false", "-seconds", "5"}},
      {{"-json=false", "-seconds", "5"}, false, {}},
      {{"--json=0"}, false, {}},
      {{"-json=T"}, true, {}},
      {{"-json", "--", "-seconds"}, true, {"-seconds"}},
      {{"--", "--"}, false, {"--"}},
      {{"-", "-json"}, false, {"-", "-json"}},
      {{}, false, {}},
  };
  for (const Case& c : cases) {
    RunOptions o;
    // The argument count labels the failing case.
    ASSERT_TRUE(o.Parse(c.args)) << c.args.size();
    EXPECT_EQ(o.json, c.json);
    EXPECT_EQ(o.fs.Args(), c.rest);
  }
}

// "0x10" fails because only plain decimal is read. 2^63 is just past the int64 maximum.
// "3000000000" fits int64 but not int. "1e400" is beyond the double range.
TEST(FlagSetTest, ErrorsUseGoTextsAndPrintUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string_view msg;
  } cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-layout"}, "flag needs an argument: -layout"},
      {{"-seed", "x"}, R"(invalid value "x" for flag -seed: parse error)"},
      {{"-seed", "1.5"}, R"(invalid value "1.5" for flag -seed: parse error)"},
      {{"-seed=0x10"}, R"(invalid value "0x10" for flag -seed: parse error)"},
      {{"-seed", "9223372036854775808"},
       R"(invalid value "9223372036854775808" for flag -seed: value out of range)"},
      {{"-j", "3000000000"}, R"(invalid value "3000000000" for flag -j: value out of range)"},
      {{"-seconds", "inf"}, R"(invalid value "inf" for flag -seconds: parse error)"},
      {{"-seconds", "NaN"}, R"(invalid value "NaN" for flag -seconds: parse error)"},
      {{"-seconds", "1e400"}, R"(invalid value "1e400" for flag -seconds: value out of range)"},
      {{"-json=maybe"}, R"(invalid boolean value "maybe" for -json: parse error)"},
      {{"-json="}, R"(invalid boolean value "" for -json: parse error)"},
      {{"---json"}, "bad flag syntax: ---json"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const Case& c : cases) {
    RunOptions o;
    Status st = o.Parse(c.args);
    ASSERT_FALSE(st) << c.msg;
    EXPECT_EQ(st.error().Message(), c.msg);
    // The stream holds exactly the message, a line feed, the header and the option list.
    EXPECT_EQ(o.err.str(), std::string(c.msg) + "\nUsage of run:\n" + o.fs.Defaults());
  }
}

TEST(FlagSetTest, HelpPrintsUsageOnly) {
  for (std::string_view h : {"-h", "-help", "--help", "--h"}) {
    RunOptions o;
    // "-json" is parsed first. Help then stops parsing before "-nope", so no undefined-flag error
    // follows. "--h" also counts, since two dashes are stripped.
    Status st = o.Parse({"-json", std::string(h), "-nope"});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "flag: help requested");
    EXPECT_EQ(o.err.str(), "Usage of run:\n" + o.fs.Defaults());
  }
  // A command may define -h itself.
  std::ostringstream err;
  FlagSet fs("x", err);
  bool h = false;
  // Once h is defined, "-h" sets it instead of asking for help.
  fs.Bool(&h, "h", false, "hosts");
  std::vector<std::string> args{"-h"};
  ASSERT_TRUE(fs.Parse(args));
  EXPECT_TRUE(h);
}

TEST(FlagSetTest, DefaultsLayoutAsGoPrintsIt) {
  RunOptions o;
  // The -set default was taken from the vector while it was empty, so no "(default ...)" appears.
  o.sets.push_back("ignored");  // the default is taken at registration
  // "-j int" goes to the next line because of its type word, while the boolean "-json" shows no
  // type.
  EXPECT_EQ(o.fs.Defaults(),
            "  -j int\n"
            "    \tscenarios run in parallel\n"
            "  -json\n"
            "    \tprint one machine-readable result object\n"
            "  -layout string\n"
            "    \tlayout JSON (shipped catalog)\n"
            "  -profile string\n"
            "    \tshipped package profile (default \"default\")\n"
            "  -seconds float\n"
            "    \tsimulated seconds (default 600)\n"
            "  -seed int\n"
            "    \tseed every external random generator (default -1)\n"
            "  -set value\n"
            "    \toverride an instance or system parameter: ID.param=value (repeatable)\n"
            "  -upgrade\n"
            "    \tmove a -project onto the shipped packages\n");

  std::ostringstream err;
  // An empty name gives a bare "Usage:" header. The back-quoted words replace "float" and
  // "string". The line feed in -v's usage continues on an indented line, and "(default true)"
  // follows its last line.
  FlagSet fs("", err);
  bool v = true;
  std::string out;
  double d = 1e6;
  fs.Bool(&v, "v", true, "verbose\noutput");
  fs.String(&out, "out", "", "write to `file`");
  fs.Float(&d, "d", 1e6, "a `number` of things");
  fs.PrintUsage();
  EXPECT_EQ(err.str(),
            "Usage:\n"
            "  -d number\n"
            "    \ta number of things (default 1e+06)\n"
            "  -out file\n"
            "    \twrite to file\n"
            "  -v\tverbose\n"
            "    \toutput (default true)\n");
}

TEST(FlagSetTest, CustomValue) {
  std::ostringstream err;
  FlagSet fs("x", err);
  std::string level = "low";
  FlagSet::Value v;
  v.set = [&](std::string_view s) -> Status {
    if (s != "low" && s != "high") return Fail("want low or high");
    level = s;
    return {};
  };
  v.text = [&] { return level; };
  // Var takes the Value by copy. Both sets' closures refer to the same level.
  fs.Var(v, "level", "the level");
  std::vector<std::string> good{"-level", "high"}, bad{"-level=mid"};
  ASSERT_TRUE(fs.Parse(good));
  EXPECT_EQ(level, "high");
  FlagSet fs2("x", err);
  // By this point level is "high", so fs2's default text is "high" and is printed. The failed
  // "mid" leaves level unchanged, and the set error's text follows the prefix.
  fs2.Var(v, "level", "the level");
  EXPECT_EQ(fs2.Parse(bad).error().Message(),
            R"(invalid value "mid" for flag -level: want low or high)");
  EXPECT_EQ(fs2.Defaults(), "  -level value\n    \tthe level (default high)\n");
}

}  // namespace
}  // namespace norv::base
