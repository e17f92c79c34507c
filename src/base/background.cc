#include "base/background.h"

#include <atomic>
#include <cstdlib>

namespace norv::base {
namespace {

constexpr int kMax = 4;
std::atomic<void (*)()> g_waiters[kMax];

}  // namespace

void OnAwaitBackground(void (*fn)()) {
  for (auto& w : g_waiters) {
    void (*none)() = nullptr;
    if (w.compare_exchange_strong(none, fn)) return;
  }
  std::abort();  // more modules than places: kMax is too small
}

void AwaitBackground() {
  for (auto& w : g_waiters) {
    if (auto fn = w.load()) fn();
  }
}

}  // namespace norv::base
