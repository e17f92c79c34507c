// The speeds a line runs at interactively: plant time per wall time, 0 for as fast as it goes.
#ifndef NORV_LINE_SPEED_H_
#define NORV_LINE_SPEED_H_

#include <optional>

namespace norv::line {

// The speeds, in the order messages name them.
inline constexpr double kSpeeds[] = {1, 2, 5, 10, 0};

// The entry of kSpeeds equal to speed (-0 gives 0), or nothing.
constexpr std::optional<double> KnownSpeed(double speed) {
  for (double s : kSpeeds) {
    if (speed == s) return s;
  }
  return std::nullopt;
}

// A project file's speed as a line takes it: a known speed, else 1.
constexpr double SessionSpeed(double speed) { return KnownSpeed(speed).value_or(1); }

}  // namespace norv::line

#endif  // NORV_LINE_SPEED_H_
