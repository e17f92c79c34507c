#include "cmd/serve.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <thread>

#include "base/files.h"
#include "server/testclient.h"
#include "st/native.h"
#include "st/native_testing.h"

namespace norv::cmd {
namespace {

TEST(ProjectsDirTest, FallsBackOnlyForTheDefaultName) {
  struct Case {
    bool norv, ujo;
    std::string dir, want;
  };
  static bool norv_exists, ujo_exists;
  auto fake = +[](const char* p, struct stat* st) -> int {
    std::string s = p;
    bool ok = (s == "norv-projects" && norv_exists) || (s == "ujo-projects" && ujo_exists);
    if (!ok) return -1;
    st->st_mode = S_IFDIR;
    return 0;
  };
  const Case cases[] = {
      {false, true, "norv-projects", "ujo-projects"},
      {true, true, "norv-projects", "norv-projects"},
      {false, false, "norv-projects", "norv-projects"},
      {false, true, "mine", "mine"},
  };
  for (const Case& c : cases) {
    norv_exists = c.norv;
    ujo_exists = c.ujo;
    EXPECT_EQ(ProjectsDir(c.dir, fake), c.want) << c.dir;
  }
}

// The command in a child process: the printed line, a request, then SIGTERM (and SIGINT
// twice) end it with status 0.
void RunAndStop(const std::vector<int>& signals) {
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(pipefd[0]);
    std::ostringstream sink;
    struct FdBuf : std::streambuf {
      int fd;
      int overflow(int c) override {
        char ch = static_cast<char>(c);
        return ::write(fd, &ch, 1) == 1 ? c : EOF;
      }
    } buf;
    buf.fd = pipefd[1];
    std::ostream out(&buf);
    std::vector<std::string> args{"-port", "0", "-dir", "unused-dir"};
    base::Status st = cmdServe(args, out, sink);
    _exit(st.has_value() ? 0 : 1);
  }
  close(pipefd[1]);
  std::string line;
  char c;
  while (line.find('\n') == std::string::npos && read(pipefd[0], &c, 1) == 1) line += c;
  close(pipefd[0]);
  const std::string prefix = "norv: serving http://127.0.0.1:";
  ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
  int port = std::atoi(line.c_str() + prefix.size());
  ASSERT_GT(port, 0);
  EXPECT_NE(line.find("/ (projects in unused-dir); Ctrl-C stops\n"), std::string::npos) << line;
  server::testing::Reply r =
      server::testing::Do(static_cast<uint16_t>(port),
                          server::testing::Req("GET", "/api/version", static_cast<uint16_t>(port)));
  EXPECT_EQ(r.body, "{\"version\":\"1Vm8.3 / 0.8.3\"}\n");
  server::testing::Client stream(static_cast<uint16_t>(port));
  stream.Send(server::testing::Req("GET", "/api/stream", static_cast<uint16_t>(port)));
  // The sample line runs; the stream carries its frames until the signal ends it.
  server::testing::Reply run =
      server::testing::Do(static_cast<uint16_t>(port),
                          server::testing::Req("POST", "/api/sim/run", static_cast<uint16_t>(port),
                                               "Content-Type: application/json\r\n", ""));
  EXPECT_EQ(run.status, 200) << run.body;
  std::string got;
  server::testing::ReadUntil(stream, got, "\"running\":true");
  EXPECT_NE(got.find("event: frame\ndata: {\"rev\":1,\"running\":true"), std::string::npos);
  // The program's promise: with no request in progress (the stream ends at once), a signal
  // ends it within the 3 s that a request in progress would get, the process gone.
  auto start = std::chrono::steady_clock::now();
  for (int s : signals) kill(pid, s);
  int status = -1;
  waitpid(pid, &status, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(stream.Closed());
}

TEST(CmdServeTest, ErrorsEndTheCommand) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const Case cases[] = {
      // The sample is fitted to the profile's packages, so 1tk11 gets as far as listening.
      {{"-profile", "1tk11", "-port", "70000"}, "listen tcp 127.0.0.1:70000: invalid port"},
      {{"-port", "-1"}, "listen tcp 127.0.0.1:-1: invalid port"},
      {{"-profile", "nope"}, "unknown package profile \"nope\" (want \"default\" or \"1tk11\")"},
  };
  for (const Case& c : cases) {
    std::ostringstream out, err;
    base::Status st = cmdServe(c.args, out, err);
    ASSERT_FALSE(st.has_value()) << c.want;
    EXPECT_EQ(st.error().Message(), c.want);
    EXPECT_EQ(out.str(), "");
  }
}

TEST(CmdServeTest, SigtermStops) { RunAndStop({SIGTERM}); }

// SIGTERM while the native code of the sample line's units is being made, by a generator that
// hangs: the server ends within 3 s all the same, and the generator with it. The server is this
// program again, running ServeWithAHangingGenerator alone. Its exit never waits for the
// generator it has killed: run as a user who may not raise a priority, the server cannot lift
// that generator from idle priority, and with its processor kept busy and 256 MiB to give back,
// the generator then takes far longer than 3 s to end.
TEST(CmdServeTest, SigtermStopsWhileCodeIsMade) {
  if (!st::NativeEnabled()) GTEST_SKIP() << "NORV_ST_EXEC=interp";
  struct Case {
    const char* name;
    bool ordinary;  // no right to raise a priority, one processor, kept busy from the hang on
  };
  const Case cases[] = {{"as run", false}, {"by a user who may not raise a priority", true}};
  for (const Case& c : cases) {
    const int cpu = st::FirstCpu();
    std::optional<st::BusyCpu> busy;
    st::ProgramSteps steps;
    steps.stop = [&](pid_t pid) {
      if (c.ordinary) busy.emplace(cpu);
      kill(pid, SIGTERM);
    };
    if (c.ordinary) {
      steps.in_child = [cpu] {
        st::GiveUpTheRightToLift();
        st::RunOn(cpu);
      };
      steps.ended = [&] { busy.reset(); };
      steps.hang_mib = 256;
    }
    const st::ProgramEnd end =
        st::RunWhileCodeIsMade("norv_cmd_test", "CmdServeTest.ServeWithAHangingGenerator", steps);
    ASSERT_NE(end.status, st::kMayStillLift << 8) << c.name << ": the server may raise a priority";
    ASSERT_TRUE(end.hung) << c.name << ": no code was being made; the server ended with "
                          << end.status;
    ASSERT_TRUE(WIFEXITED(end.status)) << c.name << ": " << end.status;
    EXPECT_EQ(WEXITSTATUS(end.status), 0) << c.name;
    EXPECT_LT(end.took, std::chrono::seconds(3)) << c.name;
    EXPECT_FALSE(end.generator.empty()) << c.name;
    EXPECT_TRUE(end.generator_gone)
        << c.name << ": the generator " << end.generator << " outlived the server";
  }
}

// SigtermStopsWhileCodeIsMade's server: its code generator says it has begun, then hangs. It
// ends as the program does, through exit (which stops the engine's worker).
TEST(CmdServeTest, ServeWithAHangingGenerator) {
  if (st::HangMark().empty()) GTEST_SKIP() << "run by SigtermStopsWhileCodeIsMade";
  st::SetNativeMode(st::NativeMode::kBackground);
  st::HangWhenCodeIsMade();
  std::ostringstream sink;
  std::vector<std::string> args{"-port", "0", "-dir", "unused-dir"};
  base::Status st = cmdServe(args, std::cout, sink);
  std::cout.flush();
  std::exit(st.has_value() ? 0 : 1);
}

TEST(CmdServeTest, TwoSigintsStillExitZero) { RunAndStop({SIGINT, SIGINT}); }

}  // namespace
}  // namespace norv::cmd
