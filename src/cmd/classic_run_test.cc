// `norv run -profile 1tk11`: the plain example line (source, straight, curve, straight, sink)
// runs on the classic components from the command line.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/dispatch.h"
#include "cmd/main_testing.h"

namespace norv::cmd {
namespace {

using testing::kPlain;
using testing::NoWall;
using testing::Outcome;
using testing::ReportFingerprint;
using testing::RunMain;

TEST(ClassicRunTest, PlainExampleOnTheClassicProfile) {
  const std::vector<std::string> args = {"run",   "-layout",  kPlain, "-profile",
                                         "1tk11", "-seconds", "120"};
  Outcome a = RunMain(args);
  ASSERT_EQ(a.status, 0) << a.err;
  EXPECT_EQ(a.err, "");
  // One load every 3 s from scan 2 on, or a little later when the belt ahead still carries
  // the last one.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      a.out, m,
      std::regex(R"(spawned ([0-9]+), sunk ([0-9]+), wip ([0-9]+) \(moving [0-9]+\), contacts 0)")))
      << a.out;
  EXPECT_EQ(std::stoi(m[1]), 38);
  EXPECT_EQ(std::stoi(m[1]), std::stoi(m[2]) + std::stoi(m[3]));
  EXPECT_NE(a.out.find("removed per remover: SNK1=" + std::string(m[2]) + "\n"), std::string::npos)
      << a.out;
  EXPECT_NE(a.out.find("kpi alarms = 0\n"), std::string::npos) << a.out;
  EXPECT_EQ(a.out.find("overruns"), std::string::npos) << a.out;
  // The same run again; the default profile runs another line.
  EXPECT_EQ(NoWall(RunMain(args).out), NoWall(a.out));
  Outcome d = RunMain({"run", "-layout", kPlain, "-seconds", "120"});
  ASSERT_EQ(d.status, 0) << d.err;
  EXPECT_NE(ReportFingerprint(a.out), ReportFingerprint(d.out));

  Outcome j = RunMain({"run", "-layout", kPlain, "-profile", "1tk11", "-seconds", "120", "-json"});
  ASSERT_EQ(j.status, 0) << j.err;
  EXPECT_NE(j.out.find("\"profile\": \"1tk11\""), std::string::npos) << j.out;
  EXPECT_NE(j.out.find("\"fingerprint\": \"" + ReportFingerprint(a.out) + "\""), std::string::npos)
      << j.out;
}

}  // namespace
}  // namespace norv::cmd
