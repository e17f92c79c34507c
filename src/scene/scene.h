// The scene: the static description of one built line for the 3D view. For every component
// it gives what to draw (groups of parts shared by all instances that look alike), where the
// instance stands, its sensors, blades, ports, operator devices and designated devices, and
// the offsets of its sensor, actuator and style bits in every frame (scene/frame.h); for the
// line the links, the task order, the load type's appearance and the bounds of the plan.
//
//   auto scene = scene::Build(*sim);          // a freshly made simulator of a built line
//   auto text = base::json::Encode(*scene, base::json::kCompact);
//
// Coordinates: parts, sensors and blades are in the instance frame (x along the path from
// the entry, y across it, mirrored already for a flipped instance: the view places them by
// the instance's X, Y and Rot and must not mirror again) and rounded to 0.1 mm / 0.1 degree;
// instance positions, ports, links and bounds are world coordinates, copied as they are.
//
// Invariant: instance i is component i of the built layout and of the simulator; bit k of an
// instance's sensors is character Sen + k of a frame's "sen" text, and likewise for
// actuators (Act) and styles (Sty); SenN, ActN and StyN are the totals.
//
// A Scene is never changed after Build; it keeps no pointer into a simulator (style
// references are offsets read through the simulator's instances), so it may outlive the
// simulator it was made from, but frames are only meaningful for a simulator of the same
// built line.
#ifndef NORV_SCENE_SCENE_H_
#define NORV_SCENE_SCENE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json_record.h"
#include "sim/sim.h"
#include "st/access.h"

namespace norv::scene {

// A point of an outline or polyline. JSON: [x, y].
struct XY {
  double X = 0;
  double Y = 0;

  base::Status FromJSON(const base::json::Value& v);
  void ToJSON(base::json::Writer& w) const;
  friend bool operator==(const XY&, const XY&) = default;
};

// A view-state rule of a part. JSON keys: bind, color, lift (left out when 0).
struct PartStyle {
  int Bind = 0;  // -2 alarm, -1 selected, else the style bit within the instance's range
  std::string Color;
  double Lift = 0;

  static const base::json::Fields<PartStyle>& JSONFields();
  friend bool operator==(const PartStyle&, const PartStyle&) = default;
};

// One drawable part. JSON keys: kind, name (left out when empty), color, x, y, z, yaw, size,
// radius, height, axis, poly, left, right, lod, style, rep (all but kind, color, x, y and z
// left out when empty or 0).
struct Part {
  std::string Kind;  // "box", "cylinder", "prism", "band"
  std::string Name;
  std::string Color;
  double X = 0;
  double Y = 0;
  double Z = 0;
  double Yaw = 0;
  std::vector<double> Size;  // a box: along, across, height
  double Radius = 0;
  double Height = 0;
  std::string Axis;
  std::vector<XY> Poly;
  std::vector<XY> Left;
  std::vector<XY> Right;
  double Lod = 0;
  std::vector<PartStyle> Style;
  int Rep = 0;  // 1 + the repetition index; 0 without repeat

  static const base::json::Fields<Part>& JSONFields();
  friend bool operator==(const Part&, const Part&) = default;
};

// Distinct part lists. JSON keys: type, parts.
struct Group {
  std::string Type;
  std::vector<Part> Parts;

  static const base::json::Fields<Group>& JSONFields();
};

// A sensor or a blade in the instance frame. JSON keys: kind, x, y, yaw, slot, var, ref
// (left out when empty), label (Name; left out when empty), reach (left out when 0).
struct Device {
  std::string Kind;
  double X = 0;
  double Y = 0;
  double Yaw = 0;
  int Slot = 0;
  std::string Var;
  std::string Ref;
  std::string Name;
  double Reach = 0;

  static const base::json::Fields<Device>& JSONFields();
};

// A positioned port, world coordinates. JSON keys: id, dir, type, elem, x, y, h, linked.
struct PortView {
  std::string ID;
  std::string Dir;
  std::string Type;
  int Elem = 0;
  double X = 0;
  double Y = 0;
  int H = 0;
  bool Linked = false;

  static const base::json::Fields<PortView>& JSONFields();
};

// An operator device. JSON keys: index, kind, label, input, initial.
struct OpView {
  int Index = 0;
  std::string Kind;
  std::string Label;
  std::string Input;
  bool Initial = false;

  static const base::json::Fields<OpView>& JSONFields();
};

// A designated device. JSON keys: ref, code, label, var, fbVar, tag (left out when empty),
// type, src, idx, shape (left out when empty), rep (left out when 0).
struct DevView {
  std::string Ref;   // the full designation, as =L1-ST2-BG1
  std::string Code;  // the device reference, as BG1
  std::string Label;
  std::string Var;
  std::string FBVar;
  std::string Tag;
  std::string Type;
  std::string Src;  // "sen", "act", "sty", or "" for operator devices
  int Idx = 0;
  std::string Shape;
  int64_t Rep = 0;

  static const base::json::Fields<DevView>& JSONFields();
};

// One placed component. JSON keys: id, type, pkg, label, color, group, x, y, rot, flip,
// length, resizable, flippable, conveyZ, sen, act, sty, binds, sensors, blades, ports, ops,
// actNames (null when empty), designation, devices; flip, resizable and flippable are left
// out when false; the other lists are [] when empty.
struct Inst {
  std::string ID;
  std::string Type;
  std::string Pkg;
  std::string Label;
  std::string Color;
  int Group = 0;
  double X = 0;
  double Y = 0;
  int64_t Rot = 0;
  bool Flip = false;
  double Length = 0;
  bool Resizable = false;
  bool Flippable = false;
  double ConveyZ = 750;
  int Sen = 0;
  int Act = 0;
  int Sty = 0;
  std::vector<std::string> Binds;
  std::vector<Device> Sensors;
  std::vector<Device> Blades;
  std::vector<PortView> Ports;
  std::vector<OpView> Ops;
  std::vector<std::string> ActNames;
  std::string Designation;
  std::vector<DevView> Devices;

  static const base::json::Fields<Inst>& JSONFields();
};

// A link, at the world position of its out-port. JSON keys: from, out, to, in, x, y.
struct LinkView {
  std::string From;
  std::string Out;
  std::string To;
  std::string In;
  double X = 0;
  double Y = 0;

  static const base::json::Fields<LinkView>& JSONFields();
};

// The line's load type. JSON keys: pkg, label, length, width, height, parts.
struct LoadView {
  std::string Pkg;
  std::string Label;
  double Length = 0;
  double Width = 0;
  double Height = 0;
  std::vector<Part> Parts;  // in the load's own frame

  static const base::json::Fields<LoadView>& JSONFields();
};

// A style bit: a BOOL of the component's control block, or of its external logic (xl).
struct styRef {
  st::Ref Ref;
  bool xl = false;
};

// One watched monitor event of a component, for the frame's active lists.
struct eventRef {
  st::Ref Ref;
  std::string Name;
  bool Rise = true;
};

// JSON keys: groups (null when empty), instances (null when empty), links, errors, order,
// load, bounds, senN, actN, styN. binds, conv and events are not written.
struct Scene {
  std::vector<Group> Groups;
  std::vector<Inst> Instances;
  std::vector<LinkView> Links;
  std::vector<std::string> Errors;
  std::vector<std::string> Order;
  LoadView Load;
  std::vector<double> Bounds;  // min X, min Y, max X, max Y
  int SenN = 0;
  int ActN = 0;
  int StyN = 0;

  // Per instance: its style references in bit order, its conveying height, its monitor
  // events in the package's order.
  std::vector<std::vector<styRef>> binds;
  std::vector<double> conv;
  std::vector<std::vector<eventRef>> events;

  static const base::json::Fields<Scene>& JSONFields();
};

// The reply of GET /api/scene. JSON keys: rev, scene (null without one).
struct SceneMsg {
  int64_t Rev = 0;
  std::shared_ptr<const scene::Scene> Scene;

  static const base::json::Fields<SceneMsg>& JSONFields();
};

// The scene of the simulator's built line. Errors (nothing is made):
//   "instance %s: %w"     a component's conveying-height formula (its error unchanged), one
//                         of its shapes ("shape %d: %w", counted from 0 in the manifest), a
//                         style binding ("style %s: no FB", "style %s: %w", "style %s: not
//                         a BOOL"), or its bit counts disagreeing with the simulator's slots
//   "load %s shape %d: %w"  a shape of the load package
// The evaluator's own errors are in scene/shape.h.
base::Result<Scene> Build(const sim::Sim& s);

}  // namespace norv::scene

#endif  // NORV_SCENE_SCENE_H_
