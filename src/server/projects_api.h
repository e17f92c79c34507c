// The project endpoints: GET /api/project (the open project), GET /api/projects (the project
// directory), POST /api/project/{load,new,sample,save,upgrade}, GET /api/project/download and
// GET /api/export/st (the line's PLC program as a zip or one PLCopen file).
//
// Reading and writing files happens on the request thread (server/files.h), and so do the
// decoding of an uploaded project and the making of a profile's catalog; what reads or changes
// the open project is one operation of the line (line/line.h) on the session.
#ifndef NORV_SERVER_PROJECTS_API_H_
#define NORV_SERVER_PROJECTS_API_H_

#include <string>

#include "base/json_record.h"

namespace norv::server {

class Server;

// Registers GET /api/project, GET /api/projects, POST /api/project/{cmd}, GET
// /api/project/download and GET /api/export/st on the server's router.
void AddProjectRoutes(Server& s);

// The body of POST /api/project/{cmd}. Data is the project object itself, kept as its bytes;
// "data": null is present (and is no project).
struct ProjectReq {
  std::string Name;
  base::json::Raw Data;
  std::string Profile;
  bool Upgrade = false;

  static const base::json::Fields<ProjectReq>& JSONFields();
};

}  // namespace norv::server

#endif  // NORV_SERVER_PROJECTS_API_H_
