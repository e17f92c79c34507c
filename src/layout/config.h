// The configuration tree and the comparison table of the UI's configuration dialog.
//
// Tree shows the whole facility: every installed component, animated-object and system
// package (in package name order) with its instances as an array ("Straight[0..8]"), each
// instance with one row per parameter (value, unit, default, range, where it comes from, the
// field name an edit uses); and every load package with its type-level parameters and the
// layout's overrides. CompareType lays the instances of one type side by side and marks the
// values that differ from the default or from what most instances share (within 1e-9).
//
// JSON: members in declaration order. Lists are written as null when empty, except "serves",
// which is left out; "prefix", "field", "unit", "label", "servedBy" and false flags are left
// out; "default", "min" and "max" only when absent (a 0 is written).
//
// Both are pure functions of their inputs and keep no state.
#ifndef NORV_LAYOUT_CONFIG_H_
#define NORV_LAYOUT_CONFIG_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.h"
#include "catalog/catalog.h"
#include "layout/build.h"
#include "layout/layout.h"

namespace norv::layout {

// One parameter of an instance, a system or a load type.
struct ConfigRow {
  std::string Name;   // the parameter (for control and external ones: the FB variable)
  std::string Field;  // the name a setParam or setLoadParam edit takes; empty: not editable
  std::string Unit;
  std::string Source;  // as declared, or "physical", "type default", "layout override"
  double Value = 0;    // current value
  bool Bool = false;   // the value is a BOOL (1 or 0)
  std::optional<double> Default;
  std::optional<double> Min;
  std::optional<double> Max;
  std::string Label;
  bool ReadOnly = false;
  bool External = false;  // a parameter of the external logic

  static const base::json::Fields<ConfigRow>& JSONFields();
};

struct ConfigInst {
  std::string ID;
  std::string Path;  // the array element, as "Straight[3]"
  std::vector<ConfigRow> Rows;
  std::vector<std::string> Serves;  // systems: the ids they serve, in slot order
  std::string ServedBy;             // components: the system serving it

  static const base::json::Fields<ConfigInst>& JSONFields();
};

struct ConfigType {
  std::string Type;  // package id
  std::string Pkg;   // package name
  std::string Version;
  std::string Label;  // palette label
  std::string Kind;   // "component", "animated" or "system"
  std::string Prefix;
  std::string Array;  // "Straight[0..8]"; "Name[]" without instances and for systems
  std::vector<ConfigInst> Instances;

  static const base::json::Fields<ConfigType>& JSONFields();
};

struct ConfigLoad {
  std::string Pkg;
  std::string Label;  // empty for a load package without a palette
  std::vector<ConfigRow> Rows;

  static const base::json::Fields<ConfigLoad>& JSONFields();
};

struct Config {
  std::vector<ConfigType> Types;  // component, animated and system packages
  std::vector<ConfigLoad> Loads;

  static const base::json::Fields<Config>& JSONFields();
};

// One value of a comparison row.
struct Cell {
  double Value = 0;
  bool DiffDefault = false;  // the row has a default and the value is not within 1e-9 of it
  bool DiffOthers = false;   // the value is not the one a clear majority shares

  static const base::json::Fields<Cell>& JSONFields();
};

// A ConfigRow of the first instance, with one cell per instance.
struct CompareRow : ConfigRow {
  std::vector<Cell> Cells;

  static const base::json::Fields<CompareRow>& JSONFields();
};

struct Compare {
  std::string Type;
  std::vector<std::string> Columns;  // instance ids in the tree's order
  std::vector<CompareRow> Rows;

  static const base::json::Fields<Compare>& JSONFields();
};

// The tree of the catalog's packages with the instances of l, as built in b.
Config Tree(const catalog::Catalog& cat, const Layout& l, const Built& b);

// The instances of one type of the tree side by side. Every instance of a type has the same
// rows in the same order.
Compare CompareType(const ConfigType& t);

// The parameter rows of one built component: control parameters, external parameters, then
// every physical parameter no earlier row showed.
std::vector<ConfigRow> Rows(const Comp& c);

// The natural order of ids: the text before the trailing ASCII digits byte by byte, then the
// numbers those digits spell (of any length): ST2 < ST10, CV5 < ST1, ST < ST1, ST01 == ST1.
bool natLess(std::string_view a, std::string_view b);

// The majority of a list of values (at least one): values join the first group whose first
// value is within 1e-9; the top group is unique when it counts more than the second.
struct Majority {
  bool AllEqual = false;
  bool UniqueTop = false;
  double Top = 0;
};
Majority majority(const std::vector<double>& values);

}  // namespace norv::layout

#endif  // NORV_LAYOUT_CONFIG_H_
