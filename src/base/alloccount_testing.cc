#include "base/alloccount_testing.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/background.h"

namespace {

std::atomic<long> g_allocs{0};
std::atomic<size_t> g_heap{0};
std::atomic<size_t> g_peak{0};

// Every block carries, just before the address handed out, the bytes asked for and its
// distance from the start of what malloc or aligned_alloc gave, so that any delete form can
// account for it and free it.
struct Head {
  size_t offset;
  size_t size;
};
// The room in front of a block with the default alignment; more aligned blocks keep one
// alignment step in front.
constexpr size_t kFront = alignof(std::max_align_t);
static_assert(sizeof(Head) <= kFront);

void* take(size_t n, size_t align) noexcept {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  const size_t front = std::max(align, kFront);
  if (n > SIZE_MAX - 2 * front) return nullptr;
  void* p = front == kFront ? std::malloc(n + front)
                            : std::aligned_alloc(front, (n + 2 * front - 1) / front * front);
  if (p == nullptr) return nullptr;
  char* q = static_cast<char*>(p) + front;
  const Head h{front, n};
  std::memcpy(q - sizeof(Head), &h, sizeof(Head));
  const size_t now = g_heap.fetch_add(n) + n;
  size_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
  return q;
}

void* takeOrThrow(size_t n, size_t align) {
  if (void* p = take(n, align)) return p;
  throw std::bad_alloc();
}

void give(void* p) noexcept {
  if (p == nullptr) return;
  char* q = static_cast<char*>(p);
  Head h;
  std::memcpy(&h, q - sizeof(Head), sizeof(Head));
  g_heap.fetch_sub(h.size);
  std::free(q - h.offset);
}

size_t al(std::align_val_t a) { return static_cast<size_t>(a); }

}  // namespace

// Every form is replaced, so that memory taken by one and given back by another always
// meets take and give (the library's and the sanitizers' own forms are never mixed in).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(size_t n) { return takeOrThrow(n, 0); }
void* operator new[](size_t n) { return takeOrThrow(n, 0); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return take(n, 0); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return take(n, 0); }
void* operator new(size_t n, std::align_val_t a) { return takeOrThrow(n, al(a)); }
void* operator new[](size_t n, std::align_val_t a) { return takeOrThrow(n, al(a)); }
void* operator new(size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return take(n, al(a));
}
void* operator new[](size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return take(n, al(a));
}

void operator delete(void* p) noexcept { give(p); }
void operator delete[](void* p) noexcept { give(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { give(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { give(p); }
void operator delete(void* p, size_t) noexcept { give(p); }
void operator delete[](void* p, size_t) noexcept { give(p); }
void operator delete(void* p, std::align_val_t) noexcept { give(p); }
void operator delete[](void* p, std::align_val_t) noexcept { give(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { give(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { give(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { give(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { give(p); }

namespace norv::base::testing {

long AllocCount() {
  AwaitBackground();
  return g_allocs.load(std::memory_order_relaxed);
}

size_t HeapInUse() {
  AwaitBackground();
  return g_heap.load();
}

size_t HeapPeak() { return g_peak.load(); }

void ResetHeapPeak() {
  AwaitBackground();
  g_peak.store(g_heap.load());
}

}  // namespace norv::base::testing
