/*
 * Counts every global operator new call in a relaxed atomic counter, allocates with malloc and
 * frees with free; AllocCount reads that count.
 */
#include "st/alloccount_test.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<long> g_allocs{0};
}  // namespace

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  // A zero-byte request asks malloc for one byte, so success never yields null.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace norv::st::testing {

long AllocCount() { return g_allocs.load(std::memory_order_relaxed); }

}  // namespace norv::st::testing
