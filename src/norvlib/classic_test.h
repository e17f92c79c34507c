// Test helpers for the classic ("1tk11") components: the profile's catalog, built once per test
// binary, and a copier of the V2 handshake structures across a link.
#ifndef NORV_NORVLIB_CLASSIC_TEST_H_
#define NORV_NORVLIB_CLASSIC_TEST_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "norvlib/rig_test.h"
#include "norvlib/shipped.h"

namespace norv::norvlib::testing {

// The catalog of the "1tk11" profile (tests only read it).
inline const catalog::Catalog& Classic() {
  static const catalog::Catalog c = [] {
    auto r = ShippedProfile("1tk11");
    EXPECT_TRUE(r) << r.error().Message();
    return r ? std::move(*r) : catalog::Catalog();
  }();
  return c;
}

inline constexpr const char* kDownV2Bools[] = {"bReq", "bLoadPresent"};
inline constexpr const char* kUpV2Bools[] = {"bReady", "bGrant", "bBusy", "bFault", "bRun"};

// Copies the V2 down structure `from_var` of `from` into `to_var` of `to`, member by member.
inline void CopyDownV2(Rig& from, const std::string& from_var, Rig& to, const std::string& to_var) {
  for (const char* m : kDownV2Bools) to.SetBool(to_var + "." + m, from.Bool(from_var + "." + m));
  to.SetInt(to_var + ".nLoadId", from.Int(from_var + ".nLoadId"));
  to.SetFloat(to_var + ".rLoadLength", from.Float(from_var + ".rLoadLength"));
}

// Copies the V2 up structure `from_var` of `from` into `to_var` of `to`, member by member.
inline void CopyUpV2(Rig& from, const std::string& from_var, Rig& to, const std::string& to_var) {
  for (const char* m : kUpV2Bools) to.SetBool(to_var + "." + m, from.Bool(from_var + "." + m));
}

// A V2 sender's out-port: a load waits and asks, with its ID and length.
inline void Offer(Rig& r, const std::string& var, bool req, int64_t id = 0, float len = 0) {
  r.SetBool(var + ".bReq", req);
  r.SetBool(var + ".bLoadPresent", req);
  r.SetInt(var + ".nLoadId", req ? id : 0);
  r.SetFloat(var + ".rLoadLength", req ? len : 0.0f);
}

// A V2 receiver's in-port reply.
inline void Reply(Rig& r, const std::string& var, bool ready, bool grant, bool run,
                  bool busy = false, bool fault = false) {
  r.SetBool(var + ".bReady", ready);
  r.SetBool(var + ".bGrant", grant);
  r.SetBool(var + ".bRun", run);
  r.SetBool(var + ".bBusy", busy);
  r.SetBool(var + ".bFault", fault);
}

// A line of classic blocks end to end along one axis (mm), as line_test.h's Line but over the
// V2 handshakes: loads are intervals (front - len, front]; each scan the eyes and scanners are
// sensed, the blocks run from the last to the first after their read structures are copied in,
// loads move one scan at the speed of the surfaces under them when all of them run, a source's
// spawn puts a load on its belt and a sink's removal takes the load at its removal eye off.
class ClassicLine {
 public:
  struct Eye {
    std::string input;
    double at;
    bool scanner = false;
  };
  struct Block {
    Rig* fb = nullptr;
    double length = 0, speed = 500;
    std::vector<Eye> eyes;
    double spawn_len = 0;   // a source: the length of the loads it spawns (front at that length)
    double remove_at = -1;  // a sink: where its remover takes loads off
    double start = 0;       // filled by Add
  };
  struct Load {
    double front, len;
    int64_t id;
  };

  void Add(Block b) {
    b.start = blocks_.empty() ? 0 : blocks_.back().start + blocks_.back().length;
    blocks_.push_back(std::move(b));
  }
  std::vector<Load>& loads() { return loads_; }
  int64_t removed() const { return removed_; }

  void Scan() {
    for (Block& b : blocks_) {
      for (const Eye& e : b.eyes) {
        const double p = b.start + e.at;
        int64_t id = 0;
        bool blocked = false;
        for (const Load& l : loads_) {
          if (l.front >= p && l.front - l.len < p) {
            blocked = true;
            id = l.id;
          }
        }
        if (e.scanner) {
          b.fb->SetInt(e.input, id);
        } else {
          b.fb->SetBool(e.input, blocked);
        }
      }
    }
    for (size_t i = blocks_.size(); i-- > 0;) {
      Block& b = blocks_[i];
      if (i > 0) CopyDownV2(*blocks_[i - 1].fb, "stOut", *b.fb, "stIn");
      if (i + 1 < blocks_.size()) CopyUpV2(*blocks_[i + 1].fb, "stToPrev", *b.fb, "stFromNext");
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
      if (b.remove_at >= 0 && b.fb->Bool("bRemove")) {
        const double p = b.start + b.remove_at;
        for (size_t k = 0; k < loads_.size(); ++k) {
          if (loads_[k].front >= p && loads_[k].front - loads_[k].len < p) {
            loads_.erase(loads_.begin() + static_cast<std::ptrdiff_t>(k));
            ++removed_;
            break;
          }
        }
      }
    }
  }

 private:
  std::vector<Block> blocks_;
  std::vector<Load> loads_;
  int64_t next_id_ = 0, removed_ = 0;
};

}  // namespace norv::norvlib::testing

#endif  // NORV_NORVLIB_CLASSIC_TEST_H_
