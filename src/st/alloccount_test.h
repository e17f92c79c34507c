// Test helper: the st test binary replaces the global operator new with a counting one, so a
// test can show that a stretch of code allocates nothing. Only one definition may exist in the
// binary (alloccount_test.cc): use AllocCount() rather than defining another operator new.
#ifndef NORV_ST_ALLOCCOUNT_TEST_H_
#define NORV_ST_ALLOCCOUNT_TEST_H_

namespace norv::st::testing {

// The number of allocations made through operator new since the program started.
long AllocCount();

}  // namespace norv::st::testing

#endif  // NORV_ST_ALLOCCOUNT_TEST_H_
