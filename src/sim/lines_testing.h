// Test helper: the fixture catalog of sim/fixture_testing.h made once per test binary, and
// built lines and simulators of layout texts on it that fail the running test (and give
// null) when they do not build.
#ifndef NORV_SIM_LINES_TESTING_H_
#define NORV_SIM_LINES_TESTING_H_

#include <gtest/gtest.h>

#include <memory>
#include <string_view>
#include <utility>

#include "catalog/catalog.h"
#include "layout/build.h"
#include "sim/fixture_testing.h"
#include "sim/sim.h"

namespace norv::sim::testing {

// The fixture catalog, made once per test binary (tests only read it).
inline const catalog::Catalog& Cat() {
  static const catalog::Catalog c = [] {
    auto r = FixtureCatalog();
    EXPECT_TRUE(r) << r.error().Message();
    return r ? std::move(*r) : catalog::Catalog();
  }();
  return c;
}

// The line of a layout text built on c; null (and a failure) when it does not build.
inline std::shared_ptr<const layout::Built> Line(std::string_view json,
                                                 const catalog::Catalog& c = Cat()) {
  auto b = BuildLine(c, json);
  EXPECT_TRUE(b) << b.error().Message();
  return b ? *b : nullptr;
}

// A simulator of the line of a layout text built on c; null (and a failure) when either
// fails.
inline std::unique_ptr<Sim> MustNew(std::string_view json, const catalog::Catalog& c = Cat()) {
  auto b = Line(json, c);
  if (b == nullptr) return nullptr;
  auto s = Sim::New(b);
  EXPECT_TRUE(s) << s.error().Message();
  return s ? std::move(*s) : nullptr;
}

}  // namespace norv::sim::testing

#endif  // NORV_SIM_LINES_TESTING_H_
