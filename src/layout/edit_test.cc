/*
 * Tests Apply, NextID and the JSON of Edit against the fixture catalog of edit_testing.h. Each
 * table case goes through RunEdit twice, once with a build of the layout handed in and once with a
 * null build, and both runs must give the same refusal text, or the same result and new layout,
 * compared as compact JSON strings. RunEdit also checks on every run that Apply left its input
 * layout unchanged and that an accepted edit's build has one component per instance. Separate
 * tests cover the independence of the returned copy, rotation at the ends of the 64-bit range, how
 * NextID reads integers, and which Edit keys encoding leaves out.
 */
#include "layout/edit.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/json_record.h"
#include "layout/build.h"
#include "layout/edit_testing.h"
#include "layout/layout.h"

namespace norv::layout {
namespace {

using testing::Fixture;
using testing::JSON;
using testing::L;

// Gives the error's message in place of the JSON when Write fails, so a failing write shows up as
// a string mismatch in the EXPECT_EQ that compares it.
std::string J(const Layout& l) {
  auto s = Write(l, base::json::kCompact);
  return s ? *s : s.error().Message();
}

// A text that does not decode marks the test failed and gives a default Edit, so the case still
// runs and reports its own mismatch.
Edit E(std::string_view json) {
  auto e = base::json::Decode<Edit>(json);
  EXPECT_TRUE(e) << e.error().Message();
  return e ? std::move(*e) : Edit{};
}

// Two straights side by side, 5 m apart, not linked.
constexpr std::string_view kTwo =
    R"({"instances":[{"id":"ST1","type":"straight","x":0,"y":0,"rot":0},)"
    R"({"id":"ST3","type":"straight","x":0,"y":5000,"rot":0}]})";
// Two sorters served by one WCS.
constexpr std::string_view kServed =
    R"({"instances":[{"id":"GL1","type":"sorter","x":0,"y":0,"rot":0},)"
    R"({"id":"GL2","type":"sorter","x":0,"y":5000,"rot":0}],)"
    R"("systems":[{"id":"WCS1","type":"wcs","serves":["GL1","GL2"]}]})";
// A lone curve: it has a "radius" parameter (default 800) but no "length", so it can be flipped
// but not resized.
constexpr std::string_view kCurve =
    R"({"instances":[{"id":"CV1","type":"curve","x":0,"y":0,"rot":0}]})";

// kTwo as Write gives it after an edit: `st1` and `st3` end the objects of ST1 and ST3, and
// `more` follows them in the instance list.
std::string Two(std::string_view st1, std::string_view st3 = "", std::string_view more = "") {
  // For example, Two(R"(,"params":{"length":9000})") gives ST1's object with that params member
  // before its closing brace, and ST3 and the instance list unchanged.
  return std::string(R"({"instances":[{"id":"ST1","type":"straight","x":0,"y":0,"rot":0)") +
         std::string(st1) + R"(},{"id":"ST3","type":"straight","x":0,"y":5000,"rot":0)" +
         std::string(st3) + "}" + std::string(more) + "]}";
}

// Apply with and without the caller's build of the layout; both must agree.
struct Outcome {
  // Set only when Apply accepted the edit; error is then empty, and result and layout are empty
  // otherwise.
  bool ok = false;
  std::string error;
  std::string result;
  std::string layout;
};

// with_built picks whether Apply gets the caller's build or a null pointer, so every case checks
// that both paths agree.
Outcome RunEdit(std::string_view layout, std::string_view edit, bool with_built) {
  const Layout l = L(layout);
  // Taken before Apply so that any change Apply makes to its const input shows up in the
  // comparison below.
  const std::string before = J(l);
  std::shared_ptr<const Built> current;
  if (with_built) {
    // A layout that does not build has no build to hand over.
    auto b = Build(Fixture(), l);
    // When Build fails, current stays null and this run is the same as the one without a build.
    if (b) current = *b;
  }
  // current owns the build, so the raw pointer stays valid for the whole call.
  auto a = Apply(Fixture(), current.get(), l, E(edit));
  // Runs for refused and accepted edits alike: a refusal must also leave the input untouched.
  EXPECT_EQ(J(l), before) << "Apply changed its input";
  Outcome out;
  // A refused edit fills only error; the result and layout fields stay empty.
  if (!a) {
    out.error = a.error().Message();
    return out;
  }
  out.ok = true;
  out.result = JSON(a->Result);
  out.layout = J(a->Layout);
  // An accepted edit always carries a build; its component count must match the new layout's
  // instance count, checked only when the build is there so a null build fails cleanly instead of
  // crashing.
  EXPECT_NE(a->Built, nullptr);
  if (a->Built != nullptr) {
    EXPECT_EQ(a->Built->Comps.size(), a->Layout.Insts().size());
  }
  return out;
}

// Each refusal must give exactly the listed text, with and without a build handed in.
TEST(Apply, RefusalsGiveTheTextAndKeepTheLayout) {
  struct Case {
    const char* name;
    std::string_view layout;
    const char* edit;
    const char* want;
  };
  // The cases show the matching rules: op names are case-sensitive, add takes a component package
  // id (not a name, load or system), setLoadParam takes a load package name ("Box", not "box"),
  // and a 33-character id is refused. The system-id clash comes back as the build's own error
  // text.
  const Case cases[] = {
      {"op names are exact", kTwo, R"({"op":"Add","type":"straight"})", R"(unknown edit "Add")"},
      {"add of a load", kTwo, R"({"op":"add","type":"box"})",
       R"("box" is not an installed component type)"},
      {"add of a system", kTwo, R"({"op":"add","type":"wcs"})",
       R"("wcs" is not an installed component type)"},
      {"add by package name", kTwo, R"({"op":"add","type":"Straight"})",
       R"("Straight" is not an installed component type)"},
      {"add with a bad id", kTwo, R"({"op":"add","type":"straight","id":"9x"})",
       R"(instance id "9x" is invalid or taken)"},
      {"add with a long id", kTwo,
       R"({"op":"add","type":"straight","id":"A12345678901234567890123456789012"})",
       R"(instance id "A12345678901234567890123456789012" is invalid or taken)"},
      {"add with a taken id", kTwo, R"({"op":"add","type":"straight","id":"ST3"})",
       R"(instance id "ST3" is invalid or taken)"},
      {"add with a system's id", kServed, R"({"op":"add","type":"straight","id":"WCS1","y":20000})",
       R"(system "WCS1": missing or duplicate id)"},
      {"delete of an unknown id", kTwo, R"({"op":"delete","id":"ST2"})", R"(no instance "ST2")"},
      {"delete of a system", kServed, R"({"op":"delete","id":"WCS1"})", R"(no instance "WCS1")"},
      {"move of an unknown id", kTwo, R"({"op":"move","id":"st1","x":5})", R"(no instance "st1")"},
      {"rotate of an unknown id", kTwo, R"({"op":"rotate"})", R"(no instance "")"},
      {"flip of a plain straight", kTwo, R"({"op":"flip","id":"ST1"})",
       "Straight has nothing to mirror (no curve, no side lanes): flip refused"},
      {"flip of an uninstalled type",
       R"({"instances":[{"id":"X1","type":"ghost","x":0,"y":0,"rot":0}]})",
       R"({"op":"flip","id":"X1"})", R"("ghost" is not an installed component type)"},
      {"resize without a length parameter", kCurve, R"({"op":"resize","id":"CV1","length":900})",
       R"(CV1 has no parameter "length")"},
      {"setParam without value", kTwo, R"({"op":"setParam","id":"ST1","name":"length"})",
       "setParam needs name and value"},
      {"setParam with null", kTwo, R"({"op":"setParam","id":"ST1","name":"length","value":null})",
       "setParam needs name and value"},
      {"setParam without name", kTwo, R"({"op":"setParam","id":"ST1","value":1})",
       "setParam needs name and value"},
      {"setParam by FB variable", kTwo, R"({"op":"setParam","id":"ST1","name":"tRun","value":1})",
       R"(ST1 has no parameter "tRun")"},
      {"setParam of an unknown id", kTwo,
       R"({"op":"setParam","id":"XX","name":"length","value":1})", R"(no instance "XX")"},
      {"setParam of a system", kServed,
       R"({"op":"setParam","id":"WCS1","name":"nDests","value":2})",
       R"(WCS1 has no parameter "nDests")"},
      {"setParam of a boolean length", kTwo,
       R"({"op":"setParam","id":"ST1","name":"length","value":true})",
       "instance ST1 (Straight): param length: a number is required"},
      {"setLoadParam of an unknown package", kTwo,
       R"({"op":"setLoadParam","pkg":"Nope","name":"length","value":1})",
       R"("Nope" is not an installed load package)"},
      {"setLoadParam by id", kTwo, R"({"op":"setLoadParam","pkg":"box","name":"length","value":1})",
       R"("box" is not an installed load package)"},
      {"setLoadParam of a component", kTwo,
       R"({"op":"setLoadParam","pkg":"Straight","name":"length","value":1})",
       R"("Straight" is not an installed load package)"},
      {"setLoadParam of an unknown name", kTwo,
       R"({"op":"setLoadParam","pkg":"Box","name":"colour","value":1})",
       R"(load Box has no parameter "colour")"},
  };
  // Every case runs with and without the build; the case name marks which one failed.
  for (const Case& c : cases) {
    for (bool with_built : {true, false}) {
      Outcome o = RunEdit(c.layout, c.edit, with_built);
      EXPECT_FALSE(o.ok) << c.name;
      EXPECT_EQ(o.error, c.want) << c.name;
    }
  }
}

// Each accepted edit must give the listed EditResult JSON and new layout, with and without a build
// handed in.
TEST(Apply, EditsGiveTheirResultAndLayout) {
  struct Case {
    const char* name;
    std::string_view layout;
    const char* edit;
    const char* result;
    std::string want;  // the new layout
  };
  // Worked examples: add at x 630, y -25, rot 100 lands at 650, -50, 90 on the 50 mm grid and a
  // quarter turn, and x -24.9 gives -0. A resize to 9000 is stored as asked but reported as 5000
  // (the maximum), runTime 0.2345 is reported as 0.235, and a setParam of 0 reports the default.
  // GL007 counts as 7, so renumberIEC names A and B GL8 and GL9 and leaves GL2 alone.
  const Case cases[] = {
      {"add takes the next id and a quarter turn", kTwo,
       R"({"op":"add","type":"straight","x":630,"y":-25,"rot":100})",
       R"({"id":"ST4","x":650,"y":-50,"rot":90})",
       Two("", "", R"(,{"id":"ST4","type":"straight","x":650,"y":-50,"rot":90})")},
      {"add snaps onto a free port", kTwo, R"({"op":"add","type":"straight","x":2040,"y":30})",
       R"({"id":"ST4","x":2000,"y":0,"rot":0,"snapped":"ST4.in to ST1.out"})",
       Two("", "", R"(,{"id":"ST4","type":"straight","x":2000,"y":0,"rot":0})")},
      {"add with a requested id", kTwo, R"({"op":"add","type":"curve","id":"Bend_1","y":-3000})",
       R"({"id":"Bend_1","x":0,"y":-3000,"rot":0})",
       Two("", "", R"(,{"id":"Bend_1","type":"curve","x":0,"y":-3000,"rot":0})")},
      {"add into an empty layout", "{}", R"({"op":"add","type":"door","x":-24.9})",
       R"({"id":"DR1","x":-0,"y":0,"rot":0})",
       R"({"instances":[{"id":"DR1","type":"door","x":-0,"y":0,"rot":0}]})"},
      {"delete of a served instance", kServed, R"({"op":"delete","id":"GL1"})",
       R"({"id":"GL1","x":0,"y":0,"rot":0})",
       R"({"instances":[{"id":"GL2","type":"sorter","x":0,"y":5000,"rot":0}],)"
       R"("systems":[{"id":"WCS1","type":"wcs","serves":["GL2"]}]})"},
      {"delete keeps an emptied system",
       R"({"instances":[{"id":"GL1","type":"sorter","x":0,"y":0,"rot":0}],)"
       R"("systems":[{"id":"WCS1","type":"wcs","serves":["GL1"]}]})",
       R"({"op":"delete","id":"GL1"})", R"({"id":"GL1","x":0,"y":0,"rot":0})",
       R"({"instances":[],"systems":[{"id":"WCS1","type":"wcs"}]})"},
      {"rotate from 270 to 0",
       R"({"instances":[{"id":"ST1","type":"straight","x":0,"y":0,"rot":270}]})",
       R"({"op":"rotate","id":"ST1"})", R"({"id":"ST1","x":0,"y":0,"rot":0})",
       R"({"instances":[{"id":"ST1","type":"straight","x":0,"y":0,"rot":0}]})"},
      {"rotate brings an instance onto the grid",
       R"({"instances":[{"id":"ST1","type":"straight","x":10,"y":-30,"rot":0}]})",
       R"({"op":"rotate","id":"ST1"})", R"({"id":"ST1","x":0,"y":-50,"rot":90})",
       R"({"instances":[{"id":"ST1","type":"straight","x":0,"y":-50,"rot":90}]})"},
      {"move snaps and keeps the place in the list", kTwo,
       R"({"op":"move","id":"ST3","x":2030,"y":-20})",
       R"({"id":"ST3","x":2000,"y":0,"rot":0,"snapped":"ST3.in to ST1.out"})",
       R"({"instances":[{"id":"ST1","type":"straight","x":0,"y":0,"rot":0},)"
       R"({"id":"ST3","type":"straight","x":2000,"y":0,"rot":0}]})"},
      {"move normalises the stored rotation",
       R"({"instances":[{"id":"ST1","type":"straight","x":0,"y":0,"rot":45,"params":{"length":3000}}]})",
       R"({"op":"move","id":"ST1","x":100})", R"({"id":"ST1","x":100,"y":0,"rot":90})",
       R"({"instances":[{"id":"ST1","type":"straight","x":100,"y":0,"rot":90,"params":{"length":3000}}]})"},
      {"flip of a curve", kCurve, R"({"op":"flip","id":"CV1"})",
       R"({"id":"CV1","x":0,"y":0,"rot":0})",
       R"({"instances":[{"id":"CV1","type":"curve","x":0,"y":0,"rot":0,"flip":true}]})"},
      {"flip of a sorter's side lane back",
       R"({"instances":[{"id":"GL1","type":"sorter","x":0,"y":0,"rot":0,"flip":true}]})",
       R"({"op":"flip","id":"GL1"})", R"({"id":"GL1","x":0,"y":0,"rot":0})",
       R"({"instances":[{"id":"GL1","type":"sorter","x":0,"y":0,"rot":0}]})"},
      {"resize past the maximum", kTwo, R"({"op":"resize","id":"ST1","length":9000})",
       R"({"id":"ST1","x":0,"y":0,"rot":0,"value":5000})", Two(R"(,"params":{"length":9000})")},
      {"setParam 0 gives the default", kCurve,
       R"({"op":"setParam","id":"CV1","name":"radius","value":0})",
       R"({"id":"CV1","x":0,"y":0,"rot":0,"value":800})",
       R"({"instances":[{"id":"CV1","type":"curve","x":0,"y":0,"rot":0,"params":{"radius":0}}]})"},
      {"setParam 0 without fallback gives the default", kTwo,
       R"({"op":"setParam","id":"ST1","name":"length","value":0})",
       R"({"id":"ST1","x":0,"y":0,"rot":0,"value":2000})", Two(R"(,"params":{"length":0})")},
      {"setParam of a BOOL field reports a boolean", kTwo,
       R"({"op":"setParam","id":"ST3","name":"auto","value":3})",
       R"({"id":"ST3","x":0,"y":5000,"rot":0,"value":true})", Two("", R"(,"params":{"auto":3})")},
      {"setParam of a boolean for a number field falls back", kTwo,
       R"({"op":"setParam","id":"ST1","name":"runTime","value":false})",
       R"({"id":"ST1","x":0,"y":0,"rot":0,"value":2})", Two(R"(,"params":{"runTime":false})")},
      {"setParam of a TIME in seconds", kTwo,
       R"({"op":"setParam","id":"ST1","name":"runTime","value":0.2345})",
       R"({"id":"ST1","x":0,"y":0,"rot":0,"value":0.235})", Two(R"(,"params":{"runTime":0.2345})")},
      {"setParam 0 with fallback min gives the minimum, keeping the stored pose",
       R"({"instances":[{"id":"ST1","type":"straight","x":7,"y":0,"rot":45}]})",
       R"({"op":"setParam","id":"ST1","name":"gap","value":0})",
       R"({"id":"ST1","x":7,"y":0,"rot":45,"value":200})",
       R"({"instances":[{"id":"ST1","type":"straight","x":7,"y":0,"rot":45,"params":{"gap":0}}]})"},
      {"setParam of a system", kServed,
       R"({"op":"setParam","id":"WCS1","name":"destinations","value":5})",
       R"({"id":"WCS1","x":0,"y":0,"rot":0})",
       R"({"instances":[{"id":"GL1","type":"sorter","x":0,"y":0,"rot":0},)"
       R"({"id":"GL2","type":"sorter","x":0,"y":5000,"rot":0}],)"
       R"("systems":[{"id":"WCS1","type":"wcs","params":{"destinations":5},"serves":["GL1","GL2"]}]})"},
      {"setLoadParam sets an override", kCurve,
       R"({"op":"setLoadParam","pkg":"Box","name":"length","value":500})",
       R"({"x":0,"y":0,"rot":0})",
       R"({"instances":[{"id":"CV1","type":"curve","x":0,"y":0,"rot":0}],"loads":{"Box":{"length":500}}})"},
      {"setLoadParam stores a boolean as a number", kCurve,
       R"({"op":"setLoadParam","pkg":"Box","name":"mass","value":true})",
       R"({"x":0,"y":0,"rot":0})",
       R"({"instances":[{"id":"CV1","type":"curve","x":0,"y":0,"rot":0}],"loads":{"Box":{"mass":1}}})"},
      {"setLoadParam without a value removes the override",
       R"({"instances":[],"loads":{"Box":{"length":500}}})",
       R"({"op":"setLoadParam","pkg":"Box","name":"length"})", R"({"x":0,"y":0,"rot":0})",
       R"({"instances":[],"loads":{"Box":{}}})"},
      {"renumberIEC renames in layout order",
       R"({"instances":[{"id":"A","type":"sorter","x":0,"y":0,"rot":0},)"
       R"({"id":"GL2","type":"sorter","x":0,"y":5000,"rot":0},)"
       R"({"id":"ST1","type":"straight","x":0,"y":10000,"rot":0},)"
       R"({"id":"GL007","type":"sorter","x":0,"y":15000,"rot":0},)"
       R"({"id":"B","type":"sorter","x":0,"y":20000,"rot":0}],)"
       R"("systems":[{"id":"WCS1","type":"wcs","serves":["A","B"]}]})",
       R"({"op":"renumberIEC"})", R"({"x":0,"y":0,"rot":0,"renamed":{"A":"GL8","B":"GL9"}})",
       R"({"instances":[{"id":"GL8","type":"sorter","x":0,"y":0,"rot":0},)"
       R"({"id":"GL2","type":"sorter","x":0,"y":5000,"rot":0},)"
       R"({"id":"ST1","type":"straight","x":0,"y":10000,"rot":0},)"
       R"({"id":"GL007","type":"sorter","x":0,"y":15000,"rot":0},)"
       R"({"id":"GL9","type":"sorter","x":0,"y":20000,"rot":0}],)"
       R"("systems":[{"id":"WCS1","type":"wcs","serves":["GL8","GL9"]}]})"},
      {"renumberIEC a second time renames nothing", kServed, R"({"op":"renumberIEC"})",
       R"({"x":0,"y":0,"rot":0})", std::string(kServed)},
      {"an absent instance list stays absent", R"({"loads":{"Box":{"mass":3}}})",
       R"({"op":"renumberIEC"})", R"({"x":0,"y":0,"rot":0})",
       R"({"instances":null,"loads":{"Box":{"mass":3}}})"},
      {"an absent instance list stays absent through setLoadParam", "{}",
       R"({"op":"setLoadParam","pkg":"Box","name":"mass","value":3})", R"({"x":0,"y":0,"rot":0})",
       R"({"instances":null,"loads":{"Box":{"mass":3}}})"},
  };
  // ASSERT stops at the first refused edit, since its empty result and layout would only add noise
  // to the two checks below.
  for (const Case& c : cases) {
    for (bool with_built : {true, false}) {
      Outcome o = RunEdit(c.layout, c.edit, with_built);
      ASSERT_TRUE(o.ok) << c.name << ": " << o.error;
      EXPECT_EQ(o.result, c.result) << c.name;
      EXPECT_EQ(o.layout, c.want) << c.name;
    }
  }
}

// Changes made to the returned layout must not reach the input: the instance params, the systems
// and the loads are each changed and the input's JSON checked.
TEST(Apply, TheNewLayoutSharesNothingWithTheInput) {
  const Layout l = L(R"({"instances":[{"id":"ST1","type":"straight","x":0,"y":0,"rot":0,)"
                     R"("params":{"length":3000}}],"systems":[{"id":"WCS1","type":"wcs"}],)"
                     R"("loads":{"Box":{"length":500}}})");
  const std::string before = J(l);
  // Null build: Apply builds the copy itself.
  auto a =
      Apply(Fixture(), nullptr, l, E(R"({"op":"setParam","id":"ST1","name":"gap","value":300})"));
  ASSERT_TRUE(a) << a.error().Message();
  // One change per part of the copy (instance parameter, system serves list, load override), so a
  // part that still shares storage with the input would change l's JSON.
  a->Layout.Insts()[0].Params["length"].Num = 1;
  a->Layout.Systems[0].Serves.push_back("ST1");
  a->Layout.Loads["Box"]["length"] = 1;
  EXPECT_EQ(J(l), before);
}

// Stored rotations near and at the ends of int64 must still rotate to one of the four quarter
// turns, with the stored rotation equal to the reported one.
TEST(Apply, RotationsOfAnySizeStayQuarterTurns) {
  // 2^62, its negative, and the largest and smallest int64 values.
  for (const char* rot : {"4611686018427387904", "-4611686018427387904", "9223372036854775807",
                          "-9223372036854775808"}) {
    Layout l = L(std::string(R"({"instances":[{"id":"ST1","type":"straight","x":0,"y":0,"rot":)") +
                 rot + "}]}");
    auto a = Apply(Fixture(), nullptr, l, E(R"({"op":"rotate","id":"ST1"})"));
    ASSERT_TRUE(a) << rot << ": " << a.error().Message();
    const int64_t r = a->Result.Rot;
    EXPECT_TRUE(r == 0 || r == 90 || r == 180 || r == 270) << rot << " gave " << r;
    // The new layout keeps the same rotation the result reports.
    EXPECT_EQ(a->Layout.Insts()[0].Rot, r);
  }
}

// NextID takes the largest integer after the prefix and adds one; each case names its layout,
// prefix and expected id.
TEST(NextID, CountsIntegersAfterThePrefix) {
  struct Case {
    const char* layout;
    const char* prefix;
    const char* want;
  };
  // Worked examples: ST1 and ST7 give ST8 (STX is no integer); ST+9 and ST-20 give ST10; a space,
  // a bare prefix or a lower-case prefix counts as no integer, so ST1; ST007 reads as 7. The
  // largest int64 after ST still gives one more, written out as ST9223372036854775808.
  const Case cases[] = {
      {R"({"instances":[{"id":"ST1"},{"id":"ST7"},{"id":"STX"}]})", "ST", "ST8"},
      {R"({})", "ST", "ST1"},
      {R"({"instances":[{"id":"ST+9"},{"id":"ST-20"}]})", "ST", "ST10"},
      {R"({"instances":[{"id":"ST 5"},{"id":"ST5 "},{"id":"ST"},{"id":"st9"}]})", "ST", "ST1"},
      {R"({"instances":[{"id":"ST007"}]})", "ST", "ST8"},
      // A remainder beyond 64 bits is no integer.
      {R"({"instances":[{"id":"ST1234567890123456789012345"},{"id":"ST2"}]})", "ST", "ST3"},
      {R"({"instances":[{"id":"ST9223372036854775807"}]})", "ST", "ST9223372036854775808"},
      // Systems are not looked at.
      {R"({"instances":[{"id":"WCS1"}],"systems":[{"id":"WCS4"}]})", "WCS", "WCS2"},
  };
  // The layouts hold only ids: NextID looks at nothing else of an instance.
  for (const Case& c : cases) EXPECT_EQ(NextID(L(c.layout), c.prefix), c.want) << c.layout;
}

// Encoding leaves out empty keys but keeps "op" and a present value, even false.
TEST(Edit, JSONLeavesOutEmptyKeys) {
  struct Case {
    const char* in;
    const char* out;
  };
  // The third case shows a key written "Op" still decoding into Op, while x 0, value null and an
  // empty pkg are dropped on the way back out; rot -90 is kept.
  const Case cases[] = {
      {R"({"op":"move"})", R"({"op":"move"})"},
      {R"({"op":"setParam","id":"ST1","name":"auto","value":false})",
       R"({"op":"setParam","id":"ST1","name":"auto","value":false})"},
      {R"({"Op":"add","x":0,"rot":-90,"value":null,"pkg":""})", R"({"op":"add","rot":-90})"},
  };
  for (const Case& c : cases) EXPECT_EQ(JSON(E(c.in)), c.out) << c.in;
  // Rot must be an integer and a value must not be a string: the decoder refuses both records.
  EXPECT_FALSE(base::json::Decode<Edit>(R"({"op":"add","rot":90.5})"));
  EXPECT_FALSE(base::json::Decode<Edit>(R"({"op":"add","value":"1"})"));
}

}  // namespace
}  // namespace norv::layout
