// A line: one owner of everything a user works on interactively (project name and seed,
// catalog, layout, built layout, simulator, scene, the running flag and speed, the operator
// inputs waiting for the next scan and those recorded for the replay log, the watched
// instance, the throughput samples), and the operations the user has on it. Every rule about
// what may be done to a line is written here once: what is refused while the line runs, that
// every new line is installed with a cold reset (revision + 1, paused, scan 0), how a project
// is loaded and upgraded, which speeds there are. Transports (the server's endpoints) decode a
// request, call one operation and encode its answer (line/replies.h).
//
//   auto l = line::Line::Open("sample", std::move(cat), std::move(layout));
//   auto r = l->Edit(edit);        // refused while running; else built, installed, cold reset
//   l->Run();                      // the pacer (the session) now calls Advance on its clock
//   l->Advance();                  // one scan with the pending inputs
//   auto st = l->Status();         // {"running":true,"speed":1,"scan":1,"rev":2}
//
// Refusals carry a Refusal payload saying why (running, invalid, not found, conflict), which
// the server answers as 409, 400, 404 and 409; any other error is the operation's own.
//
// A line is single-threaded and takes no locks: its owner serialises every call (the server's
// session thread). What it answers is copied out, never a reference into it, except the
// read-only accessors, which are for the owner's own use between calls.
#ifndef NORV_LINE_LINE_H_
#define NORV_LINE_LINE_H_

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "catalog/catalog.h"
#include "layout/build.h"
#include "layout/config.h"
#include "layout/edit.h"
#include "layout/layout.h"
#include "line/replies.h"
#include "norvpkg/manifest.h"
#include "project/project.h"
#include "scene/frame.h"
#include "scene/scene.h"
#include "sim/sim.h"
#include "sim/state.h"
#include "st/access.h"

namespace norv::line {

// Why an operation was refused.
enum class Why {
  kRunning,   // the line runs: pause it first
  kInvalid,   // the request cannot be carried out as given
  kNotFound,  // it names something the line does not have
  kConflict,  // the line's state does not allow it now
};
// The payload of a refusal.
struct Refusal {
  Why why = Why::kInvalid;
};
base::Error Refuse(Why why, std::string msg);
// "the simulation is running: pause it before editing" (Why::kRunning).
const base::Error& ErrRunning();

// A project name: a letter or digit, then at most 63 letters, digits, spaces, '_', '.' or '-',
// and no "..".
bool IsValidName(std::string_view name);
// IsValidName, or the refusal (kInvalid) "project name %q: use letters, digits, space, '_',
// '-' or '.' (at most 64)".
base::Status ValidName(std::string_view name);

// The most watch rows of an instance.
inline constexpr int kWatchLimit = 32;
// The throughput window: samples once per plant second, the newest kMaxSamples.
inline constexpr size_t kMaxSamples = 61;
// The most events a statistics message carries (the newest).
inline constexpr size_t kEventsSent = 50;

class Line {
 public:
  // A line of that name on the catalog and layout: built, its simulator and scene made;
  // seed 1, speed 1, paused, revision 1. The build's, simulator's or scene's error.
  static base::Result<Line> Open(std::string name, catalog::Catalog cat, layout::Layout lay);

  Line(Line&&) = default;
  Line& operator=(Line&&) = default;
  ~Line();

  // ---- what the line holds (read only) ----
  const std::string& Name() const { return name_; }
  uint32_t Seed() const { return seed_; }
  double Speed() const { return speed_; }
  int64_t Rev() const { return rev_; }
  bool Running() const { return running_; }
  const catalog::Catalog& Catalog() const { return cat_; }
  const layout::Layout& Layout() const { return lay_; }
  const layout::Built& Built() const { return *built_; }
  const sim::Sim& Sim() const { return *sim_; }
  // The status reply: running, speed, scan, revision, the latched fault.
  StatusMsg Status() const;
  // The scene with the revision (GET /api/scene).
  scene::SceneMsg SceneMsg() const;
  // The current project: name, catalog and a copy of the layout, run settings seed and speed.
  base::Result<project::Project> Project() const;

  // ---- the floor editor ----
  // Refused while running. The edit on a copy of the layout (layout::Apply, one build), then
  // installed: every failure is kInvalid with the edit's, the build's, the simulator's or the
  // scene's text, and changes nothing.
  base::Result<EditResp> Edit(const layout::Edit& e);
  // Where a dragged instance (id) or a new one of a type (id empty or "NEW") would land,
  // against the other instances, no systems and the layout's load overrides; rot absent keeps
  // the instance's own rotation (0 for a new one). A new one is tried under an id that no
  // instance can hold and shown as "NEW". Refusals: kNotFound "no instance %q", kInvalid
  // "unknown component type %q". Changes nothing; allowed while running.
  base::Result<layout::EditResult> Snap(std::string_view id, std::string_view type, double x,
                                        double y, std::optional<int64_t> rot) const;
  // The configuration tree.
  layout::Config Config() const;
  // The comparison table of the first component, animated or system type whose id is type;
  // kNotFound "no component type %q" for any other.
  base::Result<layout::Compare> Compare(std::string_view type) const;

  // ---- projects and packages ----
  // The project reply (Upgraded empty).
  ProjectMsg ProjectReply() const;
  // Opens p on this line: refused while running; then OpenProject with the "default" profile
  // and this line's packages as the extra ones, the opened catalog completed with this line's
  // packages it lacks, the layout built and installed, the project's name, seed and speed
  // (SessionSpeed) taken. Every failure is kInvalid and changes nothing:
  //   "project packages: %v (upgrade failed too: %v)", the upgrade's own text,
  //   "project packages: %v" (the upgraded project's catalog), "project layout: %v", the
  //   install's text. The reply lists the fallback line and the upgrade's changes.
  base::Result<ProjectMsg> Load(const project::Project& p, bool upgrade);
  // The current project loaded again with the upgrade forced (refused while running).
  base::Result<ProjectMsg> Upgrade();
  // A new empty line (New) or the given sample layout fitted to the catalog's systems
  // (Sample), on the profile's catalog when one is given, else on this line's: refused while
  // running; a layout that does not install is kInvalid with its text and keeps the old
  // catalog. The name (checked by the caller, ValidName) becomes the project name; seed and
  // speed stay.
  base::Result<ProjectMsg> New(std::string name, std::optional<catalog::Catalog> profile);
  base::Result<ProjectMsg> Sample(std::string name, const layout::Layout& sample,
                                  std::optional<catalog::Catalog> profile);
  // The project file (project::Encode of Project) named after the project; the name becomes
  // want when given (checked: ValidName), even when encoding then fails.
  base::Result<Download> Save(std::string_view want);
  // The project file as Save makes it, without renaming.
  base::Result<Download> ProjectFile() const;
  // The catalog list: every installed package in name order.
  std::vector<CatEntry> CatalogEntries() const;
  // The canonical manifest of the package installed under exactly that name (its files and
  // checksum included); kNotFound "no package %q" when there is none.
  base::Result<std::string> PackageCanonical(std::string_view name) const;
  // Imports a batch into a staging copy of the catalog with the trial run, migrates and builds
  // the layout on it; a dry run (apply false) only reports, an applied one installs (refused
  // while running). A refused batch answers OK false with its error; nothing changes.
  base::Result<ImportResp> Import(const std::vector<std::shared_ptr<const norvpkg::Package>>& batch,
                                  bool apply);
  // The line's PLC files (stexport::Export of the catalog and the built layout).
  base::Result<Exported> Export() const;

  // ---- the simulation ----
  // Starts running: refused with "engine fault: %v (reset to continue)" while a fault is
  // latched. Raises Starts (the pacer starts afresh), also when already running.
  base::Result<StatusMsg> Run();
  StatusMsg Pause();
  // One scan with the pending inputs: refused while running; the scan's error otherwise.
  base::Result<StatusMsg> Step();
  // The cold reset (also while running): paused, scan 0, fault, pending and recorded inputs,
  // samples and the last error cleared.
  StatusMsg Reset();
  // One of the speeds (line/speed.h), else kInvalid "speed must be one of 1, 2, 5, 10 or 0
  // (max)". While running without a fault the pacer starts afresh (Starts).
  base::Result<StatusMsg> SetSpeed(double speed);
  // Sets the line-reset flag of the next scan.
  StatusMsg LineReset();
  // An operator press or release for the next scan. Refusals: kNotFound "no instance %q",
  // kInvalid "%s has no operator device %d".
  base::Result<StatusMsg> Operator(std::string_view id, int64_t device, bool on);
  // Watches an instance ("" stops watching). kNotFound "no instance %q" (the watch is off).
  base::Result<WatchResp> Watch(std::string_view id);
  // The state dump "state-scan<N>.json" (refused while running).
  base::Result<Download> Dump() const;
  // Restores a state (refused while running): the simulator's error; after it the replay log
  // is off until a cold reset, pending inputs, samples and the last error are cleared.
  base::Result<StatusMsg> Restore(const sim::State& s);
  // The replay log "replay.json" of the run since the cold start; kConflict "no replay log
  // after a state restore (reset first)".
  base::Result<Download> Replay() const;

  // ---- for the pacer and the publisher ----
  // One scan of the running line with the pending inputs (recorded under Scan + 1 when they
  // hold anything). A failed scan pauses and keeps its text for the statistics; every plant
  // second (a multiple of 1000 / sim::kCycleMS scans) a throughput sample is kept.
  base::Status Advance();
  // How many times running started afresh (Run, a speed change while running): a pacer
  // restarts its wall-clock base when this changes.
  int64_t Starts() const { return starts_; }
  // An unexpected failure under the line: paused, and the error latched as the simulator's
  // fault unless one is latched already.
  void Halt(const base::Error& err);
  // The frame message of the current scan.
  base::Result<FrameMsg> Frame();
  // The statistics message; rate is the measured speed while running (0 is sent paused).
  SlowMsg Stats(double rate) const;

 private:
  Line() = default;
  // Makes the simulator and scene of a built line and puts them in place with the layout:
  // revision + 1, cold reset, the watch bound again by its id. An error changes nothing.
  base::Status install(layout::Layout l, std::shared_ptr<const layout::Built> built);
  // The cold reset without resetting the simulator (a fresh one is cold already).
  void clearRun();
  void coldReset();
  // Builds and installs l as the line of that name (the catalog chosen by the caller).
  base::Result<ProjectMsg> fresh(std::string name, layout::Layout l);

  struct Watched {
    std::string id;
    int index = 0;
    std::vector<st::Row> rows;
  };
  struct ThrSample {
    double t = 0;
    int64_t sunk = 0;  // the plant's sunk count
  };

  std::string name_;
  uint32_t seed_ = 1;  // written into saved projects and replay logs
  double speed_ = 1;
  catalog::Catalog cat_;
  layout::Layout lay_;
  std::shared_ptr<const layout::Built> built_;
  std::unique_ptr<sim::Sim> sim_;
  std::shared_ptr<const scene::Scene> scene_;
  std::unique_ptr<scene::Framer> framer_;
  int64_t rev_ = 0;
  bool running_ = false;
  int64_t starts_ = 0;
  sim::Inputs pending_;                    // for the next scan
  std::map<int64_t, sim::Inputs> inputs_;  // scan -> inputs, since the cold reset
  bool replay_ok_ = true;                  // inputs_ describe the whole run from a cold start
  std::optional<Watched> watched_;
  std::vector<ThrSample> thr_;  // oldest first, at most kMaxSamples
  std::string last_err_;        // the last failed scan's message
};

}  // namespace norv::line

#endif  // NORV_LINE_LINE_H_
