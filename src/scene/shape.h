// The shape evaluator: a package's 3D shapes (formulas over the component's physical values)
// turned into drawable parts in the instance frame. It evaluates the formulas, expands
// repeated shapes, places anchors and bands along the component's path, mirrors offsets for a
// flipped instance, rounds every coordinate to a tenth, and numbers the style bindings whose
// values become the instance's style bits.
//
//   Evaluator ev(&comp.Model, env, comp.Inst.Flip ? -1 : 1);
//   for (const norvpkg::Shape3D& sh : shapes) { auto parts = ev.Shape(sh); ... }
//   ev.Binds();   // the style bindings of all shapes, in the order of their numbers
//
// Errors of Shape (the shape fails; the caller adds which shape):
//   the formula's own parse or evaluation error, unchanged (the first in the part's formula
//     order: at, offset, z, then size, radius/height, height and points, or from, to, width,
//     height); a repeat count's error comes back unlabelled
//   "repeat count %v is not a small non-negative integer"   negative, fractional or above 1024
//   "band %q: %v segments, more than 4096"                   an arc band asking for too many
//   "%s is not finite"                                       a part number that overflowed
//                                                            (the JSON key of the field)
#ifndef NORV_SCENE_SHAPE_H_
#define NORV_SCENE_SHAPE_H_

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "layout/build.h"
#include "norvpkg/manifest.h"
#include "scene/scene.h"

namespace norv::scene {

// The most repetitions of one shape, and the most segments of one band.
inline constexpr double kMaxRepeat = 1024;
inline constexpr double kMaxBandSegments = 4096;

// A tenth: round(10 v) / 10, halves away from zero (0.15 -> 0.2, -0.04 -> -0).
double Tenth(double v);

// A formula's value over env (names looked up exactly as written); the parse or evaluation
// error unchanged.
base::Result<double> EvalF(const norvpkg::Formula& f, const layout::PhysMap& env);

// The point at distance s along the model's path moved by offset across it, with the path
// heading there; x, y and heading each rounded to a tenth.
layout::PathPose FrameAt(const layout::Model& m, double s, double offset);

// One evaluator per component (with its model) or per load (without one). Holds the
// environment and the style bindings numbered so far, shared by all shapes given to it.
class Evaluator {
 public:
  // model may be null (a load's shapes: anchors are the rounded (at, offset), heading 0). The
  // model must outlive the evaluator. sign: -1 for a flipped instance, else +1.
  Evaluator(const layout::Model* model, layout::PhysMap env, double sign);

  // The parts of one shape: one, or one per repetition (none for a count of 0).
  base::Result<std::vector<Part>> Shape(const norvpkg::Shape3D& s);

  // The style bindings in the order of their numbers ("@alarm" and "@selected" are not
  // among them).
  const std::vector<std::string>& Binds() const { return binds_; }

 private:
  struct Parsed;
  base::Result<Part> part(const norvpkg::Shape3D& s, const Parsed& f, int j);
  int bindNumber(std::string_view when, const norvpkg::Shape3D& s, int j);

  const layout::Model* model_;
  layout::PhysMap env_;
  double sign_;
  std::map<std::string, int, std::less<>> index_;
  std::vector<std::string> binds_;
};

}  // namespace norv::scene

#endif  // NORV_SCENE_SHAPE_H_
