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

std::unique_ptr<Session> NewSession(Hub& hub, ClockFn clock = nullptr) {
  auto cat = norvlib::ShippedProfile("default");
  EXPECT_TRUE(cat.has_value());
  auto lay = Sample();
  EXPECT_TRUE(lay.has_value());
  auto s = Session::New("sample", std::move(*cat), std::move(*lay), std::move(clock), &hub);
  EXPECT_TRUE(s.has_value()) << s.error().Message();
  (*s)->Start();
  return std::move(*s);
}

template <class F>
auto OnSession(Session& s, F&& fn) {
  using T = typename std::invoke_result_t<F, State&>::value_type;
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

TEST(SessionTest, InstallRaisesRevAndColdResetsKeepingTheWatch) {
  Hub hub;
  auto s = NewSession(hub);
  auto r = OnSession(*s, [](State& st) -> base::Result<int64_t> {
    int64_t rev = st.rev;
    st.watched = Watched{"ST9", 0, {}};
    st.speed = 5;
    if (auto e = st.Step(); !e) return base::Fail(e.error());
    st.pending.LineReset = true;
    layout::Layout l = st.lay;
    l.Insts().erase(l.Insts().begin());  // SRC1 goes: ST9 moves to index 19
    if (auto e = st.SetLayout(l); !e) return base::Fail(e.error());
    EXPECT_EQ(st.rev, rev + 1);
    EXPECT_EQ(st.sim->Scan(), 0);
    EXPECT_FALSE(st.running);
    EXPECT_FALSE(st.pending.LineReset);
    EXPECT_EQ(st.speed, 5);
    EXPECT_TRUE(st.watched.has_value());
    EXPECT_EQ(st.watched->index, 19);
    EXPECT_FALSE(st.watched->rows.empty());
    // A layout that does not build changes nothing.
    layout::Layout bad = st.lay;
    bad.Insts()[0].Type = "nope";
    EXPECT_FALSE(st.SetLayout(bad).has_value());
    EXPECT_EQ(st.rev, rev + 1);
    EXPECT_EQ(st.lay.Insts().size(), 20u);
    // A watched ID that is gone is dropped.
    l = st.lay;
    l.Insts().pop_back();
    if (auto e = st.SetLayout(l); !e) return base::Fail(e.error());
    EXPECT_FALSE(st.watched.has_value());
    return st.rev;
  });
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(*r, 3);
}

TEST(SessionTest, StepRecordsInputsAndKeepsTheNewest61Samples) {
  Hub hub;
  auto s = NewSession(hub);
  auto r = OnSession(*s, [](State& st) -> base::Result<bool> {
    st.pending.Ops.push_back(sim::OpEvent{0, 0, true});
    st.pending.LineReset = true;
    EXPECT_TRUE(st.Step().has_value());
    EXPECT_TRUE(st.Step().has_value());  // nothing pending: not recorded
    EXPECT_EQ(st.inputs.size(), 1u);
    EXPECT_TRUE(st.inputs.at(1).LineReset);
    EXPECT_EQ(st.inputs.at(1).Ops.size(), 1u);
    for (int i = 2; i < 49; ++i) EXPECT_TRUE(st.Step().has_value());
    EXPECT_TRUE(st.thr.empty());
    EXPECT_TRUE(st.Step().has_value());  // scan 50
    EXPECT_EQ(st.thr.size(), 1u);
    EXPECT_EQ(st.Slow().Thr60, 0);
    for (int i = 0; i < 61 * 50; ++i) EXPECT_TRUE(st.Step().has_value());
    EXPECT_EQ(st.thr.size(), 61u);
    EXPECT_NEAR(st.thr.front().t, 2.0, 1e-9);  // the sample at 1 s went
    SlowMsg m = st.Slow();
    EXPECT_GT(m.ThrAvg, 0);
    EXPECT_GE(m.Thr60, 0);
    EXPECT_LE(m.Events.size(), 50u);
    EXPECT_FALSE(m.Watch.has_value());
    st.ColdReset();
    m = st.Slow();
    EXPECT_TRUE(m.Events.empty());
    EXPECT_EQ(m.EventCount, 0);
    EXPECT_EQ(m.Rate, 0);
    EXPECT_TRUE(st.inputs.empty());
    EXPECT_TRUE(st.thr.empty());
    auto text = base::json::Encode(m, base::json::kCompact);
    EXPECT_TRUE(text.has_value());
    EXPECT_NE(text->find("\"events\":[]"), std::string::npos);
    EXPECT_EQ(text->find("\"error\""), std::string::npos);
    EXPECT_EQ(text->find("\"watch\""), std::string::npos);
    return true;
  });
  ASSERT_TRUE(r.has_value()) << r.error().Message();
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
  Hub hub;
  FakeClock fc;
  auto s = NewSession(hub);
  for (const Case& c : cases) {
    auto r = OnSession(*s, [&](State& st) -> base::Result<bool> {
      st.ColdReset();
      st.speed = c.speed;
      st.StartPacer(fc.now - c.elapsed);
      st.stepped = c.stepped;
      Time base_before = st.base;
      st.Advance(fc.Fn());
      EXPECT_EQ(st.sim->Scan(), c.want_scans) << c.speed << " " << c.elapsed.count();
      EXPECT_EQ(st.stepped, c.want_stepped) << c.speed << " " << c.elapsed.count();
      if (c.want_scans == 1 && c.elapsed >= milliseconds(260)) {
        EXPECT_EQ(st.base, fc.now);  // rebased to the wake-up
      } else {
        EXPECT_EQ(st.base, base_before);
      }
      st.running = false;
      return true;
    });
    ASSERT_TRUE(r.has_value());
  }
}

TEST(PacerTest, StopsAfter12msCheckedEvery16Scans) {
  Hub hub;
  FakeClock fc;
  fc.per_read = std::chrono::microseconds(500);
  auto s = NewSession(hub);
  auto r = OnSession(*s, [&](State& st) -> base::Result<bool> {
    // 120 scans due at 10x (240 ms behind). Every clock reading moves it 4 ms: the readings
    // after scans 9, 25, 41 and 57 (n = 112, 96, 80, 64) see 4, 8, 12 and 16 ms.
    fc.per_read = milliseconds(4);
    st.speed = 10;
    st.StartPacer(fc.now - milliseconds(240));
    st.Advance(fc.Fn());
    EXPECT_EQ(st.sim->Scan(), 57);
    EXPECT_EQ(st.stepped, 57);
    st.running = false;
    st.ColdReset();
    // Speed 0: batches of 16 until 12 ms have passed; readings at 5, 10 (go on), 15 (stop).
    st.speed = 0;
    st.StartPacer(fc.now);
    fc.per_read = milliseconds(5);
    st.Advance(fc.Fn());
    EXPECT_EQ(st.sim->Scan(), 32);
    EXPECT_EQ(st.stepped, 0);
    st.running = false;
    return true;
  });
  ASSERT_TRUE(r.has_value());
}

TEST(SessionLoopTest, PacesAtTheChosenSpeed) {
  Hub hub;
  auto s = NewSession(hub);
  auto started = OnSession(*s, [&](State& st) -> base::Result<Time> {
    st.speed = 2;
    st.StartPacer(s->Now());
    return st.base;
  });
  ASSERT_TRUE(started.has_value());
  std::this_thread::sleep_for(milliseconds(1000));
  struct At {
    Time t;
    int64_t scan;
  };
  auto stopped = OnSession(*s, [&](State& st) -> base::Result<At> {
    st.running = false;
    return At{s->Now(), st.sim->Scan()};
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

TEST(SessionTest, UnexpectedFailurePausesLatchesAndAnswers500) {
  Hub hub;
  auto s = NewSession(hub);
  auto r = OnSession(*s, [](State& st) -> base::Result<int> {
    st.running = true;
    throw std::out_of_range("index 7");
  });
  ASSERT_FALSE(r.has_value());
  const HttpStatus* code = r.error().As<HttpStatus>();
  ASSERT_NE(code, nullptr);
  EXPECT_EQ(code->code, 500);
  EXPECT_EQ(r.error().Message(),
            "internal error in request: index 7 (logged; the simulation is paused)");
  auto after = OnSession(*s, [](State& st) -> base::Result<StatusMsg> {
    EXPECT_FALSE(st.running);
    base::Status step = st.Step();
    EXPECT_FALSE(step.has_value());
    if (!step) {
      EXPECT_NE(step.error().As<HttpStatus>(), nullptr);  // a later step answers 500 too
    }
    return st.Status();
  });
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->Fault, "internal error in request: index 7 (logged; the simulation is paused)");
  auto reset = OnSession(*s, [](State& st) -> base::Result<StatusMsg> {
    st.ColdReset();
    return st.Status();
  });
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
    auto r = s->Do<int>(tok, [&](State&) -> base::Result<int> {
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
    auto r = s->Do<int>(tok2, [&](State&) -> base::Result<int> {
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
  auto next = OnSession(*s, [](State& st) -> base::Result<int64_t> { return st.rev; });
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
    auto r = s->Do<int>(nullptr, [&](State&) -> base::Result<int> {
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
    auto r = s->Do<int>(nullptr, [](State&) -> base::Result<int> { return 2; });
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
  auto late = OnSession(*s, [](State&) -> base::Result<int> { return 3; });
  EXPECT_FALSE(late.has_value());
}

}  // namespace
}  // namespace norv::server
