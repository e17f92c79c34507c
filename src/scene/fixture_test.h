// Test and benchmark helper: a catalog of the shipped interfaces, the box load and the fire
// door, the simulator's test packages (tsource, tstraight, tsink, tsys) and the scene's own
// (sconv: a straight with styles, designations, an operator switch and a prism; scurve: a
// quarter arc of radius 800; ssort: a sorter with repeated divert lanes, port eyes, pushers
// and a blade), and simulators of lines given as layout texts.
#ifndef NORV_SCENE_FIXTURE_TEST_H_
#define NORV_SCENE_FIXTURE_TEST_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/filetree.h"
#include "catalog/catalog.h"
#include "layout/build.h"
#include "layout/layout.h"
#include "norvlib/shipped.h"
#include "norvpkg/codec.h"
#include "norvpkg/pack.h"
#include "sim/sim.h"

namespace norv::scene::testing {

// edit (when given) may change each package before the import; checksums are made anew.
inline base::Result<catalog::Catalog> FixtureCatalog(
    const std::function<void(norvpkg::Package&)>& edit = nullptr) {
  static constexpr std::string_view kShipped[] = {"ujo-std",
                                                  "handshake-down-v3",
                                                  "handshake-up-v3",
                                                  "common-in",
                                                  "common-out",
                                                  "wcs-request",
                                                  "wcs-order",
                                                  "box",
                                                  "wcs",
                                                  "door"};
  auto batch = norvlib::PackDirs(norvlib::Library(), kShipped);
  if (!batch) return base::Fail(batch.error());
  struct Dir {
    const char* root;
    std::vector<std::string_view> dirs;
  } dirs[] = {{NORV_SOURCE_DIR "/src/sim/testdata", {"tsource", "tstraight", "tsink", "tsys"}},
              {NORV_SOURCE_DIR "/src/scene/testdata", {"sconv", "scurve", "ssort"}}};
  for (const Dir& d : dirs) {
    base::DirTree tree(d.root);
    for (std::string_view name : d.dirs) {
      auto p = norvpkg::Pack(tree, name);
      if (!p) return base::Fail(p.error());
      batch->push_back(std::move(*p));
    }
  }
  if (edit) {
    for (norvpkg::Package& p : *batch) {
      edit(p);
      p.Checksum.reset();
      auto sum = norvpkg::ComputeChecksum(p);
      if (!sum) return base::Fail(sum.error());
      p.Checksum = norvpkg::Checksum{"sha256", std::move(*sum)};
    }
  }
  catalog::Catalog c;
  auto r = c.Import(std::move(*batch));
  if (!r) return base::Fail(r.error());
  return c;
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

// The simulator of a layout text built on c.
inline base::Result<std::unique_ptr<sim::Sim>> SimOf(const catalog::Catalog& c,
                                                     std::string_view json) {
  auto l = layout::Decode(json);
  if (!l) return base::Fail(l.error());
  auto b = layout::Build(c, *l);
  if (!b) return base::Fail(b.error());
  return sim::Sim::New(*b);
}

// A line of n components: a source, n - 2 straights of 2000 mm, a sink; the source spawns
// every `every` scans.
inline std::string GeneratedLineJSON(int n, int every) {
  std::string s = base::Sprintf(
      R"({"instances": [{"id": "SRC1", "type": "tsource", "x": 0, "y": 0, "params": {"every": %d}})",
      every);
  double x = 1000;
  for (int i = 1; i + 1 < n; i++) {
    s += base::Sprintf(R"(, {"id": "ST%d", "type": "tstraight", "x": %v, "y": 0})", i, x);
    x += 2000;
  }
  if (n >= 2) s += base::Sprintf(R"(, {"id": "SNK1", "type": "tsink", "x": %v, "y": 0})", x);
  s += "]}";
  return s;
}

}  // namespace norv::scene::testing

#endif  // NORV_SCENE_FIXTURE_TEST_H_
