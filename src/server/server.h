// The interactive server object: its configuration, the session that owns the simulation,
// the event hub, the route table over the module's router, and Close. The transport
// (HttpServer) serves its router.
//
// Endpoint files register their routes from New through one function each (taking the
// server, adding to its router); handlers reach the line only through the session (Do, Call,
// Answer, SendFile of server/session.h) and read the configuration through Cfg().
#ifndef NORV_SERVER_SERVER_H_
#define NORV_SERVER_SERVER_H_

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/filetree.h"
#include "catalog/catalog.h"
#include "layout/layout.h"
#include "server/http.h"
#include "server/hub.h"
#include "server/session.h"
#include "server/uitree.h"

namespace norv::server {

struct Config {
  std::string Dir;                          // project directory; "" → "norv-projects"
  const base::FileTree* UI = nullptr;       // the UI files; none → no static route
  std::string Name;                         // project name; "" → "untitled"
  std::optional<catalog::Catalog> Catalog;  // none → the shipped profile "default"
  layout::Layout Layout;                    // the line to open
  ClockFn Now;                              // none → the steady clock
  // The wall clock of file stamps (a PLCopen file's creation time); none → the system clock.
  std::function<std::chrono::system_clock::time_point()> Wall;
  std::string Version;  // answered by GET /api/version
};

class Server {
 public:
  // Fills the defaults, opens the line of the layout (its build, simulator or scene error is
  // returned) in a session, registers the routes and starts the hub and session threads.
  static base::Result<std::unique_ptr<Server>> New(Config cfg);
  ~Server();

  Router& Routes() { return mux_; }
  const Config& Cfg() const { return cfg_; }
  Hub& Events() { return hub_; }
  Session& Sess() { return *sess_; }
  // Ends the session loop and the hub (every open stream ends; requesters still waiting get
  // 503). Idempotent.
  void Close();

 private:
  Server() = default;
  Config cfg_;
  Hub hub_;  // before sess_: the session publishes to it until it is gone
  std::unique_ptr<Session> sess_;
  std::unique_ptr<UITree> ui_;
  Router mux_;
  std::atomic<bool> closed_{false};
};

// The routes of the simulation control, state and replay endpoints (sim_api.cc).
void AddSimRoutes(Server& s);

}  // namespace norv::server

#endif  // NORV_SERVER_SERVER_H_
