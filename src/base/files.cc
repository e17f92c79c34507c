#include "base/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <random>

#include "base/format.h"

namespace norv::base {
namespace {

// The platform's text for an error number, lower case as Go writes it
// ("no such file or directory").
std::string ErrnoText(int err) {
  char buf[256];
  const char* msg = strerror_r(err, buf, sizeof buf);
  std::string s = msg != nullptr ? msg : "unknown error";
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

// "<op> <path>: <platform text>", with the NotFound payload for ENOENT.
Error PathError(std::string_view op, std::string_view path, int err) {
  Error e = Errorf("%s %s: %s", op, path, ErrnoText(err));
  if (err == ENOENT) return std::move(e).WithPayload(NotFound{});
  return e;
}

// Closes a descriptor on every path out of a scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now; gives the errno of a failed close, or 0.
  int Close() {
    int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// Reads up to max bytes (all when max is none) from an open descriptor.
Result<std::string> ReadFd(int fd, const std::string& path, std::optional<uint64_t> max) {
  std::string data;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    uint64_t want = static_cast<uint64_t>(st.st_size);
    if (max && want > *max) want = *max;
    data.reserve(want);
  }
  char buf[65536];
  while (!max || data.size() < *max) {
    size_t room = sizeof buf;
    if (max && *max - data.size() < room) room = *max - data.size();
    ssize_t n = ::read(fd, buf, room);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("read", path, errno));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

// Opens path for reading without blocking (a FIFO fails instead of hanging), following a
// final symbolic link or not, and reads up to max bytes of it if it is a regular file.
Result<std::string> ReadRegular(const std::string& path, std::optional<uint64_t> max,
                                bool follow) {
  int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
  int fd = ::open(path.c_str(), flags);
  if (fd < 0) {
    int err = errno;
    // O_NOFOLLOW on a final link fails as a loop would; say what it was.
    struct stat st;
    if (!follow && err == ELOOP && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return Fail(Errorf("open %s: is a symbolic link, not a regular file", path));
    }
    return Fail(PathError("open", path, err));
  }
  Fd guard(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return Fail(PathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(Errorf("open %s: not a regular file", path));
  return ReadFd(fd, path, max);
}

uint64_t PlusOne(int64_t limit) { return (limit < 0 ? 0 : static_cast<uint64_t>(limit)) + 1; }

// Writes all bytes; gives the errno of the failure, or 0.
int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

bool IsDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates prefix + random digits exclusively (an existing name, a symbolic link among them,
// is never opened but skipped) with the mode, writes the bytes, syncs and closes it, renames
// it over target and syncs the folder. The temporary file goes when anything fails.
Status Replace(const std::string& target, const std::string& prefix, mode_t mode,
               std::string_view data) {
  std::random_device rd;
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 10000 && fd < 0; attempt++) {
    temp = prefix + std::to_string(static_cast<uint32_t>(rd()));
    fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) return Fail(PathError("createtemp", prefix + "*", errno));
  }
  if (fd < 0) return Fail(PathError("createtemp", prefix + "*", EEXIST));

  Fd guard(fd);
  std::optional<Error> write_err;
  if (int err = WriteAll(fd, data); err != 0) {
    write_err = PathError("write", temp, err);
  } else if (::fsync(fd) != 0) {
    write_err = PathError("sync", temp, errno);
  }
  std::optional<Error> close_err;
  if (int err = guard.Close(); err != 0) close_err = PathError("close", temp, err);
  if (write_err || close_err) {
    ::unlink(temp.c_str());
    return Fail(Errorf("writing %s: %v %v", target, write_err, close_err));
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return Fail(Errorf("rename %s %s: %s", temp, target, ErrnoText(err)));
  }
  // Make the rename itself durable.
  const std::string folder = DirName(target);
  int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return Fail(PathError("open", folder, errno));
  Fd dguard(dfd);
  if (::fsync(dfd) != 0) return Fail(PathError("sync", folder, errno));
  return {};
}

// What an output may not be, for its refusal: "a directory", "a socket"...
std::string_view KindName(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "a file of another kind";
}

Error NotAnOutput(const std::string& path, mode_t mode) {
  return Errorf("write %s: is %s, not a regular file, character device or pipe", path,
                KindName(mode));
}

// The standard stream (1 or 2) that has the file st describes open, or -1.
int StandardStreamOn(const struct stat& st) {
  for (int fd : {1, 2}) {
    struct stat open;
    if (::fstat(fd, &open) == 0 && open.st_dev == st.st_dev && open.st_ino == st.st_ino) return fd;
  }
  return -1;
}

// Writes the regular file st describes: through standard output or error when it is the file
// open there, else by a replace. A new open would write from the file's start over what the
// stream wrote, and a replace would leave the stream on the old, unlinked file.
Status WriteRegular(const std::string& path, const struct stat& st, std::string_view data) {
  const int fd = StandardStreamOn(st);
  if (fd < 0) return Replace(path, path + ".tmp-", 0644, data);
  if (int err = WriteAll(fd, data); err != 0) {
    return Fail(
        Errorf("writing %s: %v %v", path, PathError("write", path, err), std::optional<Error>()));
  }
  return {};
}

// Writes the bytes into the open device or pipe fd; the descriptor is closed on return.
Status WriteThrough(Fd& fd, const std::string& path, std::string_view data) {
  std::optional<Error> write_err;
  if (int err = WriteAll(fd.get(), data); err != 0) write_err = PathError("write", path, err);
  std::optional<Error> close_err;
  if (int err = fd.Close(); err != 0) close_err = PathError("close", path, err);
  if (write_err || close_err) return Fail(Errorf("writing %s: %v %v", path, write_err, close_err));
  return {};
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  return ReadRegular(path, std::nullopt, true);
}

Result<std::string> ReadFileUpTo(const std::string& path, int64_t limit) {
  return ReadRegular(path, PlusOne(limit), true);
}

Result<std::string> ReadRegularFileUpTo(const std::string& path, int64_t limit) {
  return ReadRegular(path, PlusOne(limit), false);
}

Status WriteFile(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(PathError("open", path, errno));
  Fd guard(fd);
  if (int err = WriteAll(fd, data); err != 0) return Fail(PathError("write", path, err));
  if (int err = guard.Close(); err != 0) return Fail(PathError("close", path, err));
  return {};
}

Status MkdirAll(const std::string& path) {
  if (path.empty() || IsDir(path)) return {};
  // Every prefix ending before a slash, then the whole path.
  std::vector<std::string> steps;
  for (size_t i = 1; i < path.size(); i++) {
    if (path[i] == '/' && path[i - 1] != '/') steps.push_back(path.substr(0, i));
  }
  steps.push_back(path);
  for (const std::string& p : steps) {
    if (::mkdir(p.c_str(), 0755) == 0) continue;
    int err = errno;
    if (err == EEXIST && IsDir(p)) continue;
    if (err == EEXIST) err = ENOTDIR;
    return Fail(PathError("mkdir", p, err));
  }
  return {};
}

Status WriteAtomic(const std::string& dir, const std::string& name, std::string_view data) {
  const std::string folder = dir.empty() ? "." : dir;
  if (Status st = MkdirAll(folder); !st) return st;
  return Replace(JoinPath(dir, name), JoinPath(folder, ".save-"), 0600, data);
}

Status WriteReplacing(const std::string& path, std::string_view data) {
  struct stat st;
  // A name that does not resolve (none yet, a dangling link) is created by the replace, which
  // also words every other failure to look.
  if (::stat(path.c_str(), &st) != 0) return Replace(path, path + ".tmp-", 0644, data);
  if (S_ISREG(st.st_mode)) return WriteRegular(path, st, data);
  if (!S_ISCHR(st.st_mode) && !S_ISFIFO(st.st_mode)) return Fail(NotAnOutput(path, st.st_mode));
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(PathError("open", path, errno));
  Fd guard(fd);
  // What was opened counts: the name may have changed since the look.
  if (::fstat(fd, &st) != 0) return Fail(PathError("stat", path, errno));
  if (S_ISREG(st.st_mode)) {
    guard.Close();
    return WriteRegular(path, st, data);
  }
  if (!S_ISCHR(st.st_mode) && !S_ISFIFO(st.st_mode)) return Fail(NotAnOutput(path, st.st_mode));
  return WriteThrough(guard, path, data);
}

Result<std::vector<DirEntry>> ReadDir(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return Fail(PathError("open", path, errno));
  std::vector<DirEntry> out;
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      std::string full = path + "/" + name;
      is_dir = ::lstat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    out.push_back(DirEntry{std::move(name), is_dir});
    errno = 0;
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return Fail(PathError("readdirent", path, err));
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  size_t r = 0;
  size_t dotdot = 0;  // out[:dotdot] cannot be backtracked over
  if (rooted) {
    out += '/';
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      r++;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      r++;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') w--;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
      for (; r < n && path[r] != '/'; r++) out += path[r];
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string joined(a);
  joined += '/';
  joined += b;
  return CleanPath(joined);
}

std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (size_t i = path.rfind('/'); i != std::string_view::npos) path.remove_prefix(i + 1);
  if (path.empty()) return "/";
  return std::string(path);
}

std::string DirName(std::string_view path) {
  size_t i = path.rfind('/');
  return CleanPath(i == std::string_view::npos ? std::string_view() : path.substr(0, i + 1));
}

std::string_view ExtName(std::string_view path) {
  for (size_t i = path.size(); i > 0 && path[i - 1] != '/'; i--) {
    if (path[i - 1] == '.') return path.substr(i - 1);
  }
  return {};
}

}  // namespace norv::base
