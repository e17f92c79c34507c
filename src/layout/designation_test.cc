/*
 * Exercises RefOf and Designation on components built in memory without a catalog:
 * WithDesignations wraps a package holding only a physical model in a Compiled and attaches it to
 * a Comp. The cases cover indexed references, fixed locations, lookup misses and 64-bit limits.
 */
#include "layout/designation.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace norv::layout {
namespace {

// A component "ST2" of a package whose physical model declares the given designations.
Comp WithDesignations(std::vector<norvpkg::Designation> ds, std::string id = "ST2") {
  auto pkg = std::make_shared<norvpkg::Package>();
  pkg->Name = "straight";
  pkg->Physical.emplace();
  pkg->Physical->Designations = std::move(ds);
  // The Compiled holds the package as const, so the model is filled in before it is wrapped.
  auto compiled = std::make_shared<norvpkg::Compiled>();
  compiled->Pkg = pkg;
  Comp c;
  c.Inst.ID = std::move(id);
  c.Pkg = compiled;
  return c;
}

TEST(Designation, RefOf) {
  // Two designations share the var bInEye; the binding must resolve to the first, BG1, never to
  // BG9.
  Comp c = WithDesignations({
      {"bInEye", "BG1", "Entry photo-eye", "", ""},
      {"bMotorRun", "MA1", "Belt motor", "", "motor"},
      {"abPush", "MM1", "Pusher", "", ""},
      {"abEye", "BG01", "Eye", "", ""},
      {"abLamp", "PF", "Lamp", "", ""},
      {"bReset", "SJ1", "Line reset", "CP1", "button"},
      {"bInEye", "BG9", "second entry for the same var", "", ""},
  });
  struct Case {
    std::string binding;
    DeviceRef want;
  } cases[] = {
      {"bMotorRun", {"MA1", "=L1-ST2-MA1", "L1_ST2_MA1", "Belt motor", "motor", true}},
      {"bInEye", {"BG1", "=L1-ST2-BG1", "L1_ST2_BG1", "Entry photo-eye", "", true}},
      {"xl.bInEye", {"BG1", "=L1-ST2-BG1", "L1_ST2_BG1", "Entry photo-eye", "", true}},
      {"abPush[2]", {"MM3", "=L1-ST2-MM3", "L1_ST2_MM3", "Pusher", "", true}},
      {"abPush[007]", {"MM8", "=L1-ST2-MM8", "L1_ST2_MM8", "Pusher", "", true}},
      {"abEye[0]", {"BG1", "=L1-ST2-BG1", "L1_ST2_BG1", "Eye", "", true}},
      {"abLamp[2]", {"PF2", "=L1-ST2-PF2", "L1_ST2_PF2", "Lamp", "", true}},
      {"bReset", {"SJ1", "=L1+CP1-SJ1", "L1_CP1_SJ1", "Line reset", "button", true}},
      {"abPush[k]", {}},
      {"abPush[9223372036854775807]", {}},
      {"abPush[99999999999999999999]", {}},
      {"abLamp[9223372036854775807]",
       {"PF9223372036854775807", "=L1-ST2-PF9223372036854775807", "L1_ST2_PF9223372036854775807",
        "Lamp", "", true}},
      {"binEye", {}},
      {"bNothing", {}},
      {"", {}},
  };
  for (const Case& k : cases) {
    DeviceRef got = RefOf(c, k.binding);
    EXPECT_EQ(got.ok, k.want.ok) << k.binding;
    EXPECT_EQ(got.ref, k.want.ref) << k.binding;
    EXPECT_EQ(got.code, k.want.code) << k.binding;
    EXPECT_EQ(got.tag, k.want.tag) << k.binding;
    EXPECT_EQ(got.label, k.want.label) << k.binding;
    EXPECT_EQ(got.shape, k.want.shape) << k.binding;
  }
  // A location replaces the instance whatever its ID; the ID is used raw elsewhere.
  Comp odd =
      WithDesignations({{"bReset", "SJ1", "", "CP1", ""}, {"bEye", "BG1", "", "", ""}}, "a-b c");
  EXPECT_EQ(RefOf(odd, "bReset").code, "=L1+CP1-SJ1");
  EXPECT_EQ(RefOf(odd, "bEye").code, "=L1-a-b c-BG1");
  EXPECT_EQ(RefOf(odd, "bEye").tag, "L1_a-b c_BG1");
}

TEST(Designation, WithoutPackageOrModel) {
  Comp none;
  none.Inst.ID = "X1";
  EXPECT_FALSE(RefOf(none, "bEye").ok);
  Comp no_model = WithDesignations({});
  // The cast is needed because the package is already held as const inside the Compiled.
  std::const_pointer_cast<norvpkg::Package>(no_model.Pkg->Pkg)->Physical.reset();
  EXPECT_FALSE(RefOf(no_model, "bEye").ok);
  // Designation needs only the instance ID, so a component without a package still gets one.
  EXPECT_EQ(Designation(none), "=L1-X1");
  none.Inst.ID = "SRC1";
  EXPECT_EQ(Designation(none), "=L1-SRC1");
}

}  // namespace
}  // namespace norv::layout
