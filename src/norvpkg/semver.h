// Package versions MAJOR.MINOR.PATCH and the size of a step between two of them.
#ifndef NORV_NORVPKG_SEMVER_H_
#define NORV_NORVPKG_SEMVER_H_

#include <string>
#include <string_view>

#include "base/error.h"

namespace norv::norvpkg {

struct Semver {
  int Major = 0;
  int Minor = 0;
  int Patch = 0;

  // -1, 0 or +1 as this version is lower than, equal to or higher than o.
  int Compare(const Semver& o) const;
  // "%d.%d.%d".
  std::string String() const;
  friend bool operator==(const Semver&, const Semver&) = default;
};

// Three parts separated by "."; each 1 to 6 decimal digits without a leading zero (but "0").
// Fails with "version %q is not MAJOR.MINOR.PATCH".
base::Result<Semver> ParseSemver(std::string_view text);

// True when both texts parse, have the same MAJOR and have is not lower than want.
bool Satisfies(std::string_view have, std::string_view want);

// The size of a version step; sent as JSON as the integer.
enum class Bump : int { kNone = 0, kPatch = 1, kMinor = 2, kMajor = 3 };
// "none", "PATCH", "MINOR" or "MAJOR".
std::string_view BumpString(Bump b);
// The highest part that differs between the two versions; the direction is not considered.
Bump BumpOf(const Semver& old_version, const Semver& new_version);

}  // namespace norv::norvpkg

#endif  // NORV_NORVPKG_SEMVER_H_
