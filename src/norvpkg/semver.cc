/*
 * Parses, compares and prints three-part versions, and names the size of the step between two of
 * them. ParseSemver walks the text one part at a time and yields a Semver. Compare orders two
 * values field by field. Satisfies combines both: it accepts a version that keeps the wanted MAJOR
 * and is not lower. BumpOf and BumpString name the highest part that differs.
 */
#include "norvpkg/semver.h"

#include "base/format.h"

namespace norv::norvpkg {

int Semver::Compare(const Semver& o) const {
  auto cmp = [](int a, int b) { return a < b ? -1 : (a > b ? 1 : 0); };
  if (int c = cmp(Major, o.Major)) return c;
  if (int c = cmp(Minor, o.Minor)) return c;
  return cmp(Patch, o.Patch);
}

std::string Semver::String() const { return base::Sprintf("%d.%d.%d", Major, Minor, Patch); }

base::Result<Semver> ParseSemver(std::string_view text) {
  int parts[3] = {0, 0, 0};
  size_t at = 0;
  for (int i = 0; i < 3; ++i) {
    size_t end = at;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    size_t len = end - at;
    // At most six digits keeps each part within 999999, so the accumulation below cannot overflow
    // int; "0" alone passes but "01" fails.
    bool bad = len == 0 || len > 6 || (len > 1 && text[at] == '0');
    if (!bad && i < 2) bad = end >= text.size() || text[end] != '.';
    if (!bad && i == 2) bad = end != text.size();
    if (bad) return base::Fail(base::Errorf("version %q is not MAJOR.MINOR.PATCH", text));
    int v = 0;
    for (size_t k = at; k < end; ++k) v = v * 10 + (text[k] - '0');
    parts[i] = v;
    // Skips the dot; after the third part the index is past the end but no longer read.
    at = end + 1;
  }
  return Semver{parts[0], parts[1], parts[2]};
}

bool Satisfies(std::string_view have, std::string_view want) {
  auto h = ParseSemver(have);
  auto w = ParseSemver(want);
  if (!h || !w) return false;
  return h->Major == w->Major && h->Compare(*w) >= 0;
}

std::string_view BumpString(Bump b) {
  switch (b) {
    case Bump::kPatch:
      return "PATCH";
    case Bump::kMinor:
      return "MINOR";
    case Bump::kMajor:
      return "MAJOR";
    default:
      return "none";
  }
}

Bump BumpOf(const Semver& o, const Semver& n) {
  if (o.Major != n.Major) return Bump::kMajor;
  if (o.Minor != n.Minor) return Bump::kMinor;
  if (o.Patch != n.Patch) return Bump::kPatch;
  return Bump::kNone;
}

}  // namespace norv::norvpkg
