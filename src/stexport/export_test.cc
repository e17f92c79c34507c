#include "stexport/export.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/tempdir_testing.h"
#include "st/access.h"
#include "st/exec.h"
#include "st/unit.h"
#include "stexport/fixture_testing.h"
#include "stexport/plcopen.h"
#include "stexport/xml_testing.h"
#include "stexport/zip.h"

namespace norv::stexport {
namespace {

using testing::BuildLine;
using testing::ExpectCompiles;
using testing::TestCatalog;

std::string Golden(const std::string& name) {
  std::ifstream in(std::string(NORV_TESTDATA) + "/golden/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

const File* Find(const std::vector<File>& files, std::string_view path) {
  for (const File& f : files) {
    if (f.Path == path) return &f;
  }
  return nullptr;
}

std::vector<std::string> Paths(const std::vector<File>& files) {
  std::vector<std::string> out;
  for (const File& f : files) out.push_back(f.Path);
  return out;
}

bool WellFormed(const std::string& xml) {
  base::testing::TempDir tmp("export");
  const std::string path = tmp / "export.xml";
  std::ofstream(path, std::ios::binary) << xml;
  std::string cmd = "xmllint --noout '" + path + "' 2>/dev/null";
  return std::system(cmd.c_str()) == 0;
}

struct GoldenCase {
  const char* name;
  std::string_view layout;

  friend void PrintTo(const GoldenCase& c, std::ostream* os) { *os << c.name; }
};

class ExportGolden : public ::testing::TestWithParam<GoldenCase> {};

// The line program and the I/O list byte for byte; the sources with the program compile.
TEST_P(ExportGolden, ProgramAndIOList) {
  catalog::Catalog cat = TestCatalog();
  auto b = BuildLine(cat, GetParam().layout);
  ASSERT_NE(b, nullptr);
  auto files = Export(cat, *b);
  ASSERT_TRUE(files) << files.error().Message();
  std::string name = GetParam().name;
  ASSERT_NE(Find(*files, "PRG_Line.st"), nullptr);
  EXPECT_EQ(Find(*files, "PRG_Line.st")->Data, Golden(name + ".PRG_Line.st"));
  EXPECT_EQ(Find(*files, "io-list.csv")->Data, Golden(name + ".io-list.csv"));
  ExpectCompiles(*files);
}

INSTANTIATE_TEST_SUITE_P(Lines, ExportGolden,
                         ::testing::Values(GoldenCase{"lineA", testing::kLineA},
                                           GoldenCase{"lineB", testing::kLineB},
                                           GoldenCase{"lineC", testing::kLineC}),
                         [](const auto& info) { return std::string(info.param.name); });

// The same kind of line on the classic profile: no common interface (every reset pushbutton
// is the component's own input), no designations, a merge lane's port eye and array port, a
// sorter with one of its drops linked, in a layout order unlike the task order. The program,
// the I/O list and the PLCopen document byte for byte.
TEST(Export, ClassicProfileGolden) {
  auto cat = norvlib::ShippedProfile("1tk11");
  ASSERT_TRUE(cat) << cat.error().Message();
  auto b = BuildLine(*cat, testing::kLineClassic);
  ASSERT_NE(b, nullptr);
  auto files = Export(*cat, *b);
  ASSERT_TRUE(files) << files.error().Message();
  auto xml = PLCopen(*files, "1Vm8.3 / 0.8.3", "2026-10-13T16:43:32");
  ASSERT_TRUE(xml) << xml.error().Message();
  struct {
    std::string name, got;
  } outputs[] = {{"classic.PRG_Line.st", Find(*files, "PRG_Line.st")->Data},
                 {"classic.io-list.csv", Find(*files, "io-list.csv")->Data},
                 {"classic.plcopen.xml", *xml}};
  for (const auto& o : outputs) {
    std::string want = Golden(o.name);
    if (o.got == want) continue;
    base::testing::TempDir got("export-got");  // for a look at the difference
    got.Keep();
    std::ofstream(got / o.name, std::ios::binary) << o.got;
    EXPECT_EQ(o.got, want) << o.name << " (the output is in " << got.path() << ")";
  }
  ExpectCompiles(*files);
  EXPECT_TRUE(WellFormed(*xml));
}

TEST(Export, FileSetAndPLCopen) {
  catalog::Catalog cat = TestCatalog();
  auto b = BuildLine(cat, testing::kLineA);
  ASSERT_NE(b, nullptr);
  auto files = Export(cat, *b);
  ASSERT_TRUE(files) << files.error().Message();
  // Sorted by path bytes; a TYPE-and-POU file goes with its POU, a comment-only file to
  // types/; the load and the system add nothing, nor does external logic.
  EXPECT_EQ(Paths(*files), (std::vector<std::string>{
                               "PRG_Line.st", "fb/FB_Conv.st", "fb/FB_Sink.st", "fb/FB_Sorter.st",
                               "io-list.csv", "lib/F_Clamp.st", "types/E_Mode.st", "types/NOTES.st",
                               "types/ST_CommonIn_V1.st", "types/ST_CommonOut_V1.st",
                               "types/ST_HandshakeDown_V3.st", "types/ST_HandshakeUp_V3.st",
                               "types/ST_WcsOrder_V1.st", "types/ST_WcsRequest_V1.st"}));
  auto pkg = cat.Get("FB_Conv");
  ASSERT_NE(pkg, nullptr);
  EXPECT_EQ(Find(*files, "fb/FB_Conv.st")->Data, pkg->Pkg->Files->at("FB_Conv.st"));

  // PRG_Line runs on the ST engine: the instances start with their parameters and the
  // common input carries the line's clock and mode.
  auto unit = ExpectCompiles(*files);
  ASSERT_NE(unit, nullptr);
  const st::FBType* prg = unit->POU("PRG_Line");
  ASSERT_NE(prg, nullptr);
  st::Instance inst = st::NewInstance(*prg);
  st::Exec ex = st::NewExec();
  auto ref = [&](std::string_view path) {
    auto r = prg->Lookup(path);
    EXPECT_TRUE(r) << r.error().Message();
    return *r;
  };
  for (int scan = 1; scan <= 30; scan++) {
    ASSERT_TRUE(inst.Call(ex));
    EXPECT_EQ(inst.Mem.Bool(ref("stCommonL1.bClk1Hz")), scan % 50 < 25);
    EXPECT_EQ(inst.Mem.Bool(ref("stCommonL1.bClk2Hz")), scan % 25 < 13) << scan;
  }
  EXPECT_EQ(inst.Mem.Int(ref("nScan")), 30);
  EXPECT_EQ(inst.Mem.Int(ref("stCommonL1.nMode")), 1);
  EXPECT_TRUE(inst.Mem.Bool(ref("stCommonL1.bEStopOk")));
  EXPECT_EQ(inst.Mem.Int(ref("fbCV1.tJam")), 1500);
  EXPECT_EQ(inst.Mem.Int(ref("fbCV1.wMask")), 4660);
  EXPECT_TRUE(inst.Mem.Bool(ref("fbCV1.bLookAhead")));
  EXPECT_EQ(inst.Mem.Int(ref("fbSRT1.wDropMask")), 1);
  // The line reset pushbutton reaches both conveyors and the common input.
  inst.Mem.SetBool(ref("L1_CP1_SJ1"), true);
  ASSERT_TRUE(inst.Call(ex));
  EXPECT_TRUE(inst.Mem.Bool(ref("fbCV1.bReset")));
  EXPECT_TRUE(inst.Mem.Bool(ref("fbCV2.bReset")));
  EXPECT_TRUE(inst.Mem.Bool(ref("stCommonL1.bReset")));

  auto xml = PLCopen(*files, "1Vm8.3 / 0.8.3", "2026-10-13T16:43:32");
  ASSERT_TRUE(xml) << xml.error().Message();
  EXPECT_EQ(*xml, Golden("lineA.plcopen.xml"));
  EXPECT_TRUE(WellFormed(*xml));
  EXPECT_EQ(testing::ReparsePOUs(*xml),
            (std::vector<std::string>{"F_Clamp", "FB_Conv", "FB_Sink", "FB_Sorter", "PRG_Line"}));

  // The zip of the export is the same on every call.
  auto z1 = Zip(*files);
  auto z2 = Zip(*files);
  ASSERT_TRUE(z1 && z2);
  EXPECT_EQ(*z1, *z2);
}

TEST(Export, AnimatedOnlyLineGivesTwoFiles) {
  catalog::Catalog cat = TestCatalog();
  auto b = BuildLine(cat, testing::kLineC);
  ASSERT_NE(b, nullptr);
  auto files = Export(cat, *b);
  ASSERT_TRUE(files);
  EXPECT_EQ(Paths(*files), (std::vector<std::string>{"PRG_Line.st", "io-list.csv"}));
}

// A line of the shipped conveying packages exports completely (every source of the closure,
// none left out as a duplicate), compiles with its program and converts to PLCopen XML.
TEST(Export, ShippedLine) {
  static constexpr std::string_view kDirs[] = {
      "ujo-std", "handshake-down-v3", "handshake-up-v3", "common-in", "common-out", "box",
      "source",  "straight",          "curve",           "sink"};
  auto cat = norvlib::ImportDirs(kDirs);
  ASSERT_TRUE(cat) << cat.error().Message();
  auto b = BuildLine(*cat, R"({"instances": [
      {"id": "SNK1", "type": "sink", "x": 3450, "y": 850, "rot": 90},
      {"id": "CU1", "type": "curve", "x": 2600, "y": 0},
      {"id": "ST1", "type": "straight", "x": 600, "y": 0},
      {"id": "SRC1", "type": "source", "x": 0, "y": 0}]})");
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(b->Links.size(), 3u);
  auto files = Export(*cat, *b);
  ASSERT_TRUE(files) << files.error().Message();

  std::vector<std::string> names = {"FB_Curve", "FB_Sink", "FB_Source", "FB_Straight"};
  auto closure = cat->Closure(names);
  ASSERT_TRUE(closure);
  std::set<std::string> sources;  // files that several packages ship count once
  for (const auto& pkg : *closure) {
    if (pkg->Unit == nullptr) continue;
    for (const auto& f : pkg->Unit->Files) {
      std::string name = f->Name.substr(pkg->Pkg->Name.size() + 1);
      bool found = false;
      for (const File& x : *files) found = found || x.Path.ends_with("/" + name);
      EXPECT_TRUE(found) << f->Name;
      sources.insert(name);
    }
  }
  EXPECT_EQ(files->size(), sources.size() + 2);
  ExpectCompiles(*files);

  auto xml = PLCopen(*files, "1Vm8.3 / 0.8.3", "2026-10-13T16:43:32");
  ASSERT_TRUE(xml) << xml.error().Message();
  EXPECT_TRUE(WellFormed(*xml));
  std::vector<std::string> pous = testing::ReparsePOUs(*xml);
  ASSERT_FALSE(pous.empty());
  EXPECT_EQ(pous.back(), "PRG_Line");
}

// Two packages shipping one path: equal bytes give one file, different bytes the conflict;
// equal bytes under a second name are left out.
TEST(Export, SharedFiles) {
  catalog::Catalog cat = TestCatalog({"dupa", "dupb", "dupc", "dupd", "dupe"});
  auto b = BuildLine(cat, R"({"instances": [{"id": "D1", "type": "dupc"}]})");
  ASSERT_NE(b, nullptr);
  auto files = Export(cat, *b);
  ASSERT_TRUE(files) << files.error().Message();
  EXPECT_EQ(Paths(*files), (std::vector<std::string>{
                               "PRG_Line.st", "fb/FB_Dup.st", "io-list.csv", "lib/Clash.st",
                               "lib/Twin.st", "types/E_Shared.st", "types/ST_HandshakeDown_V3.st",
                               "types/ST_HandshakeUp_V3.st"}));
  ExpectCompiles(*files);

  b = BuildLine(cat, R"({"instances": [{"id": "D1", "type": "dupe"}]})");
  ASSERT_NE(b, nullptr);
  files = Export(cat, *b);
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error().Message(),
            "export: lib/Clash.st is shipped with different contents by two packages (dupd)");
}

TEST(Export, ClosureErrorUnchanged) {
  catalog::Catalog cat = TestCatalog();
  auto b = BuildLine(cat, R"({"instances": [{"id": "SNK1", "type": "sink"}]})");
  ASSERT_NE(b, nullptr);
  catalog::Catalog empty;
  auto files = Export(empty, *b);
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error().Message(), "package FB_Sink is not installed");
}

TEST(Export, NamesPRGLineCannotDeclare) {
  struct Case {
    std::string layout, err;
  } cases[] = {
      {R"({"instances": [{"id": "SNK-1", "type": "sink"},
                         {"id": "SNK_1", "type": "sink", "y": 3000}]})",
       "export: instances SNK-1 and SNK_1 both give the PLC name fbSNK_1"},
      {R"({"instances": [{"id": "snk1", "type": "sink"},
                         {"id": "SNK1", "type": "sink", "y": 3000}]})",
       "export: instances snk1 and SNK1 give the PLC names fbsnk1 and fbSNK1, equal ignoring "
       "case"},
      {R"({"instances": [{"id": "1A", "type": "sink"}]})",
       "export: binding bEye of 1A gives the PLC name \"1A_bEye\", which is not an identifier"},
      {R"({"instances": [{"id": "-", "type": "sink"}, {"id": "X", "type": "sink", "y": 3000}]})",
       ""},
      {R"({"instances": [{"id": "A_bEye", "type": "sink"}, {"id": "fbA", "type": "sink",
                          "y": 3000}]})",
       "export: instance A_bEye and binding bEye of fbA both give the PLC name fbA_bEye"},
  };
  catalog::Catalog cat = TestCatalog();
  for (const Case& c : cases) {
    auto b = BuildLine(cat, c.layout);
    ASSERT_NE(b, nullptr);
    auto files = Export(cat, *b);
    if (c.err.empty()) {
      EXPECT_TRUE(files) << c.layout << ": " << files.error().Message();
      continue;
    }
    ASSERT_FALSE(files) << c.layout;
    EXPECT_EQ(files.error().Message(), c.err);
  }
}

// The fields of one CSV text, as a reader following RFC 4180 sees them.
std::vector<std::vector<std::string>> ReadCSV(std::string_view s) {
  std::vector<std::vector<std::string>> rows(1, std::vector<std::string>(1));
  bool quoted = false;
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (quoted) {
      if (c == '"' && i + 1 < s.size() && s[i + 1] == '"') {
        rows.back().back() += '"';
        i++;
      } else if (c == '"') {
        quoted = false;
      } else {
        rows.back().back() += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      rows.back().emplace_back();
    } else if (c == '\n') {
      rows.emplace_back(1);
    } else {
      rows.back().back() += c;
    }
  }
  if (rows.back().size() == 1 && rows.back()[0].empty()) rows.pop_back();
  return rows;
}

// An instance ID holding what could end a comment, a string, a statement, a CSV field or an
// XML text changes nothing the export says: the program compiles, the CSV keeps 11 fields
// per row with the ID cell intact, and the XML is well-formed.
TEST(Export, OddInstanceIDsStayInert) {
  std::string id = "=X\\\"; (* a *) b,\\n\\u0001c";  // as JSON: =X"; (* a *) b,<LF><SOH>c
  std::string raw =
      "=X\"; (* a *) b,\n\x01"
      "c";
  std::string layout = R"({"instances": [{"id": ")" + id + R"(", "type": "conv"},
      {"id": "SRT1", "type": "sorter", "x": 2000}],
      "systems": [{"id": "WCS1", "type": "wcs", "serves": ["SRT1"]}]})";
  catalog::Catalog cat = TestCatalog();
  auto b = BuildLine(cat, layout);
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(b->Comps[0].Inst.ID, raw);
  auto files = Export(cat, *b);
  ASSERT_TRUE(files) << files.error().Message();
  ExpectCompiles(*files);
  const std::string& prg = Find(*files, "PRG_Line.st")->Data;
  EXPECT_NE(prg.find("(* =X\"; (_ a _) b,__c : FB_Conv *)\n"), std::string::npos) << prg;
  EXPECT_NE(prg.find("    fbX_a_b_c : FB_Conv := ("), std::string::npos) << prg;

  auto rows = ReadCSV(Find(*files, "io-list.csv")->Data);
  ASSERT_GT(rows.size(), 5u);
  bool seen = false;
  for (const auto& r : rows) {
    ASSERT_EQ(r.size(), 11u);
    if (r[0] == "'" + raw) {
      seen = true;
      EXPECT_TRUE(r[1].empty() || r[1].starts_with("=L1-X_a_b_c-") || r[1].starts_with("=L1+"))
          << r[1];
    }
  }
  EXPECT_TRUE(seen);

  auto xml = PLCopen(*files, "v", "t");
  ASSERT_TRUE(xml) << xml.error().Message();
  EXPECT_TRUE(WellFormed(*xml));
}

}  // namespace
}  // namespace norv::stexport
