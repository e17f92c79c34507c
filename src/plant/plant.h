// The plant model: the physical side of a simulated line. One record per component (its main
// path, side lanes, driven surfaces, blades, sensors, loaders and removers, all bound to
// actuator and sensor slots by number), the loads with their positions, the actuator and
// sensor images exchanged with the control logic, and the counters of what happened.
//
// The plant knows nothing of function blocks, names or layouts: its owner (the simulator)
// fills the component records, and every scan calls Sense, writes the actuator image
// (St.Act), then calls Actions and Move. Everything is deterministic: positions and speeds
// are computed with exactly the same floating-point operations on every machine, so they can
// be hashed bit for bit.
//
// Units: millimetres, millimetres per second, seconds.
//
// Lane coordinates. Lane 0 of a component is its main path, from 0 (entry) to L (exit).
// Lane k > 0 is Lanes[k-1]:
// - a divert lane branches off the main path at At; a load on it has its own coordinate from
//   0 (branch point) to Len (the lane's exit); seen from the main path it stands at At;
// - a merge lane runs Len up to the main path, joins it at At and continues along it to the
//   main path's exit; its coordinate runs from 0 to Len + L - At, and from Len on the main-path
//   position is At + (s - Len).
// A load's S is the position of its centre along its current lane; it leaves the lane when S
// reaches the lane's length.
//
// Not safe for use by several threads at once. Slot and lane numbers in the records are
// trusted (the simulator binds them): they are checked by debug assertions only.
#ifndef NORV_PLANT_PLANT_H_
#define NORV_PLANT_PLANT_H_

#include <compare>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/json_record.h"
#include "base/json_write.h"

namespace norv::plant {

// Kinds of side lanes.
using LaneKind = uint8_t;
inline constexpr LaneKind kDivert = 1;
inline constexpr LaneKind kMerge = 2;

// Kinds of sensors.
using EyeKind = uint8_t;
inline constexpr EyeKind kPhotoEye = 1;
inline constexpr EyeKind kIDScanner = 2;
inline constexpr EyeKind kPortEye = 3;
inline constexpr EyeKind kZone = 4;

// An actuator slot of -1 is not bound: it is never on.

// A side lane.
struct Lane {
  LaneKind Kind = 0;  // kDivert or kMerge
  double At = 0;      // main-path position of the branch point (divert) or junction (merge)
  double Len = 0;     // length of the lane itself
  double Tol = 0;     // divert: a main-path load within Tol of At is taken while Act is on
  int Act = -1;       // divert: the pusher (diverts and moves loads along it); merge: its drive
};

// A driven stretch of the main path.
struct Surface {
  double Lo = 0;  // -infinity when it starts at or before 0
  double Hi = 0;  // +infinity when it reaches the end
  int Act = -1;   // the drive
};

// A stop that rises across the main path.
struct Blade {
  double At = 0;
  int Act = -1;  // raises it
};

// A sensor.
struct Eye {
  EyeKind Kind = 0;
  double At = 0;  // main-path position; a zone's start
  double To = 0;  // a zone's end; 0 for other kinds
  int Lane = 0;   // port eyes: the lane whose entry it watches
  int Slot = 0;   // index of its value in the component's sensor image
};

// A load source.
struct Loader {
  double At = 0;  // main-path position of a new load's centre
  int Act = -1;   // spawns one load per scan while on
  int32_t Type = 0;
  double Len = 0;
  double Wid = 0;
};

// A load sink.
struct Remover {
  double At = 0;
  int Act = -1;  // removes one load per scan while on
};

// A neighbour at one end of a lane; {-1, 0} is none.
struct Target {
  int32_t Comp = -1;
  int32_t Lane = 0;  // 0: its main path
  friend bool operator==(const Target&, const Target&) = default;
};

// The plant's record of one component. The public fields are filled by the caller; New sets
// nDivert, nMerge and divIdx. The records never change after New.
struct Comp {
  double L = 0;      // length of the main path
  double Speed = 0;  // the one belt speed of every driven lane and surface
  std::vector<Lane> Lanes;
  std::vector<Surface> Surfaces;
  std::vector<Blade> Blades;
  std::vector<Eye> Eyes;
  std::vector<Loader> Loaders;
  std::vector<Remover> Removers;
  // Per lane index 0..Lanes.size() (0 the main path): where a load leaving that lane goes
  // (a merge lane's entry equals the main path's), and where loads entering it come from.
  std::vector<Target> Out;
  std::vector<Target> In;
  int NAct = 0;  // actuator slots
  int NSen = 0;  // sensor slots

  // Set by New.
  int nDivert = 0;
  int nMerge = 0;
  std::vector<int> divIdx;  // per lane index: ordinal among the divert lanes, else -1
};

// One load. JSON keys: id, type, len, wid, comp, lane, s, v.
struct Load {
  int64_t ID = 0;  // unique, from 1, never reused
  int32_t Type = 0;
  double Len = 0;  // along the direction of travel; rear at S - Len/2, front at S + Len/2
  double Wid = 0;
  int32_t Comp = 0;
  int32_t Lane = 0;  // 0 main path, k lane k
  double S = 0;      // centre along its lane
  double V = 0;      // speed of its last move (mm/s)

  static const base::json::Fields<Load>& JSONFields();
  friend bool operator==(const Load&, const Load&) = default;
};

// A plant event of the current scan. JSON keys: kind, load, other, comp.
struct Event {
  std::string Kind;   // "contact"
  int64_t Load = 0;   // the load that ran into another
  int64_t Other = 0;  // the load it ran into
  int32_t Comp = 0;   // the first load's component

  static const base::json::Fields<Event>& JSONFields();
  friend bool operator==(const Event&, const Event&) = default;
};

// One component's row of an image. JSON: a list (of true/false for BoolRow), null when empty,
// as a copied empty list is written in state dumps.
template <class E>
struct Row : std::vector<E> {
  using std::vector<E>::vector;
  base::Status FromJSON(const base::json::Value& v);
  void ToJSON(base::json::Writer& w) const;
};
using BoolRow = Row<uint8_t>;  // entries 0 or 1
using IntRow = Row<int64_t>;
template <>
base::Status Row<uint8_t>::FromJSON(const base::json::Value& v);
template <>
void Row<uint8_t>::ToJSON(base::json::Writer& w) const;
template <>
base::Status Row<int64_t>::FromJSON(const base::json::Value& v);
template <>
void Row<int64_t>::ToJSON(base::json::Writer& w) const;

// The plant's whole mutable state. JSON keys: loads, nextId, act, sen, passed, removed,
// contacts, spawned, sunk, contactTotal, overlaps, falls (left out when 0), overruns (left out
// when 0), events (left out when empty); empty lists are written as null, except the outer
// act and sen lists, which always hold one row per component.
struct State {
  std::vector<Load> Loads;        // in spawn order; removal keeps the order of the others
  int64_t NextID = 1;             // the ID of the next load
  std::vector<BoolRow> Act;       // actuator image: per component NAct entries
  std::vector<IntRow> Sen;        // sensor image: per component NSen entries (0/1, or a load ID)
  std::vector<int64_t> Passed;    // per component: loads that left it (moved on or removed)
  std::vector<int64_t> Removed;   // per component: loads removed by its removers
  std::vector<int64_t> Contacts;  // per component: load-scans held back by the load ahead
  int64_t Spawned = 0;
  int64_t Sunk = 0;
  int64_t Contact = 0;        // sum of Contacts
  int64_t Overlaps = 0;       // overlapping pairs, per component and scan
  int64_t Falls = 0;          // load-scans pushed against an open end
  int64_t Overruns = 0;       // load-scans straddling two components driven on one side only
  std::vector<Event> Events;  // of the current scan; the owner empties it after each scan

  // An independent deep copy.
  State Clone() const;

  static const base::json::Fields<State>& JSONFields();
  friend bool operator==(const State&, const State&) = default;
};

class Plant;

// Makes a plant of the components (taken as its own) with a fresh state (as Reset). Errors,
// the first component that fails, in order:
//   "plant comp %d: bad lane links or geometry"  Out/In not one entry more than Lanes, or L or
//                                               Speed not above 0 on a component that can
//                                               carry loads
//   "plant comp %d lane %d: bad kind"            a lane kind other than 1 or 2 (lane from 1)
//   "plant comp %d: link to unknown comp %d"     a target component below -1 or beyond the last
base::Result<Plant> New(std::vector<Comp> comps);

class Plant {
 public:
  // A plant without components (New of an empty list).
  Plant() = default;
  Plant(Plant&&) noexcept = default;
  Plant& operator=(Plant&&) noexcept = default;

  const std::vector<Comp>& Comps() const { return comps_; }

  // The state. Its owner may write the actuator image, overwrite sensor entries after Sense,
  // empty Events and read everything; loads are added, removed and replaced only through the
  // plant's operations (the load index follows them).
  State St;

  // A fresh state: NextID 1, images of NAct FALSE and NSen zeros, counters 0, no loads.
  void Reset();

  // Places a load {NextID, type, len, wid, comp, lane 0, s, V 0} and returns its ID. Nothing is
  // tested: the caller gives an existing component.
  int64_t AddLoad(int32_t comp, int32_t type, double s, double len, double wid);

  // Installs st itself after testing it; on error the plant is unchanged. Errors:
  //   "plant state does not fit the layout (%d components)"
  //   "plant state: component %d image sizes differ"
  //   "plant state: load %d has a bad pose"
  //   "plant state: load %d has bad numbers"
  //   "plant state: %w"  around Validate's error
  base::Status SetState(State st);

  // Checks the installed state's loads. Errors:
  //   "duplicate load id %d"
  //   "load %d: s=%v outside lane %d of comp %d"
  // A load may stand beyond the end of a linked lane shorter than one step of the fastest
  // belt, by up to that step (it moves on in the next scan); the step is the dt of the last
  // Move, 0.02 s before the first. Overlaps without a recorded contact are accepted:
  // the plant itself makes them (loads spawned onto each other, loads on one divert lane).
  base::Status Validate() const;

  // Writes every sensor of the image from the positions left by the last Move, and counts
  // overlapping loads.
  void Sense();

  // Spawns, removes and diverts loads by the actuator image.
  void Actions();

  // Moves every load once by one step of dt seconds, leaders before their followers.
  void Move(double dt);

 private:
  friend base::Result<Plant> New(std::vector<Comp> comps);
  friend struct PlantTestPeer;

  // The step works on flat copies of the component records made by New: one CompRec per
  // component (its main path's LaneRec inside) and one LaneRec per side lane, with the
  // surfaces, blades, eyes, loaders, removers and neighbour lists of every component in
  // shared arrays, each component holding the range of its own. comps_ itself is read only by
  // New, Validate and the owner.
  //
  // Each step: Sense brings the load index up to date (a counting sort of the loads by
  // component, redone after loads moved on or were removed), takes every load's interval in
  // index order and the parts of straddling loads, and runs each component's eyes over its
  // list. Move makes the candidate lists of the leader search from the index and keeps them
  // current as loads move: positions of the own loads, a load that moves on flagged where it
  // was and added where it arrives. Nothing of either is kept across steps but the index and
  // the storage.

  // A range [b, e) of one of the shared arrays.
  struct Span {
    uint32_t b = 0;
    uint32_t e = 0;
  };
  // One lane index of a component (0 its main path): its geometry and where its ends lead.
  struct LaneRec {
    double len = 0;          // length of the lane's coordinate (lanes.h LaneLen)
    double off = 0;          // offset of its coordinate to main-path positions (BeltOff)
    double at = 0;           // a side lane's At; 0 for the main path
    double side = 0;         // a side lane's own Len; 0 for the main path
    Target out;              // where a load leaving it goes (LaneOut)
    Target up;               // where its loads come from (UpOf: none for a divert lane)
    int32_t act = -1;        // a side lane's Act
    LaneKind kind = 0;       // 0 for the main path
    bool out_merge = false;  // out is a side lane of a component with merge lanes
    double tol = 0;          // a divert lane's Tol
    double out_at = 0;       // At and Act of out's lane and of up's lane when those are side
    double up_at = 0;        // lanes (NaN and -1 for a lane the component does not have)
    int32_t out_act = -1;
    int32_t up_act = -1;
    // How often the component is listed among the neighbours of out's and up's component
    // (0 when that is none or the component itself): the copies of its loads there.
    int32_t out_mult = 0;
    int32_t up_mult = 0;
  };
  struct CompRec {
    double L = 0;
    double Speed = 0;
    LaneRec main;       // its main path
    uint32_t lane = 0;  // its side lane k is lanes_[lane + k - 1], k from 1 to nLanes
    int32_t nLanes = 0;
    int32_t nDivert = 0;
    int32_t nMerge = 0;
    int32_t self_mult = 1;  // how often it is listed among its own neighbours
    Span surfaces, blades, eyes, loaders, removers;
    Span nb;   // its neighbour list in nb_: itself, then every linked component, repeats kept
    Span nbu;  // the same without repeats, in nbu_
  };

  // A sensor as sensing tests it: an interval [a, b] is seen when a <= lo and b >= hi (photo-
  // eyes and ID scanners At + kPosEps and At - kReachEps, zones To and At).
  struct EyeRec {
    double lo = 0;
    double hi = 0;
    int32_t slot = 0;
    int32_t lane = 0;  // port eyes
    EyeKind kind = 0;
  };

  // An occupied stretch [a, b] of a component's main path, by load q.
  struct Interval {
    double a = 0;
    double b = 0;
    int32_t q = 0;
  };
  // A load crossing into lane `lane` of component row (what port eyes watch).
  struct Port {
    int32_t row = 0;
    int32_t lane = 0;
    auto operator<=>(const Port&) const = default;  // by row, then lane
  };
  // The load ahead of a follower, q (-1 for none): found on component row, at offset x from
  // the origin of the follower's reference coordinate to the origin of row's main path.
  struct Leader {
    int32_t q = -1;
    int32_t row = -1;
    double x = 0;
  };
  // The load j ahead found on one component (-1 for none), at position at.
  struct Hit {
    int32_t j = -1;
    double at = 0;
  };
  // A load j that counts on a component's main path at position p (BeltPosOn).
  struct Mark {
    double p = 0;
    int32_t j = 0;
  };
  // A component's part in Move, valid in the step numbered step (else it is taken as empty):
  // its candidates, every load that can count on its main path during the step, perhaps
  // some twice or no longer counting. Its own loads as the index has them, with their
  // positions in own_ (NaN for one that has moved on since), and cand_[beg, beg + len), with
  // room up to cap, for loads of its neighbours straddling a junction or bound for one of
  // its merge lanes, loads added since the index was made and loads that arrive during the
  // step. While marked is set, marks_[mark, mark + marks) are those of them that count, with
  // their positions, ascending by (p, j). And its flags (kDrives, kBlades) once flagged.
  static constexpr uint8_t kDrives = 1;  // every drive surface runs (or there is none)
  static constexpr uint8_t kBlades = 2;  // a blade is raised
  struct CandRow {
    uint32_t step = 0;
    uint32_t beg = 0;
    uint32_t len = 0;
    uint32_t cap = 0;
    uint32_t mark = 0;
    uint32_t mark_cap = 0;
    uint32_t marks = 0;
    uint8_t flags = 0;
    bool flagged = false;
    bool marked = false;
  };
  // A candidate q of component row, as MakeCands collects them.
  struct Cand {
    int32_t row = 0;
    int32_t q = 0;
  };

  // From this many intervals on one component (Sense), or candidates on one component
  // (Move), overlaps are counted and leaders found on sorted lists; below, by testing every
  // pair or candidate. Both give the same results. The tests set it to 0 (sorted lists
  // throughout) or to SIZE_MAX: then overlaps are counted pairwise and leaders are found by
  // testing every load of the neighbourhood straight from the index (the plain form of the
  // search, without candidates).
  static constexpr size_t kSortFrom = 24;
  bool Plain() const { return sort_from_ == SIZE_MAX; }

  void Build();

  // The load index by component: by_comp_[at_[c], at_[c + 1]) are the loads of component c
  // (ascending) as of the last rebuild; loads from indexed_ on were added since and are not
  // in it. Rebuilt when asked after a load was removed or moved to another component.
  void TouchAll() { index_ok_ = false; }
  void Index();
  void IndexAll();
  template <class F>
  void ForOnComp(int32_t c, F&& f);

  // Queries (lanes.h).
  bool On(int32_t c, int slot) const;
  bool Driven(int32_t c, double lo, double hi) const;
  const LaneRec& LaneRecOf(int32_t c, int32_t k) const;
  const LaneRec& LaneOfLoad(const Load& ld) const { return LaneRecOf(ld.Comp, ld.Lane); }
  bool Listed(int32_t row, int32_t c) const;
  bool BeltPosOn(const Load& b, int32_t r, double& p) const;
  bool PosIn(const Load& b, int32_t r, double x, double& p) const;

  // Sensing and actions.
  void SenseComp(int32_t row, const Interval* occ, size_t n);
  void SenseEyes(int32_t row, const Interval* occ, size_t n);
  bool PortEye(int32_t row, int k) const;
  int64_t SortedOverlaps(const Interval* occ, size_t n);
  void RemoveLoad(int32_t q);

  // Motion.
  void NewStep();
  CandRow& Row(int32_t c) {
    CandRow& rw = rows_[static_cast<size_t>(c)];
    if (rw.step != step_no_) {
      // Field by field: a whole new record would be put together on the stack and copied.
      rw.step = step_no_;
      rw.len = 0;
      rw.cap = 0;
      rw.mark_cap = 0;
      rw.marks = 0;
      rw.flagged = false;
      rw.marked = false;
    }
    return rw;
  }
  // Row(c) without making it: an empty one when not made in this step.
  const CandRow& RowIf(int32_t c) const {
    const CandRow& rw = rows_[static_cast<size_t>(c)];
    return rw.step == step_no_ ? rw : empty_row_;
  }
  uint8_t Flags(int32_t c) {
    const CandRow& rw = RowIf(c);
    return rw.flagged ? rw.flags : MakeFlags(c);
  }
  uint8_t MakeFlags(int32_t c);
  void MakeCands();
  void AddCand(int32_t row, int32_t q);
  void Arrived(int32_t q, int32_t from);
  void Stale(int32_t c);
  const Mark* Marks(int32_t row);
  void Remark(int32_t q, int32_t comp, const double* before);
  Leader AheadOf(int32_t q);
  Hit SearchAhead(int32_t q, int32_t t, double me, double x);
  Hit SearchPlain(int32_t q, int32_t t, double me, double x);
  Hit SearchSorted(int32_t q, int32_t t, double me, double x);
  void MoveOne(int32_t q, const Leader& leader, double dt);

  std::vector<Comp> comps_;
  std::vector<CompRec> hot_;
  std::vector<LaneRec> lanes_;
  std::vector<Surface> surfaces_;
  std::vector<Blade> blades_;
  std::vector<EyeRec> eyes_;
  std::vector<Loader> loaders_;
  std::vector<Remover> removers_;
  std::vector<int32_t> nb_;
  std::vector<int32_t> nbu_;
  std::vector<int32_t> acting_;  // components with loaders, removers or divert lanes, ascending
  bool port_eyes_ = false;       // some component has a port eye
  double max_speed_ = 0;         // the fastest belt
  double step_ = 0.02;           // dt of the last Move

  bool index_ok_ = false;
  size_t indexed_ = 0;
  std::vector<uint32_t> at_;
  std::vector<int32_t> by_comp_;
  std::vector<uint32_t> pos_;    // per load (below indexed_): its place in by_comp_
  std::vector<uint32_t> count_;  // per component: a count, then where its part of a list goes

  // Move: per place of by_comp_, its load and the load's main-path position while it stays on
  // that component (NaN once it moved on).
  std::vector<Mark> own_;
  std::vector<int32_t> cand_;
  std::vector<CandRow> rows_;
  uint32_t cand_top_ = 0;  // cand_ and marks_ in use in this step
  uint32_t marks_top_ = 0;
  uint32_t step_no_ = 0;    // Move's count, for CandRow
  bool spare_ = true;       // room for a few arrivals on a row (tests turn it off)
  int64_t moved_rows_ = 0;  // rows that ran out of room and moved (for tests)
  CandRow empty_row_;
  std::vector<Cand> extra_;  // MakeCands: candidates not from the index
  std::vector<Mark> marks_;
  bool marked_ = false;           // some row has marks
  std::vector<double> before_;    // MoveOne: per row of nbu, the load's position before the step
  size_t sort_from_ = kSortFrom;  // tests lower it to 0 or raise it to test both ways

  std::vector<Interval> occ_;  // Sense: each load's interval on its own component, by index
  std::vector<Interval> mix_;  // Sense: the intervals of one component, merged
  // Sense: the intervals of loads straddling a junction on the component across it (strad_
  // of component strad_row_), by index, then by component.
  std::vector<Interval> strad_;
  std::vector<int32_t> strad_row_;
  std::vector<Interval> strad2_;
  std::vector<Port> ports_;
  std::vector<double> lo_;  // SortedOverlaps' sorted interval ends
  std::vector<double> hi_;
  std::vector<uint8_t> done_;
  std::vector<Leader> lead_;  // Move: per load, its leader
  std::vector<int32_t> stack_;
};

}  // namespace norv::plant

#endif  // NORV_PLANT_PLANT_H_
