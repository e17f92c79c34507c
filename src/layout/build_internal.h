// The steps of the build, shared by its files (build.cc, resolve.cc, model.cc, ports.cc,
// order.cc, systems.cc). Not for other modules.
#ifndef NORV_LAYOUT_BUILD_INTERNAL_H_
#define NORV_LAYOUT_BUILD_INTERNAL_H_

#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "formula/formula.h"
#include "layout/build.h"
#include "st/types.h"

namespace norv::layout::internal {

// The parsed formulas of one build, by text. A parse failure is kept too, so it is reported
// the same way every time the text is met.
class Formulas {
 public:
  const base::Result<formula::Expr>& Parse(const std::string& text);

 private:
  std::unordered_map<std::string, base::Result<formula::Expr>> parsed_;
};

// One formula over env (names exactly as written): parse failures unchanged, evaluation
// failures "%s: %w" (the text), a non-finite result "%s: not a finite number".
base::Result<double> eval(Formulas& fs, const std::string& text, const PhysMap& env);

// The physical parameters resolved over a copy of env, with the given values (name ->
// value; booleans are refused).
base::Result<PhysMap> physParams(Formulas& fs, const std::vector<norvpkg::PhysParam>& params,
                                 const std::map<std::string, norvpkg::Value>& given,
                                 const PhysMap& env);
// Adds the named values to m.
base::Status physValues(Formulas& fs, const std::vector<norvpkg::Named>& values, PhysMap& m);

// The type text of a variable of fb; empty without fb or variable.
std::string varType(const st::FBType* fb, std::string_view name);

// One control or external parameter of c with the function block fb.
base::Result<ParamValue> paramValue(const Comp& c, const st::FBType* fb, const LoadType& load,
                                    const norvpkg::Param& p);

// The external parameters of c: the list, and the field values (field name -> value in the
// user's units) into fields.
base::Result<std::vector<ParamValue>> xParams(const Comp& c, const LoadType& load,
                                              std::map<std::string, norvpkg::Value>& fields);

// The line's load type of these components (Pkg and Inst set), in this order: lineLoad.
base::Result<LoadType> lineLoadOf(const catalog::Catalog& cat, std::span<const Comp* const> comps,
                                  const LoadOverrides& loads);

// The component me would be in a trial build (l's instances with me appended, no systems, l's
// load overrides), or nothing when that build would fail. cur is a build holding l's instances
// as Snap's contract says, ids the ids of l; it spares resolving the others.
std::optional<Comp> trialComp(const catalog::Catalog& cat, const Built& cur, const Layout& l,
                              const std::unordered_set<std::string_view>& ids, const Instance& me);

// The whole resolution of one component (Pkg and Inst set).
base::Status resolve(Formulas& fs, Comp& c, const LoadType& load);
// The model expansion (Phys filled); adds "pathLength" to Phys.
base::Status evalModel(Formulas& fs, Comp& c);
// Places the ports (Model filled, Rot a quarter turn).
void ports(Comp& c);
// Links the ports of all components; mismatches go to b.Errors.
void link(Built& b);
// The task order and the cut edges (after link).
void taskOrder(Built& b);
// The "links:" parameters of c (after link).
void linkParams(Comp& c);
// The systems and comm links; used holds the instance IDs and gets the system IDs.
base::Status systems(Built& b, const catalog::Catalog& cat, const std::vector<SystemInst>& sys,
                     std::set<std::string, std::less<>>& used,
                     const std::unordered_map<std::string_view, int>& index);

}  // namespace norv::layout::internal

#endif  // NORV_LAYOUT_BUILD_INTERNAL_H_
