#include "base/json.h"

#include <sys/mman.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <new>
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
    return {
        neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity(),
        false};
  }
  if (r.ec != std::errc()) return {0, false};
  return {d, std::isfinite(d)};
}

}  // namespace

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

// ---- blocks ----

namespace detail {
namespace {

// Large blocks are asked for in huge pages: a tree of tens of megabytes is written once, and
// in 4 KiB pages most of that time goes to page faults.
constexpr size_t kHugePage = size_t{2} << 20;
constexpr size_t kHugeFrom = size_t{4} << 20;

}  // namespace

void* NewBlock(size_t n) {
  void* p;
  if (n >= kHugeFrom) {
    n = (n + kHugePage - 1) / kHugePage * kHugePage;
    p = ::operator new(n, std::align_val_t(kHugePage));
    ::madvise(p, n, MADV_HUGEPAGE);
  } else {
    p = ::operator new(n);
  }
  static_cast<DocHead*>(p)->size = n;
  return p;
}

void FreeBlock(void* p) noexcept {
  if (static_cast<DocHead*>(p)->size >= kHugeFrom) {
    ::operator delete(p, std::align_val_t(kHugePage));
  } else {
    ::operator delete(p);
  }
}

}  // namespace detail

// ---- Value ----

struct Value::OwnObject {
  std::vector<Member> members;
  std::deque<std::string> keys;  // the members' keys (a deque: they never move)
};

namespace {

constexpr size_t kMaxSpan = 0xFFFFFFFFu;

uint32_t Span32(size_t x) {
  return x > kMaxSpan ? static_cast<uint32_t>(kMaxSpan) : static_cast<uint32_t>(x);
}

// The value that Append and Add on a scalar give: its children are never written.
Value& Discard() {
  thread_local Value sink;
  sink = Value();
  return sink;
}

}  // namespace

void Value::SetSpan(size_t begin, size_t end) {
  begin_ = Span32(begin);
  end_ = Span32(end);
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
  v.p_ = new std::string(std::move(text));
  return v;
}

Value Value::String(std::string s) {
  Value v;
  v.kind_ = Kind::kString;
  v.p_ = new std::string(std::move(s));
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

TextView Value::Text() const {
  if (kind_ != Kind::kString && kind_ != Kind::kNumber) return {};
  if (store_ == Store::kOwn) {
    return p_ != nullptr ? TextView(*static_cast<const std::string*>(p_)) : TextView();
  }
  return TextView(static_cast<const char*>(Data()), n_);
}

std::span<const Value> Value::Items() const {
  if (kind_ != Kind::kArray) return {};
  if (store_ == Store::kOwn) {
    if (p_ == nullptr) return {};
    return std::span<const Value>(*static_cast<const std::vector<Value>*>(p_));
  }
  return std::span<const Value>(static_cast<const Value*>(Data()), n_);
}

std::span<const Member> Value::Members() const {
  if (kind_ != Kind::kObject) return {};
  if (store_ == Store::kOwn) {
    if (p_ == nullptr) return {};
    return std::span<const Member>(static_cast<const OwnObject*>(p_)->members);
  }
  return std::span<const Member>(static_cast<const Member*>(Data()), n_);
}

void Value::Drop() noexcept {
  switch (store_) {
    case Store::kView:
      return;
    case Store::kDoc:
      detail::FreeBlock(const_cast<void*>(p_));
      p_ = nullptr;
      return;
    case Store::kOwn:
      break;
  }
  if (kind_ == Kind::kString || kind_ == Kind::kNumber) {
    delete static_cast<const std::string*>(p_);
    p_ = nullptr;
    return;
  }
  // Built containers are taken apart a container at a time: the storage of every child that
  // is a built container waits on these stacks, so freeing a container only frees leaves.
  std::vector<std::vector<Value>*> arrays;
  std::vector<OwnObject*> objects;
  auto take = [&](Value& v) {
    if (v.store_ != Store::kOwn || v.p_ == nullptr) return;
    if (v.kind_ == Kind::kArray) {
      arrays.push_back(static_cast<std::vector<Value>*>(const_cast<void*>(v.p_)));
      v.p_ = nullptr;
    } else if (v.kind_ == Kind::kObject) {
      objects.push_back(static_cast<OwnObject*>(const_cast<void*>(v.p_)));
      v.p_ = nullptr;
    }
  };
  take(*this);
  while (!arrays.empty() || !objects.empty()) {
    if (!arrays.empty()) {
      std::vector<Value>* vec = arrays.back();
      arrays.pop_back();
      for (Value& c : *vec) take(c);
      delete vec;
    } else {
      OwnObject* obj = objects.back();
      objects.pop_back();
      for (Member& m : obj->members) take(m.value);
      delete obj;
    }
  }
}

Value::Value(Value&& other) noexcept
    : p_(other.p_),
      n_(other.n_),
      begin_(other.begin_),
      end_(other.end_),
      kind_(other.kind_),
      store_(other.store_),
      b_(other.b_) {
  if (other.store_ != Store::kView) {
    other.p_ = nullptr;
    other.n_ = 0;
    other.kind_ = Kind::kNull;
    other.store_ = Store::kOwn;
    other.b_ = false;
  }
}

Value& Value::operator=(Value&& other) noexcept {
  if (this != &other) {
    // other may lie inside this tree: take it out first.
    Value taken(std::move(other));
    Drop();
    p_ = taken.p_;
    n_ = taken.n_;
    begin_ = taken.begin_;
    end_ = taken.end_;
    kind_ = taken.kind_;
    store_ = taken.store_;
    b_ = taken.b_;
    taken.p_ = nullptr;
    taken.store_ = Store::kOwn;
    taken.kind_ = Kind::kNull;
  }
  return *this;
}

Value& Value::operator=(const Value& other) {
  if (this != &other) {
    Value copy(other);
    *this = std::move(copy);
  }
  return *this;
}

const Value* Value::Find(std::string_view key) const {
  std::span<const Member> ms = Members();
  for (size_t i = ms.size(); i-- > 0;) {
    if (ms[i].key == key) return &ms[i].value;
  }
  return nullptr;
}

namespace {
char LowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

const Value* Value::FindFold(std::string_view name) const {
  std::span<const Member> ms = Members();
  for (size_t i = ms.size(); i-- > 0;) {
    std::string_view k = ms[i].key;
    if (k.size() != name.size()) continue;
    bool eq = true;
    for (size_t j = 0; j < k.size() && eq; ++j) eq = LowerASCII(k[j]) == LowerASCII(name[j]);
    if (eq) return &ms[i].value;
  }
  return nullptr;
}

Value& Value::Append(Value v) {
  if (store_ != Store::kOwn) Thaw();
  if (kind_ == Kind::kNull) kind_ = Kind::kArray;
  if (kind_ != Kind::kArray) return Discard();
  if (p_ == nullptr) p_ = new std::vector<Value>();
  auto* items = static_cast<std::vector<Value>*>(const_cast<void*>(p_));
  items->push_back(std::move(v));
  return items->back();
}

Value& Value::Add(std::string key, Value v) {
  if (store_ != Store::kOwn) Thaw();
  if (kind_ == Kind::kNull) kind_ = Kind::kObject;
  if (kind_ != Kind::kObject) return Discard();
  if (p_ == nullptr) p_ = new OwnObject();
  auto* obj = static_cast<OwnObject*>(const_cast<void*>(p_));
  obj->keys.push_back(std::move(key));
  obj->members.push_back(Member{TextView(obj->keys.back()), std::move(v)});
  return obj->members.back().value;
}

void Value::Thaw() {
  // A built copy of the whole tree: shallow copies first, then the children of each container
  // (a work list instead of recursion).
  auto shallow = [](const Value& s) {
    Value d;
    d.kind_ = s.kind_;
    d.b_ = s.b_;
    d.begin_ = s.begin_;
    d.end_ = s.end_;
    if (s.kind_ == Kind::kString || s.kind_ == Kind::kNumber) d.p_ = new std::string(s.Text());
    return d;
  };
  Value out = shallow(*this);
  std::vector<std::pair<const Value*, Value*>> work{{this, &out}};
  while (!work.empty()) {
    auto [s, d] = work.back();
    work.pop_back();
    if (s->kind_ == Kind::kArray && !s->Items().empty()) {
      auto* items = new std::vector<Value>();
      d->p_ = items;
      items->reserve(s->Items().size());
      for (const Value& c : s->Items()) items->push_back(shallow(c));
      for (size_t i = 0; i < items->size(); ++i) work.emplace_back(&s->Items()[i], &(*items)[i]);
    } else if (s->kind_ == Kind::kObject && !s->Members().empty()) {
      auto* obj = new OwnObject();
      d->p_ = obj;
      obj->members.reserve(s->Members().size());
      for (const Member& m : s->Members()) {
        obj->keys.emplace_back(m.key);
        obj->members.push_back(Member{TextView(obj->keys.back()), shallow(m.value)});
      }
      for (size_t i = 0; i < obj->members.size(); ++i) {
        work.emplace_back(&s->Members()[i].value, &obj->members[i].value);
      }
    }
  }
  *this = std::move(out);
}

double Value::Number() const {
  if (kind_ != Kind::kNumber) return 0;
  return ParseNumberText(Text()).first;
}

bool Value::NumberInRange() const {
  if (kind_ != Kind::kNumber) return false;
  return ParseNumberText(Text()).second;
}

// ---- compact trees ----

namespace detail {

// Where the parts of a compact tree's block lie: the head, the members, the nodes, the text.
struct BlockPlan {
  size_t members_at = 0;
  size_t nodes_at = 0;
  size_t chars_at = 0;
  size_t total = 0;

  BlockPlan(size_t members, size_t nodes, size_t chars) {
    static_assert(alignof(Member) <= alignof(std::max_align_t) &&
                  alignof(Value) <= alignof(Member));
    members_at = (sizeof(DocHead) + alignof(Member) - 1) / alignof(Member) * alignof(Member);
    nodes_at = members_at + members * sizeof(Member);
    chars_at = nodes_at + nodes * sizeof(Value);
    total = chars_at + chars;
  }
};

struct Freezer {
  // A compact copy of src. normalize: numbers become the float form of their double (a
  // number out of range fails into *status).
  static Value Copy(const Value& src, bool normalize, Status* status);

  // The root handle of a block whose root node is root.
  static Value Root(void* block, const Value& root) {
    Value out;
    static_cast<DocHead*>(block)->data = root.p_;
    out.p_ = block;
    out.n_ = root.n_;
    out.begin_ = root.begin_;
    out.end_ = root.end_;
    out.kind_ = root.kind_;
    out.b_ = root.b_;
    out.store_ = Value::Store::kDoc;
    return out;
  }
};

}  // namespace detail

namespace {

bool HasText(const Value& v) { return v.IsString() || v.IsNumber(); }

}  // namespace

Value detail::Freezer::Copy(const Value& src, bool normalize, Status* status) {
  std::string scratch;
  // The text a node gets: its own, or the float form of its number.
  auto text_of = [&](const Value& v, std::string_view& out) {
    out = v.Text();
    if (!normalize || !v.IsNumber()) return true;
    auto [d, in_range] = ParseNumberText(out);
    if (!in_range) {
      ReadError e;
      e.kind = ErrorKind::kWrongKind;
      e.found = "number " + std::string(out);
      e.want = "float64";
      *status = Fail(MakeError(std::move(e)));
      return false;
    }
    scratch.clear();
    AppendJSONNumber(scratch, d);
    out = scratch;
    return true;
  };

  if (!src.IsArray() && !src.IsObject()) {
    Value out;
    out.kind_ = src.kind_;
    out.b_ = src.b_;
    out.begin_ = src.begin_;
    out.end_ = src.end_;
    if (HasText(src)) {
      std::string_view t;
      if (!text_of(src, t)) return Value();
      out.p_ = new std::string(t);
    }
    return out;
  }

  // Sizes first.
  size_t members = 0, nodes = 0, chars = 0;
  std::vector<const Value*> work{&src};
  while (!work.empty()) {
    const Value* v = work.back();
    work.pop_back();
    std::string_view t;
    if (v->IsArray()) {
      nodes += v->Items().size();
      for (const Value& c : v->Items()) {
        if (HasText(c)) {
          if (!text_of(c, t)) return Value();
          chars += t.size();
        } else if (c.IsArray() || c.IsObject()) {
          work.push_back(&c);
        }
      }
    } else {
      members += v->Members().size();
      for (const Member& m : v->Members()) {
        chars += m.key.size();
        if (HasText(m.value)) {
          if (!text_of(m.value, t)) return Value();
          chars += t.size();
        } else if (m.value.IsArray() || m.value.IsObject()) {
          work.push_back(&m.value);
        }
      }
    }
  }

  BlockPlan plan(members, nodes, chars);
  char* block = static_cast<char*>(NewBlock(plan.total));
  Member* next_member = reinterpret_cast<Member*>(block + plan.members_at);
  Value* next_node = reinterpret_cast<Value*>(block + plan.nodes_at);
  char* next_char = block + plan.chars_at;
  auto put_text = [&](std::string_view t) {
    if (!t.empty()) std::memcpy(next_char, t.data(), t.size());
    const char* at = next_char;
    next_char += t.size();
    return at;
  };
  // A view node like s (its children are placed when it is taken from the work list).
  auto fill = [&](Value& d, const Value& s) {
    d.kind_ = s.kind_;
    d.b_ = s.b_;
    d.begin_ = s.begin_;
    d.end_ = s.end_;
    d.store_ = Value::Store::kView;
    if (HasText(s)) {
      std::string_view t;
      text_of(s, t);  // checked above
      d.p_ = put_text(t);
      d.n_ = static_cast<uint32_t>(t.size());
    } else if (s.IsArray()) {
      d.n_ = static_cast<uint32_t>(s.Items().size());
    } else if (s.IsObject()) {
      d.n_ = static_cast<uint32_t>(s.Members().size());
    }
  };
  Value root;
  fill(root, src);
  std::vector<std::pair<const Value*, Value*>> todo{{&src, &root}};
  while (!todo.empty()) {
    auto [s, d] = todo.back();
    todo.pop_back();
    if (s->IsArray()) {
      std::span<const Value> items = s->Items();
      Value* at = next_node;
      next_node += items.size();
      d->p_ = items.empty() ? nullptr : at;
      for (size_t i = 0; i < items.size(); ++i) {
        Value* node = new (at + i) Value();
        fill(*node, items[i]);
        if (items[i].IsArray() || items[i].IsObject()) todo.emplace_back(&items[i], node);
      }
    } else {
      std::span<const Member> ms = s->Members();
      Member* at = next_member;
      next_member += ms.size();
      d->p_ = ms.empty() ? nullptr : at;
      for (size_t i = 0; i < ms.size(); ++i) {
        const char* key = put_text(ms[i].key);
        Member* m = new (at + i) Member{TextView(key, ms[i].key.size()), Value()};
        fill(m->value, ms[i].value);
        if (ms[i].value.IsArray() || ms[i].value.IsObject())
          todo.emplace_back(&ms[i].value, &m->value);
      }
    }
  }
  return Root(block, root);
}

Value::Value(const Value& other) { *this = detail::Freezer::Copy(other, false, nullptr); }

// ---- reading: the check and measure pass ----
//
// Parse reads the input twice. The first pass checks every byte (all errors come from it) and
// measures the tree: the number of children of each container in the order they open, the
// numbers of array elements and of members, and the decoded text of every string that has
// escapes or bytes that are not valid UTF-8. The second pass, over input known to be valid,
// writes the nodes straight into their places in one block of exactly the size needed.

namespace detail {

struct Scanner {
  Scanner(std::string_view in, const ReadOptions& o) : in_(in), opt_(o) {}

  // Checks the first value; false with err_ set on failure. end_ is where it ends.
  bool Run();

  // A string whose text is not its bytes: its opening quote's offset and its decoded text
  // in decoded_.
  struct Special {
    size_t at;   // the opening quote
    size_t end;  // after the closing quote
    size_t begin;
    size_t size;
  };

  std::string_view in_;
  ReadOptions opt_;
  size_t i_ = 0;
  size_t end_ = 0;
  ReadError err_;
  std::vector<uint32_t> counts_;  // children per container, in opening order
  size_t nodes_ = 0;              // array elements
  size_t members_ = 0;            // object members
  std::vector<Special> specials_;
  std::string decoded_;

 private:
  struct Frame {
    bool object;
    size_t count;  // index into counts_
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

  bool String();
  bool Decode(std::string& out, size_t run);
  bool Number();
  bool Literal();
  bool Key();
};

// A string with i_ at its opening quote. Most strings are plain bytes up to the closing
// quote; one with an escape or a byte that is not valid UTF-8 is decoded into decoded_.
bool Scanner::String() {
  const size_t at = i_;
  size_t k = i_ + 1;
  const size_t n = in_.size();
  const char* s = in_.data();
  while (true) {
    while (k < n) {
      unsigned char c = static_cast<unsigned char>(s[k]);
      if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
      ++k;
    }
    if (k >= n) {
      i_ = k;
      End();
      return false;
    }
    unsigned char c = static_cast<unsigned char>(s[k]);
    if (c == '"') {
      i_ = k + 1;
      return true;
    }
    if (c < 0x20) {
      i_ = k;
      Bad("in string literal");
      return false;
    }
    if (c >= 0x80) {
      DecodedRune r = DecodeUTF8(in_.substr(k));
      if (!(r.rune == 0xFFFD && r.size == 1)) {
        k += static_cast<size_t>(r.size);
        continue;
      }
    }
    break;  // an escape or a bad byte: decode it
  }
  // The bytes before k are the text's own.
  i_ = k;
  Special sp{at, 0, decoded_.size(), 0};
  if (!Decode(decoded_, at + 1)) return false;
  sp.end = i_;
  sp.size = decoded_.size() - sp.begin;
  specials_.push_back(sp);
  return true;
}

// Decodes the string whose text begins at run (after its opening quote), from i_ on (bytes
// from run up to i_ are its own), appending its text to out.
bool Scanner::Decode(std::string& out, size_t run) {
  auto flush = [&] {
    if (i_ > run) out.append(in_.data() + run, i_ - run);
  };
  const char* s = in_.data();
  const size_t n = in_.size();
  while (true) {
    size_t k = i_;
    while (k < n) {
      unsigned char b = static_cast<unsigned char>(s[k]);
      if (b < 0x20 || b == '"' || b == '\\' || b >= 0x80) break;
      ++k;
    }
    i_ = k;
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

bool Scanner::Number() {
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
  return true;
}

bool Scanner::Literal() {
  std::string_view word;
  switch (in_[i_]) {
    case 't':
      word = "true";
      break;
    case 'f':
      word = "false";
      break;
    default:
      word = "null";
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
bool Scanner::Key() {
  if (AtEnd() || in_[i_] != '"') {
    Bad("looking for beginning of object key string");
    return false;
  }
  if (!String()) return false;
  SkipSpace();
  if (AtEnd() || in_[i_] != ':') {
    Bad("after object key");
    return false;
  }
  ++i_;
  return true;
}

bool Scanner::Run() {
  const size_t max_depth = opt_.max_depth < 0 ? 0 : static_cast<size_t>(opt_.max_depth);
  std::vector<Frame> stack;
  while (true) {
    // Expecting a value.
    SkipSpace();
    if (AtEnd()) {
      End();
      return false;
    }
    char c = in_[i_];
    if (c == '{' || c == '[') {
      if (stack.size() >= max_depth) {
        Bad("exceeded max depth");
        err_.kind = ErrorKind::kTooDeep;
        return false;
      }
      bool object = c == '{';
      stack.push_back({object, counts_.size()});
      counts_.push_back(0);
      ++i_;
      SkipSpace();
      if (!AtEnd() && in_[i_] == (object ? '}' : ']')) {
        ++i_;
        stack.pop_back();
      } else if (object) {
        if (!Key()) return false;
        continue;  // the member's value
      } else {
        continue;  // the first element
      }
    } else if (c == '"') {
      if (!String()) return false;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      if (!Number()) return false;
    } else if (c == 't' || c == 'f' || c == 'n') {
      if (!Literal()) return false;
    } else {
      Bad("looking for beginning of value");
      return false;
    }

    // A value is complete: count it in its container, closing containers as they end.
    while (true) {
      if (stack.empty()) {
        end_ = i_;
        return true;
      }
      Frame& top = stack.back();
      ++counts_[top.count];
      if (top.object) {
        ++members_;
      } else {
        ++nodes_;
      }
      SkipSpace();
      if (AtEnd()) {
        End();
        return false;
      }
      char d = in_[i_];
      if (d == ',') {
        ++i_;
        if (top.object) {
          SkipSpace();
          if (!Key()) return false;
        }
        break;  // the next value
      }
      if (d == (top.object ? '}' : ']')) {
        ++i_;
        stack.pop_back();
        continue;
      }
      Bad(top.object ? "after object key:value pair" : "after array element");
      return false;
    }
  }
}

}  // namespace detail

// ---- reading: the build pass ----

namespace detail {

struct Builder {
  // text: the block's copy of the input; decoded: where the scanner's decoded texts went.
  Builder(const Scanner& sc, const char* text, const char* decoded, Member* members, Value* nodes)
      : sc_(sc), in_(text), decoded_(decoded), members_(members), nodes_(nodes) {}

  // Builds the first value of the (valid) input into root.
  void Run(Value& root);

 private:
  struct Frame {
    Value* node;
    Value* items;
    Member* members;
    uint32_t next;
    uint32_t count;
  };

  void SkipSpace() {
    while (true) {
      char c = in_[i_];
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return;
      ++i_;
    }
  }
  // The text of the string at i_ (its opening quote); i_ moves past it.
  TextView String() {
    if (special_ < sc_.specials_.size() && sc_.specials_[special_].at == i_) {
      const Scanner::Special& sp = sc_.specials_[special_++];
      i_ = sp.end;
      return TextView(decoded_ + sp.begin, sp.size);
    }
    size_t begin = i_ + 1;
    const void* q = std::memchr(in_ + begin, '"', sc_.end_ - begin);
    size_t end = static_cast<size_t>(static_cast<const char*>(q) - in_);
    i_ = end + 1;
    return TextView(in_ + begin, end - begin);
  }
  static void View(Value& v, Kind k, size_t begin) {
    v.kind_ = k;
    v.store_ = Value::Store::kView;
    v.begin_ = static_cast<uint32_t>(begin);
  }

  const Scanner& sc_;
  const char* in_;
  const char* decoded_;
  Member* members_;
  Value* nodes_;
  size_t i_ = 0;
  size_t count_ = 0;    // next entry of the scanner's counts
  size_t special_ = 0;  // next entry of the scanner's specials
};

void Builder::Run(Value& root) {
  std::vector<Frame> stack;
  Value* slot = &root;
  while (true) {
    SkipSpace();
    const size_t begin = i_;
    Value& v = *slot;
    switch (in_[i_]) {
      case '{':
      case '[': {
        const bool object = in_[i_] == '{';
        const uint32_t n = sc_.counts_[count_++];
        View(v, object ? Kind::kObject : Kind::kArray, begin);
        v.n_ = n;
        ++i_;
        if (n == 0) {
          SkipSpace();
          ++i_;  // the closing bracket
          v.end_ = static_cast<uint32_t>(i_);
          break;
        }
        Frame f{&v, nullptr, nullptr, 0, n};
        if (object) {
          f.members = members_;
          members_ += n;
          v.p_ = f.members;
          SkipSpace();
          Member* m = new (f.members) Member{String(), Value()};
          SkipSpace();
          ++i_;  // the colon
          slot = &m->value;
        } else {
          f.items = nodes_;
          nodes_ += n;
          v.p_ = f.items;
          slot = new (f.items) Value();
        }
        stack.push_back(f);
        continue;
      }
      case '"': {
        TextView t = String();
        View(v, Kind::kString, begin);
        v.p_ = t.data();
        v.n_ = static_cast<uint32_t>(t.size());
        v.end_ = static_cast<uint32_t>(i_);
        break;
      }
      case 't':
        View(v, Kind::kBool, begin);
        v.b_ = true;
        i_ += 4;
        v.end_ = static_cast<uint32_t>(i_);
        break;
      case 'f':
        View(v, Kind::kBool, begin);
        i_ += 5;
        v.end_ = static_cast<uint32_t>(i_);
        break;
      case 'n':
        View(v, Kind::kNull, begin);
        i_ += 4;
        v.end_ = static_cast<uint32_t>(i_);
        break;
      default: {
        // A number: its characters run to the first byte that cannot be part of one.
        ++i_;
        while (i_ < sc_.end_) {
          char c = in_[i_];
          if ((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-') {
            ++i_;
          } else {
            break;
          }
        }
        View(v, Kind::kNumber, begin);
        v.p_ = in_ + begin;
        v.n_ = static_cast<uint32_t>(i_ - begin);
        v.end_ = static_cast<uint32_t>(i_);
        break;
      }
    }
    // A value is complete: on to the next one of its container, closing containers as they
    // end.
    while (true) {
      if (stack.empty()) return;
      Frame& top = stack.back();
      ++top.next;
      SkipSpace();
      if (top.next < top.count) {
        ++i_;  // the comma
        SkipSpace();
        if (top.members != nullptr) {
          Member* m = new (top.members + top.next) Member{String(), Value()};
          SkipSpace();
          ++i_;  // the colon
          slot = &m->value;
        } else {
          slot = new (top.items + top.next) Value();
        }
        break;
      }
      ++i_;  // the closing bracket
      top.node->end_ = static_cast<uint32_t>(i_);
      stack.pop_back();
    }
  }
}

}  // namespace detail

Result<Value> Parse(std::string_view input, const ReadOptions& options) {
  if ((options.max_bytes > 0 && input.size() > options.max_bytes) ||
      (options.mode == Mode::kWhole && input.size() > kMaxSpan)) {
    ReadError e;
    e.kind = ErrorKind::kTooLarge;
    e.limit =
        options.max_bytes > 0 && input.size() > options.max_bytes ? options.max_bytes : kMaxSpan;
    return Fail(MakeError(std::move(e)));
  }
  detail::Scanner sc(input, options);
  if (!sc.Run()) return Fail(MakeError(std::move(sc.err_)));
  if (sc.end_ > kMaxSpan) {
    ReadError e;
    e.kind = ErrorKind::kTooLarge;
    e.limit = kMaxSpan;
    return Fail(MakeError(std::move(e)));
  }
  if (options.mode == Mode::kWhole) {
    Status st = CheckTrailing(input, sc.end_);
    if (!st.has_value()) return Fail(std::move(st.error()));
  }
  // The block: head, members, nodes, the input up to the value's end (plus one byte, so that
  // skipping white space always meets a stop), the decoded texts.
  const size_t text_size = sc.end_ + 1;
  detail::BlockPlan plan(sc.members_, sc.nodes_, text_size + sc.decoded_.size());
  char* block = static_cast<char*>(detail::NewBlock(plan.total));
  char* text = block + plan.chars_at;
  std::memcpy(text, input.data(), sc.end_);
  text[sc.end_] = '\0';
  char* decoded = text + text_size;
  if (!sc.decoded_.empty()) std::memcpy(decoded, sc.decoded_.data(), sc.decoded_.size());
  detail::Builder b(sc, text, decoded, reinterpret_cast<Member*>(block + plan.members_at),
                    reinterpret_cast<Value*>(block + plan.nodes_at));
  Value root;
  b.Run(root);
  return detail::Freezer::Root(block, root);
}

// ---- number normalisation ----

Status NormalizeNumbers(Value& root) {
  Status st;
  Value out = detail::Freezer::Copy(root, true, &st);
  if (!st.has_value()) return st;
  root = std::move(out);
  return {};
}

}  // namespace norv::base::json
