// Rounding, quarter turns and the path and world geometry of built components.
#include <cmath>

#include "base/format.h"
#include "layout/build.h"

namespace norv::layout {

namespace {

constexpr double kPi = 3.141592653589793;

// Cosine and sine of the quarter turns 0, 90, 180 and 270, exactly.
constexpr int kCos[4] = {1, 0, -1, 0};
constexpr int kSin[4] = {0, 1, 0, -1};

}  // namespace

double r3(double v) { return jsRound(v * 1000) / 1000 + 0.0; }

double normDeg(double a) { return std::fmod(std::fmod(a, 360) + 360, 360); }

int roundHeading(double h) {
  double r = jsRound(normDeg(h));
  auto i = base::ToInt32(r);
  if (!i) return 0;
  return *i % 360;
}

int64_t normRot(int64_t rot) {
  // In double, so that any int64 divides without overflow; the quarter turn is taken from the
  // rounded quotient with an exact fmod, so the result is always a whole quarter turn.
  double q = std::fmod(jsRound(static_cast<double>(rot) / 90), 4);
  if (q < 0) q += 4;
  return static_cast<int64_t>(q) * 90;
}

double PortDistance(double x1, double y1, double x2, double y2) {
  return std::hypot(x1 - x2, y1 - y2);
}

PathPose Model::PathPoint(double s) const {
  if (!Arc) return PathPose{s, 0, 0};
  double a = s / Radius;
  return PathPose{Radius * std::sin(a), Sign * Radius * (1 - std::cos(a)), Sign * a * 180 / kPi};
}

Point Comp::ToWorld(double x, double y) const {
  int q = static_cast<int>(normRot(Inst.Rot) / 90);
  double c = kCos[q];
  double s = kSin[q];
  return Point{Inst.X + c * x - s * y, Inst.Y + s * x + c * y};
}

std::string PortRef::DownVar() const {
  const std::string& v = Port->Down;
  return Elem >= 0 ? base::Sprintf("%s[%d]", v, Elem) : v;
}

std::string PortRef::UpVar() const {
  const std::string& v = Port->Up;
  return Elem >= 0 ? base::Sprintf("%s[%d]", v, Elem) : v;
}

}  // namespace norv::layout
