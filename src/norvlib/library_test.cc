// The content of the shipped library: every package directory against the package table,
// exact manifest keys, files, styles, interface structures and the declarations of the
// shipped function blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "base/json_record.h"
#include "formula/formula.h"
#include "norvlib/rig_testing.h"
#include "norvlib/shipped.h"
#include "norvpkg/codec.h"
#include "norvpkg/manifest.h"
#include "st/access.h"
#include "st/section.h"

namespace norv::norvlib {
namespace {

using testing::DefaultPart;

// Turns a base::Error into plain text so it can be streamed into a gtest failure message after the
// directory name.
std::string Message(const base::Error& e) { return e.Message(); }

// Every package directory of both profiles, each once.
std::vector<std::string> AllDirs() {
  // Collects directories from both profiles, skipping names already seen. The result keeps
  // first-seen order: the default profile's list comes first, then only the 1tk11 directories the
  // default profile lacks.
  std::set<std::string> seen;
  std::vector<std::string> out;
  for (std::string_view profile : {"default", "1tk11"}) {
    // Unwrapping with value() means the test relies on both profile names being known to
    // ProfileDirs.
    const auto dirs = ProfileDirs(profile).value();
    for (std::string_view d : dirs) {
      // insert(...).second is true only on a name's first sighting, so a directory shared by both
      // profiles is appended once.
      if (seen.insert(std::string(d)).second) out.emplace_back(d);
    }
  }
  return out;
}

// A directory counts as shipped when its manifest is embedded in the library.
// SharedFilesAreIdenticalCopies uses this to tell a directory that is not shipped at all from one
// that ships but lacks a file.
bool Shipped(const std::string& dir) {
  return Library().Find(dir + "/norv-package.json").has_value();
}

// The shipped directories with their decoded authoring manifests.
std::vector<std::pair<std::string, norvpkg::Package>> Manifests() {
  // Collects only directories whose manifest is embedded. A manifest that fails to decode is
  // reported as a non-fatal failure and dropped, so the later tests still run over the rest.
  std::vector<std::pair<std::string, norvpkg::Package>> out;
  for (const std::string& dir : AllDirs()) {
    auto data = Library().Find(dir + "/norv-package.json");
    if (!data) continue;
    auto p = norvpkg::Decode(*data);
    EXPECT_TRUE(p) << dir << ": " << Message(p.error());
    if (p) out.emplace_back(dir, std::move(*p));
  }
  return out;
}

using Reqs = std::vector<std::pair<std::string, std::string>>;

// Takes the left list by value and appends the right one, keeping order. Order matters because
// PackagesMatchTheTable compares the decoded requirement list element by element.
Reqs operator+(Reqs a, const Reqs& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Requirement groups as (name, version) pairs, joined with + into each row's expected requires
// list. The order of the joins must match the order in the manifest.
const Reqs kStd = {{"ujo-std", "1.0.0"}};
const Reqs kHS3 = {{"ST_HandshakeDown_V3", "3.0.0"}, {"ST_HandshakeUp_V3", "3.0.0"}};
const Reqs kHS2 = {{"ST_HandshakeDown_V2", "2.0.0"}, {"ST_HandshakeUp_V2", "2.0.0"}};
const Reqs kCommon = {{"ST_CommonIn_V1", "1.0.0"}, {"ST_CommonOut_V1", "1.0.0"}};
const Reqs kWcs = {{"ST_WcsRequest_V1", "1.0.0"}, {"ST_WcsOrder_V1", "1.0.0"}};
const Reqs kBox = {{"Box", "1.0.0"}};

// Expected manifest values for one directory. Every member after version defaults to empty, so
// rows for packages without a control, external or palette section can stop early. An empty value
// stands for an absent section, because the test maps missing sections to empty. An empty color
// means the colour is not checked.
struct Row {
  std::string dir, kind, name, id, version;
  Reqs reqs = {};
  std::string fb = {};
  std::vector<std::string> sources = {};
  std::string xl = {};
  std::vector<std::string> xl_sources = {};
  std::string prefix = {}, label = {}, category = {}, color = {};
};

// Builds the expected rows: the hand-written current packages, then one generated row per
// interface structure, then one per classic component. The row count must equal the number of
// profile directories.
std::vector<Row> Table() {
  // Appended to the curve labels. Its bytes are above 0x7F; the ASCII byte check in
  // FilesAreAsciiWithLineFeeds runs only over .st sources, so manifests carrying this label are
  // not held to it.
  const std::string deg = "\xc2\xb0";
  std::vector<Row> rows = {
      {"ujo-std",
       "library",
       "ujo-std",
       "ujo-std",
       "1.0.1",
       {},
       "",
       {"E_Alarm.st", "E_ZoneStep.st", "FB_AccZone.st", "FB_AlarmLatch.st", "FB_IdTable.st",
        "FB_Rand32.st"}},
      {"box", "load", "Box", "box", "1.0.1", {}, "", {}, "", {}, "BOX", "Box", "load", "#b08a5a"},
      {"straight",
       "component",
       "FB_Straight",
       "straight",
       "4.3.0",
       kStd + kHS3 + kCommon,
       "FB_Straight",
       {"FB_Straight.st", "E_ConvStep.st"},
       "XL_Straight",
       {"XL_Straight.st"},
       "GL",
       "Straight",
       "conveyor"},
      {"curve",
       "component",
       "FB_Curve",
       "curve",
       "4.2.0",
       kStd + kHS3 + kCommon,
       "FB_Curve",
       {"FB_Curve.st", "E_ConvStep.st"},
       "",
       {},
       "GL",
       "Curve 90" + deg,
       "conveyor"},
      {"buffer",
       "component",
       "FB_Buffer",
       "buffer",
       "3.2.0",
       kStd + kHS3 + kCommon,
       "FB_Buffer",
       {"FB_Buffer.st", "F_BufferZoneOf.st", "E_BufferStep.st"},
       "",
       {},
       "GL",
       "Buffer (accum.)",
       "conveyor"},
      {"source",
       "component",
       "FB_Source",
       "source",
       "4.0.0",
       kStd + kHS3 + kCommon + kBox,
       "FB_Source",
       {"FB_Source.st", "E_SourceStep.st"},
       "XL_Source",
       {"XL_Source.st"},
       "GL",
       "Source",
       "device"},
      {"workstation",
       "component",
       "FB_Workstation",
       "workstation",
       "3.2.0",
       kStd + kHS3 + kCommon,
       "FB_Workstation",
       {"FB_Workstation.st", "E_WsStep.st"},
       "",
       {},
       "GL",
       "Workstation",
       "device"},
      {"sink",
       "component",
       "FB_Sink",
       "sink",
       "4.2.0",
       kStd + kHS3 + kCommon,
       "FB_Sink",
       {"FB_Sink.st", "E_SinkStep.st"},
       "XL_Sink",
       {"XL_Sink.st"},
       "GL",
       "Sink",
       "device"},
      {"sorter",
       "component",
       "FB_Sorter",
       "sorter",
       "4.2.0",
       kStd + kHS3 + kCommon + kWcs,
       "FB_Sorter",
       {"FB_Sorter.st", "E_SorterStep.st"},
       "XL_SorterReader",
       {"XL_SorterReader.st"},
       "GL",
       "Sorter (drop-offs)",
       "sorter"},
      {"infeed",
       "component",
       "FB_Infeed",
       "infeed",
       "3.2.0",
       kStd + kHS3 + kCommon,
       "FB_Infeed",
       {"FB_Infeed.st", "E_BeltStep.st"},
       "",
       {},
       "GL",
       "Infeed (merge)",
       "conveyor"},
      {"wcs",
       "system",
       "WCS",
       "wcs",
       "1.1.0",
       kStd + kWcs,
       "",
       {},
       "XL_Wcs",
       {"XL_Wcs.st"},
       "WCS",
       "WCS",
       "system",
       "#7a6fd0"},
      {"door",
       "animated",
       "FireDoor",
       "door",
       "1.0.0",
       kStd,
       "",
       {},
       "XL_Door",
       {"XL_Door.st"},
       "DR",
       "Fire door",
       "animated",
       "#c0392b"},
  };
  // Interface directories paired with the structure each declares; in every generated row the
  // structure name serves as the package name and the directory as the ID.
  const std::pair<std::string, std::string> ifaces[] = {
      {"handshake-down-v3", "ST_HandshakeDown_V3"},
      {"handshake-up-v3", "ST_HandshakeUp_V3"},
      {"handshake-down", "ST_HandshakeDown_V2"},
      {"handshake-up", "ST_HandshakeUp_V2"},
      {"common-in", "ST_CommonIn_V1"},
      {"common-out", "ST_CommonOut_V1"},
      {"wcs-request", "ST_WcsRequest_V1"},
      {"wcs-order", "ST_WcsOrder_V1"},
  };
  for (const auto& [dir, name] : ifaces) {
    // The version's major number is the structure name's last character: "ST_HandshakeDown_V3"
    // gives '3' and "3.0.0", and "ST_CommonIn_V1" gives "1.0.0". This relies on the version being
    // a single trailing digit.
    const char major = name.back();
    // An interface row has no requirements and no control block, and lists exactly one source
    // named after its structure, such as "ST_WcsOrder_V1.st".
    rows.push_back(
        {dir, "interface", name, dir, std::string(1, major) + ".0.0", {}, "", {name + ".st"}});
  }
  // The classic components: each has the same ID as its current counterpart, a palette prefix of
  // its own, and the step enum its sources ship. Straight, curve and infeed share E_BeltStep.
  struct Classic {
    std::string id, fb, step, prefix, label, category;
  };
  // Labels and categories repeat those of the current rows; only the prefix and step type tell the
  // classic ones apart.
  const Classic classics[] = {
      {"straight", "FB_Straight", "E_BeltStep", "ST", "Straight", "conveyor"},
      {"curve", "FB_Curve", "E_BeltStep", "CV", "Curve 90" + deg, "conveyor"},
      {"buffer", "FB_Buffer", "E_BufferStep", "BF", "Buffer (accum.)", "conveyor"},
      {"source", "FB_Source", "E_SourceStep", "SRC", "Source", "device"},
      {"workstation", "FB_Workstation", "E_WsStep", "WS", "Workstation", "device"},
      {"sink", "FB_Sink", "E_SinkStep", "SNK", "Sink", "device"},
      {"sorter", "FB_Sorter", "E_SorterStep", "SRT", "Sorter (drop-offs)", "sorter"},
      {"infeed", "FB_Infeed", "E_BeltStep", "INF", "Infeed (merge)", "conveyor"},
  };
  for (const Classic& c : classics) {
    // Every classic row sits under "classic/", is at version 1.0.1 and requires the std library
    // and the V2 handshakes. Only the source adds Box. Its sources are the block file, then the
    // step file, with no external block and no colour.
    rows.push_back({"classic/" + c.id,
                    "component",
                    c.fb,
                    c.id,
                    "1.0.1",
                    kStd + kHS2 + (c.id == "source" ? kBox : Reqs{}),
                    c.fb,
                    {c.fb + ".st", c.step + ".st"},
                    "",
                    {},
                    c.prefix,
                    c.label,
                    c.category});
  }
  return rows;
}

// Checks every shipped manifest field by field against its table row; rows whose directory has no
// manifest are skipped.
TEST(Library, PackagesMatchTheTable) {
  const auto rows = Table();
  // The table must have one row per profile directory, whether that directory is shipped yet or
  // not.
  ASSERT_EQ(rows.size(), AllDirs().size());
  std::map<std::string, norvpkg::Package> manifests;
  for (auto& [dir, p] : Manifests()) manifests.emplace(dir, std::move(p));
  // Keeps the test from passing with nothing checked if manifests stop being found or decoded.
  EXPECT_GE(manifests.size(), 12u);
  for (const Row& r : rows) {
    auto it = manifests.find(r.dir);
    if (it == manifests.end()) continue;  // not shipped yet
    const norvpkg::Package& p = it->second;
    SCOPED_TRACE(r.dir);
    EXPECT_EQ(p.Format, "norv-pkg/1");
    EXPECT_EQ(p.Kind, r.kind);
    EXPECT_EQ(p.Name, r.name);
    EXPECT_EQ(p.ID, r.id);
    EXPECT_EQ(p.Version, r.version);
    Reqs reqs;
    // An absent requires member is compared as an empty list, so a row with no requirements also
    // accepts a manifest that omits the member.
    for (const auto& q : p.Requires.value_or(std::vector<norvpkg::Requirement>{})) {
      reqs.emplace_back(q.Name, q.Version);
    }
    EXPECT_EQ(reqs, r.reqs);
    // A missing control section reads as an empty FB name and source list, which is what rows
    // without a control block expect.
    EXPECT_EQ(p.Control ? p.Control->FB : "", r.fb);
    EXPECT_EQ(p.Control && p.Control->Sources ? *p.Control->Sources : std::vector<std::string>{},
              r.sources);
    EXPECT_EQ(p.External ? p.External->FB : "", r.xl);
    EXPECT_EQ(p.External && p.External->Sources ? *p.External->Sources : std::vector<std::string>{},
              r.xl_sources);
    EXPECT_EQ(p.Palette ? p.Palette->Prefix : "", r.prefix);
    EXPECT_EQ(p.Palette ? p.Palette->Label : "", r.label);
    EXPECT_EQ(p.Palette ? p.Palette->Category : "", r.category);
    // Colour is compared only for rows that set one; the conveyor rows leave it open.
    if (!r.color.empty()) {
      EXPECT_EQ(p.Palette ? p.Palette->Color : "", r.color);
    }
    // Authoring manifests carry no migration and must describe themselves in at most 2000 bytes.
    EXPECT_FALSE(p.Migration.has_value());
    EXPECT_FALSE(p.Description.empty());
    EXPECT_LE(p.Description.size(), 2000u);
  }
}

// Each package directory holds its manifest and the sources it lists, nothing else, and every
// directory of the tree belongs to a profile.
TEST(Library, DirectoriesHoldExactlyTheirFiles) {
  // Splits each embedded path at its last slash. For example, "classic/straight/FB_Straight.st"
  // goes under "classic/straight" as "FB_Straight.st", and a path without a slash counts as a
  // top-level file.
  std::map<std::string, std::set<std::string>> files;  // dir -> file names
  std::set<std::string> top;
  for (const base::EmbeddedFile& f : Library().Files()) {
    const std::string path(f.path);
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
      top.insert(path);
      continue;
    }
    files[path.substr(0, slash)].insert(path.substr(slash + 1));
  }
  // The only top-level file allowed is README.
  EXPECT_EQ(top, std::set<std::string>{"README"});
  const auto dirs = AllDirs();
  const std::set<std::string> known(dirs.begin(), dirs.end());
  // Any folder holding files must be a profile directory, including folders without a manifest.
  for (const auto& [dir, names] : files) EXPECT_TRUE(known.count(dir)) << "stray folder " << dir;
  for (auto& [dir, p] : Manifests()) {
    // The expected contents are the manifest plus the control and external sources. As a set, a
    // file listed in both sections counts once.
    std::set<std::string> want = {"norv-package.json"};
    if (p.Control && p.Control->Sources)
      want.insert(p.Control->Sources->begin(), p.Control->Sources->end());
    if (p.External && p.External->Sources) {
      want.insert(p.External->Sources->begin(), p.External->Sources->end());
    }
    // Every directory in Manifests() holds at least its manifest file, so files[dir] is already
    // present here.
    EXPECT_EQ(files[dir], want) << dir;
    // Checksums and file lists belong to built packages, not to the authoring manifests checked
    // here.
    EXPECT_FALSE(p.Files.has_value()) << dir;
    EXPECT_FALSE(p.Checksum.has_value()) << dir;
  }
}

// ST sources are ASCII with LF line ends and a final line feed; no file has a CR.
TEST(Library, FilesAreAsciiWithLineFeeds) {
  // Every embedded file must be non-empty, free of CR and end in LF; only .st sources also get the
  // byte check.
  for (const base::EmbeddedFile& f : Library().Files()) {
    const std::string_view d = f.data;
    EXPECT_EQ(d.find('\r'), std::string_view::npos) << f.path;
    // Asserted before d.back(), which needs a non-empty view.
    ASSERT_FALSE(d.empty()) << f.path;
    EXPECT_EQ(d.back(), '\n') << f.path;
    // Manifests and README skip the byte loop and may hold non-ASCII text, such as the curve
    // label.
    if (!f.path.ends_with(".st")) continue;
    for (size_t i = 0; i < d.size(); ++i) {
      const auto c = static_cast<unsigned char>(d[i]);
      // Accepts bytes 0x20 through 0x7F plus LF and tab. Being an ASSERT, the first offending byte
      // ends the whole test with its file and offset.
      ASSERT_TRUE(c < 0x80 && (c >= 0x20 || c == '\n' || c == '\t'))
          << f.path << " byte " << i << " is " << static_cast<int>(c);
    }
  }
}

// Copies of a shared file are byte-identical in every directory that ships it.
TEST(Library, SharedFilesAreIdenticalCopies) {
  // Each group names a file and the directories that ship a copy of it. E_ConvStep is shared by
  // the two current belts, E_BeltStep by the infeed and the classic belts.
  const std::vector<std::pair<std::string, std::vector<std::string>>> groups = {
      {"E_ConvStep.st", {"straight", "curve"}},
      {"E_BeltStep.st", {"infeed", "classic/straight", "classic/curve", "classic/infeed"}},
      {"E_BufferStep.st", {"buffer", "classic/buffer"}},
      {"E_SinkStep.st", {"sink", "classic/sink"}},
      {"E_SourceStep.st", {"source", "classic/source"}},
      {"E_WsStep.st", {"workstation", "classic/workstation"}},
  };
  int compared = 0;
  for (const auto& [file, dirs] : groups) {
    // The first directory found holding the file becomes the reference, and every later copy is
    // compared byte for byte against it.
    std::optional<std::string_view> first;
    std::string first_dir;
    for (const std::string& dir : dirs) {
      auto data = Library().Find(dir + "/" + file);
      // A missing copy is accepted only when the directory's manifest is not shipped either.
      if (!data) {
        EXPECT_FALSE(Shipped(dir)) << dir << " lacks " << file;
        continue;
      }
      if (!first) {
        first = data;
        first_dir = dir;
        continue;
      }
      // Counts actual comparisons; a group with a single copy adds nothing.
      ++compared;
      EXPECT_TRUE(*data == *first) << file << " differs between " << first_dir << " and " << dir;
    }
  }
  // The sorters' step types differ.
  auto a = Library().Find("sorter/E_SorterStep.st");
  auto b = Library().Find("classic/sorter/E_SorterStep.st");
  if (a && b) {
    EXPECT_NE(*a, *b);
  }
  // Skips, rather than passes, when no group had two shipped copies to compare.
  if (compared == 0) GTEST_SKIP() << "no component directory with a shared file is shipped yet";
}

// The member names of every manifest record.
std::set<std::string> MemberNames() {
  // Union of the JSON member names of every manifest record type, used as the whitelist in
  // CheckKeys. Because it is a union, a key valid for any record passes in any place.
  std::set<std::string> out;
  // Generic so it accepts each record's JSONFields() table, adding every key(i) in it.
  auto add = [&out](const auto& fields) {
    for (size_t i = 0; i < fields.size(); ++i) out.emplace(fields.key(i));
  };
  using namespace norvpkg;
  add(Requirement::JSONFields());
  add(Param::JSONFields());
  add(Serve::JSONFields());
  add(Control::JSONFields());
  add(External::JSONFields());
  add(Common::JSONFields());
  add(CommPort::JSONFields());
  add(KPI::JSONFields());
  add(Event::JSONFields());
  add(Monitor::JSONFields());
  add(Palette::JSONFields());
  add(Migration::JSONFields());
  add(Checksum::JSONFields());
  add(Repeat::JSONFields());
  add(PhysParam::JSONFields());
  add(Named::JSONFields());
  add(Path::JSONFields());
  add(Lane::JSONFields());
  add(Surface::JSONFields());
  add(Sensor::JSONFields());
  add(Blade::JSONFields());
  add(Diverter::JSONFields());
  add(Loader::JSONFields());
  add(Remover::JSONFields());
  add(Operator::JSONFields());
  add(Designation::JSONFields());
  add(Physical::JSONFields());
  add(Port::JSONFields());
  add(Style::JSONFields());
  add(Shape3D::JSONFields());
  add(Shapes::JSONFields());
  add(Package::JSONFields());
  return out;
}

// Walks the source document beside the same manifest written with its own member names:
// every key must be a member name byte for byte (the reader would also take "Kind"), and
// where the written form has the member, under exactly that spelling.
void CheckKeys(const base::json::Value& src, const base::json::Value* own,
               const std::set<std::string>& names, const std::string& path,
               std::vector<std::string>& bad) {
  // Arrays recurse element by element. Each is paired with the written form's element at the same
  // index when one exists; otherwise it is paired with null, which turns off the spelling check
  // below it.
  if (src.IsArray()) {
    for (size_t i = 0; i < src.Items().size(); ++i) {
      const base::json::Value* o =
          own && own->IsArray() && i < own->Items().size() ? &own->Items()[i] : nullptr;
      CheckKeys(src.Items()[i], o, names, path + "[" + std::to_string(i) + "]", bad);
    }
    return;
  }
  // Scalars end the walk; only object keys are checked.
  if (!src.IsObject()) return;
  for (const base::json::Member& m : src.Members()) {
    const std::string at = path + "." + m.key;
    // These three members are skipped together with everything beneath them, so nothing inside
    // them is checked.
    if (m.key == "shapes2d" || m.key == "files" || m.key == "renameParams") continue;
    if (!names.count(m.key)) bad.push_back(at);
    // An exact match in the written form is needed to keep pairing. A key found there only
    // case-insensitively, such as "Kind" against "kind", is reported as misspelled.
    const base::json::Value* o = own && own->IsObject() ? own->Find(m.key) : nullptr;
    if (o == nullptr && own && own->IsObject() && own->FindFold(m.key) != nullptr) {
      bad.push_back(at + " (spelled differently)");
    }
    // Recurses even when no counterpart was found; the member-name check still runs below, only
    // the spelling check stops.
    CheckKeys(m.value, o, names, at, bad);
  }
}

// Compares each source manifest with its canonical re-encoding so that keys the decoder accepted
// loosely show up as errors.
TEST(Library, ManifestKeysAreExact) {
  const auto names = MemberNames();
  for (auto& [dir, p] : Manifests()) {
    // The manifest is known to exist, since the directory came from Manifests().
    auto src = base::json::Parse(*Library().Find(dir + "/norv-package.json"));
    ASSERT_TRUE(src) << dir;
    auto own_text = norvpkg::Canonical(p);
    ASSERT_TRUE(own_text) << dir;
    auto own = base::json::Parse(*own_text);
    ASSERT_TRUE(own) << dir;
    std::vector<std::string> bad;
    CheckKeys(*src, &*own, names, "", bad);
    EXPECT_TRUE(bad.empty()) << dir << ": " << ::testing::PrintToString(bad);
  }
}

// Presence survives the canonical form: a parameter's default, minimum and maximum stay
// present when they are zero.
TEST(Library, ParameterBoundsSurviveTheCanonicalForm) {
  // Counts parameters whose default is zero so the test can prove it exercised that case.
  int zeros = 0;
  for (auto& [dir, p] : Manifests()) {
    auto text = norvpkg::Canonical(p);
    ASSERT_TRUE(text) << dir;
    auto back = norvpkg::Decode(*text);
    ASSERT_TRUE(back) << dir;
    // Index 0 holds the original's parameter lists, index 1 the lists after a canonical round
    // trip. Each side adds control first, then external, so the lists line up by position.
    std::vector<const std::vector<norvpkg::Param>*> lists[2];
    for (int i = 0; i < 2; ++i) {
      const norvpkg::Package& q = i == 0 ? p : *back;
      if (q.Control) lists[i].push_back(&q.Control->Params);
      if (q.External) lists[i].push_back(&q.External->Params);
    }
    // A section present on one side only would change the count, so the round trip must keep the
    // same sections.
    ASSERT_EQ(lists[0].size(), lists[1].size());
    for (size_t l = 0; l < lists[0].size(); ++l) {
      const auto& a = *lists[0][l];
      const auto& b = *lists[1][l];
      ASSERT_EQ(a.size(), b.size()) << dir;
      for (size_t i = 0; i < a.size(); ++i) {
        // Default, Min and Max are compared as optionals, so a zero that came back absent fails
        // here.
        EXPECT_EQ(a[i].Default, b[i].Default) << dir << " " << a[i].Name;
        EXPECT_EQ(a[i].Min, b[i].Min) << dir << " " << a[i].Name;
        EXPECT_EQ(a[i].Max, b[i].Max) << dir << " " << a[i].Name;
        if (a[i].Default && a[i].Default->Num == 0) ++zeros;
      }
    }
  }
  // At least one shipped parameter must default to zero, or the round trip above proved nothing
  // about zeros.
  EXPECT_GT(zeros, 0);
}

// "@alarm" styles need a monitor event named exactly "alarm"; loads use only "@selected" and
// "@alarm"; a designation's shape names a shape of its package.
TEST(Library, StylesAndDesignationShapes) {
  // Shape names are gathered while styles are checked; designations are checked after the loop, so
  // they see every 3D shape of the package.
  for (auto& [dir, p] : Manifests()) {
    std::set<std::string> shapes;
    if (p.Shapes && p.Shapes->Shapes3D) {
      for (const norvpkg::Shape3D& s : *p.Shapes->Shapes3D) {
        shapes.insert(s.Name);
        for (const norvpkg::Style& st : s.Style) {
          if (st.When == "@alarm") {
            bool has = false;
            if (p.Monitor) {
              // Any monitor event named exactly "alarm" satisfies an "@alarm" style; the event's
              // variable is not checked.
              for (const norvpkg::Event& e : p.Monitor->Events) has |= e.Name == "alarm";
            }
            EXPECT_TRUE(has) << dir << ": shape " << s.Name << " has an @alarm style";
          }
          // For load packages, every style condition must be "@selected" or "@alarm".
          if (p.Kind == "load") {
            EXPECT_TRUE(st.When == "@selected" || st.When == "@alarm") << dir << ": " << st.When;
          }
        }
      }
    }
    if (p.Physical) {
      for (const norvpkg::Designation& d : p.Physical->Designations) {
        // An empty shape name on a designation is allowed and not looked up.
        if (!d.Shape.empty()) {
          EXPECT_TRUE(shapes.count(d.Shape)) << dir << ": " << d.Shape;
        }
      }
    }
  }
}

// The box's four physical parameters, in order, with unit, default, range and snap.
TEST(Library, BoxParameters) {
  auto data = Library().Find("box/norv-package.json");
  ASSERT_TRUE(data);
  auto p = norvpkg::Decode(*data);
  ASSERT_TRUE(p && p->Physical && p->Physical->Params);
  struct Want {
    std::string name, unit;
    double def, min, max, snap;
  };
  const Want want[] = {{"length", "mm", 400, 200, 600, 10},
                       {"width", "mm", 300, 150, 450, 10},
                       {"height", "mm", 250, 50, 600, 10},
                       {"mass", "kg", 2, 0.1, 30, 0}};
  const auto& params = *p->Physical->Params;
  ASSERT_EQ(params.size(), std::size(want));
  for (size_t i = 0; i < params.size(); ++i) {
    EXPECT_EQ(params[i].Name, want[i].name);
    EXPECT_EQ(params[i].Unit, want[i].unit);
    EXPECT_EQ(params[i].Default, want[i].def);
    ASSERT_TRUE(params[i].Min.has_value());
    // Min is compared by its text against the text norvpkg::N gives the same number, so a value
    // such as 0.1 must be written in N's form; the other bounds are compared by value.
    EXPECT_EQ(params[i].Min->Text, norvpkg::N(want[i].min).Text);
    EXPECT_EQ(params[i].Max, want[i].max);
    EXPECT_EQ(params[i].Snap, want[i].snap);
  }
}

// The warehouse control system's parameters and KPIs, and the fire door's parameters and
// styles (the beacon follows bClosing, the leaf bOpen).
TEST(Library, WcsAndDoorManifests) {
  // unit defaults to empty for unitless parameters; min and max are optional because the online
  // switch has neither.
  struct P {
    std::string name, source;
    double def;
    std::optional<double> min, max;
    std::string label, unit = {};
  };
  const std::vector<P> wcs = {
      {"nDests", "field:destinations", 3, 1, 8, "Destinations per sorter"},
      {"wDestMask", "field:destMask", 255, 0, 255, "Enabled destinations (bit n = drop n+1)"},
      {"rErrorRate", "field:errorRate", 10, 0, 100, "Wrong orders (missort rate)", "%"},
      {"nSeed", "field:seed", 20260925, 0, 4294967295.0, "Seed"},
      {"nMaxPasses", "field:maxPasses", 3, 1, 99, "Max passes"},
      {"nRejectDrop", "field:rejectDrop", -1, -1, 7, "Reject drop (0-based, -1 = none)"},
      {"nRoute1From", "field:route1From", 0, 0, 2147483647, "Route 1: first load ID"},
      {"nRoute1To", "field:route1To", 0, 0, 2147483647, "Route 1: last load ID"},
      {"nRoute1Dest", "field:route1Dest", 0, 0, 8, "Route 1: drop (0 = unused)"},
      {"nRoute2From", "field:route2From", 0, 0, 2147483647, "Route 2: first load ID"},
      {"nRoute2To", "field:route2To", 0, 0, 2147483647, "Route 2: last load ID"},
      {"nRoute2Dest", "field:route2Dest", 0, 0, 8, "Route 2: drop (0 = unused)"},
      {"nRoute3From", "field:route3From", 0, 0, 2147483647, "Route 3: first load ID"},
      {"nRoute3To", "field:route3To", 0, 0, 2147483647, "Route 3: last load ID"},
      {"nRoute3Dest", "field:route3Dest", 0, 0, 8, "Route 3: drop (0 = unused)"},
      {"bOnline", "field:online", 1, std::nullopt, std::nullopt,
       "Online (off: no orders, loads go to the sorter's end)"},
  };
  const std::vector<P> door = {
      {"tCycle", "field:cycle", 60, 1, 86400, "Drill every (s)", "s"},
      {"tClosed", "field:closed", 10, 1, 86400, "Closed for (s)", "s"},
  };
  // Decodes one package and compares its external parameters in order. Only bOnline may carry a
  // boolean default; every other default must be numeric.
  auto check = [](const std::string& dir, const std::vector<P>& want) {
    auto p = norvpkg::Decode(*Library().Find(dir + "/norv-package.json"));
    ASSERT_TRUE(p && p->External) << dir;
    const auto& got = p->External->Params;
    ASSERT_EQ(got.size(), want.size()) << dir;
    for (size_t i = 0; i < want.size(); ++i) {
      SCOPED_TRACE(dir + " " + want[i].name);
      EXPECT_EQ(got[i].Name, want[i].name);
      EXPECT_EQ(got[i].Source, want[i].source);
      EXPECT_EQ(got[i].Unit, want[i].unit);
      ASSERT_TRUE(got[i].Default.has_value());
      EXPECT_EQ(got[i].Default->Num, want[i].def);
      EXPECT_EQ(got[i].Default->IsBool, want[i].name == "bOnline");
      EXPECT_EQ(got[i].Min, want[i].min);
      EXPECT_EQ(got[i].Max, want[i].max);
      EXPECT_EQ(got[i].Label, want[i].label);
    }
  };
  check("wcs", wcs);
  check("door", door);

  // The serve mapping ties the "wcs" port to the astReq and astOrder arrays, whose declared types
  // BlockDeclarations checks as ARRAY[0..7].
  auto w = norvpkg::Decode(*Library().Find("wcs/norv-package.json"));
  ASSERT_TRUE(w && w->Monitor && w->External && w->External->Serve);
  EXPECT_EQ(w->External->Serve->Port, "wcs");
  EXPECT_EQ(w->External->Serve->Req, "astReq");
  EXPECT_EQ(w->External->Serve->Order, "astOrder");
  std::vector<std::string> kpis;
  // Each KPI is flattened to "name=var:agg"; all aggregate with sum, in the order listed.
  for (const norvpkg::KPI& k : w->Monitor->KPIs) kpis.push_back(k.Name + "=" + k.Var + ":" + k.Agg);
  const std::vector<std::string> want_kpis = {
      "wcsRequests=nRequests:sum", "errored=nErrored:sum", "rejected=nRejected:sum",
      "maxPassLoads=nMaxPassLoads:sum", "byTable=nByTable:sum"};
  EXPECT_EQ(kpis, want_kpis);
  // The WCS is pure logic: no physical section, no shapes and no ports.
  EXPECT_FALSE(w->Physical.has_value());
  EXPECT_FALSE(w->Shapes.has_value());
  EXPECT_TRUE(w->Ports.empty());

  auto d = norvpkg::Decode(*Library().Find("door/norv-package.json"));
  ASSERT_TRUE(d && d->Shapes && d->Shapes->Shapes3D);
  std::map<std::string, std::string> styles;
  for (const norvpkg::Shape3D& sh : *d->Shapes->Shapes3D) {
    // Concatenates each shape's style conditions. A single entry per shape, as expected, means one
    // style per shape: the leaf driven by xl.bOpen and the beacon by xl.bClosing.
    for (const norvpkg::Style& st : sh.Style) styles[sh.Name] += st.When;
  }
  const std::map<std::string, std::string> want_styles = {{"leaf", "xl.bOpen"},
                                                          {"beacon", "xl.bClosing"}};
  EXPECT_EQ(styles, want_styles);
}

// The interface structures, member by member in declaration order; V3 keeps every V2 member
// with its type.
TEST(Library, InterfaceStructures) {
  using Members = std::vector<std::pair<std::string, std::string>>;
  // V2 members in declaration order; each V3 structure is its V2 list with one member appended at
  // the end.
  const Members down2 = {
      {"bReq", "BOOL"}, {"bLoadPresent", "BOOL"}, {"nLoadId", "DINT"}, {"rLoadLength", "REAL"}};
  const Members up2 = {{"bReady", "BOOL"},
                       {"bGrant", "BOOL"},
                       {"bBusy", "BOOL"},
                       {"bFault", "BOOL"},
                       {"bRun", "BOOL"}};
  // Takes the list by value and returns it with one member added, leaving down2 and up2 intact for
  // the V2 expectations.
  auto plus = [](Members m, std::pair<std::string, std::string> more) {
    m.push_back(std::move(more));
    return m;
  };
  const std::map<std::string, Members> want = {
      {"ST_HandshakeDown_V2", down2},
      {"ST_HandshakeUp_V2", up2},
      {"ST_HandshakeDown_V3", plus(down2, {"bTransferHold", "BOOL"})},
      {"ST_HandshakeUp_V3", plus(up2, {"rSpeed", "REAL"})},
      {"ST_CommonIn_V1",
       {{"bClk1Hz", "BOOL"},
        {"bClk2Hz", "BOOL"},
        {"bReset", "BOOL"},
        {"bStart", "BOOL"},
        {"bStop", "BOOL"},
        {"bEStopOk", "BOOL"},
        {"nMode", "INT"}}},
      {"ST_CommonOut_V1",
       {{"bRunning", "BOOL"},
        {"bFault", "BOOL"},
        {"bReady", "BOOL"},
        {"bAttention", "BOOL"},
        {"nAlarmCode", "INT"}}},
      {"ST_WcsRequest_V1", {{"nSeq", "UDINT"}, {"nLoadId", "DINT"}, {"nScanner", "INT"}}},
      {"ST_WcsOrder_V1", {{"nSeq", "UDINT"}, {"nDest", "INT"}, {"bOnline", "BOOL"}}},
  };
  // Interface packages are looked up in the default part first and in the classic part second, so
  // a structure shipped by either one is found.
  auto classic = ImportDirs(testing::kClassicPart);
  ASSERT_TRUE(classic) << Message(classic.error());
  for (const auto& [name, members] : want) {
    auto pkg = DefaultPart().Get(name);
    if (pkg == nullptr) pkg = classic->Get(name);
    ASSERT_NE(pkg, nullptr) << name;
    ASSERT_NE(pkg->Iface, nullptr) << name;
    EXPECT_EQ(pkg->Iface->Name, name);
    Members got;
    // Field names are paired with their type's printed form, such as "REAL" or "UDINT", and
    // compared in declaration order.
    for (const st::Field& f : pkg->Iface->Fields) got.emplace_back(f.Name, f.Type->String());
    EXPECT_EQ(got, members) << name;
    // Each interface unit declares exactly its own structure and no program units.
    EXPECT_EQ(pkg->Unit->Types(), std::vector<std::string>{name});
    EXPECT_TRUE(pkg->Unit->POUs().empty()) << name;
  }
}

// The std library package is a unit with no function block of its own.
TEST(Library, StdLibraryUnit) {
  auto pkg = DefaultPart().Get("ujo-std");
  ASSERT_NE(pkg, nullptr);
  ASSERT_NE(pkg->Unit, nullptr);
  EXPECT_EQ(pkg->FB, nullptr);
  // The expected list is in byte order and mixes the standard timers, counters and edge blocks
  // with the package's four own blocks.
  const std::vector<std::string> pous = {"CTD",        "CTU",       "FB_AccZone", "FB_AlarmLatch",
                                         "FB_IdTable", "FB_Rand32", "F_TRIG",     "R_TRIG",
                                         "TOF",        "TON",       "TP"};
  EXPECT_EQ(pkg->Unit->POUs(), pous);
  struct Enum {
    std::string name;
    std::vector<std::string> names;
    std::vector<int64_t> values;
  };
  // Enum values are checked explicitly because they are not consecutive, for example E_Alarm's
  // MAX_PASSES at 10.
  const Enum enums[] = {{"E_Alarm", {"NONE", "JAM", "MAX_PASSES"}, {0, 1, 10}},
                        {"E_ZoneStep", {"RUN", "HOLD"}, {10, 20}}};
  for (const Enum& e : enums) {
    const st::Type* t = pkg->Unit->Type(e.name);
    ASSERT_TRUE(t != nullptr && t->Enum != nullptr) << e.name;
    EXPECT_EQ(t->Enum->Names, e.names);
    EXPECT_EQ(t->Enum->Values, e.values);
  }
}

// The declared variables of the shipped blocks: section, type and initial value.
TEST(Library, BlockDeclarations) {
  // One declared variable: its package, block (empty for the logic-only packages), path, section,
  // type and initial value as a number.
  struct Decl {
    std::string pkg, pou, path, section, type;
    double initial;
  };
  const std::string in = "VAR_INPUT", out = "VAR_OUTPUT", var = "VAR";
  const Decl decls[] = {
      {"ujo-std", "FB_AccZone", "bEye", in, "BOOL", 0},
      {"ujo-std", "FB_AccZone", "bDownFree", in, "BOOL", 0},
      {"ujo-std", "FB_AccZone", "bDownRun", in, "BOOL", 0},
      {"ujo-std", "FB_AccZone", "bMotor", out, "BOOL", 1},
      {"ujo-std", "FB_AccZone", "eStep", var, "E_ZoneStep", 10},
      {"ujo-std", "FB_AlarmLatch", "bSet", in, "BOOL", 0},
      {"ujo-std", "FB_AlarmLatch", "nCode", in, "E_Alarm", 0},
      {"ujo-std", "FB_AlarmLatch", "bReset", in, "BOOL", 0},
      {"ujo-std", "FB_AlarmLatch", "bAlarm", out, "BOOL", 0},
      {"ujo-std", "FB_AlarmLatch", "nAlarmCode", out, "INT", 0},
      {"ujo-std", "FB_IdTable", "nId", in, "DINT", 0},
      {"ujo-std", "FB_IdTable", "bStore", in, "BOOL", 0},
      {"ujo-std", "FB_IdTable", "nValueIn", in, "DINT", 0},
      {"ujo-std", "FB_IdTable", "bFound", out, "BOOL", 0},
      {"ujo-std", "FB_IdTable", "nValue", out, "DINT", 0},
      {"ujo-std", "FB_IdTable", "anId[63]", var, "DINT", 0},
      {"ujo-std", "FB_IdTable", "anValue[0]", var, "DINT", 0},
      {"ujo-std", "FB_IdTable", "nNext", var, "INT", 0},
      {"ujo-std", "FB_Rand32", "bSeed", in, "BOOL", 0},
      {"ujo-std", "FB_Rand32", "nSeed", in, "UDINT", 0},
      {"ujo-std", "FB_Rand32", "bDraw", in, "BOOL", 0},
      {"ujo-std", "FB_Rand32", "nValue", out, "UDINT", 0},
      {"ujo-std", "FB_Rand32", "rU", out, "LREAL", 0},
      {"ujo-std", "FB_Rand32", "nA", var, "ULINT", 0},
      {"FireDoor", "", "tCycle", in, "TIME", 60000},
      {"FireDoor", "", "tClosed", in, "TIME", 10000},
      {"FireDoor", "", "bOpen", out, "BOOL", 0},
      {"FireDoor", "", "bClosing", out, "BOOL", 0},
      {"FireDoor", "", "nDrills", out, "DINT", 0},
      {"WCS", "", "astReq[7].nSeq", in, "UDINT", 0},
      {"WCS", "", "astReq[0].nLoadId", in, "DINT", 0},
      {"WCS", "", "nDests", in, "INT", 3},
      {"WCS", "", "wDestMask", in, "WORD", 255},
      {"WCS", "", "rErrorRate", in, "LREAL", 10},
      {"WCS", "", "nSeed", in, "UDINT", 20260925},
      {"WCS", "", "nMaxPasses", in, "INT", 3},
      {"WCS", "", "nRejectDrop", in, "INT", -1},
      {"WCS", "", "nRoute1From", in, "DINT", 0},
      {"WCS", "", "nRoute2To", in, "DINT", 0},
      {"WCS", "", "nRoute3Dest", in, "INT", 0},
      {"WCS", "", "bOnline", in, "BOOL", 1},
      {"WCS", "", "astOrder[7].nDest", out, "INT", 0},
      {"WCS", "", "astOrder[0].bOnline", out, "BOOL", 0},
      {"WCS", "", "nRequests", out, "DINT", 0},
      {"WCS", "", "nErrored", out, "DINT", 0},
      {"WCS", "", "nRejected", out, "DINT", 0},
      {"WCS", "", "nMaxPassLoads", out, "DINT", 0},
      {"WCS", "", "nByTable", out, "DINT", 0},
  };
  // Each row builds its own Rig, so every initial value is read fresh and no earlier row's writes
  // can affect it.
  for (const Decl& d : decls) {
    testing::Rig rig(DefaultPart(), d.pkg, d.pou);
    ASSERT_TRUE(rig.ok()) << d.pkg << " " << d.pou;
    const std::string what = d.pkg + " " + d.pou + " " + d.path;
    // Paths may index arrays and name members. "astReq[7].nSeq" reaches the last element of the
    // 0..7 array, and "anId[63]" reaches index 63 of the ID table.
    const st::Ref& r = rig.Ref(d.path);
    ASSERT_NE(r.Type, nullptr) << what;
    EXPECT_EQ(st::SectionName(r.Section()), d.section) << what;
    EXPECT_EQ(r.Type->String(), d.type) << what;
    // Initial values are compared as numbers: TRUE reads 1 and TIME reads milliseconds. For
    // example, tCycle's manifest default of 60 s appears here as 60000.
    EXPECT_EQ(rig.Number(d.path), d.initial) << what;
  }
  auto wcs = DefaultPart().Get("WCS");
  ASSERT_NE(wcs, nullptr);
  ASSERT_NE(wcs->XL, nullptr);
  // Array types print as "ARRAY[lo..hi] OF element".
  EXPECT_EQ(wcs->XL->Var("astReq")->Type->String(), "ARRAY[0..7] OF ST_WcsRequest_V1");
  EXPECT_EQ(wcs->XL->Var("astOrder")->Type->String(), "ARRAY[0..7] OF ST_WcsOrder_V1");
  EXPECT_EQ(wcs->XL->Var("afbPass")->Type->String(), "ARRAY[0..7] OF FB_IdTable");
  // The WCS has external logic only, while the fire door's FB and XL are the same block.
  EXPECT_EQ(wcs->FB, nullptr);
  auto door = DefaultPart().Get("FireDoor");
  ASSERT_NE(door, nullptr);
  EXPECT_EQ(door->FB, door->XL);
}

}  // namespace
}  // namespace norv::norvlib

namespace norv::norvlib {
namespace {

// The declared interface of the conveying blocks: section, type and initial value of every
// variable the rest of the program and the manifests rely on, one "section|name|type|initial"
// per line (no initial for structures, arrays and blocks).
TEST(Library, ConveyingBlockDeclarations) {
  // One declaration per line as "section|name|type|initial", parsed below. Structures, arrays and
  // block instances have no fourth field. Every line, including the last, must end in a newline
  // for the split to find its end.
  const std::string conveyor = R"(VAR_INPUT|bInEye|BOOL|0
VAR_INPUT|stIn|ST_HandshakeDown_V3
VAR_INPUT|stFromNext|ST_HandshakeUp_V3
VAR_INPUT|stCommon|ST_CommonIn_V1
VAR_INPUT|rLength|REAL|0
VAR_INPUT|rSpeed|REAL|0
VAR_INPUT|rInEyePos|REAL|100
VAR_INPUT|rMaxLoadLen|REAL|0
VAR_INPUT|rMinGap|REAL|100
VAR_INPUT|bLookAhead|BOOL|0
VAR_OUTPUT|stStatus|ST_CommonOut_V1
VAR_OUTPUT|bMotorRun|BOOL|0
VAR_OUTPUT|stOut|ST_HandshakeDown_V3
VAR_OUTPUT|stToPrev|ST_HandshakeUp_V3
VAR_OUTPUT|bRelease|BOOL|0
VAR_OUTPUT|bHeld|BOOL|0
VAR_OUTPUT|bStraddleWait|BOOL|0
VAR_OUTPUT|bXferWait|BOOL|0
VAR_OUTPUT|bHoldsNext|BOOL|0
VAR_OUTPUT|rSlip|REAL|0
VAR_OUTPUT|bSlipKnown|BOOL|0
VAR_OUTPUT|bBlocked|BOOL|0
VAR_OUTPUT|bAlarm|BOOL|0
VAR_OUTPUT|nAlarmCode|INT|0
VAR_OUTPUT|nLoads|INT|0
VAR_OUTPUT|rLeadFront|REAL|0
VAR_OUTPUT|wStatus|WORD|0
VAR|bReset|BOOL|0
VAR|eStep|E_ConvStep|0
VAR|bBooked|BOOL|0
VAR|bArrived|BOOL|0
VAR|rXferT|REAL|0
VAR|rXferMax|REAL|10
VAR|bRelLatch|BOOL|0
VAR|bGrantUsed|BOOL|0
VAR|rTravel|REAL|0
VAR|rOdo|REAL|0
VAR|nInId|DINT|0
VAR|anLoadId|ARRAY[0..31] OF DINT
VAR|arLoadLen|ARRAY[0..31] OF REAL
VAR|arFront|ARRAY[0..31] OF REAL
VAR|fbRtInEye|R_TRIG
VAR|fbFtInEye|F_TRIG
VAR|fbClock|TON
VAR|tLast|TIME|0
VAR|fbTonJam|TON
VAR|fbAlarm|FB_AlarmLatch
VAR CONSTANT|T_JAM|TIME|60000
VAR CONSTANT|T_CLOCK|TIME|3600000
VAR CONSTANT|MAX_LOADS|INT|32
VAR CONSTANT|ODO_REBASE|REAL|1000000
VAR CONSTANT|SLIP_MARGIN|REAL|1.25
VAR CONSTANT|STOP_MARGIN|REAL|20
VAR CONSTANT|X_LOOK|REAL|100
)";
  // Present only on the straight, where it is appended to the shared conveyor list; the curve is
  // checked below to lack both.
  const std::string straight_only = R"(VAR|fbTonEye|TON
VAR CONSTANT|T_EYE_JAM|TIME|10000
)";
  // Declarations of the source block, which has no inbound handshake.
  const std::string source = R"(VAR_INPUT|bInEye|BOOL|0
VAR_INPUT|nScanId|DINT|0
VAR_INPUT|stFromNext|ST_HandshakeUp_V3
VAR_INPUT|stCommon|ST_CommonIn_V1
VAR_INPUT|rLength|REAL|0
VAR_INPUT|rSpeed|REAL|0
VAR_INPUT|rLoadLength|REAL|0
VAR_INPUT|rInEyePos|REAL|100
VAR_OUTPUT|stStatus|ST_CommonOut_V1
VAR_OUTPUT|bMotorRun|BOOL|0
VAR_OUTPUT|stOut|ST_HandshakeDown_V3
VAR_OUTPUT|bRelease|BOOL|0
VAR_OUTPUT|bHeld|BOOL|0
VAR_OUTPUT|bBlocked|BOOL|0
VAR_OUTPUT|bAlarm|BOOL|0
VAR_OUTPUT|nAlarmCode|INT|0
VAR_OUTPUT|rLeadFront|REAL|0
VAR_OUTPUT|wStatus|WORD|0
VAR|bReset|BOOL|0
VAR|eStep|E_SourceStep|0
VAR|nSpawned|DINT|0
VAR|fbRtInEye|R_TRIG
VAR|fbFtInEye|F_TRIG
VAR|bNewWaits|BOOL|0
VAR|rCurLen|REAL|0
VAR|nCurId|DINT|0
VAR|nCount|INT|0
VAR|bRelLatch|BOOL|0
VAR|rOdo|REAL|0
VAR|rFrontOdo|REAL|0
VAR|fbClock|TON
VAR|tLast|TIME|0
VAR|fbTonJam|TON
VAR|fbAlarm|FB_AlarmLatch
VAR CONSTANT|T_JAM|TIME|60000
VAR CONSTANT|T_CLOCK|TIME|3600000
VAR CONSTANT|STOP_MARGIN|REAL|20
)";
  // The source's external logic: spawn commands and the random size mix.
  const std::string xl_source = R"(VAR_INPUT|bFeed|BOOL|1
VAR_INPUT|bBeltBusy|BOOL|0
VAR_INPUT|tInterval|TIME|3000
VAR_INPUT|rSizeMix|LREAL|0
VAR_INPUT|nSeed|UDINT|20261008
VAR_OUTPUT|bSpawnCmd|BOOL|0
VAR_OUTPUT|bSpawnM|BOOL|0
VAR_OUTPUT|bSpawnS|BOOL|0
VAR_OUTPUT|nPlaced|DINT|0
VAR|fbTon|TON
VAR|fbRand|FB_Rand32
VAR|bStarted|BOOL|0
VAR|bFirst|BOOL|0
)";
  // Declarations of the sink block, with an eight-slot tracking table and ID checks.
  const std::string sink = R"(VAR_INPUT|bInEye|BOOL|0
VAR_INPUT|nScanId|DINT|0
VAR_INPUT|bEndEye|BOOL|0
VAR_INPUT|stIn|ST_HandshakeDown_V3
VAR_INPUT|stCommon|ST_CommonIn_V1
VAR_INPUT|rLength|REAL|0
VAR_INPUT|rSpeed|REAL|0
VAR_INPUT|rInEyePos|REAL|100
VAR_INPUT|rMaxLoadLen|REAL|0
VAR_OUTPUT|stStatus|ST_CommonOut_V1
VAR_OUTPUT|bAtEnd|BOOL|0
VAR_OUTPUT|bIdMismatch|BOOL|0
VAR_OUTPUT|nIdChecked|DINT|0
VAR_OUTPUT|nIdMismatch|DINT|0
VAR_OUTPUT|nIdUnknown|DINT|0
VAR_OUTPUT|bMotorRun|BOOL|0
VAR_OUTPUT|bXferWait|BOOL|0
VAR_OUTPUT|stToPrev|ST_HandshakeUp_V3
VAR_OUTPUT|bAlarm|BOOL|0
VAR_OUTPUT|nAlarmCode|INT|0
VAR_OUTPUT|wStatus|WORD|0
VAR|bReset|BOOL|0
VAR|eStep|E_SinkStep|0
VAR|bBookedMain|BOOL|0
VAR|bArrived|BOOL|0
VAR|rXferT|REAL|0
VAR|rXferMax|REAL|10
VAR|nOnBelt|INT|0
VAR|nCount|DINT|0
VAR|nExpId|DINT|0
VAR|rOdo|REAL|0
VAR|arFront|ARRAY[0..7] OF REAL
VAR|arLen|ARRAY[0..7] OF REAL
VAR|fbRtInEye|R_TRIG
VAR|fbFtInEye|F_TRIG
VAR|fbClock|TON
VAR|tLast|TIME|0
VAR CONSTANT|T_CLOCK|TIME|3600000
VAR CONSTANT|MAX_LOADS|INT|8
VAR CONSTANT|STOP_MARGIN|REAL|20
)";
  // The sink's external logic, which removes loads at the end eye.
  const std::string xl_sink = R"(VAR_INPUT|bEndEye|BOOL|0
VAR_INPUT|tPick|TIME|0
VAR_OUTPUT|bRemove|BOOL|0
VAR_OUTPUT|nTaken|DINT|0
VAR|fbTon|TON
)";
  // The straight's external logic for fault injection on the entry eye.
  const std::string xl_straight = R"(VAR_INPUT|bTrueEye|BOOL|0
VAR_INPUT|tEyeFaultAt|TIME|0
VAR_INPUT|tEyeFaultFor|TIME|10000
VAR_OUTPUT|bInEye|BOOL|0
VAR_OUTPUT|bEyeFault|BOOL|0
VAR|fbTonAt|TON
VAR|fbTonFor|TON
)";
  // The package to load, the block within it (empty for the external-logic lists) and the
  // declarations expected from it.
  struct Block {
    std::string pkg, pou, decls;
  };
  const Block blocks[] = {
      {"FB_Straight", "FB_Straight", conveyor + straight_only},
      {"FB_Curve", "FB_Curve", conveyor},
      {"FB_Straight", "", xl_straight},
      {"FB_Source", "FB_Source", source},
      {"FB_Source", "", xl_source},
      {"FB_Sink", "FB_Sink", sink},
      {"FB_Sink", "", xl_sink},
  };
  for (const Block& b : blocks) {
    testing::Rig rig(DefaultPart(), b.pkg, b.pou);
    ASSERT_TRUE(rig.ok()) << b.pkg << " " << b.pou;
    size_t pos = 0;
    while (pos < b.decls.size()) {
      const size_t nl = b.decls.find('\n', pos);
      std::vector<std::string> f;
      // Splits one line at each bar, with the newline ending the last field. For example,
      // "VAR_INPUT|rLength|REAL|0\n" yields {"VAR_INPUT", "rLength", "REAL", "0"}, while
      // "VAR|fbClock|TON\n" yields three fields and skips the initial check.
      for (size_t p = pos; p <= nl;) {
        const size_t bar = std::min(b.decls.find('|', p), nl);
        f.push_back(b.decls.substr(p, bar - p));
        p = bar + 1;
      }
      // Moves past the newline to the next line; the loop ends once pos passes the last newline.
      pos = nl + 1;
      const std::string what = b.pkg + " " + b.pou + " " + f[1];
      const st::Ref& r = rig.Ref(f[1]);
      ASSERT_NE(r.Type, nullptr) << what;
      EXPECT_EQ(st::SectionName(r.Section()), f[0]) << what;
      EXPECT_EQ(r.Type->String(), f[2]) << what;
      if (f.size() > 3) {
        // The initial is parsed from text with stod, so TIME constants are written in
        // milliseconds, as in T_JAM's 60000.
        EXPECT_EQ(rig.Number(f[1]), std::stod(f[3])) << what;
      }
    }
  }
  // The straight's eye-jam timer and constant must not leak into the curve.
  testing::Rig curve(DefaultPart(), "FB_Curve", "FB_Curve");
  EXPECT_EQ(curve.type().Var("fbTonEye"), nullptr);
  EXPECT_EQ(curve.type().Var("T_EYE_JAM"), nullptr);

  struct Enum {
    std::string pkg, name;
    std::vector<std::string> names;
    std::vector<int64_t> values;
  };
  // The step enums with their explicit values; the straight and the curve each ship E_ConvStep and
  // must agree.
  const Enum enums[] = {
      {"FB_Straight",
       "E_ConvStep",
       {"IDLE", "RUN", "HELD", "STRADDLE", "FAULT"},
       {0, 10, 20, 30, 90}},
      {"FB_Curve", "E_ConvStep", {"IDLE", "RUN", "HELD", "STRADDLE", "FAULT"}, {0, 10, 20, 30, 90}},
      {"FB_Source",
       "E_SourceStep",
       {"INIT", "IDLE", "RUN", "WAIT_DOWNSTREAM", "WAIT_STRADDLE"},
       {0, 5, 10, 20, 30}},
      {"FB_Sink", "E_SinkStep", {"IDLE", "RUN"}, {0, 10}},
  };
  for (const Enum& e : enums) {
    auto pkg = DefaultPart().Get(e.pkg);
    ASSERT_NE(pkg, nullptr) << e.pkg;
    const st::Type* t = pkg->Unit->Type(e.name);
    ASSERT_TRUE(t != nullptr && t->Enum != nullptr) << e.name;
    EXPECT_EQ(t->Enum->Names, e.names);
    EXPECT_EQ(t->Enum->Values, e.values);
  }
}

}  // namespace
}  // namespace norv::norvlib

namespace norv::norvlib {
namespace {

// The conveying packages' parameters, ports, devices and monitor as their lists read, one
// text per element.
TEST(Library, ConveyingManifests) {
  // Expected texts per list for one directory: control and external parameters, physical
  // parameters, ports, sensors, devices and monitor.
  struct Want {
    std::string dir;
    std::vector<std::string> params, xparams, phys, ports, sensors, devices, monitor;
  };
  // Format "name unit source", then "default min..max snap N label" when a default exists. An
  // empty unit leaves two spaces, as in bLookAhead.
  const std::vector<std::string> belt_params = {
      "rLength mm physical:length",
      "rSpeed mm/s physical:speed",
      "rInEyePos mm derived:inEyeAt",
      "rMaxLoadLen mm load:length",
      "rMinGap mm field:minGap 100 0..5000 snap 10 Minimum gap at entry",
      "bLookAhead  field:lookAhead 0 0..1 snap 1 Look-ahead (1 = request before the stop point)"};
  // The curve takes its length from the derived path length instead of a physical parameter.
  std::vector<std::string> curve_params = belt_params;
  curve_params[0] = "rLength mm derived:pathLength";
  // Port format "id dir at down up", naming the handshake variables for each direction.
  const std::vector<std::string> belt_ports = {"in in start stIn stToPrev",
                                               "out out end stOut stFromNext"};
  const std::vector<std::string> belt_monitor = {
      "kpi alarms bAlarm sum", "kpi loadsAboard nLoads sum", "event alarm bAlarm rise",
      "event transferHold bXferWait rise", "event holdsNext bHoldsNext rise"};
  const std::string speed = "speed mm/s 500 50..3000 Belt speed";
  const Want wants[] = {
      {"straight",
       belt_params,
       {"tEyeFaultAt s field:eyeFaultAt 0 0..86400 snap 0 Inject: entry eye stuck on at (s, 0 = "
        "never)",
        "tEyeFaultFor s field:eyeFaultFor 10 0..86400 snap 0 Inject: stuck for (s)"},
       {"length mm 2000 500..30000 Length", speed},
       belt_ports,
       {"photoEye inEyeAt bInEye", "photoEye inEyeAt xl.bTrueEye"},
       {"surface 0..length bMotorRun speed", "designation bInEye BG1 Entry photo-eye ",
        "designation bMotorRun MA1 Belt motor motor"},
       belt_monitor},
      {"curve",
       curve_params,
       {},
       {speed},
       belt_ports,
       {"photoEye inEyeAt bInEye"},
       {"surface 0..pathLength bMotorRun speed", "designation bInEye BG1 Entry photo-eye ",
        "designation bMotorRun MA1 Belt motor motor"},
       belt_monitor},
      {"source",
       {"rLength mm derived:pathLength", "rSpeed mm/s physical:speed", "rLoadLength mm load:length",
        "rInEyePos mm derived:inEyeAt"},
       {"tInterval s field:interval 3 0.1..3600 snap 0 Load interval (world)",
        "rSizeMix % field:sizeMix 0 0..100 snap 0 Size mix (smaller loads)",
        "nSeed  field:seed 20261008 0..4294967295 snap 0 Size seed"},
       {speed},
       {"out out end stOut stFromNext"},
       {"photoEye inEyeAt bInEye", "idScanner inEyeAt nScanId", "zone 0 xl.bBeltBusy"},
       {"surface 0..pathLength bMotorRun speed", "loader loadLength / 2 xl.bSpawnCmd Box ",
        "loader lenM / 2 xl.bSpawnM Box lenM", "loader lenS / 2 xl.bSpawnS Box lenS",
        "operator switch xl.bFeed 1 Feed (operator, external logic)",
        "designation bInEye BG1 Loading-spot photo-eye ",
        "designation nScanId BY1 ID reader at the loading spot ",
        "designation bMotorRun MA1 Belt motor motor"},
       {"kpi spawned nSpawned sum", "kpi alarms bAlarm sum", "event alarm bAlarm rise"}},
      {"sink",
       {"rLength mm derived:pathLength", "rSpeed mm/s physical:speed",
        "rInEyePos mm derived:inEyeAt", "rMaxLoadLen mm load:length"},
       {"tPick s field:pickTime 0 0..3600 snap 0 Take-off time (world)"},
       {speed},
       {"in in start stIn stToPrev"},
       {"photoEye inEyeAt bInEye", "idScanner inEyeAt nScanId", "photoEye endEyeAt bEndEye"},
       {"surface 0..pathLength bMotorRun speed", "remover endEyeAt xl.bRemove",
        "designation bInEye BG1 Entry photo-eye ",
        "designation nScanId BY1 ID reader at the entry ",
        "designation bEndEye BG2 End photo-eye (take-off point) ",
        "designation bMotorRun MA1 Belt motor "},
       {"kpi consumed nCount sum", "kpi idChecked nIdChecked sum",
        "kpi idMismatches nIdMismatch sum", "kpi idUnknown nIdUnknown sum",
        "event alarm bAlarm rise", "event idMismatch bIdMismatch rise",
        "event transferHold bXferWait rise"}},
  };
  // Whole numbers print without a fraction, so 100 reads "100" and 4294967295 still fits int64;
  // other values go through Sprintf's %v.
  auto text = [](double x) {
    return x == std::floor(x) && std::fabs(x) < 1e15 ? std::to_string(static_cast<int64_t>(x))
                                                     : base::Sprintf("%v", x);
  };
  // An absent bound prints as "-".
  auto num = [&](std::optional<double> v) { return v ? text(*v) : std::string("-"); };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.dir);
    auto p = norvpkg::Decode(*Library().Find(w.dir + "/norv-package.json"));
    ASSERT_TRUE(p && p->Control && p->Physical && p->Common);
    auto params = [&](const std::vector<norvpkg::Param>& list) {
      std::vector<std::string> out;
      for (const norvpkg::Param& q : list) {
        std::string s = q.Name + " " + q.Unit + " " + q.Source;
        if (q.Default) {
          s += " " + text(q.Default->Num) + " " + num(q.Min) + ".." + num(q.Max) + " snap " +
               text(q.Snap) + " " + q.Label;
        }
        out.push_back(s);
      }
      return out;
    };
    EXPECT_EQ(params(p->Control->Params), w.params);
    EXPECT_EQ(p->External ? params(p->External->Params) : std::vector<std::string>{}, w.xparams);
    std::vector<std::string> phys, ports, sensors, devices, monitor;
    // value() makes a physical parameter list a requirement for every conveying package.
    for (const norvpkg::PhysParam& q : p->Physical->Params.value()) {
      phys.push_back(q.Name + " " + q.Unit + " " + text(q.Default) + " " +
                     (q.Min ? q.Min->Text : "-") + ".." + num(q.Max) + " " + q.Label);
    }
    for (const norvpkg::Port& q : p->Ports) {
      ports.push_back(q.ID + " " + q.Dir + " " + q.At + " " + q.Down + " " + q.Up);
    }
    for (const norvpkg::Sensor& q : p->Physical->Sensors) {
      sensors.push_back(q.Kind + " " + (q.At ? q.At->Text : "") + " " + q.Input);
    }
    // Devices are listed by category (surfaces, loaders, removers, operators, designations), so
    // the expected order follows these loops, not the manifest's element order.
    for (const norvpkg::Surface& q : p->Physical->Surfaces) {
      devices.push_back("surface " + q.From.Text + ".." + q.To.Text + " " + q.DriveBy + " " +
                        q.Speed.Text);
    }
    for (const norvpkg::Loader& q : p->Physical->Loaders) {
      devices.push_back("loader " + q.At.Text + " " + q.SpawnOn + " " + q.Load + " " +
                        (q.Length ? q.Length->Text : ""));
    }
    for (const norvpkg::Remover& q : p->Physical->Removers) {
      devices.push_back("remover " + q.At.Text + " " + q.RemoveOn);
    }
    for (const norvpkg::Operator& q : p->Physical->Operator) {
      devices.push_back("operator " + q.Kind + " " + q.Input + " " + (q.Initial ? "1" : "0") + " " +
                        q.Label);
    }
    for (const norvpkg::Designation& q : p->Physical->Designations) {
      // An empty shape leaves a trailing space, which is why most expected designation texts end
      // in one.
      devices.push_back("designation " + q.Var + " " + q.Ref + " " + q.Label + " " + q.Shape);
    }
    if (p->Monitor) {
      for (const norvpkg::KPI& k : p->Monitor->KPIs) {
        monitor.push_back("kpi " + k.Name + " " + k.Var + " " + k.Agg);
      }
      for (const norvpkg::Event& e : p->Monitor->Events) {
        monitor.push_back("event " + e.Name + " " + e.Var + " " + e.On);
      }
    }
    EXPECT_EQ(phys, w.phys);
    EXPECT_EQ(ports, w.ports);
    EXPECT_EQ(sensors, w.sensors);
    EXPECT_EQ(devices, w.devices);
    EXPECT_EQ(monitor, w.monitor);
    // All conveying packages bind the common interface to stCommon and stStatus and are not
    // accumulating.
    EXPECT_EQ(p->Common->In, "stCommon");
    EXPECT_EQ(p->Common->Out, "stStatus");
    EXPECT_FALSE(p->Physical->Accumulating);
  }
}

}  // namespace
}  // namespace norv::norvlib

namespace norv::norvlib {
namespace {

// The named values of the conveying packages, worked out in list order by the formula
// evaluator for a few load lengths (the source's medium and small loads are 300 and 200 mm
// with a 400 mm load and never shorter than 150), and the conveyor legs: one pair per
// 1500 mm or so, spread evenly along the path.
TEST(Library, ConveyingFormulas) {
  // One package evaluated for a given load length, with the exact map of named values expected.
  struct Case {
    std::string dir;
    double load;
    std::map<std::string, double> want;
  };
  // Some lengths give non-round values, such as 443 and 295 for a 590 mm load. The map comparison
  // is exact, so the formulas must give these values to the last bit.
  const Case cases[] = {
      {"source", 400, {{"inEyeAt", 100}, {"lenM", 300}, {"lenS", 200}}},
      {"source", 200, {{"inEyeAt", 100}, {"lenM", 150}, {"lenS", 150}}},
      {"source", 590, {{"inEyeAt", 100}, {"lenM", 443}, {"lenS", 295}}},
      {"sink", 400, {{"inEyeAt", 100}, {"endEyeAt", 500}}},
      {"straight", 400, {{"inEyeAt", 100}}},
      {"curve", 400, {{"inEyeAt", 100}, {"radius", 850}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir + " " + std::to_string(c.load));
    auto p = norvpkg::Decode(*Library().Find(c.dir + "/norv-package.json"));
    ASSERT_TRUE(p && p->Physical);
    // The environment starts with the load size. Each named value is added as soon as it is
    // evaluated, so a later formula can refer to an earlier one, but not the reverse.
    std::map<std::string, double> env = {{"loadLength", c.load}, {"loadWidth", 300}};
    std::map<std::string, double> got;
    for (const norvpkg::Named& v : p->Physical->Values) {
      auto e = formula::Parse(v.F.Text);
      ASSERT_TRUE(e) << v.Name;
      auto x = e->Eval(formula::MapEnv(env));
      ASSERT_TRUE(x) << v.Name;
      env[v.Name] = *x;
      got[v.Name] = *x;
    }
    // Comparing whole maps also fails on any extra named value the package defines.
    EXPECT_EQ(got, c.want);
  }

  // Checks how the straight's left legs are counted and placed along the path.
  auto p = norvpkg::Decode(*Library().Find("straight/norv-package.json"));
  ASSERT_TRUE(p && p->Shapes && p->Shapes->Shapes3D);
  const norvpkg::Shape3D* leg = nullptr;
  for (const norvpkg::Shape3D& s : *p->Shapes->Shapes3D) {
    if (s.Name == "legLeft") leg = &s;
  }
  ASSERT_NE(leg, nullptr);
  ASSERT_TRUE(leg->Repeat && leg->At);
  struct Legs {
    double length;
    std::vector<double> at;
  };
  // The expected positions are the centres of equal segments. 4500 mm gives 4 segments of 1125, so
  // legs sit at 562.5, 1687.5 and so on; 2000 gives 2 at 500 and 1500, and 500 gives one at 250.
  for (const Legs& l :
       {Legs{500, {250}}, Legs{2000, {500, 1500}}, Legs{4500, {562.5, 1687.5, 2812.5, 3937.5}}}) {
    auto count =
        formula::Parse(leg->Repeat->Count.Text)->Eval(formula::MapEnv({{"pathLength", l.length}}));
    ASSERT_TRUE(count);
    std::vector<double> at;
    // The count is a double from the formula, and each leg's position is evaluated with its index
    // k alongside the path length.
    for (int k = 0; k < *count; ++k) {
      at.push_back(*formula::Parse(leg->At->Text)
                        ->Eval(formula::MapEnv({{"pathLength", l.length}, {"k", k}})));
    }
    EXPECT_EQ(at, l.at) << l.length;
  }
}

}  // namespace
}  // namespace norv::norvlib
