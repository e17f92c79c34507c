/*
 * Builds the server that ties a configuration, a session and the event hub together. New fills the
 * configuration defaults and opens the line, which returns any error before anything starts. It
 * then hands the line to a session that publishes into hub_, registers the routes on mux_, adds an
 * optional static file fallback and only then starts the session thread. Handlers capture a raw
 * pointer to the server, so they rely on the unique_ptr keeping its address for the server's
 * lifetime. Close runs at most once and ends the session before the hub.
 */
#include "server/server.h"

#include "base/json_write.h"
#include "norvlib/shipped.h"
#include "scene/scene.h"
#include "server/catalog_api.h"
#include "server/edit_api.h"
#include "server/projects_api.h"

namespace norv::server {

base::Result<std::unique_ptr<Server>> Server::New(Config cfg) {
  std::unique_ptr<Server> s(new Server());
  if (!cfg.Now) cfg.Now = [] { return SteadyClock::now(); };
  if (!cfg.Wall) cfg.Wall = [] { return std::chrono::system_clock::now(); };
  // Each default is filled only when the caller left that field empty, so a test can supply
  // clocks, a name or a catalog.
  if (cfg.Name.empty()) cfg.Name = "untitled";
  if (!cfg.Catalog.has_value()) {
    base::Result<catalog::Catalog> cat = norvlib::ShippedProfile("default");
    // A shipped profile that fails to load ends New with that error. No session is created.
    if (!cat.has_value()) return base::Fail(cat.error());
    cfg.Catalog = std::move(*cat);
  }
  // A failed open also returns before the session exists, so no thread or route is left behind.
  base::Result<line::Line> l = line::Line::Open(cfg.Name, *cfg.Catalog, cfg.Layout);
  if (!l.has_value()) return base::Fail(l.error());
  // The session gets the address of hub_, a member of this same object, so it can publish without
  // owning the hub.
  s->sess_ = Session::New(std::move(*l), cfg.Now, &s->hub_);
  if (cfg.Dir.empty()) cfg.Dir = "norv-projects";
  s->cfg_ = std::move(cfg);
  // The session holds the catalog and layout from here on.
  s->cfg_.Catalog.reset();
  s->cfg_.Layout = layout::Layout{};

  // A raw pointer is safe to capture because each handler lives in mux_, which is a member of the
  // same server.
  Server* self = s.get();
  s->mux_.Add({"GET", "/api/version", 0,
               [self](Request&, Response& w) {
                 // The reply reads {"version":"…"} followed by a newline, with the version string
                 // escaped as JSON.
                 std::string body = "{\"version\":";
                 base::json::AppendString(body, self->cfg_.Version, true);
                 body += "}\n";
                 WriteJSONText(w, std::move(body));
               },
               true});
  // The headers are set before the HEAD check, so a HEAD request sees the same headers as a GET
  // without subscribing.
  s->mux_.Add({"GET", "/api/stream", 0, [self](Request& r, Response& w) {
                 w.Set("Content-Type", "text/event-stream");
                 w.Set("Cache-Control", "no-store");
                 w.Set("X-Accel-Buffering", "no");
                 if (r.method == "HEAD") return;
                 Session& sess = *self->sess_;
                 // The subscriber count rises before Subscribe, and the callback given to
                 // Subscribe takes it back. The session's frame and stats publishing skips work
                 // while this count is zero.
                 sess.Subs().fetch_add(1, std::memory_order_acq_rel);
                 w.stream = self->hub_.Subscribe(
                     [&sess] { sess.Subs().fetch_sub(1, std::memory_order_acq_rel); });
                 // A new browser gets a frame and statistics at once, running or not.
                 (void)sess.Do<bool>(r.token, [&sess](line::Line&) {
                   sess.PublishNow();
                   return base::Result<bool>(true);
                 });
               }});
  s->mux_.Add({"GET", "/api/scene", 0, [self](Request& r, Response& w) {
                 Call<scene::SceneMsg>(*self->sess_, r, w, [](line::Line& l) {
                   return base::Result<scene::SceneMsg>(l.SceneMsg());
                 });
               }});
  // Each route group adds its routes to mux_ through the server. They run after the session exists
  // so their handlers can reach it.
  AddSimRoutes(*s);
  AddCatalogRoutes(*s);
  AddProjectRoutes(*s);
  AddEditRoutes(*s);
  // Without UI files no fallback is set, so paths no route matches get the router's own answer.
  if (s->cfg_.UI != nullptr) {
    s->ui_ = std::make_unique<UITree>(*s->cfg_.UI);
    UITree* ui = s->ui_.get();
    s->mux_.Fallback([ui](Request& r, Response& w) { ServeStatic(*ui, r, w); });
  }
  // Started last, so no command can reach the session before every route is in place.
  s->sess_->Start();
  return s;
}

Server::~Server() { Close(); }

void Server::Close() {
  // The exchange lets only the first caller, including the destructor, close the session and the
  // hub.
  if (closed_.exchange(true)) return;
  if (sess_) sess_->Close();
  hub_.Close();
}

}  // namespace norv::server
