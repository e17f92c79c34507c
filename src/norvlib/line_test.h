// Test helpers for the conveying components: the members of the two handshake structures,
// a copier that carries them across a link, and a small line that places blocks end to end,
// moves loads along them and senses their eyes, so that several rigs run scan by scan the way
// a line runs them (sensors, external logic, control blocks receiver first, then the motion).
#ifndef NORV_NORVLIB_LINE_TEST_H_
#define NORV_NORVLIB_LINE_TEST_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "norvlib/rig_test.h"

namespace norv::norvlib::testing {

inline constexpr const char* kDownBools[] = {"bReq", "bLoadPresent", "bTransferHold"};
inline constexpr const char* kUpBools[] = {"bReady", "bGrant", "bBusy", "bFault", "bRun"};

// Copies the down structure `from_var` of `from` into `to_var` of `to`, member by member.
inline void CopyDown(Rig& from, const std::string& from_var, Rig& to, const std::string& to_var) {
  for (const char* m : kDownBools) to.SetBool(to_var + "." + m, from.Bool(from_var + "." + m));
  to.SetInt(to_var + ".nLoadId", from.Int(from_var + ".nLoadId"));
  to.SetFloat(to_var + ".rLoadLength", from.Float(from_var + ".rLoadLength"));
}

// Copies the up structure `from_var` of `from` into `to_var` of `to`, member by member.
inline void CopyUp(Rig& from, const std::string& from_var, Rig& to, const std::string& to_var) {
  for (const char* m : kUpBools) to.SetBool(to_var + "." + m, from.Bool(from_var + "." + m));
  to.SetFloat(to_var + ".rSpeed", from.Float(from_var + ".rSpeed"));
}

// The scan time and one scan's travel as the blocks compute them in 32-bit REAL.
inline float ScanDt() { return 20.0f / 1000.0f; }
inline float ScanStep(float speed) { return speed * ScanDt(); }

// A line of blocks placed end to end along one axis (mm). Loads are intervals (front - len,
// front] on that axis: an eye at p is blocked while front >= p > tail. Each scan: eyes and readers
// are sensed, external logic runs, control blocks run from the last to the first after their read
// structures are copied in (so a receiver sees its sender's previous scan and a sender its
// receiver's reply of this scan), then every load moves one scan at the speed of the surfaces under
// it when all of them run, and the external logic's spawns and removals act.
class Line {
 public:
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
    double start = 0;  // filled by Add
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
      if (i > 0 && b.has_in) CopyDown(*blocks_[i - 1].fb, "stOut", *b.fb, "stIn");
      if (i + 1 < blocks_.size() && b.has_out)
        CopyUp(*blocks_[i + 1].fb, "stToPrev", *b.fb, "stFromNext");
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
    if (after_xl) {
      for (size_t i = 0; i < blocks_.size(); ++i) after_xl(*this, i);
    }
  }

  const Block& block(size_t i) const { return blocks_[i]; }

 private:
  std::vector<Block> blocks_;
  std::vector<Load> loads_;
  int scan_ = 0;
};

}  // namespace norv::norvlib::testing

#endif  // NORV_NORVLIB_LINE_TEST_H_
