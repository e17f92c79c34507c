// The generated line program PRG_Line.st and the names it shares with the I/O list.
//
// PRG_Line instantiates the control function block of every PLC component (a component whose
// package has a control section) with its resolved parameters, and calls the instances in
// the line's task order. Around each call it copies the handshake structures across the
// component's links in both directions, feeds the line's common input structure, exchanges
// the comm-link structures with variables standing for the outside system, and maps every
// sensor, operator device and actuator binding onto a variable of an I/O image; finally it
// drives the line's alarm lamp from the components' fault outputs. The line is always "L1".
//
// Every name written into the program is reduced by Ident, and instance IDs in comments lose
// the characters that could end a comment or break the file, so no instance ID can change
// what the program says. Whether the reduced names are distinct and valid is checked by
// Export (stexport/export.h), not here: Program never fails.
//
// Everything here depends only on its arguments and constant tables.
#ifndef NORV_STEXPORT_PROGRAM_H_
#define NORV_STEXPORT_PROGRAM_H_

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "layout/build.h"

namespace norv::stexport {

// The text reduced to an ST identifier: every character other than an ASCII letter, digit
// or underscore becomes one underscore (a multi-byte character counts as one), runs of
// underscores become one, leading and trailing underscores go. "ST-2.a" gives "ST_2_a",
// "__x__" gives "x". The result may be empty or begin with a digit.
std::string Ident(std::string_view s);

// The indices of the PLC components of the line, in layout order.
std::vector<int> PLCComps(const layout::Built& b);

// The instance name of a component: "fb" + Ident(instance ID).
std::string FBName(const layout::Comp& c);

// The variable of a comm link in PRG_Line: Ident("L1_" + system ID + "_" + instance ID + "_" +
// suffix), suffix "Req" (component to system) or "Order" (system to component).
std::string CommVar(const layout::Built& b, const layout::CommLink& l, std::string_view suffix);

// The I/O image variable of one binding of a component: Ident of its designation's tag when
// it has one (L1_ST1_BG1), else Ident(instance ID + "_" + path) with "[" and "." as "_" and
// "]" dropped (ST1_bReset, BF1_abZoneEye_2).
std::string IOName(const layout::Comp& c, std::string_view path);

// One I/O image variable of a component.
struct IOVar {
  std::string name;    // IOName of the binding
  std::string path;    // the binding: a control FB variable, maybe indexed
  std::string typ;     // its ST type text; "BOOL" when the path does not resolve
  bool input = false;  // sensor and operator inputs; false for actuator outputs
};

// The I/O image variables of a component, from its expanded model: sensor inputs, operator
// inputs, per lane its drive and then its pusher, surface drives, blades, loaders, removers.
// Empty and "xl." bindings are skipped, and so is a path taken before (the first keeps its
// direction).
std::vector<IOVar> IOVars(const layout::Comp& c);

// The line's common interface, when any PLC component has one.
struct Common {
  std::string inVar;                 // "stCommonL1"
  std::string inType;                // the type of the first such component's common input
  std::vector<std::string> members;  // that structure's field names, in declaration order
  std::vector<std::string> outs;     // per such component: FBName + "." + Out + ".bFault"
};
std::optional<Common> LineCommon(const layout::Built& b);

// The two operator-panel signals of the line; they exist when the line has a common
// interface.
struct LineIO {
  std::string_view name;
  std::string_view designation;
  std::string_view description;
  std::string_view direction;
};
std::span<const LineIO> LineIOs();

// An ST literal for a parameter value of the type text typ (compared exactly): TRUE/FALSE
// for BOOL (or is_bool), T#<ms>MS for TIME, the shortest round-trip text with ".0" added when
// it has no point or exponent for REAL and LREAL (500.0, 2.0261008e+07), WORD#n and DWORD#n,
// else the integer, or the shortest text when the value has a fraction.
std::string Literal(std::string_view typ, bool is_bool, double v);

// The type text of a variable of the component's control FB, found ignoring case (BOOL,
// STRING[20], ARRAY[0..3] OF BOOL, ST_WcsOrder_V1); empty when there is none.
std::string VarType(const layout::Comp& c, std::string_view name);

// The text of PRG_Line.st.
std::string Program(const layout::Built& b);

}  // namespace norv::stexport

#endif  // NORV_STEXPORT_PROGRAM_H_
