/*
 * Serves the embedded UI files over HTTP. Gunzip inflates a whole gzip buffer. UITree::Open turns
 * a path into one of three things: stored bytes, a folder marker, or the decompressed bytes of a
 * stored "<path>.gz", which it keeps in a map guarded by a shared mutex. ServeStatic cleans the
 * request path and sends a stored twin unchanged to clients whose Accept-Encoding mentions gzip.
 * Otherwise it opens the file through the tree and answers 200, 206 for one byte range, 416 or
 * 404, with TypeByExtension and OneRange supplying headers and ranges.
 */
#include "server/uitree.h"

#include <zlib.h>

#include <mutex>
#include <stdexcept>

#include "base/files.h"
#include "base/format.h"
#include "base/numparse.h"

NORV_EMBEDDED_TREE(norv::server::WebFiles);

namespace norv::server {

// The input is inflated into one string, 64 KiB at a time. Adding 16 to MAX_WBITS makes zlib
// accept only a gzip header and trailer, not raw zlib data.
base::Result<std::string> Gunzip(std::string_view gz) {
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return base::Fail("gzip: cannot initialise");
  std::string out;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  int rc = Z_OK;
  char buf[65536];
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
    // Z_BUF_ERROR with no input left means the data ended before the gzip trailer, so the loop
    // stops here instead of retrying forever.
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;
  }
  // zlib's message is copied before inflateEnd releases the stream.
  std::string msg = zs.msg != nullptr ? zs.msg : "";
  inflateEnd(&zs);
  // There are four outcomes. The stream ending with all input used succeeds. The stream ending
  // with input left over fails as trailing data. Running out of input fails as unexpected EOF. Any
  // other code, such as a bad header, fails as invalid data, with zlib's message when it gave one.
  if (rc == Z_STREAM_END && zs.avail_in == 0) return out;
  if (rc == Z_STREAM_END) return base::Fail("gzip: trailing data after the stream");
  if (rc == Z_BUF_ERROR || rc == Z_OK) return base::Fail("unexpected EOF");
  return base::Fail("gzip: invalid data" + (msg.empty() ? std::string() : ": " + msg));
}

bool UITree::IsDir(std::string_view path) const { return stored_.List(path).has_value(); }

base::Result<UITree::File> UITree::Open(std::string_view path) const {
  base::Result<std::string> stored = stored_.Read(path);
  if (stored.has_value())
    return File{std::make_shared<const std::string>(std::move(*stored)), false};
  // Only a NotFound from the plain read lets the search go on; any other read error returns at
  // once.
  if (stored.error().As<base::NotFound>() == nullptr) return base::Fail(stored.error());
  if (IsDir(path)) return File{nullptr, true};
  {
    std::shared_lock lock(mu_);
    auto it = cache_.find(path);
    if (it != cache_.end()) return File{it->second, false};
  }
  std::string twin = std::string(path) + ".gz";
  base::Result<std::string> gz = stored_.Read(twin);
  // When the twin is missing too, the plain path's NotFound is returned, so the error names the
  // path the caller asked for.
  if (!gz.has_value()) return base::Fail(stored.error());
  base::Result<std::string> plain = Gunzip(*gz);
  if (!plain.has_value()) return base::Fail(plain.error());
  // If two callers miss at once, both decompress and the later store replaces the earlier entry;
  // each still returns complete bytes.
  auto data = std::make_shared<const std::string>(std::move(*plain));
  std::unique_lock lock(mu_);
  cache_[std::string(path)] = data;
  return File{data, false};
}

namespace {

// The extension is taken from the last path segment only, so dots in folder names are ignored. For
// example, "vendor/three.LICENSE" gives ".LICENSE", which falls to text/plain. Comparison is
// case-sensitive.
std::string_view TypeByExtension(std::string_view p) {
  size_t slash = p.rfind('/');
  std::string_view base = slash == std::string_view::npos ? p : p.substr(slash + 1);
  size_t dot = base.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? std::string_view() : base.substr(dot);
  if (ext == ".html" || ext == ".htm") return "text/html; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".js" || ext == ".mjs") return "text/javascript; charset=utf-8";
  if (ext == ".png") return "image/png";
  if (ext == ".gz") return "application/gzip";
  if (ext == ".json") return "application/json";
  if (ext == ".svg") return "image/svg+xml";
  return "text/plain; charset=utf-8";
}

void NotFound(Response& w) {
  w.status = 404;
  w.Set("Content-Type", "text/plain; charset=utf-8");
  w.body = "404 page not found\n";
}

// One "bytes=a-b" range of a body of size n: 0 whole body, 1 a satisfiable range, -1 none fits.
int OneRange(std::string_view range, size_t n, size_t& from, size_t& to) {
  // Anything other than one well-formed "bytes=" range, including a comma list, returns 0, so the
  // caller sends the whole body with 200.
  if (range.substr(0, 6) != "bytes=") return 0;
  range.remove_prefix(6);
  if (range.find(',') != std::string_view::npos) return 0;
  size_t dash = range.find('-');
  if (dash == std::string_view::npos) return 0;
  std::string_view a = range.substr(0, dash), b = range.substr(dash + 1);
  auto num = [](std::string_view s, uint64_t& v) {
    // At most 18 digits keeps v*10 plus a digit below 2^64.
    if (s.empty() || s.size() > 18) return false;
    v = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    return true;
  };
  uint64_t x = 0, y = 0;
  // The suffix form "-y" asks for the last y bytes. With n=10, "-3" gives 7..9 and "-20" gives
  // 0..9; "-0" and an empty body cannot be satisfied.
  if (a.empty()) {
    if (!num(b, y)) return 0;
    if (y == 0 || n == 0) return -1;
    from = y >= n ? 0 : n - y;
    to = n - 1;
    return 1;
  }
  if (!num(a, x)) return 0;
  // A start at or past the end gives 416, and an end past the body is clamped: with n=10, "2-50"
  // gives 2..9. An end before the start counts as malformed.
  if (x >= n) return -1;
  from = x;
  to = n - 1;
  if (!b.empty()) {
    if (!num(b, y) || y < x) return 0;
    if (y < to) to = y;
  }
  return 1;
}

}  // namespace

void ServeStatic(const UITree& tree, const Request& r, Response& w) {
  // CleanPath plus stripping leading slashes turns "/a/b" into "a/b", and a root request becomes
  // the empty path.
  std::string p = base::CleanPath(r.path);
  while (!p.empty() && p.front() == '/') p.erase(0, 1);
  if (p == ".") p.clear();
  // The header is matched as a plain substring, so "gzip;q=0" also takes this branch. The twin is
  // sent with the Content-Type of the uncompressed name, and Range is ignored here.
  if (!p.empty() && r.Get("Accept-Encoding").find("gzip") != std::string_view::npos) {
    base::Result<std::string> gz = tree.ReadStored(p + ".gz");
    if (gz.has_value()) {
      w.status = 200;
      w.Set("Content-Type", TypeByExtension(p));
      w.Set("Content-Encoding", "gzip");
      w.Set("Vary", "Accept-Encoding");
      w.body = std::move(*gz);
      return;
    }
  }
  if (p.empty()) p = "index.html";
  base::Result<UITree::File> f = tree.Open(p);
  if (!f.has_value()) {
    if (f.error().As<base::NotFound>() != nullptr) return NotFound(w);
    // NotFound becomes 404; any other error from Open, such as a twin that is not gzip, is thrown.
    throw std::runtime_error(f.error().Message());
  }
  if (f->dir) return NotFound(w);
  const std::string& data = *f->data;
  w.Set("Content-Type", TypeByExtension(p));
  w.Set("Accept-Ranges", "bytes");
  size_t from = 0, to = 0;
  int range = r.Has("Range") ? OneRange(r.Get("Range"), data.size(), from, to) : 0;
  if (range < 0) {
    w.status = 416;
    w.Set("Content-Range", base::Sprintf("bytes */%d", data.size()));
    w.Set("Content-Type", "text/plain; charset=utf-8");
    w.body = "invalid range: failed to overlap\n";
    return;
  }
  if (range > 0) {
    w.status = 206;
    w.Set("Content-Range", base::Sprintf("bytes %d-%d/%d", from, to, data.size()));
    // to is inclusive, so "bytes=0-4" yields 5 bytes and "bytes 0-4/size".
    w.body = data.substr(from, to - from + 1);
    return;
  }
  w.status = 200;
  w.body = data;
}

}  // namespace norv::server
