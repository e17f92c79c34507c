// Test lines for the export: the shipped interface, library and system packages plus the
// small component packages of testdata/pkgs, and lines built from layout texts.
#ifndef NORV_STEXPORT_FIXTURE_TESTING_H_
#define NORV_STEXPORT_FIXTURE_TESTING_H_

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/filetree.h"
#include "catalog/catalog.h"
#include "layout/build.h"
#include "layout/layout.h"
#include "norvlib/shipped.h"
#include "norvpkg/pack.h"
#include "st/unit.h"
#include "stexport/file.h"

namespace norv::stexport::testing {

// The catalog of the test lines; extra names further directories of testdata/pkgs.
inline catalog::Catalog TestCatalog(std::vector<std::string_view> extra = {}) {
  auto pkgs = norvlib::PackDirs(norvlib::Library(), norvlib::kDefaultNonConveying);
  EXPECT_TRUE(pkgs) << pkgs.error().Message();
  base::DirTree tree(std::string(NORV_TESTDATA) + "/pkgs");
  std::vector<std::string_view> dirs = {"xlib", "conv", "sorter", "sink"};
  dirs.insert(dirs.end(), extra.begin(), extra.end());
  for (std::string_view d : dirs) {
    auto p = norvpkg::Pack(tree, d);
    EXPECT_TRUE(p) << p.error().Message();
    if (p) pkgs->push_back(std::move(*p));
  }
  catalog::Catalog cat;
  auto rep = cat.Import(std::move(*pkgs));
  EXPECT_TRUE(rep) << rep.error().Message();
  return cat;
}

inline std::shared_ptr<const layout::Built> BuildLine(const catalog::Catalog& cat,
                                                      std::string_view json) {
  auto l = layout::Decode(json);
  EXPECT_TRUE(l) << l.error().Message();
  if (!l) return nullptr;
  auto b = layout::Build(cat, *l);
  EXPECT_TRUE(b) << b.error().Message();
  if (!b) return nullptr;
  EXPECT_TRUE((*b)->Errors.empty()) << (*b)->Errors.front();
  return *b;
}

// The exported ST sources compile as one unit with the standard blocks the library offers;
// the unit is given back.
inline std::shared_ptr<const st::Unit> ExpectCompiles(const std::vector<File>& files) {
  std::vector<st::Source> sources;
  for (const File& f : files) {
    if (f.Path.ends_with(".st")) sources.push_back({f.Path, f.Data});
  }
  std::vector<std::string> builtins = {"R_TRIG", "F_TRIG", "TON", "TOF", "TP", "CTU", "CTD"};
  auto unit = st::Compile("export", sources, {}, builtins);
  EXPECT_TRUE(unit) << unit.error().Message();
  if (!unit) return nullptr;
  EXPECT_NE((*unit)->POU("PRG_Line"), nullptr);
  return *unit;
}

// A line with every feature the export writes: a system serving a sorter, a lane port
// element, "xl." bindings, a port eye on a side lane, two components sharing the line reset
// pushbutton, a component without parameters, an animated component, and a task order
// unlike the layout order.
inline constexpr std::string_view kLineA = R"({"instances": [
  {"id": "CV1", "type": "conv", "x": 0, "y": 0, "rot": 0,
   "params": {"jamTime": 1.5, "lookAhead": true, "mask": 4660}},
  {"id": "SRT1", "type": "sorter", "x": 2000, "y": 0, "rot": 0},
  {"id": "CV2", "type": "conv", "x": 2500, "y": 800, "rot": 90, "params": {"length": 1000}},
  {"id": "SNK1", "type": "sink", "x": 4000, "y": 0, "rot": 0},
  {"id": "DR1", "type": "door", "x": 0, "y": 3000, "rot": 0}],
 "systems": [{"id": "WCS1", "type": "wcs", "serves": ["SRT1"]}]})";

// A line of the classic profile (1tk11): a source feeding a merge conveyor whose side lane a
// second source feeds, a sorter with two drops (the first linked to a sink, the second open),
// a workstation after its end and a last sink; listed out of flow order.
inline constexpr std::string_view kLineClassic = R"({"instances": [
  {"id": "SRT1", "type": "sorter", "x": 3600, "y": 0, "rot": 0,
   "params": {"drops": 2, "errorRate": 0, "rejectDrop": 1}},
  {"id": "SRC1", "type": "source", "x": 0, "y": 0, "rot": 0, "params": {"interval": 4}},
  {"id": "INF1", "type": "infeed", "x": 600, "y": 0, "rot": 0, "params": {"sidePriority": true}},
  {"id": "SRC2", "type": "source", "x": 1600, "y": 850, "rot": 270},
  {"id": "SNK1", "type": "sink", "x": 4650, "y": 250, "rot": 90},
  {"id": "WS1", "type": "workstation", "x": 6600, "y": 0, "rot": 0, "params": {"processTime": 1.5}},
  {"id": "SNK2", "type": "sink", "x": 7600, "y": 0, "rot": 0}]})";

// Without a common interface: two sinks, the second not linked.
inline constexpr std::string_view kLineB = R"({"instances": [
  {"id": "SNK1", "type": "sink", "x": 0, "y": 0, "rot": 0},
  {"id": "SNK-2", "type": "sink", "x": 0, "y": 2000, "rot": 180, "params": {"length": 1500}}]})";

// Animated components only.
inline constexpr std::string_view kLineC = R"({"instances": [
  {"id": "DR1", "type": "door", "x": 0, "y": 0, "rot": 0},
  {"id": "DR2", "type": "door", "x": 0, "y": 3000, "rot": 0}]})";

}  // namespace norv::stexport::testing

#endif  // NORV_STEXPORT_FIXTURE_TESTING_H_
