// Test helper: the simulator's fixture catalog (sim/fixture_testing.h) with the scene's own
// packages added (sconv: a straight with styles, designations, an operator switch and a
// prism; scurve: a quarter arc of radius 800; ssort: a sorter with repeated divert lanes, port
// eyes, pushers and a blade), and simulators of lines given as layout texts.
#ifndef NORV_SCENE_FIXTURE_TESTING_H_
#define NORV_SCENE_FIXTURE_TESTING_H_

#include <functional>
#include <memory>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "catalog/catalog.h"
#include "norvpkg/manifest.h"
#include "sim/fixture_testing.h"
#include "sim/sim.h"

namespace norv::scene::testing {

using sim::testing::EditFile;

inline constexpr std::string_view kSceneDirs[] = {"sconv", "scurve", "ssort"};

// edit (when given) may change each package before the import; checksums are made anew.
inline base::Result<catalog::Catalog> FixtureCatalog(
    const std::function<void(norvpkg::Package&)>& edit = nullptr) {
  auto batch = sim::testing::FixturePackages();
  if (!batch) return base::Fail(batch.error());
  if (auto st = sim::testing::PackInto(*batch, NORV_SOURCE_DIR "/src/scene/testdata", kSceneDirs);
      !st) {
    return base::Fail(st.error());
  }
  return sim::testing::ImportPackages(std::move(*batch), edit);
}

// The simulator of a layout text built on c.
inline base::Result<std::unique_ptr<sim::Sim>> SimOf(const catalog::Catalog& c,
                                                     std::string_view json) {
  auto b = sim::testing::BuildLine(c, json);
  if (!b) return base::Fail(b.error());
  return sim::Sim::New(*b);
}

}  // namespace norv::scene::testing

#endif  // NORV_SCENE_FIXTURE_TESTING_H_
