// The catalog and package endpoints: GET /api/catalog (what is installed, what depends on
// what, what the layout uses), GET /api/packages/{name} and its /export (one manifest in
// canonical form) and POST /api/packages/import (a batch of package files, as a dry run that
// only reports or applied: new catalog, migrated and rebuilt layout, cold reset). Each runs one
// operation of the line (line/line.h) on the session; the uploaded files are decoded on the
// request thread first, so that a large or bad upload never occupies the session.
#ifndef NORV_SERVER_CATALOG_API_H_
#define NORV_SERVER_CATALOG_API_H_

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json_record.h"
#include "line/replies.h"
#include "norvpkg/manifest.h"

namespace norv::server {

class Server;

// Registers GET /api/catalog, GET /api/packages/{name}, GET /api/packages/{name}/export and
// POST /api/packages/import on the server's router.
void AddCatalogRoutes(Server& s);

struct ImportFile {
  std::string Name;  // only ever shown in messages
  std::string Data;  // the manifest's JSON text

  static const base::json::Fields<ImportFile>& JSONFields();
};

struct ImportReq {
  std::vector<ImportFile> Files;
  bool Apply = false;

  static const base::json::Fields<ImportReq>& JSONFields();
};

// Decodes every file of the request in order. An empty list is the 400 error "no package
// files". The first file that does not decode gives the reply {"ok":false,"error":"<name>:
// <error>","applied":false,"rev":0} in refusal.
struct Uploads {
  std::vector<std::shared_ptr<const norvpkg::Package>> Batch;
  std::optional<line::ImportResp> Refusal;
};
base::Result<Uploads> DecodeUploads(const ImportReq& req);

}  // namespace norv::server

#endif  // NORV_SERVER_CATALOG_API_H_
