/*
 * Applies one layout edit and rebuilds the result. Apply copies the layout, dispatches on the op
 * to a helper that changes the copy and fills an EditResult, then builds the copy; only when both
 * succeed are the edited layout and its build returned, so the caller's layout is never changed
 * and a failed edit or build leaves nothing behind. Placement edits go through Snap, and parameter
 * edits read their value back from the build. NextID and RenumberIEC derive new ids from the
 * numbers already in use.
 */
#include "layout/edit.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include "base/format.h"
#include "base/numparse.h"
#include "layout/snap.h"

namespace norv::layout {

const base::json::Fields<Edit>& Edit::JSONFields() {
  using base::json::Rule;
  // Only op is always written; every other member carries Rule::kWhenSet.
  static const auto f = base::json::Fields<Edit>("Edit")
                            .Field("op", &Edit::Op)
                            .Field("id", &Edit::ID, Rule::kWhenSet)
                            .Field("type", &Edit::Type, Rule::kWhenSet)
                            .Field("x", &Edit::X, Rule::kWhenSet)
                            .Field("y", &Edit::Y, Rule::kWhenSet)
                            .Field("rot", &Edit::Rot, Rule::kWhenSet)
                            .Field("length", &Edit::Length, Rule::kWhenSet)
                            .Field("name", &Edit::Name, Rule::kWhenSet)
                            .Field("value", &Edit::Value, Rule::kWhenSet)
                            .Field("pkg", &Edit::Pkg, Rule::kWhenSet);
  return f;
}

const base::json::Fields<EditResult>& EditResult::JSONFields() {
  using base::json::Rule;
  // x, y and rot carry no rule, unlike the other members, so a result always writes a pose.
  static const auto f = base::json::Fields<EditResult>("Result")
                            .Field("id", &EditResult::ID, Rule::kWhenSet)
                            .Field("x", &EditResult::X)
                            .Field("y", &EditResult::Y)
                            .Field("rot", &EditResult::Rot)
                            .Field("snapped", &EditResult::Snapped, Rule::kWhenSet)
                            .Field("refused", &EditResult::Refused, Rule::kWhenSet)
                            .Field("value", &EditResult::Value, Rule::kWhenSet)
                            .Field("renamed", &EditResult::Renamed, Rule::kWhenSet);
  return f;
}

namespace {

// The position of the first instance with that id, or -1.
int index(const Layout& l, std::string_view id) {
  // Scans instances only, so a system id is never found here.
  const auto& insts = l.Insts();
  for (size_t i = 0; i < insts.size(); ++i) {
    if (insts[i].ID == id) return static_cast<int>(i);
  }
  return -1;
}

// The integer a text spells: an optional sign and decimal digits, within 64 bits.
std::optional<int64_t> ReadInteger(std::string_view s) {
  auto v = base::ParseInt64(s);
  if (!v.has_value()) return std::nullopt;
  return *v;
}

// The package of an instance type, when it is one that is placed on the floor.
std::shared_ptr<const norvpkg::Compiled> PlacedPackage(const catalog::Catalog& cat,
                                                       std::string_view type) {
  auto pkg = cat.ByID(type);
  if (pkg == nullptr || pkg->Pkg == nullptr || !norvpkg::IsPlaced(pkg->Pkg->Kind)) return nullptr;
  return pkg;
}

std::string_view PaletteLabel(const norvpkg::Package& p) {
  return p.Palette ? std::string_view(p.Palette->Label) : std::string_view();
}

base::Status add(const catalog::Catalog& cat, const Built* current, Layout& l, const Edit& e,
                 EditResult& r) {
  auto pkg = PlacedPackage(cat, e.Type);
  if (pkg == nullptr)
    return base::Fail(base::Errorf("%q is not an installed component type", e.Type));
  const norvpkg::Package& p = *pkg->Pkg;
  // The default id continues the palette prefix, e.g. with ST1 and ST4 placed it is ST5; without a
  // palette the prefix is empty.
  std::string id = NextID(l, p.Palette ? std::string_view(p.Palette->Prefix) : "");
  if (!e.ID.empty()) {
    // A given id must pass IsValidID and be unused among the instances, or the whole edit fails.
    if (!IsValidID(e.ID) || index(l, e.ID) >= 0) {
      return base::Fail(base::Errorf("instance id %q is invalid or taken", e.ID));
    }
    id = e.ID;
  }
  Instance inst;
  inst.ID = std::move(id);
  inst.Type = e.Type;
  inst.X = e.X;
  inst.Y = e.Y;
  inst.Rot = normRot(e.Rot);
  // Snap may change the pose; the snapped instance is appended last and its result becomes the
  // edit's result.
  Placement placed = Snap(cat, current, l, inst);
  l.Insts().push_back(std::move(placed.Inst));
  r = std::move(placed.Result);
  return {};
}

base::Status remove(Layout& l, const Edit& e, EditResult& r) {
  const int i = index(l, e.ID);
  if (i < 0) return base::Fail(base::Errorf("no instance %q", e.ID));
  auto& insts = l.Insts();
  insts.erase(insts.begin() + i);
  // Every system serving the removed instance drops its id, so no serves list keeps naming it.
  for (SystemInst& s : l.Systems) std::erase(s.Serves, e.ID);
  r.ID = e.ID;
  return {};
}

// move, flip and rotate: change the pose, then place the instance anew (without itself) at
// the same position in the list.
base::Status pose(const catalog::Catalog& cat, const Built* current, Layout& l, const Edit& e,
                  EditResult& r) {
  const int i = index(l, e.ID);
  if (i < 0) return base::Fail(base::Errorf("no instance %q", e.ID));
  auto& insts = l.Insts();
  // The edit works on a copy; the stored instance is replaced only after snapping.
  Instance inst = insts[static_cast<size_t>(i)];
  if (e.Op == "move") {
    inst.X = e.X;
    inst.Y = e.Y;
  } else if (e.Op == "flip") {
    // Only a placed package has a physical model to mirror.
    auto pkg = PlacedPackage(cat, inst.Type);
    if (pkg == nullptr) {
      return base::Fail(base::Errorf("%q is not an installed component type", inst.Type));
    }
    const norvpkg::Package& p = *pkg->Pkg;
    // Flip is allowed only for an arc path or side lanes; anything else is refused with the
    // palette label in the message.
    const bool mirrorable = p.Physical && ((p.Physical->Path && p.Physical->Path->Kind == "arc") ||
                                           !p.Physical->Lanes.empty());
    if (!mirrorable) {
      return base::Fail(base::Errorf(
          "%s has nothing to mirror (no curve, no side lanes): flip refused", PaletteLabel(p)));
    }
    inst.Flip = !inst.Flip;
  } else {
    // normRot(rot + 90), without overflow for any stored rotation.
    inst.Rot = normRot(normRot(inst.Rot) + 90);
  }
  // Snapping against a layout without this instance keeps it from snapping to itself, and writing
  // back at index i keeps the list order that Apply's read-back by index relies on.
  Layout without = l;
  without.Insts().erase(without.Insts().begin() + i);
  Placement placed = Snap(cat, current, without, inst);
  insts[static_cast<size_t>(i)] = std::move(placed.Inst);
  r = std::move(placed.Result);
  return {};
}

base::Status setParam(const catalog::Catalog& cat, Layout& l, const std::string& id,
                      const std::string& name, const std::optional<norvpkg::Value>& value,
                      EditResult& r) {
  if (name.empty() || !value.has_value()) {
    return base::Fail(base::Error("setParam needs name and value"));
  }
  // Instances are searched before systems, so an id present in both edits the instance.
  if (const int i = index(l, id); i >= 0) {
    Instance& inst = l.Insts()[static_cast<size_t>(i)];
    if (!hasParam(cat.ByID(inst.Type).get(), name)) {
      return base::Fail(base::Errorf("%s has no parameter %q", id, name));
    }
    // The value replaces any earlier one for that name.
    inst.Params[name] = *value;
    r.ID = inst.ID;
    r.X = inst.X;
    r.Y = inst.Y;
    r.Rot = inst.Rot;
    return {};
  }
  for (SystemInst& s : l.Systems) {
    if (s.ID != id) continue;
    if (!hasParam(cat.ByID(s.Type).get(), name)) {
      return base::Fail(base::Errorf("%s has no parameter %q", id, name));
    }
    s.Params[name] = *value;
    // A system has no pose, so only ID is set in the result.
    r.ID = s.ID;
    return {};
  }
  return base::Fail(base::Errorf("no instance %q", id));
}

base::Status setLoadParam(const catalog::Catalog& cat, Layout& l, const Edit& e) {
  // Load packages are found by package name through Get, not by type id, and must have kind load.
  auto pkg = cat.Get(e.Pkg);
  if (pkg == nullptr || pkg->Pkg == nullptr || pkg->Pkg->Kind != "load") {
    return base::Fail(base::Errorf("%q is not an installed load package", e.Pkg));
  }
  const norvpkg::Package& p = *pkg->Pkg;
  bool known = false;
  if (p.Physical && p.Physical->Params) {
    for (const norvpkg::PhysParam& pp : *p.Physical->Params) known = known || pp.Name == e.Name;
  }
  if (!known) return base::Fail(base::Errorf("load %s has no parameter %q", e.Pkg, e.Name));
  // operator[] creates the package's override map on first use; removing its last override leaves
  // an empty map.
  auto& over = l.Loads[e.Pkg];
  if (e.Value.has_value()) {
    // A BOOL is stored as 1.0 or 0.0, any nonzero number counting as true.
    over[e.Name] = e.Value->IsBool ? (e.Value->Num != 0 ? 1.0 : 0.0) : e.Value->Num;
  } else {
    // An edit without a value drops the override, so the row returns to the type default.
    over.erase(e.Name);
  }
  return {};
}

}  // namespace

std::string NextID(const Layout& l, std::string_view prefix) {
  // Takes the largest number after the prefix, e.g. ST1, ST10 and STX give ST11; rests that are
  // not an integer are skipped, a negative one never beats the start of 0, and without any match
  // the result is the prefix and 1.
  int64_t n = 0;
  for (const Instance& inst : l.Insts()) {
    if (!inst.ID.starts_with(prefix)) continue;
    auto v = ReadInteger(std::string_view(inst.ID).substr(prefix.size()));
    if (v.has_value() && *v > n) n = *v;
  }
  // n >= 0, so n + 1 always fits in 64 unsigned bits.
  return base::Sprintf("%s%d", prefix, static_cast<uint64_t>(n) + 1);
}

std::map<std::string, std::string> RenumberIEC(const catalog::Catalog& cat, Layout& l) {
  static constexpr std::string_view kPrefix = "GL";
  std::map<std::string, std::string> renamed;
  if (!l.Instances.has_value()) return renamed;  // an absent list stays absent
  for (Instance& inst : *l.Instances) {
    auto pkg = cat.ByID(inst.Type);
    if (pkg == nullptr || pkg->Pkg == nullptr || !pkg->Pkg->Palette ||
        pkg->Pkg->Palette->Prefix != kPrefix) {
      continue;
    }
    // An instance already named GL plus an integer keeps its id.
    if (inst.ID.starts_with(kPrefix) &&
        ReadInteger(std::string_view(inst.ID).substr(kPrefix.size())).has_value()) {
      continue;
    }
    // NextID sees the ids renamed earlier in this loop, so two renamed instances beside GL1 become
    // GL2 and GL3.
    std::string id = NextID(l, kPrefix);
    renamed[inst.ID] = id;
    inst.ID = std::move(id);
  }
  if (renamed.empty()) return renamed;
  // The old-to-new map keeps every serves list pointing at the same instances after renaming.
  for (SystemInst& s : l.Systems) {
    for (std::string& served : s.Serves) {
      auto it = renamed.find(served);
      if (it != renamed.end()) served = it->second;
    }
  }
  return renamed;
}

base::Result<Applied> Apply(const catalog::Catalog& cat, const Built* current, const Layout& l,
                            const Edit& e) {
  Applied a;
  a.Layout = l;  // a deep copy: every list and map is a value
  Layout& copy = a.Layout;
  EditResult& r = a.Result;
  base::Status st;
  // Recorded before dispatch because only these two ops read a value back after the build.
  const bool param_edit = e.Op == "setParam" || e.Op == "resize";
  if (e.Op == "add") {
    st = add(cat, current, copy, e, r);
  } else if (e.Op == "delete") {
    st = remove(copy, e, r);
  } else if (e.Op == "move" || e.Op == "flip" || e.Op == "rotate") {
    st = pose(cat, current, copy, e, r);
  } else if (e.Op == "resize") {
    // resize is setParam on length, with the edit's Length as a number that is not a BOOL.
    st = setParam(cat, copy, e.ID, "length", norvpkg::Value{e.Length, false}, r);
  } else if (e.Op == "setParam") {
    st = setParam(cat, copy, e.ID, e.Name, e.Value, r);
  } else if (e.Op == "renumberIEC") {
    // Renumbering cannot fail, so st stays at its successful default.
    r.Renamed = RenumberIEC(cat, copy);
  } else if (e.Op == "setLoadParam") {
    st = setLoadParam(cat, copy, e);
  } else {
    return base::Fail(base::Errorf("unknown edit %q", e.Op));
  }
  if (!st.has_value()) return base::Fail(std::move(st).error());

  // An edit whose layout no longer builds is rejected as a whole, with the build's error.
  auto built = Build(cat, copy);
  if (!built.has_value()) return base::Fail(std::move(built).error());
  a.Built = std::move(*built);

  if (param_edit) {
    const std::string& name = e.Op == "resize" ? std::string("length") : e.Name;
    // Finds the edited instance by r.ID and reads the component at the same index, taking
    // components to follow instance order; a system edit finds no instance and reports no value.
    const int i = index(copy, r.ID);
    if (i >= 0 && static_cast<size_t>(i) < a.Built->Comps.size()) {
      const auto& params = a.Built->Comps[static_cast<size_t>(i)].Inst.Params;
      auto it = params.find(name);
      if (it != params.end()) r.Value = it->second;
    }
  }
  return a;
}

}  // namespace norv::layout
