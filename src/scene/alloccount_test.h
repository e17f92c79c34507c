// Test helper: the scene test binary replaces the global operator new (every plain and nothrow
// form, single and array) with a counting one, so a test can show that a stretch of code
// allocates nothing. One definition per binary (alloccount_test.cc).
#ifndef NORV_SCENE_ALLOCCOUNT_TEST_H_
#define NORV_SCENE_ALLOCCOUNT_TEST_H_

namespace norv::scene::testing {

// The number of allocations made through operator new since the program started.
long AllocCount();

}  // namespace norv::scene::testing

#endif  // NORV_SCENE_ALLOCCOUNT_TEST_H_
