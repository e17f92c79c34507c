#include "base/tempdir_testing.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace norv::base::testing {
namespace {

namespace fs = std::filesystem;

// Sets TMPDIR (and the current folder) for a while, as they were afterwards.
class Env {
 public:
  explicit Env(const char* tmpdir, const fs::path& cwd = fs::current_path())
      : cwd_(fs::current_path()) {
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    ::setenv("TMPDIR", tmpdir, 1);
    fs::current_path(cwd);
  }
  ~Env() {
    if (old_) {
      ::setenv("TMPDIR", old_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    fs::current_path(cwd_);
  }

 private:
  fs::path cwd_;
  std::optional<std::string> old_;
};

// The folder is absolute (a relative TMPDIR is taken from the current folder), a new one each
// time, and gone with its contents once the object goes.
TEST(TempDirTest, AbsoluteOwnAndRemoved) {
  TempDir outer("outer");
  fs::create_directory(outer / "rel");
  std::string a, b;
  {
    Env env("rel", outer.path());
    TempDir one("x"), two("x");
    a = one.path();
    b = two.path();
    EXPECT_TRUE(fs::path(a).is_absolute()) << a;
    EXPECT_EQ(fs::path(a).parent_path(), fs::path(outer / "rel"));
    EXPECT_EQ(fs::path(a).filename().string().rfind("norv-x-", 0), 0u) << a;
    EXPECT_NE(a, b);
    fs::create_directories(one / "deep/er");
    EXPECT_TRUE(fs::is_directory(one / "deep/er"));
  }
  EXPECT_FALSE(fs::exists(a));
  EXPECT_FALSE(fs::exists(b));
}

// A folder that cannot be made stops the test where it is asked for, with mkdtemp's error,
// instead of giving a path that the test would go on to write under.
TEST(TempDirTest, OneThatCannotBeMadeStopsTheTest) {
  Env env("/proc/self");  // nobody may make a folder there, root included
  try {
    TempDir tmp("nowhere");
    ADD_FAILURE() << "made " << tmp.path();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("mkdtemp /proc/self/norv-nowhere-XXXXXX: ", 0), 0u)
        << e.what();
  }
}

}  // namespace
}  // namespace norv::base::testing
