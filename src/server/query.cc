/*
 * Reads one named parameter from a request target's query string. QueryParam keeps the text after
 * the first "?" and before any "#", then walks the "&"-separated pairs in order. It decodes each
 * key and value with Unescape and returns the value of the first pair whose decoded key equals the
 * one asked for, compared case-sensitively. Empty pairs, pairs holding a ";" and pairs with a bad
 * escape are skipped.
 */
#include "server/query.h"

#include <optional>

namespace norv::server {
namespace {

// Gives -1 for any character that is not a hex digit, so the caller can reject the escape.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding of one key or value; none for a bad escape.
std::optional<std::string> Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // Two characters must follow the "%". A "%4" at the end of the text fails here, and the
      // whole pair is dropped.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexDigit(s[i + 1]);
      int lo = HexDigit(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // "%2B" yields a literal "+", because the "+" rule only looks at raw characters and decoding
      // happens once.
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string QueryParam(std::string_view target, std::string_view key) {
  size_t q = target.find('?');
  // No query gives "", the same answer as an absent key or an empty value.
  if (q == std::string_view::npos) return "";
  std::string_view query = target.substr(q + 1);
  size_t hash = query.find('#');
  if (hash != std::string_view::npos) query = query.substr(0, hash);
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    std::optional<std::string> k = Unescape(pair.substr(0, eq));
    std::optional<std::string> v =
        Unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!k.has_value() || !v.has_value()) continue;
    if (*k == key) return *v;
  }
  return "";
}

}  // namespace norv::server
