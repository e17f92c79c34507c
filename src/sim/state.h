// Saved simulations: the state dump "norv-state/1" (everything a simulator needs to go on
// exactly where another left off), the replay log "norv-replay/1" (only the outside inputs of
// a run, proven by its final fingerprint), and their file bytes.
//
//   sim::State st = s->Dump();                    // a deep copy, shares nothing with s
//   auto bytes = sim::EncodeState(st);            // one-space indent, no final newline
//   sim::State back;
//   if (auto d = sim::DecodeState(*bytes, back); !d) ...   // "state: ..."
//   if (auto r = other->Restore(back); !r) ...    // all or nothing
//
//   sim::Replay r{...};                           // recorded by the caller
//   if (auto p = s->Play(r); !p) ...              // "replay fingerprint %s, recorded %s"
//
// Both kinds of file name their line by its signature (Sim::Signature): a 64-bit FNV-1a hash
// of every component's instance ID, package checksum, position, quarter turn, flip flag and
// resolved control parameters, of every system's ID, package checksum, external parameters
// and served instances, and of the number of links. What the hash leaves out does not make a
// file refused: a component's external parameters, its physical-only parameters and the
// layout's load overrides (files written earlier are read against exactly this hash, so it
// stays as it is).
//
// Empty lists copied from a simulator are written as null ("loads": null, "b": null for an
// instance without BOOL slots, an "ops" row null for a component without operator devices);
// the outer lists ("ops", "fbs", the plant's images) always hold one entry per component.
// Readers take null for any list.
//
// The operations of Sim (sim.h) on these records:
// - Signature(): the line's signature (LineSignature of its built line).
// - Dump(): Format kStateFormat, the signature, scan, time, fingerprint text, operator rows,
//   a Clone of the plant state, every memory (control entries with their Vars), the latched
//   fault's text, the log and the usage.
// - Restore(st): every check comes first, and the first that fails returns with the
//   simulator unchanged:
//     "state format %q, want %q"                        an unknown format
//     "state belongs to another layout or package set"  another signature
//     "state does not fit the layout"                   fbs or ops not one per component
//     "state fingerprint: %w"                           FP not a 64-bit hex number (either
//                                                       case, leading zeros accepted)
//     "state fault text of %d bytes, more than %d"      a fault text beyond kMaxFaultBytes
//     "state of instance %s does not fit"               an fbs entry's ID or slot counts
//     "state of instance %s: %s"                        a value its cell cannot hold (below)
//     "external-logic state does not fit the layout"    xls not one per instance of xls
//     "external-logic state %d does not fit"            an xls entry's slot counts
//     "external-logic state %d: %s"                     a value its cell cannot hold
//     "operator state of instance %s does not fit"      an ops row's length
//     "state: %d loads exceed the limit of %d per line"  more than kMaxLoads loads
//     "state: %d loads on %s exceed the limit of %d"    more than kMaxLoadsPerComp on one
//                                                       component (the first in the line's order)
//     the plant's SetState error ("plant state ...")
//   A cell's value, by the type of the variable it belongs to (st::CellKindsOf): "b[%d] is
//   %d, not 0 or 1"; "i[%d] is %d, out of the range of %s" (an integer kind, DINT for an
//   enumeration, where the value is not in the kind's canonical form); "f[%d] is %v, not a
//   finite number"; "f[%d] is %v, out of the range of REAL" (beyond the 32-bit float's
//   largest); "s[%d] is %d bytes long, longer than STRING[%d]". REAL values are stored
//   rounded to the 32-bit float, as the program keeps them.
//   Then the memories, operator rows, plant, scan, time, fingerprint, log (its first kMaxLog
//   entries), usage (zero unless st's has one entry per component in both lists) and monitor
//   edges are replaced, and st's fault text, when not empty, is latched as the error every
//   later Step returns. Forced sensors stay.
// - Play(r): "replay format %q, want %q"; "replay belongs to another layout or package set";
//   then the cold start and r.Scans steps, each with the inputs of the event recorded for it
//   (events are taken in order: one whose scan has passed blocks the rest); a step's error
//   is returned unchanged; at the end the fingerprint text must equal r.Fingerprint byte for
//   byte, else "replay fingerprint %s, recorded %s" (reached, recorded).
//
// Records are plain values: a State or Replay may be encoded or decoded on any thread.
#ifndef NORV_SIM_STATE_H_
#define NORV_SIM_STATE_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_record.h"
#include "layout/build.h"
#include "plant/plant.h"
#include "sim/sim.h"
#include "sim/stats.h"
#include "st/exec.h"

namespace norv::sim {

inline constexpr std::string_view kStateFormat = "norv-state/1";
inline constexpr std::string_view kOldStateFormat = "ujo-state/1";  // read, never written
inline constexpr std::string_view kReplayFormat = "norv-replay/1";
inline constexpr std::string_view kOldReplayFormat = "ujo-replay/1";  // read, never written
// The largest state dump or replay log that DecodeState and DecodeReplay read, in bytes
// (base::json::DecodeFile's limit).
inline constexpr size_t kMaxFileBytes = base::json::kMaxFileBytes;
// The longest fault text Restore takes, in bytes.
inline constexpr size_t kMaxFaultBytes = 4096;
// The most scans a replay log may cover: one week of plant time at 20 ms.
inline constexpr int64_t kMaxReplayScans = 30240000;
// The most loads a restored state may hold on one component and on the whole line: far more
// than any conveyor carries, and a bound on the work of one scan.
inline constexpr int64_t kMaxLoadsPerComp = 10000;
inline constexpr int64_t kMaxLoads = 250000;

// One function-block memory, slot for slot. JSON keys in this order: id, fb, vars (left out
// when empty), b, i, f, s (each null when empty).
struct FBState {
  std::string ID;  // the component's instance ID; empty for external-logic entries
  std::string FB;  // the function-block type's name
  // Readable values for people (control entries only): watch path -> display text. Not
  // looked at by Restore.
  std::map<std::string, std::string> Vars;
  plant::BoolRow B;
  std::vector<int64_t> I;
  std::vector<double> F;
  std::vector<std::string> S;

  static const base::json::Fields<FBState>& JSONFields();
  friend bool operator==(const FBState&, const FBState&) = default;
};

// A state dump. JSON keys in this order: format, signature, scan, t, fingerprint, ops, plant,
// fbs, xls (left out when empty), fault (left out when empty), log (left out when empty),
// usage (left out when absent).
struct State {
  std::string Format;               // kStateFormat when written; kOldStateFormat is read too
  std::string Signature;            // of the simulator that wrote it
  int64_t Scan = 0;                 // scans done
  double T = 0;                     // plant seconds
  std::string FP;                   // the running fingerprint, lower-case hex without leading zeros
  std::vector<plant::BoolRow> Ops;  // per component, its operator device states
  plant::State Plant;
  // Per component in order: its control instance (for a component without control logic,
  // its only instance).
  std::vector<FBState> FBs;
  // The external-logic instances: those of components with control and external logic in
  // component order, then one per system in system order. ID empty, no Vars.
  std::vector<FBState> XLs;
  std::string Fault;  // the text of the latched fault
  std::vector<Event> Log;
  std::optional<sim::Usage> Usage;

  static const base::json::Fields<State>& JSONFields();
  friend bool operator==(const State&, const State&) = default;
};

// The inputs that apply at one scan of a replay. JSON keys: scan, inputs.
struct ReplayEvent {
  int64_t Scan = 0;  // from 1
  sim::Inputs Inputs;

  static const base::json::Fields<ReplayEvent>& JSONFields();
  friend bool operator==(const ReplayEvent&, const ReplayEvent&) = default;
};

// A replay log. JSON keys in this order, none left out: format, project, signature, seed,
// scans, events, fingerprint.
struct Replay {
  std::string Format;     // kReplayFormat when written; kOldReplayFormat is read too
  std::string Project;    // the project checksum (64 hex digits)
  std::string Signature;  // of the simulator that recorded it
  uint32_t Seed = 0;      // the project's run seed
  int64_t Scans = 0;      // scans to play
  // In strictly rising scan order within 1..Scans. Absent is written as null (a run that
  // recorded no list), present and empty as []; null reads as absent.
  std::optional<std::vector<ReplayEvent>> Events;
  std::string Fingerprint;  // after the last scan, lower-case hex without leading zeros

  static const base::json::Fields<Replay>& JSONFields();
  friend bool operator==(const Replay&, const Replay&) = default;
};

// The state file bytes: JSON indented by one space, no final newline, <, > and & written as
// \u003c, \u003e, \u0026. A REAL slot that is not finite cannot be written: "state of
// instance %s: f[%d] is %v, not a finite number" (external-logic entries: "external-logic
// state %d: f[%d] is %v, not a finite number"); other non-finite numbers fail with the
// writer's "unsupported value: NaN" ("+Inf", "-Inf").
base::Result<std::string> EncodeState(const State& st);

// Reads a state file into st (emptied first), which holds what was read in every case, also
// when the error concerns only the format. Errors: "state: %w" around "file larger than
// 67108864 bytes", the JSON reader's and decoder's errors (unknown keys refused at every
// depth) and "trailing data after the JSON value"; then "state format %q, want %q" for a
// format other than kStateFormat and kOldStateFormat (an accepted format is kept as read).
base::Status DecodeState(std::string_view data, State& st);

// The replay file bytes, in the form of EncodeState.
base::Result<std::string> EncodeReplay(const Replay& r);

// Reads a replay log into r (emptied first), which holds what was read in every case.
// Errors, the first that applies: "replay: %w" around the strict reading's errors (as
// DecodeState); "replay format %q, want %q"; "replay: %d scans, want 0..%d (one week of plant
// time)"; "replay: event at scan %d out of order or past the end (%d scans)" for an event
// whose scan does not rise above the previous one (from 0) or lies beyond Scans. Signature,
// seed and fingerprint are looked at only by Play.
base::Status DecodeReplay(std::string_view data, Replay& r);

// The signature text of a built line (what Sim::Signature gives), lower-case hex without
// leading zeros.
std::string LineSignature(const layout::Built& b);

// The watch rows of an instance's type (array elements up to 32 per array), each path mapped
// to its display text.
std::map<std::string, std::string> namedVars(const st::Instance& in);

}  // namespace norv::sim

#endif  // NORV_SIM_STATE_H_
