/*
 * Serves the catalog and package endpoints by turning each request into one closure run on the
 * session against the line, then writing its result or its error. The catalog listing comes back
 * from the session as entries and is encoded to JSON on the request thread. Both package routes
 * share one lookup of a package's canonical text by name. An import is parsed and decoded here by
 * DecodeUploads, so only a batch that decoded completely reaches the session, and a file that
 * fails to decode is answered as an ordinary JSON refusal rather than as an HTTP error.
 */
#include "server/catalog_api.h"

#include <utility>

#include "base/format.h"
#include "norvpkg/codec.h"
#include "server/http.h"
#include "server/server.h"
#include "server/session.h"

namespace norv::server {

using line::Line;

// The record is built once, on first use, and every decode of an import file shares it; "name" and
// "data" map directly onto the two members.
const base::json::Fields<ImportFile>& ImportFile::JSONFields() {
  static const auto f = base::json::Fields<ImportFile>("importFile")
                            .Field("name", &ImportFile::Name)
                            .Field("data", &ImportFile::Data);
  return f;
}

const base::json::Fields<ImportReq>& ImportReq::JSONFields() {
  static const auto f = base::json::Fields<ImportReq>("importReq")
                            .Field("files", &ImportReq::Files)
                            .Field("apply", &ImportReq::Apply);
  return f;
}

// The empty-list check comes before any decoding, so an empty request fails with a 400 and never
// gets a refusal reply.
base::Result<Uploads> DecodeUploads(const ImportReq& req) {
  if (req.Files.empty()) return base::Fail(HttpError(400, "no package files"));
  Uploads out;
  out.Batch.reserve(req.Files.size());
  for (const ImportFile& f : req.Files) {
    base::Result<norvpkg::Package> p = norvpkg::Decode(f.Data);
    // Decoding stops at the first bad file. The batch is cleared, so a refusal never carries part
    // of a batch. For example, files a (good) and b ("{") give an error that starts "b.norvpkg:
    // decode package: ".
    if (!p.has_value()) {
      line::ImportResp r;
      r.Error = base::Sprintf("%s: %v", f.Name, p.error());
      out.Refusal = std::move(r);
      out.Batch.clear();
      return out;
    }
    // Each package goes behind a shared const pointer, so the whole batch can be moved into the
    // session closure and read there without being changed.
    out.Batch.push_back(std::make_shared<const norvpkg::Package>(std::move(*p)));
  }
  return out;
}

void AddCatalogRoutes(Server& s) {
  Session* sess = &s.Sess();
  s.Routes().Add({"GET", "/api/catalog", 0, [sess](Request& r, Response& w) {
                    base::Result<std::vector<line::CatEntry>> entries =
                        sess->Do<std::vector<line::CatEntry>>(r.token, [](Line& l) {
                          return base::Result<std::vector<line::CatEntry>>(l.CatalogEntries());
                        });
                    // Session failures pass through AsHTTP to get their status, while a
                    // CatalogJSON failure is written as it stands.
                    if (!entries.has_value()) return WriteErr(w, AsHTTP(entries.error()));
                    base::Result<std::string> body = line::CatalogJSON(*entries);
                    if (!body.has_value()) return WriteErr(w, body.error());
                    WriteJSONText(w, std::move(*body));
                  }});
  // The lookup takes the first path parameter as a package name. An id such as "straight"
  // therefore finds nothing, and the route answers 404.
  auto canonical = [sess](Request& r) {
    return sess->Do<std::string>(
        r.token, [name = r.params.at(0)](Line& l) { return l.PackageCanonical(name); });
  };
  s.Routes().Add({"GET", "/api/packages/{name}", 0, [canonical](Request& r, Response& w) {
                    base::Result<std::string> bytes = canonical(r);
                    if (!bytes.has_value()) return WriteErr(w, AsHTTP(bytes.error()));
                    w.status = 200;
                    w.Set("Content-Type", "application/json");
                    w.body = std::move(*bytes);
                  }});
  // The export route differs from the plain GET only in sending the same bytes as an attachment
  // named <name>.norvpkg.
  s.Routes().Add({"GET", "/api/packages/{name}/export", 0, [canonical](Request& r, Response& w) {
                    base::Result<std::string> bytes = canonical(r);
                    if (!bytes.has_value()) return WriteErr(w, AsHTTP(bytes.error()));
                    Attach(w, r.params.at(0) + ".norvpkg", "application/json", std::move(*bytes));
                  }});
  // The 64 MiB limit is given both to the router and to ReadJSON, so a large upload is accepted by
  // the route and by the body decoder alike.
  s.Routes().Add({"POST", "/api/packages/import", 64 * kMiB, [sess](Request& r, Response& w) {
                    ImportReq req;
                    if (base::Status st = ReadJSON(r, 64 * kMiB, req); !st.has_value()) {
                      return WriteErr(w, st.error());
                    }
                    base::Result<Uploads> up = DecodeUploads(req);
                    if (!up.has_value()) return WriteErr(w, up.error());
                    // A refusal is written without calling the session, which is why its reply
                    // carries rev 0 instead of the line's revision.
                    if (up->Refusal.has_value()) return WriteJSON(w, *up->Refusal);
                    // The apply flag and the decoded batch are moved into the closure, so the
                    // session works only on packages that are already decoded.
                    Call<line::ImportResp>(
                        *sess, r, w, [apply = req.Apply, batch = std::move(up->Batch)](Line& l) {
                          return l.Import(batch, apply);
                        });
                  }});
}

}  // namespace norv::server
