// The reader and its document tree.
//
// Parse turns bytes into a tree of Values. The tree keeps what the file formats need from the
// input: object members in their order, duplicate keys included (lookups take the later one);
// every number as its source text (its double is computed on demand); and for every value the
// byte span [Begin, End) it occupies in the input, so a raw sub-document can be kept byte for
// byte. Records are decoded from the tree by json_record.h.
//
// A parsed tree is compact: one block holds a copy of the input, every node (24 bytes) and
// every member (40 bytes); the children of an array or object lie side by side, and texts and
// keys are spans into the copy (or into decoded text, where a string has escapes). A parsed
// tree is read through const references; copying a tree (or a part of one) gives another
// compact tree, and Append or Add on a parsed tree first turns it into a built one.
// References to the nodes of a tree stay valid until the tree is changed, moved from or
// destroyed.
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
// is not); neither parsing, copying, writing nor destroying a tree recurses natively. Spans
// are 32-bit: an input (or, in kFirstValue mode, a first value) longer than 4294967295 bytes
// fails with kTooLarge at that limit.
#ifndef NORV_BASE_JSON_H_
#define NORV_BASE_JSON_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace norv::base::json {

enum class Kind : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };

// "null", "bool", "number", "string", "array", "object" (the words of type errors).
std::string_view KindName(Kind k);

// The text of a string, a number or a key: a view of bytes that the tree owns (valid while
// the tree is). It is a std::string_view and converts to a std::string where one is needed
// (std::string s = v.Text(); const std::string& t = v.Text();).
class TextView : public std::string_view {
 public:
  using std::string_view::string_view;
  constexpr TextView() noexcept = default;
  constexpr TextView(std::string_view s) noexcept : std::string_view(s) {}
  TextView(const std::string& s) noexcept : std::string_view(s) {}
  operator std::string() const { return std::string(data(), size()); }
  std::string str() const { return std::string(data(), size()); }

  friend std::string operator+(const std::string& a, TextView b) {
    std::string out;
    out.reserve(a.size() + b.size());
    out += a;
    out += std::string_view(b);
    return out;
  }
  friend std::string operator+(TextView a, const std::string& b) {
    std::string out(a);
    out += b;
    return out;
  }
  friend std::string operator+(const char* a, TextView b) { return std::string(a) + b; }
  friend std::string operator+(TextView a, const char* b) {
    std::string out(a);
    out += b;
    return out;
  }
};

struct Member;
class Value;

namespace detail {
// The head of a compact tree's block (see Value).
struct DocHead {
  const void* data;  // the root's children or text
  size_t size;       // the block's size
};
struct Scanner;
struct Builder;
struct Freezer;
}  // namespace detail

class Value {
 public:
  Value() noexcept {}  // null
  ~Value() {
    if (store_ != Store::kView && p_ != nullptr) Drop();
  }
  Value(const Value& other);
  Value& operator=(const Value& other);
  Value(Value&& other) noexcept;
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
  // kString: the decoded text (valid UTF-8). kNumber: the number's text as written. Empty
  // for other kinds.
  TextView Text() const;

  // kNumber: the nearest double. Out of range: Number() gives ±Inf and NumberInRange() false;
  // a number too small for a double gives ±0 and counts as in range (1e-400 is 0, -1e-400 -0).
  // Other kinds give 0 and false.
  double Number() const;
  bool NumberInRange() const;

  // kArray elements / kObject members, in input order (empty for other kinds).
  std::span<const Value> Items() const;
  std::span<const Member> Members() const;

  // kObject: the last member whose key is exactly key; null pointer when none.
  const Value* Find(std::string_view key) const;
  // kObject: the last member whose key equals name exactly or ignoring ASCII case (the rule
  // by which records match keys to members); null pointer when none.
  const Value* FindFold(std::string_view name) const;

  // Building a tree by hand (for writing). Append/Add turn a null into an array/object; on
  // scalars they are a mistake (the children are never written). The references they give
  // stay valid until the next Append/Add on the same value.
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
  // Spans beyond 4294967295 are cut to it.
  void SetSpan(size_t begin, size_t end);

 private:
  friend struct detail::Scanner;
  friend struct detail::Builder;
  friend struct detail::Freezer;
  friend Status NormalizeNumbers(Value& v);

  // Where the value's text or children are:
  //   kView: a node of a compact tree; p_ points at its text or its first child (n_ of them)
  //   kDoc:  the root of a compact tree; p_ is the block (detail::DocHead), which it owns
  //   kOwn:  a built value; p_ owns a std::string (text), a std::vector<Value> (array) or an
  //          object's members and keys, or is null (null, bool, no children yet)
  enum class Store : uint8_t { kView, kDoc, kOwn };
  struct OwnObject;

  const void* Data() const {
    return store_ == Store::kDoc ? static_cast<const detail::DocHead*>(p_)->data : p_;
  }
  void Drop() noexcept;  // frees what the value owns, without native recursion
  void Thaw();           // a kDoc value becomes an equal built one

  const void* p_ = nullptr;
  uint32_t n_ = 0;
  uint32_t begin_ = 0;
  uint32_t end_ = 0;
  Kind kind_ = Kind::kNull;
  Store store_ = Store::kOwn;
  bool b_ = false;
};

// A member of an object. Its key views the tree the member belongs to.
struct Member {
  TextView key;  // decoded, valid UTF-8
  Value value;
};

// Why reading or decoding failed. The payload of every error made by this layer's readers
// and record decoders (see also json_record.h). Message texts:
//   kSyntax        the scanner's text (see above), Offset set
//   kUnexpectedEnd "unexpected end of JSON input", Offset = input length
//   kTooDeep       "invalid character '[' exceeded max depth" (or '{'), Offset as kSyntax;
//                  from record decoding (json_record.h) "exceeded max depth", Offset 0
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
