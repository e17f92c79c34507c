// The I/O list io-list.csv: one row per signal the line program exchanges with the outside
// world, for the electrical design. Columns: instance, designation, fb_type, io_variable,
// fb_variable, direction, data_type, device, position_mm, lane, description. Rows: the
// header; the line's two panel signals when the line has a common interface; two rows per
// comm link; then per PLC component in layout order one row per device binding (sensors,
// operator devices, per lane its drive and its diverter, surfaces, blades, loaders,
// removers), without removing repeats; empty and "xl." bindings give no row.
//
// The file is CSV with line feeds (RFC 4180 quoting: a field holding a comma, a double quote,
// CR or LF, beginning with a white-space character, or exactly "\." is quoted, quotes doubled;
// empty fields are never quoted). Instance IDs are not restricted, so cells are kept from
// reading as spreadsheet formulas where that costs nothing: an instance or description cell
// beginning with "=", "+", "-", "@", tab or CR gets a leading "'", and a designation cell
// carries an instance ID that is not a plain identifier in its Ident form. Designations
// themselves begin with "=" (as E-CAD tools expect): open the file in a spreadsheet as text.
#ifndef NORV_STEXPORT_IOLIST_H_
#define NORV_STEXPORT_IOLIST_H_

#include <string>
#include <string_view>

#include "layout/build.h"

namespace norv::stexport {

// The bytes of io-list.csv.
std::string IOList(const layout::Built& b);

// A position in mm: the shortest text that reads back as the same number, never with an
// exponent (150, 2.5, 0.1, 1000000); -0 gives "-0".
std::string Num(double x);

// Appends one CSV field, quoted where it must be.
void AppendCSVField(std::string& out, std::string_view field);

}  // namespace norv::stexport

#endif  // NORV_STEXPORT_IOLIST_H_
