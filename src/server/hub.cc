/*
 * Runs a hub thread that drains a bounded ring of messages, encodes each one to JSON and
 * broadcasts it as an event-stream text. Each subscriber keeps only the latest text per event
 * name, in the order the names first arrived, and wakes its reader through a callback set with
 * SetWake. Subscribers register in Subscribe and unregister themselves through Finish. Close stops
 * the thread, then ends every subscriber, including any that subscribe later.
 */
#include "server/hub.h"

#include "base/format.h"
#include "server/log.h"

namespace norv::server {

Subscriber::~Subscriber() { Finish(); }

void Subscriber::Put(const std::string& name, EventText text) {
  {
    std::lock_guard lock(mu_);
    auto it = latest_.find(name);
    if (it == latest_.end()) {
      order_.push_back(name);
      latest_.emplace(name, std::move(text));
    } else {
      it->second = std::move(text);
    }
  }
  // Only the Put that flips notify_ from false to true calls Wake; while it stays set, later puts
  // only add or replace entries.
  if (!notify_.exchange(true, std::memory_order_acq_rel)) Wake();
}

std::vector<EventText> Subscriber::Take() {
  std::vector<EventText> out;
  std::lock_guard lock(mu_);
  out.reserve(order_.size());
  // Each name is in order_ once, so puts a, b, a yield [a's second text, b].
  for (const std::string& n : order_) out.push_back(std::move(latest_[n]));
  order_.clear();
  latest_.clear();
  return out;
}

void Subscriber::SetWake(std::function<void()> wake) {
  std::function<void()> now;
  {
    std::lock_guard lock(mu_);
    wake_ = std::move(wake);
    // A wake set after a Put or End is called at once, so that event is not lost; it runs outside
    // mu_ so the callback can use the subscriber.
    if (notify_.load(std::memory_order_acquire) || ended_.load(std::memory_order_acquire))
      now = wake_;
  }
  if (now) now();
}

void Subscriber::Wake() {
  std::function<void()> w;
  {
    std::lock_guard lock(mu_);
    w = wake_;
  }
  if (w) w();
}

void Subscriber::End() {
  ended_.store(true, std::memory_order_release);
  Wake();
}

void Subscriber::Finish() {
  std::call_once(finished_, [this] {
    if (on_finish_) on_finish_();
  });
}

Hub::Hub() : thread_([this] { Run(); }) {}

Hub::~Hub() { Close(); }

bool Hub::TryPush(HubMsg m) {
  {
    std::lock_guard lock(qmu_);
    if (stop_ || size_ == kQueue) return false;
    ring_[(head_ + size_) % kQueue] = std::move(m);
    ++size_;
  }
  qcv_.notify_one();
  return true;
}

std::shared_ptr<Subscriber> Hub::Subscribe() {
  auto s = std::make_shared<Subscriber>();
  bool closed;
  {
    std::lock_guard lock(mu_);
    closed = closed_;
    if (!closed) subs_.insert(s.get());
  }
  Subscriber* raw = s.get();
  // Finish runs this at most once, also from the destructor, so Broadcast and Close stop touching
  // a gone subscriber.
  s->OnFinish([this, raw] {
    std::lock_guard lock(mu_);
    subs_.erase(raw);
  });
  // After Close a subscriber is never registered and ends at once.
  if (closed) s->End();
  return s;
}

void Hub::Broadcast(const std::string& name, std::string_view json) {
  auto text = std::make_shared<std::string>();
  text->reserve(json.size() + 32);
  *text += "event: ";
  *text += name;
  *text += "\ndata: ";
  *text += json;
  *text += "\n\n";
  EventText shared = std::move(text);
  std::lock_guard lock(mu_);
  for (Subscriber* s : subs_) s->Put(name, shared);
}

void Hub::Close() {
  {
    std::lock_guard lock(qmu_);
    stop_ = true;
  }
  qcv_.notify_all();
  // Joining from the hub thread itself would throw, so that case skips the join.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  std::lock_guard lock(mu_);
  closed_ = true;
  for (Subscriber* s : subs_) s->End();
}

size_t Hub::Subscribers() const {
  std::lock_guard lock(mu_);
  return subs_.size();
}

void Hub::Run() {
  for (;;) {
    HubMsg m;
    {
      std::unique_lock lock(qmu_);
      qcv_.wait(lock, [this] { return stop_ || size_ > 0; });
      // Stop wins over queued messages; those left are dropped.
      if (stop_) return;
      m = std::move(ring_[head_]);
      // Clearing the slot releases the moved-from message's encode function now.
      ring_[head_] = HubMsg{};
      head_ = (head_ + 1) % kQueue;
      --size_;
    }
    base::Result<std::string> json =
        m.encode ? m.encode() : base::Result<std::string>(std::string());
    if (!json.has_value()) {
      // Dropped; said once per name until one encodes again.
      if (failing_.insert(m.event).second) {
        Log(base::Sprintf("norv: internal error in %s: %v", m.event, json.error()));
      }
      continue;
    }
    failing_.erase(m.event);
    Broadcast(m.event, *json);
  }
}

}  // namespace norv::server
