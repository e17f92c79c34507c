#include "server/server.h"

#include "base/json_write.h"

namespace norv::server {

base::Result<std::unique_ptr<Server>> Server::New(Config cfg) {
  std::unique_ptr<Server> s(new Server());
  if (cfg.Name.empty()) cfg.Name = "untitled";
  if (cfg.Dir.empty()) cfg.Dir = "norv-projects";
  s->cfg_ = std::move(cfg);
  Server* self = s.get();
  s->mux_.Add({"GET", "/api/version", 0, [self](Request&, Response& w) {
                 std::string body = "{\"version\":";
                 base::json::AppendString(body, self->cfg_.Version, true);
                 body += "}\n";
                 WriteJSONText(w, std::move(body));
               }});
  s->mux_.Add({"GET", "/api/stream", 0, [self](Request& r, Response& w) {
                 w.Set("Content-Type", "text/event-stream");
                 w.Set("Cache-Control", "no-store");
                 w.Set("X-Accel-Buffering", "no");
                 if (r.method == "HEAD") return;
                 w.stream = self->hub_.Subscribe();
               }});
  if (s->cfg_.UI != nullptr) {
    s->ui_ = std::make_unique<UITree>(*s->cfg_.UI);
    UITree* ui = s->ui_.get();
    s->mux_.Fallback([ui](Request& r, Response& w) { ServeStatic(*ui, r, w); });
  }
  return s;
}

Server::~Server() { Close(); }

void Server::Close() {
  if (closed_.exchange(true)) return;
  hub_.Close();
}

}  // namespace norv::server
