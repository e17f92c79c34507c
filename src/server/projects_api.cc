/*
 * Serves the open project, the project directory, project commands and program export. POST
 * /api/project/{cmd} reads one ProjectReq body and dispatches on cmd; file reads and writes,
 * project decoding and profile catalogs happen on the request thread, and each change to the line
 * runs as one session operation through Call or Do. Export first takes the line's files from the
 * session, then packs them as a zip or as a PLCopen XML file.
 */
#include "server/projects_api.h"

#include <chrono>
#include <ctime>
#include <optional>
#include <utility>

#include "base/format.h"
#include "norvlib/shipped.h"
#include "server/files.h"
#include "server/http.h"
#include "server/query.h"
#include "server/sample.h"
#include "server/server.h"
#include "server/session.h"
#include "stexport/plcopen.h"
#include "stexport/zip.h"

namespace norv::server {

using line::Line;
using line::ProjectMsg;

// Maps the JSON keys to the members; a built table is kept in a function-local static.
const base::json::Fields<ProjectReq>& ProjectReq::JSONFields() {
  static const auto f = base::json::Fields<ProjectReq>("projectReq")
                            .Field("name", &ProjectReq::Name)
                            .Field("data", &ProjectReq::Data)
                            .Field("profile", &ProjectReq::Profile)
                            .Field("upgrade", &ProjectReq::Upgrade);
  return f;
}

namespace {

// The reply of GET /api/projects: the directory itself and its project entries.
struct ProjList {
  std::string Dir;
  std::vector<ProjInfo> Projects;

  static const base::json::Fields<ProjList>& JSONFields() {
    static const auto f = base::json::Fields<ProjList>("projList")
                              .Field("dir", &ProjList::Dir)
                              .Field("projects", &ProjList::Projects);
    return f;
  }
};

// The reply of a save: the number of bytes written and the path SaveProject reports.
struct SaveResp {
  int64_t Bytes = 0;
  std::string Saved;

  static const base::json::Fields<SaveResp>& JSONFields() {
    static const auto f = base::json::Fields<SaveResp>("saveResp")
                              .Field("bytes", &SaveResp::Bytes)
                              .Field("saved", &SaveResp::Saved);
    return f;
  }
};

// The creation time of a PLCopen file: UTC, "YYYY-MM-DDTHH:MM:SS".
std::string UTCStamp(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  // An unrepresentable time gives an empty stamp instead of an error.
  if (::gmtime_r(&secs, &tm) == nullptr) return "";
  char buf[64];
  // The stamp is 19 characters, well within the buffer; strftime's count bounds the string.
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return std::string(buf, n);
}

// The project file of a load request: its data, or the file of that name in the project
// directory (404 "project %q: %v" when it cannot be read).
base::Result<std::string> LoadData(const Server& s, ProjectReq& req) {
  // Data wins over Name whenever the key was sent: even "data": null is non-empty, so it goes on
  // to Decode and fails there with "project format".
  if (!req.Data.empty()) return std::move(req.Data.text);
  // The name is checked before any path is built, so "../x" is refused with 400 and no file is
  // touched.
  if (base::Status ok = line::ValidName(req.Name); !ok.has_value()) {
    return base::Fail(AsHTTP(ok.error()));
  }
  base::Result<std::string> file =
      ReadProjectFile(s.Cfg().Dir, req.Name, static_cast<int64_t>(project::kMaxFileBytes));
  if (!file.has_value()) {
    return base::Fail(HttpError(404, base::Sprintf("project %q: %v", req.Name, file.error())));
  }
  return file;
}

void ProjectCmd(Server& s, Request& r, Response& w) {
  ProjectReq req;
  // The body limit matches the route's; a bad body, such as an unknown field, is refused with 400
  // before cmd is looked at, so it never gets the 404 for an unknown command.
  if (base::Status st = ReadJSON(r, 64 * kMiB, req); !st.has_value()) {
    return WriteErr(w, st.error());
  }
  // The single route parameter, {cmd}.
  const std::string& cmd = r.params.at(0);
  Session& sess = s.Sess();
  if (cmd == "load") {
    base::Result<std::string> data = LoadData(s, req);
    if (!data.has_value()) return WriteErr(w, data.error());
    base::Result<project::Project> p = project::Decode(*data);
    // Releases the file text before the session call; only the decoded project is needed from here
    // on.
    data = std::string();
    if (!p.has_value()) return WriteErr(w, HttpError(400, p.error().Message()));
    // The decoded project is moved into the operation, so the line works on it without a further
    // decode.
    return Call<ProjectMsg>(
        sess, r, w, [p = std::move(*p), up = req.Upgrade](Line& l) { return l.Load(p, up); });
  }
  if (cmd == "new" || cmd == "sample") {
    const bool sample = cmd == "sample";
    // Name precedence: the requested name, or else "sample" or "untitled" after the command.
    std::string name = !req.Name.empty() ? req.Name : sample ? "sample" : "untitled";
    if (base::Status ok = line::ValidName(name); !ok.has_value()) {
      return WriteErr(w, AsHTTP(ok.error()));
    }
    layout::Layout lay;
    // The sample layout is built here on the request thread; "new" keeps the empty layout, which
    // replies with "instances": null.
    if (sample) {
      base::Result<layout::Layout> l = Sample();
      if (!l.has_value()) return WriteErr(w, l.error());
      lay = std::move(*l);
    }
    std::optional<catalog::Catalog> profile;
    // An unknown profile is refused with 400 before the session is touched.
    if (!req.Profile.empty()) {
      base::Result<catalog::Catalog> c = norvlib::ShippedProfile(req.Profile);
      if (!c.has_value()) return WriteErr(w, HttpError(400, c.error().Message()));
      profile = std::move(*c);
    }
    return Call<ProjectMsg>(sess, r, w, [name, sample, lay = std::move(lay), profile](Line& l) {
      return sample ? l.Sample(name, lay, profile) : l.New(name, profile);
    });
  }
  if (cmd == "save") {
    // The line's Save runs first and yields the file's name and bytes; if the write then fails,
    // what Save did to the project stays, as the test of a folder in the way shows.
    base::Result<line::Download> file =
        sess.Do<line::Download>(r.token, [want = req.Name](Line& l) { return l.Save(want); });
    if (!file.has_value()) return WriteErr(w, AsHTTP(file.error()));
    base::Result<std::string> saved = SaveProject(s.Cfg().Dir, file->Name, file->Bytes);
    if (!saved.has_value()) return WriteErr(w, saved.error());
    return WriteJSON(w, SaveResp{static_cast<int64_t>(file->Bytes.size()), std::move(*saved)});
  }
  if (cmd == "upgrade") return Call<ProjectMsg>(sess, r, w, [](Line& l) { return l.Upgrade(); });
  // Every other command answers 404 with its quoted name.
  WriteErr(w, HttpError(404, base::Sprintf("no project command %q", cmd)));
}

}  // namespace

void AddProjectRoutes(Server& s) {
  // The routes keep raw pointers, so the server and its session must outlive the router's use of
  // them.
  Server* self = &s;
  Session* sess = &s.Sess();
  s.Routes().Add({"GET", "/api/project", 0, [sess](Request& r, Response& w) {
                    Call<ProjectMsg>(*sess, r, w, [](Line& l) {
                      return base::Result<ProjectMsg>(l.ProjectReply());
                    });
                  }});
  s.Routes().Add({"GET", "/api/projects", 0, [self](Request&, Response& w) {
                    base::Result<std::vector<ProjInfo>> list = ListProjects(self->Cfg().Dir);
                    if (!list.has_value()) return WriteErr(w, list.error());
                    WriteJSON(w, ProjList{self->Cfg().Dir, std::move(*list)});
                  }});
  s.Routes().Add({"POST", "/api/project/{cmd}", 64 * kMiB,
                  [self](Request& r, Response& w) { ProjectCmd(*self, r, w); }});
  s.Routes().Add({"GET", "/api/project/download", 0, [sess](Request& r, Response& w) {
                    SendFile(
                        *sess, r, w, "application/json", [](Line& l) { return l.ProjectFile(); },
                        kProjectExt);
                  }});
  s.Routes().Add(
      {"GET", "/api/export/st", 0, [self, sess](Request& r, Response& w) {
         // Only the exact lower-case value chooses PLCopen; any other value, or none, gives the
         // zip.
         const bool plcopen = QueryParam(r.target, "format") == "plcopen";
         base::Result<line::Exported> ex =
             sess->Do<line::Exported>(r.token, [](Line& l) { return l.Export(); });
         if (!ex.has_value()) return WriteErr(w, AsHTTP(ex.error()));
         if (plcopen) {
           base::Result<std::string> xml =
               stexport::PLCopen(ex->Files, self->Cfg().Version, UTCStamp(self->Cfg().Wall()));
           if (!xml.has_value()) return WriteErr(w, xml.error());
           return Attach(w, ex->Name + "-plcopen.xml", "application/xml", std::move(*xml));
         }
         base::Result<std::string> zip = stexport::Zip(ex->Files);
         if (!zip.has_value()) return WriteErr(w, zip.error());
         Attach(w, ex->Name + "-st.zip", "application/zip", std::move(*zip));
       }});
}

}  // namespace norv::server
