#include "server/session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "norvlib/shipped.h"
#include "server/sample.h"

namespace norv::server {
namespace {

using std::chrono::milliseconds;

line::Line SampleLine() {
  auto cat = norvlib::ShippedProfile("default");
  EXPECT_TRUE(cat.has_value());
  auto lay = Sample();
  EXPECT_TRUE(lay.has_value());
  auto l = line::Line::Open("sample", std::move(*cat), std::move(*lay));
  EXPECT_TRUE(l.has_value()) << l.error().Message();
  return std::move(*l);
}

std::unique_ptr<Session> NewSession(Hub& hub, ClockFn clock = nullptr) {
  auto s = Session::New(SampleLine(), std::move(clock), &hub);
  s->Start();
  return s;
}

template <class F>
auto OnSession(Session& s, F&& fn) {
  using T = typename std::invoke_result_t<F, line::Line&>::value_type;
  return s.Do<T>(nullptr, std::forward<F>(fn));
}

TEST(SampleTest, BuildsOnTheDefaultProfile) {
  auto cat = norvlib::ShippedProfile("default");
  ASSERT_TRUE(cat.has_value());
  auto lay = Sample();
  ASSERT_TRUE(lay.has_value()) << lay.error().Message();
  std::map<std::string, int> types;
  for (const auto& in : lay->Insts()) ++types[in.Type];
  for (const auto& sys : lay->Systems) ++types[sys.Type];
  EXPECT_EQ(types["straight"], 8);
  EXPECT_EQ(types["curve"], 5);
  EXPECT_EQ(types["sink"], 3);
  EXPECT_EQ(types["wcs"], 1);
  auto b = layout::Build(*cat, *lay);
  ASSERT_TRUE(b.has_value()) << b.error().Message();
  EXPECT_EQ((*b)->Comps.size(), 21u);
  EXPECT_TRUE((*b)->Errors.empty());
  auto sim = sim::Sim::New(*b);
  ASSERT_TRUE(sim.has_value()) << sim.error().Message();
  ASSERT_TRUE((*sim)->Run(3000).has_value());
  EXPECT_GT((*sim)->P().St.Sunk, 0);
}

// A clock the test moves by hand; every reading may add a step (for the 12 ms checks).
struct FakeClock {
  Time now = Time{} + std::chrono::hours(1);
  SteadyClock::duration per_read{};
  ClockFn Fn() {
    return [this] {
      Time t = now;
      now += per_read;
      return t;
    };
  }
};

TEST(PacerTest, RunsTheScansDueAndGivesUpWhenFarBehind) {
  struct Case {
    double speed;
    milliseconds elapsed;
    int64_t stepped;
    int64_t want_scans;  // run by this wake-up
    int64_t want_stepped;
  };
  const Case cases[] = {
      {1, milliseconds(100), 0, 5, 5},    // 100 ms at 1x: 5 scans
      {2, milliseconds(100), 0, 10, 10},  // due = 0.1 s x 2 x 1000 / 20
      {2, milliseconds(1000), 90, 10, 100}, {10, milliseconds(10), 0, 5, 5},
      {1, milliseconds(19), 0, 0, 0},     // truncated
      {1, milliseconds(100), 5, 0, 5},    // never ahead of the due count
      {1, milliseconds(2000), 0, 1, 1},   // 100 scans = 2 s behind: rebased, one scan
      {5, milliseconds(260), 0, 1, 1},    // 65 scans = 260 ms at 5x: too far behind
      {5, milliseconds(240), 0, 60, 60},  // 60 scans = 240 ms: caught up
  };
  FakeClock fc;
  line::Line l = SampleLine();
  for (const Case& c : cases) {
    l.Reset();
    ASSERT_TRUE(l.SetSpeed(c.speed).has_value());
    ASSERT_TRUE(l.Run().has_value());
    Pacer p;
    p.Start(fc.now - c.elapsed, l);
    p.stepped = c.stepped;
    Time base_before = p.base;
    p.Advance(l, fc.Fn());
    EXPECT_EQ(l.Sim().Scan(), c.want_scans) << c.speed << " " << c.elapsed.count();
    EXPECT_EQ(p.stepped, c.want_stepped) << c.speed << " " << c.elapsed.count();
    if (c.want_scans == 1 && c.elapsed >= milliseconds(260)) {
      EXPECT_EQ(p.base, fc.now);  // rebased to the wake-up
    } else {
      EXPECT_EQ(p.base, base_before);
    }
    l.Pause();
  }
}

TEST(PacerTest, StopsAfter12msCheckedEvery16Scans) {
  FakeClock fc;
  line::Line l = SampleLine();
  // 120 scans due at 10x (240 ms behind). Every clock reading moves it 4 ms: the readings
  // after scans 9, 25, 41 and 57 (n = 112, 96, 80, 64) see 4, 8, 12 and 16 ms.
  fc.per_read = milliseconds(4);
  ASSERT_TRUE(l.SetSpeed(10).has_value());
  ASSERT_TRUE(l.Run().has_value());
  Pacer p;
  p.Start(fc.now - milliseconds(240), l);
  p.Advance(l, fc.Fn());
  EXPECT_EQ(l.Sim().Scan(), 57);
  EXPECT_EQ(p.stepped, 57);
  l.Reset();
  // Speed 0: batches of 16 until 12 ms have passed; readings at 5, 10 (go on), 15 (stop).
  ASSERT_TRUE(l.SetSpeed(0).has_value());
  ASSERT_TRUE(l.Run().has_value());
  p.Start(fc.now, l);
  fc.per_read = milliseconds(5);
  p.Advance(l, fc.Fn());
  EXPECT_EQ(l.Sim().Scan(), 32);
  EXPECT_EQ(p.stepped, 0);
}

TEST(SessionLoopTest, PacesAtTheChosenSpeed) {
  Hub hub;
  auto s = NewSession(hub);
  auto started = OnSession(*s, [&](line::Line& l) -> base::Result<Time> {
    if (auto r = l.SetSpeed(2); !r) return base::Fail(r.error());
    if (auto r = l.Run(); !r) return base::Fail(r.error());
    return s->Now();  // the pacing starts right after this command
  });
  ASSERT_TRUE(started.has_value());
  std::this_thread::sleep_for(milliseconds(1000));
  struct At {
    Time t;
    int64_t scan;
  };
  auto stopped = OnSession(*s, [&](line::Line& l) -> base::Result<At> {
    l.Pause();
    return At{s->Now(), l.Sim().Scan()};
  });
  ASSERT_TRUE(stopped.has_value());
  double secs = std::chrono::duration<double>(stopped->t - *started).count();
  // 100 scans per second at 2x, never ahead of the due count.
  EXPECT_LE(stopped->scan, static_cast<int64_t>(secs * 100) + 1);
  EXPECT_GE(static_cast<double>(stopped->scan), 0.9 * secs * 100);
}

TEST(RateMeterTest, MeasuresOverAtLeastOneSecond) {
  RateMeter m{Time{} + std::chrono::seconds(10), 100, 0};
  m.Update(Time{} + std::chrono::seconds(10) + milliseconds(999), 200);
  EXPECT_EQ(m.factor, 0);
  EXPECT_EQ(m.scan, 100);
  m.Update(Time{} + std::chrono::seconds(12), 300);
  EXPECT_EQ(m.factor, 2.0);  // 200 scans x 20 ms in 2 s
  EXPECT_EQ(m.scan, 300);
}

TEST(SessionTest, RefusalsAnswerTheirStatus) {
  struct Case {
    base::Error err;
    int status;  // 0: no status of its own (422 by WriteErr)
  } cases[] = {
      {line::ErrRunning(), 409},
      {line::Refuse(line::Why::kInvalid, "x"), 400},
      {line::Refuse(line::Why::kNotFound, "x"), 404},
      {line::Refuse(line::Why::kConflict, "x"), 409},
      {base::Error("plain"), 0},
      {HttpError(500, "inner"), 500},
  };
  for (const Case& c : cases) {
    base::Error e = AsHTTP(c.err);
    EXPECT_EQ(e.Message(), c.err.Message());
    const HttpStatus* h = e.As<HttpStatus>();
    EXPECT_EQ(h != nullptr ? h->code : 0, c.status) << c.err.Message();
  }
}

TEST(SessionTest, UnexpectedFailurePausesLatchesAndAnswers500) {
  Hub hub;
  auto s = NewSession(hub);
  auto r = OnSession(*s, [](line::Line& l) -> base::Result<int> {
    (void)l.Run();
    throw std::out_of_range("index 7");
  });
  ASSERT_FALSE(r.has_value());
  const HttpStatus* code = r.error().As<HttpStatus>();
  ASSERT_NE(code, nullptr);
  EXPECT_EQ(code->code, 500);
  EXPECT_EQ(r.error().Message(),
            "internal error in request: index 7 (logged; the simulation is paused)");
  auto after = OnSession(*s, [](line::Line& l) -> base::Result<line::StatusMsg> {
    EXPECT_FALSE(l.Running());
    auto step = l.Step();
    EXPECT_FALSE(step.has_value());
    if (!step) {
      EXPECT_NE(step.error().As<HttpStatus>(), nullptr);  // a later step answers 500 too
    }
    return l.Status();
  });
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->Fault, "internal error in request: index 7 (logged; the simulation is paused)");
  auto reset =
      OnSession(*s, [](line::Line& l) -> base::Result<line::StatusMsg> { return l.Reset(); });
  ASSERT_TRUE(reset.has_value());
  EXPECT_TRUE(reset->Fault.empty());
}

TEST(SessionTest, CancelledRequesterLeavesAndTheCommandRunsToItsEnd) {
  Hub hub;
  auto s = NewSession(hub);
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false, finished = false, second_ran = false;
  auto tok = std::make_shared<CancelToken>();
  std::thread requester([&] {
    auto r = s->Do<int>(tok, [&](line::Line&) -> base::Result<int> {
      std::unique_lock lock(mu);
      entered = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
      finished = true;
      cv.notify_all();
      return 1;
    });
    EXPECT_FALSE(r.has_value());
    EXPECT_NE(r.error().As<CancelledTag>(), nullptr);
  });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return entered; }));
  }
  // A second request waits untaken behind the held one; its token fires: it never runs.
  auto tok2 = std::make_shared<CancelToken>();
  std::thread second([&] {
    auto r = s->Do<int>(tok2, [&](line::Line&) -> base::Result<int> {
      second_ran = true;
      return 2;
    });
    EXPECT_FALSE(r.has_value());
  });
  std::this_thread::sleep_for(milliseconds(20));
  auto t0 = SteadyClock::now();
  tok->Fire();
  tok2->Fire();
  requester.join();
  second.join();
  EXPECT_LT(SteadyClock::now() - t0, milliseconds(100));
  {
    std::unique_lock lock(mu);
    EXPECT_FALSE(finished);
    release = true;
    cv.notify_all();
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return finished; }));
  }
  auto next = OnSession(*s, [](line::Line& l) -> base::Result<int64_t> { return l.Rev(); });
  ASSERT_TRUE(next.has_value());
  EXPECT_FALSE(second_ran);
}

TEST(SessionTest, CloseAnswersWaitingRequestersAtOnce) {
  Hub hub;
  auto s = NewSession(hub);
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false, answered = false;
  std::thread held([&] {
    auto r = s->Do<int>(nullptr, [&](line::Line&) -> base::Result<int> {
      std::unique_lock lock(mu);
      entered = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
      return 1;
    });
    EXPECT_FALSE(r.has_value());
    std::lock_guard lock(mu);
    answered = true;
    cv.notify_all();
  });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return entered; }));
  }
  std::thread queued([&] {
    auto r = s->Do<int>(nullptr, [](line::Line&) -> base::Result<int> { return 2; });
    EXPECT_FALSE(r.has_value());
    EXPECT_NE(r.error().As<CancelledTag>(), nullptr);
  });
  std::this_thread::sleep_for(milliseconds(20));
  s->Close();
  queued.join();
  {
    // The requester of the running command is answered while the command still runs.
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return answered; }));
    release = true;
    cv.notify_all();
  }
  held.join();
  auto late = OnSession(*s, [](line::Line&) -> base::Result<int> { return 3; });
  EXPECT_FALSE(late.has_value());
}

}  // namespace
}  // namespace norv::server
