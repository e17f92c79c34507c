// The JSON form of every manifest record (described once here: keys, declaration order and
// when each member is written), decoding, the canonical form and the checksum.
#include "norvpkg/codec.h"

#include "base/format.h"
#include "base/hash.h"
#include "base/json.h"
#include "base/json_record.h"
#include "base/json_write.h"

namespace norv::norvpkg {

namespace json = base::json;
using json::Rule;

// Short names for the omission rules of the descriptions below. kWhenSet drops a member whose
// value is empty or zero; the tests show this for "snap":0 and for empty lists. kWhenPresent
// writes a member whenever it is present, even at 0, so that "min":0 and "conveyZ":0 survive.
constexpr Rule kA = Rule::kAlways;
constexpr Rule kSet = Rule::kWhenSet;
constexpr Rule kPresent = Rule::kWhenPresent;

// ---- Value and Formula ----

namespace {

// The number conversion's error for a JSON number beyond the range of a double.
base::Error RangeError(const json::Value& v) {
  // %q quotes the number's source text, so an input of 1e400 gives the message parsing "1e400":
  // value out of range, the exact text the decode tests expect.
  return base::Errorf("strconv.ParseFloat: parsing %q: value out of range", v.Text());
}

}  // namespace

// A boolean becomes Bool and a number becomes a non-boolean Value. A null becomes the default
// Value. Strings, arrays and objects are refused with one message that the decode tests pin.
base::Status Value::FromJSON(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::kBool:
      *this = Bool(v.AsBool());
      return {};
    case json::Kind::kNumber:
      // Checked before Number() is read, so that a number like -1e999 is refused rather than
      // decoded.
      if (!v.NumberInRange()) return base::Fail(RangeError(v));
      *this = Value{v.Number(), false};
      return {};
    case json::Kind::kNull:
      *this = Value{};
      return {};
    default:
      return base::Fail("value must be a number or a boolean");
  }
}

// A boolean is written from Num, so any nonzero Num prints as true. A number goes through Double,
// which the tests show prints the shortest form: 268.0 as 268, 1e21 as 1e+21, -0.0 as -0 and
// 0.00001 as 1e-05.
void Value::ToJSON(json::Writer& w) const {
  if (IsBool) {
    w.Bool(Num != 0);
  } else {
    w.Double(Num);
  }
}

// A string formula keeps its text with IsNum false. A number is turned into a numeric formula
// through N. Null, booleans, arrays and objects are refused, and so is a number beyond the double
// range.
base::Status Formula::FromJSON(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::kString:
      *this = Formula{v.Text(), false};
      return {};
    case json::Kind::kNumber:
      if (!v.NumberInRange()) return base::Fail(RangeError(v));
      *this = N(v.Number());
      return {};
    default:
      return base::Fail("formula must be a number or a string");
  }
}

// A numeric formula writes its stored text as a JSON number, and a text formula writes it as a
// string. The tests therefore show "min":"1000000" staying a string while 1000000 becomes 1e+06,
// and the two give different checksums.
void Formula::ToJSON(json::Writer& w) const {
  if (IsNum) {
    w.NumberText(Text);
  } else {
    w.String(Text);
  }
}

// ---- record descriptions ----

const json::Fields<Requirement>& Requirement::JSONFields() {
  static const auto f = json::Fields<Requirement>("Requirement")
                            .Field("name", &Requirement::Name)
                            .Field("version", &Requirement::Version);
  return f;
}

const json::Fields<Param>& Param::JSONFields() {
  // default, min and max are written whenever present, so a 0 still appears. unit, snap and label
  // are left out when empty or zero; the tests show "snap":0 vanish while "min":0 stays.
  static const auto f = json::Fields<Param>("Param")
                            .Field("name", &Param::Name)
                            .Field("unit", &Param::Unit, kSet)
                            .Field("source", &Param::Source)
                            .Field("default", &Param::Default, kPresent)
                            .Field("min", &Param::Min, kPresent)
                            .Field("max", &Param::Max, kPresent)
                            .Field("snap", &Param::Snap, kSet)
                            .Field("label", &Param::Label, kSet);
  return f;
}

const json::Fields<Serve>& Serve::JSONFields() {
  // All three members are always written.
  static const auto f = json::Fields<Serve>("Serve")
                            .Field("port", &Serve::Port)
                            .Field("req", &Serve::Req)
                            .Field("order", &Serve::Order);
  return f;
}

const json::Fields<Control>& Control::JSONFields() {
  // sources is always written, so a control without sources shows "sources":null in the canonical
  // text. The other three members are left out when empty.
  static const auto f = json::Fields<Control>("Control")
                            .Field("sources", &Control::Sources)
                            .Field("fb", &Control::FB, kSet)
                            .Field("params", &Control::Params, kSet)
                            .Field("builtins", &Control::Builtins, kSet);
  return f;
}

const json::Fields<External>& External::JSONFields() {
  // Unlike Control, fb is always written here. serve appears whenever it is present.
  static const auto f = json::Fields<External>("External")
                            .Field("sources", &External::Sources)
                            .Field("fb", &External::FB)
                            .Field("params", &External::Params, kSet)
                            .Field("serve", &External::Serve, kPresent);
  return f;
}

const json::Fields<Common>& Common::JSONFields() {
  // Both lists are always written, as null when not given.
  static const auto f =
      json::Fields<Common>("Common").Field("in", &Common::In).Field("out", &Common::Out);
  return f;
}

const json::Fields<CommPort>& CommPort::JSONFields() {
  static const auto f = json::Fields<CommPort>("CommPort")
                            .Field("id", &CommPort::ID)
                            .Field("out", &CommPort::Out)
                            .Field("in", &CommPort::In);
  return f;
}

const json::Fields<KPI>& KPI::JSONFields() {
  // agg is the only member left out when empty.
  static const auto f = json::Fields<KPI>("KPI")
                            .Field("name", &KPI::Name)
                            .Field("var", &KPI::Var)
                            .Field("agg", &KPI::Agg, kSet);
  return f;
}

const json::Fields<Event>& Event::JSONFields() {
  static const auto f = json::Fields<Event>("Event")
                            .Field("name", &Event::Name)
                            .Field("var", &Event::Var)
                            .Field("on", &Event::On);
  return f;
}

const json::Fields<Monitor>& Monitor::JSONFields() {
  // Both lists are left out when empty, so a monitor given as {} writes back as "monitor":{}.
  static const auto f = json::Fields<Monitor>("Monitor")
                            .Field("kpis", &Monitor::KPIs, kSet)
                            .Field("events", &Monitor::Events, kSet);
  return f;
}

const json::Fields<Palette>& Palette::JSONFields() {
  // Every palette member is always written, even an empty string.
  static const auto f = json::Fields<Palette>("Palette")
                            .Field("label", &Palette::Label)
                            .Field("prefix", &Palette::Prefix)
                            .Field("category", &Palette::Category)
                            .Field("color", &Palette::Color);
  return f;
}

const json::Fields<Migration>& Migration::JSONFields() {
  // The header names renameParams as one of the members whose object takes any key. It is left out
  // when empty.
  static const auto f = json::Fields<Migration>("Migration")
                            .Field("from", &Migration::From)
                            .Field("renameParams", &Migration::RenameParams, kSet);
  return f;
}

const json::Fields<Checksum>& Checksum::JSONFields() {
  static const auto f = json::Fields<Checksum>("Checksum")
                            .Field("alg", &Checksum::Alg)
                            .Field("value", &Checksum::Value);
  return f;
}

const json::Fields<Repeat>& Repeat::JSONFields() {
  // Both members are always written; Repeat{"k", N(3)} writes {"count":3,"var":"k"}.
  static const auto f =
      json::Fields<Repeat>("Repeat").Field("var", &Repeat::Var).Field("count", &Repeat::Count);
  return f;
}

const json::Fields<PhysParam>& PhysParam::JSONFields() {
  // Unlike Param's default, this default is always written. min and max appear whenever present,
  // and the flags and texts are left out when unset.
  static const auto f = json::Fields<PhysParam>("PhysParam")
                            .Field("name", &PhysParam::Name)
                            .Field("unit", &PhysParam::Unit, kSet)
                            .Field("default", &PhysParam::Default)
                            .Field("min", &PhysParam::Min, kPresent)
                            .Field("max", &PhysParam::Max, kPresent)
                            .Field("snap", &PhysParam::Snap, kSet)
                            .Field("integer", &PhysParam::Integer, kSet)
                            .Field("fallback", &PhysParam::Fallback, kSet)
                            .Field("fixed", &PhysParam::Fixed, kSet)
                            .Field("label", &PhysParam::Label, kSet);
  return f;
}

const json::Fields<Named>& Named::JSONFields() {
  // f goes through Formula::FromJSON, so a null or boolean f is refused.
  static const auto f =
      json::Fields<Named>("Named").Field("name", &Named::Name).Field("f", &Named::F);
  return f;
}

const json::Fields<Path>& Path::JSONFields() {
  static const auto f = json::Fields<Path>("Path")
                            .Field("kind", &Path::Kind)
                            .Field("length", &Path::Length, kPresent)
                            .Field("radius", &Path::Radius, kPresent)
                            .Field("angle", &Path::Angle, kSet);
  return f;
}

const json::Fields<Lane>& Lane::JSONFields() {
  // side is an integer member: the tests refuse 1.0, 1e0 and a 20-digit literal, and accept -1.
  // tol and repeat appear whenever present.
  static const auto f = json::Fields<Lane>("Lane")
                            .Field("id", &Lane::ID)
                            .Field("kind", &Lane::Kind)
                            .Field("at", &Lane::At)
                            .Field("length", &Lane::Length)
                            .Field("side", &Lane::Side)
                            .Field("tol", &Lane::Tol, kPresent)
                            .Field("speed", &Lane::Speed)
                            .Field("driveBy", &Lane::DriveBy, kSet)
                            .Field("repeat", &Lane::Repeat, kPresent);
  return f;
}

const json::Fields<Surface>& Surface::JSONFields() {
  // from, to, driveBy and speed are always written. repeat appears only when present.
  static const auto f = json::Fields<Surface>("Surface")
                            .Field("from", &Surface::From)
                            .Field("to", &Surface::To)
                            .Field("driveBy", &Surface::DriveBy)
                            .Field("speed", &Surface::Speed)
                            .Field("repeat", &Surface::Repeat, kPresent);
  return f;
}

const json::Fields<Sensor>& Sensor::JSONFields() {
  // at and to appear whenever present, so a sensor at 0 keeps its position.
  static const auto f = json::Fields<Sensor>("Sensor")
                            .Field("kind", &Sensor::Kind)
                            .Field("at", &Sensor::At, kPresent)
                            .Field("to", &Sensor::To, kPresent)
                            .Field("lane", &Sensor::Lane, kSet)
                            .Field("input", &Sensor::Input)
                            .Field("repeat", &Sensor::Repeat, kPresent);
  return f;
}

const json::Fields<Blade>& Blade::JSONFields() {
  static const auto f = json::Fields<Blade>("Blade")
                            .Field("at", &Blade::At)
                            .Field("raisedBy", &Blade::RaisedBy)
                            .Field("repeat", &Blade::Repeat, kPresent);
  return f;
}

const json::Fields<Diverter>& Diverter::JSONFields() {
  static const auto f = json::Fields<Diverter>("Diverter")
                            .Field("lane", &Diverter::Lane)
                            .Field("pushBy", &Diverter::PushBy)
                            .Field("repeat", &Diverter::Repeat, kPresent);
  return f;
}

const json::Fields<Loader>& Loader::JSONFields() {
  // Loader has no repeat member, so a "repeat" key in a loader is refused as an unknown field.
  static const auto f = json::Fields<Loader>("Loader")
                            .Field("at", &Loader::At)
                            .Field("spawnOn", &Loader::SpawnOn)
                            .Field("load", &Loader::Load)
                            .Field("length", &Loader::Length, kPresent);
  return f;
}

const json::Fields<Remover>& Remover::JSONFields() {
  static const auto f = json::Fields<Remover>("Remover")
                            .Field("at", &Remover::At)
                            .Field("removeOn", &Remover::RemoveOn);
  return f;
}

const json::Fields<Operator>& Operator::JSONFields() {
  // kind and input are always written; initial and label are left out when unset.
  static const auto f = json::Fields<Operator>("Operator")
                            .Field("kind", &Operator::Kind)
                            .Field("input", &Operator::Input)
                            .Field("initial", &Operator::Initial, kSet)
                            .Field("label", &Operator::Label, kSet);
  return f;
}

const json::Fields<Designation>& Designation::JSONFields() {
  // location and shape are left out when unset; var, ref and label are always written.
  static const auto f = json::Fields<Designation>("Designation")
                            .Field("var", &Designation::Var)
                            .Field("ref", &Designation::Ref)
                            .Field("label", &Designation::Label)
                            .Field("location", &Designation::Location, kSet)
                            .Field("shape", &Designation::Shape, kSet);
  return f;
}

const json::Fields<Physical>& Physical::JSONFields() {
  // There is no "operators" key (only "operator"), so the plural form is refused as unknown.
  // format and params are always written; all other lists are left out when empty.
  static const auto f = json::Fields<Physical>("Physical")
                            .Field("format", &Physical::Format)
                            .Field("params", &Physical::Params)
                            .Field("values", &Physical::Values, kSet)
                            .Field("path", &Physical::Path, kPresent)
                            .Field("width", &Physical::Width, kSet)
                            .Field("lanes", &Physical::Lanes, kSet)
                            .Field("surfaces", &Physical::Surfaces, kSet)
                            .Field("sensors", &Physical::Sensors, kSet)
                            .Field("blades", &Physical::Blades, kSet)
                            .Field("diverters", &Physical::Diverters, kSet)
                            .Field("loaders", &Physical::Loaders, kSet)
                            .Field("removers", &Physical::Removers, kSet)
                            .Field("operator", &Physical::Operator, kSet)
                            .Field("accumulating", &Physical::Accumulating, kSet)
                            .Field("designations", &Physical::Designations, kSet);
  return f;
}

const json::Fields<Port>& Port::JSONFields() {
  // Only cutFirst is left out when unset.
  static const auto f = json::Fields<Port>("Port")
                            .Field("id", &Port::ID)
                            .Field("dir", &Port::Dir)
                            .Field("at", &Port::At)
                            .Field("down", &Port::Down)
                            .Field("up", &Port::Up)
                            .Field("cutFirst", &Port::CutFirst, kSet);
  return f;
}

const json::Fields<Style>& Style::JSONFields() {
  // color and lift are left out when unset, so a style may carry only its when.
  static const auto f = json::Fields<Style>("Style")
                            .Field("when", &Style::When)
                            .Field("color", &Style::Color, kSet)
                            .Field("lift", &Style::Lift, kSet);
  return f;
}

const json::Fields<Shape3D>& Shape3D::JSONFields() {
  // size holds formulas, so an element such as {} is refused by Formula::FromJSON. Position
  // members appear whenever present, so a 0 offset or z is kept.
  static const auto f = json::Fields<Shape3D>("Shape3D")
                            .Field("kind", &Shape3D::Kind)
                            .Field("name", &Shape3D::Name, kSet)
                            .Field("repeat", &Shape3D::Repeat, kPresent)
                            .Field("at", &Shape3D::At, kPresent)
                            .Field("from", &Shape3D::From, kPresent)
                            .Field("to", &Shape3D::To, kPresent)
                            .Field("offset", &Shape3D::Offset, kPresent)
                            .Field("z", &Shape3D::Z, kPresent)
                            .Field("size", &Shape3D::Size, kSet)
                            .Field("width", &Shape3D::Width, kPresent)
                            .Field("height", &Shape3D::Height, kPresent)
                            .Field("radius", &Shape3D::Radius, kPresent)
                            .Field("axis", &Shape3D::Axis, kSet)
                            .Field("points", &Shape3D::Points, kSet)
                            .Field("color", &Shape3D::Color)
                            .Field("lod", &Shape3D::Lod, kSet)
                            .Field("style", &Shape3D::Style, kSet);
  return f;
}

const json::Fields<Shapes>& Shapes::JSONFields() {
  // shapes3d is always written, so a shapes object without it shows "shapes3d":null. conveyZ
  // appears whenever present, even at 0.
  static const auto f = json::Fields<Shapes>("Shapes")
                            .Field("format", &Shapes::Format)
                            .Field("conveyZ", &Shapes::ConveyZ, kPresent)
                            .Field("shapes3d", &Shapes::Shapes3D)
                            .Field("shapes2d", &Shapes::Shapes2D, kSet);
  return f;
}

const json::Fields<Package>& Package::JSONFields() {
  // requires and migration are always written, as null when absent. files uses kWhenFilled, so an
  // empty "files":{} is left out and gives the same checksum as no files. checksum appears
  // whenever set, which lets ComputeChecksum drop it by resetting the optional.
  static const auto f = json::Fields<Package>("Package")
                            .Field("format", &Package::Format)
                            .Field("kind", &Package::Kind)
                            .Field("name", &Package::Name)
                            .Field("id", &Package::ID)
                            .Field("version", &Package::Version)
                            .Field("description", &Package::Description)
                            .Field("requires", &Package::Requires)
                            .Field("control", &Package::Control, kPresent)
                            .Field("external", &Package::External, kPresent)
                            .Field("common", &Package::Common, kPresent)
                            .Field("comm", &Package::Comm, kSet)
                            .Field("physical", &Package::Physical, kPresent)
                            .Field("ports", &Package::Ports, kSet)
                            .Field("shapes", &Package::Shapes, kPresent)
                            .Field("monitor", &Package::Monitor, kPresent)
                            .Field("palette", &Package::Palette, kPresent)
                            .Field("migration", &Package::Migration)
                            .Field("files", &Package::Files, Rule::kWhenFilled)
                            .Field("checksum", &Package::Checksum, kPresent);
  return f;
}

// ---- operations ----

base::Result<Package> Decode(std::string_view data) {
  // The size is checked before any parsing. A text of exactly kMaxManifestBytes (4194304) decodes;
  // one byte more is refused.
  if (data.size() > kMaxManifestBytes) {
    return base::Fail(base::Errorf("package larger than %d bytes", kMaxManifestBytes));
  }
  Package p;
  base::Status st = json::Decode(data, p);
  if (!st) {
    // Trailing data after the object gets its own message, without the reader's detail. Every
    // other read error is wrapped after the "decode package: " prefix.
    const json::ReadError* re = st.error().As<json::ReadError>();
    if (re != nullptr && re->kind == json::ErrorKind::kTrailingData) {
      return base::Fail(base::Errorf("decode package: trailing data after the JSON object"));
    }
    return base::Fail(base::Errorf("decode package: %w", st.error()));
  }
  // The free-form "shapes2d" objects hold their numbers as 64-bit floats.
  if (p.Shapes) {
    // Each value of each free-form object is normalised in place. The tests show 1.50 becoming 1.5
    // and 1e2 becoming 100 in the canonical text.
    for (auto& obj : p.Shapes->Shapes2D) {
      for (auto& [key, value] : obj) {
        if (base::Status n = json::NormalizeNumbers(value); !n) {
          return base::Fail(base::Errorf("decode package: %w", n.error()));
        }
      }
    }
  }
  return p;
}

// The canonical text follows the description rules, with keys sorted by bytes, so key order, white
// space and number spelling in the input do not change it.
base::Result<std::string> Canonical(const Package& p) { return json::CanonicalOf(p); }

base::Result<std::string> Encode(const Package& p) { return Canonical(p); }

// The copy leaves the caller's checksum untouched. Resetting it keeps the checksum member out of
// the hashed text, so a manifest hashes the same before and after its checksum is filled in.
base::Result<std::string> ComputeChecksum(const Package& p) {
  Package copy = p;
  copy.Checksum.reset();
  auto text = Canonical(copy);
  if (!text) return base::Fail(text.error());
  return base::Sha256Hex(*text);
}

// Checks run in order: presence, then algorithm, then content. The last is an exact string
// comparison, so an upper-case hex value of the right sum is still reported as a mismatch.
base::Status VerifyChecksum(const Package& p) {
  if (!p.Checksum) return base::Fail(base::Errorf("%s: missing checksum", p.Name));
  if (p.Checksum->Alg != "sha256") {
    return base::Fail(
        base::Errorf("%s: unsupported checksum algorithm %q", p.Name, p.Checksum->Alg));
  }
  auto sum = ComputeChecksum(p);
  if (!sum) return base::Fail(sum.error());
  if (*sum != p.Checksum->Value) {
    return base::Fail(
        base::Errorf("%s: checksum mismatch (content changed after packing?)", p.Name));
  }
  return {};
}

}  // namespace norv::norvpkg
