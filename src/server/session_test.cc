#include "server/session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "norvlib/shipped.h"
#include "server/sample.h"
#include "server/testclient.h"

namespace norv::server {
namespace {

using std::chrono::milliseconds;

using testing::kPatience;
// How long a held command waits for the test to let it go (a fault may keep the test from it).
constexpr auto kHold = std::chrono::seconds(60);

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

// The session's clock in a test: it moves only when the test moves it, or right after a reading
// the test has asked for.
class ManualClock {
 public:
  ClockFn Fn() {
    return [this] {
      const int64_t t = ns_.load();
      if (const int64_t d = after_read_.exchange(0); d != 0) {
        read_at_.store(SteadyClock::now());
        ns_ += d;
      }
      return Time{} + std::chrono::hours(1) + std::chrono::nanoseconds(t);
    };
  }
  void Add(SteadyClock::duration d) {
    ns_ += std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  }
  // The next reading gives the time as it stands and the clock moves on by d right after it;
  // ReadAt is the real (steady) time of that reading.
  void AddAfterNextRead(SteadyClock::duration d) {
    after_read_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
  }
  Time ReadAt() const { return read_at_.load(); }

 private:
  std::atomic<int64_t> ns_{0};
  std::atomic<int64_t> after_read_{0};
  std::atomic<Time> read_at_{};
};

// Moves the clock on by d and returns once the loop has done all that fell due by then: it takes
// a command in a turn that reads the moved clock at the latest and runs that turn's scans after
// the command, so the second command comes after them. A command that starts the pacing reads
// the clock after it has answered: a Move by 0 after it lets it do so before the clock moves.
void Move(ManualClock& clock, Session& s, SteadyClock::duration d) {
  clock.Add(d);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(OnSession(s, [](line::Line&) { return base::Result<bool>(true); }).has_value());
  }
}

// What the session published to the hub so far, in order: a marker pushed behind its messages
// comes out after them.
std::vector<std::string> Published(Hub& hub, Subscriber& sub) {
  std::vector<std::string> got;
  EXPECT_TRUE(hub.TryPush({"mark", [] { return base::Result<std::string>("0"); }}));
  for (auto end = SteadyClock::now() + kPatience; SteadyClock::now() < end;) {
    for (const EventText& t : sub.Take()) {
      if (t->starts_with("event: mark\n")) return got;
      got.push_back(*t);
    }
    std::this_thread::sleep_for(milliseconds(1));
  }
  ADD_FAILURE() << "the hub did not pass the marker on";
  return got;
}

// A session on a hand-moved clock whose loop has read its start, with one stream open.
struct StreamedLoop {
  StreamedLoop() {
    Move(clock, *s, milliseconds(0));
    sub = hub.Subscribe();
    s->Subs().store(1);
  }
  ManualClock clock;
  Hub hub;
  std::unique_ptr<Session> s = NewSession(hub, clock.Fn());
  std::shared_ptr<Subscriber> sub;
};

int64_t ScanOf(Session& s) {
  auto v = OnSession(s, [](line::Line& l) -> base::Result<int64_t> { return l.Sim().Scan(); });
  EXPECT_TRUE(v.has_value());
  return v.value_or(-1);
}

// The scans due at the speed since the run began, on the session's clock, never more: the clock
// moves 100 ms at a time, so that each step is within the 250 ms the pacing catches up. The rate
// the statistics report is measured on the same clock.
TEST(SessionLoopTest, PacesAtTheChosenSpeed) {
  struct Case {
    double speed;
    int64_t per_step;  // scans due in 100 ms: 100 / 20 x speed
    std::string rate;
  };
  const Case cases[] = {{1, 5, "\"rate\":1,"}, {2, 10, "\"rate\":2,"}, {10, 50, "\"rate\":10,"}};
  ManualClock clock;
  Hub hub;
  auto s = NewSession(hub, clock.Fn());
  auto sub = hub.Subscribe();
  for (const Case& c : cases) {
    ASSERT_TRUE(OnSession(*s, [&](line::Line& l) -> base::Result<bool> {
                  l.Pause();
                  l.Reset();
                  if (auto r = l.SetSpeed(c.speed); !r) return base::Fail(r.error());
                  if (auto r = l.Run(); !r) return base::Fail(r.error());
                  return true;
                }).has_value());
    Move(clock, *s, milliseconds(0));
    EXPECT_EQ(ScanOf(*s), 0) << c.speed;
    for (int64_t step = 1; step <= 10; ++step) {
      Move(clock, *s, milliseconds(100));
      ASSERT_EQ(ScanOf(*s), step * c.per_step) << c.speed << " after " << step * 100 << " ms";
    }
    (void)Published(hub, *sub);
    ASSERT_TRUE(OnSession(*s, [&](line::Line&) {
                  s->PublishNow();
                  return base::Result<bool>(true);
                }).has_value());
    std::vector<std::string> got = Published(hub, *sub);
    ASSERT_EQ(got.size(), 2u) << c.speed;
    EXPECT_TRUE(got[1].starts_with("event: stats\n")) << got[1].substr(0, 80);
    EXPECT_NE(got[1].find(c.rate), std::string::npos) << got[1].substr(0, 120);
  }
  // 400 ms at once is more than 250 ms behind: one scan, and the pacing starts again from there,
  // that scan counted as due.
  const int64_t before = ScanOf(*s);
  Move(clock, *s, milliseconds(400));
  EXPECT_EQ(ScanOf(*s), before + 1);
  Move(clock, *s, milliseconds(100));
  EXPECT_EQ(ScanOf(*s), before + 50);
}

// With a stream open, a frame goes out on every 40 ms tick while the line runs and on every 12th
// while it is paused, the statistics on every 250 ms tick; with none open, nothing. Frames carry
// the scan they were taken at, before the scans of their tick.
TEST(SessionLoopTest, PublishesFramesAndStatsOnTheirTicks) {
  StreamedLoop loop;
  auto& [clock, hub, s, sub] = loop;
  std::vector<int64_t> frame_scans;
  // One letter per 40 ms of the clock: nothing, a frame, statistics, or both.
  auto steps = [&](int n) {
    std::string out;
    for (int i = 0; i < n; ++i) {
      Move(clock, *s, milliseconds(40));
      bool frame = false, stats = false;
      for (const std::string& t : Published(hub, *sub)) {
        if (t.starts_with("event: stats\n")) stats = true;
        if (!t.starts_with("event: frame\n")) continue;
        frame = true;
        const std::string_view key = "\"frame\":{\"scan\":";
        size_t at = t.find(key);
        EXPECT_NE(at, std::string::npos) << t.substr(0, 120);
        if (at != std::string::npos) frame_scans.push_back(std::atoll(t.c_str() + at + key.size()));
      }
      out += frame && stats ? 'b' : frame ? 'f' : stats ? 's' : '.';
    }
    return out;
  };
  // Paused, from the loop's start: statistics at 280, 520, 760 and 1000 ms, frames at the 12th
  // and 24th tick (480, 960 ms).
  EXPECT_EQ(steps(25), "......s....fs.....s....fs");
  ASSERT_TRUE(
      OnSession(*s, [](line::Line& l) { return base::Result<bool>(l.Run().has_value()); }).value());
  // The pacing starts on the clock read after the command has answered: before it moves.
  Move(clock, *s, milliseconds(0));
  frame_scans.clear();
  // Running at speed 1 from 1000 ms: a frame every tick, 2 scans apart.
  EXPECT_EQ(steps(25), "ffffffbfffffbfffffbfffffb");
  std::vector<int64_t> want;
  for (int64_t i = 0; i < 25; ++i) want.push_back(2 * i);
  EXPECT_EQ(frame_scans, want);
  s->Subs().store(0);
  EXPECT_EQ(steps(25), std::string(25, '.'));
}

// Left alone, with no command to wake it, the loop wakes by itself when its clock says a tick is
// due: it waits as long as the clock said was left. Its first reading after a command (the line
// paused) reckons that wait; here that reading finds 40 ms left to a frame and a statistics tick,
// and the clock moves on by them right after it. The statistics come about 40 ms of real time
// later; a loop waiting 8 times too long would take 320 ms every time. One of ten tries within
// 160 ms is enough: a busy machine may be late to wake a thread.
TEST(SessionLoopTest, WakesByItselfWhenItsClockSaysATickIsDue) {
  StreamedLoop loop;
  auto& [clock, hub, s, sub] = loop;
  std::vector<double> took_ms;
  for (int i = 0; i < 10; ++i) {
    // 40 ms before both ticks: they fall together every 1000 ms, and the last try left the
    // clock on such a time.
    Move(clock, *s, milliseconds(960));
    (void)Published(hub, *sub);
    ASSERT_TRUE(OnSession(*s, [&](line::Line&) {
                  clock.AddAfterNextRead(milliseconds(40));
                  return base::Result<bool>(true);
                }).has_value());
    Time came{};
    ASSERT_TRUE(testing::Eventually([&] {
      for (const EventText& t : sub->Take()) {
        if (t->starts_with("event: stats\n")) came = SteadyClock::now();
      }
      return came != Time{};
    })) << "no statistics after the clock moved on";
    took_ms.push_back(std::chrono::duration<double, std::milli>(came - clock.ReadAt()).count());
    if (took_ms.back() < 160) break;
  }
  EXPECT_LT(*std::min_element(took_ms.begin(), took_ms.end()), 160)
      << ::testing::PrintToString(took_ms) << " ms";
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
      cv.wait_for(lock, kHold, [&] { return release; });
      finished = true;
      cv.notify_all();
      return 1;
    });
    EXPECT_FALSE(r.has_value());
    EXPECT_NE(r.error().As<CancelledTag>(), nullptr);
  });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, kPatience, [&] { return entered; }));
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
  EXPECT_TRUE(testing::Eventually([&] { return s->Queued() == 1; })) << "never queued";
  auto t0 = SteadyClock::now();
  tok->Fire();
  tok2->Fire();
  requester.join();
  second.join();
  // Answered at once: else the requester would wait for the command, held kHold.
  EXPECT_LT(SteadyClock::now() - t0, std::chrono::seconds(10));
  {
    std::unique_lock lock(mu);
    EXPECT_FALSE(finished);
    release = true;
    cv.notify_all();
    ASSERT_TRUE(cv.wait_for(lock, kPatience, [&] { return finished; }));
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
      cv.wait_for(lock, kHold, [&] { return release; });
      return 1;
    });
    EXPECT_FALSE(r.has_value());
    std::lock_guard lock(mu);
    answered = true;
    cv.notify_all();
  });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, kPatience, [&] { return entered; }));
  }
  // A second request waits untaken behind the held one, answered by the close. It is asked
  // without a thread that waits for it, so that a close that leaves it waiting, or drops it
  // unanswered, fails the test within its bound instead of hanging it.
  struct Answer {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<base::Result<int>> got;
    std::atomic<bool> ran{false};
  };
  auto queued = std::make_shared<Answer>();
  s->Ask<int>(
      nullptr,
      [queued](line::Line&) -> base::Result<int> {
        queued->ran = true;
        return 2;
      },
      [queued](base::Result<int> r) {
        std::lock_guard lock(queued->mu);
        queued->got.emplace(std::move(r));
        queued->cv.notify_all();
      });
  EXPECT_TRUE(testing::Eventually([&] { return s->Queued() == 1; })) << "never queued";
  s->Close();
  {
    std::unique_lock lock(queued->mu);
    if (queued->cv.wait_for(lock, kPatience, [&] { return queued->got.has_value(); })) {
      EXPECT_TRUE(!queued->got->has_value() && queued->got->error().As<CancelledTag>() != nullptr)
          << "the queued requester was not answered ErrCancelled";
    } else {
      ADD_FAILURE() << "the close left the queued requester waiting";
    }
  }
  {
    // The requester of the running command is answered while the command still runs.
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, kPatience, [&] { return answered; }));
    release = true;
    cv.notify_all();
  }
  held.join();
  EXPECT_FALSE(queued->ran) << "a command not taken before the close ran";
  auto late = OnSession(*s, [](line::Line&) -> base::Result<int> { return 3; });
  EXPECT_FALSE(late.has_value());
}

}  // namespace
}  // namespace norv::server
