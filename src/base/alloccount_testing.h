// Test and benchmark support: a program linked with the target norv_alloccount_testing has
// its global operator new and delete replaced (every form: plain and array, nothrow, aligned,
// sized) by ones that count the allocations and the bytes in use, so that a test can show
// that a stretch of code allocates nothing and a benchmark how much heap a step takes at most.
//
//   long before = base::testing::AllocCount();
//   ...                                            // the stretch under test
//   EXPECT_EQ(base::testing::AllocCount() - before, 0);
//
//   base::testing::ResetHeapPeak();
//   size_t from = base::testing::HeapInUse();
//   ...
//   size_t most = base::testing::HeapPeak() - from; // the most the stretch held at once
//
// Any delete form gives back memory of any new form. Only one replacement may exist in a
// program: link this target rather than defining another operator new, and never link it
// into the norv program or a module library. The counters are atomic; any thread may
// allocate and read them. Reading them first waits for the program's background work
// (base/background.h), so that a stretch counts its own work alone.
#ifndef NORV_BASE_ALLOCCOUNT_TESTING_H_
#define NORV_BASE_ALLOCCOUNT_TESTING_H_

#include <cstddef>

namespace norv::base::testing {

// The number of calls of any operator new since the program started.
long AllocCount();

// The bytes asked for through operator new and not yet given back.
size_t HeapInUse();

// The most HeapInUse has been since the program started or the last ResetHeapPeak.
size_t HeapPeak();

// Lowers HeapPeak to HeapInUse.
void ResetHeapPeak();

}  // namespace norv::base::testing

#endif  // NORV_BASE_ALLOCCOUNT_TESTING_H_
