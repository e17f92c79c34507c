// Speed of the interactive server on loopback, over the built-in sample line: requests per
// second and the 99th-percentile latency of GET /api/version (the transport, guard and router
// alone) and of POST /api/sim/pause (a command through the session loop) with 1, 8 and 64
// concurrent keep-alive clients, and the frame rate each of 8 open event streams receives
// while the line runs at the fastest speed.
//
// The table times one version round trip on one connection. After it, one line per row:
// "server: C clients, X req/s, p99 Y ms (route)", then "server: 8 streams, N frames/s per
// stream (min), M (max) at speed 0". Each row runs for a fixed wall time (bounded), on
// 127.0.0.1 only.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/http_server.h"
#include "server/sample.h"
#include "server/server.h"
#include "server/testclient.h"

namespace {

using namespace norv;
using Clock = std::chrono::steady_clock;

struct Fixture {
  std::unique_ptr<server::Server> srv;
  std::unique_ptr<server::HttpServer> http;
  uint16_t port = 0;
};

Fixture& F() {
  static Fixture* f = [] {
    auto* x = new Fixture();
    auto lay = server::Sample();
    if (!lay) {
      std::fprintf(stderr, "sample: %s\n", lay.error().Message().c_str());
      std::exit(1);
    }
    server::Config cfg;
    cfg.Layout = std::move(*lay);
    cfg.Version = "bench";
    auto s = server::Server::New(std::move(cfg));
    if (!s) {
      std::fprintf(stderr, "server: %s\n", s.error().Message().c_str());
      std::exit(1);
    }
    x->srv = std::move(*s);
    x->http = std::make_unique<server::HttpServer>(x->srv->Routes());
    if (auto st = x->http->Listen(0); !st) {
      std::fprintf(stderr, "listen: %s\n", st.error().Message().c_str());
      std::exit(1);
    }
    x->port = x->http->Port();
    return x;
  }();
  return *f;
}

std::string VersionReq(uint16_t port) { return server::testing::Req("GET", "/api/version", port); }
std::string PauseReq(uint16_t port) {
  return server::testing::Req("POST", "/api/sim/pause", port, "Content-Type: application/json\r\n",
                              "");
}

void BM_VersionRoundTrip(benchmark::State& state) {
  Fixture& f = F();
  server::testing::Client c(f.port);
  const std::string req = VersionReq(f.port);
  for (auto _ : state) {
    c.Send(req);
    server::testing::Reply r = c.Read();
    if (r.status != 200) {
      state.SkipWithError("no reply");
      break;
    }
  }
}
BENCHMARK(BM_VersionRoundTrip)->Unit(benchmark::kMicrosecond);

struct Row {
  double rps = 0;
  double p99_ms = 0;
  int64_t failed = 0;
};

// clients keep-alive connections sending req in a loop for the given time.
Row Load(int clients, const std::string& req, std::chrono::milliseconds span) {
  Fixture& f = F();
  std::vector<std::vector<double>> lat(static_cast<size_t>(clients));
  std::atomic<int64_t> failed{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> ts;
  Clock::time_point end;
  for (int i = 0; i < clients; ++i) {
    ts.emplace_back([&, i] {
      server::testing::Client c(f.port);
      while (!go.load()) std::this_thread::yield();
      auto& mine = lat[static_cast<size_t>(i)];
      while (Clock::now() < end) {
        auto t0 = Clock::now();
        if (!c.Send(req) || c.Read().status != 200) {
          ++failed;
          return;
        }
        mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
    });
  }
  auto start = Clock::now();
  end = start + span;
  go = true;
  for (auto& t : ts) t.join();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  Row r;
  r.failed = failed.load();
  if (all.empty()) return r;
  std::sort(all.begin(), all.end());
  r.rps = static_cast<double>(all.size()) / secs;
  r.p99_ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  return r;
}

size_t Count(const std::string& s, std::string_view what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  F();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  std::printf("\n");
  const auto span = std::chrono::milliseconds(1500);
  for (int c : {1, 8, 64}) {
    Row r = Load(c, VersionReq(F().port), span);
    std::printf("server: %d clients, %.0f req/s, p99 %.2f ms (GET /api/version%s)\n", c, r.rps,
                r.p99_ms, r.failed ? ", some failed" : "");
  }
  for (int c : {1, 8, 64}) {
    Row r = Load(c, PauseReq(F().port), span);
    std::printf("server: %d clients, %.0f req/s, p99 %.2f ms (POST /api/sim/pause, session)%s\n", c,
                r.rps, r.p99_ms, r.failed ? ", some failed" : "");
  }

  // 8 streams while the line runs as fast as it can.
  uint16_t port = F().port;
  server::testing::Reply sp = server::testing::Do(
      port, server::testing::Req("POST", "/api/sim/speed", port,
                                 "Content-Type: application/json\r\n", "{\"speed\":0}"));
  server::testing::Reply run = server::testing::Do(
      port,
      server::testing::Req("POST", "/api/sim/run", port, "Content-Type: application/json\r\n", ""));
  if (sp.status != 200 || run.status != 200) {
    std::fprintf(stderr, "server: could not start the line\n");
    return 1;
  }
  constexpr int kStreams = 8;
  std::vector<std::unique_ptr<server::testing::Client>> streams;
  for (int i = 0; i < kStreams; ++i) {
    streams.push_back(std::make_unique<server::testing::Client>(port));
    streams.back()->Send(server::testing::Req("GET", "/api/stream", port));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::vector<std::thread> ts;
  std::vector<size_t> frames(kStreams);
  const auto window = std::chrono::milliseconds(2000);
  for (int i = 0; i < kStreams; ++i) {
    ts.emplace_back([&, i] {
      server::testing::Client& c = *streams[static_cast<size_t>(i)];
      c.ReadSome(1 << 24, 50);  // what arrived before the window
      std::string acc;
      auto end = Clock::now() + window;
      while (Clock::now() < end) acc += c.ReadSome(1 << 24, 20);
      frames[static_cast<size_t>(i)] = Count(acc, "event: frame\n");
    });
  }
  for (auto& t : ts) t.join();
  auto scan = F().srv->Sess().Do<int64_t>(
      nullptr, [](line::Line& l) -> norv::base::Result<int64_t> { return l.Sim().Scan(); });
  double secs = std::chrono::duration<double>(window).count();
  auto [lo, hi] = std::minmax_element(frames.begin(), frames.end());
  std::printf(
      "server: %d streams, %.1f frames/s per stream (min), %.1f (max) at speed 0, scan %lld\n",
      kStreams, static_cast<double>(*lo) / secs, static_cast<double>(*hi) / secs,
      static_cast<long long>(scan.value_or(-1)));
  streams.clear();
  F().srv->Close();
  F().http->Shutdown();
  benchmark::Shutdown();
  return 0;
}
