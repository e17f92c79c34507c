/*
 * Runs the line on one session thread that serves queued commands, paces the simulation and
 * publishes to the hub. Handler threads queue an Offer under mu_ and wake loop through cv_. Each
 * wake, loop takes at most one offer and runs it on the line, fires the frame and stats tickers
 * that fell due, and lets the Pacer advance the line. The Pacer turns elapsed clock time times
 * speed into a count of scans, while speed 0 runs scans back to back within a time budget. A
 * cancel token can pull an untaken offer from the queue, and Close answers every offer still
 * waiting. Work outside the queue runs under Guarded, which logs an exception and, for the
 * simulation step, halts the line.
 */
#include "server/session.h"

#include <algorithm>
#include <boost/stacktrace.hpp>
#include <cmath>
#include <exception>
#include <limits>
#include <vector>

#include "base/format.h"
#include "base/json_write.h"
#include "server/log.h"

namespace norv::server {

namespace {

// Time between pacing wakes while the line runs at a set speed.
constexpr auto kPace = std::chrono::milliseconds(5);
constexpr auto kFrameTick = std::chrono::milliseconds(40);
constexpr auto kStatsTick = std::chrono::milliseconds(250);
// How long one wake may spend advancing scans before the loop turns back to commands and tickers.
constexpr auto kWakeBudget = std::chrono::milliseconds(12);
// A backlog worth more than 250 ms of wall time is dropped rather than caught up.
constexpr int64_t kMaxLagNS = 250000000;

// Seconds of a duration as whole seconds plus the remaining nanoseconds / 1e9.
double Seconds(SteadyClock::duration d) {
  // Splitting off the whole seconds keeps nanosecond precision for long runs. For example,
  // 2,500,000,000 ns gives 2 + 0.5 = 2.5.
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  int64_t whole = ns / 1000000000;
  int64_t rest = ns % 1000000000;
  return static_cast<double>(whole) + static_cast<double>(rest) / 1e9;
}

// Truncation toward zero, saturated into 64 bits (NaN gives 0).
int64_t TruncSat(double v) {
  // The bounds 9.2e18 sit just below the int64 limits of about 9.22e18, so the final cast never
  // overflows.
  if (std::isnan(v)) return 0;
  if (v >= 9.2e18) return std::numeric_limits<int64_t>::max();
  if (v <= -9.2e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

// A ticker deadline that fell due: fires once and moves past now.
void Rearm(Time& next, SteadyClock::duration period, Time now) {
  // Skips every missed period. With next 100 ms, period 40 ms and now 185 ms, behind is 2 and next
  // becomes 220 ms, the first deadline after now.
  auto behind = (now - next) / period;
  next += period * (behind + 1);
}

// Running and conflict both map to 409, not found to 404, and invalid to 400.
int HttpStatusOf(line::Why why) {
  switch (why) {
    case line::Why::kRunning:
    case line::Why::kConflict:
      return 409;
    case line::Why::kNotFound:
      return 404;
    case line::Why::kInvalid:
      break;
  }
  return 400;
}

}  // namespace

base::Error AsHTTP(const base::Error& err) {
  const line::Refusal* r = err.As<line::Refusal>();
  // An error that is not a line refusal passes through unchanged, with its own status.
  if (r == nullptr) return err;
  return HttpError(HttpStatusOf(r->why), err.Message());
}

void RateMeter::Update(Time wall, int64_t scan_now) {
  // The meter updates at most once a second of wall time. Shorter gaps keep the last factor.
  if (wall - at < std::chrono::seconds(1)) return;
  // Simulated seconds (scans times kCycleMS over 1000) divided by wall seconds, so 1.0 means the
  // line ran in real time.
  factor = static_cast<double>(scan_now - scan) * sim::kCycleMS / 1000 / Seconds(wall - at);
  at = wall;
  scan = scan_now;
}

// ---- the pacer (session thread) ----

void Pacer::Start(Time now, const line::Line& l) {
  // A fresh origin: scans now count from zero against this instant. starts records the line's
  // start count so afterCommand can tell when a command restarted it.
  base = now;
  stepped = 0;
  rate = RateMeter{now, l.Sim().Scan(), 0};
  starts = l.Starts();
}

void Pacer::Advance(line::Line& l, const ClockFn& clock) {
  Time start = clock();
  const double speed = l.Speed();
  if (speed != 0) {
    double elapsed = Seconds(start - base);
    // The number of scans the speed allows since base. n is how many of those have not yet run.
    int64_t due = TruncSat(elapsed * speed * 1000 / sim::kCycleMS);
    int64_t n = due - stepped;
    int64_t lag =
        TruncSat(static_cast<double>(sim::kCycleMS) * static_cast<double>(n) / speed * 1e6);
    // lag is roughly the wall time the backlog stands for. For example, after a 2 s stall at speed
    // 1 it is about 2 s, over the limit, so the pacer rebases on now and runs a single scan.
    if (lag > kMaxLagNS) {
      base = start;
      stepped = 0;
      n = 1;
    }
    for (; n > 0 && l.Running(); --n) {
      (void)l.Advance();  // a failed scan has paused already
      ++stepped;
      // The clock is checked every 16 scans. When the budget is spent, the scans left stay due
      // because stepped counts only those run.
      if (n % 16 == 0 && clock() - start > kWakeBudget) break;
    }
  } else {
    // Speed 0 means as fast as possible: batches of 16 scans until the wake budget is used or the
    // line stops.
    while (l.Running() && clock() - start < kWakeBudget) {
      for (int i = 0; i < 16 && l.Running(); ++i) (void)l.Advance();
    }
  }
  // The rate is measured on every wake, with both branches feeding the same meter.
  rate.Update(clock(), l.Sim().Scan());
}

// ---- the session ----

std::unique_ptr<Session> Session::New(line::Line l, ClockFn clock, Hub* hub) {
  std::unique_ptr<Session> s(new Session());
  // An empty clock falls back to the steady clock, so pacing and tickers always have a time
  // source.
  s->clock_ = clock ? std::move(clock) : ClockFn([] { return SteadyClock::now(); });
  s->hub_ = hub;
  s->line_.emplace(std::move(l));
  // Matching the line's current start count means the first command does not restart pacing unless
  // it starts the line itself.
  s->pacer_.starts = s->line_->Starts();
  return s;
}

Session::~Session() {
  // Close sets closed_ and wakes loop, which then leaves its while, so the join below cannot wait
  // forever.
  Close();
  if (thread_.joinable()) thread_.join();
}

void Session::Start() {
  std::lock_guard lock(mu_);
  // A second Start, or a Start after Close, does nothing.
  if (closed_ || thread_.joinable()) return;
  thread_ = std::thread([this] { loop(); });
}

void Session::Close() {
  // Offers are gathered under the lock but answered after it is released, so cancelled callbacks
  // never run while mu_ is held.
  std::vector<std::shared_ptr<Offer>> all;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    cv_.notify_all();
    all.assign(waiting_.begin(), waiting_.end());
    offers_.clear();
    waiting_.clear();
  }
  for (const auto& o : all) {
    // answered is a once-only flag shared with cancel and the offer's own answer. Whoever sets it
    // first answers, and the others skip.
    if (o->answered.exchange(true)) continue;
    if (o->token) o->token->Remove(o->token_id);
    o->cancelled();
  }
}

// Counts only offers not yet taken by the loop.
size_t Session::Queued() {
  std::lock_guard lock(mu_);
  return offers_.size();
}

base::Status Session::Guarded(std::string_view name, line::Line* l,
                              const std::function<void()>& op) {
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
  if (l != nullptr) l->Halt(err);
  return base::Fail(std::move(err));
}

void Session::offer(const std::shared_ptr<CancelToken>& token, std::shared_ptr<Offer> o) {
  if (token) {
    // OnFire is registered before queueing. If the token has already fired, cancel runs at once
    // and sets answered, and the check below then keeps the offer out of the queue.
    o->token = token;
    std::weak_ptr<Offer> weak = o;
    // Runs at once when the token has fired already; then the offer is answered below.
    o->token_id = token->OnFire([this, weak] {
      if (auto p = weak.lock()) cancel(p);
    });
  }
  bool queued = false;
  {
    std::lock_guard lock(mu_);
    // A closed session or an already-answered offer is not queued.
    if (!closed_ && !o->answered.load(std::memory_order_acquire)) {
      offers_.push_back(o);
      waiting_.insert(o);
      queued = true;
    }
  }
  // After unlocking: the woken loop need not wait for the lock.
  if (queued) cv_.notify_one();
  // Refused because the session is closed: the requester gets the cancelled answer, unless cancel
  // gave one first.
  if (!queued && !o->answered.exchange(true)) {
    if (o->token) o->token->Remove(o->token_id);
    o->cancelled();
  }
}

// The requester's token fired: an offer not yet taken leaves the queue, and the requester is
// answered at once (a taken command still runs to its end; its answer is dropped).
void Session::cancel(const std::shared_ptr<Offer>& o) {
  {
    std::lock_guard lock(mu_);
    // A taken offer has already left offers_, so only its entry in waiting_ is removed. That keeps
    // Close from answering it a second time.
    if (!o->taken) {
      auto it = std::find(offers_.begin(), offers_.end(), o);
      if (it != offers_.end()) offers_.erase(it);
    }
    waiting_.erase(o);
  }
  if (o->answered.exchange(true)) return;
  o->cancelled();
}

// Forced, so it publishes even with no subscribers and a stopped line.
void Session::PublishNow() {
  publishFrame(0, true);
  publishSlow(true);
}

void Session::publishFrame(int64_t count, bool force) {
  if (!force) {
    if (subs_.load(std::memory_order_acquire) <= 0) return;
    // With subscribers and a stopped line, only every 12th frame tick publishes, about every 480
    // ms.
    if (!line_->Running() && count % 12 != 0) return;
  }
  base::Result<line::FrameMsg> frame = line_->Frame();
  // A failed frame is logged and not published. The stats and the simulation go on.
  if (!frame.has_value()) {
    Log(base::Sprintf("norv: internal error in frame: %v", frame.error()));
    return;
  }
  // The frame is moved into the closure and turned into text only when the hub calls it.
  hub_->TryPush(
      HubMsg{"frame", [m = std::move(*frame)] { return base::Result<std::string>(m.Text()); }});
}

void Session::publishSlow(bool force) {
  if (!force && subs_.load(std::memory_order_acquire) <= 0) return;
  // The stats are taken now on the session thread and shared as const, so copies of the message
  // share one snapshot.
  auto msg = std::make_shared<const line::SlowMsg>(line_->Stats(pacer_.rate.factor));
  hub_->TryPush(HubMsg{"stats", [msg] { return base::json::Encode(*msg, base::json::kCompact); }});
}

// A command that started the line running, or changed its speed while running, starts the
// pacing afresh from now.
void Session::afterCommand() {
  // A changed start count means the line was started or re-sped while running. Pacing then
  // restarts from now, so there is no catch-up burst for time spent stopped.
  if (line_->Starts() != pacer_.starts) pacer_.Start(clock_(), *line_);
}

// Every tick falls due on the session's clock, as the pacing does; the waits between them are
// real time, as long as that clock says is left.
void Session::loop() {
  Time t0 = clock_();
  Time next5 = t0 + kPace, next40 = t0 + kFrameTick, next250 = t0 + kStatsTick;
  int64_t ticks = 0;
  line::Line& l = *line_;
  // mu_ is held only while waiting and moving queue state. Commands, publishing and scans run
  // unlocked.
  std::unique_lock lock(mu_);
  while (!closed_) {
    // Fast mode never waits. The loop spins and advances on every pass that has nothing else to
    // do.
    const bool fast = l.Running() && l.Speed() == 0;
    if (!fast) {
      Time until = std::min(next40, next250);
      // The 5 ms pacing tick is waited on only while running. A stopped line wakes just for
      // tickers and offers.
      if (l.Running()) until = std::min(until, next5);
      cv_.wait_for(lock, until - clock_(), [&] { return closed_ || !offers_.empty(); });
      if (closed_) break;
    }
    Time now = clock_();
    // All three due flags come from one reading of the clock, so the ticks of one pass agree.
    bool stats_due = now >= next250, frame_due = now >= next40, pace_due = now >= next5;
    if (stats_due) Rearm(next250, kStatsTick, now);
    if (frame_due) Rearm(next40, kFrameTick, now);
    if (pace_due) Rearm(next5, kPace, now);
    std::shared_ptr<Offer> o;
    if (!offers_.empty()) {
      o = std::move(offers_.front());
      offers_.pop_front();
      // Marked taken under the lock, so a racing cancel no longer searches the queue for it.
      o->taken = true;
    }
    lock.unlock();
    if (stats_due) (void)Guarded("stats", nullptr, [&] { publishSlow(false); });
    if (frame_due) {
      ++ticks;
      (void)Guarded("frame", nullptr, [&] { publishFrame(ticks, false); });
    }
    if (o) {
      o->run(l);
      // Runs after every command, so a command that started or re-sped the line is paced from the
      // moment it ended.
      afterCommand();
      // The token listener goes once the command is done, so a late fire no longer calls cancel.
      if (o->token) o->token->Remove(o->token_id);
    }
    // In fast mode a pass advances only when no ticker or command took it. Otherwise it advances
    // on the pace tick while the line runs.
    bool advance = fast ? (!stats_due && !frame_due && !o) : (pace_due && l.Running());
    if (advance) (void)Guarded("simulation step", &l, [&] { pacer_.Advance(l, clock_); });
    lock.lock();
    // Leaving waiting_ only after the run, under the lock, keeps Close able to answer an offer
    // that is still running.
    if (o) waiting_.erase(o);
  }
}

}  // namespace norv::server
