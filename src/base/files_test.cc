#include "base/files.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

namespace norv::base {
namespace {

// A fresh folder per test.
class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "norv_files_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  std::string Path(std::string_view name) const { return dir_ + "/" + std::string(name); }
  static unsigned Mode(const std::string& path) {
    struct stat st;
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
  }
  std::string dir_;
};

TEST_F(FilesTest, ReadWriteAndLimit) {
  ::umask(022);
  const std::string p = Path("f.bin");
  const std::string data("a\0b\r\nlast", 9);
  ASSERT_TRUE(WriteFile(p, data));
  EXPECT_EQ(Mode(p), 0644u);
  EXPECT_EQ(ReadFile(p).value(), data);
  // At most limit + 1 bytes are read: longer than the limit means too large.
  EXPECT_EQ(ReadFileUpTo(p, 9).value(), data);
  EXPECT_EQ(ReadFileUpTo(p, 8).value(), data);
  EXPECT_EQ(ReadFileUpTo(p, 3).value(), data.substr(0, 4));
  EXPECT_EQ(ReadFileUpTo(p, 0).value(), "a");
  ASSERT_TRUE(WriteFile(p, "x"));  // replaced, not appended
  EXPECT_EQ(ReadFile(p).value(), "x");

  auto missing = ReadFile(Path("none.json"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "open " + Path("none.json") + ": no such file or directory");
  EXPECT_NE(missing.error().As<NotFound>(), nullptr);
  auto folder = ReadFile(dir_);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().Message(), "read " + dir_ + ": is a directory");
  EXPECT_EQ(folder.error().As<NotFound>(), nullptr);
  EXPECT_EQ(WriteFile(Path("no/such/f"), "x").error().Message(),
            "open " + Path("no/such/f") + ": no such file or directory");
}

TEST_F(FilesTest, ReadRegularRefusesLinksFifosAndFoldersAndBoundsTheRead) {
  ASSERT_TRUE(WriteFile(Path("f"), "0123456789"));
  ASSERT_EQ(::symlink(Path("f").c_str(), Path("link").c_str()), 0);
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);  // a blocking open would hang here
  ASSERT_EQ(::mkdir(Path("dir").c_str(), 0755), 0);

  EXPECT_EQ(ReadRegularFileUpTo(Path("f"), 100).value(), "0123456789");
  EXPECT_EQ(ReadRegularFileUpTo(Path("f"), 3).value(), "0123");
  struct Case {
    std::string name, want;
  } cases[] = {
      {"link", "open " + Path("link") + ": too many levels of symbolic links"},
      {"fifo", "open " + Path("fifo") + ": not a regular file"},
      {"dir", "open " + Path("dir") + ": not a regular file"},
      {"none", "open " + Path("none") + ": no such file or directory"},
  };
  for (const Case& c : cases) {
    auto r = ReadRegularFileUpTo(Path(c.name), 100);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.want);
    EXPECT_EQ(r.error().As<NotFound>() != nullptr, c.name == "none") << c.name;
  }
}

TEST_F(FilesTest, WriteAtomicReplacesAndLeavesNoTemporaryFile) {
  const std::string sub = Path("projects/deep");
  ASSERT_TRUE(WriteAtomic(sub, "line.norvproj", "one"));
  EXPECT_EQ(Mode(Path("projects")), 0755u);
  EXPECT_EQ(Mode(sub + "/line.norvproj"), 0600u);
  ASSERT_TRUE(WriteAtomic(sub, "line.norvproj", "two"));
  EXPECT_EQ(ReadFile(sub + "/line.norvproj").value(), "two");
  auto entries = ReadDir(sub).value();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "line.norvproj");

  ASSERT_TRUE(WriteFile(Path("plain"), "x"));
  Status st = WriteAtomic(Path("plain/sub"), "f", "x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "mkdir " + Path("plain") + ": not a directory");
  // A folder standing where the file should go: the rename fails and the temporary goes.
  ASSERT_TRUE(MkdirAll(Path("out/target/inner")));
  st = WriteAtomic(Path("out"), "target", "x");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("rename " + Path("out/.save-")))
      << st.error().Message();
  EXPECT_EQ(ReadDir(Path("out")).value().size(), 1u);
}

TEST_F(FilesTest, WriteAtomicFailureKeepsTheOldFile) {
  ASSERT_TRUE(WriteAtomic(dir_, "p.norvproj", "old"));
  // A file size limit makes the write of the temporary file fail with EFBIG.
  struct rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  Status st = WriteAtomic(dir_, "p.norvproj", std::string(100, 'x'));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(st);
  const std::string& msg = st.error().Message();
  EXPECT_TRUE(msg.starts_with("writing " + Path("p.norvproj") + ": write " + Path(".save-")))
      << msg;
  EXPECT_TRUE(msg.ends_with(": file too large <nil>")) << msg;
  EXPECT_EQ(ReadFile(Path("p.norvproj")).value(), "old");
  EXPECT_EQ(ReadDir(dir_).value().size(), 1u);
}

TEST_F(FilesTest, ReadDirSortsByBytes) {
  for (const char* name : {"b", "B", "a.txt", "a_b", "\xc3\xa9"})
    ASSERT_TRUE(WriteFile(Path(name), ""));
  ASSERT_TRUE(MkdirAll(Path("a")));
  ASSERT_TRUE(MkdirAll(Path("a")));  // an existing folder is fine
  auto entries = ReadDir(dir_).value();
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name + (e.is_dir ? "/" : ""));
  EXPECT_EQ(names, (std::vector<std::string>{"B", "a/", "a.txt", "a_b", "b", "\xc3\xa9"}));
  EXPECT_TRUE(ReadDir(Path("none")).error().As<NotFound>() != nullptr);
}

TEST(PathTest, CleanJoinBaseDirExt) {
  struct Case {
    std::string_view in, want;
  } clean[] = {
      {"", "."},
      {".", "."},
      {"a/c", "a/c"},
      {"a//c", "a/c"},
      {"a/c/.", "a/c"},
      {"a/c/..", "a"},
      {"a/../..", ".."},
      {"../../a", "../../a"},
      {"/../a", "/a"},
      {"/..", "/"},
      {"//", "/"},
      {"a/./b/", "a/b"},
      {"abc/def/../../..", ".."},
      {"./x/../../y", "../y"},
      {"/a/b/../../../c", "/c"},
  };
  for (const Case& c : clean) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
  EXPECT_EQ(JoinPath("out", "types/T.st"), "out/types/T.st");
  EXPECT_EQ(JoinPath("out/", "../x"), "x");
  EXPECT_EQ(JoinPath("", "a/"), "a");
  EXPECT_EQ(JoinPath("", ""), "");
  EXPECT_EQ(BaseName("lines/demo.layout.json"), "demo.layout.json");
  EXPECT_EQ(BaseName("a/b//"), "b");
  EXPECT_EQ(BaseName(""), ".");
  EXPECT_EQ(BaseName("///"), "/");
  EXPECT_EQ(DirName("lines/demo.json"), "lines");
  EXPECT_EQ(DirName("demo.json"), ".");
  EXPECT_EQ(DirName("/x"), "/");
  EXPECT_EQ(ExtName("lines/demo.layout.json"), ".json");
  EXPECT_EQ(ExtName("a.b/c"), "");
  EXPECT_EQ(ExtName("name"), "");
}

}  // namespace
}  // namespace norv::base
