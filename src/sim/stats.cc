// Fingerprint, statistics, usage counts and monitor events; the JSON forms of the simulator's
// records.
#include "sim/stats.h"

#include <cassert>
#include <utility>

#include "base/hash.h"
#include "norvpkg/manifest.h"
#include "sim/sim.h"
#include "sim/sim_impl.h"

namespace norv::sim {

namespace json = base::json;

const json::Fields<OpEvent>& OpEvent::JSONFields() {
  static const auto f = json::Fields<OpEvent>("OpEvent")
                            .Field("comp", &OpEvent::Comp)
                            .Field("device", &OpEvent::Device)
                            .Field("on", &OpEvent::On);
  return f;
}

const json::Fields<Inputs>& Inputs::JSONFields() {
  static const auto f = json::Fields<Inputs>("Inputs")
                            .Field("ops", &Inputs::Ops, json::Rule::kWhenSet)
                            .Field("lineReset", &Inputs::LineReset, json::Rule::kWhenSet);
  return f;
}

const json::Fields<Event>& Event::JSONFields() {
  static const auto f = json::Fields<Event>("Event")
                            .Field("scan", &Event::Scan)
                            .Field("kind", &Event::Kind)
                            .Field("comp", &Event::Comp)
                            .Field("load", &Event::Load, json::Rule::kWhenSet)
                            .Field("other", &Event::Other, json::Rule::kWhenSet)
                            .Field("msg", &Event::Msg, json::Rule::kWhenSet);
  return f;
}

const json::Fields<Usage>& Usage::JSONFields() {
  static const auto f = json::Fields<Usage>("Usage")
                            .Field("driven", &Usage::Driven)
                            .Field("stalled", &Usage::Stalled);
  return f;
}

const json::Fields<Stats>& Stats::JSONFields() {
  static const auto f = json::Fields<Stats>("Stats")
                            .Field("scan", &Stats::Scan)
                            .Field("t", &Stats::T)
                            .Field("spawned", &Stats::Spawned)
                            .Field("sunk", &Stats::Sunk)
                            .Field("wip", &Stats::WIP)
                            .Field("moving", &Stats::Moving)
                            .Field("contacts", &Stats::Contacts)
                            .Field("overlaps", &Stats::Overlaps)
                            .Field("falls", &Stats::Falls)
                            .Field("overruns", &Stats::Overruns)
                            .Field("removed", &Stats::Removed)
                            .Field("kpis", &Stats::KPIs)
                            .Field("fingerprint", &Stats::FP);
  return f;
}

Usage newUsage(size_t n) { return Usage{std::vector<int64_t>(n, 0), std::vector<int64_t>(n, 0)}; }

// Merges each KPI of the monitor into kpis by reading the scalar its Var names. A variable that
// IsXL marks is read from xl with the prefix stripped (rest). Any other variable is read from ctl,
// or from xl when ctl is null. The first value under a name is stored as is. Later values under
// the same name keep the larger one when Agg is "max" and are summed otherwise, so 3 and then 5
// give 5 for max and 8 for any other Agg.
void addKPIs(std::map<std::string, double>& kpis, const norvpkg::Monitor* mon,
             const st::Instance* ctl, const st::Instance* xl) {
  if (mon == nullptr) return;
  for (const norvpkg::KPI& k : mon->KPIs) {
    auto [is_xl, rest] = norvpkg::IsXL(k.Var);
    const st::Instance* in = is_xl ? xl : (ctl != nullptr ? ctl : xl);
    std::string_view path = is_xl ? rest : std::string_view(k.Var);
    // A KPI is skipped when its instance is missing or when its path does not resolve to a scalar,
    // so the name may be absent from kpis entirely.
    if (in == nullptr) continue;
    auto r = in->Type->Lookup(path);
    if (!r || !r->Type->IsScalar()) continue;
    double v = in->Mem.Number(*r);
    auto it = kpis.find(k.Name);
    if (it == kpis.end()) {
      kpis.emplace(k.Name, v);
    } else if (k.Agg == "max") {
      if (v > it->second) it->second = v;
    } else {
      it->second += v;
    }
  }
}

namespace {

// Null when the package has no monitor, which addKPIs treats as nothing to add.
const norvpkg::Monitor* monitorOf(const norvpkg::Compiled& pkg) {
  return pkg.Pkg->Monitor ? &*pkg.Pkg->Monitor : nullptr;
}

}  // namespace

// FP is the value last folded, and Step folds only on every tenth scan, so the fingerprint can lag
// Scan by up to nine scans.
sim::Stats Sim::Stats() const {
  const plant::State& st = plant_->St;
  sim::Stats s;
  s.Scan = scan_;
  s.T = t_;
  s.Spawned = st.Spawned;
  s.Sunk = st.Sunk;
  s.WIP = static_cast<int64_t>(st.Loads.size());
  for (const plant::Load& l : st.Loads) {
    if (l.V > 0) s.Moving++;
  }
  s.Contacts = st.Contact;
  s.Overlaps = st.Overlaps;
  s.Falls = st.Falls;
  s.Overruns = st.Overruns;
  s.FP = fp_;
  const layout::Built& b = *built_;
  // Component i of Built is matched by index with st.Removed[i] and x_->insts[i]. Removed gets an
  // entry only for components whose model has removers, keyed by instance ID.
  for (size_t i = 0; i < b.Comps.size(); i++) {
    const layout::Comp& c = b.Comps[i];
    if (!c.Model.Removers.empty()) s.Removed[c.Inst.ID] = st.Removed[i];
    const inst& in = x_->insts[i];
    // Each component passes its control block and, when present, its x block. A KPI name shared by
    // several components aggregates across all of them in one map.
    addKPIs(s.KPIs, monitorOf(*c.Pkg), in.fb.get(), in.x != nullptr ? in.x->fb.get() : nullptr);
  }
  for (size_t k = 0; k < b.Systems.size(); k++) {
    // Systems pass no control instance, so addKPIs reads every one of their variables, XL or not,
    // from the system's x block.
    addKPIs(s.KPIs, monitorOf(*b.Systems[k].Pkg), nullptr, x_->sys[k].x.fb.get());
  }
  return s;
}

// Chains the fingerprint by seeding the hash with the previous fp_. It then mixes in the scan
// number, each load's ID, place, S and V, and finally each actuator row as packed bits. A
// difference at any fold therefore changes every later fingerprint.
void Sim::fold() {
  base::Fnv64a h(fp_);
  const plant::State& st = plant_->St;
  h.I64(scan_);
  for (const plant::Load& l : st.Loads) {
    h.I64(l.ID);
    // Component goes in the high 32 bits and lane in the low 32. The lane passes through uint32_t
    // so a negative lane cannot sign-extend into the component bits, e.g. Comp 2, Lane 1 gives
    // 0x0000000200000001.
    h.U64(static_cast<uint64_t>(static_cast<int64_t>(l.Comp)) << 32 |
          static_cast<uint64_t>(static_cast<uint32_t>(l.Lane)));
    h.F64(l.S);
    h.F64(l.V);
  }
  for (const plant::BoolRow& row : st.Act) {
    uint64_t w = 0;
    for (size_t j = 0; j < row.size(); j++) {
      // Packs 64 entries to a word and flushes the word after entries 63, 127 and so on. The
      // trailing word is always hashed, so a 64-entry row hashes its full word and then a zero
      // word, and an empty row hashes one zero.
      if (row[j] != 0) w |= uint64_t{1} << (j % 64);
      if (j % 64 == 63) {
        h.U64(w);
        w = 0;
      }
    }
    h.U64(w);
  }
  fp_ = h.Sum();
}

// Marks each component 0 (no loads), 2 (any load with V > 0) or 1 (loads, none moving). A still
// load never lowers a 2, because it sets 1 only on a 0. Components left at 1 count one more
// stalled scan.
void Sim::account() {
  const plant::State& st = plant_->St;
  const size_t n = plant_->Comps().size();
  // The buffer is resized only when the component count changes and is zeroed on every call.
  if (aboard_.size() != n) aboard_.assign(n, 0);
  std::fill(aboard_.begin(), aboard_.end(), 0);
  for (const plant::Load& l : st.Loads) {
    uint8_t& e = aboard_[static_cast<size_t>(l.Comp)];
    if (l.V > 0) {
      e = 2;
    } else if (e == 0) {
      e = 1;
    }
  }
  for (size_t i = 0; i < n; i++) {
    if (aboard_[i] == 1) bump(use_.Stalled[i]);
  }
}

// Sets each event op's last value to its cell's current value without logging, so outputs() logs
// only edges that occur after this call.
void Sim::syncEvents() {
  plan& pl = x_->plan;
  for (const postSeg& g : pl.post) {
    for (uint32_t k = g.ev; k < g.evEnd; k++) {
      eventOp& e = pl.evOps[k];
      e.last = g.mem->B[e.cell] != 0;
    }
  }
}

}  // namespace norv::sim
