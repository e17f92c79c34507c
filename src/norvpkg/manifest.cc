/*
 * Small helpers for manifest records: the boolean Value, numeric Formulas in short text, the "xl."
 * prefix test for bindings, the kinds counted as placed, and splitting a designation reference
 * into its text and trailing number.
 */
#include "norvpkg/manifest.h"

#include "base/floatfmt.h"

namespace norv::norvpkg {

Value Bool(bool b) { return Value{b ? 1.0 : 0.0, true}; }

Formula N(double x) { return Formula{base::FormatShort(x), true}; }

std::pair<bool, std::string_view> IsXL(std::string_view binding) {
  if (binding.starts_with("xl.")) return {true, binding.substr(3)};
  return {false, binding};
}

bool IsPlaced(std::string_view kind) { return kind == "component" || kind == "animated"; }

std::pair<std::string, int64_t> SplitRef(std::string_view ref) {
  size_t i = ref.size();
  while (i > 0 && ref[i - 1] >= '0' && ref[i - 1] <= '9') --i;
  int64_t n = 0;
  for (size_t k = i; k < ref.size(); ++k) {
    // Stops before n * 10 + 9 could pass INT64_MAX; an overlong digit run still drops the digits
    // from the text, so "BG99999999999999999999" gives "BG", 0.
    if (n > (INT64_MAX - 9) / 10) return {std::string(ref.substr(0, i)), 0};
    n = n * 10 + (ref[k] - '0');
  }
  return {std::string(ref.substr(0, i)), n};
}

}  // namespace norv::norvpkg
