#include "layout/designation.h"

#include <cstdint>
#include <limits>

#include "norvpkg/manifest.h"

namespace norv::layout {
namespace {

// The value of an all-digit text, or false when it is empty, holds another character or
// exceeds int64.
bool Decimal(std::string_view s, int64_t& v) {
  if (s.empty()) return false;
  v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    int d = c - '0';
    if (v > (std::numeric_limits<int64_t>::max() - d) / 10) return false;
    v = v * 10 + d;
  }
  return true;
}

}  // namespace

std::string Designation(const Comp& c) { return "=L1-" + c.Inst.ID; }

DeviceRef RefOf(const Comp& c, std::string_view binding) {
  DeviceRef r;
  if (c.Pkg == nullptr || c.Pkg->Pkg == nullptr || !c.Pkg->Pkg->Physical) return r;
  auto [name, index] = norvpkg::SplitBinding(binding);
  const norvpkg::Designation* d = nullptr;
  for (const norvpkg::Designation& x : c.Pkg->Pkg->Physical->Designations) {
    if (x.Var == name) {
      d = &x;
      break;
    }
  }
  if (d == nullptr) return r;
  std::string ref = d->Ref;
  if (!index.empty()) {
    int64_t i = 0;
    if (!Decimal(index, i)) return r;
    // The ref's own trailing number, read here so that a number too large fails too.
    size_t digits = ref.size();
    while (digits > 0 && ref[digits - 1] >= '0' && ref[digits - 1] <= '9') digits--;
    int64_t n = 0;
    if (digits < ref.size() && !Decimal(std::string_view(ref).substr(digits), n)) return r;
    if (i > std::numeric_limits<int64_t>::max() - n) return r;
    ref = ref.substr(0, digits) + std::to_string(i + n);
  }
  if (!d->Location.empty()) {
    r.code = "=L1+" + d->Location + "-" + ref;
    r.tag = "L1_" + d->Location + "_" + ref;
  } else {
    r.code = Designation(c) + "-" + ref;
    r.tag = "L1_" + c.Inst.ID + "_" + ref;
  }
  r.ref = std::move(ref);
  r.label = d->Label;
  r.shape = d->Shape;
  r.ok = true;
  return r;
}

}  // namespace norv::layout
