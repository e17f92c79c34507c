// Test helpers for the classic ("1tk11") components: the profile's catalog, built once per test
// binary, a belt's scan with scripted eyes, and the scripted sides of a V2 link. A line of classic
// blocks is line_testing.h's Line over kClassicHandshakes.
#ifndef NORV_NORVLIB_CLASSIC_TESTING_H_
#define NORV_NORVLIB_CLASSIC_TESTING_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "norvlib/line_testing.h"
#include "norvlib/rig_testing.h"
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

// The eyes of a classic belt (FB_Straight, FB_Curve, FB_Infeed, FB_Buffer) for one scan.
struct BeltEyes {
  bool in = false, out = false, joint = false;
};

// One scan of a classic belt with its eyes set as given.
inline void ScanBelt(Rig& r, BeltEyes e) {
  r.SetBool("bInEye", e.in);
  r.SetBool("bOutEye", e.out);
  r.SetBool("bJointEye", e.joint);
  r.Call();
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

}  // namespace norv::norvlib::testing

#endif  // NORV_NORVLIB_CLASSIC_TESTING_H_
