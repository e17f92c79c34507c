// A test's own folder: made by mkdtemp under the temporary folder (TMPDIR, else /tmp), so that
// no two tests, suites or users ever share one, and removed with all it holds when the object
// goes.
//
//   base::testing::TempDir tmp("export");     // $TMPDIR/norv-export-Ab12Cd
//   Write(tmp / "a.json", "{}");
//
// A test that cannot make its folder (TMPDIR on a full or read-only file system, or where the
// user may not write) stops there: the constructor throws, which GoogleTest reports as the
// test's failure ("C++ exception with description "mkdtemp ...: Permission denied" thrown in
// the test body", or "in the test fixture's constructor" for a fixture's member), so that
// neither the test's body nor its fixture's set-up goes on to write somewhere else.
#ifndef NORV_BASE_TEMPDIR_TESTING_H_
#define NORV_BASE_TEMPDIR_TESTING_H_

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace norv::base::testing {

class TempDir {
 public:
  explicit TempDir(std::string_view name = "test") : owner_(::getpid()) {
    std::error_code ec;
    std::filesystem::path root = std::filesystem::temp_directory_path(ec);
    if (ec) root = "/tmp";
    // A relative TMPDIR is taken from the current folder, as mkdtemp would.
    std::filesystem::path whole = std::filesystem::absolute(root, ec);
    if (ec) throw std::runtime_error("temporary folder " + root.string() + ": " + ec.message());
    const std::string tmpl = (whole / ("norv-" + std::string(name) + "-XXXXXX")).string();
    std::string made = tmpl;  // mkdtemp writes its tries into it
    if (::mkdtemp(made.data()) == nullptr) {
      throw std::runtime_error("mkdtemp " + tmpl + ": " + std::strerror(errno));
    }
    path_ = made;
  }
  ~TempDir() {
    // Kept, or a forked child's copy ending through exit(): the folder is its parent's.
    if (::getpid() != owner_) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The folder's absolute path, without a trailing slash.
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
