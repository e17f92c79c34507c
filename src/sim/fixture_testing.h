// Test and benchmark helper: a catalog of the shipped interfaces, the box load, the fire door
// and the warehouse system, plus the test packages of src/sim/testdata (a source, a straight
// with external logic and a comm port, a sink, a system whose arrays start at 1), and lines
// built from layout texts on it.
#ifndef NORV_SIM_FIXTURE_TESTING_H_
#define NORV_SIM_FIXTURE_TESTING_H_

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/filetree.h"
#include "base/format.h"
#include "catalog/catalog.h"
#include "layout/build.h"
#include "layout/fixture_testing.h"
#include "layout/layout.h"
#include "norvlib/shipped.h"
#include "norvpkg/codec.h"
#include "norvpkg/pack.h"

namespace norv::sim::testing {

using layout::testing::kShippedDirs;
inline constexpr std::string_view kFixtureDirs[] = {"tsource", "tstraight", "tsink", "tsys"};

// Packs the package folders dirs of the folder root (a module's testdata) onto batch.
inline base::Status PackInto(std::vector<norvpkg::Package>& batch, const std::string& root,
                             std::span<const std::string_view> dirs) {
  base::DirTree tree(root);
  for (std::string_view d : dirs) {
    auto p = norvpkg::Pack(tree, d);
    if (!p) return base::Fail(p.error());
    batch.push_back(std::move(*p));
  }
  return {};
}

// The fixture packages in transport form.
inline base::Result<std::vector<norvpkg::Package>> FixturePackages() {
  auto batch = norvlib::PackDirs(norvlib::Library(), kShippedDirs);
  if (!batch) return base::Fail(batch.error());
  if (auto st = PackInto(*batch, NORV_SOURCE_DIR "/src/sim/testdata", kFixtureDirs); !st) {
    return base::Fail(st.error());
  }
  return batch;
}

// A new catalog of the packages of batch, each changed by edit first (when given; the
// checksums are then made anew).
inline base::Result<catalog::Catalog> ImportPackages(
    std::vector<norvpkg::Package> batch,
    const std::function<void(norvpkg::Package&)>& edit = nullptr) {
  if (edit) {
    for (norvpkg::Package& p : batch) {
      edit(p);
      p.Checksum.reset();
      auto sum = norvpkg::ComputeChecksum(p);
      if (!sum) return base::Fail(sum.error());
      p.Checksum = norvpkg::Checksum{"sha256", std::move(*sum)};
    }
  }
  catalog::Catalog c;
  auto r = c.Import(std::move(batch));
  if (!r) return base::Fail(r.error());
  return c;
}

// A new catalog of the fixture packages, each changed by edit first (when given; the
// checksums are then made anew).
inline base::Result<catalog::Catalog> FixtureCatalog(
    const std::function<void(norvpkg::Package&)>& edit = nullptr) {
  auto batch = FixturePackages();
  if (!batch) return base::Fail(batch.error());
  return ImportPackages(std::move(*batch), edit);
}

// Replaces the first occurrence of from in file of package p (when p has that file).
inline bool EditFile(norvpkg::Package& p, const std::string& file, std::string_view from,
                     std::string_view to) {
  if (!p.Files || !p.Files->contains(file)) return false;
  std::string& text = p.Files->at(file);
  size_t at = text.find(from);
  if (at == std::string::npos) return false;
  text.replace(at, from.size(), to);
  return true;
}

// The line of a layout text, built on c.
inline base::Result<std::shared_ptr<const layout::Built>> BuildLine(const catalog::Catalog& c,
                                                                    std::string_view json) {
  auto l = layout::Decode(json);
  if (!l) return base::Fail(l.error());
  return layout::Build(c, *l);
}

// The test line source -> straight -> sink: SRC1 (1000 mm) at 0, ST1 (2000 mm) at 1000, SNK1
// (1000 mm) at 3000, SYS1 (the test system) serving ST1; extra goes into ST1's params.
inline std::string LineJSON(std::string_view st1_params = "{}") {
  return base::Sprintf(
      R"({"instances": [
  {"id": "SRC1", "type": "tsource", "x": 0, "y": 0},
  {"id": "ST1", "type": "tstraight", "x": 1000, "y": 0, "params": %s},
  {"id": "SNK1", "type": "tsink", "x": 3000, "y": 0}],
 "systems": [{"id": "SYS1", "type": "tsys", "serves": ["ST1"]}]})",
      st1_params);
}

// A generated line of n components: a source, n - 2 straights of `length` mm, a sink; the
// source spawns every `every` scans.
inline std::string GeneratedLineJSON(int n, int every, double length) {
  std::string s = base::Sprintf(
      R"({"instances": [{"id": "SRC1", "type": "tsource", "x": 0, "y": 0, "params": {"every": %d}})",
      every);
  double x = 1000;  // the source's length
  for (int i = 1; i + 1 < n; i++) {
    s += base::Sprintf(
        R"(, {"id": "ST%d", "type": "tstraight", "x": %v, "y": 0, "params": {"length": %v}})", i, x,
        length);
    x += length;
  }
  if (n >= 2) s += base::Sprintf(R"(, {"id": "SNK1", "type": "tsink", "x": %v, "y": 0})", x);
  s += "]}";
  return s;
}

}  // namespace norv::sim::testing

#endif  // NORV_SIM_FIXTURE_TESTING_H_
