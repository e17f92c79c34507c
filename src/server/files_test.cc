/*
 * Tests the project file helpers in temporary directories. They cover the extension fallback on
 * read, the refusal of links, FIFOs and folders, the bounded read, and listing with its per-name
 * choice, order, sizes and JSON shape. They also check the atomic save: created folder and file
 * permissions, replacement, a failed rename onto a folder with no temporary file left, and lexical
 * joining of a relative folder.
 */
#include "server/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/json_record.h"
#include "base/tempdir_testing.h"
#include "server/http.h"

namespace norv::server {
namespace {

namespace fs = std::filesystem;

using base::testing::TempDir;

// The temporary stream closes at the end of the statement, so the data is on disk before the next
// call.
void Write(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

// Collects entries whose names start with ".save-", the prefix this test treats as the save's
// temporary files.
std::vector<std::string> Leftovers(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string n = e.path().filename().string();
    if (n.starts_with(".save-")) out.push_back(n);
  }
  return out;
}

TEST(ReadProjectFileTest, PrefersTheNewExtensionAndFallsBackOnlyWhenMissing) {
  TempDir d;
  // With only the old file present, the fallback reads it; once the new file exists, it wins.
  Write(d / "a.ujoproj", "old");
  EXPECT_EQ(*ReadProjectFile(d.path(), "a", 100), "old");
  Write(d / "a.norvproj", "new");
  EXPECT_EQ(*ReadProjectFile(d.path(), "a", 100), "new");

  auto missing = ReadProjectFile(d.path(), "nothere", 100);
  ASSERT_FALSE(missing.has_value());
  // The path in the message is the fallback's, since that error is the one returned.
  EXPECT_EQ(missing.error().Message(),
            "open " + d.path() + "/nothere.ujoproj: no such file or directory");
}

TEST(ReadProjectFileTest, RefusesLinksFifosAndFoldersAndBoundsTheRead) {
  TempDir d;
  TempDir outside;
  Write(outside / "secret.norvproj", "secret");
  // The link's target lies outside d, so following it would read another directory's file.
  fs::create_symlink(outside / "secret.norvproj", d / "link.norvproj");
  ASSERT_EQ(::mkfifo((d / "fifo.norvproj").c_str(), 0600), 0);
  fs::create_directory(d / "dir.norvproj");
  Write(d / "big.norvproj", std::string(1000, 'x'));

  auto link = ReadProjectFile(d.path(), "link", 100);
  ASSERT_FALSE(link.has_value());
  EXPECT_EQ(link.error().Message(),
            "open " + d.path() + "/link.norvproj: is a symbolic link, not a regular file");
  // A FIFO neither blocks nor is read.
  auto fifo = ReadProjectFile(d.path(), "fifo", 100);
  ASSERT_FALSE(fifo.has_value());
  EXPECT_EQ(fifo.error().Message(), "open " + d.path() + "/fifo.norvproj: not a regular file");
  auto dir = ReadProjectFile(d.path(), "dir", 100);
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error().Message(), "open " + d.path() + "/dir.norvproj: not a regular file");
  // limit + 1 bytes at most: enough to tell the file is too large.
  EXPECT_EQ(ReadProjectFile(d.path(), "big", 100)->size(), 101u);
  // A limit equal to the size returns the whole file.
  EXPECT_EQ(ReadProjectFile(d.path(), "big", 1000)->size(), 1000u);
}

TEST(ListProjectsTest, RegularFilesFirstPerNameSortedByName) {
  TempDir d;
  // Each file holds its own name, so its size is the name's length: ".norvproj" 9, "a.norvproj"
  // 10, "a b.norvproj" 12, "b.ujoproj" 9. For "e" the size of 10 shows the .norvproj file won over
  // "e.ujoproj", which would be 9.
  for (std::string n : {"a.norvproj", "a b.norvproj", "b.ujoproj", "e.norvproj", "e.ujoproj",
                        "c.txt", ".norvproj"}) {
    Write(d / n, n);
  }
  // The folder, the link and the FIFO all carry the project extension, yet none of them may appear
  // in the list.
  fs::create_directory(d / "d.norvproj");
  fs::create_symlink(d / "a.norvproj", d / "l.norvproj");
  ASSERT_EQ(::mkfifo((d / "f.norvproj").c_str(), 0600), 0);
  // A fixed modification time, shown in local time.
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // Access and modification times are set to one fixed value, and with TZ set to UTC the minute
  // shown for "e" is predictable.
  struct timespec times[2] = {{1773480360, 0}, {1773480360, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (d / "e.norvproj").c_str(), times, 0), 0);

  auto list = ListProjects(d.path());
  ASSERT_TRUE(list.has_value()) << list.error().Message();
  auto json = base::json::Encode(*list, base::json::kCompact);
  ASSERT_TRUE(json.has_value());
  // The other files' times depend on the clock at writing, so they are copied into the expectation
  // and only their 16-character length is checked.
  std::string mtime_a = (*list)[1].MTime;
  EXPECT_EQ(*json, "[{\"name\":\"\",\"size\":9,\"mtime\":\"" + (*list)[0].MTime +
                       "\"},{\"name\":\"a\",\"size\":10,\"mtime\":\"" + mtime_a +
                       "\"},{\"name\":\"a b\",\"size\":12,\"mtime\":\"" + (*list)[2].MTime +
                       "\"},{\"name\":\"b\",\"size\":9,\"mtime\":\"" + (*list)[3].MTime +
                       "\"},{\"name\":\"e\",\"size\":10,\"mtime\":\"2026-03-14 09:26\"}]");
  EXPECT_EQ(mtime_a.size(), 16u);

  // A missing directory succeeds with an empty list.
  auto missing = ListProjects(d / "none");
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(missing->empty());
  // A regular file passed as the directory gives the platform's error.
  auto not_dir = ListProjects(d / "c.txt");
  ASSERT_FALSE(not_dir.has_value());
  EXPECT_EQ(not_dir.error().Message(), "open " + (d / "c.txt") + ": not a directory");
}

TEST(SaveProjectTest, AtomicOwnerOnlyAndNothingLeftBehind) {
  TempDir d;
  // The nested folder does not exist yet, so the save must create it.
  const std::string dir = d / "sub/projects";
  auto saved = SaveProject(dir, "x", "one");
  ASSERT_TRUE(saved.has_value()) << saved.error().Message();
  EXPECT_EQ(*saved, dir + "/x.norvproj");
  struct stat st;
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // The created folder is 0755 while the file is owner-only 0600.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat(saved->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A second save replaces the content, and no temporary file remains.
  ASSERT_TRUE(SaveProject(dir, "x", "two").has_value());
  EXPECT_EQ(*ReadProjectFile(dir, "x", 100), "two");
  EXPECT_TRUE(Leftovers(dir).empty());

  // The target is a folder: the rename fails and the temporary file goes.
  fs::create_directory(dir + "/y.norvproj");
  // Renaming onto a folder fails, and Leftovers confirms the temporary file was removed.
  auto onto_dir = SaveProject(dir, "y", "three");
  ASSERT_FALSE(onto_dir.has_value());
  EXPECT_TRUE(Leftovers(dir).empty());

  // A relative folder is joined lexically.
  std::string cwd = fs::current_path().string();
  // The working directory is restored before any ASSERT, so a failure cannot leave later tests in
  // d.
  fs::current_path(d.path());
  auto rel = SaveProject("./p", "z", "four");
  fs::current_path(cwd);
  ASSERT_TRUE(rel.has_value());
  // The leading "./" is dropped by the join.
  EXPECT_EQ(*rel, "p/z.norvproj");
}

}  // namespace
}  // namespace norv::server
