/*
 * Implements Go-style text formatting. Format scans a format string, parses each % directive into
 * a FmtSpec of flags, width, precision and verb, and hands the next Arg to AppendArg. AppendArg
 * dispatches on the argument kind to integer, float, text, bool, nil, error or custom writers,
 * most of which finish in Pad, which applies a width counted in runes. Unsupported verb and kind
 * pairs, missing arguments and leftover arguments are written into the output as %! markers
 * instead of failing. The UTF-8 helpers decode, encode, repair and quote text, with IsPrint
 * deciding which runes stay unescaped.
 */
#include "base/format.h"

#include <algorithm>
#include <cstring>

#include "base/floatfmt.h"

namespace norv::base {

// An empty span gives an empty string, and the separator goes only between parts.
std::string Join(std::span<const std::string> parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

namespace {

struct Range {
  uint32_t lo, hi;
};
// Ranges of printable runes at or above 0x80. IsPrint's binary search needs them ordered by lo.
constexpr Range kPrintable[] = {
#include "base/printable_table.inc"
};

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";

void AppendHex(std::string& out, uint32_t v, int digits) {
  // Writes exactly digits lowercase hex digits, most significant first, so leading zeros appear
  // and higher bits are dropped.
  for (int i = digits - 1; i >= 0; --i) out += kLowerHex[(v >> (4 * i)) & 0xF];
}

void AppendEscapedRune(std::string& out, uint32_t r, char quote) {
  // The quote character and backslash are escaped before the printable check, since both are
  // printable.
  if (r == static_cast<uint32_t>(quote) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (IsPrint(r)) {
    AppendUTF8(out, r);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    AppendHex(out, r, 2);
  } else if (r < 0x10000) {
    out += "\\u";
    AppendHex(out, r, 4);
  } else {
    out += "\\U";
    AppendHex(out, r, 8);
  }
}

void AppendQuoteWith(std::string& out, std::string_view s, char quote) {
  out += quote;
  while (!s.empty()) {
    unsigned char b = static_cast<unsigned char>(s[0]);
    // ASCII bytes skip decoding since each is a whole rune.
    if (b < 0x80) {
      AppendEscapedRune(out, b, quote);
      s.remove_prefix(1);
      continue;
    }
    DecodedRune d = DecodeUTF8(s);
    // A one-byte U+FFFD result marks an invalid byte, which is written as \x with its value and
    // skipped alone. A properly encoded U+FFFD is three bytes long and is quoted like any other
    // rune.
    if (d.rune == 0xFFFD && d.size == 1) {
      out += "\\x";
      AppendHex(out, b, 2);
    } else {
      AppendEscapedRune(out, d.rune, quote);
    }
    s.remove_prefix(static_cast<size_t>(d.size));
  }
  out += quote;
}

}  // namespace

bool IsPrint(uint32_t r) {
  // ASCII is decided without the table: space through tilde are printable, while controls and DEL
  // are not.
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  const Range* end = kPrintable + std::size(kPrintable);
  // upper_bound finds the first range starting after r, so the range before it is the only one
  // that can contain r. If no range starts at or below r, the rune is not printable.
  const Range* it =
      std::upper_bound(kPrintable, end, r, [](uint32_t v, const Range& g) { return v < g.lo; });
  if (it == kPrintable) return false;
  --it;
  return r <= it->hi;
}

void AppendUTF8(std::string& out, uint32_t r) {
  // Surrogates and values above 10FFFF cannot be encoded, so they are replaced with U+FFFD before
  // the length is chosen.
  if ((r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) r = 0xFFFD;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    // Two bytes cover 0x80 to 0x7FF; for example, 0xE9 becomes C3 A9.
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

DecodedRune DecodeUTF8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  // Empty input returns size 0, the only result that consumes nothing; the loops in this file
  // never pass it.
  if (n == 0) return {0xFFFD, 0};
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return {b0, 1};
  auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < n && p[i] >= lo && p[i] <= hi;
  };
  // Lead bytes C0 and C1 are excluded because they could only start overlong two-byte forms.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!cont(1)) return {0xFFFD, 1};
    return {(uint32_t(b0 & 0x1F) << 6) | (p[1] & 0x3F), 2};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    // The second-byte bounds reject overlong three-byte forms after E0 and surrogate code points
    // after ED.
    unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2)) return {0xFFFD, 1};
    return {(uint32_t(b0 & 0x0F) << 12) | (uint32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F), 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    // After F0 the second byte must be at least 90 to rule out overlong forms, and after F4 at
    // most 8F so the result stays at or below 10FFFF.
    unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2) || !cont(3)) return {0xFFFD, 1};
    return {(uint32_t(b0 & 0x07) << 18) | (uint32_t(p[1] & 0x3F) << 12) |
                (uint32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F),
            4};
  }
  // Stray continuation bytes and F5 through FF are invalid. Every failure consumes exactly one
  // byte, so decoding resumes at the next byte.
  return {0xFFFD, 1};
}

std::string ValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    unsigned char b = static_cast<unsigned char>(s[0]);
    if (b < 0x80) {
      out += static_cast<char>(b);
      s.remove_prefix(1);
      continue;
    }
    DecodedRune d = DecodeUTF8(s);
    if (d.rune == 0xFFFD && d.size == 1) {
      // Each invalid byte becomes its own UTF-8-encoded U+FFFD, while valid sequences are copied
      // byte for byte.
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(0, static_cast<size_t>(d.size)));
    }
    s.remove_prefix(static_cast<size_t>(d.size));
  }
  return out;
}

std::string Quote(std::string_view s) {
  std::string out;
  AppendQuoteWith(out, s, '"');
  return out;
}

void AppendQuote(std::string& out, std::string_view s) { AppendQuoteWith(out, s, '"'); }

std::string QuoteRune(uint32_t r) {
  // Invalid runes are replaced before quoting, so a surrogate is quoted as U+FFFD.
  if ((r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) r = 0xFFFD;
  std::string out = "'";
  AppendEscapedRune(out, r, '\'');
  out += '\'';
  return out;
}

namespace fmt_detail {

namespace {

void AppendUnsigned(std::string& out, uint64_t v, int base, bool upper) {
  char buf[72];
  int n = 0;
  const char* digits = upper ? kUpperHex : kLowerHex;
  do {
    // Digits come out least significant first and are reversed below. The do-while writes 0 for
    // zero, and 72 bytes exceed the 64 digits of the longest value, a base-2 one.
    buf[n++] = digits[v % static_cast<uint64_t>(base)];
    v /= static_cast<uint64_t>(base);
  } while (v != 0);
  while (n > 0) out += buf[--n];
}

// Pads body to the conversion width. Zero padding goes after a leading sign.
void Pad(std::string& out, std::string_view body, const FmtSpec& conv, bool numeric) {
  size_t len = 0;
  for (size_t i = 0; i < body.size(); ++i) {
    // Width counts runes, not bytes: each byte that is not a 10xxxxxx continuation starts one.
    if ((static_cast<unsigned char>(body[i]) & 0xC0) != 0x80) ++len;  // count runes
  }
  // A negative width means none was given.
  if (conv.width < 0 || len >= static_cast<size_t>(conv.width)) {
    out += body;
    return;
  }
  size_t fill = static_cast<size_t>(conv.width) - len;
  if (conv.minus) {
    out += body;
    out.append(fill, ' ');
  } else if (conv.zero) {
    // With zero padding, a numeric sign stays in front: -42 at width 6 becomes -00042.
    if (numeric && !body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) {
      out += body[0];
      body.remove_prefix(1);
    }
    out.append(fill, '0');
    out += body;
  } else {
    out.append(fill, ' ');
    out += body;
  }
}

void BadVerb(std::string& out, const Arg& a, const FmtSpec& conv) {
  out += "%!";
  out += conv.verb;
  out += '(';
  if (a.kind == ArgKind::kNil) {
    out += "<nil>";
  } else {
    out += a.type_name;
    out += '=';
    // The value after type= is formatted with a default-constructed FmtSpec rather than the
    // failing one.
    FmtSpec v;
    AppendArg(out, a, v);
  }
  out += ')';
}

void AppendInteger(std::string& out, const Arg& a, const FmtSpec& conv) {
  const bool neg = a.kind == ArgKind::kInt && a.i < 0;
  // The magnitude is taken in unsigned arithmetic, so the most negative int64 becomes 2^63 without
  // signed overflow.
  const uint64_t mag = a.kind == ArgKind::kInt ? (neg ? 0 - static_cast<uint64_t>(a.i)
                                                      : static_cast<uint64_t>(a.i))
                                               : a.u;
  std::string body;
  switch (conv.verb) {
    case 'c': {
      // A negative value or one above 10FFFF has no rune, so it prints U+FFFD.
      uint64_t v = a.kind == ArgKind::kInt && neg ? 0xFFFD : mag;
      AppendUTF8(body, v > 0x10FFFF ? 0xFFFD : static_cast<uint32_t>(v));
      Pad(out, body, conv, false);
      return;
    }
    case 'q': {
      uint64_t v = neg ? 0xFFFD : mag;
      Pad(out, QuoteRune(v > 0x10FFFF ? 0xFFFD : static_cast<uint32_t>(v)), conv, false);
      return;
    }
    case 'U': {
      body = "U+";
      std::string hex;
      AppendUnsigned(hex, mag, 16, true);
      // At least four hex digits are shown: 0x41 gives U+0041, while 0x1F600 keeps all five.
      if (hex.size() < 4) body.append(4 - hex.size(), '0');
      body += hex;
      Pad(out, body, conv, false);
      return;
    }
    default: break;
  }
  int base = 10;
  bool upper = false;
  switch (conv.verb) {
    case 'd': case 'v': base = 10; break;
    case 'x': base = 16; break;
    case 'X': base = 16; upper = true; break;
    case 'o': base = 8; break;
    case 'b': base = 2; break;
    default: BadVerb(out, a, conv); return;
  }
  if (neg) {
    body += '-';
  } else if (conv.plus) {
    body += '+';
  } else if (conv.space) {
    body += ' ';
  }
  // Prefixes follow the sign, so -255 with # and x gives -0xff.
  if (conv.sharp) {
    if (base == 16) body += upper ? "0X" : "0x";
    if (base == 8) body += '0';
    if (base == 2) body += "0b";
  }
  std::string digits;
  AppendUnsigned(digits, mag, base, upper);
  // Precision is a minimum digit count, padded after any prefix: 42 with %.5d gives 00042.
  if (conv.prec >= 0 && digits.size() < static_cast<size_t>(conv.prec)) {
    body.append(static_cast<size_t>(conv.prec) - digits.size(), '0');
  }
  // Precision 0 prints no digits for a zero value, leaving only any sign or prefix.
  if (conv.prec == 0 && mag == 0) digits.clear();
  body += digits;
  FmtSpec s = conv;
  if (conv.prec >= 0) s.zero = false;  // Go: precision turns off zero padding
  Pad(out, body, s, true);
}

void AppendFloat(std::string& out, const Arg& a, const FmtSpec& conv) {
  // A float32 argument is recognized by its type name and formatted from its float digits, so 0.1
  // stays 0.1 rather than showing the widened double.
  const bool is32 = std::strcmp(a.type_name, "float32") == 0;
  std::string body;
  switch (conv.verb) {
    case 'v':
    case 'g':
    case 'G':
      // An explicit precision selects FormatGeneral; otherwise the shortest form is used. For G
      // only the exponent letter is uppercased, since NaN and Inf are already capitalized.
      if (conv.prec >= 0) {
        body = FormatGeneral(a.f, conv.prec);
      } else {
        body = is32 ? FormatShort32(static_cast<float>(a.f)) : FormatShort(a.f);
      }
      if (conv.verb == 'G') {
        for (char& c : body) {
          if (c == 'e') c = 'E';
        }
      }
      break;
    case 'e': body = FormatExp(a.f, conv.prec, 'e'); break;
    case 'E': body = FormatExp(a.f, conv.prec, 'E'); break;
    case 'f':
    case 'F': body = FormatFixed(a.f, conv.prec); break;
    default: BadVerb(out, a, conv); return;
  }
  // Sign flags apply only when the body has no sign yet. With the space flag and no plus flag,
  // +Inf becomes a space followed by Inf.
  if (body[0] != '-' && body[0] != '+') {
    if (conv.plus) {
      body.insert(body.begin(), '+');
    } else if (conv.space) {
      body.insert(body.begin(), ' ');
    }
  } else if (body[0] == '+' && !conv.plus && body == "+Inf" && conv.space) {
    body[0] = ' ';
  }
  FmtSpec s = conv;
  // NaN and infinities pad with spaces even under the zero flag.
  if (body == "NaN" || body == "+Inf" || body == "-Inf") s.zero = false;
  Pad(out, body, s, true);
}

void AppendText(std::string& out, std::string_view text, const Arg& a, const FmtSpec& conv) {
  switch (conv.verb) {
    case 's':
    case 'v': {
      if (conv.prec >= 0) {
        // Precision limits the number of runes.
        size_t i = 0;
        int runes = 0;
        // Each DecodeUTF8 step counts as one rune, including a single invalid byte, so the text is
        // cut on a step boundary.
        while (i < text.size() && runes < conv.prec) {
          DecodedRune d = DecodeUTF8(text.substr(i));
          i += static_cast<size_t>(d.size);
          ++runes;
        }
        text = text.substr(0, i);
      }
      Pad(out, text, conv, false);
      return;
    }
    case 'q': {
      Pad(out, Quote(text), conv, false);
      return;
    }
    case 'x':
    case 'X': {
      std::string body;
      const char* digits = conv.verb == 'x' ? kLowerHex : kUpperHex;
      // x and X write each byte as two hex digits with no separators.
      for (unsigned char c : text) {
        body += digits[c >> 4];
        body += digits[c & 0xF];
      }
      Pad(out, body, conv, false);
      return;
    }
    default: BadVerb(out, a, conv); return;
  }
}

}  // namespace

void AppendArg(std::string& out, const Arg& a, const FmtSpec& conv) {
  switch (a.kind) {
    case ArgKind::kInt:
    case ArgKind::kUint:
    case ArgKind::kByte:
      AppendInteger(out, a, conv);
      return;
    case ArgKind::kBool:
      if (conv.verb == 'v' || conv.verb == 't') {
        Pad(out, a.b ? "true" : "false", conv, false);
      } else {
        BadVerb(out, a, conv);
      }
      return;
    case ArgKind::kFloat:
      AppendFloat(out, a, conv);
      return;
    case ArgKind::kString:
      // A custom writer for a string kind produces text first. That text then goes through the
      // normal s, v, q and x handling with the same FmtSpec.
      if (a.custom != nullptr) {
        std::string text;
        a.custom(text, a.ptr, conv);
        AppendText(out, text, a, conv);
      } else {
        AppendText(out, a.s, a, conv);
      }
      return;
    case ArgKind::kError:
      // w prints the error's message as v would; Format separately records which argument was
      // wrapped.
      if (conv.verb == 'w') {
        FmtSpec s = conv;
        s.verb = 'v';
        AppendText(out, a.err->Message(), a, s);
      } else {
        AppendText(out, a.err->Message(), a, conv);
      }
      return;
    case ArgKind::kNil:
      if (conv.verb == 'v' || conv.verb == 's') {
        Pad(out, "<nil>", conv, false);
      } else {
        BadVerb(out, a, conv);
      }
      return;
    case ArgKind::kCustom:
      if (conv.verb == 'v' || conv.verb == 's' || conv.verb == 'd' || conv.verb == 'q' ||
          conv.verb == 'x') {
        // Pad is not applied here; the custom writer receives the full FmtSpec, width included.
        a.custom(out, a.ptr, conv);
      } else {
        BadVerb(out, a, conv);
      }
      return;
  }
}

int Format(std::string& out, std::string_view format, std::span<const Arg> args) {
  size_t next = 0;
  // Holds the index of the first argument consumed by w that is an error. It is returned to the
  // caller, and -1 means none.
  int wrapped = -1;
  size_t i = 0;
  const size_t n = format.size();
  while (i < n) {
    size_t j = format.find('%', i);
    if (j == std::string_view::npos) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, j - i));
    i = j + 1;
    if (i >= n) {
      // A lone percent sign at the end of the format becomes %!(NOVERB).
      out += "%!(NOVERB)";
      break;
    }
    FmtSpec conv;
    for (; i < n; ++i) {
      char c = format[i];
      if (c == '-') {
        conv.minus = true;
        // Minus wins over zero in either order: it clears zero, and a later 0 flag is refused
        // while minus is set.
        conv.zero = false;
      } else if (c == '+') {
        conv.plus = true;
      } else if (c == '#') {
        conv.sharp = true;
      } else if (c == ' ') {
        conv.space = true;
      } else if (c == '0') {
        conv.zero = !conv.minus;
      } else {
        break;
      }
    }
    auto read_num = [&](int& v) {
      bool any = false;
      int x = 0;
      while (i < n && format[i] >= '0' && format[i] <= '9') {
        // Digits past the cap are consumed but stop changing the value, which stays below
        // 10,000,000 so the int cannot overflow.
        if (x < 1000000) x = x * 10 + (format[i] - '0');
        ++i;
        any = true;
      }
      if (any) v = x;
      return any;
    };
    read_num(conv.width);
    if (i < n && format[i] == '.') {
      ++i;
      // A point with no digits after it still sets precision to 0, as in %.f.
      conv.prec = 0;
      read_num(conv.prec);
    }
    if (i >= n) {
      out += "%!(NOVERB)";
      break;
    }
    // The verb is one rune; all verbs we know are ASCII.
    conv.verb = format[i++];
    if (conv.verb == '%') {
      // %% writes a percent sign and consumes no argument; any flags and width before it are
      // parsed and dropped.
      out += '%';
      continue;
    }
    if (next >= args.size()) {
      // A directive with no argument left prints %! followed by the verb and (MISSING), such as
      // %!d(MISSING), and each later directive reports the same.
      out += "%!";
      out += conv.verb;
      out += "(MISSING)";
      continue;
    }
    const Arg& a = args[next];
    // Only the first such directive is recorded. A w paired with a non-error argument is formatted
    // but not recorded.
    if (conv.verb == 'w' && wrapped < 0 && a.kind == ArgKind::kError) {
      wrapped = static_cast<int>(next);
    }
    AppendArg(out, a, conv);
    ++next;
  }
  // Unconsumed arguments are listed after %!(EXTRA as comma-separated type=value pairs, with nil
  // ones written as <nil> and no type.
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      if (args[k].kind == ArgKind::kNil) {
        out += "<nil>";
        continue;
      }
      out += args[k].type_name;
      out += '=';
      FmtSpec v;
      AppendArg(out, args[k], v);
    }
    out += ')';
  }
  return wrapped;
}

}  // namespace fmt_detail

}  // namespace norv::base
