// The name patterns of package manifests, as anchored hand-written matchers over ASCII.
// Each matches the whole text.
#ifndef NORV_NORVPKG_PATTERNS_H_
#define NORV_NORVPKG_PATTERNS_H_

#include <string_view>

namespace norv::norvpkg {

// A letter, then up to 63 letters, digits, '_' or '-' (package names).
bool IsPackageName(std::string_view s);
// A lower-case letter, then up to 31 lower-case letters, digits or '-' (package ids).
bool IsPackageID(std::string_view s);
// A letter, then up to 63 letters, digits or '_' (function blocks, parameters, variables).
bool IsIdent(std::string_view s);
// A variable binding after an optional "xl." prefix: a name ([A-Za-z][A-Za-z0-9_]*) and at
// most one index in brackets, an identifier or decimal digits. Gives the parts when it
// matches.
bool MatchBinding(std::string_view s, std::string_view* name, std::string_view* index);
// 1 to 64 of [A-Za-z0-9_], then ".st".
bool IsSourceName(std::string_view s);
// 1 to 4 upper-case letters.
bool IsPalettePrefix(std::string_view s);
// "#" and six hexadecimal digits.
bool IsColor(std::string_view s);
// ST_<Family>_V<major>: gives the family ("ST_" + family) and the major digits.
bool MatchInterfaceName(std::string_view s, std::string_view* family, std::string_view* major);
// Two class letters (A-Z without I and O), then one to three digits.
bool IsDesignationRef(std::string_view s);
// A capital letter, then up to seven capitals or digits.
bool IsLocation(std::string_view s);
// "", "z", "across" or "along".
bool IsAxis(std::string_view s);

}  // namespace norv::norvpkg

#endif  // NORV_NORVPKG_PATTERNS_H_
