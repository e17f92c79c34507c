// The floor editor's endpoints: POST /api/edit (one edit of the line), POST /api/snap (where a
// dragged component would land; changes nothing), GET /api/config (the configuration tree)
// and GET /api/config/compare?type= (one type's instances side by side). Each decodes its
// request and runs one operation of the line (line/line.h) on the session; edits and snaps
// answer from the connection's strand.
#ifndef NORV_SERVER_EDIT_API_H_
#define NORV_SERVER_EDIT_API_H_

#include <cstdint>
#include <optional>
#include <string>

#include "base/json_record.h"

namespace norv::server {

class Server;

// Registers POST /api/edit, POST /api/snap, GET /api/config and GET /api/config/compare on
// the server's router.
void AddEditRoutes(Server& s);

// The body of POST /api/snap. Rot absent or null: the dragged instance's own rotation, 0 for
// a new component.
struct SnapReq {
  std::string ID;    // the dragged instance; empty for a new one from the palette
  std::string Type;  // a new component's package id; ignored when ID names an instance
  double X = 0;
  double Y = 0;
  std::optional<int64_t> Rot;

  static const base::json::Fields<SnapReq>& JSONFields();
};

}  // namespace norv::server

#endif  // NORV_SERVER_EDIT_API_H_
