// The floor editor's endpoints: POST /api/edit (one edit, the rebuilt line installed with a
// cold reset), POST /api/snap (where a dragged component would land; changes nothing), GET
// /api/config (the configuration tree) and GET /api/config/compare?type= (one type's
// instances side by side).
//
// The functions below do the work of snap and compare on the session's catalog, layout and
// build without changing them; every reply they give is a fresh value, safe to encode on the
// request thread.
#ifndef NORV_SERVER_EDIT_API_H_
#define NORV_SERVER_EDIT_API_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_record.h"
#include "catalog/catalog.h"
#include "layout/build.h"
#include "layout/config.h"
#include "layout/edit.h"
#include "layout/layout.h"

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

// The reply of an accepted edit; Errors (the new build's port-type texts) is never null.
struct EditResp {
  layout::EditResult Result;
  int64_t Rev = 0;
  std::vector<std::string> Errors;

  static const base::json::Fields<EditResp>& JSONFields();
};

// The id a new component is shown under in snap previews.
inline constexpr std::string_view kNewID = "NEW";

// The snap preview: the dragged instance (with its own id, type, rotation, flip and
// parameters) or a new one of the request's type, snapped against the other instances and the
// layout's load overrides, with cur the build of lay. A new component is tried under an
// internal id that no instance can hold, so a user instance named "NEW" neither collides with
// it nor hides its ports; the preview still names it "NEW". Errors: 404 "no instance %q" (a
// non-empty id that names nothing and is not "NEW"), 400 "unknown component type %q".
base::Result<layout::EditResult> SnapPreview(const catalog::Catalog& cat, const layout::Layout& lay,
                                             const layout::Built* cur, const SnapReq& req);

// The comparison table of the first component, animated or system type of the tree whose id is
// exactly type; 404 "no component type %q" for any other (a load type or "" included).
base::Result<layout::Compare> CompareOf(const catalog::Catalog& cat, const layout::Layout& lay,
                                        const layout::Built& b, std::string_view type);

}  // namespace norv::server

#endif  // NORV_SERVER_EDIT_API_H_
