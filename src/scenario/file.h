// The scenario file "norv-scenario/1": one reproducible experiment on a line (which layout,
// which shipped profile, seed and overrides, how long, timed interventions and expectations on
// the result), its strict reading, its validation with a problem and a fix hint per rule, the
// error record every scenario failure shares, and the resolution of the layout reference.
//
//   auto sc = scenario::Parse(bytes, "suite/s.json");   // validated; or an error whose
//   if (!sc) ... scenario::AsError(sc.error())           // Error record says file/field/fix
//   auto l = sc->LayoutOf(scenario::ReadDisk);           // decoded once, then cached
//
// Only the first JSON value of the bytes is read; anything after it is never looked at, and
// no size limit applies here (callers read whole files). Undeclared keys are refused in the
// scenario, its events and its expectations; an inline layout is left to the layout decoder.
#ifndef NORV_SCENARIO_FILE_H_
#define NORV_SCENARIO_FILE_H_

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/json_record.h"
#include "layout/layout.h"
#include "norvpkg/manifest.h"

namespace norv::scenario {

inline constexpr std::string_view kScenarioFormat = "norv-scenario/1";
inline constexpr std::string_view kOldScenarioFormat = "ujo-scenario/1";

// The actions of an event and the operators of an expectation, in the order the fix hints
// and the schema list them.
inline constexpr std::array<std::string_view, 8> kActions = {
    "press", "release", "reset", "block", "unblock", "fault", "setExternal", "place"};
inline constexpr std::array<std::string_view, 9> kOps = {"==", "!=", "<",    "<=",     ">",
                                                         ">=", "in", "null", "notNull"};

// The error of every scenario failure. Text form: [file ": "] ["field " field ": "] problem
// [" (fix: " fix ")"]. JSON keys: file, field, problem, fix (all but problem left out when
// empty).
struct Error {
  std::string File;
  std::string Field;
  std::string Problem;
  std::string Fix;

  std::string Text() const;
  static const base::json::Fields<Error>& JSONFields();
  friend bool operator==(const Error&, const Error&) = default;
};

// The record as an error value: its text, carrying the record (recovered by AsError, also
// through wrapping).
base::Error ToError(Error e);
// The record an error carries (directly or in its cause chain), or null.
const Error* AsError(const base::Error& e);

// A parameter override value of "set": a number or a boolean; a JSON null reads as 0.
struct SetValue {
  norvpkg::Value V;
  base::Status FromJSON(const base::json::Value& v);
  void ToJSON(base::json::Writer& w) const { V.ToJSON(w); }
  friend bool operator==(const SetValue&, const SetValue&) = default;
};

// One timed intervention. JSON keys: at, do, target, for, param, value, pos (all but at and
// do left out when empty). A JSON null "value" counts as absent.
struct Event {
  double At = 0;
  std::string Do;
  std::string Target;
  double For = 0;
  std::string Param;
  std::optional<norvpkg::Value> Value;
  std::optional<double> Pos;

  static const base::json::Fields<Event>& JSONFields();
};

// One check on the run result. JSON keys: field, op, value. The value is kept exactly as
// written (a JSON null is the text null, present); empty means absent.
struct Expect {
  std::string Field;
  std::string Op;
  base::json::Raw Value;

  static const base::json::Fields<Expect>& JSONFields();
};

// The largest scenario file a caller reads, in bytes (base::json::DecodeFile's limit).
inline constexpr size_t kMaxFileBytes = base::json::kMaxFileBytes;

// Reads a layout file by path (the file system, or an embedded tree).
using ReadFunc = std::function<base::Result<std::string>(const std::string& path)>;
// The file system reader: a regular file of at most layout::kMaxLayoutBytes + 1 bytes
// (base::ReadFileUpTo), so that the layout decoder refuses a larger one.
base::Result<std::string> ReadDisk(const std::string& path);
// A scenario file from the file system (base::ReadFileUpTo); more than kMaxFileBytes fails
// with "%s: scenario file larger than %d bytes".
base::Result<std::string> ReadScenarioFile(const std::string& path);

struct Scenario {
  std::string Format;
  std::string Name;
  std::string Description;
  std::vector<std::string> Tags;
  base::json::Raw Layout;  // a JSON string (a path) or an inline layout, as written
  std::string Profile;     // "default" after validation when empty
  std::map<std::string, SetValue> Set;
  double Duration = 0;
  std::optional<uint32_t> Seed;
  double LockAfter = 0;  // 0 means 30 at run time
  bool StopOnLock = false;
  std::vector<scenario::Event> Events;
  std::vector<scenario::Expect> Expect;
  std::string Fingerprint;

  std::string File;  // not in JSON: where it was read from

  static const base::json::Fields<Scenario>& JSONFields();

  // The rules of the file format; the first failure (with File) wins. Fills in Profile.
  base::Status validate();

  // The decoded layout: the path in "layout" (a JSON null is the empty path) joined to File's
  // directory unless it begins with "/", read by read; or the inline document. Failures give
  // Error records on the field "layout" and keep nothing; a success is cached.
  base::Result<std::shared_ptr<const layout::Layout>> LayoutOf(const ReadFunc& read);

 private:
  std::shared_ptr<const layout::Layout> layout_;
};

// Reads and validates one scenario; File is set to file. Decoding failures become Error
// records through jsonError; validation failures are returned unchanged.
base::Result<Scenario> Parse(std::string_view data, std::string_view file);

// A decoding failure as an Error record with File set: kind errors ("is a JSON %s, want %s"
// on the keys joined by "."), syntax ("invalid JSON at byte %d: %v"), an unknown key (the key
// alone), and anything else (the decoder's message).
Error jsonError(std::string_view file, const base::Error& err);

// An "in" value read as [min, max]: the first two elements of an array (missing ones and
// nulls read as 0, extras ignored; a JSON null reads as [0, 0]); false when it is not an array
// or one of those elements is not a number.
bool ReadRange(std::string_view raw, double& lo, double& hi);

// The hint for an event's target by its action.
std::string_view targetHelp(std::string_view action);

}  // namespace norv::scenario

#endif  // NORV_SCENARIO_FILE_H_
