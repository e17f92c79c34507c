/*
 * Turns a built layout into the text of the ST line program. Program gathers the PLC components
 * with PLCComps, the shared common interface with LineCommon and each component's I/O bindings
 * with IOVars. It then writes the declarations: the instances with parameter initialisers from
 * Literal and VarType, the common variables, the I/O image and the comm-link variables. After them
 * comes one statement block per component in b.Order. Every generated name goes through Ident, by
 * way of FBName, IOName or CommVar. The I/O lists are computed once in the declaration pass and
 * reused in the call pass, so declared and assigned variables always match.
 */
#include "stexport/program.h"

#include <cmath>
#include <cstdint>
#include <set>
#include <utility>

#include "base/floatfmt.h"
#include "base/format.h"
#include "layout/designation.h"
#include "norvpkg/manifest.h"
#include "st/access.h"

namespace norv::stexport {
namespace {

// The two operator-panel signals, declared only when the line has a common interface. Their names
// are repeated as text elsewhere: the BRESET source below is "L1_CP1_SJ1", and Program writes the
// lamp as "%s_CP1_PF1" with "L1". Renaming one of these entries means renaming those too.
constexpr LineIO kLineIO[] = {
    {"L1_CP1_SJ1", "=L1+CP1-SJ1", "line reset pushbutton (operator panel)", "input"},
    {"L1_CP1_PF1", "=L1+CP1-PF1",
     "line alarm lamp, flashes while a component reports a fault (operator panel)", "output"},
};

// The sources of the common input members PRG_Line assigns, by upper-case member name.
struct MemberSource {
  std::string_view key;
  std::string_view text;
};
// Matched against Upper(member name), so a member "bReset" finds "BRESET" and gets "L1_CP1_SJ1".
// nScan rises by one per 20 ms scan. "(nScan MOD 50) < 25" is TRUE for 25 of every 50 scans, which
// is 0.5 s on and 0.5 s off, or 1 Hz. "(nScan MOD 25) < 13" is TRUE for 13 of every 25 scans, a
// 0.5 s period. A member with no entry here gets no assignment at all.
constexpr MemberSource kMemberSources[] = {
    {"BRESET", "L1_CP1_SJ1"},
    {"BCLK1HZ", "(nScan MOD 50) < 25"},
    {"BCLK2HZ", "(nScan MOD 25) < 13"},
    {"BESTOPOK", "TRUE (* no e-stop circuit modelled yet *)"},
    {"NMODE", "1 (* automatic; no mode switch modelled yet *)"},
};

// ASCII only. Every byte of a multi-byte UTF-8 character fails this test, and Ident's run
// collapsing then turns the whole character into a single underscore.
bool IsIdentChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// Changes ASCII letters only. Other bytes, including UTF-8 sequences, pass through unchanged, so
// the comparison with kMemberSources keys works for ASCII member names.
std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// An integral double as decimal digits: through int64 inside its range, else the exact
// decimal value of the double.
std::string IntegerText(double x) {
  // The bounds are -2^63 (inclusive) and 2^63 (exclusive), both exact as doubles, so the cast to
  // int64 stays in range. NaN fails both comparisons. NaN, infinities and values such as 1e20 take
  // the FormatFixed path, which gives "+Inf" or "100000000000000000000".
  if (x >= -9223372036854775808.0 && x < 9223372036854775808.0) {
    return std::to_string(static_cast<int64_t>(x));
  }
  return base::FormatFixed(x, 0);
}

// An instance ID as it may stand inside a comment: "*", control characters, DEL and bytes that
// are not UTF-8 become "_", so the comment cannot end early.
std::string CommentText(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += (c < 0x20 || c == 0x7f || c == '*') ? '_' : static_cast<char>(c);
      i++;
      continue;
    }
    base::DecodedRune r = base::DecodeUTF8(s.substr(i));
    // A one-byte result of U+FFFD marks an invalid or truncated sequence, and it becomes one "_".
    // A genuine U+FFFD is three bytes long, so it is copied through unchanged.
    if (r.rune == 0xFFFD && r.size == 1) {
      out += '_';
    } else {
      out += s.substr(i, static_cast<size_t>(r.size));
    }
    i += static_cast<size_t>(r.size);
  }
  return out;
}

// This test defines a PLC component. A null package or package pointer counts as having no control
// section.
bool HasControl(const layout::Comp& c) {
  return c.Pkg != nullptr && c.Pkg->Pkg != nullptr && c.Pkg->Pkg->Control.has_value();
}

// Points into the component's package. Null when there is no package or no common section.
const norvpkg::Common* CommonOf(const layout::Comp& c) {
  if (c.Pkg == nullptr || c.Pkg->Pkg == nullptr || !c.Pkg->Pkg->Common) return nullptr;
  return &*c.Pkg->Pkg->Common;
}

// Empty when the component has no control FB. The instance is then declared with an empty type
// text.
std::string FBTypeName(const layout::Comp& c) {
  return c.Pkg != nullptr && c.Pkg->FB != nullptr ? c.Pkg->FB->Name : std::string();
}

}  // namespace

std::string Ident(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    char x = IsIdentChar(c) ? c : '_';
    // Skips an underscore, whether it was replaced or was already one, when it would lead the
    // output or follow another underscore. "__x__" keeps nothing until "x", then keeps one "_".
    if (x == '_' && (out.empty() || out.back() == '_')) continue;
    out += x;
  }
  // Run collapsing leaves at most one trailing underscore, so a single pop_back is enough. For
  // "__x__" this gives "x".
  if (!out.empty() && out.back() == '_') out.pop_back();
  return out;
}

// Returned as int indices into b.Comps. Both Program's declaration pass and LineCommon iterate in
// this order.
std::vector<int> PLCComps(const layout::Built& b) {
  std::vector<int> out;
  for (size_t i = 0; i < b.Comps.size(); i++) {
    if (HasControl(b.Comps[i])) out.push_back(static_cast<int>(i));
  }
  return out;
}

std::string FBName(const layout::Comp& c) { return "fb" + Ident(c.Inst.ID); }

// An out-of-range system or component index adds no ID. The doubled underscore this leaves is
// collapsed by Ident: "L1_" + "" + "_" + "SRT1" + "_Req" gives "L1_SRT1_Req".
std::string CommVar(const layout::Built& b, const layout::CommLink& l, std::string_view suffix) {
  std::string s = "L1_";
  if (l.Sys >= 0 && static_cast<size_t>(l.Sys) < b.Systems.size()) s += b.Systems[l.Sys].Inst.ID;
  s += '_';
  if (l.Comp >= 0 && static_cast<size_t>(l.Comp) < b.Comps.size()) s += b.Comps[l.Comp].Inst.ID;
  s += '_';
  s += suffix;
  return Ident(s);
}

// The designation tag comes first. Otherwise the name is built from the instance ID and the path:
// "SRT1" with "astDropOut[1].bReq" gives "SRT1_astDropOut_1_bReq", because "[" and "." become "_"
// and "]" is dropped.
std::string IOName(const layout::Comp& c, std::string_view path) {
  layout::DeviceRef r = layout::RefOf(c, path);
  if (r.ok) return Ident(r.tag);
  std::string s = c.Inst.ID + "_";
  for (char ch : path) {
    if (ch == '[' || ch == '.') {
      s += '_';
    } else if (ch != ']') {
      s += ch;
    }
  }
  return Ident(s);
}

// The seen set holds binding paths, not names. Two different paths can still reduce to the same
// IOName; Program's declared set then declares that name once.
std::vector<IOVar> IOVars(const layout::Comp& c) {
  std::vector<IOVar> out;
  std::set<std::string, std::less<>> seen;
  const st::FBType* fb = c.Pkg != nullptr ? c.Pkg->FB : nullptr;
  auto add = [&](const std::string& path, bool input) {
    if (path.empty() || norvpkg::IsXL(path).first) return;
    // Inputs are added before outputs. When a path is bound both as a sensor and as an actuator,
    // its first occurrence keeps the input direction.
    if (!seen.insert(path).second) return;
    IOVar v;
    v.name = IOName(c, path);
    v.path = path;
    v.typ = "BOOL";
    if (fb != nullptr) {
      auto ref = fb->Lookup(path);
      // The type text is taken from the control FB's variable at this path. "BOOL" stays when the
      // FB or the path is unknown.
      if (ref && ref->Type != nullptr) v.typ = ref->Type->String();
    }
    v.input = input;
    out.push_back(std::move(v));
  };
  const layout::Model& m = c.Model;
  for (const layout::Sensor& s : m.Sensors) add(s.Input, true);
  for (const layout::Operator& o : m.Operators) add(o.Input, true);
  for (const layout::Lane& l : m.Lanes) {
    add(l.DriveBy, false);
    add(l.PushBy, false);
  }
  for (const layout::Surface& s : m.Surfaces) add(s.DriveBy, false);
  for (const layout::Blade& bl : m.Blades) add(bl.RaisedBy, false);
  for (const layout::Loader& l : m.Loaders) add(l.SpawnOn, false);
  for (const layout::Remover& r : m.Removers) add(r.RemoveOn, false);
  return out;
}

// Only the first PLC component with a common section sets inType and members. Every such
// component, including that first one, adds one entry to outs, so outs is never empty when the
// result is set.
std::optional<Common> LineCommon(const layout::Built& b) {
  std::optional<Common> out;
  for (int i : PLCComps(b)) {
    const layout::Comp& c = b.Comps[i];
    const norvpkg::Common* com = CommonOf(c);
    if (com == nullptr) continue;
    if (!out) {
      out.emplace();
      out->inVar = "stCommonL1";
      const st::Var* v = c.Pkg->FB != nullptr ? c.Pkg->FB->Var(com->In) : nullptr;
      // When the first component's common input variable or its type cannot be resolved, inType
      // and members stay empty. Later components are not used to fill them.
      if (v != nullptr && v->Type != nullptr) {
        out->inType = v->Type->Name;
        for (const st::Field& f : v->Type->Fields) out->members.push_back(f.Name);
      }
    }
    out->outs.push_back(FBName(c) + "." + com->Out + ".bFault");
  }
  return out;
}

std::span<const LineIO> LineIOs() { return kLineIO; }

std::string Literal(std::string_view typ, bool is_bool, double v) {
  // Any nonzero value, including NaN, gives "TRUE".
  if (is_bool || typ == "BOOL") return v != 0 ? "TRUE" : "FALSE";
  // The value is truncated toward zero: 2500.9 gives "T#2500MS", and -1.5 gives "T#-1MS".
  if (typ == "TIME") return "T#" + IntegerText(std::trunc(v)) + "MS";
  if (typ == "REAL" || typ == "LREAL") {
    std::string s = base::FormatShort(v);
    // Keeps the literal a real: 500 formats as "500" and becomes "500.0". "2.0261008e+07" already
    // has a point and is left as is.
    if (s.find_first_of(".eE") == std::string::npos) s += ".0";
    return s;
  }
  if (typ == "WORD" || typ == "DWORD") return std::string(typ) + "#" + IntegerText(std::trunc(v));
  // Integral values, including infinities and -0.0, go through IntegerText. -0.0 in a DINT casts
  // to 0 and gives "0". Only values with a fraction, such as 2.5, use FormatShort.
  if (v == std::trunc(v)) return IntegerText(v);
  return base::FormatShort(v);
}

// Returns an empty string when the component has no FB or the variable has no resolved type, so a
// declaration built from it has an empty type.
std::string VarType(const layout::Comp& c, std::string_view name) {
  if (c.Pkg == nullptr || c.Pkg->FB == nullptr) return {};
  const st::Var* v = c.Pkg->FB->Var(name);
  if (v == nullptr || v->Type == nullptr) return {};
  return v->Type->String();
}

// Builds the whole program in one string. The line lambda appends one line plus a newline.
std::string Program(const layout::Built& b) {
  std::vector<int> plc = PLCComps(b);
  std::optional<Common> common = LineCommon(b);
  std::string out;
  auto line = [&out](std::string_view s) {
    out += s;
    out += '\n';
  };

  line(
      "(* PRG_Line: generated by NORV from the layout. Instances with their parameters, then "
      "the task in");
  line(
      "   the simulated order: one port-struct copy per link and direction, the I/O image, "
      "the call. *)");
  line("PROGRAM PRG_Line");
  line("VAR");
  // One instance per PLC component, in layout order. A parameter "tRun" of type TIME with value
  // 2500 is written as " := (tRun := T#2500MS)" after the FB type.
  for (int i : plc) {
    const layout::Comp& c = b.Comps[i];
    std::string init;
    if (!c.Params.empty()) {
      init = " := (";
      for (size_t k = 0; k < c.Params.size(); k++) {
        const layout::ParamValue& p = c.Params[k];
        if (k > 0) init += ", ";
        init += p.Var + " := " + Literal(VarType(c, p.Var), p.IsBool, p.Value);
      }
      init += ")";
    }
    line(base::Sprintf("    %s : %s%s;", FBName(c), FBTypeName(c), init));
  }
  if (common) {
    line(
        "    nScan : UDINT;                  (* scans since start: the line's flash clocks "
        "(20 ms task) *)");
    line(
        base::Sprintf("    %s : %s;     (* common interface, line to components (single "
                      "writer: this program) *)",
                      common->inVar, common->inType));
    line(
        "    bLineFault : BOOL;              (* any component reports a fault (common "
        "interface out) *)");
  }
  line("END_VAR");
  line("VAR (* I/O image, see io-list.csv: sensor and operator inputs, actuator outputs *)");
  std::set<std::string, std::less<>> declared;
  if (common) {
    // The panel signals are declared first and added to declared. A component binding whose IOName
    // equals one of them, such as a reset input designated as the panel button, is then not
    // declared a second time.
    for (const LineIO& io : kLineIO) {
      line(base::Sprintf("    %s : BOOL;              (* %s *)", io.name, io.description));
      declared.emplace(io.name);
    }
  }
  // Sized by all components so the call loop can index it by component index. Entries for non-PLC
  // components stay empty.
  std::vector<std::vector<IOVar>> io(b.Comps.size());
  for (int i : plc) {
    io[i] = IOVars(b.Comps[i]);
    for (const IOVar& v : io[i]) {
      // Declared once per distinct name. Components that name the same device share one image
      // variable.
      if (declared.insert(v.name).second) line(base::Sprintf("    %s : %s;", v.name, v.typ));
    }
  }
  line("END_VAR");
  if (!b.Comm.empty()) {
    line(
        "VAR (* comm links to outside systems: to be connected to the real system (e.g. the "
        "WCS link) *)");
    // Req takes the type of the FB's port output variable, and Order the type of its port input
    // variable. This matches the assignment directions in the call section.
    for (const layout::CommLink& l : b.Comm) {
      const layout::Comp& c = b.Comps[l.Comp];
      line(base::Sprintf("    %s : %s;", CommVar(b, l, "Req"), VarType(c, l.Port->Out)));
      line(base::Sprintf("    %s : %s;", CommVar(b, l, "Order"), VarType(c, l.Port->In)));
    }
    line("END_VAR");
  }
  if (common) {
    line("");
    line(base::Sprintf("(* line =%s: common interface in (%s) *)", "L1", common->inType));
    // This increment drives the clock expressions in kMemberSources. It runs once per program
    // scan, before any component is called.
    line("nScan := nScan + 1;");
    // Members are emitted in the structure's declaration order. Members without a source, such as
    // bStart and bStop in the test line, are left unassigned here.
    for (const std::string& m : common->members) {
      std::string key = Upper(m);
      for (const MemberSource& s : kMemberSources) {
        if (s.key == key) line(base::Sprintf("%s.%s := %s;", common->inVar, m, s.text));
      }
    }
  }
  // Task order comes from b.Order, not from layout order. Indices that are out of range or that
  // name components without control are skipped.
  for (int i : b.Order) {
    if (i < 0 || static_cast<size_t>(i) >= b.Comps.size() || !HasControl(b.Comps[i])) continue;
    const layout::Comp& c = b.Comps[i];
    std::string f = FBName(c);
    line("");
    line(base::Sprintf("(* %s : %s *)", CommentText(c.Inst.ID), FBTypeName(c)));
    // Each component copies its inbound handshake values just before its own call. It therefore
    // sees this scan's values from neighbours called earlier in b.Order, and the previous scan's
    // values from those called later.
    for (size_t j = 0; j < c.In.size(); j++) {
      const layout::Link* l = b.InLink(i, static_cast<int>(j));
      if (l == nullptr) continue;
      const layout::Comp& from = b.Comps[l->From];
      line(base::Sprintf("%s.%s := %s.%s;", f, c.In[j].DownVar(), FBName(from),
                         from.Out[l->FromPort].DownVar()));
    }
    // Upstream-directed values flow the other way: this component's output port takes the UpVar of
    // the linked input port on the downstream component.
    for (size_t j = 0; j < c.Out.size(); j++) {
      const layout::Link* l = b.OutLink(i, static_cast<int>(j));
      if (l == nullptr) continue;
      const layout::Comp& to = b.Comps[l->To];
      line(base::Sprintf("%s.%s := %s.%s;", f, c.Out[j].UpVar(), FBName(to),
                         to.In[l->ToPort].UpVar()));
    }
    const norvpkg::Common* com = CommonOf(c);
    // Written only when the component has a common section and the line has a common interface.
    // The latter always holds once the former does.
    if (com != nullptr && common) line(base::Sprintf("%s.%s := %s;", f, com->In, common->inVar));
    const layout::CommLink* cl = b.CommOf(i);
    if (cl != nullptr)
      line(base::Sprintf("%s.%s := %s;", f, cl->Port->In, CommVar(b, *cl, "Order")));
    // Inputs are written before the call and outputs read after it, so actuator variables always
    // reflect this scan's call.
    for (const IOVar& v : io[i]) {
      if (v.input) line(base::Sprintf("%s.%s := %s;", f, v.path, v.name));
    }
    line(base::Sprintf("%s();", f));
    for (const IOVar& v : io[i]) {
      if (!v.input) line(base::Sprintf("%s := %s.%s;", v.name, f, v.path));
    }
    if (cl != nullptr)
      line(base::Sprintf("%s := %s.%s;", CommVar(b, *cl, "Req"), f, cl->Port->Out));
  }
  if (common) {
    line("");
    line(base::Sprintf("(* line =%s: common interface out -> the line's alarm lamp *)", "L1"));
    std::string fault = "bLineFault := ";
    // Joined with a line break and "OR". Three sources give "bLineFault := a", then "    OR b",
    // then "    OR c;".
    for (size_t k = 0; k < common->outs.size(); k++) {
      if (k > 0) fault += "\n    OR ";
      fault += common->outs[k];
    }
    fault += ";";
    line(fault);
    // The lamp follows the 1 Hz clock member only while bLineFault is set, so it flashes on a
    // fault and is off otherwise.
    line(base::Sprintf("%s_CP1_PF1 := bLineFault AND %s.bClk1Hz;", "L1", common->inVar));
  }
  line("END_PROGRAM");
  return out;
}

}  // namespace norv::stexport
