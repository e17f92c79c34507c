// The layout: the saved description of one line (placed instances, system instances, load
// overrides) as plain data, its strict reader and its JSON form, and the passes that keep a
// layout in step with a catalog (parameter renames on upgrade, system attachment).
//
// The JSON form is described once (Layout::JSONFields) and drives the reader and every writer;
// members are written in declaration order, maps in ascending key order, parameter values as
// norvpkg::Value writes them. Empty "systems", "loads", "params", "serves" and a false "flip"
// are left out. "instances" is always written: a list that was never given (absent) is
// written as null, an empty one as [].
//
// IDs and types are not checked here: any text is read, and the build (layout/build.h)
// refuses what it cannot use. Only edits restrict new IDs (IsValidID).
//
// Every function works on the layout it is given (or a copy of it) and only reads the
// catalog; different layouts may be handled on different threads at once.
#ifndef NORV_LAYOUT_LAYOUT_H_
#define NORV_LAYOUT_LAYOUT_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_record.h"
#include "base/json_write.h"
#include "catalog/catalog.h"
#include "norvpkg/compiled.h"
#include "norvpkg/manifest.h"

namespace norv::layout {

// One placed component.
struct Instance {
  std::string ID;
  std::string Type;  // package ID of a component or animated package
  double X = 0;      // mm, world frame
  double Y = 0;
  int64_t Rot = 0;  // degrees; the build rounds it to a quarter turn
  bool Flip = false;
  std::map<std::string, norvpkg::Value> Params;

  static const base::json::Fields<Instance>& JSONFields();
};

// One system instance: a package of kind "system" serving the listed instances; the
// position of an ID in Serves is its slot.
struct SystemInst {
  std::string ID;
  std::string Type;
  std::map<std::string, norvpkg::Value> Params;
  std::vector<std::string> Serves;

  static const base::json::Fields<SystemInst>& JSONFields();
};

// Load package name -> (physical parameter name -> number).
using LoadOverrides = std::map<std::string, std::map<std::string, double>>;

// One line. The order of Instances is the order of the built components.
struct Layout {
  // Absent when the document never gave the list (written as null), empty when it gave [].
  std::optional<std::vector<Instance>> Instances;
  std::vector<SystemInst> Systems;
  LoadOverrides Loads;

  // The instances; empty when absent.
  const std::vector<Instance>& Insts() const;
  // The instances for changing; makes the list present (empty) when absent.
  std::vector<Instance>& Insts();

  static const base::json::Fields<Layout>& JSONFields();
};

// The largest layout document Decode reads, in bytes.
inline constexpr size_t kMaxLayoutBytes = 16777216;

// Reads one layout document strictly: more than kMaxLayoutBytes fails with "layout larger
// than %d bytes" before anything is parsed; reader errors (syntax, kinds, unknown keys, a
// parameter that is neither number nor boolean) are "layout: %w"; anything but white space
// after the value is "layout: trailing data after the JSON object". "{}" and null give an
// empty layout.
base::Result<Layout> Decode(std::string_view data);

// The layout as JSON in the given style (kTwoSpace for files, kCompact for the server).
base::Result<std::string> Write(const Layout& l, const base::json::Style& style);

// Whether a package knows a parameter name: it has a physical parameter of exactly that name,
// or a control or external parameter whose source is exactly "field:" + name. A null package
// knows no names.
bool hasParam(const norvpkg::Compiled* pkg, std::string_view name);

// The ID rule for IDs chosen in an edit: a letter, then at most 31 letters, digits or
// underscores (^[A-Za-z][A-Za-z0-9_]{0,31}$).
bool IsValidID(std::string_view id);

// Package ID -> version text the layout was made with.
using SavedVersions = std::map<std::string, std::string>;

// Renames parameters of instances whose package declares a migration and whose saved version
// v satisfies From <= v < current, then attaches systems (AttachSystems). Works on a deep copy
// and returns it; never fails (instances it cannot judge are left alone).
Layout MigrateFrom(const Layout& l, const SavedVersions& saved, const catalog::Catalog& cat);
// MigrateFrom with the saved versions taken from the packages of old_cat.
Layout Migrate(const Layout& l, const catalog::Catalog& old_cat, const catalog::Catalog& new_cat);

// In place: gives every unserved instance whose package has a comm port a new system
// instance when a system package serves its first comm port.
void AttachSystems(Layout& l, const catalog::Catalog& cat);
// In place: drops system instances whose type is not an installed system package, handing
// the parameters their served instances' packages know back to those instances.
void DetachSystems(Layout& l, const catalog::Catalog& cat);
// A copy with AttachSystems, then DetachSystems applied (when a layout is opened).
Layout Adapt(const Layout& l, const catalog::Catalog& cat);

// The first package of kind "system" in name order whose serve section serves port; null.
std::shared_ptr<const norvpkg::Compiled> systemFor(const catalog::Catalog& cat,
                                                   std::string_view port);
// prefix + 1, 2, ... : the first that is no instance or system ID of l.
std::string nextSystemID(const Layout& l, std::string_view prefix);

}  // namespace norv::layout

#endif  // NORV_LAYOUT_LAYOUT_H_
