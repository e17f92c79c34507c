// The simulation control, operator, watch, state and replay endpoints. Requests are read and
// checked on the request thread; each then runs one command on the session.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/json_record.h"
#include "line/speed.h"
#include "project/project.h"
#include "server/server.h"
#include "server/session.h"
#include "sim/state.h"
#include "st/access.h"

namespace norv::server {

namespace {

struct SpeedReq {
  double Speed = 0;
  static const base::json::Fields<SpeedReq>& JSONFields() {
    static const auto f = base::json::Fields<SpeedReq>("speedReq").Field("speed", &SpeedReq::Speed);
    return f;
  }
};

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

struct WatchReq {
  std::string Instance;
  static const base::json::Fields<WatchReq>& JSONFields() {
    static const auto f =
        base::json::Fields<WatchReq>("watchReq").Field("instance", &WatchReq::Instance);
    return f;
  }
};

// The watch reply: rows null when the watch was cleared, [] when the type has none.
struct WatchResp {
  std::string Instance;
  std::string FB;
  std::string Pkg;
  std::optional<std::vector<st::Row>> Rows;
  static const base::json::Fields<WatchResp>& JSONFields() {
    static const auto f = base::json::Fields<WatchResp>("watchResp")
                              .Field("instance", &WatchResp::Instance)
                              .Field("fb", &WatchResp::FB)
                              .Field("pkg", &WatchResp::Pkg)
                              .Field("rows", &WatchResp::Rows);
    return f;
  }
};

// A download made on the session thread.
struct Download {
  std::string name;
  std::string bytes;
};

void SimCmd(Session& sess, Request& r, Response& w) {
  const std::string cmd = r.params.empty() ? std::string() : r.params[0];
  double speed = 0;
  if (cmd == "speed") {
    SpeedReq q;
    if (base::Status st = ReadJSON(r, kMiB, q); !st.has_value()) return WriteErr(w, st.error());
    std::optional<double> known = line::KnownSpeed(q.Speed);
    if (!known.has_value()) {
      return WriteErr(w, HttpError(400, "speed must be one of 1, 2, 5, 10 or 0 (max)"));
    }
    speed = *known;
  }
  Call<StatusMsg>(sess, r, w, [&sess, cmd, speed](State& st) -> base::Result<StatusMsg> {
    if (cmd == "run") {
      if (st.sim->Fault().has_value()) {
        return base::Fail(
            base::Error(base::Sprintf("engine fault: %v (reset to continue)", *st.sim->Fault())));
      }
      st.StartPacer(sess.Now());
    } else if (cmd == "pause") {
      st.running = false;
    } else if (cmd == "step") {
      if (st.running) return base::Fail(ErrRunning());
      if (base::Status s = st.Step(); !s.has_value()) return base::Fail(s.error());
    } else if (cmd == "reset") {
      st.ColdReset();
    } else if (cmd == "speed") {
      st.speed = speed;
      if (st.running && !st.sim->Fault().has_value()) st.StartPacer(sess.Now());
    } else if (cmd == "lineReset") {
      st.pending.LineReset = true;
    } else {
      return base::Fail(HttpError(404, base::Sprintf("no sim command %q", cmd)));
    }
    return st.Status();
  });
}

void Operator(Session& sess, Request& r, Response& w) {
  OperatorReq q;
  if (base::Status st = ReadJSON(r, kMiB, q); !st.has_value()) return WriteErr(w, st.error());
  Call<StatusMsg>(sess, r, w, [q](State& st) -> base::Result<StatusMsg> {
    int i = st.b->Index(q.Instance);
    if (i < 0) return base::Fail(HttpError(404, base::Sprintf("no instance %q", q.Instance)));
    const auto& ops = st.b->Comps.at(static_cast<size_t>(i)).Model.Operators;
    if (q.Device < 0 || q.Device >= static_cast<int64_t>(ops.size())) {
      return base::Fail(
          HttpError(400, base::Sprintf("%s has no operator device %d", q.Instance, q.Device)));
    }
    st.pending.Ops.push_back(sim::OpEvent{i, static_cast<int>(q.Device), q.On});
    return st.Status();
  });
}

void Watch(Session& sess, Request& r, Response& w) {
  WatchReq q;
  if (base::Status st = ReadJSON(r, kMiB, q); !st.has_value()) return WriteErr(w, st.error());
  Call<WatchResp>(sess, r, w, [q](State& st) -> base::Result<WatchResp> {
    st.watched.reset();
    if (q.Instance.empty()) return WatchResp{};
    int i = st.b->Index(q.Instance);
    if (i < 0) return base::Fail(HttpError(404, base::Sprintf("no instance %q", q.Instance)));
    const st::Instance& in = st.sim->Instance(i);
    std::vector<st::Row> rows;
    if (in.Type != nullptr) rows = in.Type->Rows(32);
    st.watched = Watched{q.Instance, i, rows};
    WatchResp resp;
    resp.Instance = q.Instance;
    resp.FB = in.Type != nullptr ? in.Type->Name : std::string();
    const auto& pkg = st.b->Comps.at(static_cast<size_t>(i)).Pkg;
    if (pkg && pkg->Pkg) resp.Pkg = pkg->Pkg->Name;
    resp.Rows = std::move(rows);
    return resp;
  });
}

void StateGet(Session& sess, Request& r, Response& w) {
  base::Result<Download> d = sess.Do<Download>(r.token, [](State& st) -> base::Result<Download> {
    if (st.running) return base::Fail(ErrRunning());
    int64_t scan = st.sim->Scan();
    base::Result<std::string> bytes = sim::EncodeState(st.sim->Dump());
    if (!bytes.has_value()) return base::Fail(bytes.error());
    return Download{base::Sprintf("state-scan%d.json", scan), std::move(*bytes)};
  });
  if (!d.has_value()) return WriteErr(w, d.error());
  Attach(w, d->name, "application/json", std::move(d->bytes));
}

void StatePost(Session& sess, Request& r, Response& w) {
  if (r.body.size() > 64 * kMiB) return WriteErr(w, ErrBodyTooLarge(64 * kMiB));
  auto saved = std::make_shared<sim::State>();
  if (base::Status st = sim::DecodeState(r.body, *saved); !st.has_value()) {
    return WriteErr(w, HttpError(400, st.error().Message()));
  }
  Call<StatusMsg>(sess, r, w, [saved](State& st) -> base::Result<StatusMsg> {
    if (st.running) return base::Fail(ErrRunning());
    if (base::Status s = st.sim->Restore(*saved); !s.has_value()) return base::Fail(s.error());
    st.replayOK = false;
    st.pending = sim::Inputs{};
    st.lastErr.clear();
    // The samples belong to the run before the restore: mixed with the restored one they
    // would give a throughput of two timelines.
    st.thr.clear();
    return st.Status();
  });
}

void ReplayGet(Session& sess, Request& r, Response& w) {
  base::Result<Download> d = sess.Do<Download>(r.token, [](State& st) -> base::Result<Download> {
    if (!st.replayOK) {
      return base::Fail(HttpError(409, "no replay log after a state restore (reset first)"));
    }
    base::Result<project::Project> p = st.Project();
    if (!p.has_value()) return base::Fail(p.error());
    base::Result<std::string> sum = project::Checksum(*p);
    if (!sum.has_value()) return base::Fail(sum.error());
    sim::Replay rp;
    rp.Format = std::string(sim::kReplayFormat);
    rp.Project = std::move(*sum);
    rp.Signature = st.sim->Signature();
    rp.Seed = st.seed;
    rp.Scans = st.sim->Scan();
    std::vector<sim::ReplayEvent> events;
    for (const auto& [scan, in] : st.inputs) {
      if (scan > rp.Scans) break;
      events.push_back(sim::ReplayEvent{scan, in});
    }
    rp.Events = std::move(events);
    rp.Fingerprint = base::Sprintf("%x", st.sim->FP());
    base::Result<std::string> bytes = sim::EncodeReplay(rp);
    if (!bytes.has_value()) return base::Fail(bytes.error());
    return Download{"replay.json", std::move(*bytes)};
  });
  if (!d.has_value()) return WriteErr(w, d.error());
  Attach(w, d->name, "application/json", std::move(d->bytes));
}

}  // namespace

void AddSimRoutes(Server& s) {
  Session* sess = &s.Sess();
  auto route = [sess](void (*fn)(Session&, Request&, Response&)) {
    return [sess, fn](Request& r, Response& w) { fn(*sess, r, w); };
  };
  Router& mux = s.Routes();
  mux.Add({"POST", "/api/sim/{cmd}", kMiB, route(SimCmd)});
  mux.Add({"POST", "/api/operator", kMiB, route(Operator)});
  mux.Add({"POST", "/api/watch", kMiB, route(Watch)});
  mux.Add({"GET", "/api/state", 0, route(StateGet)});
  mux.Add({"POST", "/api/state", 64 * kMiB, route(StatePost)});
  mux.Add({"GET", "/api/replay", 0, route(ReplayGet)});
}

}  // namespace norv::server
