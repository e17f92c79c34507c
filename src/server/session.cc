#include "server/session.h"

#include <algorithm>
#include <boost/stacktrace.hpp>
#include <cmath>
#include <exception>
#include <limits>

#include "base/floatfmt.h"
#include "base/format.h"
#include "base/json_write.h"
#include "server/log.h"
#include "st/access.h"

namespace norv::server {

namespace {

constexpr auto kPace = std::chrono::milliseconds(5);
constexpr auto kFrameTick = std::chrono::milliseconds(40);
constexpr auto kStatsTick = std::chrono::milliseconds(250);
constexpr auto kWakeBudget = std::chrono::milliseconds(12);
constexpr int64_t kMaxLagNS = 250000000;
constexpr int kWatchLimit = 32;
constexpr size_t kEventsSent = 50;

// Seconds of a duration as whole seconds plus the remaining nanoseconds / 1e9.
double Seconds(SteadyClock::duration d) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  int64_t whole = ns / 1000000000;
  int64_t rest = ns % 1000000000;
  return static_cast<double>(whole) + static_cast<double>(rest) / 1e9;
}

// Truncation toward zero, saturated into 64 bits (NaN gives 0).
int64_t TruncSat(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9.2e18) return std::numeric_limits<int64_t>::max();
  if (v <= -9.2e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

// A ticker deadline that fell due: fires once and moves past now.
void Rearm(Time& next, SteadyClock::duration period, Time now) {
  auto behind = (now - next) / period;
  next += period * (behind + 1);
}

std::vector<st::Row> WatchRows(const sim::Sim& s, int i) {
  const st::Instance& in = s.Instance(i);
  if (in.Type == nullptr) return {};
  return in.Type->Rows(kWatchLimit);
}

}  // namespace

const base::json::Fields<StatusMsg>& StatusMsg::JSONFields() {
  static const auto f = base::json::Fields<StatusMsg>("status")
                            .Field("running", &StatusMsg::Running)
                            .Field("speed", &StatusMsg::Speed)
                            .Field("scan", &StatusMsg::Scan)
                            .Field("rev", &StatusMsg::Rev)
                            .Field("fault", &StatusMsg::Fault, base::json::Rule::kWhenSet);
  return f;
}

const base::json::Fields<WatchVals>& WatchVals::JSONFields() {
  static const auto f = base::json::Fields<WatchVals>("watchVals")
                            .Field("instance", &WatchVals::Instance)
                            .Field("values", &WatchVals::Values);
  return f;
}

const base::json::Fields<SlowMsg>& SlowMsg::JSONFields() {
  using base::json::Rule;
  static const auto f = base::json::Fields<SlowMsg>("slowMsg")
                            .Field("rev", &SlowMsg::Rev)
                            .Field("running", &SlowMsg::Running)
                            .Field("speed", &SlowMsg::Speed)
                            .Field("rate", &SlowMsg::Rate)
                            .Field("stats", &SlowMsg::Stats)
                            .Field("thrAvg", &SlowMsg::ThrAvg)
                            .Field("thr60", &SlowMsg::Thr60)
                            .Field("table", &SlowMsg::Table)
                            .Field("events", &SlowMsg::Events)
                            .Field("eventCount", &SlowMsg::EventCount)
                            .Field("watch", &SlowMsg::Watch, Rule::kWhenPresent)
                            .Field("error", &SlowMsg::Error, Rule::kWhenSet)
                            .Field("replay", &SlowMsg::Replay);
  return f;
}

void RateMeter::Update(Time wall, int64_t scan_now) {
  if (wall - at < std::chrono::seconds(1)) return;
  factor = static_cast<double>(scan_now - scan) * sim::kCycleMS / 1000 / Seconds(wall - at);
  at = wall;
  scan = scan_now;
}

// ---- the state's operations (session thread) ----

base::Status State::SetLayout(layout::Layout l) {
  base::Result<std::shared_ptr<const layout::Built>> built = layout::Build(cat, l);
  if (!built.has_value()) return base::Fail(built.error());
  return Install(std::move(l), std::move(*built));
}

base::Status State::Install(layout::Layout l, std::shared_ptr<const layout::Built> built) {
  base::Result<std::unique_ptr<sim::Sim>> s = sim::Sim::New(built);
  if (!s.has_value()) return base::Fail(s.error());
  base::Result<scene::Scene> scn = scene::Build(**s);
  if (!scn.has_value()) return base::Fail(scn.error());
  auto shared = std::make_shared<const scene::Scene>(std::move(*scn));
  framer_ = std::make_unique<scene::Framer>(*shared);
  sc = std::move(shared);
  sim = std::move(*s);
  b = std::move(built);
  lay = std::move(l);
  ++rev;
  ColdReset();
  if (watched.has_value()) {
    std::string id = std::move(watched->id);
    watched.reset();
    int i = b->Index(id);
    if (i >= 0) watched = Watched{id, i, WatchRows(*sim, i)};
  }
  return {};
}

void State::ColdReset() {
  sim->Reset();
  running = false;
  pending = sim::Inputs{};
  inputs.clear();
  replayOK = true;
  thr.clear();
  lastErr.clear();
}

base::Result<project::Project> State::Project() const {
  auto l = std::make_shared<layout::Layout>(lay);
  base::Result<project::Project> p = project::New(name, cat, std::move(l));
  if (!p.has_value()) return p;
  p->Run.Seed = seed;
  p->Run.Speed = speed;
  return p;
}

StatusMsg State::Status() const {
  StatusMsg m;
  m.Running = running;
  m.Speed = speed;
  m.Scan = sim->Scan();
  m.Rev = rev;
  if (sim->Fault().has_value()) m.Fault = sim->Fault()->Message();
  return m;
}

base::Status State::Step() {
  sim::Inputs in = std::move(pending);
  pending = sim::Inputs{};
  if (!in.Ops.empty() || in.LineReset) inputs[sim->Scan() + 1] = in;
  base::Status s = sim->Step(in);
  if (!s.has_value()) {
    running = false;
    lastErr = s.error().Message();
    return s;
  }
  if (sim->Scan() % 50 == 0) {
    thr.push_back(ThrSample{sim->T(), sim->P().St.Sunk});
    if (thr.size() > kMaxSamples) thr.erase(thr.begin());
  }
  return {};
}

void State::StartPacer(Time now) {
  running = true;
  base = now;
  stepped = 0;
  rate = RateMeter{now, sim->Scan(), 0};
}

void State::Advance(const ClockFn& clock) {
  Time start = clock();
  if (speed != 0) {
    double elapsed = Seconds(start - base);
    int64_t due = TruncSat(elapsed * speed * 1000 / sim::kCycleMS);
    int64_t n = due - stepped;
    int64_t lag =
        TruncSat(static_cast<double>(sim::kCycleMS) * static_cast<double>(n) / speed * 1e6);
    if (lag > kMaxLagNS) {
      base = start;
      stepped = 0;
      n = 1;
    }
    for (; n > 0 && running; --n) {
      (void)Step();  // a failed scan has paused already
      ++stepped;
      if (n % 16 == 0 && clock() - start > kWakeBudget) break;
    }
  } else {
    while (running && clock() - start < kWakeBudget) {
      for (int i = 0; i < 16 && running; ++i) (void)Step();
    }
  }
  rate.Update(clock(), sim->Scan());
}

SlowMsg State::Slow() const {
  SlowMsg m;
  m.Stats = sim->Stats();
  m.Table = scene::Table(*sc, *sim);
  m.Rev = rev;
  m.Running = running;
  m.Speed = speed;
  m.Rate = running ? rate.factor : 0;
  if (sim->T() > 0) m.ThrAvg = static_cast<double>(sim->P().St.Sunk) / sim->T() * 3600;
  if (thr.size() >= 2 && thr.back().t > thr.front().t) {
    m.Thr60 = static_cast<double>(thr.back().sunk - thr.front().sunk) /
              (thr.back().t - thr.front().t) * 3600;
  }
  const std::vector<sim::Event>& log = sim->Log();
  size_t from = log.size() > kEventsSent ? log.size() - kEventsSent : 0;
  m.Events.assign(log.begin() + static_cast<std::ptrdiff_t>(from), log.end());
  m.EventCount = static_cast<int64_t>(log.size());
  if (watched.has_value() && static_cast<size_t>(watched->index) < b->Comps.size()) {
    WatchVals w;
    w.Instance = watched->id;
    const st::Instance& in = sim->Instance(watched->index);
    w.Values.reserve(watched->rows.size());
    for (const st::Row& r : watched->rows) w.Values.push_back(st::Format(in.Mem, r.Ref));
    m.Watch = std::move(w);
  }
  m.Error = lastErr;
  m.Replay = replayOK;
  return m;
}

// ---- the session ----

base::Result<std::unique_ptr<Session>> Session::New(std::string name, catalog::Catalog cat,
                                                    layout::Layout lay, ClockFn clock, Hub* hub) {
  std::unique_ptr<Session> s(new Session());
  s->clock_ = clock ? std::move(clock) : ClockFn([] { return SteadyClock::now(); });
  s->hub_ = hub;
  s->st_.sess_ = s.get();
  s->st_.name = std::move(name);
  s->st_.cat = std::move(cat);
  if (base::Status st = s->st_.SetLayout(std::move(lay)); !st.has_value()) {
    return base::Fail(st.error());
  }
  return s;
}

Session::~Session() {
  Close();
  if (thread_.joinable()) thread_.join();
}

void Session::Start() {
  std::lock_guard lock(mu_);
  if (closed_ || thread_.joinable()) return;
  thread_ = std::thread([this] { loop(); });
}

void Session::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  cv_.notify_all();
  for (Offer* o : waiting_) o->cv.notify_all();
}

base::Status Session::Guarded(std::string_view name, State* st, const std::function<void()>& op) {
  std::string what;
  try {
    op();
    return {};
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown exception";
  }
  Log(base::Sprintf("norv: internal error in %s: %v\n%s", name, what,
                    boost::stacktrace::to_string(boost::stacktrace::stacktrace())));
  base::Error err = HttpError(
      500,
      base::Sprintf("internal error in %s: %v (logged; the simulation is paused)", name, what));
  if (st != nullptr) {
    st->running = false;
    if (st->sim && !st->sim->Fault().has_value()) st->sim->Latch(err);
  }
  return base::Fail(std::move(err));
}

base::Status Session::offer(const std::shared_ptr<CancelToken>& token, std::shared_ptr<Offer> o) {
  uint64_t id = 0;
  if (token) {
    std::weak_ptr<Offer> weak = o;
    id = token->OnFire([this, weak] {
      std::lock_guard lock(mu_);
      if (auto p = weak.lock()) p->cv.notify_all();
    });
  }
  bool ok = false;
  {
    std::unique_lock lock(mu_);
    if (!closed_) {
      offers_.push_back(o);
      waiting_.insert(o.get());
      cv_.notify_all();
      o->cv.wait(lock, [&] { return o->done || closed_ || (token && token->Fired()); });
      ok = o->done;
      if (!o->taken) {
        auto it = std::find(offers_.begin(), offers_.end(), o);
        if (it != offers_.end()) offers_.erase(it);
      }
      waiting_.erase(o.get());
    }
  }
  if (token) token->Remove(id);
  if (!ok) return base::Fail(ErrCancelled());
  return {};
}

void Session::PublishNow(State& st) {
  publishFrame(st, 0, true);
  publishSlow(st, true);
}

void Session::publishFrame(State& st, int64_t count, bool force) {
  if (!force) {
    if (subs_.load(std::memory_order_acquire) <= 0) return;
    if (!st.running && count % 12 != 0) return;
  }
  base::Result<std::shared_ptr<const std::string>> frame = st.framer_->Publish(*st.sim);
  if (!frame.has_value()) {
    Log(base::Sprintf("norv: internal error in frame: %v", frame.error()));
    return;
  }
  std::string head =
      "{\"rev\":" + std::to_string(st.rev) +
      (st.running ? ",\"running\":true,\"speed\":" : ",\"running\":false,\"speed\":");
  base::AppendJSONNumber(head, st.speed);
  head += ",\"frame\":";
  hub_->TryPush(HubMsg{"frame", [head = std::move(head), f = std::move(*frame)] {
                         std::string out;
                         out.reserve(head.size() + f->size() + 1);
                         out += head;
                         out += *f;
                         out += '}';
                         return base::Result<std::string>(std::move(out));
                       }});
}

void Session::publishSlow(State& st, bool force) {
  if (!force && subs_.load(std::memory_order_acquire) <= 0) return;
  auto msg = std::make_shared<const SlowMsg>(st.Slow());
  hub_->TryPush(HubMsg{"stats", [msg] { return base::json::Encode(*msg, base::json::kCompact); }});
}

void Session::loop() {
  Time t0 = SteadyClock::now();
  Time next5 = t0 + kPace, next40 = t0 + kFrameTick, next250 = t0 + kStatsTick;
  int64_t ticks = 0;
  std::unique_lock lock(mu_);
  while (!closed_) {
    const bool fast = st_.running && st_.speed == 0;
    if (!fast) {
      Time until = std::min(next40, next250);
      if (st_.running) until = std::min(until, next5);
      cv_.wait_until(lock, until, [&] { return closed_ || !offers_.empty(); });
      if (closed_) break;
    }
    Time now = SteadyClock::now();
    bool stats_due = now >= next250, frame_due = now >= next40, pace_due = now >= next5;
    if (stats_due) Rearm(next250, kStatsTick, now);
    if (frame_due) Rearm(next40, kFrameTick, now);
    if (pace_due) Rearm(next5, kPace, now);
    std::shared_ptr<Offer> o;
    if (!offers_.empty()) {
      o = std::move(offers_.front());
      offers_.pop_front();
      o->taken = true;
    }
    lock.unlock();
    if (stats_due) (void)Guarded("stats", nullptr, [&] { publishSlow(st_, false); });
    if (frame_due) {
      ++ticks;
      (void)Guarded("frame", nullptr, [&] { publishFrame(st_, ticks, false); });
    }
    if (o) {
      o->run(st_);
      {
        std::lock_guard done(mu_);
        o->done = true;
      }
      o->cv.notify_all();  // after unlocking: the requester need not wait for the lock
    }
    bool advance = fast ? (!stats_due && !frame_due && !o) : (pace_due && st_.running);
    if (advance) (void)Guarded("simulation step", &st_, [&] { st_.Advance(clock_); });
    lock.lock();
  }
}

}  // namespace norv::server
