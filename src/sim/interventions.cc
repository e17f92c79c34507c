// Interventions and queries between scans: finding photo-eyes, operator devices and
// external-logic parameters by the names people write, changing external parameters at run
// time, and the small read-only views the scenario runner, the scene and the server use.
#include <cstddef>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "iec/kind.h"
#include "layout/build.h"
#include "layout/designation.h"
#include "norvpkg/manifest.h"
#include "sim/bind.h"
#include "sim/sim.h"
#include "sim/sim_impl.h"
#include "st/access.h"

namespace norv::sim {

using base::Errorf;
using base::Fail;

namespace {

// Caps how many codes the SensorSlots error lists; codes are gathered in component and sensor
// order, so past six eyes the later ones are left out.
constexpr size_t kMaxEyeExamples = 6;

// The target of an external-parameter change: a component or a system, by ID.
struct xlTarget {
  int comp = -1;
  int sys = -1;
};

// Component IDs are tried first, so an ID used by both a component and a system resolves to the
// component.
base::Result<xlTarget> findTarget(const layout::Built& b, std::string_view target) {
  if (int i = b.Index(target); i >= 0) return xlTarget{i, -1};
  for (size_t k = 0; k < b.Systems.size(); k++) {
    if (b.Systems[k].Inst.ID == target) return xlTarget{-1, static_cast<int>(k)};
  }
  return Fail(Errorf("no instance or system %q", target));
}

// The package and the instance record ExternalParam wants (only ID and type are read).
struct xlOwner {
  const norvpkg::Compiled* pkg = nullptr;
  // A fresh record with only ID and Type copied from the component or system.
  layout::Instance inst;
};

// Expects a target from findTarget, where exactly one of comp and sys is non-negative; comp is
// checked first.
xlOwner ownerOf(const layout::Built& b, const xlTarget& t) {
  xlOwner o;
  if (t.comp >= 0) {
    const layout::Comp& c = b.Comps[static_cast<size_t>(t.comp)];
    o.pkg = c.Pkg.get();
    o.inst.ID = c.Inst.ID;
    o.inst.Type = c.Inst.Type;
  } else {
    const layout::System& s = b.Systems[static_cast<size_t>(t.sys)];
    o.pkg = s.Pkg.get();
    o.inst.ID = s.Inst.ID;
    o.inst.Type = s.Inst.Type;
  }
  return o;
}

}  // namespace

// The resolved common output members of every component; ok false where CommonOut gives
// false and 0.
struct Sim::commonOuts {
  struct refs {
    bool ok = false;
    st::Ref fault;
    st::Ref code;
  };
  std::vector<refs> comps;
};

// Only photoEye sensors with a designation take part, and the code must match exactly, case
// included. The first component in layout order with that code wins. Slots lists every sensor of
// the same kind at the same position and lane, the matched one included, so an eye declared once
// for control and once for external logic is found as a pair, e.g. {0, 1} on the test straight.
base::Result<Sim::SensorMatch> Sim::SensorSlots(std::string_view code) const {
  std::vector<std::string> examples;
  for (size_t i = 0; i < built_->Comps.size(); i++) {
    const layout::Comp& c = built_->Comps[i];
    const std::vector<layout::Sensor>& sens = c.Model.Sensors;
    for (size_t k = 0; k < sens.size(); k++) {
      if (sens[k].Kind != "photoEye") continue;
      layout::DeviceRef d = layout::RefOf(c, sens[k].Input);
      if (!d.ok) continue;
      if (d.code != code) {
        if (examples.size() < kMaxEyeExamples) examples.push_back(std::move(d.code));
        continue;
      }
      SensorMatch m;
      m.Comp = static_cast<int>(i);
      for (size_t j = 0; j < sens.size(); j++) {
        if (sens[j].Kind == sens[k].Kind && sens[j].At == sens[k].At &&
            sens[j].Lane == sens[k].Lane) {
          m.Slots.push_back(static_cast<int>(j));
        }
      }
      return m;
    }
  }
  return Fail(Errorf("no photo-eye %s (photo-eyes are e.g. %v)", code, examples));
}

// A device matches by its designation code or by its short name, the instance ID plus the binding
// path with any external prefix removed. Example: SRC1's binding "xl.bFeed" has no designation, so
// both forms are "SRC1.bFeed" and "SRC1.xl.bFeed" is not found. All codes are listed in the error,
// with no cap.
base::Result<Sim::OpMatch> Sim::OperatorSlot(std::string_view name) const {
  std::vector<std::string> codes;
  for (size_t i = 0; i < built_->Comps.size(); i++) {
    const layout::Comp& c = built_->Comps[i];
    for (size_t k = 0; k < c.Model.Operators.size(); k++) {
      const std::string& binding = c.Model.Operators[k].Input;
      std::string input(norvpkg::IsXL(binding).second);
      std::string short_name = c.Inst.ID + "." + input;
      layout::DeviceRef d = layout::RefOf(c, binding);
      std::string code = d.ok ? d.code : short_name;
      if (name == code || name == short_name) {
        return OpMatch{static_cast<int>(i), static_cast<int>(k)};
      }
      codes.push_back(std::move(code));
    }
  }
  if (codes.empty()) {
    return Fail(Errorf("no operator device %s (this layout has no operator devices)", name));
  }
  return Fail(Errorf("no operator device %s (devices: %v)", name, codes));
}

// Checks the parameter without changing anything. Only components need the instance check here;
// buildSystems refuses any system without external logic.
base::Result<layout::ParamValue> Sim::CheckExternal(std::string_view target, std::string_view param,
                                                    const norvpkg::Value& v) const {
  auto t = findTarget(*built_, target);
  if (!t) return Fail(std::move(t.error()));
  if (t->comp >= 0 && XLInstance(t->comp) == nullptr) {
    return Fail(Errorf("%s has no external logic", target));
  }
  xlOwner o = ownerOf(*built_, *t);
  return layout::ExternalParam(*o.pkg, o.inst, param, v, built_->Load);
}

// The parameter is checked first, so a refused value leaves the instance as it was, and every
// error is prefixed with the target. On a component without control logic, x shares the control
// instance, so the value is written there. The change lasts until the snapshot taken at build time
// is restored.
base::Status Sim::SetExternal(std::string_view target, std::string_view param,
                              const norvpkg::Value& v) {
  auto t = findTarget(*built_, target);
  if (!t) return Fail(std::move(t.error()));
  xlOwner o = ownerOf(*built_, *t);
  auto pv = layout::ExternalParam(*o.pkg, o.inst, param, v, built_->Load);
  if (!pv) return Fail(Errorf("%s: %w", target, pv.error()));
  st::Instance* xl = nullptr;
  if (t->comp >= 0) {
    const inst& in = x_->insts[static_cast<size_t>(t->comp)];
    if (in.x == nullptr) return Fail(Errorf("%s has no external logic", target));
    xl = in.x->fb.get();
  } else {
    xl = x_->sys[static_cast<size_t>(t->sys)].x.fb.get();
  }
  if (xl == nullptr) return Fail(Errorf("%s has no external logic", target));
  // Copied to a local so setParams gets a one-element span.
  layout::ParamValue one = *pv;
  return setParams(*xl, std::span<const layout::ParamValue>(&one, 1));
}

std::map<std::string, double> Sim::CompKPIs(int i) const {
  std::map<std::string, double> kpis;
  const layout::Comp& c = built_->Comps[static_cast<size_t>(i)];
  const inst& in = x_->insts[static_cast<size_t>(i)];
  // Both the monitor and the external instance may be null, for packages without a monitor or
  // components without external logic.
  const norvpkg::Monitor* mon = c.Pkg->Pkg->Monitor ? &*c.Pkg->Pkg->Monitor : nullptr;
  addKPIs(kpis, mon, in.fb.get(), in.x != nullptr ? in.x->fb.get() : nullptr);
  return kpis;
}

// The member references of all components are resolved on the first call and cached in commonOut_;
// the values are read from current memory on every call. A component is left at ok false when its
// package has no common output, it has no control or instance, or the members are missing or of
// the wrong kind. i must be a valid component index.
Sim::CommonOutput Sim::CommonOut(int i) const {
  if (commonOut_ == nullptr) {
    auto co = std::make_shared<commonOuts>();
    co->comps.resize(built_->Comps.size());
    for (size_t k = 0; k < built_->Comps.size(); k++) {
      const layout::Comp& c = built_->Comps[k];
      const inst& in = x_->insts[k];
      const auto& common = c.Pkg->Pkg->Common;
      if (!common || in.noCtl || in.fb == nullptr) continue;
      auto f = in.fb->Type->Lookup(common->Out + ".bFault");
      auto a = in.fb->Type->Lookup(common->Out + ".nAlarmCode");
      if (!f || !a || !f->Type->IsScalar() || !a->Type->IsScalar()) continue;
      // Another interface version could place other kinds there: accept only a BOOL and an
      // integer-class member.
      if (f->Type->Slot() != iec::Slot::B || a->Type->Slot() != iec::Slot::I) continue;
      co->comps[k] = commonOuts::refs{true, *f, *a};
    }
    commonOut_ = std::move(co);
  }
  const commonOuts::refs& r = commonOut_->comps[static_cast<size_t>(i)];
  if (!r.ok) return {};
  const st::Mem& m = x_->insts[static_cast<size_t>(i)].fb->Mem;
  // The alarm code is read straight from the integer slot at the member's offset.
  return CommonOutput{getB(m, r.fault), m.I[static_cast<size_t>(r.code.Off.I)]};
}

bool Sim::Moving() const {
  for (const plant::Load& l : plant_->St.Loads) {
    // Only a positive speed counts as moving.
    if (l.V > 0) return true;
  }
  return false;
}

std::vector<int64_t> Sim::Aboard() const {
  std::vector<int64_t> n(built_->Comps.size(), 0);
  for (const plant::Load& l : plant_->St.Loads) {
    // Loads whose component index is negative or past the end are not counted anywhere.
    if (l.Comp >= 0 && static_cast<size_t>(l.Comp) < n.size()) n[static_cast<size_t>(l.Comp)]++;
  }
  return n;
}

std::vector<std::string> Sim::Active(int i) const {
  std::vector<std::string> names;
  for (const eventRef& e : x_->events[static_cast<size_t>(i)]) {
    // An event counts as active when its last value equals its rising value; names come out in the
    // component's event order.
    if (e.last == e.rise) names.push_back(e.name);
  }
  return names;
}

std::vector<bool> Sim::OpValues(int i) const {
  const std::vector<uint8_t>& ops = ops_[static_cast<size_t>(i)];
  // One byte per operator device; any nonzero byte becomes true.
  return std::vector<bool>(ops.begin(), ops.end());
}

}  // namespace norv::sim
