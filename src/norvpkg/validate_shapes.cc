// Validation of the shapes block "norv-shape/1".
#include <string>

#include "norvpkg/manifest.h"
#include "norvpkg/patterns.h"
#include "norvpkg/validate_internal.h"

namespace norv::norvpkg::internal {
namespace {

void CheckRequired(const std::string& label, const char* key, const std::optional<Formula>& f,
                   const Scope& scope, Problems& errs) {
  if (!f) {
    errs.Add("%s: %s is required", label, key);
    return;
  }
  CheckFormula(label + "." + key, f->Text, scope, errs);
}

void CheckPresent(const std::string& label, const char* key, const std::optional<Formula>& f,
                  const Scope& scope, Problems& errs) {
  if (f) CheckFormula(label + "." + key, f->Text, scope, errs);
}

void ValidatePoints(const Shape3D& s, const std::string& label, const Scope& scope,
                    Problems& errs) {
  if (s.Points.size() < 3 || s.Points.size() > 64) {
    errs.Add("%s: points needs 3..64 [s, d] pairs", label);
  }
  for (size_t j = 0; j < s.Points.size(); ++j) {
    const auto& pt = s.Points[j];
    if (pt.size() != 2) {
      errs.Add("%s: point %d must be [s, d]", label, j);
      continue;
    }
    CheckFormula(base::Sprintf("%s.points[%d][0]", label, j), pt[0].Text, scope, errs);
    CheckFormula(base::Sprintf("%s.points[%d][1]", label, j), pt[1].Text, scope, errs);
  }
}

void ValidateStyles(const Shape3D& s, const std::string& shape_label, bool placed, Problems& errs) {
  for (size_t i = 0; i < s.Style.size(); ++i) {
    const Style& st = s.Style[i];
    std::string label = base::Sprintf("%s.style[%d]", shape_label, i);
    if ((!st.Color.empty() || st.Lift == 0) && !IsColor(st.Color)) {
      errs.Add("%s: color must be #rrggbb (or give a lift)", label);
    }
    if (st.Lift < 0 || st.Lift > 10000) errs.Add("%s: lift must be 0..10000 mm", label);
    if (st.When == "@selected" || st.When == "@alarm") continue;
    if (!placed) {
      errs.Add("%s: a load can only use the view states %s and %s", label, "@selected", "@alarm");
    } else if (st.When.starts_with("@")) {
      errs.Add("%s: unknown view state %q", label, st.When);
    } else {
      bool indexed = !SplitBinding(st.When).second.empty();
      const Repeat* rep = indexed && s.Repeat ? &*s.Repeat : nullptr;
      CheckBinding(label + ".when", st.When, rep, errs);
    }
  }
}

void ValidateShape(const Shape3D& s, const std::string& label, const Scope& outer, bool placed,
                   Problems& errs) {
  Scope scope = WithRepeat(outer, s.Repeat, label, errs);
  CheckPresent(label, "offset", s.Offset, scope, errs);
  CheckPresent(label, "z", s.Z, scope, errs);
  if (s.Kind == "box") {
    CheckPresent(label, "at", s.At, scope, errs);
    if (s.Size.size() != 3) errs.Add("%s: size must be [along, across, height]", label);
    for (size_t i = 0; i < s.Size.size(); ++i) {
      CheckFormula(base::Sprintf("%s.size[%d]", label, i), s.Size[i].Text, scope, errs);
    }
  } else if (s.Kind == "extrude") {
    CheckPresent(label, "at", s.At, scope, errs);
    CheckRequired(label, "height", s.Height, scope, errs);
    ValidatePoints(s, label, scope, errs);
  } else if (s.Kind == "cylinder") {
    CheckPresent(label, "at", s.At, scope, errs);
    CheckRequired(label, "radius", s.Radius, scope, errs);
    CheckRequired(label, "height", s.Height, scope, errs);
    if (!IsAxis(s.Axis)) errs.Add("%s: axis must be z, across or along", label);
  } else if (s.Kind == "pathBand") {
    if (!placed) errs.Add("%s: pathBand needs a path (components only)", label);
    CheckRequired(label, "from", s.From, scope, errs);
    CheckRequired(label, "to", s.To, scope, errs);
    CheckRequired(label, "width", s.Width, scope, errs);
    CheckRequired(label, "height", s.Height, scope, errs);
  } else {
    errs.Add("%s: kind must be box, cylinder, extrude or pathBand", label);
  }
  if (!IsColor(s.Color) || s.Lod < 0) errs.Add("%s: color must be #rrggbb and lod >= 0", label);
  ValidateStyles(s, label, placed, errs);
}

}  // namespace

void ValidateShapes(const Shapes* block, const Scope& scope, bool placed, Problems& errs) {
  if (block == nullptr || !block->Shapes3D || block->Shapes3D->empty()) {
    errs.Add("shapes: a placeable package needs shapes.shapes3d (norv-shape/1)");
    return;
  }
  if (block->Format != "norv-shape/1" && block->Format != "ujo-shape/1") {
    errs.Add("shapes.format must be %q", "norv-shape/1");
  }
  if (block->ConveyZ) {
    if (!placed) errs.Add("shapes.conveyZ: components only");
    CheckFormula("shapes.conveyZ", block->ConveyZ->Text, scope, errs);
  }
  const auto& list = *block->Shapes3D;
  if (list.size() > 256) errs.Add("shapes: more than 256 3D shapes");
  for (size_t i = 0; i < list.size(); ++i) {
    ValidateShape(list[i], base::Sprintf("shape %d (%s)", i, list[i].Kind), scope, placed, errs);
  }
}

}  // namespace norv::norvpkg::internal
