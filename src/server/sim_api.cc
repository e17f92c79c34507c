// The simulation control, operator, watch, state and replay endpoints. Each decodes its
// request, runs one operation of the line on the session and encodes the answer. The commands
// with small requests answer from the connection's strand (Answer); the state upload, whose
// body may be large, is decoded on a worker first.
#include <memory>
#include <string>

#include "base/format.h"
#include "base/json_record.h"
#include "server/server.h"
#include "server/session.h"
#include "sim/state.h"

namespace norv::server {

namespace {

// Body of /api/sim/speed. A request without "speed" leaves it at 0, which the line takes as a
// valid speed (an empty object answers speed 0). The field table is built once, on first use, and
// shared by every later decode.
struct SpeedReq {
  double Speed = 0;
  static const base::json::Fields<SpeedReq>& JSONFields() {
    static const auto f = base::json::Fields<SpeedReq>("speedReq").Field("speed", &SpeedReq::Speed);
    return f;
  }
};

// Body of /api/operator. Device is an integer, so a fractional value such as 1.5 fails decoding
// with 400 before the line sees it. A missing "on" means false.
struct OperatorReq {
  std::string Instance;
  int64_t Device = 0;
  bool On = false;
  static const base::json::Fields<OperatorReq>& JSONFields() {
    static const auto f = base::json::Fields<OperatorReq>("operatorReq")
                              .Field("instance", &OperatorReq::Instance)
                              .Field("device", &OperatorReq::Device)
                              .Field("on", &OperatorReq::On);
    return f;
  }
};

// Body of /api/watch. An empty instance is passed through as it is; the line answers it with empty
// fields and null rows.
struct WatchReq {
  std::string Instance;
  static const base::json::Fields<WatchReq>& JSONFields() {
    static const auto f =
        base::json::Fields<WatchReq>("watchReq").Field("instance", &WatchReq::Instance);
    return f;
  }
};

using line::Line;
using line::StatusMsg;

// Turns an error into a response and hands it to done. Requests that fail to decode are answered
// this way without going through the session.
void Fail(const Done& done, const base::Error& err) {
  Response w;
  WriteErr(w, err);
  done(std::move(w));
}

// The command comes from the first path parameter; with none it is empty and falls through to the
// 404 branch. Speed is handled apart because its closure must carry the decoded value. The other
// closures capture nothing, so they fit a plain function pointer. Pause, Reset and LineReset give
// a StatusMsg that is wrapped in a Result. Run and Step already return a Result and can fail, for
// example with 409 for a step while running.
void SimCmd(Session& sess, Request& r, const Done& done) {
  const std::string cmd = r.params.empty() ? std::string() : r.params[0];
  if (cmd == "speed") {
    SpeedReq q;
    if (base::Status st = ReadJSON(r, kMiB, q); !st.has_value()) return Fail(done, st.error());
    return Answer<StatusMsg>(sess, r, done,
                             [speed = q.Speed](Line& l) { return l.SetSpeed(speed); });
  }
  base::Result<StatusMsg> (*op)(Line&) = nullptr;
  if (cmd == "run") {
    op = [](Line& l) { return l.Run(); };
  } else if (cmd == "pause") {
    op = [](Line& l) { return base::Result<StatusMsg>(l.Pause()); };
  } else if (cmd == "step") {
    op = [](Line& l) { return l.Step(); };
  } else if (cmd == "reset") {
    op = [](Line& l) { return base::Result<StatusMsg>(l.Reset()); };
  } else if (cmd == "lineReset") {
    op = [](Line& l) { return base::Result<StatusMsg>(l.LineReset()); };
  } else {
    // Matching is case-sensitive, so "Run" lands here. %q quotes the name the client sent.
    return Fail(done, HttpError(404, base::Sprintf("no sim command %q", cmd)));
  }
  Answer<StatusMsg>(sess, r, done, op);
}

void Operator(Session& sess, Request& r, const Done& done) {
  OperatorReq q;
  if (base::Status st = ReadJSON(r, kMiB, q); !st.has_value()) return Fail(done, st.error());
  // The decoded request is captured by value, so the closure holds its own instance name after
  // this handler returns.
  Answer<StatusMsg>(sess, r, done, [q](Line& l) { return l.Operator(q.Instance, q.Device, q.On); });
}

void Watch(Session& sess, Request& r, const Done& done) {
  WatchReq q;
  if (base::Status st = ReadJSON(r, kMiB, q); !st.has_value()) return Fail(done, st.error());
  Answer<line::WatchResp>(sess, r, done, [id = q.Instance](Line& l) { return l.Watch(id); });
}

// Uses the response-writing handler form. The size limit is checked again here, and the body is
// decoded before the session is asked, so a malformed upload is answered 400 without reaching the
// line. The decoded State is held by a shared_ptr, so the closure carries a pointer rather than
// the state itself.
void StatePost(Session& sess, Request& r, Response& w) {
  if (r.body.size() > 64 * kMiB) return WriteErr(w, ErrBodyTooLarge(64 * kMiB));
  auto saved = std::make_shared<sim::State>();
  if (base::Status st = sim::DecodeState(r.body, *saved); !st.has_value()) {
    return WriteErr(w, HttpError(400, st.error().Message()));
  }
  Call<StatusMsg>(sess, r, w, [saved](Line& l) { return l.Restore(*saved); });
}

}  // namespace

// Every route uses the one Session pointer taken here, so the Server must outlive its router. The
// answering adapter binds that session to the three handlers that answer through Done. The POST
// /api/state route passes the same 64 MiB figure that StatePost checks.
void AddSimRoutes(Server& s) {
  Session* sess = &s.Sess();
  auto answering = [sess](void (*fn)(Session&, Request&, const Done&)) {
    return [sess, fn](Request& r, const Done& done) { fn(*sess, r, done); };
  };
  Router& mux = s.Routes();
  mux.Add({"POST", "/api/sim/{cmd}", kMiB, nullptr, false, answering(SimCmd)});
  mux.Add({"POST", "/api/operator", kMiB, nullptr, false, answering(Operator)});
  mux.Add({"POST", "/api/watch", kMiB, nullptr, false, answering(Watch)});
  // The dump and the replay are sent as JSON files. While the line runs, the state dump is refused
  // with 409, but the replay is still served.
  mux.Add({"GET", "/api/state", 0, [sess](Request& r, Response& w) {
             SendFile(*sess, r, w, "application/json", [](Line& l) { return l.Dump(); });
           }});
  mux.Add({"POST", "/api/state", 64 * kMiB,
           [sess](Request& r, Response& w) { StatePost(*sess, r, w); }});
  mux.Add({"GET", "/api/replay", 0, [sess](Request& r, Response& w) {
             SendFile(*sess, r, w, "application/json", [](Line& l) { return l.Replay(); });
           }});
}

}  // namespace norv::server
