// Record descriptions: each record is described once (its members, their JSON names and their
// omission rules) and that one description drives strict decoding and every writer.
//
//   struct Requirement {
//     std::string Name;
//     std::string Version;
//     static const json::Fields<Requirement>& JSONFields();
//   };
//   const json::Fields<Requirement>& Requirement::JSONFields() {
//     static const auto f = json::Fields<Requirement>("Requirement")
//                               .Field("name", &Requirement::Name)
//                               .Field("version", &Requirement::Version);
//     return f;
//   }
//   Result<Requirement> r = json::Decode<Requirement>(bytes);  // whole document, no limit
//   Result<std::string> s = json::Encode(*r, json::kTwoSpace);
//   Result<std::string> c = json::CanonicalOf(*r);
//   json::Decode(bytes, rec, {.mode = json::Mode::kFirstValue});  // into an existing record
//   json::DecodeFile(bytes, rec);  // a whole file: Decode, kMaxFileBytes at most
//
// Member types: bool, std::string, integers (int, int64_t, uint32_t, uint64_t, ...; enums as
// their underlying integer), double (not float), described records (a static JSONFields()),
// std::vector<M>, std::map<std::string, M> (any key; written in ascending byte order),
// json::List<M> (a list that keeps whether it was given, see List below),
// std::optional<M> and std::shared_ptr<M> / std::shared_ptr<const M> (null means absent),
// json::Value (any JSON, kept as a tree), json::Raw (any JSON, kept as its bytes), and custom
// types that decode and write themselves (see JSONCustom below).
//
// Decoding (strict; the first problem found is reported, the others are not):
// - A key names the member of exactly that name or, failing that, the first member whose name
//   equals it ignoring ASCII case ("Kind" is read as "kind"). Only ASCII letters fold: unlike
//   Go's encoding/json, the Kelvin sign U+212A does not match "k" and the long s U+017F does
//   not match "s".
// - A key that names no member is refused (kUnknownField, the key alone as written) at every
//   depth; decoding goes on, so an earlier or later kind error may be the one reported:
//   the first met in document order wins. Map members take any key.
// - Duplicate keys: every occurrence is decoded in order, so the later wins ("Instances" after
//   "instances" too); a list is replaced, a record is decoded into again, map entries merge.
// - null: leaves text, bool and number members unchanged; empties lists and maps; makes
//   optional and pointer members absent; a json::Value member becomes null; a json::Raw member
//   gets the text null (present); a custom member is handed the null. A top-level null gives
//   the record as it was (a fresh record: empty).
// - Kinds: a value of another kind is refused (kWrongKind: "field %s: is a JSON %s, want %s";
//   the field is the path of declared names and map keys joined by ".", without list
//   indexes: "instances.rot", "loads.pallet.length"). Integer members take only numbers without
//   fraction and exponent that fit the type (90.5, 9e1, 1e3 and -1 for an unsigned member are
//   refused, found "number <text>"). Double members take the nearest double; -0 keeps its sign;
//   1e400 is refused ("number 1e400"); 1e-400 is 0.
// - The error of a custom member ends decoding at once and is given back unchanged, even if an
//   unknown key or kind error was met before.
//
// Writing: members in declaration order, each by its Rule; maps in ascending key byte order.
#ifndef NORV_BASE_JSON_RECORD_H_
#define NORV_BASE_JSON_RECORD_H_

#include <charconv>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/json.h"
#include "base/json_write.h"

namespace norv::base::json {

// When a member is written.
enum class Rule : uint8_t {
  // Always written: an empty text as "", 0, false, an empty list or map as [] or {}, an absent
  // optional, pointer or raw member as null.
  kAlways,
  // As kAlways, but an empty list or map is written as null.
  kNullIfEmpty,
  // Left out when empty: an empty text, the number 0, false, an empty list or map, an absent
  // optional, pointer or raw member, a null json::Value, a custom value whose IsEmptyJSON()
  // is true. A present optional is written even when it holds 0, "" or {}; a record that is
  // not optional is always written.
  kWhenSet,
  // As kWhenSet, but an optional list or map is also left out when it is present and holds
  // nothing (decoding still tells "files": {} from no "files").
  kWhenFilled,
  // Left out only when absent (optional, pointer, raw); a present value is always written.
  kWhenPresent,
};

// A JSON value kept as the bytes it was written with ("layout", an expectation's "value").
// Empty text means absent. Written by reading the text again and writing it in the style of
// the output (its member order and number texts stay; strings are written with the escape
// table, so an input escape such as \u0041 comes out as A).
struct Raw {
  std::string text;
  bool empty() const { return text.empty(); }
  friend bool operator==(const Raw&, const Raw&) = default;
};

// A list that keeps whether it was given, as an absent list (null) and an empty list ([])
// are told apart: decoding null leaves it absent (and empty), an array makes it present.
// It is written as null when absent (Rule::kAlways) and as [] when present and empty; the
// other rules treat it as a list. A list that holds elements is present. In every other
// respect it is a std::vector (assigning elements keeps the presence as it was).
template <class T>
class List : public std::vector<T> {
 public:
  using std::vector<T>::vector;
  using std::vector<T>::operator=;
  List() = default;
  List(const std::vector<T>& v) : std::vector<T>(v), given_(true) {}
  List(std::vector<T>&& v) : std::vector<T>(std::move(v)), given_(true) {}

  bool present() const { return given_ || !this->empty(); }
  // Makes the list present (true) or absent (false; its elements are kept).
  void set_present(bool p) { given_ = p; }

 private:
  bool given_ = false;
};

class DecodeContext;

// A custom member type decodes and writes itself:
//   base::Status FromJSON(const json::Value& v);   // also given null; an error ends decoding
//   void ToJSON(json::Writer& w) const;            // writes exactly one value (w.Fail on error)
//   bool IsEmptyJSON() const;                      // optional: for Rule::kWhenSet
template <class M>
concept JSONCustom = requires(M& m, const M& cm, const Value& v, Writer& w) {
  { m.FromJSON(v) } -> std::same_as<Status>;
  cm.ToJSON(w);
};

template <class T>
class Fields;

template <class T>
concept Described = requires {
  { T::JSONFields() } -> std::same_as<const Fields<T>&>;
};

// The state of one decoding: the input (for raw members), the member path, the first problem.
class DecodeContext {
 public:
  explicit DecodeContext(std::string_view source = {}) : source_(source) {}

  std::string_view source() const { return source_; }
  void Push(std::string_view name) { path_.push_back(name); }
  void Pop() { path_.pop_back(); }

  // Records a kind error for v against the type name want (kept only if it is the first
  // problem). misfit: v is a number of the right kind that does not fit ("number <text>").
  void WrongKind(const Value& v, std::string_view want, bool misfit = false);
  void UnknownField(std::string_view key);
  // Records nested in records (a recursive record type) deeper than kMaxRecordDepth end
  // decoding with a kTooDeep error ("exceeded max depth"), so decoding never recurses deeply.
  static constexpr int kMaxRecordDepth = 1000;
  bool Enter();
  void Leave() { --depth_; }
  // A custom member's error: decoding ends with it.
  void Abort(Error e) { abort_ = std::move(e); }
  // The error decoding ends with: the abort, else the first problem; none when it succeeded.
  std::optional<Error> TakeError() && {
    if (abort_.has_value()) return std::move(abort_);
    return std::move(problem_);
  }

 private:
  std::string_view source_;
  std::vector<std::string_view> path_;
  std::optional<Error> problem_;
  std::optional<Error> abort_;
  int depth_ = 0;
};

namespace detail {

template <class M>
struct IsVector : std::false_type {};
template <class E, class A>
struct IsVector<std::vector<E, A>> : std::true_type {};
template <class M>
struct IsStringMap : std::false_type {};
template <class E, class C, class A>
struct IsStringMap<std::map<std::string, E, C, A>> : std::true_type {};
template <class M>
struct IsList : std::false_type {};
template <class E>
struct IsList<List<E>> : std::true_type {};
template <class M>
struct IsOptional : std::false_type {};
template <class E>
struct IsOptional<std::optional<E>> : std::true_type {};
template <class M>
struct IsShared : std::false_type {};
template <class E>
struct IsShared<std::shared_ptr<E>> : std::true_type {};

template <class M>
concept HasIsEmpty = requires(const M& m) {
  { m.IsEmptyJSON() } -> std::convertible_to<bool>;
};

template <class M>
inline constexpr bool kIsInteger =
    std::is_integral_v<M> && !std::is_same_v<M, bool> && !std::is_same_v<M, char>;

// Reads an integer number text (no fraction, no exponent, in range of I).
template <class I>
bool ParseIntegerText(std::string_view text, I& out) {
  if (text.find_first_of(".eE") != std::string_view::npos) return false;
  if constexpr (std::is_signed_v<I>) {
    int64_t v = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), v);
    if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return false;
    if (v < static_cast<int64_t>(std::numeric_limits<I>::min()) ||
        v > static_cast<int64_t>(std::numeric_limits<I>::max())) {
      return false;
    }
    out = static_cast<I>(v);
  } else {
    if (!text.empty() && text[0] == '-') return false;
    uint64_t v = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), v);
    if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return false;
    if (v > static_cast<uint64_t>(std::numeric_limits<I>::max())) return false;
    out = static_cast<I>(v);
  }
  return true;
}

std::string IntegerTypeName(bool is_signed, size_t size);
// The JSON text of a raw member decoded from v.
std::string RawText(const Value& v, std::string_view source);

template <class M>
std::string TypeName() {
  if constexpr (std::is_same_v<M, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<M, std::string>) {
    return "string";
  } else if constexpr (std::is_enum_v<M>) {
    return TypeName<std::underlying_type_t<M>>();
  } else if constexpr (kIsInteger<M>) {
    return IntegerTypeName(std::is_signed_v<M>, sizeof(M));
  } else if constexpr (std::is_same_v<M, double>) {
    return "float64";
  } else if constexpr (Described<M>) {
    return std::string(M::JSONFields().name());
  } else if constexpr (IsVector<M>::value || IsList<M>::value) {
    return "[]" + TypeName<typename M::value_type>();
  } else if constexpr (IsStringMap<M>::value) {
    return "map[string]" + TypeName<typename M::mapped_type>();
  } else if constexpr (IsOptional<M>::value) {
    return TypeName<typename M::value_type>();
  } else if constexpr (IsShared<M>::value) {
    return TypeName<std::remove_const_t<typename M::element_type>>();
  } else {
    return "value";
  }
}

template <class M>
bool DecodeAny(const Value& v, M& out, DecodeContext& ctx);
template <class M>
void EncodeAny(Writer& w, const M& m, Rule rule = Rule::kAlways);

// Decodes an object into a described record; false when a custom member's error ended it.
template <class T>
bool DecodeRecord(const Value& v, T& out, DecodeContext& ctx);

}  // namespace detail

// The description of a record T: its members in declaration order.
template <class T>
class Fields {
 public:
  explicit Fields(std::string type_name) : name_(std::move(type_name)) {}
  Fields(Fields&&) noexcept = default;
  Fields& operator=(Fields&&) noexcept = default;

  // Declares the member at ptr (of T or of a base class of T) under the JSON name key.
  template <class M, class B>
  requires std::is_base_of_v<B, T> Fields& Field(std::string key, M B::*ptr,
                                                 Rule rule = Rule::kAlways) & {
    fields_.push_back(std::make_unique<Slot<M>>(std::move(key), rule, static_cast<M T::*>(ptr)));
    return *this;
  }
  template <class M, class B>
  requires std::is_base_of_v<B, T> Fields &&
      Field(std::string key, M B::*ptr, Rule rule = Rule::kAlways) && {
    return std::move(Field(std::move(key), ptr, rule));
  }

  // The record's type name in kind errors ("want Layout").
  std::string_view name() const { return name_; }
  size_t size() const { return fields_.size(); }
  std::string_view key(size_t i) const { return fields_[i]->key; }

  // The index of the member a key names (exact, else ASCII case-insensitive), or -1.
  int Lookup(std::string_view key) const;

  // Decodes member i of out from v; false when a custom member's error ended decoding.
  bool DecodeMember(size_t i, const Value& v, T& out, DecodeContext& ctx) const {
    return fields_[i]->Decode(v, out, ctx);
  }
  // Writes the record as an object, members in order by their rules.
  void Encode(Writer& w, const T& rec) const {
    w.BeginObject();
    for (const auto& f : fields_) {
      if (f->Omitted(rec)) continue;
      w.Key(f->key);
      f->Encode(w, rec);
    }
    w.EndObject();
  }

 private:
  struct SlotBase {
    SlotBase(std::string k, Rule r) : key(std::move(k)), rule(r) {}
    virtual ~SlotBase() = default;
    virtual bool Decode(const Value& v, T& rec, DecodeContext& ctx) const = 0;
    virtual void Encode(Writer& w, const T& rec) const = 0;
    virtual bool Omitted(const T& rec) const = 0;
    std::string key;
    Rule rule;
  };
  template <class M>
  struct Slot final : SlotBase {
    Slot(std::string k, Rule r, M T::*p) : SlotBase(std::move(k), r), ptr(p) {}
    bool Decode(const Value& v, T& rec, DecodeContext& ctx) const override {
      return detail::DecodeAny(v, rec.*ptr, ctx);
    }
    void Encode(Writer& w, const T& rec) const override {
      detail::EncodeAny(w, rec.*ptr, this->rule);
    }
    bool Omitted(const T& rec) const override;
    M T::*ptr;
  };

  std::string name_;
  std::vector<std::unique_ptr<SlotBase>> fields_;
};

bool EqualFoldASCII(std::string_view a, std::string_view b);

template <class T>
int Fields<T>::Lookup(std::string_view key) const {
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (fields_[i]->key == key) return static_cast<int>(i);
  }
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (EqualFoldASCII(fields_[i]->key, key)) return static_cast<int>(i);
  }
  return -1;
}

namespace detail {

template <class M>
bool IsEmpty(const M& m) {
  if constexpr (std::is_same_v<M, bool>) {
    return !m;
  } else if constexpr (std::is_same_v<M, std::string>) {
    return m.empty();
  } else if constexpr (std::is_enum_v<M>) {
    return m == M{};
  } else if constexpr (kIsInteger<M> || std::is_floating_point_v<M>) {
    return m == 0;
  } else if constexpr (IsVector<M>::value || IsStringMap<M>::value || IsList<M>::value) {
    return m.empty();
  } else if constexpr (IsOptional<M>::value || IsShared<M>::value) {
    return !m;
  } else if constexpr (std::is_same_v<M, Raw>) {
    return m.empty();
  } else if constexpr (std::is_same_v<M, Value>) {
    return m.IsNull();
  } else if constexpr (HasIsEmpty<M>) {
    return m.IsEmptyJSON();
  } else {
    return false;
  }
}

// Whether an optional list or map is absent or holds nothing (Rule::kWhenFilled).
template <class M>
bool IsUnfilled(const M& m) {
  if constexpr (IsOptional<M>::value || IsShared<M>::value) {
    using E = std::remove_cvref_t<decltype(*m)>;
    if constexpr (IsVector<E>::value || IsStringMap<E>::value || IsList<E>::value) {
      return !m || m->empty();
    } else {
      return IsEmpty(m);
    }
  } else {
    return IsEmpty(m);
  }
}

template <class M>
bool IsAbsent(const M& m) {
  if constexpr (IsOptional<M>::value || IsShared<M>::value) {
    return !m;
  } else if constexpr (IsList<M>::value) {
    return !m.present();
  } else if constexpr (std::is_same_v<M, Raw>) {
    return m.empty();
  } else {
    return false;
  }
}

template <class M>
bool DecodeAny(const Value& v, M& out, DecodeContext& ctx) {
  if constexpr (IsOptional<M>::value) {
    if (v.IsNull()) {
      out.reset();
      return true;
    }
    if (!out.has_value()) out.emplace();
    return DecodeAny(v, *out, ctx);
  } else if constexpr (IsShared<M>::value) {
    using E = std::remove_const_t<typename M::element_type>;
    if (v.IsNull()) {
      out.reset();
      return true;
    }
    auto fresh = out ? std::make_shared<E>(*out) : std::make_shared<E>();
    bool ok = DecodeAny(v, *fresh, ctx);
    out = std::move(fresh);
    return ok;
  } else if constexpr (JSONCustom<M>) {
    Status st = out.FromJSON(v);
    if (!st.has_value()) {
      ctx.Abort(std::move(st.error()));
      return false;
    }
    return true;
  } else if constexpr (std::is_same_v<M, Raw>) {
    out.text = RawText(v, ctx.source());
    return true;
  } else if constexpr (std::is_same_v<M, Value>) {
    out = v;
    return true;
  } else if constexpr (std::is_same_v<M, bool>) {
    if (v.IsBool()) {
      out = v.AsBool();
    } else if (!v.IsNull()) {
      ctx.WrongKind(v, "bool");
    }
    return true;
  } else if constexpr (std::is_same_v<M, std::string>) {
    if (v.IsString()) {
      out = v.Text();
    } else if (!v.IsNull()) {
      ctx.WrongKind(v, "string");
    }
    return true;
  } else if constexpr (std::is_enum_v<M>) {
    std::underlying_type_t<M> u{};
    if (v.IsNull()) return true;
    if (!v.IsNumber()) {
      ctx.WrongKind(v, TypeName<M>());
    } else if (!ParseIntegerText(v.Text(), u)) {
      ctx.WrongKind(v, TypeName<M>(), true);
    } else {
      out = static_cast<M>(u);
    }
    return true;
  } else if constexpr (kIsInteger<M>) {
    if (v.IsNull()) return true;
    if (!v.IsNumber()) {
      ctx.WrongKind(v, TypeName<M>());
    } else if (!ParseIntegerText(v.Text(), out)) {
      ctx.WrongKind(v, TypeName<M>(), true);
    }
    return true;
  } else if constexpr (std::is_floating_point_v<M>) {
    if (v.IsNull()) return true;
    if (!v.IsNumber()) {
      ctx.WrongKind(v, TypeName<M>());
      return true;
    }
    static_assert(std::is_same_v<M, double>, "floating-point members are double");
    if (!v.NumberInRange()) {
      ctx.WrongKind(v, TypeName<M>(), true);
    } else {
      out = v.Number();
    }
    return true;
  } else if constexpr (Described<M>) {
    return DecodeRecord(v, out, ctx);
  } else if constexpr (IsList<M>::value) {
    bool ok = DecodeAny(v, static_cast<std::vector<typename M::value_type>&>(out), ctx);
    if (v.IsNull()) out.set_present(false);
    if (v.IsArray()) out.set_present(true);
    return ok;
  } else if constexpr (IsVector<M>::value) {
    if (v.IsNull()) {
      out.clear();
      return true;
    }
    if (!v.IsArray()) {
      ctx.WrongKind(v, TypeName<M>());
      return true;
    }
    out.clear();
    out.reserve(v.Items().size());
    for (const Value& item : v.Items()) {
      out.emplace_back();
      if (!DecodeAny(item, out.back(), ctx)) return false;
    }
    return true;
  } else if constexpr (IsStringMap<M>::value) {
    if (v.IsNull()) {
      out.clear();
      return true;
    }
    if (!v.IsObject()) {
      ctx.WrongKind(v, TypeName<M>());
      return true;
    }
    for (const auto& m : v.Members()) {
      typename M::mapped_type e{};
      ctx.Push(m.key);
      bool ok = DecodeAny(m.value, e, ctx);
      ctx.Pop();
      out.insert_or_assign(m.key, std::move(e));
      if (!ok) return false;
    }
    return true;
  } else {
    static_assert(sizeof(M) == 0, "type has no JSON description");
  }
}

template <class T>
bool DecodeRecord(const Value& v, T& out, DecodeContext& ctx) {
  if (v.IsNull()) return true;
  const Fields<T>& fields = T::JSONFields();
  if (!v.IsObject()) {
    ctx.WrongKind(v, fields.name());
    return true;
  }
  if (!ctx.Enter()) return false;
  for (const auto& m : v.Members()) {
    int i = fields.Lookup(m.key);
    if (i < 0) {
      ctx.UnknownField(m.key);
      continue;
    }
    ctx.Push(fields.key(static_cast<size_t>(i)));
    bool ok = fields.DecodeMember(static_cast<size_t>(i), m.value, out, ctx);
    ctx.Pop();
    if (!ok) {
      ctx.Leave();
      return false;
    }
  }
  ctx.Leave();
  return true;
}

template <class M>
void EncodeAny(Writer& w, const M& m, Rule rule) {
  if constexpr (IsOptional<M>::value || IsShared<M>::value) {
    if (!m) {
      w.Null();
    } else {
      EncodeAny(w, *m, rule);
    }
  } else if constexpr (JSONCustom<M>) {
    m.ToJSON(w);
  } else if constexpr (std::is_same_v<M, Raw>) {
    if (m.empty()) {
      w.Null();
    } else {
      w.Raw(m.text);
    }
  } else if constexpr (std::is_same_v<M, Value>) {
    w.Write(m);
  } else if constexpr (std::is_same_v<M, bool>) {
    w.Bool(m);
  } else if constexpr (std::is_same_v<M, std::string>) {
    w.String(m);
  } else if constexpr (std::is_enum_v<M>) {
    EncodeAny(w, static_cast<std::underlying_type_t<M>>(m));
  } else if constexpr (kIsInteger<M> && std::is_signed_v<M>) {
    w.Int(static_cast<int64_t>(m));
  } else if constexpr (kIsInteger<M>) {
    w.Uint(static_cast<uint64_t>(m));
  } else if constexpr (std::is_floating_point_v<M>) {
    static_assert(std::is_same_v<M, double>, "floating-point members are double");
    w.Double(m);
  } else if constexpr (Described<M>) {
    M::JSONFields().Encode(w, m);
  } else if constexpr (IsList<M>::value) {
    if (!m.present()) {
      w.Null();
    } else {
      EncodeAny(w, static_cast<const std::vector<typename M::value_type>&>(m), rule);
    }
  } else if constexpr (IsVector<M>::value) {
    if (m.empty() && rule == Rule::kNullIfEmpty) {
      w.Null();
      return;
    }
    w.BeginArray();
    for (const auto& e : m) EncodeAny(w, e);
    w.EndArray();
  } else if constexpr (IsStringMap<M>::value) {
    if (m.empty() && rule == Rule::kNullIfEmpty) {
      w.Null();
      return;
    }
    w.BeginObject();
    for (const auto& [k, e] : m) {
      w.Key(k);
      EncodeAny(w, e);
    }
    w.EndObject();
  } else {
    static_assert(sizeof(M) == 0, "type has no JSON description");
  }
}

}  // namespace detail

template <class T>
template <class M>
bool Fields<T>::Slot<M>::Omitted(const T& rec) const {
  switch (this->rule) {
    case Rule::kWhenSet:
      return detail::IsEmpty(rec.*ptr);
    case Rule::kWhenFilled:
      return detail::IsUnfilled(rec.*ptr);
    case Rule::kWhenPresent:
      return detail::IsAbsent(rec.*ptr);
    default:
      return false;
  }
}

// Decodes a tree into out (a record or any member type), strictly. source: the input the tree
// was parsed from (needed for raw members to keep their bytes; without it they are written
// compactly from the tree). Errors: kWrongKind or kUnknownField (payload ReadError), or the
// error of a custom member.
template <class T>
Status DecodeValue(const Value& v, T& out, std::string_view source = {}) {
  DecodeContext ctx(source);
  detail::DecodeAny(v, out, ctx);
  std::optional<Error> err = std::move(ctx).TakeError();
  if (err.has_value()) return Fail(std::move(*err));
  return {};
}

// Reads input (Parse with options) and decodes it into out. Syntax and reading errors come
// first, then the first kind or unknown-key problem (or a custom member's error), then
// trailing data.
// In kWhole mode trailing data is checked after decoding (a kind error inside the value is
// reported first).
template <class T>
Status Decode(std::string_view input, T& out, const ReadOptions& options = {}) {
  ReadOptions first = options;
  first.mode = Mode::kFirstValue;
  Result<Value> v = Parse(input, first);
  if (!v.has_value()) return Fail(std::move(v.error()));
  Status st = DecodeValue(*v, out, input);
  if (!st.has_value() || options.mode == Mode::kFirstValue) return st;
  return CheckTrailing(input, v->End());
}
template <class T>
Result<T> Decode(std::string_view input, const ReadOptions& options = {}) {
  T out{};
  Status st = Decode(input, out, options);
  if (!st.has_value()) return Fail(std::move(st.error()));
  return out;
}

// The largest file DecodeFile reads (a project, a state dump, a replay log), in bytes.
inline constexpr size_t kMaxFileBytes = 67108864;

// The strict reading of a whole file into a described record: more than kMaxFileBytes
// fails with "file larger than 67108864 bytes"; otherwise Decode in kWhole mode, its errors
// unchanged (unknown keys refused at every depth, anything but white space after the value
// is "trailing data after the JSON value").
template <class T>
Status DecodeFile(std::string_view data, T& out) {
  if (data.size() > kMaxFileBytes) {
    return Fail(Errorf("file larger than %d bytes", kMaxFileBytes));
  }
  return Decode(data, out);
}

// Writes v (a record or any member type) into w.
template <class T>
void EncodeTo(Writer& w, const T& v) {
  detail::EncodeAny(w, v);
}
// v in the given style (for kCanonical, use CanonicalOf: sorting needs the tree).
template <class T>
Result<std::string> Encode(const T& v, Style style) {
  Writer w(style);
  EncodeTo(w, v);
  return std::move(w).Finish();
}
// The canonical form of v: written with its members' rules and number forms, read back
// keeping every number's text, written again with kCanonical.
template <class T>
Result<std::string> CanonicalOf(const T& v) {
  Result<std::string> text = Encode(v, kCompact);
  if (!text.has_value()) return text;
  return Canonical(*text);
}

}  // namespace norv::base::json

#endif  // NORV_BASE_JSON_RECORD_H_
