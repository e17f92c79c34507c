// The build: a Layout (layout/layout.h) and a catalog turned into a Built line. One Comp per
// instance, in layout order (component index = instance index), with resolved parameters, the
// expanded physical model, positioned ports; the line's one load type; port links; the task
// order with the links it cut; the systems and their comm links.
//
// A Built is never changed after Build returns it and is shared (simulator, scene, export)
// as std::shared_ptr<const Built>. It holds the compiled packages it uses (they belong to the
// catalog and are shared), so the pointers into them (PortRef::Port, CommLink::Port) stay
// valid as long as the Built lives.
//
// Build reads the catalog and the layout only and keeps no state between calls: several
// threads may build at once; callers must not change the inputs meanwhile. Every module table
// (quarter turns, integer kinds, the ID check) is constant.
#ifndef NORV_LAYOUT_BUILD_H_
#define NORV_LAYOUT_BUILD_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/rounding.h"
#include "catalog/catalog.h"
#include "layout/layout.h"
#include "norvpkg/compiled.h"
#include "norvpkg/manifest.h"

namespace norv::layout {

// ---- rounding and geometry helpers (shared with edits and snapping) ----

// floor(x + 0.5): halves go up. Every rounding of the layout uses it.
inline double jsRound(double x) { return base::JsRound(x); }
// jsRound(v * 1000) / 1000: a position to 0.001 mm (-0 becomes +0).
double r3(double v);
// Any finite angle into [0, 360): fmod(fmod(a, 360) + 360, 360).
double normDeg(double a);
// jsRound(normDeg(h)) modulo 360: a whole heading 0..359 (359.6 gives 0).
int roundHeading(double h);
// The nearest quarter turn of any rotation, in 0..359: 45 -> 90, 44 -> 0, -46 -> 270.
int64_t normRot(int64_t rot);
// The distance of two port positions; ports within kLinkDistance link.
double PortDistance(double x1, double y1, double x2, double y2);
inline constexpr double kLinkDistance = 5;
// Instance coordinates beyond this (mm, either sign) are refused by the build.
inline constexpr double kMaxCoordinate = 1e12;

// ---- parameters ----

// Name -> number, looked up by any text (heterogeneous).
using PhysMap = std::map<std::string, double, std::less<>>;

// One resolved function-block parameter.
struct ParamValue {
  std::string Var;   // the function-block variable
  double Value = 0;  // in the variable's units: TIME in ms, BOOL 1 or 0
  bool IsBool = false;
};

// The line's one load type.
struct LoadType {
  std::shared_ptr<const norvpkg::Compiled> Pkg;
  PhysMap Params;     // resolved physical parameters and named values
  double Length = 0;  // mm, positive
  double Width = 0;   // mm, positive
};

// ---- the expanded physical model ----
// Positions are mm along the path from the component's start. Bindings are variable paths of
// the control FB, or of the external-logic FB with the prefix "xl.".

struct Lane {
  std::string ID;
  int Elem = 0;         // repetition index, 0 without repeat
  bool Divert = false;  // kind "divert"; otherwise a merge lane
  double At = 0;
  double Len = 0;
  double Tol = 0;
  double Side = 0;  // +1 right of travel, -1 left, after mirroring
  std::string DriveBy;
  std::string PushBy;  // the diverter pushing onto this lane, if any
};

struct Surface {
  double Lo = 0;  // -inf for an open start
  double Hi = 0;  // +inf for an open end
  std::string DriveBy;
};

struct Sensor {
  std::string Kind;  // "photoEye", "idScanner", "zone", "portEye"
  double At = 0;
  double To = 0;
  int Lane = 0;  // portEye: 1-based index into Model::Lanes; else 0
  std::string Input;
};

struct Blade {
  double At = 0;
  std::string RaisedBy;
};

struct Diverter {
  int Lane = 0;  // 1-based index into Model::Lanes
  std::string PushBy;
};

struct Loader {
  double At = 0;
  std::string SpawnOn;
  std::string Load;   // load package name
  double Length = 0;  // positive, or 0 when the manifest gives none
};

struct Remover {
  double At = 0;
  std::string RemoveOn;
};

struct Operator {
  std::string Kind;
  std::string Input;
  bool Initial = false;
  std::string Label;
};

// A point on a path with its heading in degrees.
struct PathPose {
  double X = 0;
  double Y = 0;
  double H = 0;
};

struct Point {
  double X = 0;
  double Y = 0;
};

// A component's physical model as plain numbers and resolved bindings. Holds infinities
// (Surface bounds): never written as JSON.
struct Model {
  double Length = 0;  // mm, positive
  bool Arc = false;
  double Radius = 0;
  double Sign = 0;   // arcs: +1 or -1, the turning side; 0 for a line
  double Speed = 0;  // the one belt speed, mm/s; 0 without lanes and surfaces
  double Width = 0;
  std::vector<layout::Lane> Lanes;
  std::vector<layout::Surface> Surfaces;
  std::vector<layout::Sensor> Sensors;
  std::vector<layout::Blade> Blades;
  std::vector<layout::Diverter> Diverters;
  std::vector<layout::Loader> Loaders;
  std::vector<layout::Remover> Removers;
  std::vector<layout::Operator> Operators;
  bool Accum = false;

  // The point at distance s along the path in the component's own frame (start at the
  // origin, travelling along +x) and the heading there.
  PathPose PathPoint(double s) const;
};

// ---- ports and links ----

// One positioned port of a built component.
struct PortRef {
  const norvpkg::Port* Port = nullptr;  // the package's port (never null in a Built)
  std::string Type;                     // "downType|upType"; empty when unknown
  int Lane = 0;   // lane ports: 1-based index into Model::Lanes; 0 for entry and exit
  int Elem = -1;  // lane ports: repetition index; -1 for entry and exit
  double X = 0;
  double Y = 0;
  int H = 0;  // heading 0..359, the direction of travel through the port
  bool Linked = false;
  int Link = -1;  // index into Built::Links of the link through this port; -1 when unlinked

  // The port's down or up variable, with "[Elem]" appended for lane elements.
  std::string DownVar() const;
  std::string UpVar() const;
};

struct Link {
  int From = 0;      // component index
  int FromPort = 0;  // index into that component's Out
  int To = 0;
  int ToPort = 0;  // index into that component's In
};

// ---- components ----

struct Comp {
  // The layout instance with the normalised parameter map and Rot a quarter turn.
  Instance Inst;
  std::shared_ptr<const norvpkg::Compiled> Pkg;
  // "loadLength", "loadWidth", physical parameters, named values, "pathLength".
  PhysMap Phys;
  std::vector<ParamValue> Params;   // one per control parameter, manifest order
  std::vector<ParamValue> XParams;  // one per external parameter, manifest order
  layout::Model Model;
  std::vector<PortRef> In;   // entry port first, then lane in-ports
  std::vector<PortRef> Out;  // lane out-ports first, exit port last
  int Comm = -1;             // index into Built::Comm of its comm link; -1 when not served

  // A local point turned by the instance's quarter turn (exact) and moved to its X, Y.
  Point ToWorld(double x, double y) const;
};

// ---- systems ----

struct System {
  SystemInst Inst;  // Params replaced by the normalised map of its external parameters
  std::shared_ptr<const norvpkg::Compiled> Pkg;
  std::vector<ParamValue> XParams;  // one per external parameter, manifest order
};

// One component served by one system.
struct CommLink {
  int Sys = 0;                              // index into Built::Systems
  int Slot = 0;                             // position in the system's serves list
  int Comp = 0;                             // index into Built::Comps
  const norvpkg::CommPort* Port = nullptr;  // the component package's comm port
};

// ---- the built line ----

struct Built {
  std::vector<layout::Comp> Comps;
  LoadType Load;
  std::vector<layout::Link> Links;    // in the order they were made
  std::vector<std::string> Errors;    // non-fatal: port type mismatches
  std::vector<int> Order;             // every component once, downstream before upstream
  std::vector<std::string> CutEdges;  // "from:port->to"
  std::vector<layout::System> Systems;
  std::vector<CommLink> Comm;  // by system, then serves order

  // The first component whose instance ID is id, or -1.
  int Index(std::string_view id) const;
  // The link leaving component i's out-port j (entering in-port j), or null; constant time
  // (a port links at most once).
  const layout::Link* OutLink(int i, int j) const;
  const layout::Link* InLink(int i, int j) const;
  // The comm link of component i (a component is served at most once), or null; constant time.
  const CommLink* CommOf(int i) const;
};

// Builds the line. The first failure ends it and nothing is returned; port type mismatches
// are only recorded in Errors.
base::Result<std::shared_ptr<const Built>> Build(const catalog::Catalog& cat, const Layout& l);

// The line's load type for these components (packages and instances filled) and overrides.
base::Result<LoadType> lineLoad(const catalog::Catalog& cat, const std::vector<Comp>& comps,
                                const LoadOverrides& loads);

// One external-logic parameter for a change at run time: name is the parameter's field
// name (or its name); value the new value. inst gives only the ID (and type) for messages.
base::Result<ParamValue> ExternalParam(const norvpkg::Compiled& pkg, const Instance& inst,
                                       std::string_view name, const norvpkg::Value& value,
                                       const LoadType& load);

}  // namespace norv::layout

#endif  // NORV_LAYOUT_BUILD_H_
