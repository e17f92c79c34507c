// The module's own HTTP vocabulary: requests, responses, the router and the error replies every
// endpoint shares. The transport (http_server.h) fills a Request from the wire and writes the
// Response back; nothing here names the HTTP library, so endpoints never see it.
#ifndef NORV_SERVER_HTTP_H_
#define NORV_SERVER_HTTP_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/json_record.h"

namespace norv::server {

inline constexpr size_t kMiB = 1048576;

// Fires once: when the client goes away, when the server's context ends, or at the shutdown
// deadline. Callbacks registered after it fired run at once on the registering thread.
class CancelToken {
 public:
  void Fire();
  bool Fired() const { return fired_.load(std::memory_order_acquire); }
  // Registers fn to run (once) when the token fires; the id removes it again.
  uint64_t OnFire(std::function<void()> fn);
  void Remove(uint64_t id);

 private:
  std::atomic<bool> fired_{false};
  std::mutex mu_;
  uint64_t next_ = 0;
  std::vector<std::pair<uint64_t, std::function<void()>>> fns_;
};

// An error carrying the HTTP status that writeErr answers it with.
struct HttpStatus {
  int code = 500;
};
base::Error HttpError(int code, std::string msg);

// Payloads writeErr recognises along a cause chain.
struct BodyTooLarge {
  size_t limit = 0;
};
struct CancelledTag {};
// A request body longer than limit bytes.
base::Error ErrBodyTooLarge(size_t limit);
// The request's context ended (client gone, server closing).
base::Error ErrCancelled();

struct Header {
  std::string name;  // as sent
  std::string value;
};

struct Request {
  std::string method;               // exact, as sent ("POST")
  std::string target;               // raw origin-form target ("/api/x?y=1")
  std::string path;                 // decoded path ("/api/packages/a/b")
  std::vector<std::string> params;  // decoded values of the pattern's {name} segments
  std::vector<Header> headers;
  std::string body;  // whole, within the route's limit
  std::shared_ptr<CancelToken> token;

  // The first value of the header (ASCII case-insensitive name), or "" when absent.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
};

class Subscriber;

struct Response {
  int status = 200;
  std::vector<Header> headers;
  std::string body;
  // An event stream instead of a body: the transport writes the headers chunked, then the
  // preamble, the subscriber's texts as they arrive and a keep-alive every 15 s, until the
  // subscriber ends (last chunk, close), the client leaves or a write fails (close). The
  // transport calls Finish on every way out.
  std::shared_ptr<Subscriber> stream;

  void Set(std::string_view name, std::string_view value);
  std::string_view Get(std::string_view name) const;
};

// 200, application/json, no-store; the value's compact JSON and a newline (<, >, & escaped).
void WriteJSONText(Response& w, std::string json);
template <class T>
void WriteJSON(Response& w, const T& value);
// The shared error reply: status by the first of httpError, body too large (413, with its own
// text), cancelled (503), else 422, each searched along the whole chain; body
// {"error":message} and a newline. (A line's refusal, the running one included, becomes an
// httpError first: server::AsHTTP.)
void WriteErr(Response& w, const base::Error& err);
// Decodes the body as exactly one JSON value into out. A body over limit → ErrBodyTooLarge;
// any decoding error (an empty body too) → 400 "request body: %v"; bytes other than white
// space after the value → 400 "request body: trailing data".
template <class T>
base::Status ReadJSON(const Request& r, size_t limit, T& out);
// A download: the type, Content-Disposition with the name made header-safe (every byte
// outside [A-Za-z0-9._-] → "_"), no-store, 200.
void Attach(Response& w, std::string_view name, std::string_view content_type, std::string data);
std::string SafeFileName(std::string_view name);

// Host header check against DNS rebinding: "localhost" exactly, or a loopback address
// (127/8, ::1, ::ffff:127/104), with or without a port; a port is decimal digits.
bool LoopbackHost(std::string_view host);

using Handler = std::function<void(Request&, Response&)>;
// The end of an answering handler: the response to write, handed over once, from any thread.
using Done = std::function<void(Response)>;
// A handler that answers later: it reads the request on the connection's I/O strand, must not
// block, and hands the response to done exactly once (from any thread; the request must not be
// touched after it returns).
using Answering = std::function<void(Request&, const Done&)>;

// One route: method, pattern ("/api/packages/{name}/export"; a {..} segment matches one
// non-empty raw segment, decoded after the match) and the largest body it reads (0: none).
struct Route {
  std::string method;
  std::string pattern;
  size_t body_limit = 0;
  Handler handler;
  // Runs on the connection's own I/O strand instead of the worker pool: only for handlers
  // that never block and finish in microseconds (the version route).
  bool quick = false;
  // Instead of handler: runs on the connection's I/O strand and answers through Done, so that
  // a handler passing the request to another thread (the session) costs one hand-off each way
  // and no worker.
  Answering answering{};
};

// What the router made of a request's method and raw path.
struct Match {
  enum Kind { kFound, kNotFound, kMethodNotAllowed } kind = kNotFound;
  const Route* route = nullptr;
  std::vector<std::string> params;
  std::string allow;  // kMethodNotAllowed: "GET, HEAD, POST" order, the methods present
};

// Routes over raw path segments. GET routes answer HEAD too. A path matched only by routes of
// other methods gives 405 with Allow; with a fallback GET handler every other GET goes there.
class Router {
 public:
  void Add(Route r);
  // The handler for GETs no pattern takes (the static UI).
  void Fallback(Handler h);
  Match Find(std::string_view method, std::string_view raw_path) const;

 private:
  std::vector<Route> routes_;
  std::unique_ptr<Route> fallback_;
};

// Implementation of the templates.
base::Error DecodeFailure(const base::Error& e);
template <class T>
void WriteJSON(Response& w, const T& value) {
  base::Result<std::string> s = base::json::Encode(value, base::json::kCompactLine);
  if (!s.has_value()) {
    WriteErr(w, HttpError(500, base::Sprintf("internal error: %v (logged)", s.error())));
    return;
  }
  WriteJSONText(w, std::move(*s));
}
template <class T>
base::Status ReadJSON(const Request& r, size_t limit, T& out) {
  if (r.body.size() > limit) return base::Fail(ErrBodyTooLarge(limit));
  base::Status st = base::json::Decode(r.body, out);
  if (!st.has_value()) return base::Fail(DecodeFailure(st.error()));
  return {};
}

}  // namespace norv::server

#endif  // NORV_SERVER_HTTP_H_
