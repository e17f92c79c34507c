/*
 * Tests the replaced operator new and delete: every form counts once with its bytes and alignment
 * and any delete form gives them back, new-expressions and containers go through it, the peak
 * keeps the most held at once, and an oversized request fails as its form requires. Each check
 * compares counter differences across a stretch, so allocations made earlier by the test framework
 * don't matter.
 */
#include "base/alloccount_testing.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace norv::base::testing {
namespace {

// Its array new-expression passes an alignment, so it takes the aligned form whenever 64 exceeds
// the default alignment.
struct alignas(64) Wide {
  char bytes[64];
};

// Keeps the compiler from leaving out an allocation whose memory is never read.
void Keep(const void* p) { asm volatile("" : : "g"(p) : "memory"); }

// Each form of new is counted once with its bytes, is aligned as asked, and any form of
// delete gives the bytes back (the sanitizers check that the memory meets its own free).
TEST(AllocCount, EveryFormCountsAndGivesBack) {
  struct Case {
    const char* what;
    size_t bytes;
    size_t align;
    void* (*make)();
    void (*drop)(void*);
  } cases[] = {
      {"plain", 24, 1, [] { return ::operator new(24); }, [](void* p) { ::operator delete(p); }},
      {"plain, sized delete", 24, 1, [] { return ::operator new(24); },
       [](void* p) { ::operator delete(p, 24); }},
      {"array", 40, 1, [] { return ::operator new[](40); },
       [](void* p) { ::operator delete[](p); }},
      {"nothrow, plain delete", 8, 1, [] { return ::operator new(8, std::nothrow); },
       [](void* p) { ::operator delete(p); }},
      {"nothrow array", 8, 1, [] { return ::operator new[](8, std::nothrow); },
       [](void* p) { ::operator delete[](p, std::nothrow); }},
      {"zero bytes", 0, 1, [] { return ::operator new(0); }, [](void* p) { ::operator delete(p); }},
      {"aligned", 100, 256, [] { return ::operator new(100, std::align_val_t(256)); },
       [](void* p) { ::operator delete(p, std::align_val_t(256)); }},
      {"aligned, sized delete", 100, 4096,
       [] { return ::operator new(100, std::align_val_t(4096)); },
       [](void* p) { ::operator delete(p, 100, std::align_val_t(4096)); }},
      {"aligned nothrow array", 3, 32,
       [] { return ::operator new[](3, std::align_val_t(32), std::nothrow); },
       [](void* p) { ::operator delete[](p, std::align_val_t(32), std::nothrow); }},
  };
  // HeapInUse must grow by exactly the bytes asked for, not malloc's rounded size, since take
  // records n; zero bytes still yields a non-null block because the header room is allocated.
  for (const Case& c : cases) {
    const long count = AllocCount();
    const size_t heap = HeapInUse();
    void* p = c.make();
    ASSERT_NE(p, nullptr) << c.what;
    EXPECT_EQ(AllocCount() - count, 1) << c.what;
    EXPECT_EQ(HeapInUse() - heap, c.bytes) << c.what;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % c.align, 0u) << c.what;
    // Even an alignment of 1 gets the default alignment, because take keeps at least kFront in
    // front.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % alignof(std::max_align_t), 0u) << c.what;
    c.drop(p);
    EXPECT_EQ(HeapInUse(), heap) << c.what;
  }
}

TEST(AllocCount, NewExpressionsAndContainers) {
  const long count = AllocCount();
  auto wide = std::make_unique<Wide[]>(3);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(wide.get()) % 64, 0u);
  std::vector<int> v(1000, 7);
  std::string s(100, 'x');
  Keep(v.data());
  Keep(s.data());
  // One each for the Wide array, the vector and the string.
  EXPECT_EQ(AllocCount() - count, 3);
  wide.reset();
  const long after = AllocCount();
  // Both reassignments fit the capacity already held, so neither may allocate.
  v.assign(10, 1);  // fits: nothing new
  s.assign(50, 'y');
  Keep(v.data());
  Keep(s.data());
  EXPECT_EQ(AllocCount(), after);
}

TEST(AllocCount, PeakIsTheMostHeldAtOnce) {
  ResetHeapPeak();
  const size_t from = HeapInUse();
  EXPECT_EQ(HeapPeak(), from);
  {
    std::vector<char> a(10000);
    std::vector<char> b(5000);
    Keep(a.data());
    Keep(b.data());
  }
  {
    std::vector<char> c(12000);
    Keep(c.data());
  }
  EXPECT_EQ(HeapInUse(), from);
  // a and b were held together, 10000 + 5000 = 15000, more than c's 12000 alone, though 27000 was
  // taken in all.
  EXPECT_EQ(HeapPeak() - from, 15000u);
  ResetHeapPeak();
  EXPECT_EQ(HeapPeak(), from);
}

TEST(AllocCount, FailureThrowsOrGivesNull) {
  // volatile hides the size from the optimiser; with n = SIZE_MAX - 8, n > SIZE_MAX - 2 * front
  // once front exceeds 4, so take gives null before malloc.
  volatile size_t big = SIZE_MAX - 8;
  const size_t huge = big;
  EXPECT_EQ(::operator new(huge, std::nothrow), nullptr);
  EXPECT_EQ(::operator new[](huge, std::align_val_t(64), std::nothrow), nullptr);
  EXPECT_THROW(::operator delete(::operator new(huge)), std::bad_alloc);
}

}  // namespace
}  // namespace norv::base::testing
