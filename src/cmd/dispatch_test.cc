/*
 * Drives Main through RunMain to check the version spellings, the unknown-command message, and
 * that leading options reach serve.
 */
#include "cmd/dispatch.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "cmd/main_testing.h"

namespace norv::cmd {
namespace {

using testing::Outcome;
using testing::RunMain;

TEST(DispatchTest, VersionAndFailures) {
  const std::string unknown_tail =
      " (usage: norv [serve]|run|test|scenarios|schema|export|project|replay [flags], or norv "
      "version; see -h of each)\n";
  // Each case gives the exact status and both streams. A version spelling ignores any arguments
  // after it, and the quoted unknown name shows a tab and a non-ASCII byte as escapes.
  struct Case {
    std::vector<std::string> args;
    Outcome want;
  } cases[] = {
      {{"version"}, {0, "norv 1Vm8.3 / 0.8.3\n", ""}},
      {{"-version"}, {0, "norv 1Vm8.3 / 0.8.3\n", ""}},
      {{"--version", "extra", "-x"}, {0, "norv 1Vm8.3 / 0.8.3\n", ""}},
      {{"Run"}, {1, "", "norv: unknown command \"Run\"" + unknown_tail}},
      {{""}, {1, "", "norv: unknown command \"\"" + unknown_tail}},
      {{"Version"}, {1, "", "norv: unknown command \"Version\"" + unknown_tail}},
      {{"a\tb\xff"}, {1, "", "norv: unknown command \"a\\tb\\xff\"" + unknown_tail}},
  };
  for (const Case& c : cases) {
    Outcome got = RunMain(c.args);
    std::string label = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(got.status, c.want.status) << label;
    EXPECT_EQ(got.out, c.want.out) << label;
    EXPECT_EQ(got.err, c.want.err) << label;
  }
}

// A first argument that is an option goes to serve, whose option parser refuses an unknown
// one before anything listens.
TEST(DispatchTest, LeadingOptionsGoToServe) {
  // "--versions" is not a version spelling, so like "-nosuchoption" it goes to serve. An explicit
  // "serve" gives the same refusal, and each error mentions serve.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"--versions"}, {"-nosuchoption"}, {"serve", "-nosuchoption"}}) {
    Outcome got = RunMain(args);
    EXPECT_EQ(got.status, 1) << args[0];
    EXPECT_EQ(got.out, "") << args[0];
    EXPECT_NE(got.err.find("serve"), std::string::npos) << got.err;
  }
}

}  // namespace
}  // namespace norv::cmd
