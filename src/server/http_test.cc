#include "server/http.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/background.h"
#include "server/http_server.h"
#include "server/testclient.h"

namespace norv::server {
namespace {

using testing::Client;
using testing::Do;
using testing::Req;

struct Body {
  std::string name;
  int64_t count = 0;
  static const base::json::Fields<Body>& JSONFields() {
    static const auto f =
        base::json::Fields<Body>("Body").Field("name", &Body::name).Field("count", &Body::count);
    return f;
  }
};

using Clock = std::chrono::steady_clock;

using testing::kPatience;
// How long /api/hold holds a request whose token never fires (until the test ends).
constexpr auto kHold = std::chrono::seconds(60);

// A server over a small route table shaped like the real one.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router_.Add({"GET", "/api/version", 0,
                 [](Request&, Response& w) { WriteJSONText(w, "{\"version\":\"t\"}\n"); }});
    router_.Add({"POST", "/api/edit", kMiB, [](Request& r, Response& w) {
                   Body b;
                   if (auto st = ReadJSON(r, kMiB, b); !st) return WriteErr(w, st.error());
                   WriteJSONText(w, "{\"n\":" + std::to_string(r.body.size()) + "}\n");
                 }});
    router_.Add({"GET", "/api/state", 0, [](Request&, Response& w) { WriteJSONText(w, "{}\n"); }});
    router_.Add({"POST", "/api/state", 64 * kMiB, [](Request& r, Response& w) {
                   WriteJSONText(w, "{\"n\":" + std::to_string(r.body.size()) + "}\n");
                 }});
    router_.Add({"POST", "/api/sim/{cmd}", kMiB, [](Request& r, Response& w) {
                   WriteErr(w, HttpError(404, "no sim command " + base::Quote(r.params[0])));
                 }});
    router_.Add(
        {"GET", "/api/boom", 0, [](Request&, Response&) { throw std::runtime_error("boom"); }});
    router_.Add({"GET", "/api/hold", 0, [this](Request& r, Response& w) {
                   std::unique_lock lock(mu_);
                   held_ = true;
                   cv_.notify_all();
                   auto id = r.token->OnFire([this] {
                     std::lock_guard l(mu_);
                     cv_.notify_all();
                   });
                   cv_.wait_for(lock, kHold, [&] { return r.token->Fired() || release_; });
                   r.token->Remove(id);
                   cancelled_ = r.token->Fired();
                   done_ = true;
                   cv_.notify_all();
                   WriteJSONText(w, "{}\n");
                 }});
    router_.Fallback([](Request& r, Response& w) {
      w.Set("Content-Type", "text/plain; charset=utf-8");
      w.body = "static " + r.path;
    });
    Restart({});
  }
  // A fresh server over the same routes with these limits (io threads and workers set here).
  void Restart(Limits l) {
    if (server_) server_->Shutdown();
    l.io_threads = 2;
    l.workers = 4;
    server_ = std::make_unique<HttpServer>(router_, l);
    ASSERT_TRUE(server_->Listen(0).has_value());
    port_ = server_->Port();
  }
  void TearDown() override {
    {
      std::lock_guard lock(mu_);
      release_ = true;
      cv_.notify_all();
    }
    server_->Shutdown();
  }
  bool WaitFor(const std::function<bool()>& pred) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, pred);
  }

  Router router_;
  std::unique_ptr<HttpServer> server_;
  uint16_t port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false, release_ = false, done_ = false, cancelled_ = false;
};

TEST(LoopbackHostTest, Table) {
  for (const char* h : {"localhost", "localhost:8080", "[::1]:8080", "::1", "[::1]", "127.9.9.9",
                        "127.0.0.1:", "127.0.0.1:8080", "[::ffff:127.0.0.1]:80", "[::1]:"}) {
    EXPECT_TRUE(LoopbackHost(h)) << h;
  }
  for (const char* h :
       {"LOCALHOST:8080", "127.1", "localhost.", "0.0.0.0", "127.0.0.1:80:80", "[::1%lo]", "",
        "example.com", "192.168.1.2:8080", "[::2]:80", "[::ffff:10.0.0.1]", "127.0.0.1:abc",
        "localhost:80a", "[::1]:-1", "127.0.0.1: 80", "localhost:+80"}) {
    EXPECT_FALSE(LoopbackHost(h)) << h;
  }
}

TEST(ReplyTest, WriteErrStatusAndText) {
  struct Case {
    base::Error err;
    int code;
    std::string body;
  };
  const Case cases[] = {
      {HttpError(404, "no sim command \"<x>\""), 404,
       "{\"error\":\"no sim command \\\"\\u003cx\\u003e\\\"\"}\n"},
      {base::Error("saving", HttpError(409, "running")), 409, "{\"error\":\"saving\"}\n"},
      {ErrBodyTooLarge(kMiB), 413,
       "{\"error\":\"upload too large: the limit for this request is 1.0 MB\"}\n"},
      {base::Error("x", ErrBodyTooLarge(64 * kMiB)), 413,
       "{\"error\":\"upload too large: the limit for this request is 64.0 MB\"}\n"},
      {base::Error("wait", ErrCancelled()), 503, "{\"error\":\"wait\"}\n"},
      {base::Error("bad layout"), 422, "{\"error\":\"bad layout\"}\n"},
      // The first httpError along the chain wins.
      {base::Error(base::Error("outer", HttpError(500, "inner")).Message(),
                   base::Error("x", HttpError(500, "y"))),
       500, "{\"error\":\"outer\"}\n"},
  };
  for (const Case& c : cases) {
    Response w;
    WriteErr(w, c.err);
    EXPECT_EQ(w.status, c.code) << c.body;
    EXPECT_EQ(w.body, c.body);
    EXPECT_EQ(w.Get("Content-Type"), "application/json");
    EXPECT_EQ(w.Get("Cache-Control"), "");
  }
}

TEST(ReplyTest, ReadJSONErrors) {
  struct Case {
    std::string body;
    int code;  // 0: decodes
    std::string prefix;
  };
  const Case cases[] = {
      {"{\"name\":\"a\",\"count\":2}", 0, ""},
      {"{\"NAME\":\"a\"}  \n", 0, ""},
      {"", 400, "request body: "},
      {"{\"other\":1}", 400, "request body: unknown field"},
      {"{\"count\":1.5}", 400, "request body: "},
      {"{} {}", 400, "request body: trailing data"},
      {"{}x", 400, "request body: trailing data"},
  };
  for (const Case& c : cases) {
    Request r;
    r.body = c.body;
    Body b;
    base::Status st = ReadJSON(r, kMiB, b);
    if (c.code == 0) {
      EXPECT_TRUE(st.has_value()) << c.body;
      continue;
    }
    ASSERT_FALSE(st.has_value()) << c.body;
    ASSERT_NE(st.error().As<HttpStatus>(), nullptr);
    EXPECT_EQ(st.error().As<HttpStatus>()->code, c.code);
    EXPECT_EQ(st.error().Message().rfind(c.prefix, 0), 0u) << st.error().Message();
  }
  Request big;
  big.body.assign(kMiB + 1, ' ');
  Body b;
  base::Status st = ReadJSON(big, kMiB, b);
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().As<BodyTooLarge>(), nullptr);
}

TEST(ReplyTest, AttachMakesNameHeaderSafe) {
  Response w;
  Attach(w, "Line 1 (A).norvproj", "application/zip", "PK");
  EXPECT_EQ(w.Get("Content-Disposition"), "attachment; filename=\"Line_1__A_.norvproj\"");
  EXPECT_EQ(w.Get("Cache-Control"), "no-store");
  EXPECT_EQ(SafeFileName("\xc3\xa9\"\r\n"), "_____");
}

TEST_F(ServerTest, GuardRefusals) {
  struct Case {
    std::string request;
    int code;
    std::string body;
  };
  auto raw = [](std::string_view method, std::string_view headers) {
    std::string s = std::string(method) + " /api/version HTTP/1.1\r\n" + std::string(headers);
    if (method == "POST")
      s += "Content-Length: 2\r\n\r\n{}";
    else
      s += "\r\n";
    return s;
  };
  const Case cases[] = {
      {raw("GET", "Host: 127.0.0.1:8080\r\n"), 200, "{\"version\":\"t\"}\n"},
      {raw("GET", "Host: localhost\r\n"), 200, "{\"version\":\"t\"}\n"},
      {raw("GET", "Host: [::1]:8080\r\n"), 200, "{\"version\":\"t\"}\n"},
      {raw("GET", "Host: LOCALHOST:8080\r\n"), 403, "forbidden host\n"},
      {raw("GET", "Host: example.com\r\n"), 403, "forbidden host\n"},
      {raw("GET", "Host: 192.168.0.9:8080\r\n"), 403, "forbidden host\n"},
      {raw("GET", "Host: 127.0.0.1:abc\r\n"), 403, "forbidden host\n"},
      {raw("GET", "Host: localhost:8080\r\nOrigin: http://localhost:8080\r\n"), 200,
       "{\"version\":\"t\"}\n"},
      {raw("GET", "Host: 127.0.0.1:8080\r\nOrigin: http://localhost:8080\r\n"), 403,
       "forbidden origin\n"},
      {raw("GET", "Host: localhost:8080\r\nOrigin: null\r\n"), 403, "forbidden origin\n"},
      {raw("GET", "Host: localhost:8080\r\nOrigin: https://localhost:8080\r\n"), 403,
       "forbidden origin\n"},
      {raw("GET", "Host: localhost:8080\r\nOrigin: http://LOCALHOST:8080\r\n"), 403,
       "forbidden origin\n"},
      {raw("POST", "Host: localhost\r\nContent-Type: text/plain\r\n"), 415,
       "POST bodies must be application/json\n"},
      {raw("POST", "Host: localhost\r\nContent-Type: Application/JSON\r\n"), 415,
       "POST bodies must be application/json\n"},
      {raw("POST", "Host: localhost\r\n"), 415, "POST bodies must be application/json\n"},
      // The guard passes; the router refuses the method.
      {raw("POST", "Host: localhost\r\nContent-Type:  application/json; charset=utf-8\r\n"), 405,
       "Method Not Allowed\n"},
  };
  for (const Case& c : cases) {
    testing::Reply r = Do(port_, c.request);
    EXPECT_EQ(r.status, c.code) << c.request;
    EXPECT_EQ(r.body, c.body) << c.request;
    EXPECT_EQ(r.Header("x-content-type-options"), "nosniff");
    if (c.code == 403 || c.code == 415) {
      EXPECT_EQ(r.Header("content-type"), "text/plain; charset=utf-8");
      EXPECT_EQ(r.Header("content-security-policy"), "");
    } else {
      EXPECT_EQ(r.Header("content-security-policy"),
                "default-src 'self'; img-src 'self' data: blob:; style-src 'self' 'unsafe-inline'");
      EXPECT_EQ(r.Header("x-frame-options"), "DENY");
    }
  }
}

TEST_F(ServerTest, BadRequests) {
  for (const char* req : {"GET /api/version HTTP/1.1\r\n\r\n",
                          "GET /api/version HTTP/1.1\r\nHost: localhost\r\nHost: localhost\r\n\r\n",
                          "GET http://localhost/api/version HTTP/1.1\r\nHost: localhost\r\n\r\n",
                          "GET * HTTP/1.1\r\nHost: localhost\r\n\r\n"}) {
    EXPECT_EQ(Do(port_, req).status, 400) << req;
  }
}

TEST_F(ServerTest, RouterAnswers) {
  testing::Reply r =
      Do(port_, Req("POST", "/api/version", port_, "Content-Type: application/json\r\n", "{}"));
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.Header("allow"), "GET, HEAD");
  r = Do(port_, Req("PUT", "/api/edit", port_));
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.Header("allow"), "GET, HEAD, POST");
  r = Do(port_, Req("GET", "/api/edit", port_));
  EXPECT_EQ(r.body, "static /api/edit");
  r = Do(port_, Req("POST", "/api/sim/%3Cx%3E", port_, "Content-Type: application/json\r\n"));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "{\"error\":\"no sim command \\\"\\u003cx\\u003e\\\"\"}\n");

  testing::Reply get = Do(port_, Req("GET", "/api/version", port_));
  testing::Reply head = Do(port_, Req("HEAD", "/api/version", port_), true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("content-length"), get.Header("content-length"));
  EXPECT_EQ(head.Header("content-type"), "application/json");
  EXPECT_EQ(head.Header("cache-control"), "no-store");
  // HEAD leaves no body on the wire: the next request on the connection reads cleanly.
  Client c(port_);
  c.Send(Req("HEAD", "/api/version", port_) + Req("GET", "/api/version", port_));
  EXPECT_EQ(c.Read(true).status, 200);
  EXPECT_EQ(c.Read().body, "{\"version\":\"t\"}\n");
}

TEST(RouterTest, WithoutStaticRoute) {
  Router router;
  router.Add({"GET", "/api/version", 0, [](Request&, Response&) {}});
  router.Add({"GET", "/api/packages/{name}", 0, [](Request&, Response&) {}});
  EXPECT_EQ(router.Find("GET", "/x").kind, Match::kNotFound);
  EXPECT_EQ(router.Find("POST", "/x").kind, Match::kNotFound);
  EXPECT_EQ(router.Find("GET", "/api/packages/").kind, Match::kNotFound);
  Match m = router.Find("GET", "/api/packages/a%2Fb");
  ASSERT_EQ(m.kind, Match::kFound);
  EXPECT_EQ(m.params, std::vector<std::string>{"a/b"});
  EXPECT_EQ(router.Find("HEAD", "/api/version").kind, Match::kFound);
  EXPECT_EQ(router.Find("POST", "/api/version").allow, "GET, HEAD");
}

TEST_F(ServerTest, BodyLimits) {
  const std::string ct = "Content-Type: application/json\r\n";
  // A 2 MiB body to a 1 MiB route: 413 with its text, connection closed.
  {
    Client c(port_);
    std::string body = "{\"name\":\"" + std::string(2 * kMiB, 'a') + "\"}";
    c.Send(Req("POST", "/api/edit", port_, ct, body));
    testing::Reply r = c.Read();
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(r.body, "{\"error\":\"upload too large: the limit for this request is 1.0 MB\"}\n");
    EXPECT_EQ(r.Header("connection"), "close");
    EXPECT_TRUE(c.Closed());
  }
  // A declared 70 MB upload is refused at once, before any body byte.
  {
    Client c(port_);
    c.Send("POST /api/state HTTP/1.1\r\nHost: localhost\r\n" + ct +
           "Content-Length: 70000000\r\n\r\n");
    testing::Reply r = c.Read();
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(r.body, "{\"error\":\"upload too large: the limit for this request is 64.0 MB\"}\n");
  }
  // Chunked bodies are counted too.
  {
    Client c(port_);
    std::string chunk(256 * 1024, ' ');
    std::string req = "POST /api/edit HTTP/1.1\r\nHost: localhost\r\n" + ct +
                      "Transfer-Encoding: chunked\r\n\r\n";
    c.Send(req);
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
    for (int i = 0; i < 8; ++i) {
      if (!c.Send(std::string(size) + chunk + "\r\n")) break;
    }
    c.Send("0\r\n\r\n");
    EXPECT_EQ(c.Read().status, 413);
  }
  // Exactly the limit passes (white space around an empty object).
  {
    std::string body = "{}" + std::string(kMiB - 2, ' ');
    testing::Reply r = Do(port_, Req("POST", "/api/edit", port_, ct, body));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"n\":1048576}\n");
  }
  // Expect: 100-continue gets its interim reply only when the body fits.
  {
    Client c(port_);
    c.Send("POST /api/edit HTTP/1.1\r\nHost: localhost\r\n" + ct +
           "Expect: 100-continue\r\nContent-Length: 2\r\n\r\n");
    std::string interim = c.ReadSome(25, testing::kReplyMS);
    EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
    c.Send("{}");
    EXPECT_EQ(c.Read().status, 200);
  }
  // A header over 64 KiB: 431 and close.
  {
    Client c(port_);
    c.Send("GET /api/version HTTP/1.1\r\nHost: localhost\r\nX-Big: " + std::string(70 * 1024, 'x') +
           "\r\n\r\n");
    testing::Reply r = c.Read();
    EXPECT_EQ(r.status, 431);
    EXPECT_TRUE(c.Closed());
  }
}

TEST_F(ServerTest, RefusedBodyIsNeverReadAsTheNextRequest) {
  Client c(port_);
  // The body looks like a request; it must not be answered.
  std::string smuggled = Req("GET", "/api/version", port_);
  c.Send(
      "POST /api/edit HTTP/1.1\r\nHost: localhost\r\nContent-Type: text/plain\r\nContent-Length: " +
      std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled);
  testing::Reply r = c.Read();
  EXPECT_EQ(r.status, 415);
  EXPECT_EQ(r.Header("connection"), "close");
  EXPECT_TRUE(c.Closed());
}

// Framing the server cannot follow is answered once and the connection closed, so no byte of
// the body is ever read as a request (the body below ends in one).
TEST_F(ServerTest, BodyFramingRefusals) {
  struct Case {
    std::string headers;
    std::string body;
    int code;
    std::string reply;
  };
  const std::string edit =
      "POST /api/edit HTTP/1.1\r\nHost: localhost\r\n"
      "Content-Type: application/json\r\n";
  const std::string smuggled = Req("GET", "/api/version", port_);
  const std::string te = "unsupported transfer encoding\n";
  const std::string big =
      "{\"error\":\"request body: chunk size line or trailer larger than 65536 bytes\"}\n";
  const Case cases[] = {
      {edit + "Transfer-Encoding: gzip\r\n", smuggled, 501, te},
      {edit + "Transfer-Encoding: gzip, chunked\r\n", "2\r\n{}\r\n0\r\n\r\n" + smuggled, 501, te},
      {edit + "Transfer-Encoding: chunked, chunked\r\n", smuggled, 501, te},
      {edit + "Transfer-Encoding: identity\r\nContent-Length: 2\r\n", "{}" + smuggled, 501, te},
      {"GET /api/version HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: x\r\n", smuggled, 501,
       te},
      // Framing the parser refuses in the header stays a plain 400.
      {edit + "Transfer-Encoding: chunked\r\nContent-Length: 2\r\n", smuggled, 400,
       "400 Bad Request\n"},
      {edit + "Transfer-Encoding: chunked\r\n", "zz\r\n{}\r\n0\r\n\r\n" + smuggled, 400,
       "{\"error\":\"request body: bad chunk\"}\n"},
      {edit + "Transfer-Encoding: chunked\r\n", "fffffffffffffffffffff\r\n" + smuggled, 400,
       "{\"error\":\"request body: bad chunk\"}\n"},
      {edit + "Transfer-Encoding: chunked\r\n", "2\r\n{}XX0\r\n\r\n" + smuggled, 400,
       "{\"error\":\"request body: bad chunk\"}\n"},
      {edit + "Transfer-Encoding: chunked\r\n", "2;\x01\r\n{}\r\n0\r\n\r\n" + smuggled, 400,
       "{\"error\":\"request body: bad chunk extension\"}\n"},
      // A chunk-size line or trailer longer than the header limit, ended or not.
      {edit + "Transfer-Encoding: chunked\r\n",
       "2\r\n{}\r\n0\r\nX-Big: " + std::string(100 * 1024, 'a') + "\r\n\r\n" + smuggled, 400, big},
      {edit + "Transfer-Encoding: chunked\r\n",
       "2\r\n{}\r\n0\r\nX-Big: " + std::string(100 * 1024, 'a'), 400, big},
      {edit + "Transfer-Encoding: chunked\r\n",
       "2;x=" + std::string(100 * 1024, 'a') + "\r\n{}\r\n0\r\n\r\n" + smuggled, 400, big},
  };
  for (const Case& c : cases) {
    Client cl(port_);
    cl.Send(c.headers + "\r\n" + c.body);
    testing::Reply r = cl.Read();
    EXPECT_EQ(r.status, c.code) << c.headers;
    EXPECT_EQ(r.body, c.reply) << c.headers;
    EXPECT_EQ(r.Header("connection"), "close") << c.headers;
    EXPECT_EQ(cl.ReadSome(4096, 2000), "") << c.headers;
    EXPECT_TRUE(cl.Closed()) << c.headers;
  }
  // A lone chunked coding is read as before, with a trailer within the header limit too.
  for (size_t trailer : {0, 10 * 1024, 64000}) {
    std::string fields = trailer == 0 ? "" : "X-Note: " + std::string(trailer, 'a') + "\r\n";
    testing::Reply ok =
        Do(port_, edit + "Transfer-Encoding: Chunked\r\n\r\n2\r\n{}\r\n0\r\n" + fields + "\r\n");
    EXPECT_EQ(ok.status, 200) << trailer;
    EXPECT_EQ(ok.body, "{\"n\":2}\n") << trailer;
  }
}

TEST_F(ServerTest, KeepAliveServesSeveralRequests) {
  Client c(port_);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(c.Send(Req("GET", "/api/version", port_)));
    EXPECT_EQ(c.Read().status, 200);
  }
}

TEST_F(ServerTest, HandlerFailureIsAnswered500) {
  testing::Reply r = Do(port_, Req("GET", "/api/boom", port_));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "{\"error\":\"internal error: boom (logged)\"}\n");
  EXPECT_EQ(Do(port_, Req("GET", "/api/version", port_)).status, 200);
}

TEST_F(ServerTest, ClientLeavingFiresTheToken) {
  {
    Client c(port_);
    c.Send(Req("GET", "/api/hold", port_));
    ASSERT_TRUE(WaitFor([&] { return held_; }));
  }
  ASSERT_TRUE(WaitFor([&] { return done_; }));
  EXPECT_TRUE(cancelled_);
  EXPECT_EQ(Do(port_, Req("GET", "/api/version", port_)).status, 200);
}

TEST_F(ServerTest, ShutdownEndsHeldRequestsAtTheDeadline) {
  Client idle(port_);
  ASSERT_TRUE(idle.Send(Req("GET", "/api/version", port_)));
  ASSERT_EQ(idle.Read().status, 200);
  Client busy(port_);
  busy.Send(Req("GET", "/api/hold", port_));
  ASSERT_TRUE(WaitFor([&] { return held_; }));
  auto start = Clock::now();
  server_->Shutdown(std::chrono::milliseconds(300));
  auto took = Clock::now() - start;
  // The deadline fires the held request's token; left alone it would be held kHold.
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_TRUE(cancelled_);
  EXPECT_TRUE(idle.Closed());
  EXPECT_TRUE(busy.Closed());
  EXPECT_EQ(server_->Connections(), 0u);
  Client after(port_);
  EXPECT_FALSE(after.Send(Req("GET", "/api/version", port_)) && after.Read().status != 0);
}

double CPUSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// With every descriptor taken the acceptor waits instead of spinning, open connections are
// served, and a queued connection is taken once a descriptor is free again.
// The sanitizer build checks the type of an object the first time it meets it in a member call,
// and needs a pipe for that check; with no descriptor left it reports a sound object as having
// an invalid vptr. So every code path the server takes while the descriptors are gone has been
// taken before they go: the second request on the open connection is read only after the first
// one's write has ended, and it reads and answers as the third will.
TEST_F(ServerTest, OutOfDescriptorsBacksOff) {
  Client open(port_);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(open.Send(Req("GET", "/api/version", port_)));
    ASSERT_EQ(open.Read().status, 200);
  }
  // Native code still being made for units of earlier tests in this process would count.
  base::AwaitBackground();
  int top = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
    top = std::max(top, std::atoi(e.path().filename().c_str()));
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  std::vector<int> fill;
  struct Restore {
    std::vector<int>& fill;
    rlimit old;
    void Now() {
      for (int fd : fill) ::close(fd);
      fill.clear();
      setrlimit(RLIMIT_NOFILE, &old);
    }
    ~Restore() { Now(); }
  } restore{fill, old};
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(top + 16);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  // Every descriptor below the limit, wherever the free ones are.
  for (;;) {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    fill.push_back(fd);
  }
  ASSERT_FALSE(fill.empty());
  ::close(fill.back());
  fill.pop_back();
  Client queued(port_);  // takes the last descriptor; the server cannot accept it
  ASSERT_GE(queued.fd(), 0);
  ASSERT_TRUE(queued.Send(Req("GET", "/api/version", port_)));
  // Waiting, the acceptor wakes a few times a second (its wait doubles up to 500 ms), each
  // time for microseconds; one that retried at once would spin an I/O thread, a second of CPU
  // time per second, of which even a machine busy three times over gives it a third.
  double cpu = CPUSeconds();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double spent = CPUSeconds() - cpu;
  const bool sent = open.Send(Req("GET", "/api/version", port_));
  const int open_status = open.Read().status;
  ::close(fill.back());
  fill.pop_back();
  const int queued_status = queued.Read().status;
  // Checked with the descriptors back: a failure's message needs them.
  restore.Now();
  EXPECT_LT(spent, 0.1);
  EXPECT_TRUE(sent);
  EXPECT_EQ(open_status, 200);
  EXPECT_EQ(queued_status, 200);
}

// Stalled uploads hold a quarter of the connections at most and only while they keep up the
// minimum rate; an ordinary request is answered meanwhile.
TEST_F(ServerTest, SlowUploadsDoNotHoldTheServer) {
  Limits l;
  l.max_connections = 32;  // 8 large uploads at once
  // Nothing but the 503 and its close frees a slot within the test's waits: the limits that
  // drop a stalled upload or a connection left open are far above them.
  l.header = l.idle = l.body_grace = l.request = std::chrono::minutes(10);
  Restart(l);
  const std::string upload =
      "POST /api/state HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
      "Content-Length: 67108864\r\n\r\n";
  std::vector<std::unique_ptr<Client>> slow;
  for (int i = 0; i < 40; ++i) {
    slow.push_back(std::make_unique<Client>(port_));
    slow.back()->Send(upload);
  }
  // Until the refused ones have been answered and closed, every connection may be taken: a
  // request turned away at the door (closed, status 0) is made again. A refused upload whose
  // connection stayed open would hold its slot for the 10 min idle limit.
  testing::Reply r;
  testing::Eventually([&] {
    r = Do(port_, Req("GET", "/api/version", port_));
    return r.status != 0;
  });
  EXPECT_EQ(r.status, 200);
  // The uploads never get a reply; the ones over the cap get 503 at once and their connections
  // are closed. Each connection gets a short look, round after round, until one 503 has come.
  int busy = 0;
  std::vector<bool> answered(slow.size(), false);
  for (auto end = Clock::now() + kPatience; busy == 0 && Clock::now() < end;) {
    for (size_t i = 0; i < slow.size() && busy == 0; ++i) {
      if (answered[i]) continue;
      testing::Reply b = slow[i]->Read(false, 200);
      if (b.status == 0) continue;
      answered[i] = true;
      EXPECT_EQ(b.status, 503);
      if (b.status != 503) continue;
      ++busy;
      EXPECT_EQ(b.body, "{\"error\":\"too many uploads in progress: try again later\"}\n");
      EXPECT_EQ(b.Header("connection"), "close");
      EXPECT_TRUE(slow[i]->Closed());
    }
  }
  EXPECT_GE(busy, 1);
  // An upload that falls behind the rate is dropped once its grace is over; one that keeps up
  // is read whole.
  slow.clear();
  l.body_grace = std::chrono::milliseconds(200);
  l.body_rate = 64 * 1024;
  Restart(l);
  Client trickle(port_);
  trickle.Send(upload + "{");
  // Dropped after its 200 ms grace; kept, it would last the request limit (10 min).
  EXPECT_TRUE(trickle.Closed());
  std::string body = "{}" + std::string(2 * kMiB, ' ');
  r = Do(port_, Req("POST", "/api/state", port_, "Content-Type: application/json\r\n", body));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"n\":2097154}\n");
}

TEST(HttpServerTest, ListenErrors) {
  Router router;
  HttpServer a(router);
  ASSERT_TRUE(a.Listen(0).has_value());
  HttpServer b(router);
  base::Status st = b.Listen(a.Port());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(
      st.error().Message().rfind("listen tcp 127.0.0.1:" + std::to_string(a.Port()) + ": ", 0), 0u);
  HttpServer c(router);
  st = c.Listen(70000);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "listen tcp 127.0.0.1:70000: invalid port");
}

}  // namespace
}  // namespace norv::server
