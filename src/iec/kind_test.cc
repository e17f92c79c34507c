#include "iec/kind.h"

#include <gtest/gtest.h>

namespace norv::iec {
namespace {

TEST(Kind, Names) {
  EXPECT_EQ(String(Kind::INVALID), "INVALID");
  EXPECT_EQ(String(Kind::STRING), "STRING");
  EXPECT_EQ(String(static_cast<Kind>(12)), "Kind(12)");
}

}  // namespace
}  // namespace norv::iec
