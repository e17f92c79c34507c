/*
 * Exercises the editor endpoints over HTTP against the sample line. It checks that accepted edits
 * raise rev and cold-reset, that refused edits leave the project and rev unchanged, and that snaps
 * preview positions without editing even while the line runs. It also checks that a snap's answer
 * sent back as a move lands on the same number text, and that the config tree and type comparison
 * match what the line gives directly. Num writes coordinates with the compact JSON writer used for
 * bodies.
 */
#include "server/edit_api.h"

#include <gtest/gtest.h>

#include <string>

#include "base/floatfmt.h"
#include "server/api_fixture_testing.h"

namespace norv::server {
namespace {

using apitest::ApiTest;
using apitest::Parsed;

using EditApiTest = ApiTest;

std::string Num(double x) {
  std::string s;
  base::json::Writer w(base::json::kCompact);
  w.Double(x);
  return *std::move(w).Finish();
}

TEST_F(EditApiTest, AcceptedEditInstallsAndResets) {
  Run();
  EXPECT_TRUE(WaitForScan());
  Pause();
  ASSERT_GT(Scan(), 0);
  // The delete runs on a paused line that has scanned, so rev 2 and Scan 0 show that the edit was
  // installed with a reset. The errors tail is cut from the reply itself, so its contents are not
  // pinned here.
  auto r = Post("/api/edit", "{\"op\":\"delete\",\"id\":\"SNK3\"}");
  ASSERT_EQ(r.status, 200) << r.body;
  base::json::Value v = Parsed(r.body);
  ASSERT_TRUE(v.Find("errors")->IsArray());
  std::string errors = r.body.substr(r.body.find(",\"errors\":"));
  EXPECT_EQ(r.body, "{\"result\":{\"id\":\"SNK3\",\"x\":0,\"y\":0,\"rot\":0},\"rev\":2" + errors);
  EXPECT_EQ(Rev(), 2);
  EXPECT_EQ(Scan(), 0);
  EXPECT_EQ(Get("/api/project").body.find("SNK3"), std::string::npos);

  // An edit without mismatches answers [] (never null).
  auto add = Post("/api/edit", "{\"op\":\"add\",\"type\":\"straight\",\"x\":20000,\"y\":20000}");
  ASSERT_EQ(add.status, 200) << add.body;
  EXPECT_EQ(add.body,
            "{\"result\":{\"id\":\"GL1\",\"x\":20000,\"y\":20000,\"rot\":0},\"rev\":3,\"errors\":" +
                errors.substr(errors.find(':') + 1));
}

TEST_F(EditApiTest, RefusedEditsChangeNothing) {
  const std::string before = Get("/api/project").body;
  struct Case {
    std::string body;
    bool running;
    int status;
    std::string reply;  // prefix
  } cases[] = {
      {"{\"op\":\"delete\",\"id\":\"SNK3\"}", true, 409,
       "{\"error\":\"the simulation is running: pause it before editing\"}\n"},
      {"{\"op\":\"delete\",\"idd\":\"SNK3\"}", true, 400, "{\"error\":\"request body: "},
      {"{\"op\":\"move\",\"id\":\"ST1\",\"rot\":90.5}", false, 400, "{\"error\":\"request body: "},
      {"{\"op\":\"delete\",\"id\":\"SNK3\"} {}", false, 400,
       "{\"error\":\"request body: trailing data\"}\n"},
      {"{\"op\":\"bogus\"}", false, 400, "{\"error\":\""},
      {"{\"op\":\"delete\",\"id\":\"NOPE\"}", false, 400,
       "{\"error\":\"no instance \\\"NOPE\\\"\"}\n"},
      {"", false, 400, "{\"error\":\"request body: "},
  };
  for (const Case& c : cases) {
    if (c.running) Run();
    auto r = Post("/api/edit", c.body);
    // Each running case is paused again, so the next case starts on a paused line.
    if (c.running) Pause();
    EXPECT_EQ(r.status, c.status) << c.body << ": " << r.body;
    EXPECT_TRUE(r.body.starts_with(c.reply)) << c.body << ": " << r.body;
    EXPECT_EQ(Get("/api/project").body, before) << c.body;
  }
  EXPECT_EQ(Rev(), 1);
  // A 2 MiB body exceeds the route's 1 MiB limit and is refused with 413 and the limit's size in
  // the message.
  auto big = Post("/api/edit", "{\"op\":\"" + std::string(2 * kMiB, 'x') + "\"}");
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.body, "{\"error\":\"upload too large: the limit for this request is 1.0 MB\"}\n");
}

TEST_F(EditApiTest, SnapPreviewsWithoutChanging) {
  // Snaps are made while the line runs, and rev is unchanged afterwards: unlike edits, snaps are
  // allowed during a run and change nothing.
  Run();
  const int64_t rev = Rev();
  // Far from every port: only the grid.
  auto far = Post("/api/snap", "{\"type\":\"straight\",\"x\":630,\"y\":-25}");
  EXPECT_EQ(far.status, 200);
  EXPECT_EQ(far.body, "{\"id\":\"NEW\",\"x\":650,\"y\":-50,\"rot\":0}\n");
  // Next to the free end of nothing in particular, turned: the given rot wins.
  auto turned = Post("/api/snap", "{\"type\":\"straight\",\"x\":630,\"y\":-25,\"rot\":90}");
  EXPECT_EQ(turned.body, "{\"id\":\"NEW\",\"x\":650,\"y\":-50,\"rot\":90}\n");
  // A dragged instance keeps its id, type and rotation; "type" is ignored.
  auto dragged = Post("/api/snap", "{\"id\":\"ST2\",\"type\":\"sink\",\"x\":4460,\"y\":870}");
  EXPECT_EQ(dragged.status, 200);
  EXPECT_TRUE(
      dragged.body.starts_with("{\"id\":\"ST2\",\"x\":4450,\"y\":850,\"rot\":90,"
                               "\"snapped\":\"ST2."))
      << dragged.body;
  Pause();
  EXPECT_EQ(Rev(), rev);

  struct Case {
    std::string body;
    int status;
    std::string reply;
  } errors[] = {
      {"{\"id\":\"NOPE\",\"x\":0,\"y\":0}", 404, "{\"error\":\"no instance \\\"NOPE\\\"\"}\n"},
      {"{\"type\":\"nosuch\",\"x\":0,\"y\":0}", 400,
       "{\"error\":\"unknown component type \\\"nosuch\\\"\"}\n"},
      {"{\"id\":\"NEW\",\"x\":0,\"y\":0}", 400,
       "{\"error\":\"unknown component type \\\"\\\"\"}\n"},
      {"{\"type\":\"straight\",\"x\":0,\"y\":0,\"rot\":1.5}", 400, "{\"error\":\"request body: "},
      {"{\"type\":\"straight\",\"x\":0,\"y\":0,\"z\":1}", 400, "{\"error\":\"request body: "},
  };
  for (const Case& c : errors) {
    auto r = Post("/api/snap", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_TRUE(r.body.starts_with(c.reply)) << c.body << ": " << r.body;
  }
  // System and load types are known: they only go on the grid.
  EXPECT_EQ(Post("/api/snap", "{\"type\":\"wcs\",\"x\":26,\"y\":74,\"rot\":null}").body,
            "{\"id\":\"NEW\",\"x\":50,\"y\":50,\"rot\":0}\n");
}

// The point a snap answers, sent back as a move, lands there too, with the same text.
TEST_F(EditApiTest, SnapAndMoveAgree) {
  struct Case {
    double x, y;
  } points[] = {{4460, 870}, {4700, 1100}, {9000, -9000}, {4433.3, 861.7}};
  for (const Case& p : points) {
    auto snap = Post("/api/snap", "{\"id\":\"ST2\",\"x\":" + Num(p.x) + ",\"y\":" + Num(p.y) + "}");
    ASSERT_EQ(snap.status, 200) << snap.body;
    base::json::Value s = Parsed(snap.body);
    // The raw number text is kept, so the move must echo exactly the snap's spelling of x and y,
    // not only the same value.
    const std::string sx = s.Find("x")->Text();
    const std::string sy = s.Find("y")->Text();
    auto move =
        Post("/api/edit", "{\"op\":\"move\",\"id\":\"ST2\",\"x\":" + sx + ",\"y\":" + sy + "}");
    ASSERT_EQ(move.status, 200) << move.body;
    base::json::Value m = Parsed(move.body);
    const base::json::Value* res = m.Find("result");
    EXPECT_EQ(res->Find("x")->Text(), sx) << p.x;
    EXPECT_EQ(res->Find("y")->Text(), sy) << p.y;
    const base::json::Value* snapped = s.Find("snapped");
    const base::json::Value* moved = res->Find("snapped");
    EXPECT_EQ(snapped == nullptr, moved == nullptr) << snap.body << move.body;
    if (snapped != nullptr && moved != nullptr) {
      EXPECT_EQ(snapped->Text(), moved->Text());
    }
    // Undo, so every point starts from the sample.
    ASSERT_EQ(Post("/api/edit", "{\"op\":\"move\",\"id\":\"ST2\",\"x\":4450,\"y\":850}").status,
              200);
  }
}

// A user instance named NEW neither collides with nor hides the new component's preview.
TEST_F(EditApiTest, NewComponentBesideAnInstanceNamedNew) {
  ASSERT_EQ(Post("/api/edit",
                 "{\"op\":\"add\",\"id\":\"NEW\",\"type\":\"straight\",\"x\":20000,"
                 "\"y\":20000}")
                .status,
            200);
  // Dropped just after NEW's exit (2000 mm long): it snaps onto it.
  auto r = Post("/api/snap", "{\"type\":\"straight\",\"x\":22030,\"y\":20040}");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(
      r.body.starts_with("{\"id\":\"NEW\",\"x\":22000,\"y\":20000,\"rot\":0,\"snapped\":"
                         "\"NEW.in to NEW.out\"}"))
      << r.body;
  // Dragging the instance itself still works by its id.
  auto d = Post("/api/snap", "{\"id\":\"NEW\",\"x\":20010,\"y\":19990}");
  EXPECT_EQ(d.body, "{\"id\":\"NEW\",\"x\":20000,\"y\":20000,\"rot\":0}\n");
}

TEST_F(EditApiTest, ConfigAndCompare) {
  Run();
  auto cfg = Get("/api/config");
  ASSERT_EQ(cfg.status, 200);
  // The expected tree is encoded on the session with kCompactLine, the encoding the route's body
  // is compared against byte for byte.
  auto tree = server_->Sess().Do<std::string>(nullptr, [](line::Line& l) {
    return base::json::Encode(l.Config(), base::json::kCompactLine);
  });
  ASSERT_TRUE(tree.has_value());
  EXPECT_EQ(cfg.body, *tree);

  auto cmp = Get("/api/config/compare?type=straight");
  ASSERT_EQ(cmp.status, 200);
  base::json::Value c = Parsed(cmp.body);
  EXPECT_EQ(c.Find("type")->Text(), "straight");
  // Straight's comparison has 8 columns.
  EXPECT_EQ(c.Find("columns")->Items().size(), 8u);
  // The first of repeated parameters counts; "+" and escapes are decoded.
  EXPECT_EQ(Get("/api/config/compare?type=straight&type=curve").body, cmp.body);
  EXPECT_EQ(Get("/api/config/compare?type=str%61ight").body, cmp.body);
  Pause();

  struct Case {
    std::string target;
    std::string reply;
  } missing[] = {
      {"/api/config/compare", "{\"error\":\"no component type \\\"\\\"\"}\n"},
      {"/api/config/compare?type=", "{\"error\":\"no component type \\\"\\\"\"}\n"},
      {"/api/config/compare?type=box", "{\"error\":\"no component type \\\"box\\\"\"}\n"},
      {"/api/config/compare?type=FB_Straight",
       "{\"error\":\"no component type \\\"FB_Straight\\\"\"}\n"},
      {"/api/config/compare?type=Straight", "{\"error\":\"no component type \\\"Straight\\\"\"}\n"},
  };
  for (const Case& m : missing) {
    auto r = Get(m.target);
    EXPECT_EQ(r.status, 404) << m.target;
    EXPECT_EQ(r.body, m.reply) << m.target;
  }
}

}  // namespace
}  // namespace norv::server
