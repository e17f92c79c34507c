/*
 * Implements the shared HTTP pieces: ASCII case-insensitive header lookup and setting, a one-shot
 * cancel token with removable callbacks, error construction and the common error reply, download
 * headers, the Host loopback check, and the router. The router splits the raw path into segments,
 * compares them with each route's pattern in insertion order, decodes placeholder segments only
 * after a match and maps HEAD to GET. Routes matching the path under another method, or a fallback
 * GET handler, turn a miss into 405 with an Allow list.
 */
#include "server/http.h"

#include <arpa/inet.h>

#include <array>
#include <boost/url/pct_string_view.hpp>
#include <cstring>

#include "base/format.h"
#include "base/json.h"
#include "base/json_write.h"

namespace norv::server {

namespace {

// Folds only ASCII letters and compares bytes of 0x80 and above unchanged, independent of the
// locale.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Splits a raw path ("/a/b") into its raw segments; false when it does not start with "/".
bool Segments(std::string_view path, std::vector<std::string_view>& out) {
  // For example "/a/b" gives {"a","b"}, "/" gives {""} and "/a/" gives {"a",""}, so a trailing
  // slash adds a segment and "/a/" never matches "/a".
  out.clear();
  if (path.empty() || path[0] != '/') return false;
  size_t start = 1;
  for (;;) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(path.substr(start));
      return true;
    }
    out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

// A segment with a malformed escape such as "%zz" is passed on raw rather than refused.
std::string Decode(std::string_view raw) {
  auto p = boost::urls::make_pct_string_view(raw);
  if (!p) return std::string(raw);
  return p->decode();
}

}  // namespace

void CancelToken::Fire() {
  // Callbacks are moved out under the lock and run after it is released, so a callback may call
  // OnFire or Remove without deadlocking.
  std::vector<std::pair<uint64_t, std::function<void()>>> fns;
  {
    std::lock_guard lock(mu_);
    // The exchange lets only the first Fire take the callbacks; later calls return at once.
    if (fired_.exchange(true, std::memory_order_acq_rel)) return;
    fns.swap(fns_);
  }
  for (auto& [id, fn] : fns) fn();
}

uint64_t CancelToken::OnFire(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    // Checking fired_ under mu_ means a concurrent registration either lands in fns_ before Fire's
    // swap or sees the token fired and runs fn here, so none is lost.
    if (!fired_.load(std::memory_order_acquire)) {
      fns_.emplace_back(++next_, std::move(fn));
      // Ids start at 1. The 0 returned for an already-run fn matches no entry, so Remove(0) does
      // nothing.
      return next_;
    }
  }
  fn();
  return 0;
}

// An unknown id, or any id after Fire has emptied fns_, is ignored.
void CancelToken::Remove(uint64_t id) {
  std::lock_guard lock(mu_);
  for (size_t i = 0; i < fns_.size(); ++i) {
    if (fns_[i].first == id) {
      fns_.erase(fns_.begin() + static_cast<std::ptrdiff_t>(i));
      return;
    }
  }
}

base::Error HttpError(int code, std::string msg) {
  return base::Error(std::move(msg)).WithPayload(HttpStatus{code});
}

base::Error ErrBodyTooLarge(size_t limit) {
  return base::Error("http: request body too large").WithPayload(BodyTooLarge{limit});
}

base::Error ErrCancelled() { return base::Error("context canceled").WithPayload(CancelledTag{}); }

std::string_view Request::Get(std::string_view name) const {
  for (const Header& h : headers) {
    if (EqualFold(h.name, name)) return h.value;
  }
  return {};
}

bool Request::Has(std::string_view name) const {
  for (const Header& h : headers) {
    if (EqualFold(h.name, name)) return true;
  }
  return false;
}

void Response::Set(std::string_view name, std::string_view value) {
  for (Header& h : headers) {
    if (EqualFold(h.name, name)) {
      h.value = value;
      return;
    }
  }
  headers.push_back({std::string(name), std::string(value)});
}

std::string_view Response::Get(std::string_view name) const {
  for (const Header& h : headers) {
    if (EqualFold(h.name, name)) return h.value;
  }
  return {};
}

void WriteJSONText(Response& w, std::string json) {
  w.Set("Content-Type", "application/json");
  w.Set("Cache-Control", "no-store");
  w.status = 200;
  w.body = std::move(json);
}

void WriteErr(Response& w, const base::Error& err) {
  // 422 applies when the error has none of the payloads below.
  int code = 422;
  std::string msg = err.Message();
  // The checks run in this order, so an HttpStatus wins over a BodyTooLarge or cancellation
  // payload on the same error.
  if (const HttpStatus* h = err.As<HttpStatus>()) {
    code = h->code;
  } else if (const BodyTooLarge* b = err.As<BodyTooLarge>()) {
    code = 413;
    // The limit is shown in MiB to one decimal, for example 2097152 gives "2.0 MB", replacing the
    // error's own message.
    msg = base::Sprintf("upload too large: the limit for this request is %.1f MB",
                        static_cast<double>(b->limit) / static_cast<double>(kMiB));
  } else if (err.As<CancelledTag>() != nullptr) {
    code = 503;
  }
  std::string body = "{\"error\":";
  base::json::AppendString(body, msg, true);
  body += "}\n";
  w.status = code;
  w.Set("Content-Type", "application/json");
  w.body = std::move(body);
}

base::Error DecodeFailure(const base::Error& e) {
  // Passed on unchanged so that WriteErr still answers 413.
  if (e.As<BodyTooLarge>() != nullptr) return e;
  const base::json::ReadError* re = e.As<base::json::ReadError>();
  // Trailing data gets a fixed message without the decoder's details; every other decoding failure
  // keeps its text under a 400.
  if (re != nullptr && re->kind == base::json::ErrorKind::kTrailingData) {
    return HttpError(400, "request body: trailing data");
  }
  return HttpError(400, base::Sprintf("request body: %v", e));
}

std::string SafeFileName(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    // Each byte is checked separately. For example `a"b c.txt` gives "a_b_c.txt" and a two-byte
    // UTF-8 letter gives "__", so nothing can end the quoted filename parameter.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-';
    if (!ok) c = '_';
  }
  return out;
}

void Attach(Response& w, std::string_view name, std::string_view content_type, std::string data) {
  w.Set("Content-Type", content_type);
  w.Set("Content-Disposition", "attachment; filename=\"" + SafeFileName(name) + "\"");
  w.Set("Cache-Control", "no-store");
  w.status = 200;
  w.body = std::move(data);
}

bool LoopbackHost(std::string_view host) {
  std::string_view h = host;
  std::string_view port;
  if (!host.empty() && host[0] == '[') {
    size_t close = host.find(']');
    // A port is split off only when the closing bracket is followed by exactly one colon. "[::1]"
    // keeps no port and stays whole.
    if (close != std::string_view::npos && close + 1 < host.size() && host[close + 1] == ':' &&
        host.find(':', close + 2) == std::string_view::npos) {
      h = host.substr(0, close + 1);
      port = host.substr(close + 2);
    }
  } else {
    size_t colon = host.find(':');
    // A single colon is required, so a bare IPv6 address such as "::1", which has several, is
    // taken whole as the host.
    if (colon != std::string_view::npos && host.find(':', colon + 1) == std::string_view::npos) {
      h = host.substr(0, colon);
      port = host.substr(colon + 1);
    }
  }
  // A port, when there is one, is decimal digits (an empty one is allowed).
  for (char c : port) {
    if (c < '0' || c > '9') return false;
  }
  while (!h.empty() && (h.front() == '[' || h.front() == ']')) h.remove_prefix(1);
  while (!h.empty() && (h.back() == '[' || h.back() == ']')) h.remove_suffix(1);
  // The match is exact and case-sensitive.
  if (h == "localhost") return true;
  std::string text(h);
  unsigned char buf[16];
  // Any 127.x.y.z address counts.
  if (inet_pton(AF_INET, text.c_str(), buf) == 1) return buf[0] == 127;
  if (inet_pton(AF_INET6, text.c_str(), buf) == 1) {
    static constexpr std::array<unsigned char, 16> kOne{0, 0, 0, 0, 0, 0, 0, 0,
                                                        0, 0, 0, 0, 0, 0, 0, 1};
    if (std::memcmp(buf, kOne.data(), 16) == 0) return true;
    static constexpr std::array<unsigned char, 12> kMapped{0, 0, 0, 0, 0,    0,
                                                           0, 0, 0, 0, 0xff, 0xff};
    // An IPv4-mapped address counts when its embedded IPv4 address starts with 127.
    return std::memcmp(buf, kMapped.data(), 12) == 0 && buf[12] == 127;
  }
  return false;
}

// Routes are tried in the order added, and the first path match with the requested method wins.
void Router::Add(Route r) { routes_.push_back(std::move(r)); }

void Router::Fallback(Handler h) {
  // Stored as a Route so that Match::route can point at it. Its method and pattern take no part in
  // matching, and its body limit is 0.
  fallback_ = std::make_unique<Route>(Route{"GET", "/", 0, std::move(h)});
}

Match Router::Find(std::string_view method, std::string_view raw_path) const {
  Match m;
  std::vector<std::string_view> want;
  std::vector<std::string_view> pat;
  // A path not starting with "/" stays kNotFound.
  if (!Segments(raw_path, want)) return m;
  std::string_view lookup = method == "HEAD" ? std::string_view("GET") : method;
  bool get = false, post = false;
  for (const Route& r : routes_) {
    // The pattern is split again for every route on each call, reusing pat's storage.
    Segments(r.pattern, pat);
    if (pat.size() != want.size()) continue;
    std::vector<std::string> params;
    bool ok = true;
    for (size_t i = 0; i < pat.size() && ok; ++i) {
      // Placeholders are decoded only after matching, so "/api/packages/a%2Fb/export" matches a
      // three-placeholder-free pattern of four segments with the parameter "a/b".
      if (pat[i].size() >= 2 && pat[i].front() == '{' && pat[i].back() == '}') {
        if (want[i].empty())
          ok = false;
        else
          params.push_back(Decode(want[i]));
      } else if (pat[i] != want[i]) {
        ok = false;
      }
    }
    if (!ok) continue;
    if (r.method == lookup) {
      m.kind = Match::kFound;
      m.route = &r;
      m.params = std::move(params);
      return m;
    }
    // The path matched under another method; this is remembered for the Allow list.
    if (r.method == "GET") get = true;
    if (r.method == "POST") post = true;
  }
  // With a fallback, every GET or HEAD no route answered goes there, even on paths matched only by
  // POST routes. Any other method then gets 405 rather than 404.
  if (fallback_ != nullptr) {
    if (lookup == "GET") {
      m.kind = Match::kFound;
      m.route = fallback_.get();
      return m;
    }
    get = true;
  }
  if (get || post) {
    m.kind = Match::kMethodNotAllowed;
    if (get) m.allow = "GET, HEAD";
    // Only GET and POST routes are reported, always in the order "GET, HEAD" then "POST".
    if (post) m.allow += m.allow.empty() ? "POST" : ", POST";
  }
  return m;
}

}  // namespace norv::server
