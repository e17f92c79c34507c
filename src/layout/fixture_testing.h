// Test and benchmark helper (no test framework needed): the shipped packages that the test
// catalogs of the layout, the simulator and the scene build on (the interfaces, the Box load,
// the WCS system and the fire door), and the catalog of the floor-edit tests: those packages
// plus four small components written here:
//   straight (Straight, prefix ST): a line path of "length" with an entry and an exit port,
//     control parameters of every source kind, a fixed speed and a gap with fallback "min";
//   curve (Curve, prefix CV): a quarter arc, no "length" parameter;
//   sorter (Sorter, prefix GL): a straight with a divert lane, its side out-port and the WCS
//     comm port;
//   odd (Odd belt, prefix OD): a straight whose ports carry other interface types.
#ifndef NORV_LAYOUT_FIXTURE_TESTING_H_
#define NORV_LAYOUT_FIXTURE_TESTING_H_

#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/filetree.h"
#include "catalog/catalog.h"
#include "norvlib/shipped.h"
#include "norvpkg/pack.h"

namespace norv::layout::testing {

// The shipped package folders of the test catalogs, in import order: the default profile
// without its conveying components.
inline constexpr const auto& kShippedDirs = norvlib::kDefaultNonConveying;

// The four edit components: the files of their package folders.
inline const base::EmbeddedFile kEditFiles[] = {
    {"curve/FB_Curve.st",
     "FUNCTION_BLOCK FB_Curve\n"
     "VAR_INPUT\n  stInDown : ST_HandshakeDown_V3;\n  stOutUp : ST_HandshakeUp_V3;\nEND_VAR\n"
     "VAR_OUTPUT\n  bMotor : BOOL;\n  stInUp : ST_HandshakeUp_V3;\n"
     "  stOutDown : ST_HandshakeDown_V3;\nEND_VAR\nEND_FUNCTION_BLOCK\n"},
    {"curve/norv-package.json",
     R"({"format": "norv-pkg/1", "kind": "component", "name": "Curve", "id": "curve",
  "version": "1.0.0",
  "requires": [{"name": "ST_HandshakeDown_V3", "version": "3.0.0"},
               {"name": "ST_HandshakeUp_V3", "version": "3.0.0"}],
  "control": {"sources": ["FB_Curve.st"], "fb": "FB_Curve"},
  "physical": {"format": "norv-phys/1",
    "params": [{"name": "radius", "unit": "mm", "default": 800, "min": 400, "max": 2000}],
    "path": {"kind": "arc", "radius": "radius", "angle": 90},
    "surfaces": [{"from": 0, "to": "pathLength", "driveBy": "bMotor", "speed": 500}]},
  "ports": [{"id": "in", "dir": "in", "at": "start", "down": "stInDown", "up": "stInUp"},
            {"id": "out", "dir": "out", "at": "end", "down": "stOutDown", "up": "stOutUp"}],
  "shapes": {"format": "norv-shape/1",
             "shapes3d": [{"kind": "box", "name": "body", "size": [100, 100, 100], "color": "#808080"}]},
  "palette": {"label": "Curve", "prefix": "CV"}})"},
    {"odd/FB_Odd.st",
     "FUNCTION_BLOCK FB_Odd\n"
     "VAR_INPUT\n  stInDown : ST_CommonIn_V1;\n  stOutUp : ST_CommonOut_V1;\nEND_VAR\n"
     "VAR_OUTPUT\n  bMotor : BOOL;\n  stInUp : ST_CommonOut_V1;\n"
     "  stOutDown : ST_CommonIn_V1;\nEND_VAR\nEND_FUNCTION_BLOCK\n"},
    {"odd/norv-package.json",
     R"({"format": "norv-pkg/1", "kind": "component", "name": "Odd", "id": "odd",
  "version": "1.0.0",
  "requires": [{"name": "ST_CommonIn_V1", "version": "1.0.0"},
               {"name": "ST_CommonOut_V1", "version": "1.0.0"}],
  "control": {"sources": ["FB_Odd.st"], "fb": "FB_Odd"},
  "physical": {"format": "norv-phys/1",
    "params": [{"name": "length", "unit": "mm", "default": 1000, "min": 500, "max": 5000}],
    "path": {"kind": "line", "length": "length"},
    "surfaces": [{"from": 0, "to": "pathLength", "driveBy": "bMotor", "speed": 500}]},
  "ports": [{"id": "in", "dir": "in", "at": "start", "down": "stInDown", "up": "stInUp"},
            {"id": "out", "dir": "out", "at": "end", "down": "stOutDown", "up": "stOutUp"}],
  "shapes": {"format": "norv-shape/1",
             "shapes3d": [{"kind": "box", "name": "body", "size": [100, 100, 100], "color": "#808080"}]},
  "palette": {"label": "Odd belt", "prefix": "OD"}})"},
    {"sorter/FB_Sorter.st",
     "FUNCTION_BLOCK FB_Sorter\n"
     "VAR_INPUT\n  nDrops : INT;\n  stInDown : ST_HandshakeDown_V3;\n"
     "  stOutUp : ST_HandshakeUp_V3;\n  astSideUp : ARRAY[0..0] OF ST_HandshakeUp_V3;\n"
     "  stOrder : ST_WcsOrder_V1;\nEND_VAR\n"
     "VAR_OUTPUT\n  bMotor : BOOL;\n  bPush : BOOL;\n  stInUp : ST_HandshakeUp_V3;\n"
     "  stOutDown : ST_HandshakeDown_V3;\n  astSideDown : ARRAY[0..0] OF ST_HandshakeDown_V3;\n"
     "  stReq : ST_WcsRequest_V1;\nEND_VAR\nEND_FUNCTION_BLOCK\n"},
    {"sorter/norv-package.json",
     R"({"format": "norv-pkg/1", "kind": "component", "name": "Sorter", "id": "sorter",
  "version": "1.0.0",
  "requires": [{"name": "ST_HandshakeDown_V3", "version": "3.0.0"},
               {"name": "ST_HandshakeUp_V3", "version": "3.0.0"},
               {"name": "ST_WcsRequest_V1", "version": "1.0.0"},
               {"name": "ST_WcsOrder_V1", "version": "1.0.0"}],
  "control": {"sources": ["FB_Sorter.st"], "fb": "FB_Sorter",
    "params": [{"name": "nDrops", "source": "field:drops", "default": 1, "min": 1, "max": 4}]},
  "comm": [{"id": "wcs", "out": "stReq", "in": "stOrder"}],
  "physical": {"format": "norv-phys/1",
    "params": [{"name": "length", "unit": "mm", "default": 1500, "min": 1000, "max": 3000}],
    "path": {"kind": "line", "length": "length"},
    "lanes": [{"id": "exit", "kind": "divert", "at": 750, "length": 500, "side": 1,
               "tol": 20, "speed": 500}],
    "surfaces": [{"from": 0, "to": "pathLength", "driveBy": "bMotor", "speed": 500}],
    "diverters": [{"lane": "exit", "pushBy": "bPush"}]},
  "ports": [{"id": "in", "dir": "in", "at": "start", "down": "stInDown", "up": "stInUp"},
            {"id": "out", "dir": "out", "at": "end", "down": "stOutDown", "up": "stOutUp"},
            {"id": "side", "dir": "out", "at": "lane:exit", "down": "astSideDown",
             "up": "astSideUp"}],
  "shapes": {"format": "norv-shape/1",
             "shapes3d": [{"kind": "box", "name": "body", "size": [100, 100, 100], "color": "#808080"}]},
  "palette": {"label": "Sorter", "prefix": "GL"}})"},
    {"straight/FB_Straight.st",
     "FUNCTION_BLOCK FB_Straight\n"
     "VAR_INPUT\n  bEye : BOOL;\n  rLength : REAL;\n  tRun : TIME;\n  bAuto : BOOL;\n"
     "  nLoad : DINT;\n  nEyeAt : DINT;\n  stInDown : ST_HandshakeDown_V3;\n"
     "  stOutUp : ST_HandshakeUp_V3;\nEND_VAR\n"
     "VAR_OUTPUT\n  bMotor : BOOL;\n  stInUp : ST_HandshakeUp_V3;\n"
     "  stOutDown : ST_HandshakeDown_V3;\nEND_VAR\nEND_FUNCTION_BLOCK\n"},
    {"straight/norv-package.json",
     R"({"format": "norv-pkg/1", "kind": "component", "name": "Straight", "id": "straight",
  "version": "1.0.0",
  "requires": [{"name": "ST_HandshakeDown_V3", "version": "3.0.0"},
               {"name": "ST_HandshakeUp_V3", "version": "3.0.0"}],
  "control": {"sources": ["FB_Straight.st"], "fb": "FB_Straight",
    "params": [
      {"name": "rLength", "source": "physical:length", "label": "Belt length"},
      {"name": "tRun", "unit": "s", "source": "field:runTime", "default": 2, "min": 0.1,
       "max": 60, "label": "Run-on time"},
      {"name": "bAuto", "source": "field:auto", "default": true, "label": "Automatic"},
      {"name": "nLoad", "unit": "mm", "source": "load:length"},
      {"name": "nEyeAt", "unit": "mm", "source": "derived:eyeAt"}]},
  "physical": {"format": "norv-phys/1",
    "params": [
      {"name": "length", "unit": "mm", "default": 2000, "min": "loadLength + 100",
       "max": 5000, "snap": 10, "label": "Length"},
      {"name": "gap", "unit": "mm", "default": 300, "min": "loadLength / 2",
       "fallback": "min"},
      {"name": "speed", "unit": "mm/s", "default": 500, "fixed": true}],
    "values": [{"name": "eyeAt", "f": "length - 100"}],
    "path": {"kind": "line", "length": "length"},
    "width": 600,
    "surfaces": [{"from": 0, "to": "pathLength", "driveBy": "bMotor", "speed": "speed"}],
    "sensors": [{"kind": "photoEye", "at": "eyeAt", "input": "bEye"}]},
  "ports": [{"id": "in", "dir": "in", "at": "start", "down": "stInDown", "up": "stInUp"},
            {"id": "out", "dir": "out", "at": "end", "down": "stOutDown", "up": "stOutUp"}],
  "shapes": {"format": "norv-shape/1",
             "shapes3d": [{"kind": "box", "name": "body", "size": [100, 100, 100], "color": "#808080"}]},
  "palette": {"label": "Straight", "prefix": "ST"}})"},
};

// A new catalog of the shipped packages (one import) and the edit components (a second).
inline base::Result<catalog::Catalog> EditCatalog() {
  auto cat = norvlib::ImportDirs(kShippedDirs);
  if (!cat) return base::Fail(cat.error());
  base::EmbeddedTree tree(kEditFiles);
  std::vector<norvpkg::Package> batch;
  for (std::string_view dir : {"curve", "odd", "sorter", "straight"}) {
    auto p = norvpkg::Pack(tree, dir);
    if (!p) return base::Fail(p.error());
    batch.push_back(std::move(*p));
  }
  if (auto r = cat->Import(std::move(batch)); !r) return base::Fail(r.error());
  return std::move(*cat);
}

}  // namespace norv::layout::testing

#endif  // NORV_LAYOUT_FIXTURE_TESTING_H_
