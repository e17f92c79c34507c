// The component package manifest "norv-pkg/1" as records: the top level, its blocks, the
// physical model "norv-phys/1", parameters and ports, and the shapes "norv-shape/1".
//
// Presence matters in several places and is kept with std::optional (or json::List for the
// lists that are compared as a whole, "params" of the control block, "comm" and "ports",
// where an absent list and an empty one differ): an absent list is
// written as null where a list is always written, an empty one as []; an optional formula,
// number or block that is present is written even when it is zero or empty ("default": 0,
// "min": 0, "monitor": {}), while plain members are left out when zero or empty. The JSON
// form of every record is described once in codec.cc.
//
// Field names follow the manifest's keys ("fb" -> FB, "driveBy" -> DriveBy).
#ifndef NORV_NORVPKG_MANIFEST_H_
#define NORV_NORVPKG_MANIFEST_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/json_record.h"

namespace norv::norvpkg {

// A parameter value: a number, or a boolean (Num 1 or 0 with IsBool).
struct Value {
  double Num = 0;
  bool IsBool = false;

  // JSON: true/false or a number; anything else is refused.
  base::Status FromJSON(const base::json::Value& v);
  void ToJSON(base::json::Writer& w) const;
  friend bool operator==(const Value&, const Value&) = default;
};

// Bool gives the boolean Value of b.
Value Bool(bool b);

// A quantity that is a number or a formula text. A JSON number is stored as its short text
// (see N) with IsNum; a JSON string as its text. Consumers evaluate Text either way.
struct Formula {
  std::string Text;
  bool IsNum = false;
  const std::string& String() const { return Text; }

  // JSON: a string or a number; anything else (null included) is refused.
  base::Status FromJSON(const base::json::Value& v);
  void ToJSON(base::json::Writer& w) const;
  bool IsEmptyJSON() const { return Text.empty() && !IsNum; }
  friend bool operator==(const Formula&, const Formula&) = default;
};

// N makes a numeric Formula: the shortest text that reads back as x, plain when the decimal
// exponent is -4..5, else with an exponent of a sign and at least two digits (1e+06, 1e-05).
Formula N(double x);

// ---- top level blocks ----

struct Requirement {
  std::string Name;
  std::string Version;

  static const base::json::Fields<Requirement>& JSONFields();
};

// A control or external-logic parameter (a VAR_INPUT of the function block).
struct Param {
  std::string Name;
  std::string Unit;
  std::string Source;
  std::optional<Value> Default;
  std::optional<double> Min;
  std::optional<double> Max;
  double Snap = 0;
  std::string Label;

  static const base::json::Fields<Param>& JSONFields();
};

struct Serve {
  std::string Port;
  std::string Req;
  std::string Order;

  static const base::json::Fields<Serve>& JSONFields();
};

struct Control {
  std::optional<std::vector<std::string>> Sources;
  std::string FB;
  base::json::List<Param> Params;
  std::vector<std::string> Builtins;

  static const base::json::Fields<Control>& JSONFields();
};

struct External {
  std::optional<std::vector<std::string>> Sources;
  std::string FB;
  std::vector<Param> Params;
  std::optional<norvpkg::Serve> Serve;

  static const base::json::Fields<External>& JSONFields();
};

struct Common {
  std::string In;
  std::string Out;

  static const base::json::Fields<Common>& JSONFields();
};

struct CommPort {
  std::string ID;
  std::string Out;
  std::string In;

  static const base::json::Fields<CommPort>& JSONFields();
};

struct KPI {
  std::string Name;
  std::string Var;
  std::string Agg;

  static const base::json::Fields<KPI>& JSONFields();
};

struct Event {
  std::string Name;
  std::string Var;
  std::string On;

  static const base::json::Fields<Event>& JSONFields();
};

struct Monitor {
  std::vector<KPI> KPIs;
  std::vector<Event> Events;

  static const base::json::Fields<Monitor>& JSONFields();
};

struct Palette {
  std::string Label;
  std::string Prefix;
  std::string Category;
  std::string Color;

  static const base::json::Fields<Palette>& JSONFields();
};

struct Migration {
  std::string From;
  std::map<std::string, std::string> RenameParams;

  static const base::json::Fields<Migration>& JSONFields();
};

struct Checksum {
  std::string Alg;
  std::string Value;

  static const base::json::Fields<Checksum>& JSONFields();
};

// ---- physical model ----

struct Repeat {
  std::string Var;
  Formula Count;

  static const base::json::Fields<Repeat>& JSONFields();
};

struct PhysParam {
  std::string Name;
  std::string Unit;
  double Default = 0;
  std::optional<Formula> Min;
  std::optional<double> Max;
  double Snap = 0;
  bool Integer = false;
  std::string Fallback;
  bool Fixed = false;
  std::string Label;

  static const base::json::Fields<PhysParam>& JSONFields();
};

struct Named {
  std::string Name;
  Formula F;

  static const base::json::Fields<Named>& JSONFields();
};

struct Path {
  std::string Kind;
  std::optional<Formula> Length;
  std::optional<Formula> Radius;
  double Angle = 0;

  static const base::json::Fields<Path>& JSONFields();
};

struct Lane {
  std::string ID;
  std::string Kind;
  Formula At;
  Formula Length;
  int64_t Side = 0;
  std::optional<Formula> Tol;
  Formula Speed;
  std::string DriveBy;
  std::optional<norvpkg::Repeat> Repeat;

  static const base::json::Fields<Lane>& JSONFields();
};

struct Surface {
  Formula From;
  Formula To;
  std::string DriveBy;
  Formula Speed;
  std::optional<norvpkg::Repeat> Repeat;

  static const base::json::Fields<Surface>& JSONFields();
};

struct Sensor {
  std::string Kind;
  std::optional<Formula> At;
  std::optional<Formula> To;
  std::string Lane;
  std::string Input;
  std::optional<norvpkg::Repeat> Repeat;

  static const base::json::Fields<Sensor>& JSONFields();
};

struct Blade {
  Formula At;
  std::string RaisedBy;
  std::optional<norvpkg::Repeat> Repeat;

  static const base::json::Fields<Blade>& JSONFields();
};

struct Diverter {
  std::string Lane;
  std::string PushBy;
  std::optional<norvpkg::Repeat> Repeat;

  static const base::json::Fields<Diverter>& JSONFields();
};

struct Loader {
  Formula At;
  std::string SpawnOn;
  std::string Load;
  std::optional<Formula> Length;

  static const base::json::Fields<Loader>& JSONFields();
};

struct Remover {
  Formula At;
  std::string RemoveOn;

  static const base::json::Fields<Remover>& JSONFields();
};

struct Operator {
  std::string Kind;
  std::string Input;
  bool Initial = false;
  std::string Label;

  static const base::json::Fields<Operator>& JSONFields();
};

struct Designation {
  std::string Var;
  std::string Ref;
  std::string Label;
  std::string Location;
  std::string Shape;

  static const base::json::Fields<Designation>& JSONFields();
};

struct Physical {
  std::string Format;
  std::optional<std::vector<PhysParam>> Params;
  std::vector<Named> Values;
  std::optional<norvpkg::Path> Path;
  Formula Width;
  std::vector<Lane> Lanes;
  std::vector<Surface> Surfaces;
  std::vector<Sensor> Sensors;
  std::vector<Blade> Blades;
  std::vector<Diverter> Diverters;
  std::vector<Loader> Loaders;
  std::vector<Remover> Removers;
  std::vector<norvpkg::Operator> Operator;
  bool Accumulating = false;
  std::vector<Designation> Designations;

  static const base::json::Fields<Physical>& JSONFields();
};

// ---- parameters and ports ----

struct Port {
  std::string ID;
  std::string Dir;
  std::string At;
  std::string Down;
  std::string Up;
  bool CutFirst = false;

  static const base::json::Fields<Port>& JSONFields();
};

// ---- shapes ----

struct Style {
  std::string When;
  std::string Color;
  double Lift = 0;

  static const base::json::Fields<Style>& JSONFields();
};

struct Shape3D {
  std::string Kind;
  std::string Name;
  std::optional<norvpkg::Repeat> Repeat;
  std::optional<Formula> At;
  std::optional<Formula> From;
  std::optional<Formula> To;
  std::optional<Formula> Offset;
  std::optional<Formula> Z;
  std::vector<Formula> Size;
  std::optional<Formula> Width;
  std::optional<Formula> Height;
  std::optional<Formula> Radius;
  std::string Axis;
  std::vector<std::vector<Formula>> Points;
  std::string Color;
  double Lod = 0;
  std::vector<norvpkg::Style> Style;

  static const base::json::Fields<Shape3D>& JSONFields();
};

struct Shapes {
  std::string Format;
  std::optional<Formula> ConveyZ;
  std::optional<std::vector<Shape3D>> Shapes3D;
  std::vector<std::map<std::string, base::json::Value>> Shapes2D;

  static const base::json::Fields<Shapes>& JSONFields();
};

// ---- the manifest ----

struct Package {
  std::string Format;
  std::string Kind;
  std::string Name;
  std::string ID;
  std::string Version;
  std::string Description;
  std::optional<std::vector<Requirement>> Requires;
  std::optional<norvpkg::Control> Control;
  std::optional<norvpkg::External> External;
  std::optional<norvpkg::Common> Common;
  base::json::List<CommPort> Comm;
  std::optional<norvpkg::Physical> Physical;
  base::json::List<Port> Ports;
  std::optional<norvpkg::Shapes> Shapes;
  std::optional<norvpkg::Monitor> Monitor;
  std::optional<norvpkg::Palette> Palette;
  std::optional<norvpkg::Migration> Migration;
  std::optional<std::map<std::string, std::string>> Files;
  std::optional<norvpkg::Checksum> Checksum;

  static const base::json::Fields<Package>& JSONFields();
};

// ---- small operations ----

// IsXL tells whether a binding begins with "xl." (the external-logic block) and gives it
// without that prefix.
std::pair<bool, std::string_view> IsXL(std::string_view binding);

// IsPlaced: true for "component" and "animated".
bool IsPlaced(std::string_view kind);

// SplitRef gives a designation reference's text before its trailing digits and the number
// they spell (0 when there are none, or when they do not fit): "BG12" -> "BG", 12.
std::pair<std::string, int64_t> SplitRef(std::string_view ref);

// SplitBinding gives a binding's variable name and index ("" without one), after dropping an
// "xl." prefix; a text that is no binding is given whole with an empty index.
std::pair<std::string, std::string> SplitBinding(std::string_view binding);

}  // namespace norv::norvpkg

#endif  // NORV_NORVPKG_MANIFEST_H_
