#include "st/unit_cache.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/format.h"
#include "st/unit.h"

namespace norv::st {
namespace internal {
namespace {

// A compilation under way: its waiters get its error, or find its unit in the entry.
struct Pending {
  bool done = false;
  std::optional<base::Error> error;
};

// One key and what it gives. The key is a copy of the inputs (dependencies by address: an
// entry goes before its unit, which holds its dependencies, so no address is reused meanwhile).
struct Entry {
  std::string name;
  std::vector<Source> sources;
  std::vector<const Unit*> deps;
  std::vector<std::string> builtins;
  NativeMode mode;
  int64_t bytes = 0;  // of source text
  // The unit once made; null while it is compiled.
  const Unit* unit = nullptr;
  std::weak_ptr<const Unit> weak;
  std::shared_ptr<Pending> pending;  // while compiled

  bool Is(const UnitInputs& in) const {
    return name == in.name && mode == in.mode &&
           std::ranges::equal(sources, in.sources,
                              [](const Source& a, const Source& b) {
                                return a.Name == b.Name && a.Text == b.Text;
                              }) &&
           std::ranges::equal(
               deps, in.deps,
               [](const Unit* a, const std::shared_ptr<const Unit>& b) { return a == b.get(); }) &&
           std::ranges::equal(builtins, in.builtins);
  }
};

uint64_t HashOf(const UnitInputs& in) {
  std::hash<std::string_view> h;
  uint64_t out = h(in.name);
  auto mix = [&out](uint64_t v) { out ^= v + 0x9e3779b97f4a7c15ull + (out << 6) + (out >> 2); };
  for (const Source& s : in.sources) {
    mix(h(s.Name));
    mix(h(s.Text));
  }
  for (const auto& d : in.deps) mix(std::hash<const void*>()(d.get()));
  for (const std::string& b : in.builtins) mix(h(b));
  mix(static_cast<uint64_t>(in.mode));
  return out;
}

int64_t SourceBytes(const UnitInputs& in) {
  int64_t n = 0;
  for (const Source& s : in.sources) n += static_cast<int64_t>(s.Text.size());
  return n;
}

class Cache {
 public:
  base::Result<std::shared_ptr<const Unit>> Get(const UnitInputs& in, MakeUnitFn make, bool* found);
  void Forget(uint64_t hash, const Unit* u);
  UnitCacheCount Count();

 private:
  using Map = std::unordered_multimap<uint64_t, Entry>;
  struct Held {
    std::shared_ptr<const Unit> unit;
    int64_t bytes;
  };

  Map::iterator Find(uint64_t hash, const UnitInputs& in);
  // Makes u the most recent unit held; the units that leave the set go to out (to be dropped
  // once mu_ is released: dropping the last holder of a unit forgets it, which takes mu_).
  void Hold(std::shared_ptr<const Unit> u, int64_t bytes, std::vector<Held>& out);

  std::mutex mu_;  // guards everything below
  std::condition_variable done_;
  Map entries_;
  std::deque<Held> held_;  // least recent first
  int64_t held_bytes_ = 0;
};

Cache& TheCache() {
  // Never destroyed: units still held at exit are left as they are, rather than freed while
  // the native code generator's libraries may be going.
  static Cache* c = new Cache;
  return *c;
}

Cache::Map::iterator Cache::Find(uint64_t hash, const UnitInputs& in) {
  auto [it, end] = entries_.equal_range(hash);
  for (; it != end; ++it) {
    if (it->second.Is(in)) return it;
  }
  return entries_.end();
}

void Cache::Hold(std::shared_ptr<const Unit> u, int64_t bytes, std::vector<Held>& out) {
  auto it = std::ranges::find(held_, u.get(), [](const Held& h) { return h.unit.get(); });
  if (it != held_.end()) {
    held_bytes_ -= it->bytes;
    out.push_back(std::move(*it));
    held_.erase(it);
  }
  if (bytes > kCachedSourceBytes) return;
  held_.push_back(Held{std::move(u), bytes});
  held_bytes_ += bytes;
  while (held_.size() > kCachedUnits || held_bytes_ > kCachedSourceBytes) {
    held_bytes_ -= held_.front().bytes;
    out.push_back(std::move(held_.front()));
    held_.pop_front();
  }
}

base::Result<std::shared_ptr<const Unit>> Cache::Get(const UnitInputs& in, MakeUnitFn make,
                                                     bool* found) {
  const uint64_t hash = HashOf(in);
  *found = false;
  std::vector<Held> released;  // dropped after the lock below is released
  std::unique_lock lock(mu_);
  for (;;) {
    auto it = Find(hash, in);
    if (it == entries_.end()) break;
    Entry& e = it->second;
    if (e.pending != nullptr) {
      std::shared_ptr<Pending> p = e.pending;
      done_.wait(lock, [&] { return p->done; });
      if (p->error) return base::Fail(*p->error);
      continue;  // the unit is in the entry now, unless it has gone again since
    }
    if (std::shared_ptr<const Unit> u = e.weak.lock()) {
      Hold(u, e.bytes, released);
      *found = true;
      return u;
    }
    // The unit is going: its deleter, waiting for mu_, finds no entry once this one is gone.
    entries_.erase(it);
    break;
  }

  auto it = entries_.emplace(hash, Entry{});
  Entry& e = it->second;
  e.name = std::string(in.name);
  e.sources.assign(in.sources.begin(), in.sources.end());
  for (const auto& d : in.deps) e.deps.push_back(d.get());
  e.builtins.assign(in.builtins.begin(), in.builtins.end());
  e.mode = in.mode;
  e.bytes = SourceBytes(in);
  e.pending = std::make_shared<Pending>();
  std::shared_ptr<Pending> pending = e.pending;

  // However the compilation ends (an exception included), its waiters are woken and an entry
  // without a unit is removed.
  struct Finish {
    Cache& c;
    Map::iterator it;
    std::shared_ptr<Pending> pending;
    std::unique_lock<std::mutex>& lock;
    ~Finish() {
      if (!lock.owns_lock()) lock.lock();
      if (it->second.unit == nullptr) {
        if (!pending->error) pending->error = base::Error("unit: compilation did not finish");
        c.entries_.erase(it);
      }
      pending->done = true;
      c.done_.notify_all();
    }
  } finish{*this, it, pending, lock};

  lock.unlock();
  base::Result<std::shared_ptr<const Unit>> made = make(in, UnitDeleter{hash});
  lock.lock();
  if (!made) {
    pending->error = made.error();
    return made;
  }
  e.unit = made->get();
  e.weak = *made;
  e.pending.reset();
  Hold(*made, e.bytes, released);
  return made;
}

void Cache::Forget(uint64_t hash, const Unit* u) {
  std::lock_guard lock(mu_);
  auto [it, end] = entries_.equal_range(hash);
  for (; it != end; ++it) {
    if (it->second.unit == u) {
      entries_.erase(it);
      return;
    }
  }
}

UnitCacheCount Cache::Count() {
  std::lock_guard lock(mu_);
  return UnitCacheCount{entries_.size(), held_.size()};
}

}  // namespace

void UnitDeleter::operator()(Unit* u) const {
  TheCache().Forget(hash, u);
  delete u;
}

base::Result<std::shared_ptr<const Unit>> CachedUnit(const UnitInputs& in, MakeUnitFn make,
                                                     bool* found) {
  return TheCache().Get(in, make, found);
}

}  // namespace internal

UnitCacheCount CountCachedUnits() { return internal::TheCache().Count(); }

}  // namespace norv::st
