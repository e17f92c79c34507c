// Test helpers for the conveying components of both profiles: the members of the two
// handshake families, a copier that carries them across a link, and a small line that places
// blocks end to end, moves loads along them and senses their eyes, so that several rigs run scan
// by scan the way a line runs them (sensors, external logic, control blocks receiver first, then
// the motion).
#ifndef NORV_NORVLIB_LINE_TESTING_H_
#define NORV_NORVLIB_LINE_TESTING_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "norvlib/rig_testing.h"

namespace norv::norvlib::testing {

// What a link carries: the BOOL members of the down and up structures, and whether the up
// structure carries the receiver's speed. The default profile links over the V3 structures, the
// classic one over the V2 structures (no transfer hold, no speed).
struct Handshakes {
  std::span<const char*const> down_bools, up_bools;
  bool up_speed = false;
};
inline constexpr const char* kDownBools[] = {"bReq", "bLoadPresent", "bTransferHold"};
inline constexpr const char* kDownV2Bools[] = {"bReq", "bLoadPresent"};
inline constexpr const char* kUpBools[] = {"bReady", "bGrant", "bBusy", "bFault", "bRun"};
inline constexpr Handshakes kDefaultHandshakes = {kDownBools, kUpBools, true};
inline constexpr Handshakes kClassicHandshakes = {kDownV2Bools, kUpBools, false};

// Copies the down structure `from_var` of `from` into `to_var` of `to`, member by member.
inline void CopyDown(Rig& from, const std::string& from_var, Rig& to, const std::string& to_var,
                     const Handshakes& h = kDefaultHandshakes) {
  for (const char* m : h.down_bools) to.SetBool(to_var + "." + m, from.Bool(from_var + "." + m));
  to.SetInt(to_var + ".nLoadId", from.Int(from_var + ".nLoadId"));
  to.SetFloat(to_var + ".rLoadLength", from.Float(from_var + ".rLoadLength"));
}

// Copies the up structure `from_var` of `from` into `to_var` of `to`, member by member.
inline void CopyUp(Rig& from, const std::string& from_var, Rig& to, const std::string& to_var,
                   const Handshakes& h = kDefaultHandshakes) {
  for (const char* m : h.up_bools) to.SetBool(to_var + "." + m, from.Bool(from_var + "." + m));
  if (h.up_speed) to.SetFloat(to_var + ".rSpeed", from.Float(from_var + ".rSpeed"));
}

// The scan time and one scan's travel as the blocks compute them in 32-bit REAL.
inline float ScanDt() { return 20.0f / 1000.0f; }
inline float ScanStep(float speed) { return speed * ScanDt(); }

// A line of blocks placed end to end along one axis (mm). Loads are intervals (front - len,
// front] on that axis: an eye at p is blocked while front >= p > tail. Each scan: eyes and readers
// are sensed, external logic runs, control blocks run from the last to the first after their read
// structures are copied in (so a receiver sees its sender's previous scan and a sender its
// receiver's reply of this scan), then every load moves one scan at the speed of the surfaces under
// it when all of them run, and the spawns and removals act: those of a block's own control
// outputs (a classic source's bSpawnCmd, a classic sink's bRemove) and those of after_xl.
class Line {
 public:
  explicit Line(const Handshakes& h = kDefaultHandshakes) : links_(h) {}

  struct Eye {
    std::string input;  // input of the control block (or "xl." + input of the external logic)
    double at;          // position along the block
    bool scanner = false;
    double to = -1;  // a zone from at to here: blocked while any part of a load lies in it
  };
  struct Block {
    Rig* fb = nullptr;
    Rig* xl = nullptr;
    double length = 0, speed = 0;
    std::vector<Eye> eyes;
    bool has_in = true, has_out = true;
    double spawn_len = 0;   // > 0: bSpawnCmd puts a load of this length on, front at this length
    double remove_at = -1;  // >= 0: bRemove takes the load over this position off
    double start = 0;       // filled by Add
  };
  struct Load {
    double front, len;
    int64_t id;
  };

  // Appends a block after the last one.
  void Add(Block b) {
    b.start = blocks_.empty() ? 0 : blocks_.back().start + blocks_.back().length;
    blocks_.push_back(std::move(b));
  }
  std::vector<Load>& loads() { return loads_; }
  int scan() const { return scan_; }
  // The loads taken off by the blocks' bRemove.
  int64_t removed() const { return removed_; }

  // Places a load with its front at `front` (line coordinates).
  void Place(double front, double len, int64_t id) { loads_.push_back({front, len, id}); }

  // Called after the external logic of block i ran, to act on its outputs (spawns,
  // removals) at the end of the scan.
  std::function<void(Line&, size_t)> after_xl;

  void Scan() {
    ++scan_;
    for (Block& b : blocks_) {
      for (const Eye& e : b.eyes) {
        const double p = b.start + e.at;
        int64_t id = 0;
        bool blocked = false;
        for (const Load& l : loads_) {
          const double q = e.to >= 0 ? b.start + e.to : p;
          if (l.front >= p && l.front - l.len < q) {
            blocked = true;
            id = l.id;
          }
        }
        Rig* r = b.fb;
        std::string name = e.input;
        if (name.starts_with("xl.")) {
          r = b.xl;
          name = name.substr(3);
        }
        if (e.scanner) {
          r->SetInt(name, id);
        } else {
          r->SetBool(name, blocked);
        }
      }
    }
    for (Block& b : blocks_) {
      if (b.xl != nullptr) b.xl->Call();
    }
    for (size_t i = blocks_.size(); i-- > 0;) {
      Block& b = blocks_[i];
      if (i > 0 && b.has_in) CopyDown(*blocks_[i - 1].fb, "stOut", *b.fb, "stIn", links_);
      if (i + 1 < blocks_.size() && b.has_out)
        CopyUp(*blocks_[i + 1].fb, "stToPrev", *b.fb, "stFromNext", links_);
      b.fb->Call();
    }
    for (Load& l : loads_) {
      bool all_run = true, any = false;
      double speed = 0;
      for (const Block& b : blocks_) {
        if (l.front > b.start && l.front - l.len < b.start + b.length) {
          any = true;
          all_run = all_run && b.fb->Bool("bMotorRun");
          speed = b.speed;
        }
      }
      if (any && all_run) l.front += speed * 0.02;
    }
    for (const Block& b : blocks_) {
      if (b.spawn_len > 0 && b.fb->Bool("bSpawnCmd")) {
        loads_.push_back({b.start + b.spawn_len, b.spawn_len, ++next_id_});
      }
      if (b.remove_at >= 0 && b.fb->Bool("bRemove")) TakeOff(b.start + b.remove_at);
    }
    if (after_xl) {
      for (size_t i = 0; i < blocks_.size(); ++i) after_xl(*this, i);
    }
  }

  const Block& block(size_t i) const { return blocks_[i]; }

 private:
  // Takes the first load over position p off the line.
  void TakeOff(double p) {
    for (size_t k = 0; k < loads_.size(); ++k) {
      if (loads_[k].front >= p && loads_[k].front - loads_[k].len < p) {
        loads_.erase(loads_.begin() + static_cast<std::ptrdiff_t>(k));
        ++removed_;
        return;
      }
    }
  }

  Handshakes links_;
  std::vector<Block> blocks_;
  std::vector<Load> loads_;
  int scan_ = 0;
  int64_t next_id_ = 0, removed_ = 0;
};

}  // namespace norv::norvlib::testing

#endif  // NORV_NORVLIB_LINE_TESTING_H_
