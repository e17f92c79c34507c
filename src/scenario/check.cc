/*
 * Checks a written run result against a scenario. Lookup resolves a dotted path step by step
 * through lists and objects. holds compares a found value with the expected JSON text: numbers
 * within a relative tolerance, and everything else by a text form that ignores key order and
 * duplicate keys. Check runs each expectation in order, reports absent paths and failed
 * comparisons with the found value rewritten as JSON, then compares the fingerprint.
 */
#include "scenario/check.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "base/json_write.h"
#include "base/numparse.h"

namespace norv::scenario {

namespace json = base::json;

namespace {

// Expected values nest no deeper than this (their text forms recurse).
constexpr int kMaxValueDepth = 200;

// This is the got text for any path that does not resolve, including when the whole result fails
// to parse.
constexpr std::string_view kNoSuchField = "no such field (see norv schema result)";

// A piece that reads as a decimal integer: an optional sign, then digits.
bool indexPiece(std::string_view p, int64_t& out) {
  size_t k = 0;
  bool neg = false;
  // A lone sign is not an index.
  if (k < p.size() && (p[k] == '+' || p[k] == '-')) neg = p[k++] == '-';
  if (k == p.size()) return false;
  uint64_t v = 0;
  bool big = false;
  for (; k < p.size(); k++) {
    if (p[k] < '0' || p[k] > '9') return false;
    // Past this bound another digit could overflow. Later digits are dropped and the piece is
    // marked too big instead of wrapping.
    if (v > (UINT64_MAX - 9) / 10) big = true;
    if (!big) v = v * 10 + static_cast<uint64_t>(p[k] - '0');
  }
  if (big || v > static_cast<uint64_t>(INT64_MAX)) {
    // Too-large values map to -1 or INT64_MAX, so they match no list index and the lookup fails.
    // For example "99999999999999999999" gives INT64_MAX.
    out = neg ? -1 : INT64_MAX;  // out of range either way
  } else {
    out = neg ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
  }
  return true;
}

// The text form of a value: numbers as %g, texts bare, true/false, <nil>, [a b], map[k:v].
void textForm(std::string& out, const json::Value& v, int depth) {
  switch (v.kind()) {
    case json::Kind::kNull:
      out += "<nil>";
      return;
    case json::Kind::kBool:
      out += v.AsBool() ? "true" : "false";
      return;
    // %g makes the number 1000000 and the text "1e+06" print alike, so they compare equal below.
    case json::Kind::kNumber:
      out += base::Sprintf("%g", v.Number());
      return;
    case json::Kind::kString:
      out += v.Text();
      return;
    case json::Kind::kArray: {
      out += "[";
      bool first = true;
      for (const json::Value& x : v.Items()) {
        if (!first) out += " ";
        first = false;
        // Past the depth cap, nested elements print as nothing, which keeps the recursion bounded.
        if (depth < kMaxValueDepth) textForm(out, x, depth + 1);
      }
      out += "]";
      return;
    }
    case json::Kind::kObject: {
      // Later duplicates win, as a map would keep them; keys in ascending byte order.
      std::vector<std::pair<std::string_view, const json::Value*>> m;
      for (const json::Member& mb : v.Members()) {
        auto it =
            std::find_if(m.begin(), m.end(), [&](const auto& e) { return e.first == mb.key; });
        if (it != m.end()) {
          it->second = &mb.value;
        } else {
          m.emplace_back(mb.key, &mb.value);
        }
      }
      std::sort(m.begin(), m.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      out += "map[";
      bool first = true;
      for (const auto& [k, x] : m) {
        if (!first) out += " ";
        first = false;
        out += k;
        out += ":";
        if (depth < kMaxValueDepth) textForm(out, *x, depth + 1);
      }
      out += "]";
      return;
    }
  }
}

std::string textOf(const json::Value& v) {
  std::string s;
  textForm(s, v, 0);
  return s;
}

}  // namespace

std::string Failure::String() const { return Field + ": expected " + Expected + ", got " + Got; }

const json::Fields<Failure>& Failure::JSONFields() {
  static const auto f = json::Fields<Failure>("Failure")
                            .Field("field", &Failure::Field)
                            .Field("expected", &Failure::Expected)
                            .Field("got", &Failure::Got);
  return f;
}

std::optional<json::Value> Lookup(const json::Value& result, std::string_view path) {
  const json::Value* at = &result;
  size_t start = 0;
  while (true) {
    size_t dot = path.find('.', start);
    // An empty piece, as in "kpis.", finds no object member and so reads as absent.
    std::string_view piece =
        path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (at->IsArray()) {
      std::span<const json::Value> items = at->Items();
      int64_t idx = 0;
      // "count" is checked before ids, so an element whose id is "count" cannot be reached.
      if (piece == "count") {
        // The length is a number: nothing lies below it.
        if (dot != std::string_view::npos) return std::nullopt;
        return json::Value::NumberText(std::to_string(items.size()));
      }
      // A digit piece is always an index and never an id. So "components.7" asks for element 7 and
      // skips an element whose id is "7".
      if (indexPiece(piece, idx)) {
        if (idx < 0 || static_cast<uint64_t>(idx) >= items.size()) return std::nullopt;
        at = &items[static_cast<size_t>(idx)];
      } else {
        const json::Value* found = nullptr;
        for (const json::Value& x : items) {
          if (!x.IsObject()) continue;
          const json::Value* id = x.Find("id");
          if (id != nullptr && id->IsString() && id->Text() == piece) {
            found = &x;
            break;
          }
        }
        if (found == nullptr) return std::nullopt;
        at = found;
      }
    } else if (at->IsObject()) {
      at = at->Find(piece);
      if (at == nullptr) return std::nullopt;
    } else {
      return std::nullopt;
    }
    // The last piece returns a copy of the value found.
    if (dot == std::string_view::npos) return *at;
    start = dot + 1;
  }
}

// The tolerance is absolute 1e-9 up to |x| = 1 and relative beyond. For example eps(-2000) is
// 2e-6.
double eps(double x) { return 1e-9 * std::max(1.0, std::fabs(x)); }

bool holds(std::string_view op, std::string_view value, const json::Value& got) {
  if (op == "null") return got.IsNull();
  if (op == "notNull") return !got.IsNull();
  if (op == "in") {
    double lo = 0, hi = 0;
    // "in" needs a numeric result. Both bounds are widened by their own eps: with 85 and lower
    // bound 85.0000001, lo - eps is about 85.000000015, which is above 85, so it fails.
    if (!ReadRange(value, lo, hi) || !got.IsNumber()) return false;
    double g = got.Number();
    return lo - eps(lo) <= g && g <= hi + eps(hi);
  }
  auto x = json::Parse(value, {.max_depth = kMaxValueDepth});
  // An expected value that is not valid JSON fails every operator.
  if (!x) return false;
  if (got.IsNumber() && x->IsNumber()) {
    // A difference within eps counts as equal, and the strict operators need more than eps. For
    // example 85 < 85.00000005 fails, because d = 5e-8 is within eps 8.5e-8.
    double g = got.Number(), e = eps(x->Number());
    double d = std::fabs(g - x->Number());
    if (op == "==") return d <= e;
    if (op == "!=") return d > e;
    if (op == "<") return g < x->Number() && d > e;
    if (op == "<=") return g < x->Number() || d <= e;
    if (op == ">") return g > x->Number() && d > e;
    if (op == ">=") return g > x->Number() || d <= e;
    return false;
  }
  // Mixed or non-numeric values compare by null-ness and text form. So the text "<nil>" never
  // equals null, and the ordering operators always fail.
  bool equal = got.IsNull() == x->IsNull() && textOf(got) == textOf(*x);
  if (op == "==") return equal;
  if (op == "!=") return !equal;
  return false;
}

std::vector<Failure> Check(const Scenario& sc, std::string_view result_json) {
  std::vector<Failure> out;
  // A result that fails to parse leaves tree empty, so every expectation reports no such field.
  auto tree = json::Parse(result_json);
  for (const scenario::Expect& x : sc.Expect) {
    std::string expected = x.Op;
    // The expected text keeps the raw value as written, spacing included.
    if (!x.Value.empty()) expected += " " + x.Value.text;
    std::optional<json::Value> got;
    if (tree) got = Lookup(*tree, x.Field);
    if (!got) {
      out.push_back(Failure{x.Field, expected, std::string(kNoSuchField)});
      continue;
    }
    if (holds(x.Op, x.Value.text, *got)) continue;
    std::string text = "null";
    if (!got->IsNull()) {
      // A failed value is written back as JSON text for the got field, and falls back to "null" if
      // writing fails.
      auto w = json::Write(*got, json::Style{0, false, true, true});
      text = w ? *w : "null";
    }
    out.push_back(Failure{x.Field, expected, text});
  }
  if (!sc.Fingerprint.empty()) {
    // A missing or non-text fingerprint compares as empty text.
    const json::Value* fp = tree ? tree->Find("fingerprint") : nullptr;
    std::string have = fp != nullptr && fp->IsString() ? fp->Text() : "";
    if (have != sc.Fingerprint) out.push_back(Failure{"fingerprint", "== " + sc.Fingerprint, have});
  }
  return out;
}

}  // namespace norv::scenario
