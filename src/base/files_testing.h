// Test fixture: an output name of each kind a user may hand a command (a regular file, a name
// not made yet, links, a FIFO with a reader, a device node, standard output, a folder...), made
// in the test's own folder, and the checks that the bytes went where that kind takes them.
// Device nodes are private copies made with mknod (the null device), standard output is a
// link to /proc/self/fd/1 with descriptor 1 led into a pipe or into a file of the test (and
// standard error likewise): a test never writes to the machine's own /dev.
#ifndef NORV_BASE_FILES_TESTING_H_
#define NORV_BASE_FILES_TESTING_H_

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/files.h"

namespace norv::base::testing {

// Reads a pipe to its end on a thread of its own; owns the descriptor.
class Drain {
 public:
  explicit Drain(int fd) : fd_(fd), thread_([this] { Run(); }) {}
  ~Drain() {
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  Drain(const Drain&) = delete;
  Drain& operator=(const Drain&) = delete;
  // Waits for the end (every writer closed) and gives what came.
  std::string Take() {
    if (thread_.joinable()) thread_.join();
    return data_;
  }

 private:
  void Run() {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      data_.append(buf, static_cast<size_t>(n));
    }
  }
  int fd_;
  std::string data_;
  std::thread thread_;
};

// A FIFO with a reader that keeps what is written into it. The reader holds a write end of
// its own until Take, so that it sees the end only after the writer under test has gone.
class FifoReader {
 public:
  explicit FifoReader(const std::string& path) {
    EXPECT_EQ(::mkfifo(path.c_str(), 0644), 0) << path;
    int r = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(r, 0) << path;
    hold_ = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    EXPECT_GE(hold_, 0) << path;
    ::fcntl(r, F_SETFL, ::fcntl(r, F_GETFL) & ~O_NONBLOCK);
    drain_.emplace(r);
  }
  ~FifoReader() { Release(); }
  std::string Take() {
    Release();
    return drain_->Take();
  }

 private:
  void Release() {
    if (hold_ >= 0) ::close(hold_);
    hold_ = -1;
  }
  int hold_ = -1;
  std::optional<Drain> drain_;
};

// Standard output (descriptor 1) led into a pipe from construction to Take.
class CapturedStdout {
 public:
  CapturedStdout() {
    std::fflush(stdout);
    int p[2];
    EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
    saved_ = ::dup(1);
    ::dup2(p[1], 1);
    ::close(p[1]);
    drain_.emplace(p[0]);
  }
  ~CapturedStdout() { Restore(); }
  std::string Take() {
    Restore();
    return drain_->Take();
  }

 private:
  void Restore() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    ::dup2(saved_, 1);
    ::close(saved_);
    saved_ = -1;
  }
  int saved_ = -1;
  std::optional<Drain> drain_;
};

// Standard output or error (fd 1 or 2) led into a new regular file from construction to Take,
// as a shell's "> file" leads it, with kBefore already written through it.
class StreamInFile {
 public:
  static constexpr std::string_view kBefore = "report so far\n";
  static constexpr std::string_view kAfter = "report goes on\n";

  StreamInFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {
    std::fflush(fd_ == 1 ? stdout : stderr);
    int f = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    EXPECT_GE(f, 0) << path_;
    EXPECT_EQ(::write(f, kBefore.data(), kBefore.size()), static_cast<ssize_t>(kBefore.size()));
    saved_ = ::dup(fd_);
    ::dup2(f, fd_);
    ::close(f);
  }
  ~StreamInFile() { Restore(); }
  StreamInFile(const StreamInFile&) = delete;
  StreamInFile& operator=(const StreamInFile&) = delete;
  // Writes kAfter through the descriptor (it lands after everything written through it so
  // far), gives the descriptor back and reads the file.
  std::string Take() {
    if (saved_ >= 0) {
      EXPECT_EQ(::write(fd_, kAfter.data(), kAfter.size()), static_cast<ssize_t>(kAfter.size()));
    }
    Restore();
    return ReadFile(path_).value_or("(unreadable)");
  }

 private:
  void Restore() {
    if (saved_ < 0) return;
    std::fflush(fd_ == 1 ? stdout : stderr);
    ::dup2(saved_, fd_);
    ::close(saved_);
    saved_ = -1;
  }
  int fd_;
  std::string path_;
  int saved_ = -1;
};

enum class Kind {
  kMissing,        // no file of that name yet
  kRegular,        // a regular file
  kLinkToRegular,  // a symbolic link to a regular file beside it
  kDanglingLink,   // a symbolic link to nothing
  kFifo,           // a named pipe with a reader
  kDevice,         // a private copy of the null device
  kStdout,         // a symbolic link to /proc/self/fd/1, which leads into a pipe
  kStdoutFile,     // a symbolic link to /proc/self/fd/1, which leads into a regular file
  kStderrFile,     // a symbolic link to /proc/self/fd/2, which leads into a regular file
  kDirectory,      // a folder
  kSocket,         // a Unix socket
};
inline constexpr Kind kKinds[] = {Kind::kMissing,      Kind::kRegular,    Kind::kLinkToRegular,
                                  Kind::kDanglingLink, Kind::kFifo,       Kind::kDevice,
                                  Kind::kStdout,       Kind::kStdoutFile, Kind::kStderrFile,
                                  Kind::kDirectory,    Kind::kSocket};

// In the order of Kind.
inline const char* KindName(Kind k) {
  static constexpr const char* kNames[] = {"missing",
                                           "regular",
                                           "link to a regular file",
                                           "dangling link",
                                           "fifo",
                                           "device",
                                           "link to /proc/self/fd/1",
                                           "link to /proc/self/fd/1 in a file",
                                           "link to /proc/self/fd/2 in a file",
                                           "directory",
                                           "socket"};
  return kNames[static_cast<int>(k)];
}

// An output name of one kind. The folder of path must exist; path and path + ".elsewhere"
// must not.
class Output {
 public:
  Output(Kind kind, std::string path) : kind_(kind), path_(std::move(path)) {
    switch (kind_) {
      case Kind::kMissing:
        break;
      case Kind::kRegular:
        EXPECT_TRUE(WriteFile(path_, "old").has_value());
        break;
      case Kind::kLinkToRegular:
        EXPECT_TRUE(WriteFile(path_ + ".elsewhere", "old").has_value());
        EXPECT_EQ(::symlink((BaseName(path_) + ".elsewhere").c_str(), path_.c_str()), 0);
        break;
      case Kind::kDanglingLink:
        EXPECT_EQ(::symlink((BaseName(path_) + ".elsewhere").c_str(), path_.c_str()), 0);
        break;
      case Kind::kFifo:
        fifo_.emplace(path_);
        break;
      case Kind::kDevice:
        // Needs the right to make device nodes (root); without it the case cannot be shown.
        made_ = ::mknod(path_.c_str(), S_IFCHR | 0666, ::makedev(1, 3)) == 0;
        EXPECT_TRUE(made_ || errno == EPERM) << std::strerror(errno);
        break;
      case Kind::kStdout:
        EXPECT_EQ(::symlink("/proc/self/fd/1", path_.c_str()), 0);
        stdout_.emplace();
        break;
      case Kind::kStdoutFile:
      case Kind::kStderrFile: {
        const int fd = kind_ == Kind::kStdoutFile ? 1 : 2;
        EXPECT_EQ(::symlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), path_.c_str()), 0);
        stream_.emplace(fd, path_ + ".elsewhere");
        break;
      }
      case Kind::kDirectory:
        EXPECT_EQ(::mkdir(path_.c_str(), 0755), 0);
        break;
      case Kind::kSocket: {
        sock_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        EXPECT_LT(path_.size(), sizeof a.sun_path);
        std::strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
        EXPECT_EQ(::bind(sock_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << path_;
        break;
      }
    }
  }
  ~Output() {
    if (sock_ >= 0) ::close(sock_);
  }
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  const std::string& path() const { return path_; }
  // False when the kind could not be made here (a device node without the right to make one).
  bool Made() const { return made_; }
  // Whether a writer must refuse this kind, and its refusal.
  bool Refused() const { return kind_ == Kind::kDirectory || kind_ == Kind::kSocket; }
  std::string Refusal() const {
    return "write " + path_ + ": is " + (kind_ == Kind::kSocket ? "a socket" : "a directory") +
           ", not a regular file, character device or pipe";
  }

  // After the write: data went where the kind takes it (nowhere, for a refused kind), and the
  // name is what the kind leaves there: a regular file in place of a name, a file or a link
  // (the file a link led to stays as it was); the same FIFO, device, link, folder (empty) or
  // socket otherwise. Into standard output's or error's file, data follows what was written
  // there before and what is written through the descriptor afterwards follows data. No
  // temporary file stays beside it.
  void Check(const std::string& data) {
    std::string piped;
    if (fifo_) piped = fifo_->Take();
    if (stdout_) piped = stdout_->Take();
    if (stream_) piped = stream_->Take();
    struct stat st;
    ASSERT_EQ(::lstat(path_.c_str(), &st), 0) << path_;
    switch (kind_) {
      case Kind::kMissing:
      case Kind::kRegular:
      case Kind::kLinkToRegular:
      case Kind::kDanglingLink:
        EXPECT_TRUE(S_ISREG(st.st_mode));
        ExpectSame(ReadFile(path_).value_or("(unreadable)"), data);
        break;
      case Kind::kFifo:
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
        ExpectSame(piped, data);
        break;
      case Kind::kDevice:
        EXPECT_TRUE(S_ISCHR(st.st_mode));
        EXPECT_EQ(st.st_rdev, ::makedev(1, 3));
        break;
      case Kind::kStdout:
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        ExpectSame(piped, data);
        break;
      case Kind::kStdoutFile:
      case Kind::kStderrFile:
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        ExpectSame(piped,
                   std::string(StreamInFile::kBefore) + data + std::string(StreamInFile::kAfter));
        break;
      case Kind::kDirectory:
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_TRUE(ReadDir(path_).value().empty());
        break;
      case Kind::kSocket:
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        break;
    }
    if (kind_ == Kind::kLinkToRegular) {
      EXPECT_EQ(ReadFile(path_ + ".elsewhere").value_or("(unreadable)"), "old");
    }
    const std::vector<DirEntry> beside = ReadDir(DirName(path_)).value();
    for (const DirEntry& e : beside) {
      EXPECT_EQ(e.name.find(".tmp-"), std::string::npos) << e.name;
    }
  }

 private:
  // Outputs are large: a difference is told by its size and first byte, not in full.
  static void ExpectSame(const std::string& got, const std::string& want) {
    if (got == want) return;
    size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at]) at++;
    ADD_FAILURE() << "got " << got.size() << " bytes, want " << want.size()
                  << ", first difference at byte " << at;
  }

  Kind kind_;
  std::string path_;
  bool made_ = true;
  int sock_ = -1;
  std::optional<FifoReader> fifo_;
  std::optional<CapturedStdout> stdout_;
  std::optional<StreamInFile> stream_;
};

}  // namespace norv::base::testing

#endif  // NORV_BASE_FILES_TESTING_H_
