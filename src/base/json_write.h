// The JSON writers: one streaming Writer that every file format and reply goes through, the
// styles the formats use, and the canonical form on which checksums rest.
//
// Strings are written with this escape table, in every style:
//   "  \"      \  \\      U+0008 \b   U+000C \f   U+000A \n   U+000D \r   U+0009 \t
//   every other character below U+0020: \u00xx (lower-case hex)
//   U+2028, U+2029: \u2028, \u2029
//   <, >, &: \u003c, \u003e, \u0026 when the style escapes HTML (all styles but kCanonical)
//   everything else: its own UTF-8 bytes; a byte that does not start a valid UTF-8 sequence
//   is written as \ufffd (one per byte, as Go does), never an error.
// Numbers: integers in decimal; doubles in the JSON float form of AppendJSONNumber (85, 1e+21,
// 1e-7, -0); a NaN or an infinity makes the writer fail with "unsupported value: NaN" (or
// "+Inf", "-Inf"). Layout follows Go's encoding/json: "key": value with one blank after the
// colon when indented, empty arrays and objects as [] and {} on one line.
#ifndef NORV_BASE_JSON_WRITE_H_
#define NORV_BASE_JSON_WRITE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace norv::base::json {

struct Style {
  int indent = 0;              // spaces per level; 0 writes compact
  bool final_newline = false;  // one "\n" after the value
  bool escape_html = true;     // <, >, & as \u003c, \u003e, \u0026
  bool sort_keys = false;      // trees only (Writer::Write of a Value): keys in byte order
};

// Project files, run results, test reports: two spaces per level, final "\n".
inline constexpr Style kTwoSpace{2, true, true, false};
// State dumps and replay logs: one space per level, no final "\n".
inline constexpr Style kOneSpace{1, false, true, false};
// Server replies: compact, final "\n".
inline constexpr Style kCompactLine{0, true, true, false};
// Compact, no final "\n" (the layout hash).
inline constexpr Style kCompact{0, false, true, false};
// The canonical form: compact, keys sorted by their UTF-8 bytes at every depth (of duplicate
// keys the last is kept), no HTML escaping, no final "\n", numbers as their text.
inline constexpr Style kCanonical{0, false, false, true};

class Writer {
 public:
  explicit Writer(Style style = kCompact) : style_(style) {}

  void Null();
  void Bool(bool b);
  void Int(int64_t v);
  void Uint(uint64_t v);
  // The float form; NaN and infinities make the writer fail.
  void Double(double x);
  // A number given by its JSON text, written as it is (the caller vouches for it).
  void NumberText(std::string_view text);
  void String(std::string_view s);

  void BeginObject();
  // The key of the next member; must be followed by exactly one value.
  void Key(std::string_view key);
  void EndObject();
  void BeginArray();
  void EndArray();

  // A tree, numbers as their text; keys sorted when the style says so.
  void Write(const Value& v);
  // A JSON text (a raw member): read and written again in this writer's style, numbers and
  // member order kept. Text that is not one JSON value makes the writer fail.
  void Raw(std::string_view json);

  // Makes the writer fail (the first failure is kept; later writes are ignored).
  void Fail(Error e);
  bool ok() const { return !error_.has_value(); }
  const Style& style() const { return style_; }

  // The text, with the final newline of the style, or the first failure.
  Result<std::string> Finish() &&;

 private:
  struct Level {
    bool object;
    bool empty;
  };
  void BeforeValue();
  void Newline(size_t depth);

  Style style_;
  std::string out_;
  std::vector<Level> stack_;
  bool after_key_ = false;
  std::optional<Error> error_;
};

// A tree in the given style.
Result<std::string> Write(const Value& v, Style style);
// The canonical form of a JSON text (read as a whole document, no size limit): the reader's
// errors are given back unchanged.
Result<std::string> Canonical(std::string_view json);

// Appends s as a JSON string (quotes included) with the escape table above.
void AppendString(std::string& out, std::string_view s, bool escape_html);

}  // namespace norv::base::json

#endif  // NORV_BASE_JSON_WRITE_H_
