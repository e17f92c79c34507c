/*
 * Records a 20-second run with -replay-out and replays it on the same line to check the message.
 * It then gives the command a missing file, a missing source, a changed fingerprint, a changed
 * line and a truncated log, and checks each refusal.
 */
#include "cmd/replay_cmd.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/tempdir_testing.h"
#include "cmd/main_testing.h"

namespace norv::cmd {
namespace {

using testing::kPlain;
using testing::LastLine;
using testing::RunMain;

TEST(ReplayCmdTest, ReproducesARecordedRun) {
  base::testing::TempDir tmp("replay");
  const std::string dir = tmp.path();
  std::string log = dir + "/run.replay.json";
  testing::Outcome run = RunMain({"run", "-layout", kPlain, "-seconds", "20", "-replay-out", log});
  ASSERT_EQ(run.status, 0) << run.err;
  // The run report ends with the line "fingerprint <hex>", so the text after that prefix is the
  // recorded fingerprint.
  std::string fp = LastLine(run.out).substr(std::string("fingerprint ").size());

  testing::Outcome got = RunMain({"replay", "-layout", kPlain, "-replay", log});
  ASSERT_EQ(got.status, 0) << got.err;
  // At 0.02 s per scan, 20 s gives the 1000 scans that the log recorded.
  EXPECT_EQ(got.out, "replay reproduced fingerprint " + fp + " after 1000 scans\n");
  EXPECT_EQ(got.err, "");

  // A log with another fingerprint, a broken file, another line.
  std::string text = *base::ReadFile(log);
  std::string wrong = text;
  // 16 is the length of the searched prefix "fingerprint": " with its opening quote, so the
  // replacement starts at the first hex digit and swaps the whole recorded value for abc.
  wrong.replace(wrong.find("\"fingerprint\": \"") + 16, fp.size(), "abc");
  ASSERT_TRUE(base::WriteFile(dir + "/wrong.json", wrong).has_value());
  // The first 20 bytes cut the log off mid-document, so decoding fails.
  ASSERT_TRUE(base::WriteFile(dir + "/broken.json", text.substr(0, 20)).has_value());
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"replay", "-layout", kPlain}, "norv: open : no such file or directory"},
      {{"replay", "-replay", log}, "norv: -layout or -project is required"},
      {{"replay", "-layout", kPlain, "-replay", dir + "/wrong.json"},
       "norv: replay fingerprint " + fp + ", recorded abc"},
      {{"replay", "-layout", kPlain, "-set", "ST1.speed=700", "-replay", log},
       "norv: replay belongs to another layout or package set"},
      {{"replay", "-layout", kPlain, "-replay", dir + "/broken.json"}, ""},
  };
  // Every case must end with status 1 and nothing on standard output. An empty expected text marks
  // the truncated log, whose decoder message is checked only by its prefix. The -set case shows
  // that an override makes the line differ from the recorded one.
  for (const auto& c : cases) {
    testing::Outcome bad = RunMain(c.args);
    EXPECT_EQ(bad.status, 1) << c.err;
    EXPECT_EQ(bad.out, "") << c.err;
    if (c.err.empty()) {
      EXPECT_TRUE(bad.err.starts_with("norv: replay: ")) << bad.err;
    } else {
      EXPECT_EQ(LastLine(bad.err), c.err);
    }
  }
}

}  // namespace
}  // namespace norv::cmd
