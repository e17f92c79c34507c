// Every route's replies, byte for byte, against a recorded script: one session on the sample
// line walks through reads, snaps, simulation commands, the watch, state and replay, edits,
// package imports, project commands and exports, and every reply (status, content type,
// download name, body) must equal testdata/replies.golden. The script runs in order, each step
// on the state the earlier ones left. NORV_UPDATE_GOLDEN=1 writes the file anew instead.
//
// What a run cannot repeat is masked before comparing: the scan number of a reply taken while
// the line runs, the temporary folder, the modification time of a saved project.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/hash.h"
#include "server/api_fixture_testing.h"

namespace norv::server {
namespace {

using apitest::ApiTest;

// One request of the script. When make is set it replaces body, so a request can carry text taken
// from an earlier reply.
struct Step {
  std::string method;
  std::string target;
  // The body, or a function of the replies kept so far (by label).
  std::string body;
  // Called by Record with the replies kept so far. Its .at lookups throw when no earlier step kept
  // that label, so such a step must come after the step that keeps it.
  std::function<std::string(const std::map<std::string, std::string>&)> make;
  std::string keep;        // keeps the reply body under this label
  bool mask_scan = false;  // the line was running: the scan number is not repeatable
  // The fields are set by position in a Step literal in Script, so reordering them changes what
  // that literal means.
  bool set_mtime = false;  // fixes the saved projects' modification time first
};

// A GET with no body. A non-empty keep stores the reply body for later PostMade steps.
Step Get(std::string target, std::string keep = "") {
  return Step{"GET", std::move(target), "", nullptr, std::move(keep)};
}
Step Post(std::string target, std::string body, std::string keep = "") {
  return Step{"POST", std::move(target), std::move(body), nullptr, std::move(keep)};
}
// The body is built at record time, not when the script is made, because the replies it needs do
// not exist yet.
Step PostMade(std::string target,
              std::function<std::string(const std::map<std::string, std::string>&)> make) {
  return Step{"POST", std::move(target), "", std::move(make), ""};
}
// Takes the step by value and returns the copy with masking on, so it wraps any helper's result.
Step Masked(Step s) {
  s.mask_scan = true;
  return s;
}
// A package import of the kept manifest of FB_Straight, as a dry run or applied.
Step ImportStraight(bool apply) {
  // Needs the "straight" reply kept by the earlier GET of /api/packages/FB_Straight. That manifest
  // text is written as a JSON string value, so it travels inside the files array as the file's
  // data.
  return PostMade("/api/packages/import", [apply](const auto& k) {
    std::string data;
    base::json::AppendString(data, k.at("straight"), false);
    return "{\"files\":[{\"name\":\"s.norvpkg\",\"data\":" + data + "}]" +
           (apply ? ",\"apply\":true}" : "}");
  });
}

// A body as the golden file shows it: short texts as they are; a binary one (a NUL, a zip
// signature) as its length and SHA-256; a long text as those and its first 240 bytes.
std::string Shown(const std::string& body) {
  // A 10000-byte text with no NUL is shown as "<10000 bytes, sha256 …>" plus its first 240 bytes.
  // A 100-byte text is shown whole. Any body starting with "PK" is shown by length and hash only.
  const std::string sum =
      "<" + std::to_string(body.size()) + " bytes, sha256 " + base::Sha256Hex(body) + ">";
  if (body.find('\0') != std::string::npos || body.starts_with("PK")) return sum;
  if (body.size() > 8192) return sum + " " + body.substr(0, 240);
  return body;
}

class RepliesTest : public ApiTest {
 protected:
  // The steps run in a fixed order. Stamps are fixed first, the body is made from earlier replies,
  // the request is sent, the raw body is kept, and only then is the record formatted and masked.
  std::string Record(const Step& s, std::map<std::string, std::string>& kept) {
    // Setting every saved file's access and modification time to the fixture's wall seconds before
    // the request lets a project listing show the same times on every run.
    if (s.set_mtime) {
      for (const auto& e : std::filesystem::directory_iterator(dir_)) {
        struct timespec ts[2] = {{apitest::kWallSeconds, 0}, {apitest::kWallSeconds, 0}};
        ::utimensat(AT_FDCWD, e.path().c_str(), ts, 0);
      }
    }
    // The body is made before sending and printed below, so the golden file shows what was
    // actually posted.
    std::string body = s.make ? s.make(kept) : s.body;
    testing::Reply r;
    if (s.method == "GET") {
      r = ApiTest::Get(s.target);
    } else {
      r = ApiTest::Post(s.target, body);
    }
    // The raw body is kept before Shown and the masking run. A later step that posts it back
    // therefore gets the full, unmasked text.
    if (!s.keep.empty()) kept[s.keep] = r.body;
    std::string out = "### " + s.method + " " + s.target;
    // Bodies over 120 bytes are cut to 120 plus "..." in the heading. The full body is still what
    // was sent.
    if (!body.empty()) out += " " + (body.size() > 120 ? body.substr(0, 120) + "..." : body);
    out += "\nstatus " + std::to_string(r.status) + "\n";
    // The content type is always written, even when empty. The disposition and cache headers
    // appear only when the reply has them.
    out += "content-type " + r.Header("content-type") + "\n";
    if (!r.Header("content-disposition").empty()) {
      out += "content-disposition " + r.Header("content-disposition") + "\n";
    }
    if (!r.Header("cache-control").empty())
      out += "cache-control " + r.Header("cache-control") + "\n";
    std::string shown = Shown(r.body);
    // Each search starts from the front again, so every occurrence of the temporary folder becomes
    // "$TMP", including ones produced by earlier replacements.
    for (size_t at = shown.find(tmp_); at != std::string::npos; at = shown.find(tmp_)) {
      shown.replace(at, tmp_.size(), "$TMP");
    }
    // For example, "scan":1234 becomes "scan":#, so the golden file does not depend on how far the
    // running line got.
    if (s.mask_scan) shown = std::regex_replace(shown, std::regex("\"scan\":[0-9]+"), "\"scan\":#");
    out += shown;
    // Each record must end in a newline. The comparison splits the golden file at a newline
    // followed by "### ".
    if (!out.ends_with("\n")) out += "\n";
    return out;
  }
};

// The steps share one server and build on each other: state and downloads are kept and posted
// back, the line is run and reset, and projects are saved and loaded. Inserting or moving a step
// changes the replies of those after it and requires rewriting the golden file.
std::vector<Step> Script() {
  // Posted while the line is still paused, before the string and floating-point speed cases that
  // follow.
  const std::string big_speed = "{\"speed\":3}";
  // The Step literal near the end with its last field true is the one request that fixes the saved
  // projects' stamps before listing them.
  return {
      // Reads of the opened line.
      Get("/api/version"),
      Get("/api/project"),
      Get("/api/scene"),
      Get("/api/catalog"),
      Get("/api/packages/FB_Straight", "straight"),
      Get("/api/packages/straight"),
      Get("/api/packages/FB_Straight/export"),
      Get("/api/packages/nope/export"),
      Get("/api/config"),
      Get("/api/config/compare?type=straight"),
      Get("/api/config/compare?type=wcs"),
      Get("/api/config/compare?type=box"),
      Get("/api/config/compare"),
      // Snap previews.
      Post("/api/snap", "{\"type\":\"straight\",\"x\":630,\"y\":-25}"),
      Post("/api/snap", "{\"type\":\"straight\",\"x\":2580,\"y\":-1010,\"rot\":90}"),
      Post("/api/snap", "{\"id\":\"ST1\",\"x\":2610,\"y\":20}"),
      Post("/api/snap", "{\"id\":\"ST1\",\"x\":2610,\"y\":20,\"rot\":90}"),
      Post("/api/snap", "{\"id\":\"ST9\",\"x\":1640,\"y\":900}"),
      Post("/api/snap", "{\"id\":\"SNK1\",\"x\":-900,\"y\":6900}"),
      Post("/api/snap", "{\"id\":\"NEW\",\"type\":\"curve\",\"x\":4400,\"y\":4300,\"rot\":90}"),
      Post("/api/snap", "{\"id\":\"NOPE\",\"x\":0,\"y\":0}"),
      Post("/api/snap", "{\"type\":\"nope\",\"x\":0,\"y\":0}"),
      Post("/api/snap", "{\"type\":\"box\",\"x\":0,\"y\":0}"),
      Post("/api/snap", "{\"type\":\"straight\",\"x\":0,\"y\":0,\"bogus\":1}"),
      // Simulation commands, operator presses and the watch.
      Post("/api/sim/step", ""),
      Post("/api/sim/step", ""),
      Post("/api/sim/lineReset", ""),
      Post("/api/sim/step", ""),
      Post("/api/sim/speed", big_speed),
      Post("/api/sim/speed", "{\"speed\":\"10\"}"),
      Post("/api/sim/speed", "{\"speed\":10.0}"),
      Post("/api/sim/speed", "{\"speed\":1}"),
      Post("/api/sim/Run", ""),
      Post("/api/sim/pause", ""),
      Post("/api/operator", "{\"instance\":\"NOPE\",\"device\":0,\"on\":true}"),
      Post("/api/operator", "{\"instance\":\"SRC1\",\"device\":0,\"on\":true}"),
      Post("/api/operator", "{\"instance\":\"SRC1\",\"device\":-1}"),
      Post("/api/watch", "{\"instance\":\"ST1\"}"),
      Post("/api/watch", "{\"instance\":\"NOPE\"}"),
      Post("/api/watch", "{\"instance\":\"\"}"),
      Post("/api/watch", "{\"instance\":\"SRT1\"}"),
      // State and replay.
      Get("/api/replay"),
      Get("/api/state", "state"),
      Post("/api/sim/step", ""),
      PostMade("/api/state", [](const auto& k) { return k.at("state"); }),
      Post("/api/state", "{\"format\":\"norv-state/9\"}"),
      Post("/api/state", "{\"format\":\"norv-state/1\",\"signature\":\"1\"}"),
      Get("/api/replay"),
      Get("/api/state"),
      Post("/api/sim/reset", ""),
      Get("/api/replay"),
      Post("/api/sim/lineReset", ""),
      Post("/api/sim/step", ""),
      Post("/api/sim/step", ""),
      Get("/api/replay"),
      // While the line runs.
      Post("/api/sim/run", ""),
      Post("/api/sim/step", ""),
      Get("/api/state"),
      Post("/api/edit", "{\"op\":\"delete\",\"id\":\"SNK3\"}"),
      Post("/api/project/new", "{}"),
      Post("/api/project/sample", "{}"),
      Post("/api/project/upgrade", "{}"),
      ImportStraight(true),
      ImportStraight(false),
      Post("/api/snap", "{\"type\":\"straight\",\"x\":630,\"y\":-25}"),
      Get("/api/config/compare?type=curve"),
      Masked(Post("/api/sim/speed", "{\"speed\":2}")),
      Masked(Post("/api/sim/pause", "")),
      Post("/api/sim/reset", ""),
      Post("/api/sim/speed", "{\"speed\":1}"),
      // Edits.
      Post("/api/edit", "{\"op\":\"add\",\"type\":\"straight\",\"x\":20000,\"y\":20000}"),
      Post("/api/edit", "{\"op\":\"add\",\"type\":\"straight\",\"x\":630,\"y\":-25,\"rot\":100}"),
      Post("/api/edit", "{\"op\":\"add\",\"type\":\"straight\",\"id\":\"9x\"}"),
      Post("/api/edit", "{\"op\":\"add\",\"type\":\"straight\",\"id\":\"ST1\"}"),
      Post("/api/edit",
           "{\"op\":\"add\",\"type\":\"curve\",\"id\":\"MY_CV\",\"x\":-4650,"
           "\"y\":-900}"),
      Post("/api/edit", "{\"op\":\"add\",\"type\":\"box\"}"),
      Post("/api/edit", "{\"op\":\"add\",\"type\":\"wcs\"}"),
      Post("/api/edit", "{\"op\":\"delete\",\"id\":\"SNK3\"}"),
      Post("/api/edit", "{\"op\":\"delete\",\"id\":\"WCS1\"}"),
      Post("/api/edit", "{\"op\":\"move\",\"id\":\"ST9\",\"x\":1640,\"y\":900}"),
      Post("/api/edit", "{\"op\":\"move\",\"id\":\"ST6\",\"x\":-2740,\"y\":6000}"),
      Post("/api/edit", "{\"op\":\"move\",\"id\":\"NOPE\",\"x\":0,\"y\":0}"),
      Post("/api/edit", "{\"op\":\"flip\",\"id\":\"ST1\"}"),
      Post("/api/edit", "{\"op\":\"flip\",\"id\":\"CV1\"}"),
      Post("/api/edit", "{\"op\":\"rotate\",\"id\":\"ST9\"}"),
      Post("/api/edit", "{\"op\":\"rotate\",\"id\":\"GL1\"}"),
      Post("/api/edit", "{\"op\":\"resize\",\"id\":\"ST1\",\"length\":1200}"),
      Post("/api/edit", "{\"op\":\"resize\",\"id\":\"SNK1\",\"length\":1200}"),
      Post("/api/edit",
           "{\"op\":\"setParam\",\"id\":\"ST1\",\"name\":\"length\",\"value\":"
           "99999}"),
      Post("/api/edit", "{\"op\":\"setParam\",\"id\":\"ST1\",\"name\":\"length\",\"value\":true}"),
      Post("/api/edit", "{\"op\":\"setParam\",\"id\":\"ST1\",\"name\":\"length\",\"value\":0}"),
      Post("/api/edit", "{\"op\":\"setParam\",\"id\":\"ST1\",\"name\":\"speed\",\"value\":600}"),
      Post("/api/edit",
           "{\"op\":\"setParam\",\"id\":\"WCS1\",\"name\":\"errorRate\","
           "\"value\":5}"),
      Post("/api/edit", "{\"op\":\"setParam\",\"id\":\"ST1\",\"name\":\"nope\",\"value\":1}"),
      Post("/api/edit", "{\"op\":\"setParam\",\"id\":\"ST1\",\"name\":\"speed\"}"),
      Post("/api/edit", "{\"op\":\"setParam\",\"id\":\"NOPE\",\"name\":\"speed\",\"value\":1}"),
      Post("/api/edit",
           "{\"op\":\"setLoadParam\",\"pkg\":\"Box\",\"name\":\"width\","
           "\"value\":300}"),
      Post("/api/edit", "{\"op\":\"setLoadParam\",\"pkg\":\"Box\",\"name\":\"width\"}"),
      Post("/api/edit",
           "{\"op\":\"setLoadParam\",\"pkg\":\"Box\",\"name\":\"nope\","
           "\"value\":1}"),
      Post("/api/edit", "{\"op\":\"setLoadParam\",\"pkg\":\"nope\",\"name\":\"width\"}"),
      Post("/api/edit", "{\"op\":\"renumberIEC\"}"),
      Post("/api/edit", "{\"op\":\"renumberIEC\"}"),
      Post("/api/edit", "{\"op\":\"Add\"}"),
      Post("/api/edit", "{\"op\":\"move\",\"id\":\"GL3\",\"x\":2600.4}"),
      Post("/api/edit", "{\"op\":\"delete\",\"idd\":\"GL3\"}"),
      Post("/api/edit", ""),
      Post("/api/snap", "{\"id\":\"GL3\",\"x\":2610,\"y\":20}"),
      Get("/api/project"),
      Get("/api/config"),
      Get("/api/scene"),
      Post("/api/sim/step", ""),
      Post("/api/watch", "{\"instance\":\"GL3\"}"),
      // Packages.
      Post("/api/packages/import", "{\"files\":[]}"),
      Post("/api/packages/import", "{\"files\":[{\"name\":\"a.norvpkg\",\"data\":\"[\"}]}"),
      ImportStraight(false),
      ImportStraight(true),
      Get("/api/project"),
      // Exports.
      Get("/api/export/st"),
      Get("/api/export/st?format=plcopen"),
      Get("/api/export/st?format=zip"),
      // Projects.
      Get("/api/projects"),
      Post("/api/project/save", "{\"name\":\"golden\"}"),
      Post("/api/project/save", "{\"name\":\"a..b\"}"),
      Post("/api/project/save", "{}"),
      Step{"GET", "/api/projects", "", nullptr, "", false, true},
      Get("/api/project/download", "download"),
      Post("/api/project/new", "{}"),
      Post("/api/project/new", "{\"name\":\"-x\"}"),
      Post("/api/project/new", "{\"profile\":\"nope\"}"),
      Get("/api/catalog"),
      Post("/api/project/load", "{\"name\":\"golden\"}"),
      Post("/api/project/load", "{\"name\":\"nothere\"}"),
      Post("/api/project/load", "{\"name\":\"../x\"}"),
      Post("/api/project/load", "{\"data\":null}"),
      Post("/api/project/load", "{\"data\":{\"format\":\"norv-project/1\",\"x\":1}}"),
      Post("/api/project/sample", "{\"profile\":\"1tk11\",\"name\":\"classic\"}"),
      Get("/api/catalog"),
      Get("/api/scene"),
      Post("/api/project/sample", "{}"),
      PostMade("/api/project/load",
               [](const auto& k) { return "{\"data\":" + k.at("download") + "}"; }),
      PostMade(
          "/api/project/load",
          [](const auto& k) { return "{\"data\":" + k.at("download") + ",\"upgrade\":true}"; }),
      Post("/api/project/upgrade", "{}"),
      Post("/api/project/upgrade", ""),
      Post("/api/project/open", "{}"),
      Post("/api/project/new", "{\"name\":\"Line 2_east.b\",\"profile\":\"default\"}"),
      Get("/api/project"),
      Get("/api/config"),
      Get("/api/replay"),
      Post("/api/edit", "{\"op\":\"add\",\"type\":\"source\",\"x\":0,\"y\":0}"),
      Post("/api/edit", "{\"op\":\"add\",\"type\":\"straight\",\"x\":630,\"y\":-25}"),
      Post("/api/edit", "{\"op\":\"add\",\"type\":\"sink\",\"x\":1830,\"y\":30}"),
      Post("/api/sim/step", ""),
      Get("/api/project/download"),
  };
}

TEST_F(RepliesTest, EveryRouteAnswersAsRecorded) {
  // The golden file's folder comes from the NORV_TESTDATA macro given at build time.
  const std::string path = std::string(NORV_TESTDATA) + "/replies.golden";
  std::map<std::string, std::string> kept;
  std::string got;
  std::vector<std::string> steps;
  // Every step runs, and is kept separately, before the golden file is touched. This is true
  // whether the test writes the file or compares against it.
  for (const Step& s : Script()) {
    steps.push_back(Record(s, kept));
    got += steps.back();
  }
  // In update mode the concatenated records become the new golden file and the test is skipped, so
  // nothing is compared on that run.
  if (std::getenv("NORV_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(path, std::ios::binary) << got;
    GTEST_SKIP() << "wrote " << path;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in.good()) << path << " is missing (NORV_UPDATE_GOLDEN=1 writes it)";
  std::stringstream want;
  want << in.rdbuf();
  // Step by step, so that a difference names its request.
  std::string rest = want.str();
  for (const std::string& step : steps) {
    // Searching from position 1 skips the "### " that opens the current record. For "### A\nx\n###
    // B\n", next is 7, w is "### A\nx\n" and rest becomes "### B\n".
    const size_t next = rest.find("\n### ", 1);
    const std::string w = next == std::string::npos ? rest : rest.substr(0, next + 1);
    EXPECT_EQ(step, w);
    rest = next == std::string::npos ? "" : rest.substr(next + 1);
  }
  // Text left over means the golden file holds more steps than the script ran.
  EXPECT_EQ(rest, "");
}

}  // namespace
}  // namespace norv::server
