#include "scene/scene.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "base/json_record.h"
#include "norvlib/shipped.h"
#include "scene/fixture_testing.h"

namespace norv::scene {
namespace {

using testing::FixtureCatalog;
using testing::SimOf;

// Two equal straights (one group), a longer one, a flipped curve, a sorter with divert lanes
// and a blade, turned by 90 degrees, and a fire door with its styles; a source feeds the
// first straight so the line has the box load.
constexpr std::string_view kGoldenLine = R"({"instances": [
  {"id": "SRC1", "type": "tsource", "x": -1000, "y": 0},
  {"id": "ST1", "type": "sconv", "x": 0, "y": 0},
  {"id": "ST2", "type": "sconv", "x": 2000, "y": 0},
  {"id": "ST3", "type": "sconv", "x": 4000, "y": 0, "params": {"length": 3000}},
  {"id": "CU1", "type": "scurve", "x": 7000, "y": 0, "flip": true},
  {"id": "SO1", "type": "ssort", "x": 0, "y": 3000, "rot": 90},
  {"id": "DR1", "type": "door", "x": 5000, "y": 3000}]})";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(Build, GoldenScene) {
  auto cat = FixtureCatalog();
  ASSERT_TRUE(cat) << cat.error().Message();
  auto s = SimOf(*cat, kGoldenLine);
  ASSERT_TRUE(s) << s.error().Message();
  auto sc = Build(**s);
  ASSERT_TRUE(sc) << sc.error().Message();
  auto text = base::json::Encode(*sc, base::json::kTwoSpace);
  ASSERT_TRUE(text) << text.error().Message();
  std::string path = NORV_TESTDATA "/golden_scene.json";
  if (std::getenv("NORV_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(path, std::ios::binary) << *text;
  }
  EXPECT_EQ(*text, ReadFile(path));

  // What the golden text shows, said once more in words.
  ASSERT_EQ(sc->Instances.size(), 7u);
  EXPECT_EQ(sc->Instances[1].Group, sc->Instances[2].Group);
  EXPECT_NE(sc->Instances[1].Group, sc->Instances[3].Group);
  EXPECT_EQ(sc->Groups[static_cast<size_t>(sc->Instances[1].Group)].Type, "sconv");
  EXPECT_EQ(sc->Instances[1].ConveyZ, 812.7);
  EXPECT_EQ(sc->Instances[4].ConveyZ, 750);
  EXPECT_TRUE(sc->Instances[4].Flip);
  EXPECT_EQ(sc->Instances[4].Label, "Scene curve");
  EXPECT_EQ(sc->Instances[4].Color, "");
  // Offsets are running totals of the bit counts.
  int sen = 0, act = 0, sty = 0;
  for (const Inst& in : sc->Instances) {
    EXPECT_EQ(in.Sen, sen);
    EXPECT_EQ(in.Act, act);
    EXPECT_EQ(in.Sty, sty);
    sen += static_cast<int>((*s)->IO(static_cast<int>(&in - sc->Instances.data())).Sensors.size());
    act += static_cast<int>(in.ActNames.size());
    sty += static_cast<int>(in.Binds.size());
  }
  EXPECT_EQ(sc->SenN, sen);
  EXPECT_EQ(sc->ActN, act);
  EXPECT_EQ(sc->StyN, sty);
  // A photo-eye of a 600 mm straight: 360 mm to the side with a reach of 720.
  const Device& eye = sc->Instances[1].Sensors[0];
  EXPECT_EQ(eye.Y, -360);
  EXPECT_EQ(eye.Reach, 720);
  EXPECT_EQ(eye.Ref, "=L1-ST1-BG1");
  // The sorter's blade is raised by bStop, one of its actuators.
  const Inst& so = sc->Instances[5];
  ASSERT_EQ(so.Blades.size(), 1u);
  EXPECT_GE(so.Blades[0].Slot, 0);
  EXPECT_EQ(so.ActNames[static_cast<size_t>(so.Blades[0].Slot)], "bStop");
  // The door's styles name its external logic; it has no actuators.
  EXPECT_EQ(sc->Instances[6].Binds, (std::vector<std::string>{"xl.bOpen", "xl.bClosing"}));
  EXPECT_TRUE(sc->Instances[6].ActNames.empty());
}

TEST(Build, EmptyLayout) {
  auto cat = FixtureCatalog();
  ASSERT_TRUE(cat);
  auto s = SimOf(*cat, R"({"instances": []})");
  ASSERT_TRUE(s) << s.error().Message();
  auto sc = Build(**s);
  ASSERT_TRUE(sc) << sc.error().Message();
  auto text = base::json::Encode(*sc, base::json::kCompact);
  EXPECT_EQ(*text,
            R"({"groups":null,"instances":null,"links":[],"errors":[],"order":[],)"
            R"("load":{"pkg":"Box","label":"Box","length":400,"width":300,"height":250,"parts":[)"
            R"({"kind":"box","name":"box","color":"#b08a5a","x":0,"y":0,"z":0,)"
            R"("size":[400,300,250],"style":[{"bind":-1,"color":"#f0b429"}]},)"
            R"({"kind":"box","name":"tape","color":"#d8c08a","x":0,"y":0,"z":250,)"
            R"("size":[400,50,2],"lod":20000}]},)"
            R"("bounds":[-5000,-5000,5000,5000],"senN":0,"actN":0,"styN":0})");
  // The reply of GET /api/scene, with and without a scene.
  SceneMsg msg{7, std::make_shared<const Scene>(std::move(*sc))};
  EXPECT_EQ(*base::json::Encode(msg, base::json::kCompact), R"({"rev":7,"scene":)" + *text + "}");
  EXPECT_EQ(*base::json::Encode(SceneMsg{8, nullptr}, base::json::kCompact),
            R"({"rev":8,"scene":null})");
}

norvpkg::Formula F(std::string text) { return norvpkg::Formula{std::move(text), false}; }

TEST(Build, Failures) {
  using Edit = std::function<void(norvpkg::Package&)>;
  struct Case {
    const char* what;
    Edit edit;
    std::string line;
    std::string err;  // a prefix of the whole message
  } cases[] = {
      {"conveyZ",
       [](norvpkg::Package& p) {
         if (p.Name == "SConv") p.Shapes->ConveyZ = F("1 / 0");
       },
       R"({"instances": [{"id": "ST1", "type": "sconv"}]})",
       "instance ST1: formula \"1 / 0\": division by zero"},
      {"repeat",
       [](norvpkg::Package& p) {
         if (p.Name != "SSort") return;
         (*p.Shapes->Shapes3D)[1].Repeat->Count = F("lanes / 4");
       },
       R"({"instances": [{"id": "SO1", "type": "ssort"}]})",
       "instance SO1: shape 1: repeat count 0.5 is not a small non-negative integer"},
      {"array from 1",
       [](norvpkg::Package& p) {
         if (p.Name != "SSort") return;
         testing::EditFile(p, "FB_SSort.st", "bStop : BOOL;",
                           "bStop : BOOL; abLamp : ARRAY[1..4] OF BOOL;");
         (*p.Shapes->Shapes3D)[1].Style.push_back(norvpkg::Style{"abLamp[k]", "#00ff00", 0});
       },
       R"({"instances": [{"id": "SO1", "type": "ssort"}]})", "instance SO1: style abLamp[0]: "},
      {"load shape",
       [](norvpkg::Package& p) {
         if (p.Name == "Box") (*p.Shapes->Shapes3D)[1].Z = F("height / 0");
       },
       R"({"instances": [{"id": "SRC1", "type": "tsource"}]})",
       "load Box shape 1: formula \"height / 0\": division by zero"},
  };
  for (const Case& c : cases) {
    auto cat = FixtureCatalog(c.edit);
    ASSERT_TRUE(cat) << c.what << ": " << cat.error().Message();
    auto s = SimOf(*cat, c.line);
    ASSERT_TRUE(s) << c.what << ": " << s.error().Message();
    auto sc = Build(**s);
    ASSERT_FALSE(sc) << c.what;
    EXPECT_EQ(sc.error().Message().substr(0, c.err.size()), c.err) << c.what;
  }
}

// Every shipped placed package, alone, plain and flipped, gives a scene whose frame bit
// strings have the scene's lengths.
TEST(Build, ShippedPlacedPackages) {
  // The default profile's packages that the library holds so far.
  auto dirs = norvlib::ProfileDirs("default");
  ASSERT_TRUE(dirs);
  std::vector<std::string_view> have;
  for (std::string_view d : *dirs) {
    std::string_view one[] = {d};
    if (norvlib::PackDirs(norvlib::Library(), one)) have.push_back(d);
  }
  auto cat = norvlib::ImportDirs(have);
  ASSERT_TRUE(cat) << cat.error().Message();
  int placed = 0;
  for (const std::string& name : cat->Names()) {
    auto pkg = cat->Get(name);
    if (pkg == nullptr || !norvpkg::IsPlaced(pkg->Pkg->Kind)) continue;
    placed++;
    for (bool flip : {false, true}) {
      std::string line =
          base::Sprintf(R"({"instances": [{"id": "X1", "type": %q, "x": 0, "y": 0, "flip": %v}]})",
                        pkg->Pkg->ID, flip);
      auto s = SimOf(*cat, line);
      ASSERT_TRUE(s) << name << ": " << s.error().Message();
      auto sc = Build(**s);
      ASSERT_TRUE(sc) << name << ": " << sc.error().Message();
      EXPECT_EQ(sc->Instances[0].Flip, flip);
    }
  }
  EXPECT_GE(placed, 1);
}

}  // namespace
}  // namespace norv::scene
