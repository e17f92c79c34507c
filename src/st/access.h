// Access to the variables of function-block instances from outside the compiled code: paths
// resolved once against a type (Lookup) into a Ref, then scalar reads and writes, value copies
// and display texts on any instance memory of that type; and the list of watchable scalars.
//
// A Ref is valid only for the memory of an instance of the FBType it was resolved for (nested
// instances included, as part of their parent's memory). It records that type; callers that
// receive refs across module boundaries check it with ResolvedFor.
#ifndef NORV_ST_ACCESS_H_
#define NORV_ST_ACCESS_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_record.h"
#include "st/types.h"

namespace norv::st {

// The address of a value within the memory of an instance of one function-block type.
struct Ref {
  const st::Type* Type = nullptr;  // the addressed value's type
  st::Size Off;                    // its first cells, relative to the instance memory
  const st::Var* Var = nullptr;    // the path's top-level variable
  const FBType* fb = nullptr;      // the type the path was resolved against

  // The section of the top-level variable (fbTon.Q of a TON declared in VAR is VAR).
  st::Section Section() const { return Var->Section; }
  // Whether this ref was resolved against t.
  bool ResolvedFor(const FBType& t) const { return fb == &t; }
};

// One watchable scalar. JSON: "path", "type", "section" in that order; the Ref is not written.
struct Row {
  std::string Path;     // as Lookup accepts it: stOut.nLoadId, anLoadId[2], fbTonJam.ET
  std::string Type;     // the type text
  std::string Section;  // the top-level variable's section text
  st::Ref Ref;

  static const base::json::Fields<Row>& JSONFields();
};

// The display text of the scalar at r: E_Step.RUN (or E_Step#7), TRUE/FALSE, FormatReal,
// 16#00FF / 16#000000FF, quoted STRING, FormatInt (ULINT unsigned, TIME as T#1m30s).
std::string Format(const Mem& m, const Ref& r);

// Whether the value at a may be copied cell for cell onto the value at b: structures with
// names equal ignoring case and equal Sizes, otherwise sameType.
bool SameLayout(const Ref& a, const Ref& b);

// Copies the value at src_ref in src over the value at dst_ref in dst (the destination type's
// Size). Callers check SameLayout first.
void CopyValue(Mem& dst, const Ref& dst_ref, const Mem& src, const Ref& src_ref);

// What the cells of an instance memory may hold, by the variables of its type (nested
// structures, arrays and instances included): per I cell the kind whose canonical form its
// value has (DINT for an enumeration), per F cell REAL or LREAL, per S cell the maximum length
// in bytes. A cell no variable declares is INVALID (-1 for a string): any value of its class.
// The lists have the lengths of the type's Size.
struct CellKinds {
  std::vector<iec::Kind> I;
  std::vector<iec::Kind> F;
  std::vector<int32_t> S;
};
CellKinds CellKindsOf(const FBType& t);

}  // namespace norv::st

#endif  // NORV_ST_ACCESS_H_
