/*
 * Reads, checks and resolves the scenario files declared in the header. Parse decodes the bytes
 * through the Fields tables below into a Scenario. It turns decoder failures into Error records
 * through jsonError, stamps File, then runs validate, whose first failing rule becomes the result.
 * Every failure leaves as a base::Error built by ToError, so callers can recover the structured
 * record with AsError. LayoutOf works on a parsed scenario: it reads the layout's path relative to
 * File or decodes the inline document, and it caches the layout only once decoding succeeds.
 */
#include "scenario/file.h"

#include <cmath>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/files.h"
#include "base/format.h"
#include "base/json.h"

namespace norv::scenario {

using base::Fail;
using base::Sprintf;
namespace json = base::json;

namespace {

// The fix hint shared by every failure that has no more specific advice.
constexpr std::string_view kSchemaFix = "see norv schema scenario";

// Puts sep between items, e.g. kOps with " " gives "== != < <= > >= in null notNull". The
// separator is added only once s holds text, so an empty span gives an empty string and a leading
// empty item gets no separator.
std::string joined(std::span<const std::string_view> items, std::string_view sep) {
  std::string s;
  for (std::string_view x : items) {
    if (!s.empty()) s += sep;
    s += x;
  }
  return s;
}

// Linear exact-match search over a fixed list; case matters, so "Press" is not an action.
template <size_t N>
bool oneOf(const std::array<std::string_view, N>& list, std::string_view x) {
  for (std::string_view y : list) {
    if (y == x) return true;
  }
  return false;
}

}  // namespace

// Each empty part is left out together with its label. For example {"s.json", "duration", "is 0",
// "x"} gives "s.json: field duration: is 0 (fix: x)", and a record with only a problem gives the
// problem alone.
std::string Error::Text() const {
  std::string s;
  if (!File.empty()) s += File + ": ";
  if (!Field.empty()) s += "field " + Field + ": ";
  s += Problem;
  if (!Fix.empty()) s += " (fix: " + Fix + ")";
  return s;
}

const json::Fields<Error>& Error::JSONFields() {
  // Built once on first use as a function-local static. kWhenSet leaves a field out of the JSON
  // when it is empty, so problem is the only key always written.
  static const auto f = json::Fields<Error>("Error")
                            .Field("file", &Error::File, json::Rule::kWhenSet)
                            .Field("field", &Error::Field, json::Rule::kWhenSet)
                            .Field("problem", &Error::Problem)
                            .Field("fix", &Error::Fix, json::Rule::kWhenSet);
  return f;
}

base::Error ToError(Error e) {
  // The text is taken before e is moved into the payload, because the moved-from record would no
  // longer give the right text. The error's message and the carried record's Text therefore match,
  // which ParseErr in the tests checks.
  std::string text = e.Text();
  return base::Error(std::move(text)).WithPayload(std::move(e));
}

const Error* AsError(const base::Error& e) { return e.As<Error>(); }

base::Status SetValue::FromJSON(const json::Value& v) {
  // A JSON null resets V to a default Value, which the tests compare equal to Value{0, false}. Any
  // other JSON goes to Value's own decoder, whose failure is returned as it is.
  if (v.IsNull()) {
    V = norvpkg::Value{};
    return {};
  }
  return V.FromJSON(v);
}

const json::Fields<Event>& Event::JSONFields() {
  static const auto f = json::Fields<Event>("Event")
                            .Field("at", &Event::At)
                            .Field("do", &Event::Do)
                            .Field("target", &Event::Target, json::Rule::kWhenSet)
                            .Field("for", &Event::For, json::Rule::kWhenSet)
                            .Field("param", &Event::Param, json::Rule::kWhenSet)
                            .Field("value", &Event::Value, json::Rule::kWhenSet)
                            .Field("pos", &Event::Pos, json::Rule::kWhenSet);
  return f;
}

const json::Fields<Expect>& Expect::JSONFields() {
  static const auto f = json::Fields<Expect>("Expect")
                            .Field("field", &Expect::Field)
                            .Field("op", &Expect::Op)
                            .Field("value", &Expect::Value, json::Rule::kWhenSet);
  return f;
}

const json::Fields<Scenario>& Scenario::JSONFields() {
  using R = json::Rule;
  // "layout" and "expect" values are Raw, so their text is kept as written and interpreted later
  // by validate and LayoutOf. File has no entry here, so it is neither read from nor written to
  // JSON.
  static const auto f = json::Fields<Scenario>("Scenario")
                            .Field("format", &Scenario::Format)
                            .Field("name", &Scenario::Name)
                            .Field("description", &Scenario::Description, R::kWhenSet)
                            .Field("tags", &Scenario::Tags, R::kWhenSet)
                            .Field("layout", &Scenario::Layout)
                            .Field("profile", &Scenario::Profile, R::kWhenSet)
                            .Field("set", &Scenario::Set, R::kWhenSet)
                            .Field("duration", &Scenario::Duration)
                            .Field("seed", &Scenario::Seed, R::kWhenSet)
                            .Field("lockAfter", &Scenario::LockAfter, R::kWhenSet)
                            .Field("stopOnLock", &Scenario::StopOnLock, R::kWhenSet)
                            .Field("events", &Scenario::Events, R::kWhenSet)
                            .Field("expect", &Scenario::Expect, R::kWhenSet)
                            .Field("fingerprint", &Scenario::Fingerprint, R::kWhenSet);
  return f;
}

base::Result<std::string> ReadDisk(const std::string& path) {
  return base::ReadFileUpTo(path, static_cast<int64_t>(layout::kMaxLayoutBytes));
}

base::Result<std::string> ReadScenarioFile(const std::string& path) {
  // The size check turns a read longer than kMaxFileBytes into a message naming the path and the
  // limit. A failed read passes through unchanged.
  auto data = base::ReadFileUpTo(path, static_cast<int64_t>(kMaxFileBytes));
  if (data && data->size() > kMaxFileBytes) {
    return Fail(base::Errorf("%s: scenario file larger than %d bytes", path, kMaxFileBytes));
  }
  return data;
}

// Every action not named here, place among them, falls to the instance-id hint. reset never needs
// a hint, because validate skips the target check for it.
std::string_view targetHelp(std::string_view action) {
  if (action == "block" || action == "unblock" || action == "fault") {
    return "the photo-eye's designation, e.g. \"=L1-ST2-BG1\"";
  }
  if (action == "press" || action == "release") {
    return "the operator device's designation (=L1-INF1-SF1), or ID.input for one without "
           "(SRC1.bFeed)";
  }
  if (action == "setExternal") return "the instance or system id, e.g. \"WCS1\"";
  return "the instance id, e.g. \"ST1\"";
}

// An error that is not a json::ReadError keeps its own message and gets the generic fix. For a
// ReadError, the kind decides the parts. Wrong-kind and unknown-key failures name the field;
// syntax and depth failures give the byte offset and no field.
Error jsonError(std::string_view file, const base::Error& err) {
  Error e;
  e.File = std::string(file);
  const json::ReadError* re = err.As<json::ReadError>();
  if (re == nullptr) {
    e.Problem = err.Message();
    e.Fix = std::string(kSchemaFix);
    return e;
  }
  switch (re->kind) {
    case json::ErrorKind::kWrongKind:
      e.Field = re->field;
      e.Problem = Sprintf("is a JSON %s, want %s", re->found, re->want);
      e.Fix = std::string(kSchemaFix);
      break;
    case json::ErrorKind::kSyntax:
    case json::ErrorKind::kTooDeep:
      e.Problem = Sprintf("invalid JSON at byte %d: %v", re->offset, re->reason);
      e.Fix = "fix the JSON syntax";
      break;
    case json::ErrorKind::kUnknownField:
      e.Field = re->field;
      e.Problem = "unknown field";
      e.Fix = "remove it or check its spelling; allowed fields are listed by norv schema scenario";
      break;
    default:
      // Falls back to the whole message when the decoder gave no reason text.
      e.Problem = re->reason.empty() ? err.Message() : re->reason;
      e.Fix = std::string(kSchemaFix);
      break;
  }
  return e;
}

base::Result<Scenario> Parse(std::string_view data, std::string_view file) {
  Scenario sc;
  // kFirstValue stops after the first JSON value, so trailing bytes, even invalid ones, never fail
  // the parse.
  if (auto st = json::Decode(data, sc, {.mode = json::Mode::kFirstValue}); !st) {
    return Fail(ToError(jsonError(file, st.error())));
  }
  // File is set before validate because its fail helper copies File into every record.
  sc.File = std::string(file);
  // Validation errors already carry a record with File, so they skip jsonError.
  if (auto st = sc.validate(); !st) return Fail(std::move(st.error()));
  return sc;
}

bool ReadRange(std::string_view raw, double& lo, double& hi) {
  // Both outputs are zeroed first, so a null, a short array or a null element leaves 0 in them.
  // [5] gives lo 5 and hi 0, which validate then refuses as lo > hi; [] gives [0, 0].
  lo = hi = 0;
  auto v = json::Parse(raw);
  if (!v) return false;
  if (v->IsNull()) return true;
  if (!v->IsArray()) return false;
  double* out[2] = {&lo, &hi};
  // Only the first two elements are read, so [80, 90, 100] reads as [80, 90].
  for (size_t k = 0; k < 2 && k < v->Items().size(); k++) {
    const json::Value& x = v->Items()[k];
    if (x.IsNull()) continue;
    // Any element that is not a number, such as "a" in ["a", 2], or a number outside the double's
    // range makes the whole value invalid.
    if (!x.IsNumber() || !x.NumberInRange()) return false;
    *out[k] = x.Number();
  }
  return true;
}

base::Status Scenario::validate() {
  // Every rule returns through this helper, so the first broken rule ends validation. Its record
  // carries File, the dotted field path, the problem and the fix.
  auto fail = [this](std::string field, std::string problem, std::string_view fix) {
    return Fail(ToError(Error{File, std::move(field), std::move(problem), std::string(fix)}));
  };
  // The older format name is still accepted.
  if (Format != kScenarioFormat && Format != kOldScenarioFormat) {
    return fail("format", Sprintf("is %q", Format), "set \"format\": \"norv-scenario/1\"");
  }
  if (Name.empty()) return fail("name", "missing", "give the scenario a short name");
  // The range is written negated so that NaN, which fails both comparisons, is refused too. 86400
  // itself passes and 86400.001 does not.
  if (!(Duration > 0 && Duration <= 86400)) {
    return fail("duration", Sprintf("is %g", Duration), "simulated seconds, 0 < duration <= 86400");
  }
  // This is filled before the remaining checks, so Profile is set even when a later rule fails.
  if (Profile.empty()) Profile = "default";
  if (LockAfter < 0) {
    return fail("lockAfter", "is negative",
                "seconds without movement that count as locked (default 30)");
  }
  if (Layout.empty()) {
    return fail("layout", "missing",
                "a path relative to this file (\"layouts/sample.layout.json\") or a layout "
                "object {\"instances\": [...]}");
  }
  for (const auto& [key, v] : Set) {
    size_t dot = key.find('.');
    // The first dot must be neither the first nor the last character. "SRC1", ".interval" and
    // "SRC1." fail, while "SRC1.a.b" passes because only the first dot is checked.
    if (dot == std::string::npos || dot == 0 || dot + 1 == key.size()) {
      return fail("set." + key, "key is not ID.param", "e.g. \"SRC1.interval\": 9");
    }
  }
  for (size_t i = 0; i < Events.size(); i++) {
    const scenario::Event& e = Events[i];
    std::string at = Sprintf("events[%d]", i);
    if (!oneOf(kActions, e.Do)) {
      return fail(at + ".do", Sprintf("unknown action %q", e.Do),
                  "one of " + joined(kActions, ", "));
    }
    // The same negated form as duration puts At in [0, Duration]: with duration 10, an event at 10
    // passes and one at 11 fails.
    if (!(e.At >= 0 && e.At <= Duration)) {
      return fail(at + ".at", Sprintf("is %g", e.At),
                  "seconds from the start, within the duration");
    }
    // The checks run in this order, so a setExternal event without a target reports the target
    // before its missing param or value.
    if (e.Do != "reset" && e.Target.empty()) {
      return fail(at + ".target", "missing", targetHelp(e.Do));
    }
    if (e.For < 0) return fail(at + ".for", "is negative", "seconds, 0 = until a later event");
    // For a fault, 0 counts as missing because the stuck time must be given; for other actions 0
    // means until a later event.
    if (e.Do == "fault" && e.For == 0) {
      return fail(at + ".for", "missing", "how long the eye stays stuck (seconds)");
    }
    // Value is also empty when the JSON wrote null, so null does not satisfy this rule.
    if (e.Do == "setExternal" && (e.Param.empty() || !e.Value.has_value())) {
      return fail(at, "setExternal needs param and value",
                  "e.g. {\"do\": \"setExternal\", \"target\": \"WCS1\", \"param\": \"online\", "
                  "\"value\": false}");
    }
  }
  for (size_t j = 0; j < Expect.size(); j++) {
    const scenario::Expect& x = Expect[j];
    std::string at = Sprintf("expect[%d]", j);
    if (x.Field.empty()) {
      return fail(at + ".field", "missing",
                  "a result field such as \"contacts\", \"kpis.sunk\" or "
                  "\"components.SNK1.removed\"");
    }
    if (!oneOf(kOps, x.Op)) {
      return fail(at + ".op", Sprintf("unknown operator %q", x.Op), "one of " + joined(kOps, " "));
    }
    // null and notNull take no value, while every other operator needs one. A written null counts
    // as present, because Raw keeps the text "null".
    bool none = x.Op == "null" || x.Op == "notNull";
    constexpr std::string_view kValueFix =
        "\"in\" takes [min, max], the others a number, string, boolean or null";
    if (!none && x.Value.empty()) return fail(at + ".value", "missing", kValueFix);
    if (none && !x.Value.empty()) return fail(at + ".value", "not allowed with " + x.Op, kValueFix);
    // Only "in" has its value's shape checked here; other values stay raw text.
    if (x.Op == "in") {
      double lo = 0, hi = 0;
      // [90, 80] fails on lo > hi, and 85 fails for not being an array.
      if (!ReadRange(x.Value.text, lo, hi) || lo > hi) {
        return fail(at + ".value", "in needs [min, max] with min <= max",
                    "e.g. \"value\": [80, 90]");
      }
    }
  }
  return {};
}

base::Result<std::shared_ptr<const layout::Layout>> Scenario::LayoutOf(const ReadFunc& read) {
  // Once cached, the layout is returned without calling read, whatever read is passed.
  if (layout_ != nullptr) return layout_;
  auto raw = json::Parse(Layout.text);
  std::string doc;
  // A JSON string or null names a file. Anything else, an inline object included or text that does
  // not parse, is decoded as the layout itself.
  if (raw && (raw->IsString() || raw->IsNull())) {
    std::string path = raw->IsString() ? std::string(raw->Text()) : std::string();
    // A relative path is joined to the scenario file's directory. "x.json" in "dir/s.json" gives
    // "dir/x.json", "../layouts/sample.layout.json" in "baseline/h.json" gives
    // "layouts/sample.layout.json", and the empty path from null gives "dir". Absolute paths, and
    // relative ones when File is empty, are only cleaned.
    if (!path.starts_with('/') && !File.empty()) {
      path = base::JoinPath(base::DirName(File), path);
    } else if (!path.empty()) {
      path = base::CleanPath(path);
    }
    // A null read function falls back to ReadDisk.
    auto data = read ? read(path) : ReadDisk(path);
    // A read failure keeps the reader's message and blames the layout field. Nothing is cached, so
    // a later call reads again.
    if (!data) {
      return Fail(ToError(
          Error{File, "layout", data.error().Message(), "a path relative to the scenario file"}));
    }
    doc = std::move(*data);
  } else {
    doc = Layout.text;
  }
  auto l = layout::Decode(doc);
  if (!l) {
    return Fail(ToError(Error{File, "layout", l.error().Message(),
                              "a layout as written by ujo (instances, systems)"}));
  }
  // Cached only after a successful decode, so every later call returns this same object.
  layout_ = std::make_shared<const layout::Layout>(std::move(*l));
  return layout_;
}

}  // namespace norv::scenario
