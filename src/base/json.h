// The strict JSON reader and its document tree.
//
// Parse turns bytes into a tree of Values. The tree keeps what the file formats need from the
// input: object members in their order, duplicate keys included (lookups take the later one);
// every number as its source text (its double is computed on demand); and for every value the
// byte span [Begin, End) it occupies in the input, so a raw sub-document can be kept byte for
// byte. Records are decoded from the tree by json_record.h.
//
// Strings: escapes are decoded; a byte that does not start a valid UTF-8 sequence becomes
// U+FFFD (one per byte), an escaped surrogate that is not part of a pair becomes U+FFFD, and
// \u0000 is kept as a NUL byte. A byte order mark is refused like any other stray byte.
//
// Errors are base::Error values carrying a ReadError payload (see ErrorKind). Syntax errors use
// the texts of Go's encoding/json scanner, for example
//   invalid character 'x' looking for beginning of value
//   invalid character '}' after object key
//   invalid character 'a' in literal true (expecting 'r')
//   invalid character '\n' in string literal
//   invalid character 'g' in \u hexadecimal character escape
//   unexpected end of JSON input
//   invalid character '[' exceeded max depth
// and their Offset is Go's: the number of bytes read up to and including the offending byte
// (so the index of that byte plus one); at the end of input, the input's length. Callers print
// them as they like ("invalid JSON at byte %d: %v").
//
// Nesting is capped at ReadOptions::max_depth (10000 arrays/objects deep is accepted, one more
// is not); neither parsing, copying, writing nor destroying a tree recurses natively.
#ifndef NORV_BASE_JSON_H_
#define NORV_BASE_JSON_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace norv::base::json {

enum class Kind : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };

// "null", "bool", "number", "string", "array", "object" (the words of type errors).
std::string_view KindName(Kind k);

struct Member;
class Parser;

class Value {
 public:
  Value() = default;  // null
  ~Value();
  Value(const Value& other);
  Value& operator=(const Value& other);
  Value(Value&& other) noexcept = default;
  Value& operator=(Value&& other) noexcept;

  static Value Null() { return Value(); }
  static Value Bool(bool b);
  // A number given by its JSON text ("268", "1e+06"); the text is not checked here.
  static Value NumberText(std::string text);
  static Value String(std::string s);
  static Value Array();
  static Value Object();

  Kind kind() const { return kind_; }
  bool IsNull() const { return kind_ == Kind::kNull; }
  bool IsBool() const { return kind_ == Kind::kBool; }
  bool IsNumber() const { return kind_ == Kind::kNumber; }
  bool IsString() const { return kind_ == Kind::kString; }
  bool IsArray() const { return kind_ == Kind::kArray; }
  bool IsObject() const { return kind_ == Kind::kObject; }

  // kBool: the flag (false for other kinds).
  bool AsBool() const { return b_; }
  // kString: the decoded text (valid UTF-8). kNumber: the number's text as written.
  const std::string& Text() const { return text_; }

  // kNumber: the nearest double. Out of range: Number() gives ±Inf and NumberInRange() false;
  // a number too small for a double gives ±0 and counts as in range (1e-400 is 0, -1e-400 -0).
  // Other kinds give 0 and false.
  double Number() const;
  bool NumberInRange() const;

  // kArray elements / kObject members, in input order (empty for other kinds).
  const std::vector<Value>& Items() const { return items_; }
  std::vector<Value>& Items() { return items_; }
  const std::vector<Member>& Members() const { return members_; }
  std::vector<Member>& Members() { return members_; }

  // kObject: the last member whose key is exactly key; null pointer when none.
  const Value* Find(std::string_view key) const;
  // kObject: the last member whose key equals name exactly or ignoring ASCII case (the rule
  // by which records match keys to members); null pointer when none.
  const Value* FindFold(std::string_view name) const;

  // Building a tree by hand (for writing). Append/Add turn a null into an array/object.
  Value& Append(Value v);
  Value& Add(std::string key, Value v);

  // The byte span [Begin, End) of this value in the parsed input (0, 0 for built values).
  size_t Begin() const { return begin_; }
  size_t End() const { return end_; }
  // The value's bytes as written, given the input it was parsed from.
  std::string_view SourceIn(std::string_view input) const {
    return end_ <= input.size() && begin_ <= end_ ? input.substr(begin_, end_ - begin_)
                                                  : std::string_view();
  }
  void SetSpan(size_t begin, size_t end) {
    begin_ = begin;
    end_ = end;
  }

 private:
  friend class Parser;
  void Release();  // dismantles children without native recursion

  Kind kind_ = Kind::kNull;
  bool b_ = false;
  std::string text_;
  std::vector<Value> items_;
  std::vector<Member> members_;
  size_t begin_ = 0;
  size_t end_ = 0;
};

struct Member {
  std::string key;  // decoded, valid UTF-8
  Value value;
};

// Why reading or decoding failed. The payload of every error made by this layer's readers
// and record decoders (see also json_record.h). Message texts:
//   kSyntax        the scanner's text (see above), Offset set
//   kUnexpectedEnd "unexpected end of JSON input", Offset = input length
//   kTooDeep       "invalid character '[' exceeded max depth" (or '{'), Offset as kSyntax
//   kTrailingData  "trailing data after the JSON value", Offset = index of the first stray
//                  byte + 1 (whole-document mode only)
//   kTooLarge      "JSON input larger than %d bytes" (the limit)
//   kWrongKind     "field %s: is a JSON %s, want %s" ("is a JSON %s, want %s" at the top)
//   kUnknownField  "unknown field %q"
enum class ErrorKind : uint8_t {
  kSyntax,
  kUnexpectedEnd,
  kTooDeep,
  kTrailingData,
  kTooLarge,
  kWrongKind,
  kUnknownField,
};

struct ReadError {
  ErrorKind kind = ErrorKind::kSyntax;
  // kSyntax, kUnexpectedEnd, kTooDeep, kTrailingData: Go's SyntaxError offset.
  size_t offset = 0;
  // kSyntax, kUnexpectedEnd, kTooDeep, kTrailingData: the message text alone.
  std::string reason;
  // kWrongKind: the member path, declared JSON names (and map keys) joined by ".", no list
  // indexes ("events.at"), empty at the top. kUnknownField: the key alone, as written.
  std::string field;
  // kWrongKind: the kind found ("string", "number", "bool", "array", "object"), or
  // "number <text>" for a number that does not fit ("number 90.5", "number 1e400", "number -1"
  // for an unsigned member).
  std::string found;
  // kWrongKind: the member's type name ("string", "bool", "int", "int64", "uint32", "uint64",
  // "float64", a record's name, "[]"+element, "map[string]"+element).
  std::string want;
  // kTooLarge: the limit.
  size_t limit = 0;
};

// Whether the input is read as a whole document or only up to the end of its first value.
enum class Mode : uint8_t {
  // Only space, tab, CR and LF may follow the value; anything else is kTrailingData.
  kWhole,
  // Reading stops where the first value ends; later bytes are never looked at.
  kFirstValue,
};

struct ReadOptions {
  Mode mode = Mode::kWhole;
  // 0: no limit. Otherwise an input longer than max_bytes fails with kTooLarge (exactly
  // max_bytes is read).
  size_t max_bytes = 0;
  // Deepest nesting of arrays and objects accepted.
  int max_depth = 10000;
};

Result<Value> Parse(std::string_view input, const ReadOptions& options = {});

// The whole-document check after a value that ends at byte end: only space, tab, CR and LF
// may follow, else kTrailingData. (Decode reads the first value, decodes it, then checks this,
// so a kind error inside the value is reported before trailing data, as Go's Decoder does.)
Status CheckTrailing(std::string_view input, size_t end);

// Go's quoteChar: a byte as a rune in single quotes with Go escapes ('x', '\n', 'ï', '\'').
std::string QuoteChar(unsigned char c);

// The error value of a ReadError, with the message texts listed at ErrorKind.
Error MakeError(ReadError e);

// Replaces every number in the tree by the float form of its double (what a member holding a
// 64-bit float writes: "1.50" becomes "1.5", "1e6" becomes "1000000"). A number out of range
// fails with a kWrongKind error (found "number <text>", want "float64", field empty).
Status NormalizeNumbers(Value& v);

}  // namespace norv::base::json

#endif  // NORV_BASE_JSON_H_
