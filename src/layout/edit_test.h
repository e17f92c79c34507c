// Test fixture of the floor edits, the snapping and the configuration tree: the catalog of
// layout/fixture_testing.h (EditCatalog), made once per test binary.
#ifndef NORV_LAYOUT_EDIT_TEST_H_
#define NORV_LAYOUT_EDIT_TEST_H_

#include <gtest/gtest.h>

#include <utility>

#include "catalog/catalog.h"
#include "layout/fixture_testing.h"

namespace norv::layout::testing {

// The fixture catalog, made once per test binary (tests only read it).
inline const catalog::Catalog& Fixture() {
  static const catalog::Catalog c = [] {
    auto cat = EditCatalog();
    EXPECT_TRUE(cat) << cat.error().Message();
    return cat ? std::move(*cat) : catalog::Catalog();
  }();
  return c;
}

}  // namespace norv::layout::testing

#endif  // NORV_LAYOUT_EDIT_TEST_H_
