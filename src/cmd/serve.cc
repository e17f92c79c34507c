#include "cmd/serve.h"

#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <iostream>
#include <ostream>
#include <thread>

#include "base/format.h"
#include "base/options.h"
#include "cmd/dispatch.h"
#include "cmd/source.h"
#include "layout/layout.h"
#include "norvlib/shipped.h"
#include "server/http_server.h"
#include "server/log.h"
#include "server/sample.h"
#include "server/server.h"
#include "server/uitree.h"
#include "st/native.h"

extern char** environ;

namespace norv::cmd {

std::string ProjectsDir(std::string_view dir, int (*stat_fn)(const char*, struct stat*)) {
  if (dir != "norv-projects") return std::string(dir);
  struct stat st {};
  if (stat_fn("norv-projects", &st) == 0) return std::string(dir);
  if (stat_fn("ujo-projects", &st) == 0 && S_ISDIR(st.st_mode)) return "ujo-projects";
  return std::string(dir);
}

namespace {

// Starts xdg-open with default signal handling and an empty mask (ours blocks SIGINT and
// SIGTERM); a detached thread reaps it.
void OpenBrowser(const std::string& address) {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::string prog = "xdg-open";
  char* argv[] = {prog.data(), const_cast<char*>(address.c_str()), nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "xdg-open", nullptr, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    std::cerr << "norv: could not open a browser: exec: \"xdg-open\": " << std::strerror(rc)
              << "\n";
    return;
  }
  std::thread([pid] {
    int status = 0;
    waitpid(pid, &status, 0);
  }).detach();
}

}  // namespace

base::Status cmdServe(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  // Before any thread exists: every thread inherits the mask, so only the watcher's sigwait
  // takes the signals. Never unblocked: a second signal stays pending instead of killing us.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  base::FlagSet fs("serve", err);
  int64_t port = 8080;
  std::string dir;
  bool open = false;
  fs.Int64(&port, "port", 8080, "port on 127.0.0.1 (0 = any free port)");
  fs.String(&dir, "dir", "norv-projects", "project directory");
  fs.Bool(&open, "open", false, "open the UI in the default browser");
  source src;
  flags(src, fs);
  if (auto st = fs.Parse(args); !st) return st;
  if (dir.empty()) dir = "norv-projects";
  // A unit left to the interpreter is said in the log, with the server's other lines.
  st::SetNativeLog(&server::Log);
  std::string projects = fs.Seen("dir") ? dir : ProjectsDir(dir);

  server::Config cfg;
  cfg.Dir = projects;
  cfg.UI = &server::WebFiles();
  cfg.Name = "sample";
  cfg.Version = std::string(kVersion);
  if (!src.layoutPath.empty() || !src.projectPath.empty()) {
    // The session starts with its own seed and speed, not the project's run settings.
    base::Result<loaded> line = load(src, err);
    if (!line.has_value()) return base::Fail(line.error());
    cfg.Name = line->Project.Name;
    cfg.Catalog = line->Catalog->Clone();
    cfg.Layout = *line->Project.Layout;
  } else {
    base::Result<catalog::Catalog> cat = norvlib::ShippedProfile(src.profile);
    if (!cat.has_value()) return base::Fail(cat.error());
    base::Result<layout::Layout> sample = server::Sample();
    if (!sample.has_value()) return base::Fail(sample.error());
    // Fitted to the profile's system packages, as the project command "sample" does.
    cfg.Layout = layout::Adapt(*sample, *cat);
    cfg.Catalog = std::move(*cat);
  }
  base::Result<std::unique_ptr<server::Server>> srv = server::Server::New(cfg);
  if (!srv.has_value()) return base::Fail(srv.error());
  server::HttpServer http((*srv)->Routes());
  if (auto st = http.Listen(port); !st) {
    (*srv)->Close();
    return st;
  }
  std::string address = base::Sprintf("http://127.0.0.1:%d/", http.Port());
  out << base::Sprintf("norv: serving %s (projects in %s); Ctrl-C stops\n", address, projects)
      << std::flush;
  if (open) OpenBrowser(address);

  server::Server* s = srv->get();
  std::thread watcher([&sigs, s, &http] {
    int sig = 0;
    sigwait(&sigs, &sig);
    s->Close();
    http.Shutdown(std::chrono::milliseconds(3000));
  });
  http.Wait();
  s->Close();
  watcher.join();
  return {};
}

}  // namespace norv::cmd
