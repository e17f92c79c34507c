// Test fixture of the floor edits, the snapping and the configuration tree: the catalog of
// layout/fixture_testing.h (EditCatalog), made once per test binary, and the JSON both ways.
#ifndef NORV_LAYOUT_EDIT_TESTING_H_
#define NORV_LAYOUT_EDIT_TESTING_H_

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

#include "base/json_record.h"
#include "catalog/catalog.h"
#include "layout/fixture_testing.h"
#include "layout/layout.h"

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

// The layout of a JSON text; a text that does not decode fails the test (and gives an empty
// layout).
inline Layout L(std::string_view json) {
  auto l = Decode(json);
  EXPECT_TRUE(l) << l.error().Message();
  return l ? std::move(*l) : Layout{};
}

// A record as compact JSON, or the encoding error's text.
template <class T>
std::string JSON(const T& v) {
  auto s = base::json::Encode(v, base::json::kCompact);
  return s ? *s : s.error().Message();
}

}  // namespace norv::layout::testing

#endif  // NORV_LAYOUT_EDIT_TESTING_H_
