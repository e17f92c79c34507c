/*
 * Drives the project endpoints over HTTP through the ApiTest fixture, with the simulation paused
 * or running. The tests cover refusals that change nothing, readers and save answering while
 * running, save file modes and atomic replace, rev counting across save, new, load and sample,
 * name and speed rules on load, package upgrades and fallbacks, directory listing, and export
 * formats; one unit test covers SessionSpeed.
 */
#include "server/projects_api.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/json_write.h"
#include "line/speed.h"
#include "norvpkg/codec.h"
#include "project/damage_testing.h"
#include "project/project.h"
#include "server/api_fixture_testing.h"

namespace norv::server {
namespace {

namespace fs = std::filesystem;
using apitest::ApiTest;
using apitest::Parsed;

class ProjectsApiTest : public ApiTest {
 protected:
  // Records a test failure and returns an empty Project when the download does not decode, so a
  // caller never reads an empty optional.
  project::Project Download() {
    auto r = Get("/api/project/download");
    EXPECT_EQ(r.status, 200);
    auto p = project::Decode(r.body);
    EXPECT_TRUE(p.has_value());
    return p.has_value() ? *p : project::Project{};
  }
  // Puts the encoded project in as the request's "data" object, with "upgrade": true when asked.
  std::string LoadBody(const project::Project& p, bool upgrade) {
    auto text = project::Encode(p);
    EXPECT_TRUE(text.has_value());
    return "{\"data\":" + *text + (upgrade ? ",\"upgrade\":true}" : "}");
  }
  // Temporary files whose names start with ".save-"; any left behind means a save did not clean
  // up.
  std::vector<std::string> Leftovers() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) {
      if (e.path().filename().string().starts_with(".save-")) out.push_back(e.path());
    }
    return out;
  }
};

// Every refusal, paused and running, answers its status and text and changes nothing.
TEST_F(ProjectsApiTest, RefusalsChangeNothing) {
  // running starts the simulation for that request alone; reply need only be a prefix of the body.
  struct Case {
    std::string target;
    std::string body;
    bool running;
    int status;
    std::string reply;  // prefix of the whole body
  } cases[] = {
      {"/api/packages/import", "{\"files\":[]}", true, 400, "{\"error\":\"no package files\"}\n"},
      {"/api/packages/import",
       "{\"files\":[{\"name\":\"b.norvpkg\",\"data\":\"[\"}],\"apply\":true}", true, 200,
       "{\"ok\":false,\"error\":\"b.norvpkg: decode package: "},
      {"/api/project/save", "{\"name\":\"a..b\"}", true, 400,
       "{\"error\":\"project name \\\"a..b\\\": use letters, digits, space, '_', '-' or '.' (at "
       "most 64)\"}\n"},
      {"/api/project/open", "{}", false, 404, "{\"error\":\"no project command \\\"open\\\"\"}\n"},
      {"/api/project/open", "{\"nope\":1}", false, 400, "{\"error\":\"request body: "},
      {"/api/project/load", "{\"name\":\"nothere\"}", false, 404,
       "{\"error\":\"project \\\"nothere\\\": open "},
      {"/api/project/load", "{\"name\":\"../x\"}", false, 400, "{\"error\":\"project name "},
      {"/api/project/load", "{\"data\":null}", false, 400, "{\"error\":\"project format "},
      {"/api/project/load", "{\"data\":{\"format\":\"norv-project/1\",\"x\":1}}", false, 400,
       "{\"error\":\"project: "},
      {"/api/project/new", "{\"profile\":\"nope\"}", true, 400,
       "{\"error\":\"unknown package profile \\\"nope\\\" (want \\\"default\\\" or "
       "\\\"1tk11\\\")\"}\n"},
      {"/api/project/new", "{\"name\":\"-x\"}", true, 400, "{\"error\":\"project name \\\"-x\\\""},
      {"/api/project/new", "{}", true, 409,
       "{\"error\":\"the simulation is running: pause it before editing\"}\n"},
      {"/api/project/sample", "{}", true, 409, "{\"error\":\"the simulation is running"},
      {"/api/project/upgrade", "{}", true, 409, "{\"error\":\"the simulation is running"},
      {"/api/project/upgrade", "", false, 400, "{\"error\":\"request body: "},
      {"/api/edit", "{\"op\":\"delete\",\"id\":\"SNK3\",\"ops\":1}", true, 400,
       "{\"error\":\"request body: "},
      {"/api/edit", "{\"op\":\"bogus\"}", false, 400, "{\"error\":\""},
      {"/api/snap", "{\"id\":\"NOPE\"}", true, 404, "{\"error\":\"no instance \\\"NOPE\\\"\"}\n"},
      {"/api/snap", "{\"type\":\"nosuch\"}", false, 400,
       "{\"error\":\"unknown component type \\\"nosuch\\\"\"}\n"},
  };
  // A valid project file, for the load while running.
  auto saved = Post("/api/project/save", "{\"name\":\"keep\"}");
  // Saving under a name also takes that name, so the second save sets it back to "sample"; the
  // cases below compare against the project as it is after both saves.
  ASSERT_EQ(saved.status, 200) << saved.body;
  ASSERT_EQ(Post("/api/project/save", "{\"name\":\"sample\"}").status, 200);
  std::vector<Case> all(std::begin(cases), std::end(cases));
  // A project file that is a symbolic link is not followed, and the answer says so.
  fs::create_symlink("keep.norvproj", dir_ + "/linked.norvproj");
  all.push_back({"/api/project/load", "{\"name\":\"linked\"}", false, 404,
                 "{\"error\":\"project \\\"linked\\\": open " + dir_ +
                     "/linked.norvproj: is a symbolic link, not a regular file\"}\n"});
  all.push_back({"/api/project/load", "{\"name\":\"keep\"}", true, 409,
                 "{\"error\":\"the simulation is running"});
  // A real package text read from the server, applied while running: refused with 409 by the
  // running check, not by the package's content.
  all.push_back({"/api/packages/import",
                 "{\"files\":[{\"name\":\"s\",\"data\":" +
                     [&] {
                       std::string s;
                       base::json::AppendString(s, Get("/api/packages/FB_Straight").body, false);
                       return s;
                     }() +
                     "}],\"apply\":true}",
                 true, 409, "{\"error\":\"the simulation is running"});

  // Each case is checked against this body; Scan is compared only when paused, because a running
  // simulation advances it.
  const std::string before = Get("/api/project").body;
  for (const Case& c : all) {
    if (c.running) Run();
    const int64_t scan = Scan();
    auto r = Post(c.target, c.body);
    if (c.running) Pause();
    EXPECT_EQ(r.status, c.status) << c.target << " " << c.body << ": " << r.body;
    EXPECT_TRUE(r.body.starts_with(c.reply)) << c.target << " " << c.body << ": " << r.body;
    EXPECT_EQ(Get("/api/project").body, before) << c.target << " " << c.body;
    if (!c.running) {
      EXPECT_EQ(Scan(), scan) << c.target << " " << c.body;
    }
  }
  // Rev 1 shows that no refusal, and neither save, counted as a change.
  EXPECT_EQ(Rev(), 1);
}

// Readers, a save, a snap and an import without "apply" all answer while running; Rev 1 afterwards
// shows none of them changed the project.
TEST_F(ProjectsApiTest, ReadersAnswerWhileRunning) {
  Run();
  const char* gets[] = {"/api/project",          "/api/projects",
                        "/api/project/download", "/api/export/st",
                        "/api/config",           "/api/config/compare?type=curve",
                        "/api/catalog",          "/api/packages/FB_Straight"};
  for (const char* g : gets) EXPECT_EQ(Get(g).status, 200) << g;
  EXPECT_EQ(Post("/api/project/save", "{}").status, 200);
  EXPECT_EQ(Post("/api/snap", "{\"type\":\"curve\",\"x\":1,\"y\":2}").status, 200);
  std::string pkg;
  base::json::AppendString(pkg, Get("/api/packages/FB_Straight").body, false);
  auto dry = Post("/api/packages/import", "{\"files\":[{\"name\":\"s\",\"data\":" + pkg + "}]}");
  EXPECT_EQ(dry.status, 200);
  EXPECT_TRUE(dry.body.starts_with("{\"ok\":true,")) << dry.body;
  Pause();
  EXPECT_EQ(Rev(), 1);
}

// An empty name saves under the project's own name, "sample"; the directory is made 0755 and the
// file 0600, and "bytes" equals the file's size.
TEST_F(ProjectsApiTest, SaveWritesAtomicallyOwnerOnly) {
  auto r = Post("/api/project/save", "{\"name\":\"\"}");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string file = dir_ + "/sample.norvproj";
  struct stat st;
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(r.body, "{\"bytes\":" + std::to_string(st.st_size) + ",\"saved\":\"" + file + "\"}\n");
  EXPECT_TRUE(Leftovers().empty());
  // The file is what the download sends.
  std::ifstream in(file, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, Get("/api/project/download").body);

  // A folder in the way: 422, no temporary file, the name taken all the same.
  fs::create_directory(dir_ + "/x.norvproj");
  auto onto = Post("/api/project/save", "{\"name\":\"x\"}");
  // Refused with 422, yet the project has already taken the name "x".
  EXPECT_EQ(onto.status, 422) << onto.body;
  EXPECT_TRUE(Leftovers().empty());
  EXPECT_EQ(Parsed(Get("/api/project").body).Find("name")->Text(), "x");
}

// Rev trace: the delete makes 2, the load 3, new 4 (keeping seed 42 and speed 5), the load by name
// 5 and the sample 6.
TEST_F(ProjectsApiTest, SaveNewLoadRestores) {
  // Change the line, the seed and the speed, then save.
  ASSERT_EQ(Post("/api/edit", "{\"op\":\"delete\",\"id\":\"SNK3\"}").status, 200);
  project::Project p = Download();
  p.Run.Seed = 42;
  p.Run.Speed = 5;
  ASSERT_EQ(Post("/api/project/load", LoadBody(p, false)).status, 200);
  const std::string saved = Get("/api/project").body;
  ASSERT_EQ(Post("/api/project/save", "{\"name\":\"line 2\"}").status, 200);

  auto fresh = Post("/api/project/new", "{}");
  ASSERT_EQ(fresh.status, 200) << fresh.body;
  EXPECT_EQ(fresh.body,
            "{\"name\":\"untitled\",\"rev\":4,\"layout\":{\"instances\":null},\"errors\":[],"
            "\"seed\":42,\"speed\":5}\n");

  auto loaded = Post("/api/project/load", "{\"name\":\"line 2\"}");
  ASSERT_EQ(loaded.status, 200) << loaded.body;
  std::string want = saved;
  want.replace(want.find("\"rev\":3"), 7, "\"rev\":5");
  want.replace(want.find("\"name\":\"sample\""), 15, "\"name\":\"line 2\"");
  EXPECT_EQ(loaded.body, want);
  // A load starts the scan count from 0.
  EXPECT_EQ(Scan(), 0);

  // The sample again, on the other profile's packages.
  auto sample = Post("/api/project/sample", "{\"name\":\"s\"}");
  ASSERT_EQ(sample.status, 200) << sample.body;
  EXPECT_TRUE(sample.body.starts_with("{\"name\":\"s\",\"rev\":6,")) << sample.body;
}

// Speed 3 is not a session speed, so it loads as 1 (see SessionSpeeds); rev 2 is the first change.
TEST_F(ProjectsApiTest, LoadTakesTheFilesNameAndAKnownSpeed) {
  project::Project p = Download();
  p.Name = "Line 1 (A)";
  p.Run.Seed = 7;
  p.Run.Speed = 3;
  auto r = Post("/api/project/load", LoadBody(p, false) + "");
  ASSERT_EQ(r.status, 200) << r.body;
  base::json::Value v = Parsed(r.body);
  EXPECT_EQ(v.Find("name")->Text(), "Line 1 (A)");
  EXPECT_EQ(v.Find("seed")->Text(), "7");
  EXPECT_EQ(v.Find("speed")->Text(), "1");
  EXPECT_EQ(v.Find("upgraded"), nullptr);
  EXPECT_EQ(v.Find("rev")->Text(), "2");
  auto d = Get("/api/project/download");
  EXPECT_EQ(d.Header("content-disposition"), "attachment; filename=\"Line_1__A_.norvproj\"");
  EXPECT_EQ(d.Header("content-type"), "application/json");
  // Its name does not pass the rule: saving under it is refused.
  EXPECT_EQ(Post("/api/project/save", "{}").status, 400);

  // A file's inner name wins over its file name.
  p.Name = "b";
  auto text = project::Encode(p);
  fs::create_directories(dir_);
  // The file is named a, but the name stored inside it is b.
  std::ofstream(dir_ + "/a.norvproj", std::ios::binary) << *text;
  auto byname = Post("/api/project/load", "{\"name\":\"a\"}");
  ASSERT_EQ(byname.status, 200) << byname.body;
  EXPECT_EQ(Parsed(byname.body).Find("name")->Text(), "b");
}

TEST_F(ProjectsApiTest, UpgradeOlderPackages) {
  project::Project p = Download();
  // The project's straight is an older version.
  for (auto& pkg : p.Packages) {
    // Only the straight package is made older, with a fresh checksum so it is still intact.
    if (pkg->Name != "FB_Straight") continue;
    norvpkg::Package older = *pkg;
    older.Version = "4.2.0";
    older.Checksum.reset();
    older.Checksum = norvpkg::Checksum{"sha256", *norvpkg::ComputeChecksum(older)};
    pkg = std::make_shared<const norvpkg::Package>(std::move(older));
  }
  // With "upgrade": true the reply lists each package it brought to the shipped version.
  auto up = Post("/api/project/load", LoadBody(p, true));
  ASSERT_EQ(up.status, 200) << up.body;
  EXPECT_TRUE(up.body.ends_with(",\"upgraded\":[\"FB_Straight 4.2.0 \xe2\x86\x92 4.3.0\"]}\n"))
      << up.body.substr(up.body.size() - 200);
  // Without the flag it loads as it is.
  auto as_is = Post("/api/project/load", LoadBody(p, false));
  ASSERT_EQ(as_is.status, 200);
  EXPECT_EQ(Parsed(as_is.body).Find("upgraded"), nullptr);

  // A broken checksum: its own packages fail, so it upgrades by itself.
  for (auto& pkg : p.Packages) {
    if (pkg->Name != "FB_Straight") continue;
    norvpkg::Package broken = *pkg;
    // A checksum of 64 zeros no longer matches, so the project's packages fail and it loads on the
    // shipped default ones; the fallback message comes first, then the upgrade it implies.
    broken.Checksum->Value = std::string(64, '0');
    pkg = std::make_shared<const norvpkg::Package>(std::move(broken));
  }
  auto self = Post("/api/project/load", LoadBody(p, false));
  ASSERT_EQ(self.status, 200) << self.body;
  EXPECT_TRUE(self.body.ends_with(
      ",\"upgraded\":[\"project packages: FB_Straight: checksum mismatch (content changed after "
      "packing?); running on the shipped \\\"default\\\" packages instead\",\"FB_Straight 4.2.0 "
      "\xe2\x86\x92 4.3.0\"]}\n"))
      << self.body.substr(self.body.size() - 200);

  // The current project has nothing to upgrade.
  auto current = Post("/api/project/upgrade", "{}");
  ASSERT_EQ(current.status, 200) << current.body;
  EXPECT_EQ(Parsed(current.body).Find("upgraded"), nullptr);
}

// A project whose own packages fail loads on the shipped ones and "upgraded" says so first,
// with the catalog's error; an intact project loads without "upgraded".
TEST_F(ProjectsApiTest, LoadOnTheShippedPackagesSaysWhy) {
  using project::testing::Damage;
  const project::Project p = Download();
  struct Case {
    Damage damage;
    std::string upgraded;  // the reply's end from "upgraded" on; empty: no "upgraded"
  } cases[] = {
      {Damage::kChangedSource,
       ",\"upgraded\":[\"project packages: FB_Straight: checksum mismatch (content changed after "
       "packing?); running on the shipped \\\"default\\\" packages instead\"]}\n"},
      {Damage::kMissingFile,
       ",\"upgraded\":[\"project packages: package FB_Straight: source E_ConvStep.st missing from "
       "files; running on the shipped \\\"default\\\" packages instead\"]}\n"},
      {Damage::kNone, ""},
  };
  for (const Case& c : cases) {
    auto r = Post("/api/project/load", LoadBody(project::testing::Damaged(p, c.damage), false));
    ASSERT_EQ(r.status, 200) << r.body;
    // Takes the reply from "upgraded" to its end, or empty when the key is missing.
    size_t at = r.body.find(",\"upgraded\":");
    EXPECT_EQ(at == std::string::npos ? "" : r.body.substr(at), c.upgraded);
  }
}

TEST_F(ProjectsApiTest, ListsTheDirectory) {
  // A directory that does not exist yet lists as no projects.
  EXPECT_EQ(Get("/api/projects").body, "{\"dir\":\"" + dir_ + "\",\"projects\":[]}\n");
  fs::create_directories(dir_);
  // Only regular files ending .norvproj or .ujoproj count; e is listed once although both of its
  // files exist, and d.norvproj, a folder, is left out.
  for (std::string n :
       {"a.norvproj", "a b.norvproj", "b.ujoproj", "e.norvproj", "e.ujoproj", "c.txt"}) {
    std::ofstream(dir_ + "/" + n) << "12";
  }
  fs::create_directory(dir_ + "/d.norvproj");
  base::json::Value v = Parsed(Get("/api/projects").body);
  std::vector<std::string> names;
  for (const auto& e : v.Find("projects")->Items()) names.push_back(e.Find("name")->Text());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "a b", "b", "e"}));
}

TEST_F(ProjectsApiTest, ExportDownloads) {
  auto zip = Get("/api/export/st");
  ASSERT_EQ(zip.status, 200) << zip.body;
  EXPECT_EQ(zip.Header("content-type"), "application/zip");
  EXPECT_EQ(zip.Header("content-disposition"), "attachment; filename=\"sample-st.zip\"");
  EXPECT_TRUE(zip.body.starts_with("PK"));
  // Repeated exports are byte-identical, and the format value is case-sensitive: PLCOPEN and zip
  // both give the zip.
  EXPECT_EQ(Get("/api/export/st").body, zip.body);
  EXPECT_EQ(Get("/api/export/st?format=PLCOPEN").body, zip.body);
  EXPECT_EQ(Get("/api/export/st?format=zip").body, zip.body);

  auto xml = Get("/api/export/st?format=plcopen");
  ASSERT_EQ(xml.status, 200);
  EXPECT_EQ(xml.Header("content-type"), "application/xml");
  EXPECT_EQ(xml.Header("content-disposition"), "attachment; filename=\"sample-plcopen.xml\"");
  // The stamp and the version string come from the server's configured clock and version.
  EXPECT_NE(xml.body.find("2026-03-14T09:26:53"), std::string::npos);
  EXPECT_NE(xml.body.find("1Vm8.3 / 0.8.3"), std::string::npos);
}

TEST(ProjectsApiUnitTest, SessionSpeeds) {
  struct Case {
    double in, out;
  } cases[] = {{1, 1}, {2, 2}, {5, 5}, {10, 10}, {0, 0}, {3, 1}, {-1, 1}, {0.5, 1}, {100, 1}};
  for (const Case& c : cases) EXPECT_EQ(line::SessionSpeed(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace norv::server
