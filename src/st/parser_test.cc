#include "st/parser.h"

#include <gtest/gtest.h>

namespace norv::st {
namespace {

TEST(SectionTest, TextForms) {
  EXPECT_EQ(String(SectionConstant), "VAR CONSTANT");
  EXPECT_EQ(String(SectionReturn), "RETURN");
  EXPECT_EQ(String(static_cast<Section>(9)), "Section(9)");
}

}  // namespace
}  // namespace norv::st
