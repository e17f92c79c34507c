// The warehouse control system's external logic (XL_Wcs) against a model written here from
// its rules, with the expected wrong orders drawn from the test's own mulberry32: both run
// the same scans, and every order and counter is compared after every scan. Each case then
// checks the behaviour it is about on the answers the model recorded.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "norvlib/rig_testing.h"

namespace norv::norvlib {
namespace {

using testing::DefaultPart;
using testing::Mulberry32;
using testing::Rig;

constexpr int kSlots = 8;

struct Route {
  int64_t from = 0, to = 0;
  int dest = 0;
};

struct Config {
  int dests = 3;
  int mask = 0xFF;
  double rate = 10.0;
  uint32_t seed = 20260925;
  int max_passes = 3;
  int reject = -1;
  Route routes[3];
  bool online = true;
};

struct Req {
  uint32_t seq = 0;
  int64_t id = 0;
};

// One answered request as the model decided it.
struct Answer {
  int scan, slot;
  int64_t id;
  int64_t passes;  // before this request
  bool wrong;      // the draw made the order wrong (whether or not that rule decided)
  int dest;
};

struct Counters {
  int64_t requests = 0, errored = 0, rejected = 0, max_pass = 0, by_table = 0;
};

class Model {
 public:
  struct Order {
    uint32_t seq = 0;
    int dest = 0;
    bool online = false;
  };

  void Scan(int scan, const Config& c, const Req (&req)[kSlots]) {
    if (!seeded_) {
      gen_ = Mulberry32(c.seed);
      seeded_ = true;
    }
    for (int k = 0; k < kSlots; ++k) {
      out[k].online = c.online;
      if (!c.online || req[k].seq == last_[k]) continue;
      last_[k] = req[k].seq;
      ++n.requests;
      const int64_t id = req[k].id;
      const bool wrong = gen_.NextU() < c.rate / 100.0;
      const int64_t p = tables_[k].Passes(id);
      if (p >= c.max_passes) ++n.max_pass;
      int dest = 0;
      if (p >= c.max_passes && c.reject >= 0 && c.reject < c.dests) {
        dest = c.reject + 1;
        ++n.rejected;
      } else if (wrong) {
        ++n.errored;
      } else if (const Route* r = Routed(c, id)) {
        dest = r->dest;
        ++n.by_table;
      } else {
        for (int j = 0; j < c.dests && j < 8; ++j) {
          const int t = (pos_[k] + j) % c.dests;
          if ((c.mask >> t & 1) != 0 && t != c.reject) {
            dest = t + 1;
            pos_[k] = (t + 1) % c.dests;
            break;
          }
        }
      }
      tables_[k].Store(id, p + 1);
      out[k].seq = req[k].seq;
      out[k].dest = dest;
      answers.push_back({scan, k, id, p, wrong, dest});
    }
  }

  Order out[kSlots];
  Counters n;
  std::vector<Answer> answers;

 private:
  static const Route* Routed(const Config& c, int64_t id) {
    for (const Route& r : c.routes) {
      if (r.dest > 0 && r.from <= id && id <= r.to) return &r;
    }
    return nullptr;
  }

  // The pass table of one slot: 64 IDs, the oldest overwritten first, ID 0 never kept.
  struct Table {
    int64_t ids[64] = {};
    int64_t values[64] = {};
    int next = 0;
    int Find(int64_t id) const {
      if (id == 0) return -1;
      for (int i = 0; i < 64; ++i) {
        if (ids[i] == id) return i;
      }
      return -1;
    }
    int64_t Passes(int64_t id) const {
      const int i = Find(id);
      return i < 0 ? 0 : values[i];
    }
    void Store(int64_t id, int64_t v) {
      if (id == 0) return;
      int i = Find(id);
      if (i < 0) {
        i = next;
        next = (next + 1) % 64;
        ids[i] = id;
      }
      values[i] = v;
    }
  };

  Mulberry32 gen_;
  bool seeded_ = false;
  uint32_t last_[kSlots] = {};
  int pos_[kSlots] = {};
  Table tables_[kSlots];
};

using Drive = std::function<void(int scan, Config& c, Req (&req)[kSlots])>;

// Runs XL_Wcs and the model side by side; gives the model's answers.
std::vector<Answer> RunWcs(Config c, int scans, const Drive& drive) {
  Rig wcs(DefaultPart(), "WCS");
  EXPECT_TRUE(wcs.ok());
  if (!wcs.ok()) return {};
  Model model;
  Req req[kSlots];
  for (int scan = 0; scan < scans; ++scan) {
    drive(scan, c, req);
    wcs.SetInt("nDests", c.dests);
    wcs.SetInt("wDestMask", c.mask);
    wcs.SetFloat("rErrorRate", c.rate);
    wcs.SetInt("nSeed", c.seed);
    wcs.SetInt("nMaxPasses", c.max_passes);
    wcs.SetInt("nRejectDrop", c.reject);
    for (int r = 0; r < 3; ++r) {
      const std::string row = "nRoute" + std::to_string(r + 1);
      wcs.SetInt(row + "From", c.routes[r].from);
      wcs.SetInt(row + "To", c.routes[r].to);
      wcs.SetInt(row + "Dest", c.routes[r].dest);
    }
    wcs.SetBool("bOnline", c.online);
    for (int k = 0; k < kSlots; ++k) {
      const std::string s = "astReq[" + std::to_string(k) + "].";
      wcs.SetInt(s + "nSeq", req[k].seq);
      wcs.SetInt(s + "nLoadId", req[k].id);
    }
    wcs.Call();
    model.Scan(scan, c, req);
    for (int k = 0; k < kSlots; ++k) {
      const std::string s = "astOrder[" + std::to_string(k) + "].";
      EXPECT_EQ(wcs.Int(s + "nSeq"), model.out[k].seq) << "scan " << scan << " slot " << k;
      EXPECT_EQ(wcs.Int(s + "nDest"), model.out[k].dest) << "scan " << scan << " slot " << k;
      EXPECT_EQ(wcs.Bool(s + "bOnline"), model.out[k].online) << "scan " << scan << " slot " << k;
    }
    EXPECT_EQ(wcs.Int("nRequests"), model.n.requests) << "scan " << scan;
    EXPECT_EQ(wcs.Int("nErrored"), model.n.errored) << "scan " << scan;
    EXPECT_EQ(wcs.Int("nRejected"), model.n.rejected) << "scan " << scan;
    EXPECT_EQ(wcs.Int("nMaxPassLoads"), model.n.max_pass) << "scan " << scan;
    EXPECT_EQ(wcs.Int("nByTable"), model.n.by_table) << "scan " << scan;
    if (::testing::Test::HasFailure()) break;  // the first diverging scan is enough
  }
  return model.answers;
}

// A new request on slot k at every scan, with load IDs from id_of.
Drive EveryScan(std::vector<int> slots, std::function<int64_t(int scan, int slot)> id_of) {
  return [slots, id_of](int scan, Config&, Req(&req)[kSlots]) {
    for (int k : slots) req[k] = {static_cast<uint32_t>(scan + 1), id_of(scan, k)};
  };
}

std::vector<int> Dests(const std::vector<Answer>& as, int slot, bool skip_wrong) {
  std::vector<int> out;
  for (const Answer& a : as) {
    if (a.slot == slot && !(skip_wrong && a.wrong)) out.push_back(a.dest);
  }
  return out;
}

int CountWrong(const std::vector<Answer>& as) {
  int n = 0;
  for (const Answer& a : as) n += a.wrong;
  return n;
}

// Orders that are not wrong go 1, 2, 3, 1, ... on each sorter; the wrong ones (about one in
// ten, as the generator draws them) go through to the end; an unchanged nSeq is no request.
TEST(Wcs, DefaultsRoundRobinPerSorterWithWrongOrders) {
  Config c;
  auto drive = [](int scan, Config&, Req(&req)[kSlots]) {
    req[0] = {static_cast<uint32_t>(scan + 1), 1000 + scan};
    req[3] = {static_cast<uint32_t>(scan / 3 + 1), 5000 + scan / 3};  // every third scan
  };
  auto as = RunWcs(c, 300, drive);
  ASSERT_EQ(as.size(), 400u);
  EXPECT_GT(CountWrong(as), 10);
  for (int slot : {0, 3}) {
    auto d = Dests(as, slot, true);
    for (size_t i = 0; i < d.size(); ++i) ASSERT_EQ(d[i], static_cast<int>(i % 3) + 1) << i;
  }
  for (const Answer& a : as) {
    if (a.wrong) {
      EXPECT_EQ(a.dest, 0);
    }
  }
}

// With drop 1 as the reject drop the round robin skips it, and a load at the pass limit goes
// there even when its draw would have made the order wrong.
TEST(Wcs, RejectDropBeatsWrongOrders) {
  for (double rate : {0.0, 100.0, 30.0}) {
    SCOPED_TRACE("rate " + std::to_string(rate));
    Config c;
    c.reject = 0;
    c.rate = rate;
    auto as =
        RunWcs(c, 60, EveryScan({0, 1}, [](int scan, int k) { return 1 + scan % 4 + 10 * k; }));
    ASSERT_EQ(as.size(), 120u);
    int rejected = 0;
    std::vector<int> rr;
    for (const Answer& a : as) {
      if (a.passes >= 3) {
        EXPECT_EQ(a.dest, 1);
        ++rejected;
      } else if (a.wrong) {
        EXPECT_EQ(a.dest, 0);
      } else if (a.slot == 0) {
        rr.push_back(a.dest);
      }
    }
    EXPECT_EQ(rejected, 120 - 2 * 4 * 3);
    for (size_t i = 0; i < rr.size(); ++i) EXPECT_EQ(rr[i], i % 2 == 0 ? 2 : 3);
  }
}

// A reject drop outside the destinations never applies, but loads at the limit are counted.
TEST(Wcs, RejectDropBeyondTheDestinations) {
  Config c;
  c.reject = 5;
  c.rate = 0;
  auto as = RunWcs(c, 6, EveryScan({0}, [](int, int) { return 77; }));
  ASSERT_EQ(as.size(), 6u);
  for (const Answer& a : as) EXPECT_NE(a.dest, 0);
  int at_limit = 0;
  for (const Answer& a : as) at_limit += a.passes >= 3;
  EXPECT_EQ(at_limit, 3);
}

// With no destination enabled every order that is not wrong or routed goes through to the end,
// and the round-robin position stays where it was.
TEST(Wcs, EmptyMaskSendsEverythingThrough) {
  Config c;
  c.mask = 0;
  c.routes[0] = {500, 510, 2};
  auto drive = [](int scan, Config& c, Req(&req)[kSlots]) {
    if (scan == 40) c.mask = 0b100;  // only drop 3 from here on
    req[0] = {static_cast<uint32_t>(scan + 1), 490 + scan % 30};
  };
  auto as = RunWcs(c, 80, drive);
  for (const Answer& a : as) {
    const bool routed = a.id >= 500 && a.id <= 510;
    if (a.wrong) {
      EXPECT_EQ(a.dest, 0);
    } else if (routed) {
      EXPECT_EQ(a.dest, 2);
    } else {
      EXPECT_EQ(a.dest, a.scan < 40 ? 0 : 3) << "scan " << a.scan;
    }
  }
}

// A request without a read (ID 0) is answered, never reaches the pass limit and is routed
// only by a row whose range includes 0.
TEST(Wcs, LoadIdZero) {
  for (bool zero_row : {false, true}) {
    SCOPED_TRACE(zero_row ? "row includes 0" : "row from 5");
    Config c;
    c.rate = 0;
    c.reject = 0;
    c.max_passes = 1;
    c.routes[0] = {5, 10, 2};
    if (zero_row) c.routes[2] = {0, 3, 3};
    auto as = RunWcs(c, 12, EveryScan({0}, [](int, int) { return 0; }));
    ASSERT_EQ(as.size(), 12u);
    for (const Answer& a : as) {
      EXPECT_EQ(a.passes, 0);
      EXPECT_EQ(a.dest, zero_row ? 3 : (a.scan % 2 == 0 ? 2 : 3));
    }
  }
}

// Rules in order: reject drop, wrong order, routing rows 1 to 3, round robin; neither a wrong
// order nor a route moves the round robin on.
TEST(Wcs, RulesInOrder) {
  Config c;
  c.rate = 25;
  c.routes[0] = {100, 199, 3};
  c.routes[1] = {150, 300, 2};
  c.routes[2] = {0, 1000, 0};  // dest 0: unused row
  auto as = RunWcs(c, 400, EveryScan({0}, [](int scan, int) { return (scan * 37) % 400; }));
  std::vector<int> rr;
  for (const Answer& a : as) {
    if (a.wrong) {
      EXPECT_EQ(a.dest, 0);
    } else if (a.id >= 100 && a.id <= 199) {
      EXPECT_EQ(a.dest, 3);
    } else if (a.id >= 150 && a.id <= 300) {
      EXPECT_EQ(a.dest, 2);
    } else {
      rr.push_back(a.dest);
    }
  }
  ASSERT_GT(rr.size(), 50u);
  for (size_t i = 0; i < rr.size(); ++i) EXPECT_EQ(rr[i], static_cast<int>(i % 3) + 1);
}

// Eight destinations with holes in the mask and a reject drop among them.
TEST(Wcs, EightDestinationsWithHoles) {
  Config c;
  c.dests = 8;
  c.mask = 0b10100101;  // drops 1, 3, 6, 8
  c.reject = 2;         // drop 3
  c.rate = 0;
  auto as = RunWcs(c, 12, EveryScan({5}, [](int scan, int) { return 100 + scan; }));
  const int want[] = {1, 6, 8};
  for (size_t i = 0; i < as.size(); ++i) EXPECT_EQ(as[i].dest, want[i % 3]);
}

// Each slot's pass table holds 64 IDs; the 65th distinct ID overwrites the oldest.
TEST(Wcs, PassTableForgetsTheOldestId) {
  Config c;
  c.rate = 0;
  c.reject = 0;
  c.max_passes = 1;
  auto drive = [](int scan, Config&, Req(&req)[kSlots]) {
    // IDs 1..65, then 1 (forgotten) and 65 (known) on slot 2; slot 6 sees ID 1 only twice.
    int64_t id = scan < 65 ? scan + 1 : (scan == 65 ? 1 : 65);
    req[2] = {static_cast<uint32_t>(scan + 1), id};
    if (scan == 0 || scan == 66) req[6] = {static_cast<uint32_t>(scan + 1), 1};
  };
  auto as = RunWcs(c, 67, drive);
  ASSERT_EQ(as.size(), 69u);
  const Answer& forgotten = as[as.size() - 3];
  EXPECT_EQ(forgotten.slot, 2);
  EXPECT_EQ(forgotten.passes, 0);
  EXPECT_NE(forgotten.dest, 1);
  EXPECT_EQ(as[as.size() - 2].passes, 1);  // ID 65 on slot 2
  EXPECT_EQ(as[as.size() - 2].dest, 1);
  EXPECT_EQ(as.back().slot, 6);  // tables are per slot
  EXPECT_EQ(as.back().passes, 1);
}

// Several sorters draw from one sequence, slot 0 first within a scan; the seed is read at the
// first call only.
TEST(Wcs, OneGeneratorForAllSlots) {
  Config c;
  c.rate = 50;
  auto drive = [](int scan, Config& c, Req(&req)[kSlots]) {
    if (scan == 3) c.seed = 1;  // no effect
    for (int k : {7, 0, 4}) {
      if ((scan + k) % 2 == 0 || k == 0) req[k] = {static_cast<uint32_t>(scan + 1), 9000 + scan};
    }
  };
  auto as = RunWcs(c, 200, drive);
  Mulberry32 gen(20260925);
  for (const Answer& a : as) EXPECT_EQ(a.wrong, gen.NextU() < 0.5);
  EXPECT_GT(CountWrong(as), 50);
}

// Offline, every order shows it and keeps its last answer; nothing is answered, recorded or
// drawn. Back online, the current request of each slot is answered if it is new.
TEST(Wcs, OfflineAnswersNothing) {
  Config c;
  c.rate = 40;
  auto drive = [](int scan, Config& c, Req(&req)[kSlots]) {
    c.online = scan < 10 || scan >= 30;
    req[0] = {static_cast<uint32_t>(scan + 1), 100 + scan};  // new every scan
    if (scan == 5 || scan == 20) req[1] = {static_cast<uint32_t>(scan), 7};
  };
  auto as = RunWcs(c, 40, drive);
  for (const Answer& a : as) EXPECT_TRUE(a.scan < 10 || a.scan >= 30);
  // Slot 1's request of scan 20 is answered at scan 30.
  int slot1 = 0;
  for (const Answer& a : as) {
    if (a.slot == 1) {
      ++slot1;
      if (slot1 == 2) {
        EXPECT_EQ(a.scan, 30);
      }
    }
  }
  EXPECT_EQ(slot1, 2);
  // The draws go on where they stopped.
  Mulberry32 gen(20260925);
  for (const Answer& a : as) EXPECT_EQ(a.wrong, gen.NextU() < 0.4);
}

}  // namespace
}  // namespace norv::norvlib
