// A test's own folder: made by mkdtemp under the temporary folder (TMPDIR, else /tmp), so that
// no two tests, suites or users ever share one, and removed with all it holds when the object
// goes. A test that cannot make it fails at once.
//
//   base::testing::TempDir tmp("export");     // $TMPDIR/norv-export-Ab12Cd
//   Write(tmp / "a.json", "{}");
#ifndef NORV_BASE_TEMPDIR_TESTING_H_
#define NORV_BASE_TEMPDIR_TESTING_H_

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

namespace norv::base::testing {

class TempDir {
 public:
  explicit TempDir(std::string_view name = "test") : owner_(::getpid()) {
    std::error_code ec;
    std::filesystem::path root = std::filesystem::temp_directory_path(ec);
    if (ec) root = "/tmp";
    std::string tmpl = (root / ("norv-" + std::string(name) + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      ADD_FAILURE() << "mkdtemp " << tmpl << ": " << std::strerror(errno);
      return;
    }
    path_ = tmpl;
  }
  ~TempDir() {
    // Kept, or a forked child's copy ending through exit(): the folder is its parent's.
    if (path_.empty() || ::getpid() != owner_) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The folder's absolute path, without a trailing slash ("" when it could not be made).
  const std::string& path() const { return path_; }
  // Leaves the folder where it is, for a look at what a failing test wrote there.
  void Keep() { owner_ = 0; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
  pid_t owner_;
};

}  // namespace norv::base::testing

#endif  // NORV_BASE_TEMPDIR_TESTING_H_
