// Test helper: the st test binary links the counting operator new of
// base/alloccount_testing.h, so a test can show that a stretch of code allocates nothing.
#ifndef NORV_ST_ALLOCCOUNT_TESTING_H_
#define NORV_ST_ALLOCCOUNT_TESTING_H_

#include "base/alloccount_testing.h"

namespace norv::st::testing {

using base::testing::AllocCount;

}  // namespace norv::st::testing

#endif  // NORV_ST_ALLOCCOUNT_TESTING_H_
