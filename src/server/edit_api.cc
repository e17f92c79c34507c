#include "server/edit_api.h"

#include <unordered_set>
#include <utility>

#include "base/format.h"
#include "layout/snap.h"
#include "server/http.h"
#include "server/query.h"
#include "server/server.h"
#include "server/session.h"

namespace norv::server {
namespace {

using base::json::Rule;

// Puts "NEW" where the preview's texts name the internal id: the id opens a snapped text
// ("<id>.<port> to ...") and follows the opening of a refusal ("not connected: <id> port ...").
void ShowAsNew(layout::EditResult& r, const std::string& internal) {
  r.ID = std::string(kNewID);
  const std::string dotted = internal + ".";
  if (r.Snapped.starts_with(dotted)) {
    r.Snapped = std::string(kNewID) + r.Snapped.substr(internal.size());
  }
  const std::string refused = "not connected: " + internal + " ";
  if (r.Refused.starts_with(refused)) {
    r.Refused = "not connected: " + std::string(kNewID) + r.Refused.substr(refused.size() - 1);
  }
}

}  // namespace

const base::json::Fields<SnapReq>& SnapReq::JSONFields() {
  static const auto f = base::json::Fields<SnapReq>("snapReq")
                            .Field("id", &SnapReq::ID, Rule::kWhenSet)
                            .Field("type", &SnapReq::Type, Rule::kWhenSet)
                            .Field("x", &SnapReq::X)
                            .Field("y", &SnapReq::Y)
                            .Field("rot", &SnapReq::Rot, Rule::kWhenPresent);
  return f;
}

const base::json::Fields<EditResp>& EditResp::JSONFields() {
  static const auto f = base::json::Fields<EditResp>("editResp")
                            .Field("result", &EditResp::Result)
                            .Field("rev", &EditResp::Rev)
                            .Field("errors", &EditResp::Errors);
  return f;
}

base::Result<layout::EditResult> SnapPreview(const catalog::Catalog& cat, const layout::Layout& lay,
                                             const layout::Built* cur, const SnapReq& req) {
  layout::Layout others;
  others.Instances.emplace();
  others.Instances->reserve(lay.Insts().size());
  others.Loads = lay.Loads;
  const layout::Instance* dragged = nullptr;
  for (const layout::Instance& i : lay.Insts()) {
    if (dragged == nullptr && !req.ID.empty() && i.ID == req.ID) {
      dragged = &i;
    } else {
      others.Instances->push_back(i);
    }
  }
  layout::Instance inst;
  std::string internal;
  if (dragged != nullptr) {
    inst = *dragged;
  } else {
    if (!req.ID.empty() && req.ID != kNewID) {
      return base::Fail(HttpError(404, base::Sprintf("no instance %q", req.ID)));
    }
    // '#' is outside the id rule, and the loop makes the id unique even in a layout read from
    // a file, whose ids are not checked.
    std::unordered_set<std::string_view> ids;
    for (const layout::Instance& i : lay.Insts()) ids.insert(i.ID);
    internal = "#" + std::string(kNewID);
    while (ids.contains(internal)) internal += "#";
    inst.ID = internal;
    inst.Type = req.Type;
  }
  if (cat.ByID(inst.Type) == nullptr) {
    return base::Fail(HttpError(400, base::Sprintf("unknown component type %q", inst.Type)));
  }
  if (req.Rot.has_value()) inst.Rot = *req.Rot;
  inst.X = req.X;
  inst.Y = req.Y;
  layout::Placement placed = layout::Snap(cat, cur, others, inst);
  if (dragged == nullptr) ShowAsNew(placed.Result, internal);
  return std::move(placed.Result);
}

base::Result<layout::Compare> CompareOf(const catalog::Catalog& cat, const layout::Layout& lay,
                                        const layout::Built& b, std::string_view type) {
  layout::Config tree = layout::Tree(cat, lay, b);
  for (const layout::ConfigType& t : tree.Types) {
    if (t.Type == type) return layout::CompareType(t);
  }
  return base::Fail(HttpError(404, base::Sprintf("no component type %q", type)));
}

void AddEditRoutes(Server& s) {
  Server* self = &s;
  s.Routes().Add(
      {"POST", "/api/edit", kMiB, [self](Request& r, Response& w) {
         layout::Edit e;
         if (base::Status st = ReadJSON(r, kMiB, e); !st.has_value()) {
           return WriteErr(w, st.error());
         }
         Call<EditResp>(self->Sess(), r, w, [e](State& st) -> base::Result<EditResp> {
           if (st.running) return base::Fail(ErrRunning());
           base::Result<layout::Applied> a = layout::Apply(st.cat, st.b.get(), st.lay, e);
           if (!a.has_value()) return base::Fail(HttpError(400, a.error().Message()));
           EditResp resp;
           resp.Errors = a->Built->Errors;
           resp.Result = std::move(a->Result);
           if (base::Status in = st.Install(std::move(a->Layout), a->Built); !in.has_value()) {
             return base::Fail(HttpError(400, in.error().Message()));
           }
           resp.Rev = st.rev;
           return resp;
         });
       }});
  s.Routes().Add({"POST", "/api/snap", kMiB, [self](Request& r, Response& w) {
                    SnapReq req;
                    if (base::Status st = ReadJSON(r, kMiB, req); !st.has_value()) {
                      return WriteErr(w, st.error());
                    }
                    Call<layout::EditResult>(self->Sess(), r, w, [req](State& st) {
                      return SnapPreview(st.cat, st.lay, st.b.get(), req);
                    });
                  }});
  s.Routes().Add({"GET", "/api/config", 0, [self](Request& r, Response& w) {
                    Call<layout::Config>(self->Sess(), r, w,
                                         [](State& st) -> base::Result<layout::Config> {
                                           return layout::Tree(st.cat, st.lay, *st.b);
                                         });
                  }});
  s.Routes().Add({"GET", "/api/config/compare", 0, [self](Request& r, Response& w) {
                    std::string type = QueryParam(r.target, "type");
                    Call<layout::Compare>(self->Sess(), r, w, [type](State& st) {
                      return CompareOf(st.cat, st.lay, *st.b, type);
                    });
                  }});
}

}  // namespace norv::server
