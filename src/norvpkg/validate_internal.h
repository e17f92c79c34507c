// The pieces of manifest validation shared by the top level, the physical model, parameters,
// ports and shapes. Each check only appends to the problem list.
#ifndef NORV_NORVPKG_VALIDATE_INTERNAL_H_
#define NORV_NORVPKG_VALIDATE_INTERNAL_H_

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "norvpkg/manifest.h"

namespace norv::norvpkg::internal {

// The problems found so far, in order.
struct Problems {
  std::vector<std::string> list;
  template <class... Args>
  void Add(std::string_view format, const Args&... args) {
    list.push_back(base::Sprintf(format, args...));
  }
};

// The names a formula may use.
using Scope = std::set<std::string, std::less<>>;

// Parses text and reports a parse error as "%s: %v", or each free name the scope lacks.
void CheckFormula(std::string_view label, std::string_view text, const Scope& scope,
                  Problems& errs);
// The scope for an element's formulas: with the repeat variable added when it is good.
Scope WithRepeat(const Scope& scope, const std::optional<Repeat>& repeat, std::string_view label,
                 Problems& errs);
// Checks a binding's form and index against the element's repeat (null: none).
void CheckBinding(std::string_view label, std::string_view binding, const Repeat* repeat,
                  Problems& errs);

// The physical model (full: with path and devices); gives the scope after the path.
Scope ValidatePhysical(const Physical& ph, Problems& errs, bool full);
// The shapes block (or none) of a placed package or (placed false) a load.
void ValidateShapes(const Shapes* block, const Scope& scope, bool placed, Problems& errs);
// Control parameters of a component, with the physical scope.
void ValidateParams(const Package& p, const Scope& scope, Problems& errs);
// Conveying ports of a component.
void ValidatePorts(const Package& p, Problems& errs);

// Go's strings.TrimSpace(s) == "".
bool IsBlank(std::string_view s);

}  // namespace norv::norvpkg::internal

#endif  // NORV_NORVPKG_VALIDATE_INTERNAL_H_
