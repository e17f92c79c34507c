/*
 * Registers the floor editor's routes on the server's router. Edits and snaps are registered with
 * a Done callback instead of a Response. For these, Decoded parses the body under a 1 MiB limit,
 * and then either answers the parse error at once through done or passes the decoded request to
 * Answer, which runs the command on the session. The config and compare routes take no body and
 * use Call directly.
 */
#include "server/edit_api.h"

#include <utility>

#include "layout/edit.h"
#include "server/http.h"
#include "server/query.h"
#include "server/server.h"
#include "server/session.h"

namespace norv::server {

using base::json::Rule;
using line::Line;

// Rot is an optional int64_t, so a fractional rot such as 1.5 is refused as a request-body error,
// while null counts as absent.
const base::json::Fields<SnapReq>& SnapReq::JSONFields() {
  static const auto f = base::json::Fields<SnapReq>("snapReq")
                            .Field("id", &SnapReq::ID, Rule::kWhenSet)
                            .Field("type", &SnapReq::Type, Rule::kWhenSet)
                            .Field("x", &SnapReq::X)
                            .Field("y", &SnapReq::Y)
                            .Field("rot", &SnapReq::Rot, Rule::kWhenPresent);
  return f;
}

namespace {

// Decodes the body into T and asks the session, or answers the body's error at once.
template <class T, class R, class F>
void Decoded(Session& sess, Request& r, const Done& done, F&& cmd) {
  // On a parse failure a fresh Response is filled and handed to done, so a malformed body never
  // touches the session. Such a body gets 400 even while the line is running.
  T q;
  if (base::Status st = ReadJSON(r, kMiB, q); !st.has_value()) {
    Response w;
    WriteErr(w, st.error());
    return done(std::move(w));
  }
  // The decoded request is moved into the closure, because the session may run it after Decoded
  // has returned.
  Answer<R>(sess, r, done,
            [q = std::move(q), cmd = std::forward<F>(cmd)](Line& l) { return cmd(l, q); });
}

}  // namespace

void AddEditRoutes(Server& s) {
  Session* sess = &s.Sess();
  s.Routes().Add({"POST", "/api/edit", kMiB, nullptr, false, [sess](Request& r, const Done& done) {
                    Decoded<layout::Edit, line::EditResp>(
                        *sess, r, done, [](Line& l, const layout::Edit& e) { return l.Edit(e); });
                  }});
  s.Routes().Add({"POST", "/api/snap", kMiB, nullptr, false, [sess](Request& r, const Done& done) {
                    Decoded<SnapReq, layout::EditResult>(
                        *sess, r, done, [](Line& l, const SnapReq& q) {
                          return l.Snap(q.ID, q.Type, q.X, q.Y, q.Rot);
                        });
                  }});
  s.Routes().Add({"GET", "/api/config", 0, [sess](Request& r, Response& w) {
                    Call<layout::Config>(*sess, r, w, [](Line& l) {
                      return base::Result<layout::Config>(l.Config());
                    });
                  }});
  s.Routes().Add({"GET", "/api/config/compare", 0, [sess](Request& r, Response& w) {
                    // QueryParam returns the first "type" value, decoded. An absent or empty value
                    // reaches Compare as an empty string, and Compare answers 404 "no component
                    // type".
                    std::string type = QueryParam(r.target, "type");
                    Call<layout::Compare>(*sess, r, w, [type](Line& l) { return l.Compare(type); });
                  }});
}

}  // namespace norv::server
