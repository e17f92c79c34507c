// The event hub: the session publishes named messages without ever waiting; the hub thread
// encodes each once and hands the text to every open event stream, where only the newest text
// of each name waits for a slow browser.
#ifndef NORV_SERVER_HUB_H_
#define NORV_SERVER_HUB_H_

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"

namespace norv::server {

using EventText = std::shared_ptr<const std::string>;

// The bytes of a stream: once at its start, and every 15 s of its own timer.
inline constexpr std::string_view kStreamPreamble = ": ujo stream\nretry: 1000\n\n";
inline constexpr std::string_view kKeepAlive = ": keep-alive\n\n";

// One open stream's mailbox: the newest undelivered text per event name, in the order the
// names first arrived since the last Take. Thread-safe.
class Subscriber {
 public:
  ~Subscriber();
  void Put(const std::string& name, EventText text);
  // The waiting texts in arrival order; empties the mailbox.
  std::vector<EventText> Take();
  // The writer's wake-up: called (without locks held) when something is put while no wake is
  // pending. Run at once when a put happened before it was set. The writer calls ClearNotify
  // before Take.
  void SetWake(std::function<void()> wake);
  void ClearNotify() { notify_.store(false, std::memory_order_release); }
  // The server is closing: the stream ends (Ended) and its writer is woken.
  void End();
  bool Ended() const { return ended_.load(std::memory_order_acquire); }
  // Runs once, on Finish or at destruction: undoes the subscription.
  void OnFinish(std::function<void()> fn) { on_finish_ = std::move(fn); }
  void Finish();

 private:
  void Wake();
  std::mutex mu_;
  std::map<std::string, EventText, std::less<>> latest_;
  std::vector<std::string> order_;
  std::atomic<bool> notify_{false};
  std::atomic<bool> ended_{false};
  std::function<void()> wake_;
  std::function<void()> on_finish_;
  std::once_flag finished_;
};

// A published message: the event name and how to encode its value (called on the hub thread).
struct HubMsg {
  std::string event;
  std::function<base::Result<std::string>()> encode;
};

class Hub {
 public:
  static constexpr size_t kQueue = 16;
  Hub();
  ~Hub();  // Stops the thread.
  // Never waits: false when the queue was full and the message was dropped.
  bool TryPush(HubMsg m);
  // A new subscriber, already registered; Finish (or dropping it) unregisters it.
  std::shared_ptr<Subscriber> Subscribe();
  // Text built once, put to every subscriber under the hub's lock.
  void Broadcast(const std::string& name, std::string_view json);
  // Ends the thread and every subscriber (their streams end); later subscribers end at once.
  // Idempotent.
  void Close();
  size_t Subscribers() const;

 private:
  void Run();
  mutable std::mutex mu_;  // subs_, closed_
  std::set<Subscriber*> subs_;
  bool closed_ = false;

  std::mutex qmu_;  // the ring
  std::condition_variable qcv_;
  std::array<HubMsg, kQueue> ring_;
  size_t head_ = 0, size_ = 0;
  bool stop_ = false;
  std::set<std::string> failing_;  // hub thread only: names whose last encoding failed
  std::thread thread_;
};

}  // namespace norv::server

#endif  // NORV_SERVER_HUB_H_
