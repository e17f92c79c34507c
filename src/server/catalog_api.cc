#include "server/catalog_api.h"

#include <map>
#include <utility>

#include "base/format.h"
#include "base/json_write.h"
#include "norvpkg/codec.h"
#include "project/import_trial.h"
#include "server/http.h"
#include "server/server.h"
#include "server/session.h"

namespace norv::server {

using base::json::Rule;

const base::json::Fields<CatEntry>& CatEntry::JSONFields() {
  static const auto f = base::json::Fields<CatEntry>("catEntry")
                            .Field("name", &CatEntry::Name)
                            .Field("id", &CatEntry::ID)
                            .Field("version", &CatEntry::Version)
                            .Field("kind", &CatEntry::Kind)
                            .Field("description", &CatEntry::Description)
                            .Field("label", &CatEntry::Label, Rule::kWhenSet)
                            .Field("prefix", &CatEntry::Prefix, Rule::kWhenSet)
                            .Field("category", &CatEntry::Category, Rule::kWhenSet)
                            .Field("color", &CatEntry::Color, Rule::kWhenSet)
                            .Field("requires", &CatEntry::Requires)
                            .Field("usedBy", &CatEntry::UsedBy)
                            .Field("inLayout", &CatEntry::InLayout)
                            .Field("fb", &CatEntry::FB, Rule::kWhenSet)
                            .Field("xfb", &CatEntry::XFB, Rule::kWhenSet)
                            .Field("plc", &CatEntry::PLC)
                            .Field("files", &CatEntry::Files);
  return f;
}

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

const base::json::Fields<ImportResp>& ImportResp::JSONFields() {
  static const auto f = base::json::Fields<ImportResp>("importResp")
                            .Field("ok", &ImportResp::OK)
                            .Field("error", &ImportResp::Error, Rule::kWhenSet)
                            .Field("report", &ImportResp::Report, Rule::kWhenPresent)
                            .Field("applied", &ImportResp::Applied)
                            .Field("rev", &ImportResp::Rev);
  return f;
}

std::vector<CatEntry> CatalogEntries(const catalog::Catalog& cat, const layout::Layout& lay) {
  std::map<std::string, int64_t, std::less<>> count;
  for (const layout::Instance& i : lay.Insts()) ++count[i.Type];
  for (const layout::SystemInst& s : lay.Systems) ++count[s.Type];

  std::vector<CatEntry> out;
  out.reserve(cat.Packages().size());
  std::map<std::string, std::vector<std::string>, std::less<>> users;
  for (const auto& [name, c] : cat.Packages()) {
    const norvpkg::Package& p = *c->Pkg;
    CatEntry e;
    e.Name = p.Name;
    e.ID = p.ID;
    e.Version = p.Version;
    e.Kind = p.Kind;
    e.Description = p.Description;
    if (p.Requires.has_value()) {
      for (const norvpkg::Requirement& r : *p.Requires) {
        e.Requires.push_back(r.Name + " " + r.Version);
        users[r.Name].push_back(p.Name);
      }
    }
    if (p.Palette.has_value()) {
      e.Label = p.Palette->Label;
      e.Prefix = p.Palette->Prefix;
      e.Category = p.Palette->Category;
      e.Color = p.Palette->Color;
    }
    if (p.Kind == "component" || p.Kind == "animated" || p.Kind == "system") {
      auto it = count.find(p.ID);
      if (it != count.end()) e.InLayout = it->second;
    }
    if (p.Control.has_value()) {
      e.FB = p.Control->FB;
      e.PLC = p.Kind == "component";
    }
    if (p.External.has_value()) e.XFB = p.External->FB;
    if (p.Files.has_value()) {
      for (const auto& [file, text] : *p.Files) e.Files.push_back(file);
    }
    out.push_back(std::move(e));
  }
  for (CatEntry& e : out) {
    auto it = users.find(e.Name);
    if (it != users.end()) e.UsedBy = it->second;
  }
  return out;
}

base::Result<std::string> CatalogJSON(const std::vector<CatEntry>& entries) {
  if (entries.empty()) return std::string("null\n");
  return base::json::Encode(entries, base::json::kCompactLine);
}

base::Result<std::string> PackageCanonical(const catalog::Catalog& cat, std::string_view name) {
  std::shared_ptr<const norvpkg::Compiled> c = cat.Get(name);
  if (c == nullptr) return base::Fail(HttpError(404, base::Sprintf("no package %q", name)));
  return norvpkg::Canonical(*c->Pkg);
}

base::Result<Uploads> DecodeUploads(const ImportReq& req) {
  if (req.Files.empty()) return base::Fail(HttpError(400, "no package files"));
  Uploads out;
  out.Batch.reserve(req.Files.size());
  for (const ImportFile& f : req.Files) {
    base::Result<norvpkg::Package> p = norvpkg::Decode(f.Data);
    if (!p.has_value()) {
      ImportResp r;
      r.Error = base::Sprintf("%s: %v", f.Name, p.error());
      out.Refusal = std::move(r);
      out.Batch.clear();
      return out;
    }
    out.Batch.push_back(std::make_shared<const norvpkg::Package>(std::move(*p)));
  }
  return out;
}

Staging StageImport(const catalog::Catalog& cat, const layout::Layout& lay,
                    const std::vector<std::shared_ptr<const norvpkg::Package>>& batch,
                    const catalog::Trial& trial) {
  Staging out;
  catalog::Catalog staging = cat.Clone();
  base::Result<catalog::Report> report =
      staging.Import(std::span<const std::shared_ptr<const norvpkg::Package>>(batch), trial);
  if (!report.has_value()) {
    out.Error = report.error().Message();
    return out;
  }
  out.Report = std::move(*report);
  layout::Layout migrated = layout::Migrate(lay, cat, staging);
  base::Result<std::shared_ptr<const layout::Built>> built = layout::Build(staging, migrated);
  if (!built.has_value()) {
    out.Error = "the current layout does not build with these packages: " + built.error().Message();
    return out;
  }
  out.Ok = Staged{std::move(staging), std::move(migrated), std::move(*built)};
  return out;
}

namespace {

// The import on the session thread, after the files were decoded.
base::Result<ImportResp> ImportCmd(
    State& st, bool apply, const std::vector<std::shared_ptr<const norvpkg::Package>>& batch) {
  if (apply && st.running) return base::Fail(ErrRunning());
  Staging sg = StageImport(st.cat, st.lay, batch, project::Trial);
  ImportResp resp;
  resp.Rev = st.rev;
  resp.Report = std::move(sg.Report);
  if (!sg.Ok.has_value()) {
    resp.Error = std::move(sg.Error);
    return resp;
  }
  if (!apply) {
    resp.OK = true;
    return resp;
  }
  catalog::Catalog old = std::move(st.cat);
  st.cat = std::move(sg.Ok->Cat);
  if (base::Status in = st.Install(std::move(sg.Ok->Layout), sg.Ok->Built); !in.has_value()) {
    st.cat = std::move(old);
    resp.Error = in.error().Message();
    resp.Rev = st.rev;
    return resp;
  }
  resp.OK = true;
  resp.Applied = true;
  resp.Rev = st.rev;
  return resp;
}

}  // namespace

void AddCatalogRoutes(Server& s) {
  Server* self = &s;
  s.Routes().Add({"GET", "/api/catalog", 0, [self](Request& r, Response& w) {
                    base::Result<std::vector<CatEntry>> entries =
                        self->Sess().Do<std::vector<CatEntry>>(
                            r.token, [](State& st) -> base::Result<std::vector<CatEntry>> {
                              return CatalogEntries(st.cat, st.lay);
                            });
                    if (!entries.has_value()) return WriteErr(w, entries.error());
                    base::Result<std::string> body = CatalogJSON(*entries);
                    if (!body.has_value()) return WriteErr(w, body.error());
                    WriteJSONText(w, std::move(*body));
                  }});
  auto canonical = [self](Request& r) {
    std::string name = r.params.at(0);
    return self->Sess().Do<std::string>(
        r.token, [name](State& st) { return PackageCanonical(st.cat, name); });
  };
  s.Routes().Add({"GET", "/api/packages/{name}", 0, [canonical](Request& r, Response& w) {
                    base::Result<std::string> bytes = canonical(r);
                    if (!bytes.has_value()) return WriteErr(w, bytes.error());
                    w.status = 200;
                    w.Set("Content-Type", "application/json");
                    w.body = std::move(*bytes);
                  }});
  s.Routes().Add({"GET", "/api/packages/{name}/export", 0, [canonical](Request& r, Response& w) {
                    base::Result<std::string> bytes = canonical(r);
                    if (!bytes.has_value()) return WriteErr(w, bytes.error());
                    Attach(w, r.params.at(0) + ".norvpkg", "application/json", std::move(*bytes));
                  }});
  s.Routes().Add({"POST", "/api/packages/import", 64 * kMiB, [self](Request& r, Response& w) {
                    ImportReq req;
                    if (base::Status st = ReadJSON(r, 64 * kMiB, req); !st.has_value()) {
                      return WriteErr(w, st.error());
                    }
                    base::Result<Uploads> up = DecodeUploads(req);
                    if (!up.has_value()) return WriteErr(w, up.error());
                    if (up->Refusal.has_value()) return WriteJSON(w, *up->Refusal);
                    Call<ImportResp>(self->Sess(), r, w,
                                     [apply = req.Apply, batch = std::move(up->Batch)](State& st) {
                                       return ImportCmd(st, apply, batch);
                                     });
                  }});
}

}  // namespace norv::server
