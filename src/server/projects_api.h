// The project endpoints: GET /api/project (the open project), GET /api/projects (the project
// directory), POST /api/project/{load,new,sample,save,upgrade}, GET /api/project/download and
// GET /api/export/st (the line's PLC program as a zip or one PLCopen file).
//
// Reading and writing files happens on the request thread (server/files.h); what reads or
// changes the open project happens on the session thread. The functions below are that
// session work without the session: they read what they are given and give new values, so a
// command that fails leaves the session as it was.
#ifndef NORV_SERVER_PROJECTS_API_H_
#define NORV_SERVER_PROJECTS_API_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json_record.h"
#include "catalog/catalog.h"
#include "layout/build.h"
#include "layout/layout.h"
#include "project/project.h"
#include "server/session.h"

namespace norv::server {

class Server;

// Registers GET /api/project, GET /api/projects, POST /api/project/{cmd}, GET
// /api/project/download and GET /api/export/st on the server's router.
void AddProjectRoutes(Server& s);

// The project reply. Errors is never null; Upgraded is left out when empty.
struct ProjectMsg {
  std::string Name;
  int64_t Rev = 0;
  std::shared_ptr<const layout::Layout> Layout;
  std::vector<std::string> Errors;
  uint32_t Seed = 1;
  double Speed = 1;
  std::vector<std::string> Upgraded;

  static const base::json::Fields<ProjectMsg>& JSONFields();
};

// The body of POST /api/project/{cmd}. Data is the project object itself, kept as its bytes;
// "data": null is present (and is no project).
struct ProjectReq {
  std::string Name;
  base::json::Raw Data;
  std::string Profile;
  bool Upgrade = false;

  static const base::json::Fields<ProjectReq>& JSONFields();
};

// A project made ready to install: its catalog, its layout and the build of that layout.
struct Loaded {
  catalog::Catalog Cat;
  layout::Layout Layout;
  std::shared_ptr<const layout::Built> Built;
  std::string Name;
  uint32_t Seed = 1;
  double Speed = 1;  // as line::SessionSpeed makes it
  // The upgrade's change texts, sorted, after the fallback line when the project's own
  // catalog failed (line::Opened).
  std::vector<std::string> Upgraded;
};

// The project opened by line::Open on the shipped "default" packages with the session's as
// the extra ones, its catalog completed with the session's packages it lacks
// (line::AddMissing), and its layout built on it. Every error is a 400:
//   "project packages: %v (upgrade failed too: %v)", the upgrade's own text,
//   "project packages: %v" (the upgraded project's catalog), "project layout: %v".
base::Result<Loaded> PrepareLoad(const project::Project& p, bool upgrade,
                                 const catalog::Catalog& session_cat);

// Loading on the session thread (the commands load and upgrade): 409 while running, then
// PrepareLoad; the session's catalog is swapped for the install and put back when the install
// fails (400 with its text); name, seed and speed are taken last. Gives the project reply
// with the upgrade's changes.
base::Result<ProjectMsg> LoadInto(State& st, const project::Project& p, bool upgrade);

}  // namespace norv::server

#endif  // NORV_SERVER_PROJECTS_API_H_
