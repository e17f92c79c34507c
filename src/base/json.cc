#include "base/json.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>
#include <utility>

#include "base/floatfmt.h"
#include "base/format.h"

namespace norv::base::json {

std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "bool";
    case Kind::kNumber:
      return "number";
    case Kind::kString:
      return "string";
    case Kind::kArray:
      return "array";
    case Kind::kObject:
      return "object";
  }
  return "?";
}

// ---- Value ----

namespace {

// A copy of v without its children.
Value ShallowCopy(const Value& v) {
  switch (v.kind()) {
    case Kind::kNull: {
      Value out;
      out.SetSpan(v.Begin(), v.End());
      return out;
    }
    case Kind::kBool: {
      Value out = Value::Bool(v.AsBool());
      out.SetSpan(v.Begin(), v.End());
      return out;
    }
    case Kind::kNumber: {
      Value out = Value::NumberText(v.Text());
      out.SetSpan(v.Begin(), v.End());
      return out;
    }
    case Kind::kString: {
      Value out = Value::String(v.Text());
      out.SetSpan(v.Begin(), v.End());
      return out;
    }
    case Kind::kArray: {
      Value out = Value::Array();
      out.SetSpan(v.Begin(), v.End());
      return out;
    }
    case Kind::kObject: {
      Value out = Value::Object();
      out.SetSpan(v.Begin(), v.End());
      return out;
    }
  }
  return Value();
}

bool HasChildren(const Value& v) { return !v.Items().empty() || !v.Members().empty(); }

// Copies the children of src (recursively) into dst, which is a shallow copy of src.
void CopyChildren(const Value& src, Value& dst) {
  std::vector<std::pair<const Value*, Value*>> work;
  work.emplace_back(&src, &dst);
  while (!work.empty()) {
    auto [s, d] = work.back();
    work.pop_back();
    if (!s->Items().empty()) {
      d->Items().reserve(s->Items().size());
      for (const Value& c : s->Items()) d->Items().push_back(ShallowCopy(c));
      for (size_t i = 0; i < s->Items().size(); ++i) {
        if (HasChildren(s->Items()[i])) work.emplace_back(&s->Items()[i], &d->Items()[i]);
      }
    }
    if (!s->Members().empty()) {
      d->Members().reserve(s->Members().size());
      for (const Member& m : s->Members()) d->Members().push_back({m.key, ShallowCopy(m.value)});
      for (size_t i = 0; i < s->Members().size(); ++i) {
        if (HasChildren(s->Members()[i].value)) {
          work.emplace_back(&s->Members()[i].value, &d->Members()[i].value);
        }
      }
    }
  }
}

}  // namespace

Value::~Value() {
  if (!items_.empty() || !members_.empty()) Release();
}

void Value::Release() {
  std::vector<Value> work;
  auto take = [&work](Value& v) {
    for (Value& c : v.items_) {
      if (!c.items_.empty() || !c.members_.empty()) work.push_back(std::move(c));
    }
    for (Member& m : v.members_) {
      if (!m.value.items_.empty() || !m.value.members_.empty()) work.push_back(std::move(m.value));
    }
    v.items_.clear();
    v.members_.clear();
  };
  take(*this);
  while (!work.empty()) {
    Value v = std::move(work.back());
    work.pop_back();
    take(v);
  }
}

Value::Value(const Value& other)
    : kind_(other.kind_),
      b_(other.b_),
      text_(other.text_),
      begin_(other.begin_),
      end_(other.end_) {
  if (HasChildren(other)) CopyChildren(other, *this);
}

Value& Value::operator=(const Value& other) {
  if (this != &other) {
    Value copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Value& Value::operator=(Value&& other) noexcept {
  if (this != &other) {
    Release();
    kind_ = other.kind_;
    b_ = other.b_;
    text_ = std::move(other.text_);
    items_ = std::move(other.items_);
    members_ = std::move(other.members_);
    begin_ = other.begin_;
    end_ = other.end_;
  }
  return *this;
}

Value Value::Bool(bool b) {
  Value v;
  v.kind_ = Kind::kBool;
  v.b_ = b;
  return v;
}

Value Value::NumberText(std::string text) {
  Value v;
  v.kind_ = Kind::kNumber;
  v.text_ = std::move(text);
  return v;
}

Value Value::String(std::string s) {
  Value v;
  v.kind_ = Kind::kString;
  v.text_ = std::move(s);
  return v;
}

Value Value::Array() {
  Value v;
  v.kind_ = Kind::kArray;
  return v;
}

Value Value::Object() {
  Value v;
  v.kind_ = Kind::kObject;
  return v;
}

namespace {

// Whether a JSON number text has a magnitude below 1 (used to tell underflow from overflow).
bool BelowOne(std::string_view t) {
  size_t i = 0;
  if (i < t.size() && t[i] == '-') ++i;
  // Position of the first significant digit relative to the point.
  long long lead = 0;  // decimal exponent of the first non-zero digit + 1
  bool found = false;
  size_t int_digits = 0;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
    if (!found && t[i] != '0') found = true;
    if (found) ++int_digits;
    ++i;
  }
  if (found) {
    lead = static_cast<long long>(int_digits);
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    long long zeros = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
      if (!found) {
        if (t[i] != '0') {
          found = true;
          lead = -zeros;
        } else {
          ++zeros;
        }
      }
      ++i;
    }
  }
  if (!found) return true;  // zero
  long long exp = 0;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) neg = t[i++] == '-';
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
      if (exp < 1000000000LL) exp = exp * 10 + (t[i] - '0');
      ++i;
    }
    if (neg) exp = -exp;
  }
  return lead + exp <= 0;
}

// The double of a number text, and whether it was in range.
std::pair<double, bool> ParseNumberText(std::string_view t) {
  double d = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), d);
  bool neg = !t.empty() && t[0] == '-';
  if (r.ec == std::errc::result_out_of_range) {
    if (BelowOne(t)) return {neg ? -0.0 : 0.0, true};
    return {neg ? -std::numeric_limits<double>::infinity()
                : std::numeric_limits<double>::infinity(),
            false};
  }
  if (r.ec != std::errc()) return {0, false};
  return {d, std::isfinite(d)};
}

}  // namespace

double Value::Number() const {
  if (kind_ != Kind::kNumber) return 0;
  return ParseNumberText(text_).first;
}

bool Value::NumberInRange() const {
  if (kind_ != Kind::kNumber) return false;
  return ParseNumberText(text_).second;
}

const Value* Value::Find(std::string_view key) const {
  for (size_t i = members_.size(); i-- > 0;) {
    if (members_[i].key == key) return &members_[i].value;
  }
  return nullptr;
}

namespace {
char LowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

const Value* Value::FindFold(std::string_view name) const {
  for (size_t i = members_.size(); i-- > 0;) {
    const std::string& k = members_[i].key;
    if (k.size() != name.size()) continue;
    bool eq = true;
    for (size_t j = 0; j < k.size() && eq; ++j) eq = LowerASCII(k[j]) == LowerASCII(name[j]);
    if (eq) return &members_[i].value;
  }
  return nullptr;
}

Value& Value::Append(Value v) {
  if (kind_ == Kind::kNull) kind_ = Kind::kArray;
  items_.push_back(std::move(v));
  return items_.back();
}

Value& Value::Add(std::string key, Value v) {
  if (kind_ == Kind::kNull) kind_ = Kind::kObject;
  members_.push_back({std::move(key), std::move(v)});
  return members_.back().value;
}

// ---- errors ----

std::string QuoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  return QuoteRune(c);
}

Error MakeError(ReadError e) {
  std::string msg;
  switch (e.kind) {
    case ErrorKind::kSyntax:
    case ErrorKind::kUnexpectedEnd:
    case ErrorKind::kTooDeep:
    case ErrorKind::kTrailingData:
      msg = e.reason;
      break;
    case ErrorKind::kTooLarge:
      msg = Sprintf("JSON input larger than %d bytes", e.limit);
      break;
    case ErrorKind::kWrongKind:
      if (e.field.empty()) {
        msg = Sprintf("is a JSON %s, want %s", e.found, e.want);
      } else {
        msg = Sprintf("field %s: is a JSON %s, want %s", e.field, e.found, e.want);
      }
      break;
    case ErrorKind::kUnknownField:
      msg = Sprintf("unknown field %q", e.field);
      break;
  }
  return Error(std::move(msg)).WithPayload(std::move(e));
}

Status CheckTrailing(std::string_view input, size_t end) {
  for (size_t i = end; i < input.size(); ++i) {
    char c = input[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    ReadError e;
    e.kind = ErrorKind::kTrailingData;
    e.offset = i + 1;
    e.reason = "trailing data after the JSON value";
    return Fail(MakeError(std::move(e)));
  }
  return {};
}

// ---- the parser ----

class Parser {
 public:
  Parser(std::string_view in, const ReadOptions& o) : in_(in), opt_(o) {}

  Result<Value> Run();

 private:
  struct Frame {
    Value v;
    std::string key;  // objects: the key of the member being read
  };

  bool AtEnd() const { return i_ >= in_.size(); }
  void SkipSpace() {
    while (i_ < in_.size()) {
      char c = in_[i_];
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n') break;
      ++i_;
    }
  }
  // Sets the error for the byte at i_ (or the end of input).
  void Bad(std::string_view context) {
    if (AtEnd()) {
      End();
      return;
    }
    ReadError e;
    e.kind = ErrorKind::kSyntax;
    e.offset = i_ + 1;
    e.reason = "invalid character " + QuoteChar(static_cast<unsigned char>(in_[i_])) + " ";
    e.reason += context;
    err_ = std::move(e);
  }
  void End() {
    ReadError e;
    e.kind = ErrorKind::kUnexpectedEnd;
    e.offset = in_.size();
    e.reason = "unexpected end of JSON input";
    err_ = std::move(e);
  }

  bool String(std::string& out);
  bool Number(Value& out);
  bool Literal(Value& out);
  bool Key(Frame& f);

  std::string_view in_;
  ReadOptions opt_;
  size_t i_ = 0;
  ReadError err_;
};

bool Parser::String(std::string& out) {
  // in_[i_] == '"'
  ++i_;
  out.clear();
  size_t run = i_;
  auto flush = [&] {
    if (i_ > run) out.append(in_.data() + run, i_ - run);
  };
  while (true) {
    if (AtEnd()) {
      End();
      return false;
    }
    unsigned char c = static_cast<unsigned char>(in_[i_]);
    if (c == '"') {
      flush();
      ++i_;
      return true;
    }
    if (c < 0x20) {
      Bad("in string literal");
      return false;
    }
    if (c < 0x80 && c != '\\') {
      ++i_;
      continue;
    }
    if (c >= 0x80) {
      DecodedRune r = DecodeUTF8(in_.substr(i_));
      if (r.rune == 0xFFFD && r.size == 1) {
        flush();
        out += "\xEF\xBF\xBD";
        ++i_;
        run = i_;
      } else {
        i_ += static_cast<size_t>(r.size);
      }
      continue;
    }
    // A backslash.
    flush();
    ++i_;
    if (AtEnd()) {
      End();
      return false;
    }
    char e = in_[i_];
    switch (e) {
      case '"':
      case '\\':
      case '/':
        out += e;
        ++i_;
        break;
      case 'b':
        out += '\b';
        ++i_;
        break;
      case 'f':
        out += '\f';
        ++i_;
        break;
      case 'n':
        out += '\n';
        ++i_;
        break;
      case 'r':
        out += '\r';
        ++i_;
        break;
      case 't':
        out += '\t';
        ++i_;
        break;
      case 'u': {
        ++i_;
        auto hex4 = [&](uint32_t& v) {
          v = 0;
          for (int k = 0; k < 4; ++k) {
            if (AtEnd()) {
              End();
              return false;
            }
            char h = in_[i_];
            uint32_t d;
            if (h >= '0' && h <= '9') {
              d = static_cast<uint32_t>(h - '0');
            } else if (h >= 'a' && h <= 'f') {
              d = static_cast<uint32_t>(h - 'a' + 10);
            } else if (h >= 'A' && h <= 'F') {
              d = static_cast<uint32_t>(h - 'A' + 10);
            } else {
              Bad("in \\u hexadecimal character escape");
              return false;
            }
            v = v * 16 + d;
            ++i_;
          }
          return true;
        };
        uint32_t r;
        if (!hex4(r)) return false;
        if (r >= 0xD800 && r < 0xE000) {
          // A surrogate: combined with a following low surrogate escape, else U+FFFD. A
          // following escape that does not pair is read on its own.
          uint32_t combined = 0xFFFD;
          if (r < 0xDC00 && i_ + 1 < in_.size() && in_[i_] == '\\' && in_[i_ + 1] == 'u') {
            size_t save = i_;
            i_ += 2;
            uint32_t lo;
            if (!hex4(lo)) return false;
            if (lo >= 0xDC00 && lo < 0xE000) {
              combined = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
            } else {
              i_ = save;
            }
          }
          r = combined;
        }
        AppendUTF8(out, r);
        break;
      }
      default:
        Bad("in string escape code");
        return false;
    }
    run = i_;
  }
}

bool Parser::Number(Value& out) {
  size_t start = i_;
  auto digit = [&] { return !AtEnd() && in_[i_] >= '0' && in_[i_] <= '9'; };
  if (in_[i_] == '-') {
    ++i_;
    if (!digit()) {
      Bad("in numeric literal");
      return false;
    }
  }
  if (in_[i_] == '0') {
    ++i_;
  } else {
    while (digit()) ++i_;
  }
  if (!AtEnd() && in_[i_] == '.') {
    ++i_;
    if (!digit()) {
      Bad("after decimal point in numeric literal");
      return false;
    }
    while (digit()) ++i_;
  }
  if (!AtEnd() && (in_[i_] == 'e' || in_[i_] == 'E')) {
    ++i_;
    if (!AtEnd() && (in_[i_] == '+' || in_[i_] == '-')) ++i_;
    if (!digit()) {
      Bad("in exponent of numeric literal");
      return false;
    }
    while (digit()) ++i_;
  }
  out = Value::NumberText(std::string(in_.substr(start, i_ - start)));
  return true;
}

bool Parser::Literal(Value& out) {
  std::string_view word;
  switch (in_[i_]) {
    case 't':
      word = "true";
      out = Value::Bool(true);
      break;
    case 'f':
      word = "false";
      out = Value::Bool(false);
      break;
    default:
      word = "null";
      out = Value();
      break;
  }
  ++i_;
  for (size_t k = 1; k < word.size(); ++k, ++i_) {
    if (AtEnd() || in_[i_] != word[k]) {
      std::string ctx = "in literal ";
      ctx += word;
      ctx += " (expecting ";
      ctx += QuoteChar(static_cast<unsigned char>(word[k]));
      ctx += ')';
      Bad(ctx);
      return false;
    }
  }
  return true;
}

// Reads "key" : (white space allowed around) with i_ at the key's opening quote or where it
// should be.
bool Parser::Key(Frame& f) {
  if (AtEnd() || in_[i_] != '"') {
    Bad("looking for beginning of object key string");
    return false;
  }
  if (!String(f.key)) return false;
  SkipSpace();
  if (AtEnd() || in_[i_] != ':') {
    Bad("after object key");
    return false;
  }
  ++i_;
  return true;
}

Result<Value> Parser::Run() {
  if (opt_.max_bytes > 0 && in_.size() > opt_.max_bytes) {
    ReadError e;
    e.kind = ErrorKind::kTooLarge;
    e.limit = opt_.max_bytes;
    return Fail(MakeError(std::move(e)));
  }
  std::vector<Frame> stack;
  Value done;  // the value just completed
  bool ok = true;
  while (ok) {
    // Expecting a value.
    SkipSpace();
    if (AtEnd()) {
      End();
      ok = false;
      break;
    }
    size_t begin = i_;
    char c = in_[i_];
    bool have = false;  // done holds a complete value
    if (c == '{' || c == '[') {
      if (stack.size() >= static_cast<size_t>(opt_.max_depth < 0 ? 0 : opt_.max_depth)) {
        Bad("exceeded max depth");
        err_.kind = ErrorKind::kTooDeep;
        ok = false;
        break;
      }
      stack.push_back({c == '{' ? Value::Object() : Value::Array(), {}});
      stack.back().v.SetSpan(begin, begin);
      ++i_;
      SkipSpace();
      if (!AtEnd() && in_[i_] == (c == '{' ? '}' : ']')) {
        ++i_;
        done = std::move(stack.back().v);
        stack.pop_back();
        done.SetSpan(begin, i_);
        have = true;
      } else if (c == '{') {
        if (!Key(stack.back())) {
          ok = false;
          break;
        }
        continue;  // the member's value
      } else {
        continue;  // the first element
      }
    } else if (c == '"') {
      done = Value::String({});
      if (!String(done.text_)) {
        ok = false;
        break;
      }
      have = true;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      if (!Number(done)) {
        ok = false;
        break;
      }
      have = true;
    } else if (c == 't' || c == 'f' || c == 'n') {
      if (!Literal(done)) {
        ok = false;
        break;
      }
      have = true;
    } else {
      Bad("looking for beginning of value");
      ok = false;
      break;
    }
    if (have && !(c == '{' || c == '[')) done.SetSpan(begin, i_);

    // A value is complete: hand it to its container, closing containers as they end.
    while (true) {
      if (stack.empty()) {
        if (opt_.mode == Mode::kWhole) {
          Status st = CheckTrailing(in_, i_);
          if (!st.has_value()) return Fail(std::move(st.error()));
        }
        return done;
      }
      Frame& top = stack.back();
      if (top.v.kind_ == Kind::kArray) {
        top.v.items_.push_back(std::move(done));
      } else {
        top.v.members_.push_back({std::move(top.key), std::move(done)});
      }
      SkipSpace();
      if (AtEnd()) {
        End();
        ok = false;
        break;
      }
      char d = in_[i_];
      bool is_array = top.v.kind_ == Kind::kArray;
      if (d == ',') {
        ++i_;
        if (!is_array) {
          SkipSpace();
          if (!Key(top)) ok = false;
        }
        break;  // the next value
      }
      if (d == (is_array ? ']' : '}')) {
        ++i_;
        done = std::move(top.v);
        done.SetSpan(done.Begin(), i_);
        stack.pop_back();
        continue;
      }
      Bad(is_array ? "after array element" : "after object key:value pair");
      ok = false;
      break;
    }
  }
  return Fail(MakeError(std::move(err_)));
}

Result<Value> Parse(std::string_view input, const ReadOptions& options) {
  Parser p(input, options);
  return p.Run();
}

// ---- number normalisation ----

Status NormalizeNumbers(Value& root) {
  std::vector<Value*> work{&root};
  while (!work.empty()) {
    Value* v = work.back();
    work.pop_back();
    if (v->IsNumber()) {
      auto [d, in_range] = ParseNumberText(v->Text());
      if (!in_range) {
        ReadError e;
        e.kind = ErrorKind::kWrongKind;
        e.found = "number " + v->Text();
        e.want = "float64";
        return Fail(MakeError(std::move(e)));
      }
      std::string text;
      AppendJSONNumber(text, d);
      size_t b = v->Begin(), en = v->End();
      *v = Value::NumberText(std::move(text));
      v->SetSpan(b, en);
      continue;
    }
    for (Value& c : v->Items()) work.push_back(&c);
    for (Member& m : v->Members()) work.push_back(&m.value);
  }
  return {};
}

}  // namespace norv::base::json
