// The JSON descriptions of the scene's records and of the frame's and table's.
#include <vector>

#include "base/json_record.h"
#include "scene/frame.h"
#include "scene/scene.h"

namespace norv::scene {

namespace json = base::json;
using json::Rule;

// Reads any JSON list of numbers first, then refuses every length but two; for example [1, 2, 3]
// fails with the message below. A decode failure is returned unchanged, and X and Y are left as
// they were whenever a Fail is returned.
base::Status XY::FromJSON(const json::Value& v) {
  std::vector<double> pair;
  if (auto st = json::DecodeValue(v, pair); !st) return st;
  if (pair.size() != 2) return base::Fail("a point is a list of two numbers");
  X = pair[0];
  Y = pair[1];
  return {};
}

// Writes the point as a two-item list [X, Y], the form FromJSON reads back.
void XY::ToJSON(json::Writer& w) const {
  w.BeginArray();
  w.Double(X);
  w.Double(Y);
  w.EndArray();
}

// The table is built by a function-local static on the first call; the language runs that
// initialisation once even if several threads call at the same moment, and the returned reference
// stays valid for the whole run.
const json::Fields<PartStyle>& PartStyle::JSONFields() {
  static const auto f = json::Fields<PartStyle>("PartStyle")
                            .Field("bind", &PartStyle::Bind)
                            .Field("color", &PartStyle::Color)
                            .Field("lift", &PartStyle::Lift, Rule::kWhenSet);
  return f;
}

// The JSON keys equal the member names in lower case. Only kind, color, x, y and z are free of a
// rule; each other field is marked Rule::kWhenSet.
const json::Fields<Part>& Part::JSONFields() {
  static const auto f = json::Fields<Part>("Part")
                            .Field("kind", &Part::Kind)
                            .Field("name", &Part::Name, Rule::kWhenSet)
                            .Field("color", &Part::Color)
                            .Field("x", &Part::X)
                            .Field("y", &Part::Y)
                            .Field("z", &Part::Z)
                            .Field("yaw", &Part::Yaw, Rule::kWhenSet)
                            .Field("size", &Part::Size, Rule::kWhenSet)
                            .Field("radius", &Part::Radius, Rule::kWhenSet)
                            .Field("height", &Part::Height, Rule::kWhenSet)
                            .Field("axis", &Part::Axis, Rule::kWhenSet)
                            .Field("poly", &Part::Poly, Rule::kWhenSet)
                            .Field("left", &Part::Left, Rule::kWhenSet)
                            .Field("right", &Part::Right, Rule::kWhenSet)
                            .Field("lod", &Part::Lod, Rule::kWhenSet)
                            .Field("style", &Part::Style, Rule::kWhenSet)
                            .Field("rep", &Part::Rep, Rule::kWhenSet);
  return f;
}

// Only two keys, type and parts; Scene lists Group records under its "groups" key.
const json::Fields<Group>& Group::JSONFields() {
  static const auto f =
      json::Fields<Group>("Group").Field("type", &Group::Type).Field("parts", &Group::Parts);
  return f;
}

// The JSON key "label" is bound to the member Name, so a rename on either side must keep this
// pairing.
const json::Fields<Device>& Device::JSONFields() {
  static const auto f = json::Fields<Device>("Device")
                            .Field("kind", &Device::Kind)
                            .Field("x", &Device::X)
                            .Field("y", &Device::Y)
                            .Field("yaw", &Device::Yaw)
                            .Field("slot", &Device::Slot)
                            .Field("var", &Device::Var)
                            .Field("ref", &Device::Ref, Rule::kWhenSet)
                            .Field("label", &Device::Name, Rule::kWhenSet)
                            .Field("reach", &Device::Reach, Rule::kWhenSet);
  return f;
}

// Every field is bound without a rule, unlike most other tables in this file.
const json::Fields<PortView>& PortView::JSONFields() {
  static const auto f = json::Fields<PortView>("PortView")
                            .Field("id", &PortView::ID)
                            .Field("dir", &PortView::Dir)
                            .Field("type", &PortView::Type)
                            .Field("elem", &PortView::Elem)
                            .Field("x", &PortView::X)
                            .Field("y", &PortView::Y)
                            .Field("h", &PortView::H)
                            .Field("linked", &PortView::Linked);
  return f;
}

const json::Fields<OpView>& OpView::JSONFields() {
  static const auto f = json::Fields<OpView>("OpView")
                            .Field("index", &OpView::Index)
                            .Field("kind", &OpView::Kind)
                            .Field("label", &OpView::Label)
                            .Field("input", &OpView::Input)
                            .Field("initial", &OpView::Initial);
  return f;
}

// Here "fbVar" maps to FBVar, and tag, shape and rep are the fields marked Rule::kWhenSet.
const json::Fields<DevView>& DevView::JSONFields() {
  static const auto f = json::Fields<DevView>("DevView")
                            .Field("ref", &DevView::Ref)
                            .Field("code", &DevView::Code)
                            .Field("label", &DevView::Label)
                            .Field("var", &DevView::Var)
                            .Field("fbVar", &DevView::FBVar)
                            .Field("tag", &DevView::Tag, Rule::kWhenSet)
                            .Field("type", &DevView::Type)
                            .Field("src", &DevView::Src)
                            .Field("idx", &DevView::Idx)
                            .Field("shape", &DevView::Shape, Rule::kWhenSet)
                            .Field("rep", &DevView::Rep, Rule::kWhenSet);
  return f;
}

// Inst's list of devices and its lists of ports and ops are its own records: DevView, PortView and
// OpView. actNames alone carries Rule::kNullIfEmpty, while flip, resizable and flippable carry
// Rule::kWhenSet.
const json::Fields<Inst>& Inst::JSONFields() {
  static const auto f = json::Fields<Inst>("Inst")
                            .Field("id", &Inst::ID)
                            .Field("type", &Inst::Type)
                            .Field("pkg", &Inst::Pkg)
                            .Field("label", &Inst::Label)
                            .Field("color", &Inst::Color)
                            .Field("group", &Inst::Group)
                            .Field("x", &Inst::X)
                            .Field("y", &Inst::Y)
                            .Field("rot", &Inst::Rot)
                            .Field("flip", &Inst::Flip, Rule::kWhenSet)
                            .Field("length", &Inst::Length)
                            .Field("resizable", &Inst::Resizable, Rule::kWhenSet)
                            .Field("flippable", &Inst::Flippable, Rule::kWhenSet)
                            .Field("conveyZ", &Inst::ConveyZ)
                            .Field("sen", &Inst::Sen)
                            .Field("act", &Inst::Act)
                            .Field("sty", &Inst::Sty)
                            .Field("binds", &Inst::Binds)
                            .Field("sensors", &Inst::Sensors)
                            .Field("blades", &Inst::Blades)
                            .Field("ports", &Inst::Ports)
                            .Field("ops", &Inst::Ops)
                            .Field("actNames", &Inst::ActNames, Rule::kNullIfEmpty)
                            .Field("designation", &Inst::Designation)
                            .Field("devices", &Inst::Devices);
  return f;
}

// A link names its two instances (from, to), the ports on each (out, in) and its x and y lists.
const json::Fields<LinkView>& LinkView::JSONFields() {
  static const auto f = json::Fields<LinkView>("LinkView")
                            .Field("from", &LinkView::From)
                            .Field("out", &LinkView::Out)
                            .Field("to", &LinkView::To)
                            .Field("in", &LinkView::In)
                            .Field("x", &LinkView::X)
                            .Field("y", &LinkView::Y);
  return f;
}

// Describes the load shape that Scene's "load" key holds; Framer compares each load's length
// against Length from this record.
const json::Fields<LoadView>& LoadView::JSONFields() {
  static const auto f = json::Fields<LoadView>("LoadView")
                            .Field("pkg", &LoadView::Pkg)
                            .Field("label", &LoadView::Label)
                            .Field("length", &LoadView::Length)
                            .Field("width", &LoadView::Width)
                            .Field("height", &LoadView::Height)
                            .Field("parts", &LoadView::Parts);
  return f;
}

// The members conv, binds and events, which Framer reads, have no entry here and are therefore
// neither written to nor read from JSON. senN, actN and styN feed Framer's buffer size estimate.
const json::Fields<Scene>& Scene::JSONFields() {
  static const auto f = json::Fields<Scene>("Scene")
                            .Field("groups", &Scene::Groups, Rule::kNullIfEmpty)
                            .Field("instances", &Scene::Instances, Rule::kNullIfEmpty)
                            .Field("links", &Scene::Links)
                            .Field("errors", &Scene::Errors)
                            .Field("order", &Scene::Order)
                            .Field("load", &Scene::Load)
                            .Field("bounds", &Scene::Bounds)
                            .Field("senN", &Scene::SenN)
                            .Field("actN", &Scene::ActN)
                            .Field("styN", &Scene::StyN);
  return f;
}

// Pairs a Scene with a revision number under "rev".
const json::Fields<SceneMsg>& SceneMsg::JSONFields() {
  static const auto f = json::Fields<SceneMsg>("SceneMsg")
                            .Field("rev", &SceneMsg::Rev)
                            .Field("scene", &SceneMsg::Scene);
  return f;
}

// MakeFrame decodes Framer's own text through this table, so these keys must match the ones
// Framer::write emits. "lens" is absent from that text unless some load's length differs from the
// scene's, and "fault" is absent unless the simulator has a fault.
const json::Fields<Frame>& Frame::JSONFields() {
  static const auto f = json::Fields<Frame>("Frame")
                            .Field("scan", &Frame::Scan)
                            .Field("t", &Frame::T)
                            .Field("loads", &Frame::Loads)
                            .Field("lens", &Frame::Lens, Rule::kWhenPresent)
                            .Field("sen", &Frame::Sen)
                            .Field("act", &Frame::Act)
                            .Field("sty", &Frame::Sty)
                            .Field("active", &Frame::Active)
                            .Field("ops", &Frame::Ops)
                            .Field("fault", &Frame::Fault, Rule::kWhenSet);
  return f;
}

// Lists the fields that Table fills for each component; "active" is the list of event names Table
// gathers.
const json::Fields<Row>& Row::JSONFields() {
  static const auto f = json::Fields<Row>("Row")
                            .Field("id", &Row::ID)
                            .Field("aboard", &Row::Aboard)
                            .Field("passed", &Row::Passed)
                            .Field("removed", &Row::Removed)
                            .Field("driven", &Row::Driven)
                            .Field("stalled", &Row::Stalled)
                            .Field("active", &Row::Active, Rule::kWhenSet);
  return f;
}

}  // namespace norv::scene
