// The session: the actor that owns the interactive server's line (line/line.h) on a thread of
// its own, paces it against the wall clock while it runs, and publishes its frames and
// statistics. HTTP handlers never touch the line themselves: each hands the session a command
// (a function of line::Line& giving a value or an error) and gets its answer.
//
//   base::Result<line::StatusMsg> r = sess.Do<line::StatusMsg>(req.token,
//       [](line::Line& l) { return l.Step(); });               // waits for the answer
//   sess.Ask<line::StatusMsg>(req.token, [](line::Line& l) { return l.Step(); },
//       [](base::Result<line::StatusMsg> r) { ... });          // the answer is handed on
//
// Ask is the way for a handler that never blocks (one that runs on its connection's I/O
// strand): the command goes to the session thread, and its answer is handed to reply there,
// one hand-off each way. Do waits for the answer on the requester's thread.
//
// The session thread (Start) runs the loop: it takes commands one at a time, advances the
// running line at its speed on a 5 ms tick (the Pacer, wall-clock pacing: the line's scans are
// sim::kCycleMS of plant time each), and publishes a frame on a 40 ms tick and a statistics
// message on a 250 ms tick to the hub, but only while an event stream is open (Subs). The ticks
// and the pacing follow the session's clock (ClockFn). Every
// unexpected failure (a C++ exception) of a command or a periodic task is caught, logged and
// turned into a 500 error; one inside a command or a scan also halts the line (paused, the
// failure latched as its fault).
//
// Commands must answer owned values (copies), never references into the line, since the
// answer may be encoded on another thread. A command that was taken runs to its end even when
// its requester has gone; one not yet taken when the request is cancelled never runs.
#ifndef NORV_SERVER_SESSION_H_
#define NORV_SERVER_SESSION_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "base/error.h"
#include "line/line.h"
#include "server/http.h"
#include "server/hub.h"

namespace norv::server {

using SteadyClock = std::chrono::steady_clock;
using Time = SteadyClock::time_point;
// The session's clock (steady: only differences count): the loop's ticks and the pacing follow
// it. A clock that stands still (a test's, moved by hand) stops the ticks; it must move at speed
// 0, where the loop steps the line until 12 ms of it have passed. It is read on the session
// thread, at times with the session's lock held, so it must not call into the session.
using ClockFn = std::function<Time()>;

// The measured speed of the simulation (plant seconds per wall second).
struct RateMeter {
  Time at{};
  int64_t scan = 0;
  double factor = 0;

  // Nothing within 1 s of at; else factor over the interval, and at, scan move on.
  void Update(Time wall, int64_t scan_now);
};

// The pacing of a running line against the wall clock: the scans due at its speed since the
// base time, at most about 12 ms of wall time per wake-up, no catching up from more than
// 250 ms behind; at speed 0 batches of 16 scans for 12 ms.
struct Pacer {
  Time base{};
  int64_t stepped = 0;  // scans run since base
  RateMeter rate;
  int64_t starts = 0;  // the line's Starts this pacing follows

  // Starts afresh at now on the line's current scan.
  void Start(Time now, const line::Line& l);
  // The scans due now (line.Advance each), then the rate measured.
  void Advance(line::Line& l, const ClockFn& clock);
};

// An error answered as a reply: a line refusal becomes its HTTP status (running 409, invalid
// 400, not found 404, conflict 409) with its text; any other error stays as it is.
base::Error AsHTTP(const base::Error& err);

class Session {
 public:
  // A session owning the line. Publishes to hub, which must outlive it. The loop runs from
  // Start.
  static std::unique_ptr<Session> New(line::Line l, ClockFn clock, Hub* hub);
  ~Session();  // Close, then join.
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Starts the session thread.
  void Start();
  // Ends the loop; every requester still waiting is answered ErrCancelled at once (commands
  // not yet taken never run). Idempotent.
  void Close();

  // Runs cmd on the session thread and gives its answer. Waits until the loop takes it or the
  // token fires (or the session closes): then ErrCancelled (503) and cmd never runs. Then
  // waits for the answer or the token: a taken command runs to its end regardless. An
  // exception out of cmd gives the 500 error of Guarded (the line halted). token may be null
  // (never fires). Never call it from inside a command (the session thread would wait for
  // itself).
  template <class T, class F>
  base::Result<T> Do(const std::shared_ptr<CancelToken>& token, F&& cmd);

  // The same without waiting: reply gets the answer exactly once, on the session thread, or
  // ErrCancelled on the thread where the token fires or the session closes (whichever comes
  // first; a command already taken still runs to its end).
  template <class T, class F>
  void Ask(const std::shared_ptr<CancelToken>& token, F&& cmd,
           std::function<void(base::Result<T>)> reply);

  // Runs op, turning a C++ exception out of it into the logged 500 error "internal error in
  // %s: %v (logged; the simulation is paused)"; with a line the line is halted.
  static base::Status Guarded(std::string_view name, line::Line* l,
                              const std::function<void()>& op);

  // The count of open event streams (streams raise and lower it).
  std::atomic<int32_t>& Subs() { return subs_; }
  // The count of commands offered and not yet taken (for tests: a request known to wait in the
  // queue).
  size_t Queued();
  // Publishes a frame and then a statistics message at once, whatever Subs and the tick count
  // (a new stream's first events). Session thread only (inside a command).
  void PublishNow();
  Time Now() const { return clock_(); }

 private:
  Session() = default;
  // One command: run on the session thread, or cancelled (never both; answered once).
  struct Offer {
    std::function<void(line::Line&)> run;
    std::function<void()> cancelled;
    std::atomic<bool> answered{false};
    bool taken = false;  // under mu_
    uint64_t token_id = 0;
    std::shared_ptr<CancelToken> token;
  };
  void offer(const std::shared_ptr<CancelToken>& token, std::shared_ptr<Offer> o);
  void cancel(const std::shared_ptr<Offer>& o);
  void loop();
  void afterCommand();
  void publishFrame(int64_t count, bool force);
  void publishSlow(bool force);

  std::optional<line::Line> line_;
  Pacer pacer_;
  ClockFn clock_;
  Hub* hub_ = nullptr;
  std::atomic<int32_t> subs_{0};
  std::mutex mu_;
  std::condition_variable cv_;                 // the loop: an offer or Close
  std::deque<std::shared_ptr<Offer>> offers_;  // offered, not yet taken
  std::set<std::shared_ptr<Offer>> waiting_;   // every offer not yet answered
  bool closed_ = false;
  std::thread thread_;
};

// Do, then the answer as JSON (WriteJSON) or the error (WriteErr of AsHTTP).
template <class T, class F>
void Call(Session& s, const Request& r, Response& w, F&& cmd) {
  base::Result<T> v = s.Do<T>(r.token, std::forward<F>(cmd));
  if (!v.has_value()) return WriteErr(w, AsHTTP(v.error()));
  WriteJSON(w, *v);
}

// Do for a command that makes a file (line::Download), sent as a download named after it
// followed by suffix (Attach), or the error.
template <class F>
void SendFile(Session& s, const Request& r, Response& w, std::string_view content_type, F&& cmd,
              std::string_view suffix = "") {
  base::Result<line::Download> d = s.Do<line::Download>(r.token, std::forward<F>(cmd));
  if (!d.has_value()) return WriteErr(w, AsHTTP(d.error()));
  Attach(w, d->Name + std::string(suffix), content_type, std::move(d->Bytes));
}

// Ask, then the answer as JSON or the error, in a response handed to done (for handlers on
// the I/O strand: the reply is encoded on the session thread).
template <class T, class F>
void Answer(Session& s, const Request& r, const Done& done, F&& cmd) {
  s.Ask<T>(r.token, std::forward<F>(cmd), [done](base::Result<T> v) {
    Response w;
    if (!v.has_value()) {
      WriteErr(w, AsHTTP(v.error()));
    } else {
      WriteJSON(w, *v);
    }
    done(std::move(w));
  });
}

template <class T, class F>
void Session::Ask(const std::shared_ptr<CancelToken>& token, F&& cmd,
                  std::function<void(base::Result<T>)> reply) {
  auto o = std::make_shared<Offer>();
  auto shared_reply = std::make_shared<std::function<void(base::Result<T>)>>(std::move(reply));
  o->run = [fn = std::forward<F>(cmd), shared_reply,
            weak = std::weak_ptr<Offer>(o)](line::Line& l) mutable {
    std::optional<base::Result<T>> got;
    base::Status g = Guarded("request", &l, [&] { got.emplace(fn(l)); });
    auto self = weak.lock();
    if (self == nullptr || self->answered.exchange(true)) return;
    if (!g.has_value()) {
      (*shared_reply)(base::Result<T>(std::unexpected(std::move(g.error()))));
    } else {
      (*shared_reply)(std::move(*got));
    }
  };
  o->cancelled = [shared_reply] {
    (*shared_reply)(base::Result<T>(std::unexpected(ErrCancelled())));
  };
  offer(token, std::move(o));
}

template <class T, class F>
base::Result<T> Session::Do(const std::shared_ptr<CancelToken>& token, F&& cmd) {
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<base::Result<T>> answer;
  };
  auto slot = std::make_shared<Slot>();
  Ask<T>(token, std::forward<F>(cmd), [slot](base::Result<T> r) {
    std::lock_guard lock(slot->mu);
    slot->answer.emplace(std::move(r));
    slot->cv.notify_all();
  });
  std::unique_lock lock(slot->mu);
  slot->cv.wait(lock, [&] { return slot->answer.has_value(); });
  return std::move(*slot->answer);
}

}  // namespace norv::server

#endif  // NORV_SERVER_SESSION_H_
