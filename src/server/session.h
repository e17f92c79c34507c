// The session: the one owner of everything the interactive server simulates (project name and
// seed, catalog, layout, built layout, simulator, scene, running flag and speed, pacing, the
// operator inputs recorded for replay logs, the watch and the throughput samples). All of it
// is the State, which only the session thread touches. HTTP handlers never read or write it
// themselves: each hands the session a command (a function of State& giving a value or an
// error) through Do and waits for the answer.
//
//   base::Result<StatusMsg> r = sess.Do<StatusMsg>(req.token.get(), [](State& st)
//       -> base::Result<StatusMsg> {
//     if (st.running) return base::Fail(ErrRunning());
//     if (auto s = st.Step(); !s) return base::Fail(s.error());
//     return st.Status();
//   });
//   Call<StatusMsg>(sess, req, w, fn);   // the same, answered by WriteJSON or WriteErr
//
// The session thread (Start) runs the loop: it takes commands one at a time, advances the
// simulation in real time at the chosen speed on a 5 ms tick, and publishes a frame on a
// 40 ms tick and a statistics message on a 250 ms tick to the hub, but only while an event
// stream is open (Subs). Every unexpected failure (a C++ exception) of a command or a
// periodic task is caught, logged and turned into a 500 error; one inside a command or a
// scan also pauses the simulation and latches the failure as the simulator's fault.
//
// Commands must answer owned values (copies), never references into the State, since the
// answer is encoded on the requester's thread. A command that was taken runs to its end even
// when its requester has gone; one not yet taken when the request is cancelled never runs.
#ifndef NORV_SERVER_SESSION_H_
#define NORV_SERVER_SESSION_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/json_record.h"
#include "catalog/catalog.h"
#include "layout/build.h"
#include "layout/layout.h"
#include "project/project.h"
#include "scene/frame.h"
#include "scene/scene.h"
#include "server/http.h"
#include "server/hub.h"
#include "sim/sim.h"
#include "st/access.h"

namespace norv::server {

using SteadyClock = std::chrono::steady_clock;
using Time = SteadyClock::time_point;
// The session's clock (steady: only differences count).
using ClockFn = std::function<Time()>;

// The reply of every simulation command. JSON keys: running, speed, scan, rev, fault (left
// out when no fault is latched).
struct StatusMsg {
  bool Running = false;
  double Speed = 1;
  int64_t Scan = 0;
  int64_t Rev = 0;
  std::string Fault;

  static const base::json::Fields<StatusMsg>& JSONFields();
};

// One throughput sample: plant seconds and the plant's sunk count.
struct ThrSample {
  double t = 0;
  int64_t sunk = 0;
};

// The measured speed of the simulation (plant seconds per wall second).
struct RateMeter {
  Time at{};
  int64_t scan = 0;
  double factor = 0;

  // Nothing within 1 s of at; else factor over the interval, and at, scan move on.
  void Update(Time wall, int64_t scan_now);
};

// The instance whose variables go out with every statistics message.
struct Watched {
  std::string id;
  int index = 0;
  std::vector<st::Row> rows;
};

// Watch values of a statistics message. JSON keys: instance, values.
struct WatchVals {
  std::string Instance;
  std::vector<std::string> Values;

  static const base::json::Fields<WatchVals>& JSONFields();
};

// The statistics message (event "stats"). JSON keys: rev, running, speed, rate, stats,
// thrAvg, thr60, table, events ([] when empty), eventCount, watch (left out when nothing is
// watched), error (left out when empty), replay.
struct SlowMsg {
  int64_t Rev = 0;
  bool Running = false;
  double Speed = 0;
  double Rate = 0;
  sim::Stats Stats;
  double ThrAvg = 0;
  double Thr60 = 0;
  std::vector<scene::Row> Table;
  std::vector<sim::Event> Events;
  int64_t EventCount = 0;
  std::optional<WatchVals> Watch;
  std::string Error;
  bool Replay = false;

  static const base::json::Fields<SlowMsg>& JSONFields();
};

class Session;

// The session state. Only the session thread (inside commands and the loop) touches it.
// After construction a State always holds a built line: b, sim, sc and the framer are set.
struct State {
  std::string name;
  uint32_t seed = 1;  // written into saved projects and replay logs
  catalog::Catalog cat;
  layout::Layout lay;
  std::shared_ptr<const layout::Built> b;
  std::unique_ptr<sim::Sim> sim;
  std::shared_ptr<const scene::Scene> sc;
  int64_t rev = 0;  // raised by 1 at every Install
  bool running = false;
  double speed = 1;
  Time base{};
  int64_t stepped = 0;
  sim::Inputs pending;                    // for the next scan
  std::map<int64_t, sim::Inputs> inputs;  // scan -> inputs, since the last cold reset
  bool replayOK = true;                   // inputs describe the whole run from a cold start
  std::optional<Watched> watched;
  std::vector<ThrSample> thr;  // oldest first, at most kMaxSamples
  RateMeter rate;
  std::string lastErr;  // the last failed scan's message

  static constexpr size_t kMaxSamples = 61;

  // Builds the layout against cat and installs it; the build error changes nothing.
  base::Status SetLayout(layout::Layout l);
  // Makes the simulator and scene of a built line and puts them in place with the layout:
  // rev + 1, ColdReset (paused, scan 0), the watch bound again by its ID (exact; dropped when
  // the ID is gone). A simulator or scene error changes nothing.
  base::Status Install(layout::Layout l, std::shared_ptr<const layout::Built> built);
  // The cold start: simulator Reset (fault cleared), paused, pending, inputs, samples and
  // lastErr emptied, replayOK true. rev, speed, pacing, rate and the watch stay.
  void ColdReset();
  // The current project: name, catalog and a copy of the layout, run settings seed and speed.
  base::Result<project::Project> Project() const;
  // The status reply.
  StatusMsg Status() const;
  // One scan with the pending inputs (recorded under Scan + 1 when they hold anything). An
  // error pauses and sets lastErr; every 50th good scan appends a throughput sample.
  base::Status Step();
  // Starts the pacer: running, base = now, stepped 0, the rate meter restarted.
  void StartPacer(Time now);
  // The pacer: runs the scans due at now's speed (at most about 12 ms of wall time).
  void Advance(const ClockFn& clock);
  // The statistics message of the current state.
  SlowMsg Slow() const;

 private:
  friend class Session;
  std::unique_ptr<scene::Framer> framer_;
  Session* sess_ = nullptr;
};

class Session {
 public:
  // A session with that name and catalog, seed 1, speed 1, paused, on the layout (its build,
  // simulator or scene error is returned). Publishes to hub, which must outlive it. The loop
  // runs from Start.
  static base::Result<std::unique_ptr<Session>> New(std::string name, catalog::Catalog cat,
                                                    layout::Layout lay, ClockFn clock, Hub* hub);
  ~Session();  // Close, then join.
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Starts the session thread.
  void Start();
  // Ends the loop (commands not yet taken are not run; their requesters get ErrCancelled).
  // Idempotent.
  void Close();

  // Runs cmd on the session thread and gives its answer. Waits until the loop takes it or the
  // token fires (or the session closes): then ErrCancelled (503) and cmd never runs. Then
  // waits for the answer or the token: a taken command runs to its end regardless. An
  // exception out of cmd gives the 500 error of Guarded (the simulation paused and faulted).
  // token may be null (never fires). Never call it from inside a command (the session thread
  // would wait for itself).
  template <class T, class F>
  base::Result<T> Do(const std::shared_ptr<CancelToken>& token, F&& cmd);

  // Runs op, turning a C++ exception out of it into the logged 500 error "internal error in
  // %s: %v (logged; the simulation is paused)"; with a state the simulation is paused and,
  // when no fault is latched yet, the error is latched as the simulator's fault.
  static base::Status Guarded(std::string_view name, State* st, const std::function<void()>& op);

  // The count of open event streams (streams raise and lower it).
  std::atomic<int32_t>& Subs() { return subs_; }
  // Publishes a frame and then a statistics message at once, whatever Subs and the tick count
  // (a new stream's first events). Session thread only.
  void PublishNow(State& st);
  Time Now() const { return clock_(); }

 private:
  Session() = default;
  struct Offer {
    std::function<void(State&)> run;
    bool taken = false;
    bool done = false;
    std::condition_variable cv;
  };
  base::Status offer(const std::shared_ptr<CancelToken>& token, std::shared_ptr<Offer> o);
  void loop();
  void publishFrame(State& st, int64_t count, bool force);
  void publishSlow(State& st, bool force);
  friend struct State;

  State st_;
  ClockFn clock_;
  Hub* hub_ = nullptr;
  std::atomic<int32_t> subs_{0};
  std::mutex mu_;
  std::condition_variable cv_;                 // the loop: an offer or Close
  std::deque<std::shared_ptr<Offer>> offers_;  // offered, not yet taken
  std::set<Offer*> waiting_;                   // every requester still waiting
  bool closed_ = false;
  std::thread thread_;
};

// Do, then the answer as JSON (WriteJSON) or the error (WriteErr).
template <class T, class F>
void Call(Session& s, const Request& r, Response& w, F&& cmd) {
  base::Result<T> v = s.Do<T>(r.token, std::forward<F>(cmd));
  if (!v.has_value()) return WriteErr(w, v.error());
  WriteJSON(w, *v);
}

template <class T, class F>
base::Result<T> Session::Do(const std::shared_ptr<CancelToken>& token, F&& cmd) {
  auto slot = std::make_shared<std::optional<base::Result<T>>>();
  auto o = std::make_shared<Offer>();
  o->run = [slot, fn = std::forward<F>(cmd)](State& st) mutable {
    std::optional<base::Result<T>> got;
    base::Status g = Guarded("request", &st, [&] { got.emplace(fn(st)); });
    if (!g.has_value()) {
      *slot = base::Result<T>(std::unexpected(std::move(g.error())));
    } else {
      *slot = std::move(got);
    }
  };
  if (base::Status s = offer(token, o); !s.has_value()) return std::unexpected(s.error());
  return std::move(**slot);
}

}  // namespace norv::server

#endif  // NORV_SERVER_SESSION_H_
