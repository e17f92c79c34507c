// The catalog and package endpoints: GET /api/catalog (what is installed, what depends on
// what, what the layout uses), GET /api/packages/{name} and its /export (one manifest in
// canonical form) and POST /api/packages/import (a batch of package files, as a dry run that
// only reports or applied: new catalog, migrated and rebuilt layout, cold reset).
//
// The functions below are the endpoints' work without the session: each reads what it is
// given and changes nothing, so a refused import leaves the session exactly as it was. The
// handlers call them on the session thread, except DecodeUploads, which runs on the request
// thread so that a large or bad upload never occupies the session.
#ifndef NORV_SERVER_CATALOG_API_H_
#define NORV_SERVER_CATALOG_API_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_record.h"
#include "catalog/catalog.h"
#include "layout/build.h"
#include "layout/layout.h"
#include "norvpkg/manifest.h"

namespace norv::server {

class Server;

// Registers GET /api/catalog, GET /api/packages/{name}, GET /api/packages/{name}/export and
// POST /api/packages/import on the server's router.
void AddCatalogRoutes(Server& s);

// One installed package as GET /api/catalog lists it. Empty label, prefix, category, color,
// fb and xfb are left out; requires, usedBy and files are [] when empty.
struct CatEntry {
  std::string Name;
  std::string ID;
  std::string Version;
  std::string Kind;
  std::string Description;
  std::string Label;
  std::string Prefix;
  std::string Category;
  std::string Color;
  std::vector<std::string> Requires;  // "name version", manifest order
  std::vector<std::string> UsedBy;    // installed packages requiring this one, name order
  int64_t InLayout = 0;               // instances and system instances of this ID
  std::string FB;
  std::string XFB;
  bool PLC = false;  // a component with control logic
  std::vector<std::string> Files;

  static const base::json::Fields<CatEntry>& JSONFields();
};

// The entries of every installed package in name order. InLayout counts only for the kinds
// component, animated and system.
std::vector<CatEntry> CatalogEntries(const catalog::Catalog& cat, const layout::Layout& lay);
// The reply body: the entries as compact JSON and a newline; "null" for an empty catalog.
base::Result<std::string> CatalogJSON(const std::vector<CatEntry>& entries);

// The canonical manifest of the package installed under exactly that name (its files and
// checksum included); 404 "no package %q" when there is none.
base::Result<std::string> PackageCanonical(const catalog::Catalog& cat, std::string_view name);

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

// Always answered with status 200. Error is left out when empty, Report when absent.
struct ImportResp {
  bool OK = false;
  std::string Error;
  std::optional<catalog::Report> Report;
  bool Applied = false;
  int64_t Rev = 0;

  static const base::json::Fields<ImportResp>& JSONFields();
};

// Decodes every file of the request in order. An empty list is the 400 error "no package
// files". The first file that does not decode gives the reply {"ok":false,"error":"<name>:
// <error>","applied":false,"rev":0} in refusal.
struct Uploads {
  std::vector<std::shared_ptr<const norvpkg::Package>> Batch;
  std::optional<ImportResp> Refusal;
};
base::Result<Uploads> DecodeUploads(const ImportReq& req);

// A batch imported into a staging copy of the session's catalog, with the session's layout
// migrated onto it and built.
struct Staged {
  catalog::Catalog Cat;
  layout::Layout Layout;
  std::shared_ptr<const layout::Built> Built;
};
// The outcome of staging: Staged when the batch imports and the layout builds with it; else
// Error ("trial run of %s failed: ..." and the like, or "the current layout does not build with
// these packages: ..."). Report is set once the import succeeded.
struct Staging {
  std::optional<Staged> Ok;
  std::string Error;
  std::optional<catalog::Report> Report;
};
// Imports the batch into a clone of cat with the trial run, migrates lay from cat onto the
// clone (parameter renames, then system attachment) and builds it. Changes nothing given.
Staging StageImport(const catalog::Catalog& cat, const layout::Layout& lay,
                    const std::vector<std::shared_ptr<const norvpkg::Package>>& batch,
                    const catalog::Trial& trial);

}  // namespace norv::server

#endif  // NORV_SERVER_CATALOG_API_H_
