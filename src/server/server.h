// The interactive server object: its configuration, the route table over the module's router,
// the event hub, and Close. The transport (HttpServer) serves its router.
#ifndef NORV_SERVER_SERVER_H_
#define NORV_SERVER_SERVER_H_

#include <atomic>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/filetree.h"
#include "server/http.h"
#include "server/hub.h"
#include "server/uitree.h"

namespace norv::server {

struct Config {
  std::string Dir;                     // project directory; "" → "norv-projects"
  const base::FileTree* UI = nullptr;  // the UI files; none → no static route
  std::string Name;                    // project name; "" → "untitled"
  std::string Version;                 // answered by GET /api/version
};

class Server {
 public:
  static base::Result<std::unique_ptr<Server>> New(Config cfg);
  ~Server();

  const Router& Routes() const { return mux_; }
  const Config& Cfg() const { return cfg_; }
  Hub& Events() { return hub_; }
  // Ends the hub (every open stream ends). Idempotent.
  void Close();

 private:
  Server() = default;
  Config cfg_;
  Hub hub_;
  std::unique_ptr<UITree> ui_;
  Router mux_;
  std::atomic<bool> closed_{false};
};

}  // namespace norv::server

#endif  // NORV_SERVER_SERVER_H_
