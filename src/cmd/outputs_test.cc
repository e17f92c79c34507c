// Every file a command writes, by the kind of name it is handed: a regular file or a new name
// is replaced, a device, a pipe or the file open on standard output or error written through,
// a folder or socket refused.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/files_testing.h"
#include "base/tempdir_testing.h"
#include "cmd/main_testing.h"

namespace norv::cmd {
namespace {

using base::testing::Kind;
using testing::kPlain;
using testing::LastLine;
using testing::RunMain;

struct Writer {
  std::string id;
  std::vector<std::string> args;  // the output's name follows them
  // For an output folder, the file inside it that stands for the output; "" when the name is
  // the output file itself.
  std::string inside;
};

void PrintTo(const Writer& w, std::ostream* os) { *os << w.id; }

class OutputsTest : public ::testing::TestWithParam<Writer> {};

TEST_P(OutputsTest, EveryKindOfName) {
  const Writer& w = GetParam();
  base::testing::TempDir tmp("outputs-" + w.id);
  const std::string root = tmp.path();
  auto run = [&](const std::string& dir) {
    std::vector<std::string> args = w.args;
    args.push_back(dir + "/out");
    return RunMain(args);
  };
  auto target = [&](const std::string& dir) {
    return w.inside.empty() ? dir + "/out" : dir + "/out/" + w.inside;
  };
  // What the command writes for a new name.
  ASSERT_TRUE(base::MkdirAll(root + "/new"));
  testing::Outcome first = run(root + "/new");
  ASSERT_EQ(first.status, 0) << first.err;
  const std::string want = base::ReadFile(target(root + "/new")).value_or("");
  ASSERT_FALSE(want.empty());

  bool device_shown = false;
  int i = 0;
  for (Kind kind : base::testing::kKinds) {
    SCOPED_TRACE(base::testing::KindName(kind));
    const std::string dir = root + "/" + std::to_string(i++);
    ASSERT_TRUE(base::MkdirAll(base::DirName(target(dir))));
    base::testing::Output out(kind, target(dir));
    if (!out.Made()) continue;
    device_shown = device_shown || kind == Kind::kDevice;
    testing::Outcome got = run(dir);
    if (out.Refused()) {
      EXPECT_EQ(got.status, 1);
      EXPECT_EQ(got.out, "");
      EXPECT_EQ(LastLine(got.err), "norv: " + out.Refusal());
    } else {
      EXPECT_EQ(got.status, 0) << got.err;
      EXPECT_EQ(got.err, "");
    }
    out.Check(want);
  }
  if (!device_shown) GTEST_SKIP() << "device nodes cannot be made here: that case was not shown";
}

INSTANTIATE_TEST_SUITE_P(
    Commands, OutputsTest,
    ::testing::Values(
        Writer{"run_state", {"run", "-layout", kPlain, "-seconds", "1", "-state-out"}, ""},
        Writer{"run_replay", {"run", "-layout", kPlain, "-seconds", "1", "-replay-out"}, ""},
        Writer{"project", {"project", "-layout", kPlain, "-out"}, ""},
        Writer{"export_zip", {"export", "-layout", kPlain, "-zip"}, ""},
        Writer{"export_folder", {"export", "-layout", kPlain, "-out"}, "io-list.csv"},
        Writer{"scenarios_export", {"scenarios", "export"}, "baseline/h_2_1_100.json"}),
    [](const ::testing::TestParamInfo<Writer>& p) { return p.param.id; });

}  // namespace
}  // namespace norv::cmd
