#include "st/types.h"

#include <gtest/gtest.h>

namespace norv::st {
namespace {

TEST(Types, ElemTypes) { EXPECT_EQ(ElemType(iec::Kind::INT)->Size, (Size{0, 1, 0, 0})); }

}  // namespace
}  // namespace norv::st
