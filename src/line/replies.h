// The answers of a line's operations (line/line.h) as a transport sends them: each record is
// an owned value, made fresh by the operation, so it may be encoded on any thread. JSON keys
// and their omit rules are given per record; every record is written compact.
#ifndef NORV_LINE_REPLIES_H_
#define NORV_LINE_REPLIES_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json_record.h"
#include "catalog/catalog.h"
#include "layout/edit_result.h"
#include "layout/layout.h"
#include "scene/frame.h"
#include "sim/sim.h"
#include "st/access.h"
#include "stexport/export.h"

namespace norv::line {

// The reply of every simulation command. JSON keys: running, speed, scan, rev, fault (left
// out when no fault is latched).
struct StatusMsg {
  bool Running = false;
  double Speed = 1;
  int64_t Scan = 0;
  int64_t Rev = 0;
  std::string Fault;

  static const base::json::Fields<StatusMsg>& JSONFields();
};

// Watch values of a statistics message. JSON keys: instance, values.
struct WatchVals {
  std::string Instance;
  std::vector<std::string> Values;

  static const base::json::Fields<WatchVals>& JSONFields();
};

// The statistics message (event "stats"). JSON keys: rev, running, speed, rate, stats,
// thrAvg, thr60, table, events ([] when empty), eventCount, watch (left out when nothing is
// watched), error (left out when empty), replay.
struct SlowMsg {
  int64_t Rev = 0;
  bool Running = false;
  double Speed = 0;
  double Rate = 0;
  sim::Stats Stats;
  double ThrAvg = 0;
  double Thr60 = 0;
  std::vector<scene::Row> Table;
  std::vector<sim::Event> Events;
  int64_t EventCount = 0;
  std::optional<WatchVals> Watch;
  std::string Error;
  bool Replay = false;

  static const base::json::Fields<SlowMsg>& JSONFields();
};

// The frame message (event "frame"): the line's revision, running flag and speed around the
// frame text of the scene's framer. Text gives the JSON: {"rev":..,"running":..,"speed":..,
// "frame":<Frame>}.
struct FrameMsg {
  int64_t Rev = 0;
  bool Running = false;
  double Speed = 0;
  std::shared_ptr<const std::string> Frame;

  std::string Text() const;
};

// The watch reply: rows null when the watch was cleared, [] when the type has none. JSON keys:
// instance, fb, pkg, rows.
struct WatchResp {
  std::string Instance;
  std::string FB;
  std::string Pkg;
  std::optional<std::vector<st::Row>> Rows;

  static const base::json::Fields<WatchResp>& JSONFields();
};

// The reply of an accepted edit. JSON keys: result, rev, errors (the new build's port-type
// texts; [] when none, never null).
struct EditResp {
  layout::EditResult Result;
  int64_t Rev = 0;
  std::vector<std::string> Errors;

  static const base::json::Fields<EditResp>& JSONFields();
};

// The project reply. JSON keys: name, rev, layout, errors ([] when none), seed, speed,
// upgraded (left out when empty).
struct ProjectMsg {
  std::string Name;
  int64_t Rev = 0;
  std::shared_ptr<const layout::Layout> Layout;
  std::vector<std::string> Errors;
  uint32_t Seed = 1;
  double Speed = 1;
  std::vector<std::string> Upgraded;

  static const base::json::Fields<ProjectMsg>& JSONFields();
};

// One installed package as the catalog list shows it. JSON keys: name, id, version, kind,
// description, label, prefix, category, color (those four left out when empty), requires,
// usedBy, inLayout, fb, xfb (left out when empty), plc, files; requires, usedBy and files
// are [] when empty.
struct CatEntry {
  std::string Name;
  std::string ID;
  std::string Version;
  std::string Kind;
  std::string Description;
  std::string Label;
  std::string Prefix;
  std::string Category;
  std::string Color;
  std::vector<std::string> Requires;  // "name version", manifest order
  std::vector<std::string> UsedBy;    // installed packages requiring this one, name order
  int64_t InLayout = 0;               // instances and system instances of this ID
  std::string FB;
  std::string XFB;
  bool PLC = false;  // a component with control logic
  std::vector<std::string> Files;

  static const base::json::Fields<CatEntry>& JSONFields();
};

// The catalog list as JSON: the entries compact with a final newline, "null\n" for none.
base::Result<std::string> CatalogJSON(const std::vector<CatEntry>& entries);

// The reply of a package import, always a success on the transport. JSON keys: ok, error
// (left out when empty), report (left out when absent), applied, rev.
struct ImportResp {
  bool OK = false;
  std::string Error;
  std::optional<catalog::Report> Report;
  bool Applied = false;
  int64_t Rev = 0;

  static const base::json::Fields<ImportResp>& JSONFields();
};

// A file made by the line for a download or a save: its name and bytes.
struct Download {
  std::string Name;
  std::string Bytes;
};

// The line's PLC files and the project name they are sent under.
struct Exported {
  std::string Name;
  std::vector<stexport::File> Files;
};

}  // namespace norv::line

#endif  // NORV_LINE_REPLIES_H_
