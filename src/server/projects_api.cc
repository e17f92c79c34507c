#include "server/projects_api.h"

#include <chrono>
#include <ctime>
#include <utility>

#include "base/format.h"
#include "line/open.h"
#include "line/speed.h"
#include "norvlib/shipped.h"
#include "server/files.h"
#include "server/http.h"
#include "server/query.h"
#include "server/sample.h"
#include "server/server.h"
#include "server/session.h"
#include "stexport/export.h"
#include "stexport/plcopen.h"
#include "stexport/zip.h"

namespace norv::server {

using base::json::Rule;

const base::json::Fields<ProjectMsg>& ProjectMsg::JSONFields() {
  static const auto f = base::json::Fields<ProjectMsg>("projectMsg")
                            .Field("name", &ProjectMsg::Name)
                            .Field("rev", &ProjectMsg::Rev)
                            .Field("layout", &ProjectMsg::Layout)
                            .Field("errors", &ProjectMsg::Errors)
                            .Field("seed", &ProjectMsg::Seed)
                            .Field("speed", &ProjectMsg::Speed)
                            .Field("upgraded", &ProjectMsg::Upgraded, Rule::kWhenSet);
  return f;
}

const base::json::Fields<ProjectReq>& ProjectReq::JSONFields() {
  static const auto f = base::json::Fields<ProjectReq>("projectReq")
                            .Field("name", &ProjectReq::Name)
                            .Field("data", &ProjectReq::Data)
                            .Field("profile", &ProjectReq::Profile)
                            .Field("upgrade", &ProjectReq::Upgrade);
  return f;
}

base::Result<Loaded> PrepareLoad(const project::Project& p, bool upgrade,
                                 const catalog::Catalog& session_cat) {
  base::Result<line::Opened> opened = line::Open(p, upgrade, "default", &session_cat);
  if (!opened.has_value()) return base::Fail(HttpError(400, opened.error().Message()));
  base::Result<catalog::Catalog>& own = opened->Cat;
  if (!own.has_value()) {
    return base::Fail(HttpError(400, base::Sprintf("project packages: %v", own.error())));
  }
  const project::Project* chosen = &opened->Project;
  std::vector<std::string> upgraded = std::move(opened->Changes);
  if (!opened->Fallback.empty()) upgraded.insert(upgraded.begin(), std::move(opened->Fallback));
  line::AddMissing(session_cat, *own);
  layout::Layout lay = chosen->Layout != nullptr ? *chosen->Layout : layout::Layout{};
  base::Result<std::shared_ptr<const layout::Built>> built = layout::Build(*own, lay);
  if (!built.has_value()) {
    return base::Fail(HttpError(400, base::Sprintf("project layout: %v", built.error())));
  }
  Loaded out;
  out.Cat = std::move(*own);
  out.Layout = std::move(lay);
  out.Built = std::move(*built);
  out.Name = chosen->Name;
  out.Seed = chosen->Run.Seed;
  out.Speed = line::SessionSpeed(chosen->Run.Speed);
  out.Upgraded = std::move(upgraded);
  return out;
}

namespace {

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

// A project file made on the session thread: its name and bytes.
struct Encoded {
  std::string Name;
  std::string Bytes;
};

// A line's PLC files and the project name they are sent under.
struct Exported {
  std::string Name;
  std::vector<stexport::File> Files;
};

ProjectMsg MsgOf(const State& st) {
  ProjectMsg m;
  m.Name = st.name;
  m.Rev = st.rev;
  m.Layout = std::make_shared<const layout::Layout>(st.lay);
  m.Errors = st.b->Errors;
  m.Seed = st.seed;
  m.Speed = st.speed;
  return m;
}

base::Result<Encoded> EncodeCurrent(const State& st) {
  base::Result<project::Project> p = st.Project();
  if (!p.has_value()) return base::Fail(p.error());
  base::Result<std::string> bytes = project::Encode(*p);
  if (!bytes.has_value()) return base::Fail(bytes.error());
  return Encoded{st.name, std::move(*bytes)};
}

}  // namespace

base::Result<ProjectMsg> LoadInto(State& st, const project::Project& p, bool upgrade) {
  if (st.running) return base::Fail(ErrRunning());
  base::Result<Loaded> l = PrepareLoad(p, upgrade, st.cat);
  if (!l.has_value()) return base::Fail(l.error());
  catalog::Catalog old = std::move(st.cat);
  st.cat = std::move(l->Cat);
  if (base::Status in = st.Install(std::move(l->Layout), l->Built); !in.has_value()) {
    st.cat = std::move(old);
    return base::Fail(HttpError(400, in.error().Message()));
  }
  st.name = std::move(l->Name);
  st.seed = l->Seed;
  st.speed = l->Speed;
  ProjectMsg m = MsgOf(st);
  m.Upgraded = std::move(l->Upgraded);
  return m;
}

namespace {

// "new" and "sample" on the session thread: the profile's catalog (when one was asked for)
// replaces the session's, and is put back when the layout does not install.
base::Result<ProjectMsg> FreshCmd(State& st, const std::string& name, bool sample,
                                  const layout::Layout& lay,
                                  const std::optional<catalog::Catalog>& profile) {
  if (st.running) return base::Fail(ErrRunning());
  catalog::Catalog old = st.cat;
  if (profile.has_value()) st.cat = *profile;
  layout::Layout l = sample ? layout::Adapt(lay, st.cat) : lay;
  if (base::Status set = st.SetLayout(std::move(l)); !set.has_value()) {
    st.cat = std::move(old);
    return base::Fail(HttpError(400, set.error().Message()));
  }
  st.name = name;
  return MsgOf(st);
}

// The creation time of a PLCopen file: UTC, "YYYY-MM-DDTHH:MM:SS".
std::string UTCStamp(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  if (::gmtime_r(&secs, &tm) == nullptr) return "";
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return std::string(buf, n);
}

void ProjectCmd(Server& s, Request& r, Response& w) {
  ProjectReq req;
  if (base::Status st = ReadJSON(r, 64 * kMiB, req); !st.has_value()) {
    return WriteErr(w, st.error());
  }
  const std::string& cmd = r.params.at(0);
  Session& sess = s.Sess();
  if (cmd == "load") {
    std::string data;
    if (!req.Data.empty()) {
      data = std::move(req.Data.text);
    } else {
      if (base::Status ok = ValidName(req.Name); !ok.has_value()) return WriteErr(w, ok.error());
      base::Result<std::string> file =
          ReadProjectFile(s.Cfg().Dir, req.Name, static_cast<int64_t>(project::kMaxFileBytes));
      if (!file.has_value()) {
        return WriteErr(w, HttpError(404, base::Sprintf("project %q: %v", req.Name, file.error())));
      }
      data = std::move(*file);
    }
    base::Result<project::Project> p = project::Decode(data);
    data.clear();
    data.shrink_to_fit();
    if (!p.has_value()) return WriteErr(w, HttpError(400, p.error().Message()));
    return Call<ProjectMsg>(sess, r, w, [p = std::move(*p), up = req.Upgrade](State& st) {
      return LoadInto(st, p, up);
    });
  }
  if (cmd == "new" || cmd == "sample") {
    const bool sample = cmd == "sample";
    std::string name = !req.Name.empty() ? req.Name : sample ? "sample" : "untitled";
    if (base::Status ok = ValidName(name); !ok.has_value()) return WriteErr(w, ok.error());
    base::Result<layout::Layout> lay = sample ? Sample() : layout::Decode("{}");
    if (!lay.has_value()) return WriteErr(w, lay.error());
    std::optional<catalog::Catalog> profile;
    if (!req.Profile.empty()) {
      base::Result<catalog::Catalog> c = norvlib::ShippedProfile(req.Profile);
      if (!c.has_value()) return WriteErr(w, HttpError(400, c.error().Message()));
      profile = std::move(*c);
    }
    return Call<ProjectMsg>(sess, r, w, [name, sample, lay = std::move(*lay), profile](State& st) {
      return FreshCmd(st, name, sample, lay, profile);
    });
  }
  if (cmd == "save") {
    base::Result<Encoded> enc =
        sess.Do<Encoded>(r.token, [want = req.Name](State& st) -> base::Result<Encoded> {
          std::string name = want.empty() ? st.name : want;
          if (base::Status ok = ValidName(name); !ok.has_value()) return base::Fail(ok.error());
          st.name = name;
          return EncodeCurrent(st);
        });
    if (!enc.has_value()) return WriteErr(w, enc.error());
    base::Result<std::string> saved = SaveProject(s.Cfg().Dir, enc->Name, enc->Bytes);
    if (!saved.has_value()) return WriteErr(w, saved.error());
    return WriteJSON(w, SaveResp{static_cast<int64_t>(enc->Bytes.size()), std::move(*saved)});
  }
  if (cmd == "upgrade") {
    return Call<ProjectMsg>(sess, r, w, [](State& st) -> base::Result<ProjectMsg> {
      if (st.running) return base::Fail(ErrRunning());
      base::Result<project::Project> p = st.Project();
      if (!p.has_value()) return base::Fail(p.error());
      return LoadInto(st, *p, true);
    });
  }
  WriteErr(w, HttpError(404, base::Sprintf("no project command %q", cmd)));
}

}  // namespace

void AddProjectRoutes(Server& s) {
  Server* self = &s;
  s.Routes().Add({"GET", "/api/project", 0, [self](Request& r, Response& w) {
                    Call<ProjectMsg>(self->Sess(), r, w, [](State& st) -> base::Result<ProjectMsg> {
                      return MsgOf(st);
                    });
                  }});
  s.Routes().Add({"GET", "/api/projects", 0, [self](Request&, Response& w) {
                    base::Result<std::vector<ProjInfo>> list = ListProjects(self->Cfg().Dir);
                    if (!list.has_value()) return WriteErr(w, list.error());
                    WriteJSON(w, ProjList{self->Cfg().Dir, std::move(*list)});
                  }});
  s.Routes().Add({"POST", "/api/project/{cmd}", 64 * kMiB,
                  [self](Request& r, Response& w) { ProjectCmd(*self, r, w); }});
  s.Routes().Add(
      {"GET", "/api/project/download", 0, [self](Request& r, Response& w) {
         base::Result<Encoded> enc =
             self->Sess().Do<Encoded>(r.token, [](State& st) { return EncodeCurrent(st); });
         if (!enc.has_value()) return WriteErr(w, enc.error());
         Attach(w, enc->Name + std::string(kProjectExt), "application/json", std::move(enc->Bytes));
       }});
  s.Routes().Add(
      {"GET", "/api/export/st", 0, [self](Request& r, Response& w) {
         const bool plcopen = QueryParam(r.target, "format") == "plcopen";
         base::Result<Exported> ex =
             self->Sess().Do<Exported>(r.token, [](State& st) -> base::Result<Exported> {
               base::Result<std::vector<stexport::File>> files = stexport::Export(st.cat, *st.b);
               if (!files.has_value()) return base::Fail(files.error());
               return Exported{st.name, std::move(*files)};
             });
         if (!ex.has_value()) return WriteErr(w, ex.error());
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
