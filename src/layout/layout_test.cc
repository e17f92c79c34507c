#include "layout/layout.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "layout/build_testing.h"

namespace norv::layout {
namespace {

using norvpkg::Package;
using testing::Catalog;
using testing::Inst;
using testing::Num;
using Pkgs = std::map<std::string, Package>;

std::string DecodeError(std::string_view text) {
  auto l = Decode(text);
  return l ? "(decoded)" : l.error().Message();
}

std::string Compact(const Layout& l) {
  auto s = Write(l, base::json::kCompact);
  EXPECT_TRUE(s) << s.error().Message();
  return s ? *s : "";
}

TEST(Decode, StrictReading) {
  struct Case {
    std::string name;
    std::string text;
    std::string want;  // "" decodes
  } cases[] = {
      {"empty object", "{}", ""},
      {"null", "null", ""},
      {"white space after", "{} \n\t\r\n", ""},
      {"case-insensitive key", R"({"Instances": [{"ID": "A", "Rot": 90}]})", ""},
      {"two objects", "{} {}", "layout: trailing data after the JSON object"},
      {"unknown key", R"({"instance": []})", "layout: json: unknown field \"instance\""},
      {"fractional rot", R"({"instances": [{"rot": 90.5}]})",
       "layout: json: cannot unmarshal number 90.5 into Go struct field Instance.instances.rot of "
       "type int64"},
      {"rot with exponent", R"({"instances": [{"rot": 9e1}]})",
       "layout: json: cannot unmarshal number 9e1 into Go struct field Instance.instances.rot of "
       "type int64"},
      {"string parameter", R"({"instances": [{"params": {"length": "2"}}]})",
       "layout: value must be a number or a boolean"},
      {"boolean load override", R"({"loads": {"Tote": {"width": true}}})",
       "layout: json: cannot unmarshal bool into Go struct field Layout.loads.Tote.width of type "
       "float64"},
      {"syntax", "{", "layout: unexpected end of JSON input"},
  };
  for (const Case& c : cases) {
    std::string got = DecodeError(c.text);
    if (c.want.empty()) {
      EXPECT_EQ(got, "(decoded)") << c.name;
    } else if (c.want.starts_with("layout: json:")) {
      // The reader's own wording is its business; the prefix and the subject are ours.
      EXPECT_TRUE(got.starts_with("layout: ")) << c.name << ": " << got;
      EXPECT_NE(got, "(decoded)") << c.name;
    } else {
      EXPECT_EQ(got, c.want) << c.name;
    }
  }
  auto l = Decode(R"({"Instances": [{"ID": "A", "rot": -90, "params": {"length": null,
      "auto": true, "w": 2.5}}, null]})");
  ASSERT_TRUE(l) << l.error().Message();
  ASSERT_EQ(l->Insts().size(), 2u);
  EXPECT_EQ(l->Insts()[0].ID, "A");
  EXPECT_EQ(l->Insts()[0].Rot, -90);
  EXPECT_EQ(l->Insts()[0].Params.at("length"), Num(0));
  EXPECT_EQ(l->Insts()[0].Params.at("auto"), norvpkg::Bool(true));
  EXPECT_EQ(l->Insts()[0].Params.at("w"), Num(2.5));
  EXPECT_EQ(l->Insts()[1].ID, "");
  EXPECT_FALSE(Decode("{}")->Instances.has_value());
  EXPECT_FALSE(Decode("null")->Instances.has_value());
}

TEST(Decode, SizeLimit) {
  std::string big = "{}" + std::string(kMaxLayoutBytes - 2, ' ');
  EXPECT_EQ(DecodeError(big), "(decoded)");
  big += " ";
  EXPECT_EQ(DecodeError(big), "layout larger than 16777216 bytes");
  // Refused before it is parsed: the text is not even JSON.
  EXPECT_EQ(DecodeError(std::string(kMaxLayoutBytes + 1, 'x')),
            "layout larger than 16777216 bytes");
}

TEST(Write, KeyOrderOmissionsAndStableBytes) {
  Layout l;
  EXPECT_EQ(Compact(l), R"({"instances":null})");
  l.Insts();
  EXPECT_EQ(Compact(l), R"({"instances":[]})");
  Instance a = Inst("A", "conv", 1.5, -2, 90, {{"z", Num(1)}, {"a", norvpkg::Bool(true)}});
  Instance b = Inst("B<&>", "conv");
  b.Flip = true;
  l.Insts() = {a, b};
  l.Systems.push_back(SystemInst{"W1", "wcs", {}, {"A"}});
  l.Systems.push_back(SystemInst{"W2", "wcs", {{"destinations", Num(1e21)}}, {}});
  l.Loads["Tote"] = {{"width", 0.1}, {"length", 700}};
  std::string want =
      R"({"instances":[{"id":"A","type":"conv","x":1.5,"y":-2,"rot":90,"params":{"a":true,"z":1}},)"
      R"({"id":"B\u003c\u0026\u003e","type":"conv","x":0,"y":0,"rot":0,"flip":true}],)"
      R"("systems":[{"id":"W1","type":"wcs","serves":["A"]},)"
      R"({"id":"W2","type":"wcs","params":{"destinations":1e+21}}],)"
      R"("loads":{"Tote":{"length":700,"width":0.1}}})";
  EXPECT_EQ(Compact(l), want);

  // decode -> write -> decode -> write gives the same bytes, in every style.
  for (const auto& style : {base::json::kCompact, base::json::kTwoSpace}) {
    auto first = Write(l, style);
    ASSERT_TRUE(first);
    auto back = Decode(*first);
    ASSERT_TRUE(back) << back.error().Message();
    auto second = Write(*back, style);
    ASSERT_TRUE(second);
    EXPECT_EQ(*first, *second);
  }
}

TEST(Helpers, IDsAndKnownParameters) {
  struct Case {
    std::string id;
    bool ok;
  } ids[] = {{"A", true},
             {"a_1", true},
             {std::string(32, 'x'), true},
             {"", false},
             {std::string(33, 'x'), false},
             {"1A", false},
             {"_A", false},
             {"A-1", false},
             {"Ä", false},
             {"A B", false}};
  for (const Case& c : ids) EXPECT_EQ(IsValidID(c.id), c.ok) << c.id;

  catalog::Catalog cat = Catalog();
  auto conv = cat.ByID("conv");
  EXPECT_TRUE(hasParam(conv.get(), "length"));             // physical
  EXPECT_TRUE(hasParam(conv.get(), "jamTime"));            // control field
  EXPECT_FALSE(hasParam(conv.get(), "tJam"));              // the variable, not the field
  EXPECT_FALSE(hasParam(conv.get(), "half"));              // a named value
  EXPECT_TRUE(hasParam(cat.ByID("door").get(), "cycle"));  // external field
  EXPECT_FALSE(hasParam(nullptr, "length"));
}

TEST(Migrate, RenamesBetweenFromAndCurrent) {
  // Conv is at 1.2.0 and renames len to length from 1.0.0 on.
  catalog::Catalog cat = Catalog();
  struct Case {
    std::string saved;
    bool renamed;
  } cases[] = {{"1.0.0", true},  {"1.1.9", true}, {"1.2.0", false},
               {"0.9.0", false}, {"", false},     {"1.0", false}};
  for (const Case& c : cases) {
    Layout l;
    l.Insts() = {Inst("A", "conv", 0, 0, 0, {{"len", Num(3000)}, {"length", Num(1000)}})};
    Layout before = l;
    Layout out = MigrateFrom(l, {{"conv", c.saved}}, cat);
    EXPECT_EQ(Compact(l), Compact(before)) << "the argument stays unchanged";
    const auto& p = out.Insts()[0].Params;
    if (c.renamed) {
      EXPECT_FALSE(p.contains("len")) << c.saved;
      EXPECT_EQ(p.at("length"), Num(3000)) << c.saved;
    } else {
      EXPECT_EQ(p.at("len"), Num(3000)) << c.saved;
      EXPECT_EQ(p.at("length"), Num(1000)) << c.saved;
    }
  }
  // Migrate takes the saved versions from the old catalog.
  catalog::Catalog old_cat = Catalog([](Pkgs& p) {
    p.at("Conv").Version = "1.1.0";
    p.at("Conv").Migration.reset();
  });
  Layout l;
  l.Insts() = {Inst("A", "conv", 0, 0, 0, {{"len", Num(3000)}})};
  Layout out = Migrate(l, old_cat, cat);
  EXPECT_EQ(out.Insts()[0].Params.at("length"), Num(3000));
  out = Migrate(l, cat, cat);
  EXPECT_EQ(out.Insts()[0].Params.at("len"), Num(3000));
}

TEST(Systems, AttachAndDetach) {
  catalog::Catalog cat = Catalog();
  // The belt's first comm port is wcs, which the WCS package (prefix WCS) serves.
  Layout l;
  l.Insts() = {Inst("B1", "belt", 0, 0, 0, {{"destinations", Num(5)}, {"jamTime", Num(2)}}),
               Inst("WCS1", "door"), Inst("B2", "belt")};
  AttachSystems(l, cat);
  ASSERT_EQ(l.Systems.size(), 2u);
  EXPECT_EQ(Compact(Layout{std::nullopt, l.Systems, {}}),
            R"({"instances":null,"systems":[{"id":"WCS2","type":"wcs","params":{"destinations":5},)"
            R"("serves":["B1"]},{"id":"WCS3","type":"wcs","serves":["B2"]}]})");
  EXPECT_EQ(l.Insts()[0].Params.size(), 1u);
  EXPECT_TRUE(l.Insts()[0].Params.contains("jamTime"));
  // Served instances get no second system.
  AttachSystems(l, cat);
  EXPECT_EQ(l.Systems.size(), 2u);

  // A system of a type that is gone: its known parameters go back, and Adapt does not attach
  // a new one in the same call. A served ID that is no instance is dropped silently, and a
  // system of an installed type is kept even so (the build refuses it).
  Layout gone;
  gone.Insts() = {Inst("B1", "belt")};
  gone.Systems = {SystemInst{"S1", "old-wcs", {{"jamTime", Num(7)}, {"x", Num(1)}}, {"B1", "NO"}},
                  SystemInst{"S2", "wcs", {}, {"NO"}}};
  Layout before = gone;
  Layout out = Adapt(gone, cat);
  EXPECT_EQ(Compact(gone), Compact(before));
  ASSERT_EQ(out.Systems.size(), 1u);
  EXPECT_EQ(out.Systems[0].ID, "S2");
  EXPECT_EQ(out.Insts()[0].Params.at("jamTime"), Num(7));
  EXPECT_FALSE(out.Insts()[0].Params.contains("x"));
  out = Adapt(out, cat);
  ASSERT_EQ(out.Systems.size(), 2u);
  EXPECT_EQ(out.Systems[1].Serves, std::vector<std::string>{"B1"});

  // No system package serves the port: nothing is attached.
  catalog::Catalog none = Catalog([](Pkgs& p) { p.erase("WCS"); });
  Layout lone;
  lone.Insts() = {Inst("B1", "belt")};
  AttachSystems(lone, none);
  EXPECT_TRUE(lone.Systems.empty());
  EXPECT_EQ(systemFor(cat, "wcs")->Pkg->Name, "WCS");
  EXPECT_EQ(systemFor(cat, "other"), nullptr);
  EXPECT_EQ(nextSystemID(lone, "B"), "B2");
}

TEST(Systems, AttachedIDsTakeTheFreeNumbersInOrder) {
  catalog::Catalog cat = Catalog();
  // WCS2 and WCS10 are instance IDs and WCS4 a system's: new systems count around them,
  // and the ID one system takes is not given to the next.
  Layout l;
  l.Insts() = {Inst("WCS2", "door"), Inst("WCS10", "door")};
  for (int i = 1; i <= 12; ++i) l.Insts().push_back(Inst("B" + std::to_string(i), "belt"));
  l.Systems = {SystemInst{"WCS4", "wcs", {}, {"B1"}}};
  AttachSystems(l, cat);
  std::vector<std::string> got;
  for (const SystemInst& s : l.Systems) got.push_back(s.ID + ">" + s.Serves.at(0));
  EXPECT_EQ(got, (std::vector<std::string>{"WCS4>B1", "WCS1>B2", "WCS3>B3", "WCS5>B4", "WCS6>B5",
                                           "WCS7>B6", "WCS8>B7", "WCS9>B8", "WCS11>B9",
                                           "WCS12>B10", "WCS13>B11", "WCS14>B12"}));

  // Many unserved instances: one system each, numbered in layout order.
  Layout many;
  const int n = 8000;
  for (int i = 1; i <= n; ++i) many.Insts().push_back(Inst("B" + std::to_string(i), "belt"));
  AttachSystems(many, cat);
  ASSERT_EQ(many.Systems.size(), static_cast<size_t>(n));
  for (int i = 1; i <= n; ++i) {
    const SystemInst& s = many.Systems[static_cast<size_t>(i - 1)];
    ASSERT_EQ(s.ID, "WCS" + std::to_string(i));
    ASSERT_EQ(s.Serves, std::vector<std::string>{"B" + std::to_string(i)});
  }
  EXPECT_EQ(nextSystemID(many, "WCS"), "WCS8001");
}

}  // namespace
}  // namespace norv::layout
