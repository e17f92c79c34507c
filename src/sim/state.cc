// State dump and restore, the line signature, replay, and the bytes of state and replay files.
#include "sim/state.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <utility>

#include "base/format.h"
#include "base/hash.h"
#include "base/json.h"
#include "base/json_write.h"
#include "base/numparse.h"
#include "iec/arith.h"
#include "iec/kind.h"
#include "sim/sim_impl.h"
#include "st/access.h"

namespace norv::sim {

namespace json = base::json;
using base::Errorf;
using base::Fail;
using base::Sprintf;

// Built once, on the first call, as a function-local static. The order of the Field calls is the
// key order of the written JSON, so reordering them changes the bytes EncodeState produces and
// breaks the byte-exact file test.
const json::Fields<FBState>& FBState::JSONFields() {
  using json::Rule;
  static const auto f = json::Fields<FBState>("FBState")
                            .Field("id", &FBState::ID)
                            .Field("fb", &FBState::FB)
                            .Field("vars", &FBState::Vars, Rule::kWhenSet)
                            .Field("b", &FBState::B)
                            .Field("i", &FBState::I, Rule::kNullIfEmpty)
                            .Field("f", &FBState::F, Rule::kNullIfEmpty)
                            .Field("s", &FBState::S, Rule::kNullIfEmpty);
  return f;
}

// Same pattern as FBState: key order follows the Field calls. kWhenPresent on usage drops the key
// only when the optional is empty. kWhenSet on xls, fault and log drops those keys when they are
// empty.
const json::Fields<State>& State::JSONFields() {
  using json::Rule;
  static const auto f = json::Fields<State>("State")
                            .Field("format", &State::Format)
                            .Field("signature", &State::Signature)
                            .Field("scan", &State::Scan)
                            .Field("t", &State::T)
                            .Field("fingerprint", &State::FP)
                            .Field("ops", &State::Ops)
                            .Field("plant", &State::Plant)
                            .Field("fbs", &State::FBs)
                            .Field("xls", &State::XLs, Rule::kWhenSet)
                            .Field("fault", &State::Fault, Rule::kWhenSet)
                            .Field("log", &State::Log, Rule::kWhenSet)
                            .Field("usage", &State::Usage, Rule::kWhenPresent);
  return f;
}

// No rules, so both keys are written for every event.
const json::Fields<ReplayEvent>& ReplayEvent::JSONFields() {
  static const auto f = json::Fields<ReplayEvent>("ReplayEvent")
                            .Field("scan", &ReplayEvent::Scan)
                            .Field("inputs", &ReplayEvent::Inputs);
  return f;
}

// No field has a rule, so every key is written; an absent Events optional is still written, as
// null.
const json::Fields<Replay>& Replay::JSONFields() {
  static const auto f = json::Fields<Replay>("Replay")
                            .Field("format", &Replay::Format)
                            .Field("project", &Replay::Project)
                            .Field("signature", &Replay::Signature)
                            .Field("seed", &Replay::Seed)
                            .Field("scans", &Replay::Scans)
                            .Field("events", &Replay::Events)
                            .Field("fingerprint", &Replay::Fingerprint);
  return f;
}

namespace {

// "[{var value bool} ...]": a parameter list as the signature writes it.
std::string paramsText(const std::vector<layout::ParamValue>& ps) {
  // Entries are joined by single spaces with no trailing space; an empty list gives "[]". Any
  // change to this text changes every line signature.
  std::string out = "[";
  for (size_t k = 0; k < ps.size(); k++) {
    if (k > 0) out += ' ';
    out += Sprintf("{%s %v %v}", ps[k].Var, ps[k].Value, ps[k].IsBool);
  }
  out += ']';
  return out;
}

// A package without a record or without a checksum feeds nothing here. Its signature then rests
// only on the other fields hashed for its instance.
void addChecksum(base::Fnv64a& h, const norvpkg::Compiled& pkg) {
  if (pkg.Pkg != nullptr && pkg.Pkg->Checksum.has_value()) h.Text(pkg.Pkg->Checksum->Value);
}

// The ID and Vars are left empty for the caller to fill; Dump fills them for control entries only.
// A null type gives an empty FB name rather than failing.
FBState fbState(const st::Instance& in) {
  FBState f;
  f.FB = in.Type != nullptr ? in.Type->Name : std::string();
  f.B.assign(in.Mem.B.begin(), in.Mem.B.end());
  f.I = in.Mem.I;
  f.F = in.Mem.F;
  f.S = in.Mem.S;
  return f;
}

// Compares only the four slot counts. The type name and the values are not looked at here;
// badValue checks the values.
bool fits(const FBState& f, const st::Mem& m) {
  return f.B.size() == m.B.size() && f.I.size() == m.I.size() && f.F.size() == m.F.size() &&
         f.S.size() == m.S.size();
}

// A memory for the instance whose memory is like: the four lists of f, like's owner.
st::Mem memOf(const FBState& f, const st::Mem& like) {
  st::Mem m;
  m.B.assign(f.B.begin(), f.B.end());
  m.I = f.I;
  m.F = f.F;
  m.S = f.S;
  // The memory Restore moves in keeps the owner of the memory it replaces.
  m.owner = like.owner;
  return m;
}

// The first REAL slot of f that is not finite, or -1.
int64_t nonFinite(const FBState& f) {
  // Used only by EncodeState, which needs the index for its message. The signed return lets -1
  // mean "none".
  for (size_t k = 0; k < f.F.size(); k++) {
    if (!std::isfinite(f.F[k])) return static_cast<int64_t>(k);
  }
  return -1;
}

// The first value of f that its cell cannot hold, as "<class>[<index>] is <value>, ...";
// empty when every value fits. REAL cells take finite values within the 32-bit float range,
// LREAL cells finite values, integer cells the canonical form of their kind, truth values 0
// and 1, strings no more bytes than their declared length.
std::string badValue(const FBState& f, const st::CellKinds& kinds) {
  // Any truth value above 1 is refused, e.g. 2 gives "b[3] is 2, not 0 or 1" for slot 3.
  for (size_t k = 0; k < f.B.size(); k++) {
    if (f.B[k] > 1) return Sprintf("b[%d] is %d, not 0 or 1", k, f.B[k]);
  }
  // Each loop stops at the shorter of the two lists, so slots beyond the declared kinds go
  // unchecked; an INVALID kind is skipped. A value is canonical when Wrap leaves it unchanged: INT
  // 32768 wraps to another value and is refused, while any ULINT pattern, even -1, wraps to
  // itself.
  for (size_t k = 0; k < f.I.size() && k < kinds.I.size(); k++) {
    const iec::Kind kind = kinds.I[k];
    if (kind != iec::Kind::INVALID && iec::Wrap(kind, f.I[k]) != f.I[k]) {
      return Sprintf("i[%d] is %d, out of the range of %s", k, f.I[k], iec::String(kind));
    }
  }
  // The finiteness test comes first, so an infinite REAL reports "not a finite number" rather than
  // a range error. LREAL needs only finiteness: 1e308 passes as LREAL and is refused as REAL.
  for (size_t k = 0; k < f.F.size() && k < kinds.F.size(); k++) {
    const double v = f.F[k];
    if (!std::isfinite(v)) return Sprintf("f[%d] is %v, not a finite number", k, v);
    if (kinds.F[k] == iec::Kind::REAL && std::fabs(v) > std::numeric_limits<float>::max()) {
      return Sprintf("f[%d] is %v, out of the range of REAL", k, v);
    }
  }
  // A negative capacity means no bound. The bound is in bytes, so STRING[8] takes "12345678" and
  // refuses a ninth byte.
  for (size_t k = 0; k < f.S.size() && k < kinds.S.size(); k++) {
    const int32_t cap = kinds.S[k];
    if (cap >= 0 && f.S[k].size() > static_cast<size_t>(cap)) {
      return Sprintf("s[%d] is %d bytes long, longer than STRING[%d]", k, f.S[k].size(), cap);
    }
  }
  // The empty string is the "every value fits" signal that Restore tests with empty().
  return {};
}

// REAL cells hold values rounded to the 32-bit float (within range, as badValue checked).
void roundReals(st::Mem& m, const st::CellKinds& kinds) {
  // Only REAL cells are narrowed, and badValue has already kept their values within the float
  // range, so the conversion is well defined. For example, 0.1 is stored as
  // static_cast<double>(0.1f); LREAL cells keep 0.1 exactly.
  for (size_t k = 0; k < m.F.size() && k < kinds.F.size(); k++) {
    if (kinds.F[k] == iec::Kind::REAL) m.F[k] = static_cast<float>(m.F[k]);
  }
}

// Both the current and the old names are accepted for reading. Dump writes only kStateFormat.
bool stateFormat(std::string_view f) { return f == kStateFormat || f == kOldStateFormat; }
bool replayFormat(std::string_view f) { return f == kReplayFormat || f == kOldReplayFormat; }

}  // namespace

// The hash covers the control parameters only: external parameters of components, physical
// parameters and load overrides change the run without changing the signature. Saved files
// are matched against exactly this hash, so it is kept as it is.
std::string LineSignature(const layout::Built& b) {
  // Fields are fed in component order, then system order, so reordering either list gives a new
  // signature. Only the link count enters, not the link endpoints. Any change to what is fed or
  // how it is formatted makes every saved file refused.
  base::Fnv64a h;
  for (const layout::Comp& c : b.Comps) {
    h.Text(c.Inst.ID);
    addChecksum(h, *c.Pkg);
    h.Text(Sprintf("%v|%v|%d|%v|%s", c.Inst.X, c.Inst.Y, c.Inst.Rot, c.Inst.Flip,
                   paramsText(c.Params)));
  }
  for (const layout::System& s : b.Systems) {
    h.Text(s.Inst.ID);
    addChecksum(h, *s.Pkg);
    h.Text(Sprintf("%s|%v", paramsText(s.XParams), s.Inst.Serves));
  }
  h.U64(b.Links.size());
  return Sprintf("%x", h.Sum());
}

// Returns an empty map for an instance without a type. If two rows share a path, the later one's
// text wins.
std::map<std::string, std::string> namedVars(const st::Instance& in) {
  std::map<std::string, std::string> vars;
  if (in.Type == nullptr) return vars;
  for (const st::Row& r : in.Type->Rows(32)) vars[r.Path] = st::Format(in.Mem, r.Ref);
  return vars;
}

// Recomputed from the built line on each call; nothing is cached.
std::string Sim::Signature() const { return LineSignature(*built_); }

// The order matters: control instances of components that have external logic come first, in
// component order, then one per system. Dump writes XLs in this order and Restore reads them in
// this order. Components marked noCtl are skipped because their single instance is already the FBs
// entry.
std::vector<st::Instance*> Sim::xls() const {
  std::vector<st::Instance*> out;
  for (inst& in : x_->insts) {
    if (!in.noCtl && in.x != nullptr) out.push_back(in.x->fb.get());
  }
  for (sysInst& s : x_->sys) out.push_back(s.x.fb.get());
  return out;
}

// FBs are paired with b.Comps by index, so x_->insts and the built components must stay parallel.
// Every list is copied element by element and the plant is Cloned, so the result shares nothing
// with the simulator.
sim::State Sim::Dump() const {
  sim::State st;
  st.Format = std::string(kStateFormat);
  st.Signature = Signature();
  st.Scan = scan_;
  st.T = t_;
  st.FP = Sprintf("%x", fp_);
  st.Ops.reserve(ops_.size());
  for (const std::vector<uint8_t>& row : ops_) st.Ops.emplace_back(row.begin(), row.end());
  st.Plant = plant_->St.Clone();
  const layout::Built& b = *built_;
  st.FBs.reserve(x_->insts.size());
  for (size_t i = 0; i < x_->insts.size(); i++) {
    const st::Instance& in = *x_->insts[i].fb;
    FBState f = fbState(in);
    f.ID = b.Comps[i].Inst.ID;
    f.Vars = namedVars(in);
    st.FBs.push_back(std::move(f));
  }
  for (const st::Instance* in : xls()) st.XLs.push_back(fbState(*in));
  if (fault_) st.Fault = fault_->Message();
  st.Log = log_;
  st.Usage = use_;
  return st;
}

// Every check works on st and on local copies (mems, xmems, fp). The commit starts only after the
// plant's SetState succeeds, which is why a refusal leaves the simulator as it was. The order of
// the checks decides which error is reported first.
base::Status Sim::Restore(const sim::State& st) {
  const layout::Built& b = *built_;
  const size_t n = x_->insts.size();
  if (!stateFormat(st.Format)) {
    return Fail(Sprintf("state format %q, want %q", st.Format, kStateFormat));
  }
  if (st.Signature != Signature()) {
    return Fail("state belongs to another layout or package set");
  }
  if (st.FBs.size() != n || st.Ops.size() != n) return Fail("state does not fit the layout");
  auto fp = base::ParseHex64(st.FP);
  if (!fp) return Fail(Errorf("state fingerprint: %w", fp.error()));
  if (st.Fault.size() > kMaxFaultBytes) {
    return Fail(Sprintf("state fault text of %d bytes, more than %d", st.Fault.size(),
                        kMaxFaultBytes));
  }
  // The cells each instance type declares, worked out once per type.
  std::map<const st::FBType*, st::CellKinds> kinds;
  // Caches the kinds per type pointer, so instances of one type compute them once. A null type
  // gets empty kinds, and badValue then checks only the B values.
  auto kindsOf = [&kinds](const st::Instance& in) -> const st::CellKinds& {
    auto it = kinds.find(in.Type);
    if (it == kinds.end()) {
      it = kinds.emplace(in.Type, in.Type ? st::CellKindsOf(*in.Type) : st::CellKinds{}).first;
    }
    return it->second;
  };
  std::vector<st::Mem> mems;
  mems.reserve(n);
  for (size_t i = 0; i < n; i++) {
    const FBState& f = st.FBs[i];
    const st::Instance& in = *x_->insts[i].fb;
    // IDs are matched by position, so entries in the wrong order are refused even when every ID is
    // present.
    if (f.ID != b.Comps[i].Inst.ID || !fits(f, in.Mem)) {
      return Fail(Sprintf("state of instance %s does not fit", f.ID));
    }
    const st::CellKinds& k = kindsOf(in);
    if (std::string why = badValue(f, k); !why.empty()) {
      return Fail(Sprintf("state of instance %s: %s", f.ID, why));
    }
    // Memories are built now but moved into the instances only after every check has passed.
    mems.push_back(memOf(f, in.Mem));
    roundReals(mems.back(), k);
  }
  // The same vector is used for the commit below, so the xmems indices stay aligned with the
  // instances they replace.
  std::vector<st::Instance*> xl = xls();
  if (st.XLs.size() != xl.size()) return Fail("external-logic state does not fit the layout");
  std::vector<st::Mem> xmems;
  xmems.reserve(xl.size());
  for (size_t x = 0; x < xl.size(); x++) {
    if (!fits(st.XLs[x], xl[x]->Mem)) {
      return Fail(Sprintf("external-logic state %d does not fit", x));
    }
    const st::CellKinds& k = kindsOf(*xl[x]);
    if (std::string why = badValue(st.XLs[x], k); !why.empty()) {
      return Fail(Sprintf("external-logic state %d: %s", x, why));
    }
    xmems.push_back(memOf(st.XLs[x], xl[x]->Mem));
    roundReals(xmems.back(), k);
  }
  for (size_t i = 0; i < n; i++) {
    if (st.Ops[i].size() != ops_[i].size()) {
      return Fail(Sprintf("operator state of instance %s does not fit", b.Comps[i].Inst.ID));
    }
  }
  // The line-wide bound is checked before the per-component count, so a state over both limits
  // reports the line limit.
  const int64_t loads = static_cast<int64_t>(st.Plant.Loads.size());
  if (loads > kMaxLoads) {
    return Fail(Sprintf("state: %d loads exceed the limit of %d per line", loads, kMaxLoads));
  }
  std::vector<int64_t> per_comp(n, 0);
  for (const plant::Load& ld : st.Plant.Loads) {
    // A load on no component is refused below.
    if (ld.Comp >= 0 && static_cast<size_t>(ld.Comp) < n) ++per_comp[static_cast<size_t>(ld.Comp)];
  }
  // Components are scanned in line order, so the first one over the limit is named in the error.
  for (size_t i = 0; i < n; i++) {
    if (per_comp[i] > kMaxLoadsPerComp) {
      return Fail(Sprintf("state: %d loads on %s exceed the limit of %d", per_comp[i],
                          b.Comps[i].Inst.ID, kMaxLoadsPerComp));
    }
  }
  // The last check installs the plant state; nothing below can fail.
  if (auto s = plant_->SetState(st.Plant.Clone()); !s) return s;

  for (size_t i = 0; i < n; i++) {
    // A component without control logic has one instance, shared with its external-logic
    // record: assigning its memory serves both.
    x_->insts[i].fb->Mem = std::move(mems[i]);
    ops_[i].assign(st.Ops[i].begin(), st.Ops[i].end());
  }
  for (size_t k = 0; k < xl.size(); k++) xl[k]->Mem = std::move(xmems[k]);
  // Runs only after every memory, control and external-logic alike, is in place.
  bindPlan(x_->plan);
  scan_ = st.Scan;
  t_ = st.T;
  fp_ = *fp;
  // A longer log keeps its first kMaxLog entries. For example, kMaxLog+5 entries with scans 0
  // upward keep scans 0 to kMaxLog-1.
  log_.assign(st.Log.begin(),
              st.Log.begin() + static_cast<std::ptrdiff_t>(std::min(st.Log.size(), kMaxLog)));
  // Usage starts at zero and is replaced only when both of st's lists have one entry per
  // component. An absent usage or one of another size leaves zero usage.
  use_ = newUsage(n);
  if (st.Usage && st.Usage->Driven.size() == n && st.Usage->Stalled.size() == n) {
    use_ = *st.Usage;
  }
  syncEvents();
  // The fault is reset before the new text is latched, so a state with an empty fault clears a
  // fault the simulator held.
  fault_.reset();
  if (!st.Fault.empty()) fault_ = base::Error(st.Fault);
  return {};
}

// Reset first makes every replay start from the cold start, whatever the simulator held. With
// Scans 0 the fingerprint is compared right after Reset. The comparison is on text, so a recorded
// fingerprint with leading zeros or upper case fails here, though Restore would accept it.
base::Status Sim::Play(const sim::Replay& r) {
  if (!replayFormat(r.Format)) {
    return Fail(Sprintf("replay format %q, want %q", r.Format, kReplayFormat));
  }
  if (r.Signature != Signature()) {
    return Fail("replay belongs to another layout or package set");
  }
  Reset();
  static const std::vector<ReplayEvent> kNone;
  const std::vector<ReplayEvent>& events = r.Events ? *r.Events : kNone;
  size_t next = 0;
  for (int64_t i = 1; i <= r.Scans; i++) {
    base::Status s;
    // An event is used only when its scan equals the current one, and next moves only then. With
    // events at 3 and 7 and Scans 10, scans 3 and 7 get their inputs and the other eight step with
    // empty inputs.
    if (next < events.size() && events[next].Scan == i) {
      s = Step(events[next].Inputs);
      next++;
    } else {
      s = Step({}, false);
    }
    if (!s) return s;
  }
  std::string got = Sprintf("%x", fp_);
  if (got != r.Fingerprint) {
    return Fail(Sprintf("replay fingerprint %s, recorded %s", got, r.Fingerprint));
  }
  return {};
}

// Only the F lists of fbs and xls get the named-instance messages here. Any other non-finite
// number, such as T, reaches the JSON writer and fails with its own message.
base::Result<std::string> EncodeState(const State& st) {
  for (const FBState& f : st.FBs) {
    if (int64_t k = nonFinite(f); k >= 0) {
      return Fail(Sprintf("state of instance %s: f[%d] is %v, not a finite number", f.ID, k,
                          f.F[static_cast<size_t>(k)]));
    }
  }
  for (size_t x = 0; x < st.XLs.size(); x++) {
    const FBState& f = st.XLs[x];
    if (int64_t k = nonFinite(f); k >= 0) {
      return Fail(Sprintf("external-logic state %d: f[%d] is %v, not a finite number", x, k,
                          f.F[static_cast<size_t>(k)]));
    }
  }
  return json::Encode(st, json::kOneSpace);
}

base::Status DecodeState(std::string_view data, State& st) {
  // Emptying st first means nothing from its earlier content survives. After a format error st
  // still holds the record as read.
  st = State{};
  if (auto s = json::DecodeFile(data, st); !s) return Fail(Errorf("state: %w", s.error()));
  if (!stateFormat(st.Format)) {
    return Fail(Sprintf("state format %q, want %q", st.Format, kStateFormat));
  }
  return {};
}

base::Result<std::string> EncodeReplay(const Replay& r) { return json::Encode(r, json::kOneSpace); }

base::Status DecodeReplay(std::string_view data, Replay& r) {
  // As in DecodeState, r holds what was read even when a later check fails.
  r = Replay{};
  if (auto s = json::DecodeFile(data, r); !s) return Fail(Errorf("replay: %w", s.error()));
  if (!replayFormat(r.Format)) {
    return Fail(Sprintf("replay format %q, want %q", r.Format, kReplayFormat));
  }
  if (r.Scans < 0 || r.Scans > kMaxReplayScans) {
    return Fail(
        Sprintf("replay: %d scans, want 0..%d (one week of plant time)", r.Scans, kMaxReplayScans));
  }
  if (r.Events) {
    // prev starts at 0, so the first event must be at scan 1 or later. Events at 2 then 2 fail on
    // the second, and with Scans 10 an event at 11 fails. An empty list passes.
    int64_t prev = 0;
    for (const ReplayEvent& e : *r.Events) {
      if (e.Scan <= prev || e.Scan > r.Scans) {
        return Fail(Sprintf("replay: event at scan %d out of order or past the end (%d scans)",
                            e.Scan, r.Scans));
      }
      prev = e.Scan;
    }
  }
  return {};
}

}  // namespace norv::sim
