// Test helper: the sim test binary replaces the global operator new (every plain and nothrow
// form, single and array) with a counting one, so a test can show that a stretch of code
// allocates nothing. One definition per binary (alloccount_test.cc).
#ifndef NORV_SIM_ALLOCCOUNT_TEST_H_
#define NORV_SIM_ALLOCCOUNT_TEST_H_

namespace norv::sim::testing {

// The number of allocations made through operator new since the program started.
long AllocCount();

}  // namespace norv::sim::testing

#endif  // NORV_SIM_ALLOCCOUNT_TEST_H_
