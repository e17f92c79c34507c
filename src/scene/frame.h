// Frames and the component table: what the 3D view and the statistics message get from a
// running simulator, addressed through its scene (scene/scene.h).
//
// A Frame is a compact snapshot of one scan: load poses, the sensor, actuator and style bits
// at the scene's offsets, the active monitor events, the operator-device states and the
// fault. A Framer builds it up to 25 times a second on the simulation thread: it writes the
// JSON text straight into a reused buffer and, once its buffers have grown, allocates
// nothing per frame. The record form (MakeFrame) gives the same text through the JSON
// record writer, for tests and one-off use.
//
//   scene::Framer fr(*scene);                   // the scene outlives the framer
//   std::string_view text = *fr.Write(*sim);     // valid until the next call
//   auto buf = fr.Publish(*sim);                 // a pooled immutable copy for other threads
//
// Everything here only reads the simulator; the simulator must be the one the scene was
// built from (or one of the same built line). No locks: call from the simulator's thread.
#ifndef NORV_SCENE_FRAME_H_
#define NORV_SCENE_FRAME_H_

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_record.h"
#include "layout/build.h"
#include "plant/plant.h"
#include "scene/scene.h"
#include "sim/sim.h"

namespace norv::scene {

// One scan for the view. JSON keys: scan, t, loads, lens (left out unless some load's
// length differs from the load type's by more than 0.5 mm), sen, act, sty, active, ops,
// fault (left out without one). loads holds five integers per load: ID, world x and y (mm),
// z (mm), heading × 10; maps are keyed by instance ID in byte order, {} when empty.
struct Frame {
  int64_t Scan = 0;
  double T = 0;
  std::vector<int64_t> Loads;
  std::optional<std::vector<int32_t>> Lens;
  std::string Sen;
  std::string Act;
  std::string Sty;
  std::map<std::string, std::vector<std::string>> Active;
  std::map<std::string, std::string> Ops;
  std::string Fault;

  static const base::json::Fields<Frame>& JSONFields();
};

// One row of the component table. JSON keys: id, aboard, passed, removed, driven, stalled,
// active (left out when empty).
struct Row {
  std::string ID;
  int Aboard = 0;
  int64_t Passed = 0;
  int64_t Removed = 0;
  double Driven = 0;   // percent of all scans, one decimal
  double Stalled = 0;  // seconds, one decimal
  std::vector<std::string> Active;

  static const base::json::Fields<Row>& JSONFields();
};

// The world pose of a load on component c: x, y (mm) and heading (degrees, the rotation
// plus the local heading, not normalised). A lane number outside 1..lanes is the main path.
layout::PathPose LoadPose(const layout::Comp& c, const plant::Load& load);

// A double rounded half away from zero and saturated into 64 bits (NaN gives 0).
int64_t RoundSat(double v);

// The frame of the simulator as a record (Framer's text read back); Framer::Write's error.
base::Result<Frame> MakeFrame(const Scene& sc, const sim::Sim& s);

// The component table: one row per scene instance, in instance order. The overload with
// rows reuses them.
std::vector<Row> Table(const Scene& sc, const sim::Sim& s);
void Table(const Scene& sc, const sim::Sim& s, std::vector<Row>& rows);

// The reusable frame writer of one scene.
class Framer {
 public:
  // sc must outlive the framer.
  explicit Framer(const Scene& sc);

  // The frame's compact JSON text (no final newline), valid until the next call. Error:
  // "frame: the simulator has %d components, the scene %d instances".
  base::Result<std::string_view> Write(const sim::Sim& s);

  // The same text in an immutable buffer that other threads may hold. Buffers come from a
  // pool of kPool and are written again once nobody else holds them (a new one is made when
  // all are held).
  base::Result<std::shared_ptr<const std::string>> Publish(const sim::Sim& s);

  const Scene& scene() const { return *sc_; }

  static constexpr size_t kPool = 4;

 private:
  base::Status check(const sim::Sim& s) const;
  void write(const sim::Sim& s, std::string& out);

  const Scene* sc_;
  std::vector<int> by_id_;  // instance indexes by ID in byte order
  size_t fixed_ = 0;        // bytes of a frame without loads and fault, at most
  std::string buf_;
  std::vector<int32_t> lens_;
  std::vector<std::shared_ptr<std::string>> pool_;
};

}  // namespace norv::scene

#endif  // NORV_SCENE_FRAME_H_
