/*
 * Turns a layout into a Built. Each instance needs a non-empty, unique ID and a catalog type of a
 * placed kind, and becomes a Comp in layout order. The set then goes through a fixed series of
 * steps: choosing the line's load type, resolving each component, linking, task ordering, linking
 * parameters and building systems. Any failure returns an error naming the instance or load. The
 * Built's lookups address components and ports by index, where a bad index gives -1 or null.
 */
#include "layout/build.h"

#include <set>
#include <unordered_map>

#include "base/format.h"
#include "layout/build_internal.h"

namespace norv::layout {

// Linear scan in component order; gives -1 when no component has this ID.
int Built::Index(std::string_view id) const {
  for (size_t i = 0; i < Comps.size(); ++i) {
    if (Comps[i].Inst.ID == id) return static_cast<int>(i);
  }
  return -1;
}

namespace {

// The entry at index k of v, or null when k is -1.
template <class T>
const T* At(const std::vector<T>& v, int k) {
  return k >= 0 ? &v[static_cast<size_t>(k)] : nullptr;
}

// Port j of a component's In or Out, or null out of range.
const PortRef* PortAt(const std::vector<Comp>& comps, int i, int j, bool out) {
  // Both the component index and the port index are range-checked, so any pair gives either a port
  // or null.
  if (i < 0 || static_cast<size_t>(i) >= comps.size()) return nullptr;
  const auto& ports = out ? comps[static_cast<size_t>(i)].Out : comps[static_cast<size_t>(i)].In;
  if (j < 0 || static_cast<size_t>(j) >= ports.size()) return nullptr;
  return &ports[static_cast<size_t>(j)];
}

}  // namespace

const Link* Built::OutLink(int i, int j) const {
  const PortRef* p = PortAt(Comps, i, j, true);
  // A negative Link index on the port gives null, the same as a bad index.
  return p != nullptr ? At(Links, p->Link) : nullptr;
}

const Link* Built::InLink(int i, int j) const {
  const PortRef* p = PortAt(Comps, i, j, false);
  return p != nullptr ? At(Links, p->Link) : nullptr;
}

const CommLink* Built::CommOf(int i) const {
  if (i < 0 || static_cast<size_t>(i) >= Comps.size()) return nullptr;
  // A negative Comm index on the component gives null.
  return At(Comm, Comps[static_cast<size_t>(i)].Comm);
}

base::Result<std::shared_ptr<const Built>> Build(const catalog::Catalog& cat, const Layout& l) {
  auto b = std::make_shared<Built>();
  const std::vector<Instance>& insts = l.Insts();
  // used holds owned copies of the IDs, so duplicates are caught while Comps is still growing; it
  // is also passed on to systems.
  std::set<std::string, std::less<>> used;
  // Instance ID -> its component index; IDs are unique once step one passed.
  std::unordered_map<std::string_view, int> index;
  b->Comps.reserve(insts.size());
  for (size_t i = 0; i < insts.size(); ++i) {
    const Instance& inst = insts[i];
    if (inst.ID.empty() || used.contains(inst.ID)) {
      return base::Fail(base::Errorf("instance %d: missing or duplicate id %q", i, inst.ID));
    }
    used.insert(inst.ID);
    auto pkg = cat.ByID(inst.Type);
    if (pkg == nullptr || !norvpkg::IsPlaced(pkg->Pkg->Kind)) {
      return base::Fail(base::Errorf("instance %s: unknown component type %q", inst.ID, inst.Type));
    }
    Comp c;
    c.Inst = inst;
    c.Pkg = std::move(pkg);
    b->Comps.push_back(std::move(c));
  }
  // index is filled only after the last push_back, so growth of Comps in the loop above cannot
  // move the IDs its string_view keys point at.
  for (size_t i = 0; i < b->Comps.size(); ++i) {
    index.emplace(b->Comps[i].Inst.ID, static_cast<int>(i));
  }
  base::Result<LoadType> load = lineLoad(cat, b->Comps, l.Loads);
  if (!load) return base::Fail(load.error());
  b->Load = std::move(*load);
  internal::Formulas fs;
  // One Formulas object serves all components, and every component is resolved before any linking
  // starts.
  for (Comp& c : b->Comps) {
    if (base::Status st = internal::resolve(fs, c, b->Load); !st) {
      // %w keeps the underlying error and adds the instance ID and package name.
      return base::Fail(
          base::Errorf("instance %s (%s): %w", c.Inst.ID, c.Pkg->Pkg->Name, st.error()));
    }
  }
  // These steps run on the whole Built in this order after resolution; only systems is checked for
  // an error.
  internal::link(*b);
  internal::taskOrder(*b);
  for (Comp& c : b->Comps) internal::linkParams(c);
  if (base::Status st = internal::systems(*b, cat, l.Systems, used, index); !st) {
    return base::Fail(st.error());
  }
  return std::shared_ptr<const Built>(std::move(b));
}

base::Result<LoadType> lineLoad(const catalog::Catalog& cat, const std::vector<Comp>& comps,
                                const LoadOverrides& loads) {
  // lineLoadOf works over a span of pointers; here every component is passed.
  std::vector<const Comp*> of;
  of.reserve(comps.size());
  for (const Comp& c : comps) of.push_back(&c);
  return internal::lineLoadOf(cat, of, loads);
}

namespace internal {

base::Result<LoadType> lineLoadOf(const catalog::Catalog& cat, std::span<const Comp* const> comps,
                                  const LoadOverrides& loads) {
  std::shared_ptr<const norvpkg::Compiled> pkg;
  std::string_view first;
  // The first loader found, in component order, fixes the load package, and every later loader on
  // the line must name the same one.
  for (const Comp* cp : comps) {
    const Comp& c = *cp;
    const auto& ph = c.Pkg->Pkg->Physical;
    if (!ph) continue;
    for (const norvpkg::Loader& ld : ph->Loaders) {
      if (pkg == nullptr) {
        pkg = cat.Get(ld.Load);
        if (pkg == nullptr) {
          return base::Fail(
              base::Errorf("instance %s: load package %s is not installed", c.Inst.ID, ld.Load));
        }
        first = ld.Load;
      } else if (ld.Load != first) {
        return base::Fail(base::Errorf("instance %s: one load type per line in 1Vm (%s and %s)",
                                       c.Inst.ID, first, ld.Load));
      }
    }
  }
  if (pkg == nullptr) {
    // With no loader on the line, the load type is the first package, in the order cat.Names()
    // gives, whose Kind is "load".
    for (const std::string& name : cat.Names()) {
      auto p = cat.Get(name);
      if (p != nullptr && p->Pkg->Kind == "load") {
        pkg = std::move(p);
        break;
      }
    }
    if (pkg == nullptr) return base::Fail("no load package installed");
  }
  const norvpkg::Package& lp = *pkg->Pkg;
  std::map<std::string, norvpkg::Value> given;
  if (auto it = loads.find(lp.Name); it != loads.end()) {
    // Overrides are looked up by the load package's name, and each value is stored with the flag
    // false.
    for (const auto& [k, v] : it->second) given.emplace(k, norvpkg::Value{v, false});
  }
  internal::Formulas fs;
  LoadType out;
  out.Pkg = pkg;
  if (lp.Physical) {
    static const std::vector<norvpkg::PhysParam> kNone;
    // A package without a parameter list is read against an empty one, so the overrides still pass
    // through physParams.
    base::Result<PhysMap> m = internal::physParams(
        fs, lp.Physical->Params ? *lp.Physical->Params : kNone, given, PhysMap{});
    if (!m) return base::Fail(base::Errorf("load %s: %w", lp.Name, m.error()));
    out.Params = std::move(*m);
    if (base::Status st = internal::physValues(fs, lp.Physical->Values, out.Params); !st) {
      return base::Fail(base::Errorf("load %s: %w", lp.Name, st.error()));
    }
  }
  // A parameter that was never set reads as 0, which the check below rejects.
  auto get = [&](std::string_view k) {
    auto it = out.Params.find(k);
    return it == out.Params.end() ? 0.0 : it->second;
  };
  out.Length = get("length");
  out.Width = get("width");
  // Written as !(x > 0) so that a NaN length or width fails too, along with zero and negative
  // values.
  if (!(out.Length > 0) || !(out.Width > 0)) {
    return base::Fail(base::Errorf("load %s: needs positive length and width parameters", lp.Name));
  }
  return out;
}

}  // namespace internal

}  // namespace norv::layout
