/*
 * Runs the same read, list and walk checks against two FileTree implementations chosen by the test
 * parameter: the tree embedded through NORV_EMBEDDED_TREE, and a DirTree over the testdata folder.
 * Both must therefore return identical bytes, names, orders and errors. WalkAll collects every
 * visited path, marks folders with a trailing slash, and fails the test if the walk returns an
 * error. A separate test builds an EmbeddedTree from an unsorted table to check its sorting and
 * lookup rules.
 */
#include "base/filetree.h"

#include <gtest/gtest.h>

namespace norv::base {
NORV_EMBEDDED_TREE(TestTree);  // testdata/tree, embedded by the build
namespace {

// Holds every byte value 0 through 255 followed by a 9-byte tail. The explicit length given to
// std::string keeps the bytes after the embedded NUL, where the C-string constructor would stop.
// Comparing it with bin/blob.bin checks that reads pass line endings and zero bytes through
// unchanged.
const std::string kBlob = [] {
  std::string s;
  for (int i = 0; i < 256; i++) s += static_cast<char>(i);
  s += std::string("\r\n\0\"\\?\\?=", 9);
  return s;
}();

std::vector<std::string> WalkAll(const FileTree& tree, std::string_view from) {
  std::vector<std::string> seen;
  // The callback returns an empty Status to keep walking; a failing Status ends the walk, as the
  // later test shows.
  Status st = tree.Walk(from, [&](const std::string& path, bool is_dir) -> Status {
    seen.push_back(path + (is_dir ? "/" : ""));
    return {};
  });
  EXPECT_TRUE(st) << st.error().Message();
  return seen;
}

// The embedded tree and the folder it was made from behave alike.
class FileTreeTest : public ::testing::TestWithParam<bool> {
 protected:
  // GetParam() true selects the embedded tree and false the on-disk DirTree. Both are returned
  // through the FileTree base, so the tests see only the shared interface.
  const FileTree& Tree() const {
    if (GetParam()) return TestTree();
    return dir_;
  }
  DirTree dir_{NORV_TESTDATA "/tree"};
};

TEST_P(FileTreeTest, ReadsExactBytes) {
  EXPECT_EQ(Tree().Read("hello.txt").value(), "hello\n");
  EXPECT_EQ(Tree().Read("no_newline.st").value(), "no final newline");
  EXPECT_EQ(Tree().Read("bin/blob.bin").value(), kBlob);
  // A leading ./, doubled slashes and a .. that stays inside the tree are all resolved before
  // lookup.
  EXPECT_EQ(Tree().Read("./sub//deeper/../deeper/x.json").value(),
            "{\"format\": \"norv-scenario/1\"}\n");
  // Paths that leave the root, are absolute or name nothing are reported the same way: a NotFound
  // error whose message is open, then the path as given, then file does not exist.
  for (std::string_view bad : {"missing.txt", "../tree/hello.txt", "/hello.txt", "sub/none"}) {
    auto r = Tree().Read(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message(), "open " + std::string(bad) + ": file does not exist");
    EXPECT_NE(r.error().As<NotFound>(), nullptr);
  }
}

TEST_P(FileTreeTest, ListsAndWalksInNameOrder) {
  std::vector<std::string> names;
  // An empty path lists the root. Entries come back sorted by name, so a.txt follows the folder a
  // and bin follows both.
  auto root = Tree().List("").value();
  for (const DirEntry& e : root) names.push_back(e.name + (e.is_dir ? "/" : ""));
  EXPECT_EQ(names, (std::vector<std::string>{"a/", "a.txt", "bin/", "hello.txt", "no_newline.st",
                                             "sub/"}));
  EXPECT_EQ(Tree().List("sub").value().size(), 1u);
  EXPECT_NE(Tree().List("nope").error().As<NotFound>(), nullptr);

  EXPECT_EQ(
      WalkAll(Tree(), "."),
      (std::vector<std::string>{"a/", "a/one.txt", "a.txt", "bin/", "bin/blob.bin", "hello.txt",
                                "no_newline.st", "sub/", "sub/deeper/", "sub/deeper/x.json"}));
  // Walking from sub reports its descendants but not sub itself.
  EXPECT_EQ(WalkAll(Tree(), "sub"), (std::vector<std::string>{"sub/deeper/", "sub/deeper/x.json"}));

  // The first error ends the walk.
  int calls = 0;
  Status st = Tree().Walk("", [&](const std::string& path, bool) -> Status {
    calls++;
    if (path == "bin/blob.bin") return Fail("stop at " + path);
    return {};
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "stop at bin/blob.bin");
  // Five callbacks run: a/, a/one.txt, a.txt, bin/ and then bin/blob.bin. Its error is returned
  // unchanged, and hello.txt and everything after it are never visited.
  EXPECT_EQ(calls, 5);
}

INSTANTIATE_TEST_SUITE_P(EmbeddedAndDisk, FileTreeTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Embedded" : "Disk"; });

TEST(EmbeddedTreeTest, SortsTableAndServesWithoutCopy) {
  const EmbeddedFile files[] = {{"z/b", "2"}, {"a", "1"}, {"z/a", ""}};
  EmbeddedTree tree(files);
  ASSERT_EQ(tree.Files().size(), 3u);
  EXPECT_EQ(tree.Files()[0].path, "a");
  // Files() holds the table sorted by path, so a comes first and z/a precedes z/b whatever the
  // input order.
  EXPECT_EQ(tree.Files()[1].path, "z/a");
  EXPECT_EQ(tree.Find("z/a"), std::string_view(""));
  EXPECT_EQ(tree.Find("z"), std::nullopt);  // a folder is not a file
  EXPECT_EQ(tree.Find(""), std::nullopt);
  // An empty table still yields a root that lists as empty rather than failing.
  EmbeddedTree empty({});
  EXPECT_TRUE(empty.List("").value().empty());
  // The six files of testdata/tree: one each under a, bin and sub/deeper, and three at the root.
  EXPECT_EQ(TestTree().Files().size(), 6u);
}

}  // namespace
}  // namespace norv::base
