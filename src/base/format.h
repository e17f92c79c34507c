// Message formatting with Go's fmt verbs, so that message texts can be written exactly as the
// design states them, and Go's strconv quoting.
//
//   Sprintf("package %s: %q is not a %v", name, text, 1.5)
//   Errorf("decode package: %w", err)   // the Error stays retrievable as the cause
//
// Verbs: %s %d %q %v %+v %c %w %x %X %o %b %t %e %f %g %U and %%, with the flags "-+# 0",
// a width and a precision ("%-5s", "%.1f", "%04X"). Argument forms:
//   - integers (any width, signed or unsigned), bool, float and double;
//   - char and unsigned char (uint8_t) are bytes: %c and %q show the byte as the code point
//     U+00XX ('ï' for 0xEF), %d its value; signed char (int8_t) is a signed integer;
//   - text: std::string, std::string_view, const char*;
//   - Error (%s %v %w: its message), const Error* and std::optional<Error> ("<nil>" when absent),
//     std::nullptr_t ("<nil>");
//   - std::vector<T>, std::span, std::array: "[a b c]"; std::map<K, V>: "map[k:v k:v]";
//     std::optional<T>: the value, or "<nil>";
//   - a class with `String()` (a Stringer: %s %v %q use its text);
//   - a class with a free function `AppendV(std::string& out, const T& v, bool plus)` found by
//     argument-dependent lookup, for %v and %+v.
// Misuse prints as Go does: "%!d(string=x)", "%!v(MISSING)", "%!(EXTRA ...)".
#ifndef NORV_BASE_FORMAT_H_
#define NORV_BASE_FORMAT_H_

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace norv::base {

// Go's strconv.Quote: double quotes, \" \\ \a \b \f \n \r \t \v, \xNN for other control bytes,
// DEL and bytes that are not valid UTF-8, \uNNNN / \UNNNNNNNN for code points that are not
// printable, everything else unchanged.
std::string Quote(std::string_view s);
void AppendQuote(std::string& out, std::string_view s);
// Go's strconv.QuoteRune: single quotes, same escapes (a double quote is not escaped).
std::string QuoteRune(uint32_t r);
// Printable as Go's strconv.IsPrint: categories L, M, N, P, S and U+0020.
bool IsPrint(uint32_t r);
// Appends the UTF-8 encoding of r (U+FFFD for surrogates and values above U+10FFFF).
void AppendUTF8(std::string& out, uint32_t r);
// Decodes one UTF-8 sequence at the start of s (which must not be empty), as Go's
// utf8.DecodeRuneInString: {U+FFFD, 1} for an invalid or truncated sequence.
struct DecodedRune {
  uint32_t rune;
  int size;
};
DecodedRune DecodeUTF8(std::string_view s);
// Replaces every byte that does not start a valid UTF-8 sequence with U+FFFD.
std::string ValidUTF8(std::string_view s);

// The parts in order with sep between each two.
std::string Join(std::span<const std::string> parts, std::string_view sep);

// One parsed conversion: "%-5.2f" gives verb 'f', minus, width 5, precision 2.
struct FmtSpec {
  char verb = 'v';
  bool minus = false;
  bool plus = false;
  bool sharp = false;
  bool space = false;
  bool zero = false;
  int width = -1;
  int prec = -1;
};

namespace fmt_detail {

enum class ArgKind : uint8_t { kInt, kUint, kByte, kBool, kFloat, kString, kError, kNil, kCustom };

struct Arg {
  ArgKind kind;
  const char* type_name;  // Go-like type name for bad-verb text
  union {
    int64_t i;
    uint64_t u;
    double f;
    bool b;
    const Error* err;
    const void* ptr;
  };
  std::string_view s;
  // kCustom: appends the value for the given conv.
  void (*custom)(std::string& out, const void* v, const FmtSpec& conv) = nullptr;
};

template <class T>
concept Stringer = requires(const T& t) {
  { t.String() } -> std::convertible_to<std::string_view>;
};
template <class T>
concept VFormattable = requires(std::string& out, const T& t) { AppendV(out, t, true); };

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T, std::size_t N>
struct IsVector<std::array<T, N>> : std::true_type {};
template <class T, std::size_t N>
struct IsVector<std::span<T, N>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
Arg MakeArg(const T& v);

void AppendArg(std::string& out, const Arg& a, const FmtSpec& conv);

template <class T>
void AppendValue(std::string& out, const T& v, const FmtSpec& conv) {
  AppendArg(out, MakeArg(v), conv);
}

template <class T>
void AppendCustom(std::string& out, const void* p, const FmtSpec& conv) {
  const T& v = *static_cast<const T*>(p);
  if constexpr (IsVector<T>::value) {
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ' ';
      first = false;
      AppendValue(out, e, conv);
    }
    out += ']';
  } else if constexpr (IsMap<T>::value) {
    out += "map[";
    bool first = true;
    for (const auto& [k, e] : v) {
      if (!first) out += ' ';
      first = false;
      AppendValue(out, k, conv);
      out += ':';
      AppendValue(out, e, conv);
    }
    out += ']';
  } else if constexpr (IsOptional<T>::value) {
    if (v.has_value()) {
      AppendValue(out, *v, conv);
    } else {
      out += "<nil>";
    }
  } else if constexpr (VFormattable<T>) {
    AppendV(out, v, conv.plus);
  } else {
    static_assert(sizeof(T) == 0, "type cannot be formatted");
  }
}

template <class T>
Arg MakeArg(const T& v) {
  using D = std::remove_cvref_t<T>;
  Arg a{};
  a.type_name = "?";
  if constexpr (std::is_same_v<D, bool>) {
    a.kind = ArgKind::kBool;
    a.b = v;
    a.type_name = "bool";
  } else if constexpr (std::is_same_v<D, char> || std::is_same_v<D, unsigned char>) {
    a.kind = ArgKind::kByte;
    a.u = static_cast<unsigned char>(v);
    a.type_name = "uint8";
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    a.kind = ArgKind::kInt;
    a.i = static_cast<int64_t>(v);
    a.type_name = std::is_same_v<D, signed char> ? "int8" : "int";
  } else if constexpr (std::is_integral_v<D>) {
    a.kind = ArgKind::kUint;
    a.u = static_cast<uint64_t>(v);
    a.type_name = "uint";
  } else if constexpr (std::is_enum_v<D>) {
    a.kind = ArgKind::kInt;
    a.i = static_cast<int64_t>(v);
    a.type_name = "int";
  } else if constexpr (std::is_floating_point_v<D>) {
    a.kind = ArgKind::kFloat;
    a.f = static_cast<double>(v);
    a.type_name = sizeof(D) == 4 ? "float32" : "float64";
  } else if constexpr (std::is_same_v<D, std::nullptr_t>) {
    a.kind = ArgKind::kNil;
  } else if constexpr (std::is_same_v<D, Error>) {
    a.kind = ArgKind::kError;
    a.err = &v;
    a.type_name = "error";
  } else if constexpr (std::is_same_v<D, const Error*> || std::is_same_v<D, Error*>) {
    if (v == nullptr) {
      a.kind = ArgKind::kNil;
    } else {
      a.kind = ArgKind::kError;
      a.err = v;
    }
    a.type_name = "error";
  } else if constexpr (std::is_same_v<D, std::optional<Error>>) {
    if (!v.has_value()) {
      a.kind = ArgKind::kNil;
    } else {
      a.kind = ArgKind::kError;
      a.err = &*v;
    }
    a.type_name = "error";
  } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
    a.kind = ArgKind::kString;
    a.s = std::string_view(v);
    a.type_name = "string";
  } else if constexpr (Stringer<D>) {
    a.kind = ArgKind::kString;
    a.s = std::string_view();
    a.ptr = &v;
    a.custom = [](std::string& out, const void* p, const FmtSpec&) {
      out += std::string_view(static_cast<const D*>(p)->String());
    };
    a.type_name = "string";
  } else {
    a.kind = ArgKind::kCustom;
    a.ptr = &v;
    a.custom = &AppendCustom<D>;
    a.type_name = "value";
  }
  return a;
}

// Formats into out; returns the index of the argument consumed by the first %w, or -1.
int Format(std::string& out, std::string_view format, std::span<const Arg> args);

}  // namespace fmt_detail

template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  std::string out;
  if constexpr (sizeof...(Args) == 0) {
    fmt_detail::Format(out, format, {});
  } else {
    const fmt_detail::Arg list[] = {fmt_detail::MakeArg(args)...};
    fmt_detail::Format(out, format, list);
  }
  return out;
}

// Like Sprintf, but gives an Error; the Error argument of the first %w becomes its cause.
template <class... Args>
Error Errorf(std::string_view format, const Args&... args) {
  std::string out;
  if constexpr (sizeof...(Args) == 0) {
    fmt_detail::Format(out, format, {});
    return Error(std::move(out));
  } else {
    const fmt_detail::Arg list[] = {fmt_detail::MakeArg(args)...};
    int w = fmt_detail::Format(out, format, list);
    if (w >= 0 && list[w].kind == fmt_detail::ArgKind::kError) {
      return Error(std::move(out), *list[w].err);
    }
    return Error(std::move(out));
  }
}

}  // namespace norv::base

#endif  // NORV_BASE_FORMAT_H_
