// Systems and the comm links of the components they serve.
#include <map>

#include "base/format.h"
#include "layout/build.h"
#include "layout/build_internal.h"

namespace norv::layout::internal {

namespace {

// The element count of the system's request array, 0 when there is none.
int64_t Capacity(const norvpkg::Compiled& pkg) {
  // Any missing piece gives 0: no compiled XL, no External or Serve, no request variable, or a
  // request variable that is not an array. The capacity check below then refuses a system with any
  // served component.
  const auto& ext = pkg.Pkg->External;
  if (pkg.XL == nullptr || !ext || !ext->Serve) return 0;
  const st::Var* v = pkg.XL->Var(ext->Serve->Req);
  if (v == nullptr || v->Type == nullptr || v->Type->Kind != st::TypeKind::Array) return 0;
  return v->Type->Len();
}

}  // namespace

// Checks each system in order, records it in b.Systems, and adds one CommLink per served
// component. The first problem ends the call with its error. used holds IDs already taken and
// gains each system's, so a system ID must differ from all of them.
base::Status systems(Built& b, const catalog::Catalog& cat, const std::vector<SystemInst>& sys,
                     std::set<std::string, std::less<>>& used,
                     const std::unordered_map<std::string_view, int>& index) {
  std::map<std::string_view, std::string_view> served_by;
  for (const SystemInst& s : sys) {
    if (s.ID.empty() || used.contains(s.ID)) {
      return base::Fail(base::Errorf("system %q: missing or duplicate id", s.ID));
    }
    used.insert(s.ID);
    auto pkg = cat.ByID(s.Type);
    if (pkg == nullptr || pkg->Pkg->Kind != "system") {
      return base::Fail(base::Errorf("system %s: unknown system type %q", s.ID, s.Type));
    }
    Comp tmp;
    tmp.Inst.ID = s.ID;
    tmp.Inst.Type = s.Type;
    tmp.Inst.Params = s.Params;
    tmp.Pkg = pkg;
    std::map<std::string, norvpkg::Value> fields;
    // xParams fills fields with the system's parameter values. A given parameter it did not
    // produce is refused as unknown.
    base::Result<std::vector<ParamValue>> xs = xParams(tmp, b.Load, fields);
    if (!xs) return base::Fail(base::Errorf("system %s: %w", s.ID, xs.error()));
    for (const auto& [name, v] : s.Params) {
      if (!fields.contains(name)) {
        return base::Fail(base::Errorf("system %s: unknown parameter %q", s.ID, name));
      }
    }
    int64_t cap = Capacity(*pkg);
    // For example, a request array of 4 elements allows 4 served IDs; a fifth is refused here.
    if (static_cast<int64_t>(s.Serves.size()) > cap) {
      return base::Fail(base::Errorf("system %s serves at most %d components", s.ID, cap));
    }
    const std::string& port = pkg->Pkg->External->Serve->Port;
    // This is the index the system gets when it is pushed at the end. The links made in the loop
    // point at it before that push.
    const int sys_index = static_cast<int>(b.Systems.size());
    for (size_t slot = 0; slot < s.Serves.size(); ++slot) {
      const std::string& id = s.Serves[slot];
      auto at = index.find(id);
      if (at == index.end()) {
        return base::Fail(base::Errorf("system %s: serves unknown instance %q", s.ID, id));
      }
      // served_by spans every system of the call, so a component can be served by only one system.
      if (auto by = served_by.find(id); by != served_by.end()) {
        return base::Fail(
            base::Errorf("system %s: %s is already served by %s", s.ID, id, by->second));
      }
      served_by.emplace(id, s.ID);
      Comp& c = b.Comps[static_cast<size_t>(at->second)];
      const norvpkg::CommPort* cp = nullptr;
      // The loop has no break, so when several comm ports share that ID the last one is used.
      for (const norvpkg::CommPort& p : c.Pkg->Pkg->Comm) {
        if (p.ID == port) cp = &p;
      }
      if (cp == nullptr) {
        return base::Fail(base::Errorf("system %s: %s has no comm port %q", s.ID, id, port));
      }
      // c.Comm is this link's position in b.Comm, and the link records the slot, the served ID's
      // position in Serves.
      c.Comm = static_cast<int>(b.Comm.size());
      b.Comm.push_back(CommLink{sys_index, static_cast<int>(slot), at->second, cp});
    }
    System out;
    out.Inst = s;
    // The system keeps the parameters as xParams filled them, not only those the layout gave.
    out.Inst.Params = std::move(fields);
    out.Pkg = pkg;
    out.XParams = std::move(*xs);
    b.Systems.push_back(std::move(out));
  }
  return {};
}

}  // namespace norv::layout::internal
