/*
 * Tests for the file and path functions. Each file test works in a fresh temporary folder from the
 * fixture. It writes through WriteFile, WriteReplacing or WriteAtomic and then checks the bytes,
 * permission bits, exact error texts and folder listings left behind. Write failures are forced by
 * lowering the per-file size limit around one call. Each kind of output target comes from the
 * Output fixture, which makes the target before the write and afterwards checks where the data
 * went. The path test compares CleanPath, JoinPath, BaseName, DirName and ExtName against fixed
 * inputs.
 */
#include "base/files.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/files_testing.h"
#include "base/tempdir_testing.h"

namespace norv::base {
namespace {

// A fresh folder per test.
class FilesTest : public ::testing::Test {
 protected:
  // Plain concatenation onto the test's folder, without cleaning, so names with slashes or odd
  // bytes reach the functions as written.
  std::string Path(std::string_view name) const { return dir_ + "/" + std::string(name); }
  // The permission bits of path after following links. A failed stat is reported as a test failure
  // that names the path.
  static unsigned Mode(const std::string& path) {
    struct stat st;
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
  }
  // tmp_ must stay declared before dir_: members are built in declaration order, and dir_ is
  // initialized from tmp_.path().
  testing::TempDir tmp_{"files"};
  std::string dir_ = tmp_.path();
};

TEST_F(FilesTest, ReadWriteAndLimit) {
  ::umask(022);
  // The umask set just above makes the expected 0644 exact, whatever umask the test process
  // inherited.
  const std::string p = Path("f.bin");
  // The explicit length 9 keeps the NUL byte, which a C-string constructor would stop at. The CR
  // LF checks that the bytes pass unchanged in both directions.
  const std::string data("a\0b\r\nlast", 9);
  ASSERT_TRUE(WriteFile(p, data));
  EXPECT_EQ(Mode(p), 0644u);
  EXPECT_EQ(ReadFile(p).value(), data);
  // At most limit + 1 bytes are read: longer than the limit means too large.
  EXPECT_EQ(ReadFileUpTo(p, 9).value(), data);
  // Limit 8 on the 9-byte file reads 9 = limit + 1 bytes, the whole file. Because that is longer
  // than the limit, the caller would see "too large".
  EXPECT_EQ(ReadFileUpTo(p, 8).value(), data);
  // Limit 3 reads 4 bytes: "a", NUL, "b", CR.
  EXPECT_EQ(ReadFileUpTo(p, 3).value(), data.substr(0, 4));
  // Limit 0 still reads one byte, the first.
  EXPECT_EQ(ReadFileUpTo(p, 0).value(), "a");
  ASSERT_TRUE(WriteFile(p, "x"));  // replaced, not appended
  EXPECT_EQ(ReadFile(p).value(), "x");

  auto missing = ReadFile(Path("none.json"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "open " + Path("none.json") + ": no such file or directory");
  // Only the missing file carries the NotFound payload. The folder refusal below does not, so
  // callers never retry another name on it.
  EXPECT_NE(missing.error().As<NotFound>(), nullptr);
  auto folder = ReadFile(dir_);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().Message(), "open " + dir_ + ": not a regular file");
  EXPECT_EQ(folder.error().As<NotFound>(), nullptr);
  // WriteFile creates no parent folders.
  EXPECT_EQ(WriteFile(Path("no/such/f"), "x").error().Message(),
            "open " + Path("no/such/f") + ": no such file or directory");
}

TEST_F(FilesTest, ReadersTakeRegularFilesOnlyAndBoundTheRead) {
  ASSERT_TRUE(WriteFile(Path("f"), "0123456789"));
  ASSERT_EQ(::symlink(Path("f").c_str(), Path("link").c_str()), 0);
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);  // a blocking open would hang here
  ASSERT_EQ(::mkdir(Path("dir").c_str(), 0755), 0);

  EXPECT_EQ(ReadRegularFileUpTo(Path("f"), 100).value(), "0123456789");
  EXPECT_EQ(ReadRegularFileUpTo(Path("f"), 3).value(), "0123");
  // A link the user named is followed; one named by a request is not.
  EXPECT_EQ(ReadFileUpTo(Path("link"), 3).value(), "0123");
  struct Case {
    std::string path, want;
    bool followed;  // ReadFileUpTo gives the same error
  } cases[] = {
      {Path("link"), "open " + Path("link") + ": is a symbolic link, not a regular file", false},
      {Path("fifo"), "open " + Path("fifo") + ": not a regular file", true},
      {Path("dir"), "open " + Path("dir") + ": not a regular file", true},
      {"/dev/zero", "open /dev/zero: not a regular file", true},
      {Path("none"), "open " + Path("none") + ": no such file or directory", true},
  };
  for (const Case& c : cases) {
    auto r = ReadRegularFileUpTo(c.path, 100);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().Message(), c.want);
    // Of all the cases, only the missing name carries NotFound.
    EXPECT_EQ(r.error().As<NotFound>() != nullptr, c.path == Path("none")) << c.path;
    // The link case is skipped here because ReadFileUpTo and ReadFile follow it to f and succeed.
    if (!c.followed) continue;
    auto u = ReadFileUpTo(c.path, 100);
    ASSERT_FALSE(u) << c.path;
    EXPECT_EQ(u.error().Message(), c.want);
    EXPECT_EQ(ReadFile(c.path).error().Message(), c.want);
  }
}

// Runs fn with writes limited to 16 bytes per file: a longer write fails with EFBIG, as
// on a full file system.
template <class Fn>
Status WithSmallFileLimit(Fn fn) {
  // Only the soft limit is lowered; the saved limits are put back before returning.
  struct rlimit saved;
  EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // SIGXFSZ is ignored before the limit drops. Otherwise a write past 16 bytes would kill the test
  // process instead of failing with EFBIG.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 16;
  EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  Status st = fn();
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old_handler);
  return st;
}

// The target text of a symbolic link, or "" when path is not a link. readlink does not terminate
// the buffer, so the length comes from n.
std::string LinkTarget(const std::string& path) {
  char buf[4096];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

TEST_F(FilesTest, WriteReplacingNeverWritesThroughAPlantedLink) {
  ::umask(022);
  ASSERT_TRUE(WriteFile(Path("victim"), "precious"));
  // Links at the names an earlier writer used for its temporary file, and one at the
  // output itself.
  const std::string out = Path("final.state.json");
  // The names planted are the output itself, a temporary name built from the process id, and
  // ".tmp-0" through ".tmp-49".
  std::vector<std::string> planted = {out, out + ".tmp-" + std::to_string(::getpid())};
  for (int i = 0; i < 50; i++) planted.push_back(out + ".tmp-" + std::to_string(i));
  for (const std::string& p : planted) ASSERT_EQ(::symlink(Path("victim").c_str(), p.c_str()), 0);

  // This succeeds only if the temporary file is created exclusively under a name none of the links
  // hold, and the link at out is replaced rather than written through.
  ASSERT_TRUE(WriteReplacing(out, "state"));
  EXPECT_EQ(ReadFile(Path("victim")).value(), "precious");
  struct stat st;
  ASSERT_EQ(::lstat(out.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));  // the link at the output is replaced, not followed
  EXPECT_EQ(Mode(out), 0644u);
  EXPECT_EQ(ReadFile(out).value(), "state");
  // Nothing but the file and the other links: no temporary file stays behind.
  auto entries = ReadDir(dir_).value();
  // There are 52 planted names plus the victim; out now counts as a regular file. The total of 53
  // leaves no room for a leftover temporary file.
  EXPECT_EQ(entries.size(), planted.size() + 1);
  // The loop starts at 1 because planted[0] is out, which is no longer a link.
  for (size_t i = 1; i < planted.size(); i++) EXPECT_EQ(LinkTarget(planted[i]), Path("victim"));
}

// A regular file or a new name is replaced, a device or pipe written through, any other kind
// refused with nothing written.
TEST_F(FilesTest, WriteReplacingByKindOfTarget) {
  std::string data = "{\"format\": \"norv-state/1\"}";
  data += std::string(200000, ' ');  // more than a pipe holds at once
  bool device_shown = false;
  int i = 0;
  for (testing::Kind kind : testing::kKinds) {
    SCOPED_TRACE(testing::KindName(kind));
    // Each kind gets its own subfolder. Output requires that the name not exist yet, and Check's
    // scan for ".tmp-" leftovers then sees only this kind's folder.
    const std::string sub = Path(std::to_string(i++));
    ASSERT_TRUE(MkdirAll(sub));
    testing::Output out(kind, sub + "/final.state.json");
    if (!out.Made()) continue;
    // Records whether the device case actually ran. When it could not, the skip comes only after
    // every other kind has been checked.
    device_shown = device_shown || kind == testing::Kind::kDevice;
    Status st = WriteReplacing(out.path(), data);
    // The refused kinds are the folder and the socket. The exact refusal text must come back.
    if (out.Refused()) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), out.Refusal());
    } else {
      EXPECT_TRUE(st) << st.error().Message();
    }
    // Check also runs for refused kinds, to confirm that nothing landed there.
    out.Check(data);
  }
  if (!device_shown) GTEST_SKIP() << "device nodes cannot be made here: that case was not shown";
}

TEST_F(FilesTest, FailedWritesLeaveTheOldFileAndNoTemporaryFile) {
  // Both targets first hold "old", which each failed write must leave intact.
  ASSERT_TRUE(WriteAtomic(dir_, "p.norvproj", "old"));
  ASSERT_TRUE(WriteReplacing(Path("out.zip"), "old"));
  Status atomic =
      WithSmallFileLimit([&] { return WriteAtomic(dir_, "p.norvproj", std::string(100, 'x')); });
  Status replacing =
      WithSmallFileLimit([&] { return WriteReplacing(Path("out.zip"), std::string(100, 'x')); });

  struct Case {
    // A reference is enough because both statuses outlive the array.
    const Status& st;
    std::string target, temp;
  } cases[] = {
      {atomic, Path("p.norvproj"), Path(".save-")},
      {replacing, Path("out.zip"), Path("out.zip.tmp-")},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.st) << c.target;
    const std::string& msg = c.st.error().Message();
    // The write error names the temporary file, whose random suffix is unknown. So only the prefix
    // is compared, and the suffix ends with "<nil>" for the close that did not fail.
    EXPECT_TRUE(msg.starts_with("writing " + c.target + ": write " + c.temp)) << msg;
    EXPECT_TRUE(msg.ends_with(": file too large <nil>")) << msg;
    EXPECT_EQ(ReadFile(c.target).value(), "old");
  }
  // Only p.norvproj and out.zip remain: both temporary files were removed.
  EXPECT_EQ(ReadDir(dir_).value().size(), 2u);
}

TEST_F(FilesTest, WriteAtomicReplacesAndLeavesNoTemporaryFile) {
  const std::string sub = Path("projects/deep");
  ASSERT_TRUE(WriteAtomic(sub, "line.norvproj", "one"));
  // The parent "projects" was made along with "deep".
  EXPECT_EQ(Mode(Path("projects")), 0755u);
  // 0600 comes from the temporary file, which the renamed file keeps.
  EXPECT_EQ(Mode(sub + "/line.norvproj"), 0600u);
  ASSERT_TRUE(WriteAtomic(sub, "line.norvproj", "two"));
  EXPECT_EQ(ReadFile(sub + "/line.norvproj").value(), "two");
  auto entries = ReadDir(sub).value();
  // One entry after two saves shows that each temporary file became the target and none stayed.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "line.norvproj");

  ASSERT_TRUE(WriteFile(Path("plain"), "x"));
  // A regular file sits where a parent folder is needed, so MkdirAll fails and its text names
  // "plain", not "plain/sub".
  Status st = WriteAtomic(Path("plain/sub"), "f", "x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "mkdir " + Path("plain") + ": not a directory");
  // A folder standing where the file should go: the rename fails and the temporary goes.
  ASSERT_TRUE(MkdirAll(Path("out/target/inner")));
  // The target is a non-empty folder, so the rename over it fails.
  st = WriteAtomic(Path("out"), "target", "x");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("rename " + Path("out/.save-")))
      << st.error().Message();
  // Only "target" remains in out: the temporary file was removed after the failed rename.
  EXPECT_EQ(ReadDir(Path("out")).value().size(), 1u);
}

TEST_F(FilesTest, ReadDirSortsByBytes) {
  // Uppercase "B" (0x42) sorts before all lowercase names. The two-byte UTF-8 name has bytes above
  // ASCII, so it sorts last. "a.txt" precedes "a_b" because '.' is 0x2e and '_' is 0x5f.
  for (const char* name : {"b", "B", "a.txt", "a_b", "\xc3\xa9"})
    ASSERT_TRUE(WriteFile(Path(name), ""));
  ASSERT_TRUE(MkdirAll(Path("a")));
  ASSERT_TRUE(MkdirAll(Path("a")));  // an existing folder is fine
  auto entries = ReadDir(dir_).value();
  std::vector<std::string> names;
  // A trailing slash marks folders, so the expected list also checks is_dir.
  for (const auto& e : entries) names.push_back(e.name + (e.is_dir ? "/" : ""));
  EXPECT_EQ(names, (std::vector<std::string>{"B", "a/", "a.txt", "a_b", "b", "\xc3\xa9"}));
  EXPECT_TRUE(ReadDir(Path("none")).error().As<NotFound>() != nullptr);
}

// In "a/../..", the first ".." cancels "a"; the second cannot and stays, giving "..". In "/../a",
// ".." at the root is dropped, giving "/a".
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
  // "out/" and "../x" join to "out/../x", which cleans to "x".
  EXPECT_EQ(JoinPath("out/", "../x"), "x");
  EXPECT_EQ(JoinPath("", "a/"), "a");
  EXPECT_EQ(JoinPath("", ""), "");
  EXPECT_EQ(BaseName("lines/demo.layout.json"), "demo.layout.json");
  // Trailing slashes are dropped before the last element is taken.
  EXPECT_EQ(BaseName("a/b//"), "b");
  EXPECT_EQ(BaseName(""), ".");
  EXPECT_EQ(BaseName("///"), "/");
  EXPECT_EQ(DirName("lines/demo.json"), "lines");
  EXPECT_EQ(DirName("demo.json"), ".");
  EXPECT_EQ(DirName("/x"), "/");
  EXPECT_EQ(ExtName("lines/demo.layout.json"), ".json");
  // The dot lies in a folder element, not in the last element "c", so there is no extension.
  EXPECT_EQ(ExtName("a.b/c"), "");
  EXPECT_EQ(ExtName("name"), "");
}

}  // namespace
}  // namespace norv::base
