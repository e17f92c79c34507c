/*
 * Tests the project command end to end through RunMain. Each refusal must leave the output folder
 * empty. A successful write is decoded back and checked against the -seed and -set overrides, then
 * re-encoded byte for byte. It is also rewritten from a project file under a new name, and finally
 * written over an existing file.
 */
#include "cmd/project_cmd.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/tempdir_testing.h"
#include "cmd/main_testing.h"
#include "project/project.h"

namespace norv::cmd {
namespace {

using testing::kPlain;
using testing::LastLine;
using testing::RunMain;

TEST(ProjectCmdTest, Failures) {
  base::testing::TempDir tmp("project-fail");
  const std::string dir = tmp.path();
  const testing::Refusal cases[] = {
      {{"project", "-layout", "/nonexistent.json"}, "norv: project: -out is required"},
      {{"project", "-out", dir + "/p.norvproj"}, "norv: -layout or -project is required"},
      {{"project", "-project", "/nonexistent.norvproj", "-out", dir + "/p.norvproj"},
       "norv: open /nonexistent.norvproj: no such file or directory"},
      {{"project", "-layout", kPlain, "-set", "XX.speed=1", "-out", dir + "/p.norvproj"},
       "norv: -set \"XX.speed\": no instance or system XX (have CV1 SNK1 SRC1 ST1 ST2)"},
      {{"project", "-nosuch"}, "norv: flag provided but not defined: -nosuch"},
  };
  // Once every refusal has run, the folder must read back empty: none of them left a file or a
  // temporary file, not even the cases that were given an -out path.
  testing::ExpectRefused(cases);
  auto entries = base::ReadDir(dir);
  ASSERT_TRUE(entries.has_value());
  EXPECT_TRUE(entries->empty());
}

TEST(ProjectCmdTest, WritesTheLoadedLine) {
  base::testing::TempDir tmp("project-write");
  const std::string dir = tmp.path();
  std::string path = dir + "/p.norvproj";
  testing::Outcome got =
      RunMain({"project", "-layout", kPlain, "-out", path, "-seed", "7", "-set", "ST1.speed=700"});
  ASSERT_EQ(got.status, 0) << got.err;
  auto data = base::ReadFile(path);
  ASSERT_TRUE(data.has_value());
  auto p = project::Decode(*data);
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  EXPECT_EQ(got.out, "wrote " + path + " (" + std::to_string(p->Packages.size()) +
                         " packages, 5 instances)\n");
  // With -layout and no -name, the project takes its name from the layout file.
  EXPECT_EQ(p->Name, "plain.layout");
  EXPECT_EQ(p->Layout->Insts()[1].ID, "ST1");
  EXPECT_EQ(p->Layout->Insts()[1].Params.at("speed").Num, 700);
  // Encoding the decoded project reproduces the file exactly, so what the command writes is the
  // encoder's own form.
  EXPECT_EQ(*data, *project::Encode(*p));

  // From the project file, renamed; the rest stays as it was.
  std::string renamed = dir + "/q.norvproj";
  got = RunMain({"project", "-project", path, "-name", "Hall 3", "-out", renamed});
  ASSERT_EQ(got.status, 0) << got.err;
  auto q = project::Decode(*base::ReadFile(renamed));
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(q->Name, "Hall 3");
  // Putting the old name back makes the whole re-encoded project equal to the first file, which
  // shows that -name changed nothing else.
  q->Name = p->Name;
  EXPECT_EQ(*project::Encode(*q), *data);
  // Written over an existing file, it replaces it whole.
  got = RunMain({"project", "-layout", kPlain, "-out", renamed});
  ASSERT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(project::Decode(*base::ReadFile(renamed))->Name, "plain.layout");
  // Only p.norvproj and q.norvproj remain, so replacing the file left no temporary file beside
  // them.
  EXPECT_EQ(base::ReadDir(dir)->size(), 2u);
}

}  // namespace
}  // namespace norv::cmd
