// The simulation endpoints over real sockets on 127.0.0.1, on the built-in sample line.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "base/json.h"
#include "norvlib/shipped.h"
#include "server/http_server.h"
#include "server/sample.h"
#include "server/server.h"
#include "server/testclient.h"
#include "sim/state.h"

namespace norv::server {
namespace {

using testing::Reply;

using Clock = std::chrono::steady_clock;

using testing::kPatience;

using testing::ReadUntil;

// Counts overlapping matches, because each search resumes one past the last hit: "aa" in "aaa"
// counts 2.
size_t Count(const std::string& s, std::string_view what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

double MillisSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Each test gets a fresh Server on the sample layout and an HttpServer on a port the system picks
// (Listen(0)), with 2 I/O threads, 8 workers and a 300 ms keep-alive.
class SimAPITest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto lay = Sample();
    ASSERT_TRUE(lay.has_value());
    Config cfg;
    cfg.Layout = std::move(*lay);
    cfg.Name = "sample";
    cfg.Version = "test";
    auto s = Server::New(std::move(cfg));
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    srv_ = std::move(*s);
    Limits l;
    l.io_threads = 2;
    l.workers = 8;
    l.keepalive = std::chrono::milliseconds(300);
    http_ = std::make_unique<HttpServer>(srv_->Routes(), l);
    ASSERT_TRUE(http_->Listen(0).has_value());
    port_ = http_->Port();
  }
  // The session is closed before the transport shuts down, so requests still waiting on it are
  // answered rather than left for the shutdown to wait out.
  void TearDown() override {
    srv_->Close();
    http_->Shutdown();
  }
  // The default body "{}" decodes as an empty object. Req always adds Content-Length to a POST,
  // even an empty one.
  Reply Post(std::string_view path, std::string_view body = "{}") {
    return testing::Do(
        port_, testing::Req("POST", path, port_, "Content-Type: application/json\r\n", body));
  }
  Reply Get(std::string_view path) { return testing::Do(port_, testing::Req("GET", path, port_)); }
  // The line's scan now (read on the session thread).
  int64_t ScanNow() {
    // Runs on the session, so it reads the scan between line operations. It gives -1 if the
    // session refuses the call.
    auto v = srv_->Sess().Do<int64_t>(
        nullptr, [](line::Line& l) -> base::Result<int64_t> { return l.Sim().Scan(); });
    return v.value_or(-1);
  }
  // The scan of a status reply.
  static int64_t Scan(const Reply& r) {
    // Gives -1 for a body that is not JSON or has no "scan", so a failed reply never looks like a
    // real scan.
    auto v = base::json::Parse(r.body);
    if (!v.has_value() || v->Find("scan") == nullptr) return -1;
    return static_cast<int64_t>(v->Find("scan")->Number());
  }

  std::unique_ptr<Server> srv_;
  std::unique_ptr<HttpServer> http_;
  uint16_t port_ = 0;
};

TEST_F(SimAPITest, CommandsAnswerTheStatus) {
  struct Case {
    std::string path, body;
    int status;
    std::string want;  // the whole body
  };
  // The cases run in order against one line, so the scan and speed carry over. The first step
  // makes the scan 1, and it stays 1 through the speed changes and lineReset. Only reset brings it
  // back to 0.
  const Case cases[] = {
      {"/api/sim/step", "", 200, "{\"running\":false,\"speed\":1,\"scan\":1,\"rev\":1}\n"},
      {"/api/sim/speed", "{\"speed\":10.0}", 200,
       "{\"running\":false,\"speed\":10,\"scan\":1,\"rev\":1}\n"},
      {"/api/sim/speed", "{\"speed\":3}", 400,
       "{\"error\":\"speed must be one of 1, 2, 5, 10 or 0 (max)\"}\n"},
      {"/api/sim/speed", "{}", 200, "{\"running\":false,\"speed\":0,\"scan\":1,\"rev\":1}\n"},
      {"/api/sim/speed", "{\"speed\":-0}", 200,
       "{\"running\":false,\"speed\":0,\"scan\":1,\"rev\":1}\n"},
      {"/api/sim/speed", "{\"speed\":1}", 200,
       "{\"running\":false,\"speed\":1,\"scan\":1,\"rev\":1}\n"},
      {"/api/sim/Run", "", 404, "{\"error\":\"no sim command \\\"Run\\\"\"}\n"},
      {"/api/sim/%3Cx%3E", "", 404, "{\"error\":\"no sim command \\\"\\u003cx\\u003e\\\"\"}\n"},
      {"/api/sim/lineReset", "", 200, "{\"running\":false,\"speed\":1,\"scan\":1,\"rev\":1}\n"},
      {"/api/sim/reset", "", 200, "{\"running\":false,\"speed\":1,\"scan\":0,\"rev\":1}\n"},
      {"/api/sim/pause", "", 200, "{\"running\":false,\"speed\":1,\"scan\":0,\"rev\":1}\n"},
      {"/api/operator", "{\"instance\":\"nope\",\"device\":0,\"on\":true}", 404,
       "{\"error\":\"no instance \\\"nope\\\"\"}\n"},
      {"/api/operator", "{\"instance\":\"ST1\",\"device\":0}", 400,
       "{\"error\":\"ST1 has no operator device 0\"}\n"},
      {"/api/operator", "{\"instance\":\"SRC1\",\"device\":-1}", 400,
       "{\"error\":\"SRC1 has no operator device -1\"}\n"},
      {"/api/watch", "{\"instance\":\"\"}", 200,
       "{\"instance\":\"\",\"fb\":\"\",\"pkg\":\"\",\"rows\":null}\n"},
      {"/api/watch", "{\"instance\":\"st1\"}", 404, "{\"error\":\"no instance \\\"st1\\\"\"}\n"},
  };
  for (const Case& c : cases) {
    Reply r = Post(c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body;
    EXPECT_EQ(r.body, c.want) << c.path << " " << c.body;
  }
  // A string where a number is expected is rejected by the JSON decoder, whose messages start with
  // "request body: ".
  Reply bad = Post("/api/sim/speed", "{\"speed\":\"10\"}");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body.rfind("{\"error\":\"request body: ", 0), 0u) << bad.body;
  Reply frac = Post("/api/operator", "{\"instance\":\"SRC1\",\"device\":1.5}");
  EXPECT_EQ(frac.status, 400);
}

// While running, step, state download and state upload all refuse with the same 409 message, but
// the replay is still served.
TEST_F(SimAPITest, RunningRefusesStepAndStateButNotReplay) {
  const auto t0 = Clock::now();
  Reply run = Post("/api/sim/run");
  ASSERT_EQ(run.status, 200);
  EXPECT_NE(run.body.find("\"running\":true"), std::string::npos);
  const std::string busy = "{\"error\":\"the simulation is running: pause it before editing\"}\n";
  Reply step = Post("/api/sim/step");
  EXPECT_EQ(step.status, 409);
  EXPECT_EQ(step.body, busy);
  Reply get = Get("/api/state");
  EXPECT_EQ(get.status, 409);
  EXPECT_EQ(get.body, busy);
  Reply post = Post("/api/state", "{\"format\":\"norv-state/1\"}");
  EXPECT_EQ(post.status, 409);
  EXPECT_EQ(Get("/api/replay").status, 200);
  // It runs: a few scans come (as slowly as a busy machine lets them), never more than the
  // clock has made due at speed 1 (a scan is 20 ms of plant time).
  EXPECT_TRUE(testing::Eventually([&] { return ScanNow() > 5; }));
  Reply pause = Post("/api/sim/pause");
  const double ms = MillisSince(t0);
  ASSERT_EQ(pause.status, 200);
  EXPECT_NE(pause.body.find("\"running\":false"), std::string::npos);
  EXPECT_GT(Scan(pause), 5);
  // At speed 1 a scan takes 20 ms, so at most elapsed/20 + 1 scans can have run. For example, 200
  // ms allows at most 11.
  EXPECT_LE(static_cast<double>(Scan(pause)), ms / 20 + 1) << ms << " ms";
}

// The press is taken at scan 0 and the line reset follows it. The next step records both in one
// event at scan 1. The second step adds no event, so the replay holds 2 scans and 1 event.
TEST_F(SimAPITest, OperatorPressIsReplayedAtTheScanThatTookIt) {
  // The source has an operator device (its start switch).
  Reply press = Post("/api/operator", "{\"instance\":\"SRC1\",\"device\":0,\"on\":false}");
  ASSERT_EQ(press.status, 200) << press.body;
  ASSERT_EQ(Post("/api/sim/lineReset").status, 200);
  Reply step = Post("/api/sim/step");
  ASSERT_EQ(step.status, 200);
  EXPECT_EQ(Scan(step), 1);
  ASSERT_EQ(Post("/api/sim/step").status, 200);
  Reply rp = Get("/api/replay");
  ASSERT_EQ(rp.status, 200);
  EXPECT_EQ(rp.Header("content-disposition"), "attachment; filename=\"replay.json\"");
  EXPECT_EQ(rp.Header("cache-control"), "no-store");
  sim::Replay r;
  ASSERT_TRUE(sim::DecodeReplay(rp.body, r).has_value()) << rp.body;
  EXPECT_EQ(r.Scans, 2);
  EXPECT_EQ(r.Seed, 1u);
  ASSERT_TRUE(r.Events.has_value());
  ASSERT_EQ(r.Events->size(), 1u);
  EXPECT_EQ((*r.Events)[0].Scan, 1);
  EXPECT_TRUE((*r.Events)[0].Inputs.LineReset);
  ASSERT_EQ((*r.Events)[0].Inputs.Ops.size(), 1u);
  // The project field of the replay is 64 characters long.
  EXPECT_EQ(r.Project.size(), 64u);
  // The replay is written with one-space indentation and no trailing newline, unlike the status
  // answers.
  EXPECT_EQ(rp.body.back(), '}');  // one-space indent, no final newline
  EXPECT_NE(rp.body.find("\n \"format\": \"norv-replay/1\""), std::string::npos);
  // After reset: no scans, no events, the cold start's fingerprint.
  ASSERT_EQ(Post("/api/sim/reset").status, 200);
  Reply cold = Get("/api/replay");
  sim::Replay c;
  ASSERT_TRUE(sim::DecodeReplay(cold.body, c).has_value());
  EXPECT_EQ(c.Scans, 0);
  ASSERT_TRUE(c.Events.has_value());
  EXPECT_TRUE(c.Events->empty());
  EXPECT_NE(cold.body.find("\"events\": []"), std::string::npos);
  // After reset, the replay's fingerprint is a fixed value that does not depend on the scans run
  // before the reset.
  EXPECT_EQ(c.Fingerprint, "cbf29ce484222325");
}

// Five steps, a dump, a reset and an upload of that dump bring the line back to scan 5. A second
// dump must match the first byte for byte. The file name carries the scan number. The replay stays
// refused after a restore until a reset.
TEST_F(SimAPITest, StateRoundTripAndReplayAfterRestore) {
  for (int i = 0; i < 5; ++i) ASSERT_EQ(Post("/api/sim/step").status, 200);
  Reply dump = Get("/api/state");
  ASSERT_EQ(dump.status, 200);
  EXPECT_EQ(dump.Header("content-disposition"), "attachment; filename=\"state-scan5.json\"");
  EXPECT_EQ(dump.Header("content-type"), "application/json");
  EXPECT_EQ(dump.body.back(), '}');
  ASSERT_EQ(Post("/api/sim/reset").status, 200);
  Reply up = Post("/api/state", dump.body);
  ASSERT_EQ(up.status, 200) << up.body;
  EXPECT_EQ(Scan(up), 5);
  Reply again = Get("/api/state");
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, dump.body);
  Reply rp = Get("/api/replay");
  EXPECT_EQ(rp.status, 409);
  EXPECT_EQ(rp.body, "{\"error\":\"no replay log after a state restore (reset first)\"}\n");
  ASSERT_EQ(Post("/api/sim/reset").status, 200);
  EXPECT_EQ(Get("/api/replay").status, 200);

  // A wrong format string is refused with 400. A matching format with a foreign signature is
  // refused with 422.
  Reply junk = Post("/api/state", "{\"format\":\"other/1\"}");
  EXPECT_EQ(junk.status, 400);
  EXPECT_EQ(junk.body, "{\"error\":\"state format \\\"other/1\\\", want \\\"norv-state/1\\\"\"}\n");
  Reply wrong = Post("/api/state", "{\"format\":\"norv-state/1\",\"signature\":\"1\"}");
  EXPECT_EQ(wrong.status, 422);
  EXPECT_EQ(wrong.body, "{\"error\":\"state belongs to another layout or package set\"}\n");
}

// After a watch request, the session's stats for that instance carry one value per watched row,
// the same count the watch answer listed.
TEST_F(SimAPITest, WatchAnswersRowsAndStatsCarryValues) {
  Reply w = Post("/api/watch", "{\"instance\":\"ST1\"}");
  ASSERT_EQ(w.status, 200);
  auto v = base::json::Parse(w.body);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->Find("instance")->Text().str(), "ST1");
  EXPECT_FALSE(v->Find("fb")->Text().str().empty());
  EXPECT_EQ(v->Find("pkg")->Text().str(), "FB_Straight");  // the package name
  ASSERT_TRUE(v->Find("rows")->IsArray());
  EXPECT_FALSE(v->Find("rows")->Items().empty());
  auto msg = srv_->Sess().Do<line::SlowMsg>(
      nullptr, [](line::Line& l) -> base::Result<line::SlowMsg> { return l.Stats(0); });
  ASSERT_TRUE(msg.has_value());
  ASSERT_TRUE(msg->Watch.has_value());
  EXPECT_EQ(msg->Watch->Instance, "ST1");
  EXPECT_EQ(msg->Watch->Values.size(), v->Find("rows")->Items().size());
}

// The scene body starts with the revision, then the scene object.
TEST_F(SimAPITest, SceneCarriesTheRevision) {
  Reply r = Get("/api/scene");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body.rfind("{\"rev\":1,\"scene\":{", 0), 0u);
}

// The ticks' exact cadence is the session's (SessionLoopTest.PublishesFramesAndStatsOnTheirTicks
// and WakesByItselfWhenItsClockSaysATickIsDue, on a clock of their own); here the events must
// reach the stream as they come. A busy machine
// delivers fewer (a stream keeps only the newest event of each name while its writer is
// behind), never more than the ticks in the time taken.
TEST_F(SimAPITest, StreamGetsFrameAndStatsAtOnceThenAtTheirCadence) {
  // The stream opens with its preamble, then one frame, then one stats event, in that order and
  // without waiting for a tick.
  testing::Client c(port_);
  c.Send(testing::Req("GET", "/api/stream", port_));
  std::string acc;
  ASSERT_TRUE(ReadUntil(c, acc, "event: stats")) << acc;
  size_t pre = acc.find(": ujo stream\nretry: 1000\n\n");
  size_t frame =
      acc.find("event: frame\ndata: {\"rev\":1,\"running\":false,\"speed\":1,\"frame\":{");
  size_t stats =
      acc.find("event: stats\ndata: {\"rev\":1,\"running\":false,\"speed\":1,\"rate\":0,");
  ASSERT_NE(pre, std::string::npos) << acc;
  ASSERT_NE(frame, std::string::npos) << acc;
  ASSERT_NE(stats, std::string::npos) << acc;
  EXPECT_LT(pre, frame);
  EXPECT_LT(frame, stats);
  // The open stream counts as exactly one subscriber.
  EXPECT_EQ(srv_->Sess().Subs().load(), 1);
  // Paused: statistics every 250 ms, a frame every 480 ms. Two of each may have been on their
  // way before the count began.
  acc.clear();
  // Paused cadence bounds: stats at most ms/250 + 2 and frames at most ms/480 + 2. For example,
  // 750 ms allows at most 5 stats and 3 frames.
  auto t0 = Clock::now();
  EXPECT_TRUE(ReadUntil(c, acc, [](const std::string& a) {
    return Count(a, "event: stats") >= 3 && Count(a, "event: frame") >= 1;
  })) << acc;
  double ms = MillisSince(t0);
  EXPECT_LE(static_cast<double>(Count(acc, "event: stats")), ms / 250 + 2) << ms << " ms";
  EXPECT_LE(static_cast<double>(Count(acc, "event: frame")), ms / 480 + 2) << ms << " ms";
  // Running: a frame every 40 ms.
  ASSERT_EQ(Post("/api/sim/run").status, 200);
  // Everything before the first running status is dropped, so only frames sent while running are
  // counted.
  ASSERT_TRUE(ReadUntil(c, acc, "\"running\":true"));
  acc.erase(0, acc.find("\"running\":true"));
  t0 = Clock::now();
  EXPECT_TRUE(
      ReadUntil(c, acc, [](const std::string& a) { return Count(a, "event: frame") >= 15; }));
  ms = MillisSince(t0);
  // Running frames come at most every 40 ms: 15 frames need about 520 ms or more, and at 600 ms no
  // more than 17 may arrive.
  EXPECT_LE(static_cast<double>(Count(acc, "event: frame")), ms / 40 + 2) << ms << " ms";
  // Once running, no paused status may appear in the stream.
  EXPECT_EQ(Count(acc, "\"running\":false"), 0u);
  // The client leaves: the count falls back to 0.
  c.Close();
  // Closing the client must bring the subscriber count back to 0.
  EXPECT_TRUE(testing::Eventually([&] { return srv_->Sess().Subs().load() == 0; }));
}

// Closing the server while a command holds the session answers the request queued behind it
// at once and ends the stream, so the transport's shutdown need not wait for either.
TEST_F(SimAPITest, ShutdownWithAStreamAndAHeldCommandIsQuick) {
  testing::Client c(port_);
  c.Send(testing::Req("GET", "/api/stream", port_));
  std::string acc;
  ASSERT_TRUE(ReadUntil(c, acc, "event: stats"));
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  // Holds the session thread inside a call for up to 60 s, until release is set, so later session
  // requests queue behind it.
  std::thread held([&] {
    (void)srv_->Sess().Do<int>(nullptr, [&](line::Line&) -> base::Result<int> {
      std::unique_lock lock(mu);
      entered = true;
      cv.notify_all();
      cv.wait_for(lock, std::chrono::seconds(60), [&] { return release; });
      return 1;
    });
  });
  // Sets release and joins the holder. It runs on every way out of the test, so the thread is
  // never destroyed while still joinable, which would end the process.
  auto let_go = [&] {
    {
      std::lock_guard lock(mu);
      release = true;
    }
    cv.notify_all();
    held.join();
  };
  {
    std::unique_lock lock(mu);
    // If the held call never starts within kPatience, the holder is released before failing, so no
    // thread is left waiting on the test's locals.
    if (!cv.wait_for(lock, kPatience, [&] { return entered; })) {
      lock.unlock();
      let_go();
      FAIL() << "the held command never ran";
    }
  }
  // Queued behind the held command (never run) before the session closes.
  testing::Client q(port_);
  q.Send(testing::Req("POST", "/api/sim/step", port_, "Content-Type: application/json\r\n", ""));
  // The step must be waiting in the session queue, not yet run, before the close.
  if (!testing::Eventually([&] { return srv_->Sess().Queued() == 1; })) {
    let_go();
    FAIL() << "the step was never queued";
  }
  auto t0 = Clock::now();
  // Closing the session answers the queued step at once with 503, even though the held call has
  // not returned.
  srv_->Close();
  Reply r = q.Read();
  EXPECT_EQ(r.status, 503);
  // Passes a 30 s deadline; the elapsed-time check below shows it was not used up.
  http_->Shutdown(std::chrono::seconds(30));
  // Without the answers and the stream's end, the held command (60 s) or the shutdown's
  // deadline (30 s) would be waited for.
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(10));
  // The zero-length chunk ends the chunked stream, and the server then closes the connection.
  EXPECT_TRUE(ReadUntil(c, acc, "0\r\n\r\n"));
  EXPECT_TRUE(c.Closed());
  let_go();
}

}  // namespace
}  // namespace norv::server
