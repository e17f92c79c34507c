/*
 * Exercises the catalog and package endpoints through the fixture's real HTTP server. It covers
 * the catalog listing's order and cross references, a package's canonical round trip and its
 * export, and imports as a dry run, as an applied upgrade and as refused batches. ImportBody
 * writes request bodies by hand. Fetch and Text turn a served package into an edited one that
 * decodes again. Every refused or dry-run import is checked to leave the project, the catalog and
 * the revision as they were.
 */
#include "server/catalog_api.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "base/json_write.h"
#include "norvpkg/codec.h"
#include "server/api_fixture_testing.h"

namespace norv::server {
namespace {

using apitest::ApiTest;
using apitest::Parsed;

// The import request of the given files.
std::string ImportBody(const std::vector<std::pair<std::string, std::string>>& files, bool apply) {
  // Names and data go through AppendString, so manifest text with quotes and newlines stays valid
  // JSON. "apply" is written only when true, so a dry run relies on the field's default of false.
  std::string out = "{\"files\":[";
  for (size_t i = 0; i < files.size(); ++i) {
    if (i > 0) out += ",";
    out += "{\"name\":";
    base::json::AppendString(out, files[i].first, false);
    out += ",\"data\":";
    base::json::AppendString(out, files[i].second, false);
    out += "}";
  }
  out += apply ? "],\"apply\":true}" : "]}";
  return out;
}

// A package of the session changed by edit, with its checksum made right again.
class CatalogApiTest : public ApiTest {
 protected:
  // On failure this returns an empty Package after recording the failure, so later steps still run
  // but the test is already failed.
  norvpkg::Package Fetch(const std::string& name) {
    auto r = Get("/api/packages/" + name);
    EXPECT_EQ(r.status, 200) << r.body;
    auto p = norvpkg::Decode(r.body);
    EXPECT_TRUE(p.has_value());
    return p.has_value() ? *p : norvpkg::Package{};
  }
  // The package is taken by value, so the caller's copy keeps its checksum. The checksum is
  // cleared before the sum is computed, then set as sha256, and Canonical gives the bytes that are
  // sent.
  std::string Text(norvpkg::Package p) {
    p.Checksum.reset();
    auto sum = norvpkg::ComputeChecksum(p);
    EXPECT_TRUE(sum.has_value());
    p.Checksum = norvpkg::Checksum{"sha256", *sum};
    auto text = norvpkg::Canonical(p);
    EXPECT_TRUE(text.has_value());
    return *text;
  }
};

TEST_F(CatalogApiTest, CatalogOfTheSample) {
  auto r = Get("/api/catalog");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("content-type"), "application/json");
  EXPECT_EQ(r.Header("cache-control"), "no-store");
  // The catalog body ends in "]\n", while a single package (checked below) has no trailing
  // newline.
  ASSERT_TRUE(r.body.ends_with("]\n"));
  base::json::Value v = Parsed(r.body);
  ASSERT_TRUE(v.IsArray());
  std::map<std::string, int64_t> by_id;
  std::map<std::string, std::set<std::string>> requires_of;  // name -> required names
  std::map<std::string, std::vector<std::string>> used_by;
  std::string previous;
  for (const base::json::Value& e : v.Items()) {
    const std::string name = e.Find("name")->Text();
    // Names must be strictly ascending, so a duplicate name fails as well as an out-of-order one.
    EXPECT_LT(previous, name);
    previous = name;
    const std::string kind = e.Find("kind")->Text();
    const int64_t in_layout = static_cast<int64_t>(e.Find("inLayout")->Number());
    if (kind == "library" || kind == "interface" || kind == "load") {
      EXPECT_EQ(in_layout, 0) << name;
    }
    // inLayout is summed per id, so the counts checked below are the sample layout's instances of
    // each id.
    by_id[e.Find("id")->Text()] += in_layout;
    for (const base::json::Value& req : e.Find("requires")->Items()) {
      std::string text = req.Text();
      // Only the text before the first space of a requires entry is kept as the required package's
      // name.
      requires_of[name].insert(text.substr(0, text.find(' ')));
    }
    for (const base::json::Value& u : e.Find("usedBy")->Items()) used_by[name].push_back(u.Text());
    ASSERT_TRUE(e.Find("files")->IsArray());
    // fb only with control logic; plc only for a component that has it.
    if (kind == "animated") {
      EXPECT_EQ(e.Find("fb"), nullptr) << name;
    }
    if (e.Find("plc")->AsBool()) {
      EXPECT_EQ(kind, "component");
      EXPECT_NE(e.Find("fb"), nullptr);
    }
  }
  // These are the expected instance counts of the sample layout per component id.
  EXPECT_EQ(by_id["straight"], 8);
  EXPECT_EQ(by_id["curve"], 5);
  EXPECT_EQ(by_id["sink"], 3);
  EXPECT_EQ(by_id["wcs"], 1);
  // usedBy is the inverse of requires, in name order.
  for (const auto& [name, users] : used_by) {
    EXPECT_TRUE(std::is_sorted(users.begin(), users.end())) << name;
    for (const std::string& u : users) EXPECT_TRUE(requires_of[u].contains(name)) << u;
  }
  for (const auto& [name, reqs] : requires_of) {
    for (const std::string& req : reqs) {
      auto& u = used_by[req];
      EXPECT_NE(std::find(u.begin(), u.end(), name), u.end()) << req << " <- " << name;
    }
  }
  // One whole entry, exactly as sent.
  const size_t at = r.body.find("{\"name\":\"ujo-std\"");
  ASSERT_NE(at, std::string::npos);
  // The entry is cut at the first '}' after its start, and then its field order is checked byte
  // for byte.
  const std::string entry = r.body.substr(at, r.body.find('}', at) + 1 - at);
  EXPECT_TRUE(
      entry.starts_with("{\"name\":\"ujo-std\",\"id\":\"ujo-std\",\"version\":\"1.0.1\","
                        "\"kind\":\"library\",\"description\":"))
      << entry;
  EXPECT_NE(entry.find("\"inLayout\":0,\"plc\":false,\"files\":["), std::string::npos) << entry;
}

TEST_F(CatalogApiTest, EntriesOfAnEmptyCatalogAreNull) {
  // An empty list encodes as null, not [].
  EXPECT_EQ(*line::CatalogJSON({}), "null\n");
}

TEST_F(CatalogApiTest, PackageRoundTrip) {
  auto r = Get("/api/packages/FB_Straight");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("content-type"), "application/json");
  // The plain package GET sends no cache-control header, while the export and the catalog send
  // no-store.
  EXPECT_EQ(r.Header("cache-control"), "");
  EXPECT_FALSE(r.body.ends_with("\n"));
  auto p = norvpkg::Decode(r.body);
  ASSERT_TRUE(p.has_value());
  // The served body is already canonical: decoding it and encoding it again gives the same bytes,
  // and its stored checksum matches a fresh one.
  EXPECT_EQ(*norvpkg::Canonical(*p), r.body);
  ASSERT_TRUE(p->Checksum.has_value());
  EXPECT_EQ(*norvpkg::ComputeChecksum(*p), p->Checksum->Value);

  auto ex = Get("/api/packages/FB_Straight/export");
  ASSERT_EQ(ex.status, 200);
  EXPECT_EQ(ex.body, r.body);
  EXPECT_EQ(ex.Header("content-disposition"), "attachment; filename=\"FB_Straight.norvpkg\"");
  EXPECT_EQ(ex.Header("cache-control"), "no-store");

  // By its ID it is not found.
  auto by_id = Get("/api/packages/straight");
  EXPECT_EQ(by_id.status, 404);
  EXPECT_EQ(by_id.body, "{\"error\":\"no package \\\"straight\\\"\"}\n");
  EXPECT_EQ(Get("/api/packages/straight/export").status, 404);

  // Importing it again changes nothing and tries nothing.
  auto again = Post("/api/packages/import", ImportBody({{"s.norvpkg", r.body}}, false));
  ASSERT_EQ(again.status, 200);
  EXPECT_EQ(again.body,
            "{\"ok\":true,\"report\":{\"Entries\":[{\"Name\":\"FB_Straight\",\"Version\":\"4.3.0\","
            "\"From\":\"4.3.0\",\"Action\":\"no-op\",\"Bump\":0}],\"Trial\":null},"
            "\"applied\":false,\"rev\":1}\n");
}

// A new version that renames a parameter: the dry run changes nothing; the apply migrates the
// layout's value to the new name, rebuilds and cold-resets, and writes nothing to disk.
TEST_F(CatalogApiTest, ApplyingARenameMigratesTheLayout) {
  // Setting eyeFaultAt to 5 gives the migration a value to carry. This edit also moves rev from 1
  // to 2, which is why the dry run reports rev 2.
  ASSERT_EQ(Post("/api/edit",
                 "{\"op\":\"setParam\",\"id\":\"ST1\",\"name\":\"eyeFaultAt\","
                 "\"value\":5}")
                .status,
            200);
  norvpkg::Package p = Fetch("FB_Straight");
  p.Version = "5.0.0";
  bool found = false;
  // The external parameter bound to the old field is repointed to the new one, and the Migration
  // from 4.3.0 maps eyeFaultAt to stuckAt.
  for (norvpkg::Param& x : p.External->Params) {
    if (x.Source == "field:eyeFaultAt") {
      x.Source = "field:stuckAt";
      found = true;
    }
  }
  ASSERT_TRUE(found);
  p.Migration = norvpkg::Migration{"4.3.0", {{"eyeFaultAt", "stuckAt"}}};
  const std::string dry_body = ImportBody({{"straight.norvpkg", Text(p)}}, false);
  const std::string apply_body = ImportBody({{"straight.norvpkg", Text(p)}}, true);

  const std::string before = Get("/api/project").body;
  ASSERT_NE(before.find("\"eyeFaultAt\":5"), std::string::npos);
  auto dry = Post("/api/packages/import", dry_body);
  ASSERT_EQ(dry.status, 200);
  // The report is matched only up to "(fingerprint ", and the reply's end is checked separately,
  // so the fingerprint's value is never pinned.
  const std::string report =
      "{\"Entries\":[{\"Name\":\"FB_Straight\",\"Version\":\"5.0.0\",\"From\":\"4.3.0\","
      "\"Action\":\"upgrade\",\"Bump\":2}],\"Trial\":[\"FB_Straight 5.0.0: 250 scans alone, no "
      "fault, deterministic (fingerprint ";
  EXPECT_TRUE(dry.body.starts_with("{\"ok\":true,\"report\":" + report)) << dry.body;
  EXPECT_TRUE(dry.body.ends_with(")\"]},\"applied\":false,\"rev\":2}\n")) << dry.body;
  EXPECT_EQ(Get("/api/project").body, before);
  EXPECT_EQ(Get("/api/packages/FB_Straight").body.find("5.0.0"), std::string::npos);

  // An apply while the line is running is refused with 409. The line then runs until it has
  // scanned and is paused, so the reset of Scan to 0 after the apply is visible.
  Run();
  auto running = Post("/api/packages/import", apply_body);
  EXPECT_EQ(running.status, 409);
  EXPECT_EQ(running.body, "{\"error\":\"the simulation is running: pause it before editing\"}\n");
  EXPECT_TRUE(WaitForScan());
  Pause();
  ASSERT_GT(Scan(), 0);

  auto applied = Post("/api/packages/import", apply_body);
  ASSERT_EQ(applied.status, 200);
  EXPECT_TRUE(applied.body.starts_with("{\"ok\":true,\"report\":" + report)) << applied.body;
  EXPECT_TRUE(applied.body.ends_with(")\"]},\"applied\":true,\"rev\":3}\n")) << applied.body;
  // After the apply, rev 3 and a scan count of 0 show the rebuild and the cold reset.
  EXPECT_EQ(Rev(), 3);
  EXPECT_EQ(Scan(), 0);
  const std::string after = Get("/api/project").body;
  EXPECT_EQ(after.find("eyeFaultAt"), std::string::npos);
  EXPECT_NE(after.find("\"stuckAt\":5"), std::string::npos) << after;
  EXPECT_NE(Get("/api/packages/FB_Straight").body.find("\"version\":\"5.0.0\""), std::string::npos);
  // Nothing is written until a save.
  EXPECT_FALSE(std::filesystem::exists(dir_));
}

TEST_F(CatalogApiTest, RefusedBatchesChangeNothing) {
  norvpkg::Package good = Fetch("FB_Straight");
  // Raising the version to 4.3.1 makes each case below a real change against the installed 4.3.0.
  good.Version = "4.3.1";

  // A component whose logic faults at once: the trial refuses it.
  norvpkg::Package faulty = good;
  // A DINT nZero is declared before bReset, and a division by it goes right after the last
  // END_VAR, so the logic faults at once when the trial runs it.
  std::string& src = (*faulty.Files)["FB_Straight.st"];
  const std::string var = "    bReset : BOOL;";
  ASSERT_NE(src.find(var), std::string::npos);
  src.insert(src.find(var), "    nZero : DINT;\n");
  const size_t body_at = src.rfind("END_VAR") + std::string("END_VAR\n").size();
  src.insert(body_at, "nInId := nInId / nZero;\n");

  // A version under another ID: the sample's straights no longer find their package.
  norvpkg::Package renamed = good;
  renamed.ID = "belt";

  struct Case {
    std::string name;
    std::string body;
    std::string prefix;  // of the whole reply
    // This is true when the reply must contain a "report" field.
    bool report;
  } cases[] = {
      {"bad second file", ImportBody({{"a.norvpkg", Text(good)}, {"b.norvpkg", "{"}}, true),
       "{\"ok\":false,\"error\":\"b.norvpkg: decode package: ", false},
      {"faulting component", ImportBody({{"f.norvpkg", Text(faulty)}}, true),
       "{\"ok\":false,\"error\":\"trial run of FB_Straight failed: ", false},
      {"layout breaks", ImportBody({{"r.norvpkg", Text(renamed)}}, true),
       "{\"ok\":false,\"error\":\"the current layout does not build with these packages: ", true},
  };
  const std::string before = Get("/api/project").body;
  const std::string catalog = Get("/api/catalog").body;
  for (const Case& c : cases) {
    auto r = Post("/api/packages/import", c.body);
    ASSERT_EQ(r.status, 200) << c.name;
    EXPECT_TRUE(r.body.starts_with(c.prefix)) << c.name << ": " << r.body;
    EXPECT_EQ(r.body.find("\"report\":") != std::string::npos, c.report) << c.name << r.body;
    // The bad file is refused before the session, so its reply has rev 0. The other cases reach
    // the line and report its current rev, 1.
    EXPECT_TRUE(r.body.ends_with(c.name == "bad second file" ? "\",\"applied\":false,\"rev\":0}\n"
                                                             : ",\"applied\":false,\"rev\":1}\n"))
        << c.name << ": " << r.body;
    EXPECT_EQ(Get("/api/project").body, before) << c.name;
    EXPECT_EQ(Get("/api/catalog").body, catalog) << c.name;
  }
  // An empty list gives the "no package files" body. A null list, a missing list and an unknown
  // field all fail as 400.
  EXPECT_EQ(Post("/api/packages/import", "{\"files\":[]}").body,
            "{\"error\":\"no package files\"}\n");
  EXPECT_EQ(Post("/api/packages/import", "{\"files\":null}").status, 400);
  EXPECT_EQ(Post("/api/packages/import", "{}").status, 400);
  EXPECT_EQ(Post("/api/packages/import", "{\"files\":[],\"nope\":1}").status, 400);
}

}  // namespace
}  // namespace norv::server
