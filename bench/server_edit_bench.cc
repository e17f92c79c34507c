// What one drag on the floor costs the browser end to end: a move edit (the layout copied,
// rebuilt, a new simulator and scene installed, the reply encoded) followed by the snap
// preview of the next pointer position, both through real HTTP on 127.0.0.1 against the
// server's session thread, on a line of 100 linked shipped straights. Beside it the same two
// session commands called in-process, without HTTP, as the baseline of the transport's share.
//
// After the table: "server: edit round trip, 100 instances, X ms" (goal: below 3 ms).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "base/format.h"
#include "catalog/catalog.h"
#include "layout/edit.h"
#include "layout/layout.h"
#include "line/line.h"
#include "norvlib/shipped.h"
#include "server/edit_api.h"
#include "server/http_server.h"
#include "server/server.h"
#include "server/session.h"
#include "server/testclient.h"

namespace {

using namespace norv;

constexpr int kInstances = 100;
constexpr double kLength = 1000;

layout::Layout Line() {
  layout::Layout l;
  l.Instances.emplace();
  for (int i = 0; i < kInstances; ++i) {
    layout::Instance in;
    in.ID = "ST" + std::to_string(i + 1);
    in.Type = "straight";
    in.X = kLength * i;
    in.Params["length"] = norvpkg::Value{kLength, false};
    l.Instances->push_back(std::move(in));
  }
  return l;
}

struct Rig {
  std::string dir;  // the projects folder, the benchmark's own (mkdtemp), removed at exit
  std::unique_ptr<server::Server> srv;
  std::unique_ptr<server::HttpServer> http;
  uint16_t port = 0;
  ~Rig() {
    http.reset();
    srv.reset();
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

Rig& TheRig() {
  static Rig r;
  static const bool made = [] {
    server::Config cfg;
    r.dir = (std::filesystem::temp_directory_path() / "norv-bench-projects-XXXXXX").string();
    if (mkdtemp(r.dir.data()) == nullptr) {
      std::perror("server_edit_bench: mkdtemp");
      std::abort();
    }
    cfg.Dir = r.dir;
    auto cat = norvlib::ShippedProfile("default");
    if (!cat.has_value()) std::abort();
    cfg.Catalog = std::move(*cat);
    cfg.Layout = Line();
    auto s = server::Server::New(std::move(cfg));
    if (!s.has_value()) {
      std::fprintf(stderr, "%s\n", s.error().Message().c_str());
      std::abort();
    }
    r.srv = std::move(*s);
    r.http = std::make_unique<server::HttpServer>(r.srv->Routes());
    if (!r.http->Listen(0).has_value()) std::abort();
    r.port = r.http->Port();
    return true;
  }();
  (void)made;
  return r;
}

// The pointer positions of one drag of ST50: off its place and back.
std::string MoveBody(int i) {
  const double x = kLength * 49 + (i % 2 == 0 ? 20 : 0);
  return base::Sprintf("{\"op\":\"move\",\"id\":\"ST50\",\"x\":%v,\"y\":0}", x);
}
std::string SnapBody(int i) {
  const double x = kLength * 49 + (i % 2 == 0 ? 60 : 30);
  return base::Sprintf("{\"id\":\"ST50\",\"x\":%v,\"y\":10}", x);
}

void BM_EditRoundTripHTTP(benchmark::State& state) {
  Rig& rig = TheRig();
  server::testing::Client c(rig.port);
  const std::string hdr = "Content-Type: application/json\r\n";
  int i = 0;
  for (auto _ : state) {
    c.Send(server::testing::Req("POST", "/api/edit", rig.port, hdr, MoveBody(i)));
    server::testing::Reply e = c.Read();
    c.Send(server::testing::Req("POST", "/api/snap", rig.port, hdr, SnapBody(i)));
    server::testing::Reply s = c.Read();
    if (e.status != 200 || s.status != 200) {
      state.SkipWithError((e.body + s.body).c_str());
      return;
    }
    benchmark::DoNotOptimize(s.body.data());
    ++i;
  }
}
BENCHMARK(BM_EditRoundTripHTTP)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EditRoundTripSession(benchmark::State& state) {
  Rig& rig = TheRig();
  int i = 0;
  for (auto _ : state) {
    auto e = base::json::Decode<layout::Edit>(MoveBody(i));
    auto s = base::json::Decode<server::SnapReq>(SnapBody(i));
    auto r =
        rig.srv->Sess().Do<std::string>(nullptr, [&](line::Line& l) -> base::Result<std::string> {
          auto a = l.Edit(*e);
          if (!a.has_value()) return base::Fail(a.error());
          auto p = l.Snap(s->ID, s->Type, s->X, s->Y, s->Rot);
          if (!p.has_value()) return base::Fail(p.error());
          return base::json::Encode(*p, base::json::kCompactLine);
        });
    if (!r.has_value()) {
      state.SkipWithError(r.error().Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(r->data());
    ++i;
  }
}
BENCHMARK(BM_EditRoundTripSession)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();

  // The summary: the mean of a fixed number of HTTP round trips.
  Rig& rig = TheRig();
  server::testing::Client c(rig.port);
  const std::string hdr = "Content-Type: application/json\r\n";
  constexpr int kRounds = 200;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRounds; ++i) {
    c.Send(server::testing::Req("POST", "/api/edit", rig.port, hdr, MoveBody(i)));
    c.Read();
    c.Send(server::testing::Req("POST", "/api/snap", rig.port, hdr, SnapBody(i)));
    c.Read();
  }
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() /
      kRounds;
  std::printf("server: edit round trip, %d instances, %.2f ms\n", kInstances, ms);
  rig.http->Shutdown();
  rig.srv->Close();
  benchmark::Shutdown();
  return 0;
}
