/*
 * Hand-written matchers for the manifest's string forms: package names and IDs, identifiers,
 * bindings, source file names, palette prefixes, colors, interface names, designation references,
 * locations and axes. Only ASCII letters, digits and a few listed punctuation marks are accepted,
 * and each form has its own length limit. The Match functions write their optional out-parameters
 * only when the whole text matches.
 */
#include "norvpkg/patterns.h"

namespace norv::norvpkg {
namespace {

bool Upper(char c) { return c >= 'A' && c <= 'Z'; }
bool Lower(char c) { return c >= 'a' && c <= 'z'; }
bool Letter(char c) { return Upper(c) || Lower(c); }
bool Digit(char c) { return c >= '0' && c <= '9'; }
bool Word(char c) { return Letter(c) || Digit(c) || c == '_'; }

// A letter followed by any number of word characters (no length limit).
bool IsName(std::string_view s) {
  if (s.empty() || !Letter(s[0])) return false;
  for (char c : s.substr(1)) {
    if (!Word(c)) return false;
  }
  return true;
}

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!Digit(c)) return false;
  }
  return true;
}

}  // namespace

bool IsPackageName(std::string_view s) {
  if (s.empty() || s.size() > 64 || !Letter(s[0])) return false;
  for (char c : s.substr(1)) {
    if (!Word(c) && c != '-') return false;
  }
  return true;
}

bool IsPackageID(std::string_view s) {
  // Only lowercase letters, digits and '-' are allowed, with at most 32 characters, so "conv-2"
  // passes and "Conv" fails.
  if (s.empty() || s.size() > 32 || !Lower(s[0])) return false;
  for (char c : s.substr(1)) {
    if (!Lower(c) && !Digit(c) && c != '-') return false;
  }
  return true;
}

bool IsIdent(std::string_view s) { return s.size() <= 64 && IsName(s); }

bool MatchBinding(std::string_view s, std::string_view* name, std::string_view* index) {
  std::string_view n = s, idx;
  size_t open = s.find('[');
  if (open != std::string_view::npos) {
    // At least one character must sit between the brackets and the text must end in ']', so "a[]"
    // fails. The index is a name or all digits, so "a[x]" and "a[12]" pass, while "a[b[c]]" fails.
    if (s.back() != ']' || s.size() < open + 2) return false;
    n = s.substr(0, open);
    idx = s.substr(open + 1, s.size() - open - 2);
    if (!IsName(idx) && !AllDigits(idx)) return false;
  }
  if (!IsName(n)) return false;
  if (name != nullptr) *name = n;
  if (index != nullptr) *index = idx;
  return true;
}

bool IsSourceName(std::string_view s) {
  // The stem before ".st" takes 1 to 64 letters, digits or underscores, so "x.st" is the shortest
  // accepted name.
  if (s.size() < 4 || !s.ends_with(".st")) return false;
  std::string_view stem = s.substr(0, s.size() - 3);
  if (stem.empty() || stem.size() > 64) return false;
  for (char c : stem) {
    if (!Letter(c) && !Digit(c) && c != '_') return false;
  }
  return true;
}

bool IsPalettePrefix(std::string_view s) {
  if (s.empty() || s.size() > 4) return false;
  for (char c : s) {
    if (!Upper(c)) return false;
  }
  return true;
}

bool IsColor(std::string_view s) {
  if (s.size() != 7 || s[0] != '#') return false;
  for (char c : s.substr(1)) {
    // Hex digits may be upper or lower case, so "#1A2b3C" passes.
    if (!Digit(c) && !(c >= 'a' && c <= 'f') && !(c >= 'A' && c <= 'F')) return false;
  }
  return true;
}

bool MatchInterfaceName(std::string_view s, std::string_view* family, std::string_view* major) {
  // ^(ST_[A-Za-z][A-Za-z0-9]*)_V([1-9][0-9]*)$: the family has no '_', so the "_V" that ends
  // it is the first '_' after "ST_".
  if (!s.starts_with("ST_")) return false;
  size_t us = s.find('_', 3);
  if (us == std::string_view::npos) return false;
  std::string_view fam = s.substr(3, us - 3);
  if (fam.empty() || !Letter(fam[0])) return false;
  for (char c : fam) {
    if (!Letter(c) && !Digit(c)) return false;
  }
  std::string_view rest = s.substr(us + 1);
  // The major must start with 1 to 9, so "V0" and "V01" fail. For example, "ST_Motor_V2" gives
  // family "ST_Motor" and major "2".
  if (rest.size() < 2 || rest[0] != 'V' || rest[1] < '1' || rest[1] > '9') return false;
  if (!AllDigits(rest.substr(1))) return false;
  if (family != nullptr) *family = s.substr(0, us);
  if (major != nullptr) *major = rest.substr(1);
  return true;
}

bool IsDesignationRef(std::string_view s) {
  auto cls = [](char c) { return Upper(c) && c != 'I' && c != 'O'; };
  if (s.size() < 3 || s.size() > 5 || !cls(s[0]) || !cls(s[1])) return false;
  return AllDigits(s.substr(2));
}

bool IsLocation(std::string_view s) {
  if (s.empty() || s.size() > 8 || !Upper(s[0])) return false;
  for (char c : s.substr(1)) {
    if (!Upper(c) && !Digit(c)) return false;
  }
  return true;
}

// The empty text is accepted alongside the three named axes.
bool IsAxis(std::string_view s) { return s.empty() || s == "z" || s == "across" || s == "along"; }

}  // namespace norv::norvpkg
