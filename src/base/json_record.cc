/*
 * Implements the out-of-line parts of record decoding: ASCII case folding for key lookup, building
 * kind and unknown-field errors with their dotted member path, integer type names for messages,
 * and a raw member's text. Both DecodeContext error methods keep only the first problem recorded.
 */
#include "base/json_record.h"

#include "base/format.h"

namespace norv::base::json {

// Only A to Z are lowered, so non-ASCII bytes must match exactly; "Kind" equals "kind".
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

void DecodeContext::WrongKind(const Value& v, std::string_view want, bool misfit) {
  if (problem_.has_value()) return;
  ReadError e;
  e.kind = ErrorKind::kWrongKind;
  for (size_t i = 0; i < path_.size(); ++i) {
    if (i > 0) e.field += '.';
    e.field += path_[i];
  }
  e.found = KindName(v.kind());
  // A misfit appends the value's text, giving "number 90.5".
  if (misfit) {
    e.found += ' ';
    e.found += v.Text();
  }
  e.want = want;
  problem_ = MakeError(std::move(e));
}

void DecodeContext::UnknownField(std::string_view key) {
  if (problem_.has_value()) return;
  ReadError e;
  e.kind = ErrorKind::kUnknownField;
  e.field = key;
  problem_ = MakeError(std::move(e));
}

namespace detail {

std::string IntegerTypeName(bool is_signed, size_t size) {
  // int-sized types read "int" or "uint32"; others take their bit width, so an 8-byte unsigned
  // type gives "uint64".
  if (size == sizeof(int)) return is_signed ? "int" : "uint32";
  return Sprintf("%s%d", is_signed ? "int" : "uint", size * 8);
}

std::string RawText(const Value& v, std::string_view source) {
  // Source bytes are used only for a non-empty span inside source; otherwise the tree is written
  // compactly, or "null" if writing fails.
  if (v.End() > v.Begin() && v.End() <= source.size()) {
    return std::string(source.substr(v.Begin(), v.End() - v.Begin()));
  }
  Result<std::string> text = Write(v, kCompact);
  return text.has_value() ? std::move(*text) : std::string("null");
}

}  // namespace detail

}  // namespace norv::base::json
