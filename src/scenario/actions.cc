/*
 * Turns a scenario into a run. Build takes a fresh shipped catalog for the profile, adapts the
 * layout to it, seeds it, applies the overrides and builds the line; every failure becomes an
 * Error record naming a field and a fix. compile walks the events in file order and resolves each
 * target against the simulator before any scan runs, producing one or two actions bound to scan
 * numbers from scanAt. Run chains layout reading, Build, simulator creation, compile and layout
 * hashing, then hands everything to a Runner. Build's records get the scenario's file name added
 * in Run.
 */
#include "scenario/actions.h"

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "norvlib/shipped.h"
#include "scenario/apply.h"

namespace norv::scenario {

using base::Fail;
using base::Sprintf;

// Rounds t * 50 half up by adding 0.5 and truncating, then adds 1. For example 0.29 gives 14.5 +
// 0.5 = 15, then 16. Truncation rounds correctly only because t is never negative.
int64_t scanAt(double t) { return static_cast<int64_t>(std::trunc(t * 1000 / 20 + 0.5)) + 1; }

base::Result<BuildOut> Build(const layout::Layout& l, std::string_view profile,
                             std::optional<uint32_t> seed,
                             const std::map<std::string, SetValue>& set) {
  // An unknown profile fails here. File is left empty, because Run fills it in for every Build
  // error.
  auto cat = norvlib::ShippedProfile(profile);
  if (!cat) {
    return Fail(ToError(Error{"", "profile", cat.error().Message(), "\"default\" or \"1tk11\""}));
  }
  BuildOut out;
  // Adapt comes first because ApplySeed looks each instance and system type up in the same
  // catalog.
  out.AsRun = layout::Adapt(l, *cat);
  if (seed) ApplySeed(out.AsRun, *cat, *seed);
  for (const auto& [key, v] : set) {  // ascending bytes: a set beats the seed
    // ApplySet fails only when the key has no "." or names no existing ID. Unknown parameter names
    // pass here and surface at build time.
    if (auto st = ApplySet(out.AsRun, key, v.V); !st) {
      return Fail(ToError(Error{"", "set." + key, st.error().Message(),
                                "use an instance or system id of the layout (after a pre-1Vm7 "
                                "layout got its WCS, sorter routing parameters live on WCS1)"}));
    }
  }
  auto b = layout::Build(*cat, out.AsRun);
  if (!b) {
    // This is the generic record. The loop below may retarget it to one override.
    Error e{"", "layout", b.error().Message(), "check instance types, parameters and links"};
    // An override is blamed when the build problem text contains both its ID and its quoted
    // parameter name. For example, set "SRT1.maxPasses" and a problem mentioning SRT1 and
    // "maxPasses" gives field "set.SRT1.maxPasses". The map runs in ascending key order, so the
    // last matching key wins.
    for (const auto& [key, v] : set) {
      size_t dot = key.find('.');
      if (dot == std::string::npos) continue;
      std::string id = key.substr(0, dot), param = "\"" + key.substr(dot + 1) + "\"";
      if (e.Problem.find(id) != std::string::npos && e.Problem.find(param) != std::string::npos) {
        e.Field = "set." + key;
        e.Fix =
            "the instance has no such parameter; since 1Vm7 the sorter's routing parameters "
            "(errorRate, rejectDrop, maxPasses, seed, destinations) live on its WCS system (WCS1)";
      }
    }
    return Fail(ToError(std::move(e)));
  }
  out.Built = std::move(*b);
  return out;
}

base::Result<std::vector<action>> compile(const Scenario& sc, sim::Sim& s) {
  std::vector<action> out;
  // Scans past the last never run: an end beyond the duration is stored as scans + 1 without
  // converting the (unbounded) end time.
  int64_t scans = static_cast<int64_t>(std::trunc(sc.Duration * 1000 / 20 + 0.5));
  for (size_t i = 0; i < sc.Events.size(); i++) {
    const Event& ev = sc.Events[i];
    std::string at = Sprintf("events[%d]", i);
    // Each compile error carries sc.File and a field rooted at this event's "events[i]" path.
    auto fail = [&](std::string field, std::string problem, std::string_view fix) {
      return Fail(ToError(Error{sc.File, std::move(field), std::move(problem), std::string(fix)}));
    };
    auto targetErr = [&](const base::Error& e) {
      return fail(at + ".target", e.Message(), targetHelp(ev.Do));
    };
    // When For is 0 there is no end action, and end stays 0 unused. An end past the duration gets
    // scans + 1, a scan that never runs. With duration 30 that is 1501, while the last scan is
    // 1500.
    int64_t start = scanAt(ev.At);
    bool has_end = ev.For > 0;
    int64_t end =
        !has_end ? 0 : (ev.At + ev.For > sc.Duration ? scans + 1 : scanAt(ev.At + ev.For));
    // The start action pushes the operator state, and the optional end action pushes the opposite
    // state. Both capture the event by value.
    if (ev.Do == "press" || ev.Do == "release") {
      auto m = s.OperatorSlot(ev.Target);
      if (!m) return targetErr(m.error());
      bool on = ev.Do == "press";
      sim::OpEvent e{m->Comp, m->Device, on};
      out.push_back(action{start, [e](sim::Sim&, sim::Inputs& in) -> base::Status {
                             in.Ops.push_back(e);
                             return {};
                           }});
      if (has_end) {
        sim::OpEvent back{m->Comp, m->Device, !on};
        out.push_back(action{end, [back](sim::Sim&, sim::Inputs& in) -> base::Status {
                               in.Ops.push_back(back);
                               return {};
                             }});
      }
    } else if (ev.Do == "reset") {
      // The flag is set in the inputs of the start scan only. A For value on reset is ignored.
      out.push_back(action{start, [](sim::Sim&, sim::Inputs& in) -> base::Status {
                             in.LineReset = true;
                             return {};
                           }});
    } else if (ev.Do == "block" || ev.Do == "fault" || ev.Do == "unblock") {
      // All slots of the target are forced and released together. The release lambda is shared by
      // unblock and by the end of a block or fault.
      auto m = s.SensorSlots(ev.Target);
      if (!m) return targetErr(m.error());
      int comp = m->Comp;
      std::vector<int> slots = m->Slots;
      auto release = [comp, slots](sim::Sim& x, sim::Inputs&) -> base::Status {
        for (int k : slots) x.ReleaseSensor(comp, k);
        return {};
      };
      // unblock only releases, so any For on it is ignored.
      if (ev.Do == "unblock") {
        out.push_back(action{start, release});
        continue;
      }
      int64_t v = 1;
      // block always forces 1. fault forces 1 unless it gives a value whose Num is 0.
      if (ev.Do == "fault" && ev.Value && ev.Value->Num == 0) v = 0;
      out.push_back(action{start, [comp, slots, v](sim::Sim& x, sim::Inputs&) -> base::Status {
                             for (int k : slots) x.ForceSensor(comp, k, v);
                             return {};
                           }});
      if (has_end) out.push_back(action{end, release});
    } else if (ev.Do == "setExternal") {
      // A missing value becomes a default Value. It is checked now, so a bad target or parameter
      // fails before the first scan.
      norvpkg::Value v = ev.Value.value_or(norvpkg::Value{});
      if (auto c = s.CheckExternal(ev.Target, ev.Param, v); !c) {
        return fail(at, c.error().Message(),
                    "target an instance or system with external logic; its parameters are "
                    "listed in the config view or norv export of the package");
      }
      if (has_end) {
        return fail(at + ".for", "not supported for setExternal",
                    "add a second setExternal event with the old value");
      }
      std::string target = ev.Target, param = ev.Param;
      // The action returns SetExternal's status, so a failure during the run surfaces unchanged.
      out.push_back(action{start, [target, param, v](sim::Sim& x, sim::Inputs&) {
                             return x.SetExternal(target, param, v);
                           }});
    } else {  // place
      int comp = s.B().Index(ev.Target);
      if (comp < 0) return targetErr(base::Error(Sprintf("no instance %q", ev.Target)));
      const layout::LoadType& load = s.B().Load;
      // The load's centre must sit h..len - h from the component's start, which keeps the whole
      // load on it; the default is h, flush at the start. In the test line a 400 mm load on a 2000
      // mm straight allows 200..1800.
      double h = load.Length / 2;
      double len = s.B().Comps[static_cast<size_t>(comp)].Model.Length;
      double pos = ev.Pos.value_or(h);
      if (pos < h || pos > len - h) {
        return fail(
            at + ".pos", Sprintf("%g mm puts the load off %s", pos, ev.Target),
            Sprintf("the load's centre in mm from the component's start, %g..%g", h, len - h));
      }
      double lw = load.Width, ll = load.Length;
      out.push_back(action{start, [comp, pos, ll, lw](sim::Sim& x, sim::Inputs&) -> base::Status {
                             x.P().AddLoad(comp, 0, pos, ll, lw);
                             return {};
                           }});
    }
  }
  return out;
}

base::Result<Result> Run(Scenario& sc, std::string_view version, const ReadFunc& read) {
  auto l = sc.LayoutOf(read);
  // Errors from reading the layout pass through unchanged, without a field record.
  if (!l) return Fail(std::move(l.error()));
  auto b = Build(**l, sc.Profile, sc.Seed, sc.Set);
  if (!b) {
    // Only Error records get the file name. Any other error type passes through as it is.
    if (const Error* e = AsError(b.error())) {
      Error withFile = *e;
      withFile.File = sc.File;
      return Fail(ToError(std::move(withFile)));
    }
    return Fail(std::move(b.error()));
  }
  auto s = sim::Sim::New(b->Built);
  if (!s) return Fail(ToError(Error{sc.File, "layout", s.error().Message(), "check the layout"}));
  auto acts = compile(sc, **s);
  if (!acts) return Fail(std::move(acts.error()));
  // The hash names the layout as run (adapted, seeded, overridden), not the layout as written in
  // the file.
  auto hash = HashLayout(b->AsRun);
  if (!hash) return Fail(std::move(hash.error()));
  Runner r;
  // The runner borrows the simulator pointer. The owning s is a local here, so it outlives r.Run
  // below.
  r.Simulator = s->get();
  r.Version = std::string(version);
  r.ScenarioName = sc.Name;
  r.Profile = sc.Profile;
  r.LayoutHash = std::move(*hash);
  r.Seed = sc.Seed;
  r.LockAfter = sc.LockAfter;
  r.StopOnLock = sc.StopOnLock;
  r.actions = std::move(*acts);
  return r.Run(true, sc.Duration);
}

}  // namespace norv::scenario
