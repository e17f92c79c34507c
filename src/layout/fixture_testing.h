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

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/filetree.h"
#include "base/format.h"
#include "catalog/catalog.h"
#include "norvlib/shipped.h"
#include "norvpkg/pack.h"

namespace norv::layout::testing {

// The shipped package folders of the test catalogs, in import order: the default profile
// without its conveying components.
inline constexpr const auto& kShippedDirs = norvlib::kDefaultNonConveying;

// A package an edit component requires.
struct EditRequirement {
  std::string_view name, version;
};

// One edit component: what sets its package folder apart. Every one has one control source
// FB_<name>.st declaring `inputs` and `outputs`, an in-port at its start and an out-port at its end
// over stInDown/stInUp and stOutDown/stOutUp, the same body shape and version 1.0.0; the rest
// of its manifest is given as text: what follows "fb" in "control", a whole "comm" member (or
// nothing), the body of "physical" after its format, and the ports after in and out.
struct EditComponent {
  std::string_view dir, name, label, prefix;
  std::string_view inputs, outputs;  // ST declarations, "  name : TYPE;\n" each
  std::vector<EditRequirement> required;
  std::string_view control = {}, comm = {}, physical = {}, more_ports = {};
};

// The four edit components, in folder order.
inline const std::vector<EditComponent>& EditComponents() {
  static const std::vector<EditComponent> components = {
      {.dir = "curve",
       .name = "Curve",
       .label = "Curve",
       .prefix = "CV",
       .inputs = "  stInDown : ST_HandshakeDown_V3;\n  stOutUp : ST_HandshakeUp_V3;\n",
       .outputs = "  bMotor : BOOL;\n  stInUp : ST_HandshakeUp_V3;\n"
                  "  stOutDown : ST_HandshakeDown_V3;\n",
       .required = {{"ST_HandshakeDown_V3", "3.0.0"}, {"ST_HandshakeUp_V3", "3.0.0"}},
       .physical =
           R"(    "params": [{"name": "radius", "unit": "mm", "default": 800, "min": 400, "max": 2000}],
    "path": {"kind": "arc", "radius": "radius", "angle": 90},
    "surfaces": [{"from": 0, "to": "pathLength", "driveBy": "bMotor", "speed": 500}])"},
      {.dir = "odd",
       .name = "Odd",
       .label = "Odd belt",
       .prefix = "OD",
       .inputs = "  stInDown : ST_CommonIn_V1;\n  stOutUp : ST_CommonOut_V1;\n",
       .outputs = "  bMotor : BOOL;\n  stInUp : ST_CommonOut_V1;\n  stOutDown : ST_CommonIn_V1;\n",
       .required = {{"ST_CommonIn_V1", "1.0.0"}, {"ST_CommonOut_V1", "1.0.0"}},
       .physical =
           R"(    "params": [{"name": "length", "unit": "mm", "default": 1000, "min": 500, "max": 5000}],
    "path": {"kind": "line", "length": "length"},
    "surfaces": [{"from": 0, "to": "pathLength", "driveBy": "bMotor", "speed": 500}])"},
      {.dir = "sorter",
       .name = "Sorter",
       .label = "Sorter",
       .prefix = "GL",
       .inputs = "  nDrops : INT;\n  stInDown : ST_HandshakeDown_V3;\n"
                 "  stOutUp : ST_HandshakeUp_V3;\n  astSideUp : ARRAY[0..0] OF ST_HandshakeUp_V3;\n"
                 "  stOrder : ST_WcsOrder_V1;\n",
       .outputs = "  bMotor : BOOL;\n  bPush : BOOL;\n  stInUp : ST_HandshakeUp_V3;\n"
                  "  stOutDown : ST_HandshakeDown_V3;\n"
                  "  astSideDown : ARRAY[0..0] OF ST_HandshakeDown_V3;\n"
                  "  stReq : ST_WcsRequest_V1;\n",
       .required = {{"ST_HandshakeDown_V3", "3.0.0"},
                    {"ST_HandshakeUp_V3", "3.0.0"},
                    {"ST_WcsRequest_V1", "1.0.0"},
                    {"ST_WcsOrder_V1", "1.0.0"}},
       .control = R"(,
    "params": [{"name": "nDrops", "source": "field:drops", "default": 1, "min": 1, "max": 4}])",
       .comm = R"(  "comm": [{"id": "wcs", "out": "stReq", "in": "stOrder"}],
)",
       .physical =
           R"(    "params": [{"name": "length", "unit": "mm", "default": 1500, "min": 1000, "max": 3000}],
    "path": {"kind": "line", "length": "length"},
    "lanes": [{"id": "exit", "kind": "divert", "at": 750, "length": 500, "side": 1,
               "tol": 20, "speed": 500}],
    "surfaces": [{"from": 0, "to": "pathLength", "driveBy": "bMotor", "speed": 500}],
    "diverters": [{"lane": "exit", "pushBy": "bPush"}])",
       .more_ports = R"(,
            {"id": "side", "dir": "out", "at": "lane:exit", "down": "astSideDown",
             "up": "astSideUp"})"},
      {.dir = "straight",
       .name = "Straight",
       .label = "Straight",
       .prefix = "ST",
       .inputs = "  bEye : BOOL;\n  rLength : REAL;\n  tRun : TIME;\n  bAuto : BOOL;\n"
                 "  nLoad : DINT;\n  nEyeAt : DINT;\n  stInDown : ST_HandshakeDown_V3;\n"
                 "  stOutUp : ST_HandshakeUp_V3;\n",
       .outputs = "  bMotor : BOOL;\n  stInUp : ST_HandshakeUp_V3;\n"
                  "  stOutDown : ST_HandshakeDown_V3;\n",
       .required = {{"ST_HandshakeDown_V3", "3.0.0"}, {"ST_HandshakeUp_V3", "3.0.0"}},
       .control = R"(,
    "params": [
      {"name": "rLength", "source": "physical:length", "label": "Belt length"},
      {"name": "tRun", "unit": "s", "source": "field:runTime", "default": 2, "min": 0.1,
       "max": 60, "label": "Run-on time"},
      {"name": "bAuto", "source": "field:auto", "default": true, "label": "Automatic"},
      {"name": "nLoad", "unit": "mm", "source": "load:length"},
      {"name": "nEyeAt", "unit": "mm", "source": "derived:eyeAt"}])",
       .physical = R"(    "params": [
      {"name": "length", "unit": "mm", "default": 2000, "min": "loadLength + 100",
       "max": 5000, "snap": 10, "label": "Length"},
      {"name": "gap", "unit": "mm", "default": 300, "min": "loadLength / 2",
       "fallback": "min"},
      {"name": "speed", "unit": "mm/s", "default": 500, "fixed": true}],
    "values": [{"name": "eyeAt", "f": "length - 100"}],
    "path": {"kind": "line", "length": "length"},
    "width": 600,
    "surfaces": [{"from": 0, "to": "pathLength", "driveBy": "bMotor", "speed": "speed"}],
    "sensors": [{"kind": "photoEye", "at": "eyeAt", "input": "bEye"}])"},
  };
  return components;
}

// The control source of an edit component.
inline std::string EditSource(const EditComponent& c) {
  return base::Sprintf(
      "FUNCTION_BLOCK FB_%s\nVAR_INPUT\n%sEND_VAR\nVAR_OUTPUT\n%sEND_VAR\nEND_FUNCTION_BLOCK\n",
      c.name, c.inputs, c.outputs);
}

// The manifest of an edit component.
inline std::string EditManifest(const EditComponent& c) {
  std::string required;
  for (const EditRequirement& r : c.required) {
    if (!required.empty()) required += ",\n               ";
    required += base::Sprintf(R"({"name": "%s", "version": "%s"})", r.name, r.version);
  }
  return base::Sprintf(
      R"({"format": "norv-pkg/1", "kind": "component", "name": "%s", "id": "%s",
  "version": "1.0.0",
  "requires": [%s],
  "control": {"sources": ["FB_%s.st"], "fb": "FB_%s"%s},
%s  "physical": {"format": "norv-phys/1",
%s},
  "ports": [{"id": "in", "dir": "in", "at": "start", "down": "stInDown", "up": "stInUp"},
            {"id": "out", "dir": "out", "at": "end", "down": "stOutDown", "up": "stOutUp"}%s],
  "shapes": {"format": "norv-shape/1",
             "shapes3d": [{"kind": "box", "name": "body", "size": [100, 100, 100], "color": "#808080"}]},
  "palette": {"label": "%s", "prefix": "%s"}})",
      c.name, c.dir, required, c.name, c.name, c.control, c.comm, c.physical, c.more_ports, c.label,
      c.prefix);
}

// The files of the edit components' package folders (they live as long as the program).
inline std::span<const base::EmbeddedFile> EditFiles() {
  static const std::vector<std::string> data = [] {
    std::vector<std::string> out;
    for (const EditComponent& c : EditComponents()) {
      out.push_back(EditSource(c));
      out.push_back(EditManifest(c));
    }
    return out;
  }();
  static const std::vector<std::string> paths = [] {
    std::vector<std::string> out;
    for (const EditComponent& c : EditComponents()) {
      out.push_back(base::Sprintf("%s/FB_%s.st", c.dir, c.name));
      out.push_back(base::Sprintf("%s/norv-package.json", c.dir));
    }
    return out;
  }();
  static const std::vector<base::EmbeddedFile> files = [] {
    std::vector<base::EmbeddedFile> out;
    for (size_t i = 0; i < data.size(); ++i) out.push_back({paths[i], data[i]});
    return out;
  }();
  return files;
}

// A new catalog of the shipped packages (one import) and the edit components (a second).
inline base::Result<catalog::Catalog> EditCatalog() {
  auto cat = norvlib::ImportDirs(kShippedDirs);
  if (!cat) return base::Fail(cat.error());
  base::EmbeddedTree tree(EditFiles());
  std::vector<norvpkg::Package> batch;
  for (const EditComponent& c : EditComponents()) {
    auto p = norvpkg::Pack(tree, c.dir);
    if (!p) return base::Fail(p.error());
    batch.push_back(std::move(*p));
  }
  if (auto r = cat->Import(std::move(batch)); !r) return base::Fail(r.error());
  return std::move(*cat);
}

}  // namespace norv::layout::testing

#endif  // NORV_LAYOUT_FIXTURE_TESTING_H_
