// The line's own state: opening, installing a new line with its cold reset, and the
// simulation (commands, operator inputs, the watch, state and replay, frames and statistics).
// The floor editor is in line_edit.cc, projects and packages in line_projects.cc.
#include "line/line.h"

#include <utility>

#include "base/format.h"
#include "line/speed.h"

namespace norv::line {

namespace {

// Letters and digits may appear anywhere. Space, '_', '.' and '-' are allowed only after the first
// byte, so " x" and ".x" fail while "x.y" passes.
bool NameByte(char c, bool first) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return !first && (c == ' ' || c == '_' || c == '.' || c == '-');
}

// Scans per plant second: a throughput sample is kept every this many.
constexpr int64_t kScansPerSecond = 1000 / sim::kCycleMS;

// The rows a watch reads for instance i: none when the instance has no type, otherwise what the
// type gives for kWatchLimit.
std::vector<st::Row> WatchRows(const sim::Sim& s, int i) {
  const st::Instance& in = s.Instance(i);
  if (in.Type == nullptr) return {};
  return in.Type->Rows(kWatchLimit);
}

}  // namespace

// Attaches a Refusal payload carrying why, so callers can sort refusals by kind rather than by
// message text.
base::Error Refuse(Why why, std::string msg) {
  return base::Error(std::move(msg)).WithPayload(Refusal{why});
}

// Built once and returned by reference, so every caller gets the same error object.
const base::Error& ErrRunning() {
  static const base::Error e =
      Refuse(Why::kRunning, "the simulation is running: pause it before editing");
  return e;
}

// A name must be 1 to 64 bytes, each allowed by NameByte, with no ".." anywhere: "a.b" passes,
// "a..b" does not.
bool IsValidName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (!NameByte(name[i], i == 0)) return false;
  }
  return name.find("..") == std::string_view::npos;
}

base::Status ValidName(std::string_view name) {
  if (IsValidName(name)) return {};
  return base::Fail(Refuse(
      Why::kInvalid,
      base::Sprintf("project name %q: use letters, digits, space, '_', '-' or '.' (at most 64)",
                    name)));
}

// ---- opening and installing ----

base::Result<Line> Line::Open(std::string name, catalog::Catalog cat, layout::Layout lay) {
  // Builds the layout against the catalog already moved into the Line, then installs. An error
  // from either step is returned, and no Line results.
  Line l;
  l.name_ = std::move(name);
  l.cat_ = std::move(cat);
  base::Result<std::shared_ptr<const layout::Built>> built = layout::Build(l.cat_, lay);
  if (!built.has_value()) return base::Fail(built.error());
  if (base::Status st = l.install(std::move(lay), std::move(*built)); !st.has_value()) {
    return base::Fail(st.error());
  }
  return l;
}

Line::~Line() = default;

// The simulation and the scene are made before any member changes, so a failure here leaves the
// Line as it was. After that the framer is made from the new scene, the members are swapped in,
// rev_ grows by one so later messages carry the new revision, and the run state is cleared.
base::Status Line::install(layout::Layout l, std::shared_ptr<const layout::Built> built) {
  base::Result<std::unique_ptr<sim::Sim>> s = sim::Sim::New(built);
  if (!s.has_value()) return base::Fail(s.error());
  base::Result<scene::Scene> scn = scene::Build(**s);
  if (!scn.has_value()) return base::Fail(scn.error());
  auto shared = std::make_shared<const scene::Scene>(std::move(*scn));
  framer_ = std::make_unique<scene::Framer>(*shared);
  scene_ = std::move(shared);
  sim_ = std::move(*s);  // cold-started by New
  built_ = std::move(built);
  lay_ = std::move(l);
  ++rev_;
  clearRun();
  // The watch follows its ID into the new build, which may give it another index and other rows.
  // If the new build lacks that ID, the watch ends.
  if (watched_.has_value()) {
    std::string id = std::move(watched_->id);
    watched_.reset();
    int i = built_->Index(id);
    if (i >= 0) watched_ = Watched{id, i, WatchRows(*sim_, i)};
  }
  return {};
}

// Forgets the current run. replay_ok_ returns to true because the input log is empty again.
void Line::clearRun() {
  running_ = false;
  pending_ = sim::Inputs{};
  inputs_.clear();
  replay_ok_ = true;
  thr_.clear();
  last_err_.clear();
}

void Line::coldReset() {
  sim_->Reset();
  clearRun();
}

StatusMsg Line::Status() const {
  StatusMsg m;
  m.Running = running_;
  m.Speed = speed_;
  m.Scan = sim_->Scan();
  m.Rev = rev_;
  if (sim_->Fault().has_value()) m.Fault = sim_->Fault()->Message();
  return m;
}

scene::SceneMsg Line::SceneMsg() const { return scene::SceneMsg{rev_, scene_}; }

// Copies the layout into a new shared object for the project, then records the run's seed and
// speed in it.
base::Result<project::Project> Line::Project() const {
  auto l = std::make_shared<layout::Layout>(lay_);
  base::Result<project::Project> p = project::New(name_, cat_, std::move(l));
  if (!p.has_value()) return p;
  p->Run.Seed = seed_;
  p->Run.Speed = speed_;
  return p;
}

// ---- the simulation ----

base::Result<StatusMsg> Line::Run() {
  // A latched fault blocks running until a reset clears it. Each accepted start adds one to
  // starts_.
  if (sim_->Fault().has_value()) {
    return base::Fail(
        base::Error(base::Sprintf("engine fault: %v (reset to continue)", *sim_->Fault())));
  }
  running_ = true;
  ++starts_;
  return Status();
}

StatusMsg Line::Pause() {
  running_ = false;
  return Status();
}

base::Result<StatusMsg> Line::Step() {
  if (running_) return base::Fail(ErrRunning());
  if (base::Status s = Advance(); !s.has_value()) return base::Fail(s.error());
  return Status();
}

StatusMsg Line::Reset() {
  coldReset();
  return Status();
}

// Only speeds KnownSpeed accepts are taken. Changing speed while running without a fault also
// counts as a start.
base::Result<StatusMsg> Line::SetSpeed(double speed) {
  std::optional<double> known = KnownSpeed(speed);
  if (!known.has_value()) {
    return base::Fail(Refuse(Why::kInvalid, "speed must be one of 1, 2, 5, 10 or 0 (max)"));
  }
  speed_ = *known;
  if (running_ && !sim_->Fault().has_value()) ++starts_;
  return Status();
}

// Only flags the next Advance; nothing happens until a step takes pending_.
StatusMsg Line::LineReset() {
  pending_.LineReset = true;
  return Status();
}

// device must index the component's operator list, for example 0 to 2 for three operators. The
// event waits in pending_ for the next step.
base::Result<StatusMsg> Line::Operator(std::string_view id, int64_t device, bool on) {
  int i = built_->Index(id);
  if (i < 0) return base::Fail(Refuse(Why::kNotFound, base::Sprintf("no instance %q", id)));
  const auto& ops = built_->Comps.at(static_cast<size_t>(i)).Model.Operators;
  if (device < 0 || device >= static_cast<int64_t>(ops.size())) {
    return base::Fail(
        Refuse(Why::kInvalid, base::Sprintf("%s has no operator device %d", id, device)));
  }
  pending_.Ops.push_back(sim::OpEvent{i, static_cast<int>(device), on});
  return Status();
}

base::Result<WatchResp> Line::Watch(std::string_view id) {
  // The old watch ends first, so an empty ID or an unknown one leaves nothing watched.
  watched_.reset();
  if (id.empty()) return WatchResp{};
  int i = built_->Index(id);
  if (i < 0) return base::Fail(Refuse(Why::kNotFound, base::Sprintf("no instance %q", id)));
  const st::Instance& in = sim_->Instance(i);
  std::vector<st::Row> rows = WatchRows(*sim_, i);
  watched_ = Watched{std::string(id), i, rows};
  WatchResp resp;
  resp.Instance = std::string(id);
  resp.FB = in.Type != nullptr ? in.Type->Name : std::string();
  const auto& pkg = built_->Comps.at(static_cast<size_t>(i)).Pkg;
  if (pkg && pkg->Pkg) resp.Pkg = pkg->Pkg->Name;
  resp.Rows = std::move(rows);
  return resp;
}

base::Result<Download> Line::Dump() const {
  // Refused while running. The file name carries the scan at which the state was taken.
  if (running_) return base::Fail(ErrRunning());
  int64_t scan = sim_->Scan();
  base::Result<std::string> bytes = sim::EncodeState(sim_->Dump());
  if (!bytes.has_value()) return base::Fail(bytes.error());
  return Download{base::Sprintf("state-scan%d.json", scan), std::move(*bytes)};
}

base::Result<StatusMsg> Line::Restore(const sim::State& s) {
  if (running_) return base::Fail(ErrRunning());
  if (base::Status r = sim_->Restore(s); !r.has_value()) return base::Fail(r.error());
  // The input log no longer leads to this state, so Replay refuses until a reset (clearRun) sets
  // this back to true. Pending inputs and the last error are dropped as well.
  replay_ok_ = false;
  pending_ = sim::Inputs{};
  last_err_.clear();
  // The samples belong to the run before the restore: mixed with the restored one they would
  // give a throughput of two timelines.
  thr_.clear();
  return Status();
}

base::Result<Download> Line::Replay() const {
  // Writes the logged inputs up to the current scan, stopping at the first later entry, together
  // with the project checksum, signature, seed, scan count and the simulation's fingerprint in
  // hex.
  if (!replay_ok_) {
    return base::Fail(Refuse(Why::kConflict, "no replay log after a state restore (reset first)"));
  }
  base::Result<project::Project> p = Project();
  if (!p.has_value()) return base::Fail(p.error());
  base::Result<std::string> sum = project::Checksum(*p);
  if (!sum.has_value()) return base::Fail(sum.error());
  sim::Replay rp;
  rp.Format = std::string(sim::kReplayFormat);
  rp.Project = std::move(*sum);
  rp.Signature = sim_->Signature();
  rp.Seed = seed_;
  rp.Scans = sim_->Scan();
  std::vector<sim::ReplayEvent> events;
  for (const auto& [scan, in] : inputs_) {
    if (scan > rp.Scans) break;
    events.push_back(sim::ReplayEvent{scan, in});
  }
  rp.Events = std::move(events);
  rp.Fingerprint = base::Sprintf("%x", sim_->FP());
  base::Result<std::string> bytes = sim::EncodeReplay(rp);
  if (!bytes.has_value()) return base::Fail(bytes.error());
  return Download{"replay.json", std::move(*bytes)};
}

base::Status Line::Advance() {
  // pending_ is taken and cleared before the step, so inputs queued later go to the next step.
  // Only scans with operator events or a line reset are logged, under the scan they apply to,
  // Scan()+1.
  sim::Inputs in = std::move(pending_);
  pending_ = sim::Inputs{};
  if (!in.Ops.empty() || in.LineReset) inputs_[sim_->Scan() + 1] = in;
  base::Status s = sim_->Step(in);
  // A failed step stops running and keeps its message, which Stats reports.
  if (!s.has_value()) {
    running_ = false;
    last_err_ = s.error().Message();
    return s;
  }
  // One throughput sample is kept per kScansPerSecond scans. Past kMaxSamples the oldest sample is
  // dropped, so the samples form a sliding window.
  if (sim_->Scan() % kScansPerSecond == 0) {
    thr_.push_back(ThrSample{sim_->T(), sim_->P().St.Sunk});
    if (thr_.size() > kMaxSamples) thr_.erase(thr_.begin());
  }
  return {};
}

void Line::Halt(const base::Error& err) {
  running_ = false;
  // Only the first fault is latched; a later Halt just stops running.
  if (sim_ && !sim_->Fault().has_value()) sim_->Latch(err);
}

base::Result<FrameMsg> Line::Frame() {
  base::Result<std::shared_ptr<const std::string>> f = framer_->Publish(*sim_);
  if (!f.has_value()) return base::Fail(f.error());
  return FrameMsg{rev_, running_, speed_, std::move(*f)};
}

SlowMsg Line::Stats(double rate) const {
  SlowMsg m;
  m.Stats = sim_->Stats();
  m.Table = scene::Table(*scene_, *sim_);
  m.Rev = rev_;
  m.Running = running_;
  m.Speed = speed_;
  m.Rate = running_ ? rate : 0;
  // Sunk loads per unit of T, times 3600. For example, 50 sunk at T = 100 gives 1800.
  if (sim_->T() > 0) m.ThrAvg = static_cast<double>(sim_->P().St.Sunk) / sim_->T() * 3600;
  // The windowed rate needs two samples with time moving forward; otherwise Thr60 stays unset. For
  // example, sunk going from 10 to 40 over samples 60 apart gives 1800.
  if (thr_.size() >= 2 && thr_.back().t > thr_.front().t) {
    m.Thr60 = static_cast<double>(thr_.back().sunk - thr_.front().sunk) /
              (thr_.back().t - thr_.front().t) * 3600;
  }
  const std::vector<sim::Event>& log = sim_->Log();
  // Sends only the last kEventsSent events, but reports the full event count.
  size_t from = log.size() > kEventsSent ? log.size() - kEventsSent : 0;
  m.Events.assign(log.begin() + static_cast<std::ptrdiff_t>(from), log.end());
  m.EventCount = static_cast<int64_t>(log.size());
  // The stored index is checked against the current build before the instance is read.
  if (watched_.has_value() && static_cast<size_t>(watched_->index) < built_->Comps.size()) {
    WatchVals w;
    w.Instance = watched_->id;
    const st::Instance& in = sim_->Instance(watched_->index);
    w.Values.reserve(watched_->rows.size());
    for (const st::Row& r : watched_->rows) w.Values.push_back(st::Format(in.Mem, r.Ref));
    m.Watch = std::move(w);
  }
  m.Error = last_err_;
  m.Replay = replay_ok_;
  return m;
}

}  // namespace norv::line
