/*
 * Builds the io-list.csv text as fixed 11-cell rows, each written by AppendRow through
 * AppendCSVField so every row has exactly as many fields as the header. The panel rows come from
 * LineIOs, the comm rows from b.Comm, and the device rows from each PLC component's Model through
 * one lambda that fills the data type from the component's IOVars and the designation from the
 * device reference. Instance and description cells pass through Defused, and designation cells
 * take CellID or Ident forms of the ID.
 */
#include "stexport/iolist.h"

#include <array>
#include <optional>
#include <vector>

#include "base/floatfmt.h"
#include "base/format.h"
#include "layout/designation.h"
#include "layout/layout.h"
#include "norvpkg/manifest.h"
#include "stexport/program.h"

namespace norv::stexport {
namespace {

using Row = std::array<std::string, 11>;

// The order here must match the cell order of every Row built below.
constexpr std::string_view kHeader[11] = {"instance",    "designation", "fb_type",    "io_variable",
                                          "fb_variable", "direction",   "data_type",  "device",
                                          "position_mm", "lane",        "description"};

bool IsUnicodeSpace(uint32_t r) {
  return (r >= 0x09 && r <= 0x0D) || r == 0x20 || r == 0x85 || r == 0xA0 || r == 0x1680 ||
         (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 || r == 0x202F || r == 0x205F ||
         r == 0x3000;
}

bool NeedsQuotes(std::string_view f) {
  if (f.empty()) return false;
  if (f.find_first_of(",\"\r\n") != std::string_view::npos) return true;
  // Only the first decoded rune is tested, so " X" is quoted but "X " is not; the emptiness check
  // above keeps an empty field from being decoded.
  if (IsUnicodeSpace(base::DecodeUTF8(f).rune)) return true;
  return f == "\\.";
}

// A cell that a spreadsheet could take for a formula gets a leading apostrophe.
std::string Defused(std::string_view s) {
  // Only the first byte counts: "-X" becomes "'-X", while "X-" stays as it is.
  if (!s.empty() &&
      (s[0] == '=' || s[0] == '+' || s[0] == '-' || s[0] == '@' || s[0] == '\t' || s[0] == '\r')) {
    return "'" + std::string(s);
  }
  return std::string(s);
}

// The instance ID as it stands inside a designation cell.
std::string CellID(std::string_view id) {
  // An ID that fails IsValidID appears in Ident form, so the designation cell stays free of
  // quotes, commas and comment marks.
  return layout::IsValidID(id) ? std::string(id) : Ident(id);
}

void AppendRow(std::string& out, const Row& r) {
  for (size_t i = 0; i < r.size(); i++) {
    if (i > 0) out += ',';
    AppendCSVField(out, r[i]);
  }
  out += '\n';
}

// For example, lane ID "L" with element 3 gives "L[3]".
std::string LaneText(const layout::Lane& l) { return base::Sprintf("%s[%d]", l.ID, l.Elem); }

}  // namespace

std::string Num(double x) { return base::FormatPlain(x); }

void AppendCSVField(std::string& out, std::string_view field) {
  if (!NeedsQuotes(field)) {
    out += field;
    return;
  }
  out += '"';
  // Each quote is doubled inside the quotes: a"b is written as "a""b".
  for (char c : field) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

std::string IOList(const layout::Built& b) {
  std::string out;
  Row header;
  for (size_t i = 0; i < header.size(); i++) header[i] = kHeader[i];
  AppendRow(out, header);

  // The panel rows appear only when LineCommon holds, matching the program that declares these
  // variables.
  if (LineCommon(b)) {
    for (const LineIO& io : LineIOs()) {
      AppendRow(out,
                Row{"L1", std::string(io.designation), "PRG_Line", std::string(io.name), "",
                    std::string(io.direction), "BOOL", "line", "", "", Defused(io.description)});
    }
  }

  for (const layout::CommLink& l : b.Comm) {
    const layout::Comp& c = b.Comps[l.Comp];
    const layout::System& sys = b.Systems[l.Sys];
    // An empty fb_type cell stands for a component or system without a package or FB.
    std::string fb = c.Pkg != nullptr && c.Pkg->FB != nullptr ? c.Pkg->FB->Name : "";
    std::string sys_name = sys.Pkg != nullptr && sys.Pkg->Pkg != nullptr ? sys.Pkg->Pkg->Name : "";
    std::string d = "comm link to " + sys.Inst.ID + " (" + sys_name + "), not hardware I/O";
    std::string code = "=L1-" + CellID(c.Inst.ID);
    AppendRow(out, Row{Defused(c.Inst.ID), code, fb, CommVar(b, l, "Req"), l.Port->Out, "comm-out",
                       VarType(c, l.Port->Out), "comm", "", "", Defused(d)});
    AppendRow(out, Row{Defused(c.Inst.ID), code, fb, CommVar(b, l, "Order"), l.Port->In, "comm-in",
                       VarType(c, l.Port->In), "comm", "", "", Defused(d)});
  }

  for (int i : PLCComps(b)) {
    const layout::Comp& c = b.Comps[i];
    std::vector<IOVar> vars = IOVars(c);
    std::string fb = c.Pkg->FB != nullptr ? c.Pkg->FB->Name : "";
    auto row = [&](const std::string& binding, std::string_view dir, std::string_view device,
                   std::string pos, std::string lane) {
      if (binding.empty() || norvpkg::IsXL(binding).first) return;
      std::string typ = "BOOL";
      // A binding not found among the IOVars keeps the BOOL default.
      for (const IOVar& v : vars) {
        if (v.path == binding) {
          typ = v.typ;
          break;
        }
      }
      layout::DeviceRef r = layout::RefOf(c, binding);
      std::string code;
      if (r.ok) {
        code = r.code;
        // Only a code built from the raw designation is rewritten, with the ID part replaced by
        // its Ident form; codes of any other shape, such as location codes, are kept.
        if (!layout::IsValidID(c.Inst.ID) && code == layout::Designation(c) + "-" + r.ref) {
          code = "=L1-" + Ident(c.Inst.ID) + "-" + r.ref;
        }
      }
      AppendRow(
          out, Row{Defused(c.Inst.ID), code, fb, IOName(c, binding), binding, std::string(dir), typ,
                   std::string(device), std::move(pos), std::move(lane), Defused(r.label)});
    };
    const layout::Model& m = c.Model;
    for (const layout::Sensor& s : m.Sensors) {
      // Lane numbers are 1-based, so lane 2 of a 3-lane model reads m.Lanes[1]; an in-range lane
      // gives the lane cell and no position, and lane 0 or an out-of-range lane gives the position
      // from At instead.
      if (s.Lane > 0 && static_cast<size_t>(s.Lane) <= m.Lanes.size()) {
        row(s.Input, "input", s.Kind, "", LaneText(m.Lanes[s.Lane - 1]));
      } else {
        row(s.Input, "input", s.Kind, Num(s.At), "");
      }
    }
    for (const layout::Operator& o : m.Operators) row(o.Input, "input", o.Kind, "", "");
    for (const layout::Lane& l : m.Lanes) {
      // Each lane gives its drive row before its diverter row, and both carry the lane's position
      // and lane text.
      row(l.DriveBy, "output", "laneDrive", Num(l.At), LaneText(l));
      row(l.PushBy, "output", "diverter", Num(l.At), LaneText(l));
    }
    for (const layout::Surface& s : m.Surfaces) row(s.DriveBy, "output", "surfaceDrive", "", "");
    for (const layout::Blade& bl : m.Blades)
      row(bl.RaisedBy, "output", "stopBlade", Num(bl.At), "");
    for (const layout::Loader& l : m.Loaders) row(l.SpawnOn, "output", "loader", Num(l.At), "");
    for (const layout::Remover& r : m.Removers) {
      row(r.RemoveOn, "output", "remover", Num(r.At), "");
    }
  }
  return out;
}

}  // namespace norv::stexport
