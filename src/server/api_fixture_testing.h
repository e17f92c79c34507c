// The endpoint tests' server: the real server on the built-in sample line with the shipped
// packages, served on 127.0.0.1 (any free port), a temporary project directory, local time in
// UTC and a fixed wall clock for file stamps. Requests go through real HTTP.
#ifndef NORV_SERVER_API_FIXTURE_TESTING_H_
#define NORV_SERVER_API_FIXTURE_TESTING_H_

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>

#include "base/json.h"
#include "base/tempdir_testing.h"
#include "catalog/catalog.h"
#include "norvlib/shipped.h"
#include "server/http_server.h"
#include "server/sample.h"
#include "server/server.h"
#include "server/session.h"
#include "server/testclient.h"

namespace norv::server::apitest {

using testing::Reply;

// 2026-03-14T09:26:53 UTC.
inline constexpr std::time_t kWallSeconds = 1773480413;

inline const catalog::Catalog& ShippedCatalog() {
  static const catalog::Catalog cat = [] {
    auto c = norvlib::ShippedProfile("default");
    if (!c.has_value()) std::abort();
    return *c;
  }();
  return cat;
}

class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    tmp_ = folder_.path();
    dir_ = tmp_ + "/projects";
    Config cfg;
    cfg.Dir = dir_;
    cfg.Name = "sample";
    cfg.Catalog = ShippedCatalog().Clone();
    auto lay = Sample();
    ASSERT_TRUE(lay.has_value());
    cfg.Layout = *lay;
    cfg.Version = "1Vm8.3 / 0.8.3";
    cfg.Wall = [] { return std::chrono::system_clock::from_time_t(kWallSeconds); };
    auto s = Server::New(std::move(cfg));
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    server_ = std::move(*s);
    Limits l;
    l.io_threads = 2;
    l.workers = 8;
    http_ = std::make_unique<HttpServer>(server_->Routes(), l);
    ASSERT_TRUE(http_->Listen(0).has_value());
    port_ = http_->Port();
  }
  void TearDown() override {
    http_->Shutdown(std::chrono::milliseconds(500));
    server_->Close();
    http_.reset();
    server_.reset();
  }

  Reply Get(const std::string& target) {
    return testing::Do(port_, testing::Req("GET", target, port_));
  }
  // POSTs wait up to a minute: an import or an upgrade compiles packages and runs trials.
  Reply Post(const std::string& target, const std::string& body) {
    testing::Client c(port_);
    c.Send(testing::Req("POST", target, port_, "Content-Type: application/json\r\n", body));
    return c.Read(false, 60000);
  }

  // Runs fn on the line on the session thread and gives its value.
  template <class T, class F>
  T OnSession(F&& fn) {
    auto v =
        server_->Sess().Do<T>(nullptr, [&fn](line::Line& l) -> base::Result<T> { return fn(l); });
    EXPECT_TRUE(v.has_value());
    return v.has_value() ? *v : T{};
  }
  void Run() {
    OnSession<bool>([](line::Line& l) { return l.Run().has_value(); });
  }
  void Pause() {
    OnSession<bool>([](line::Line& l) {
      l.Pause();
      return true;
    });
  }
  int64_t Scan() {
    return OnSession<int64_t>([](line::Line& l) { return l.Sim().Scan(); });
  }
  int64_t Rev() {
    return OnSession<int64_t>([](line::Line& l) { return l.Rev(); });
  }
  // Waits until the running line has made a scan, as long as a busy machine takes.
  bool WaitForScan() {
    return testing::Eventually([this] { return Scan() > 0; });
  }

  base::testing::TempDir folder_{"api"};  // goes last, after the server
  std::unique_ptr<Server> server_;
  std::unique_ptr<HttpServer> http_;
  uint16_t port_ = 0;
  std::string tmp_;  // folder_'s path
  std::string dir_;
};

// The parsed body (null on a parse failure, which the test then reports).
inline base::json::Value Parsed(const std::string& body) {
  auto v = base::json::Parse(body);
  EXPECT_TRUE(v.has_value()) << body.substr(0, 200);
  return v.has_value() ? *v : base::json::Value();
}

}  // namespace norv::server::apitest

#endif  // NORV_SERVER_API_FIXTURE_TESTING_H_
