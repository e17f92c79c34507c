// libFuzzer target for reading HTTP requests. Each input goes, byte for byte, down a fresh
// loopback connection to one server over a small route table shaped like the real one (a JSON
// body route, a large upload route, a route with a parameter, the static fallback); then the
// client closes its sending side and reads what the server answers until it closes. The server
// must close within its time limits, and what it writes must begin with a status line.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "base/json_record.h"
#include "server/http.h"
#include "server/http_server.h"

namespace {

using namespace norv::server;

struct Body {
  std::string name;
  int64_t count = 0;
  static const norv::base::json::Fields<Body>& JSONFields() {
    static const auto f = norv::base::json::Fields<Body>("Body")
                              .Field("name", &Body::name)
                              .Field("count", &Body::count);
    return f;
  }
};

struct Fixture {
  Router router;
  std::unique_ptr<HttpServer> server;
  Fixture() {
    router.Add({"GET", "/api/version", 0,
                [](Request&, Response& w) { WriteJSONText(w, "{\"version\":\"f\"}\n"); }, true});
    router.Add({"POST", "/api/edit", kMiB, [](Request& r, Response& w) {
                  Body b;
                  if (auto st = ReadJSON(r, kMiB, b); !st) return WriteErr(w, st.error());
                  WriteJSONText(w, "{}\n");
                }});
    router.Add(
        {"POST", "/api/state", 64 * kMiB, [](Request&, Response& w) { WriteJSONText(w, "{}\n"); }});
    router.Add({"GET", "/api/packages/{name}", 0, [](Request& r, Response& w) {
                  WriteErr(w, HttpError(404, "no package " + norv::base::Quote(r.params[0])));
                }});
    router.Fallback([](Request& r, Response& w) {
      w.Set("Content-Type", "text/plain; charset=utf-8");
      w.body = r.path;
    });
    Limits l;
    l.header = std::chrono::milliseconds(1000);
    l.request = std::chrono::milliseconds(2000);
    l.response = std::chrono::milliseconds(2000);
    l.idle = std::chrono::milliseconds(1000);
    l.io_threads = 2;
    l.workers = 2;
    server = std::make_unique<HttpServer>(router, l);
    if (!server->Listen(0).has_value()) abort();
  }
};

Fixture& Get() {
  static Fixture* f = new Fixture();  // lives as long as the process
  return *f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Fixture& f = Get();
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) abort();
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(f.server->Port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) abort();
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string out;
  char buf[65536];
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool sending = true;
  for (;;) {
    if (sending && in.empty()) {
      ::shutdown(fd, SHUT_WR);
      sending = false;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) abort();  // the server never closed
    pollfd p{fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) < 0) abort();
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) break;
      if (n > 0) out.append(buf, static_cast<size_t>(n));
    }
    if (sending && (p.revents & POLLOUT)) {
      ssize_t n = ::send(fd, in.data(), in.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        in = {};  // the server closed its side; read what it said
      } else if (n > 0) {
        in.remove_prefix(static_cast<size_t>(n));
      }
    }
  }
  ::close(fd);
  if (!out.empty() && out.rfind("HTTP/1.1 ", 0) != 0) abort();
  return 0;
}
