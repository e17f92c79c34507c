/*
 * Turns the exported ST files into one PLCopen XML document, built as a string. PLCopen checks and
 * parses each ".st" file in rank order, then writes its types into one buffer and its POUs into
 * another, so every data type comes before every POU whatever the rank. The interface of each POU
 * is written from the parsed declarations. Its statement part, its declaration text and its
 * documentation are raw slices that POUParts cuts from the source, and each is wrapped by
 * PutXHTML. PutValue and ExprText walk nested trees with explicit stacks, so deep nesting costs
 * heap space rather than call depth.
 */
#include "stexport/plcopen.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "st/parser.h"

namespace norv::stexport {
namespace {

constexpr std::string_view kTC6 = "http://www.plcopen.org/xml/tc6_0201";
constexpr std::string_view kXHTML = "http://www.w3.org/1999/xhtml";
// The vendor extension that carries a POU's declaration part as plain text.
constexpr std::string_view kPlainText =
    "http://www.3s-software.com/plcopenxml/interfaceasplaintext";

// Type names written as empty elements of their own name. PutType compares them against the
// upper-cased name, so "bool" and "Bool" both become <BOOL/>.
constexpr std::array<std::string_view, 19> kElementary = {
    "BOOL", "BYTE",  "WORD",  "DWORD", "LWORD", "SINT", "INT",  "DINT", "LINT", "USINT",
    "UINT", "UDINT", "ULINT", "REAL",  "LREAL", "TIME", "DATE", "DT",   "TOD"};

// ASCII letters only; every other byte, including the bytes of multi-byte UTF-8, is copied
// unchanged.
std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// ASCII case folding only, with no allocation; views of different lengths are never equal, so
// "F_X" and "F_XY" differ.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

// Carriage return counts as space, so in a CRLF file the line "END_VAR\r\n" still has END_VAR as
// its first word.
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The first two white-space-separated words of a line (empty when missing) and whether there
// are at least two.
struct Words {
  std::string_view first, second;
  int count = 0;
};

// Scanning stops after the second word, and later words are never looked at. For "FUNCTION F_X:
// INT" the result is "FUNCTION", "F_X:" and count 2; for "FUNCTION F_X:INT" the second word is
// "F_X:INT".
Words FirstWords(std::string_view line) {
  Words w;
  size_t i = 0;
  while (w.count < 2) {
    while (i < line.size() && IsSpace(line[i])) i++;
    if (i == line.size()) break;
    size_t start = i;
    while (i < line.size() && !IsSpace(line[i])) i++;
    (w.count == 0 ? w.first : w.second) = line.substr(start, i - start);
    w.count++;
  }
  return w;
}

// The XHTML wrapping of a text: one CDATA section that no "]]>" inside can end early.
void PutXHTML(std::string& out, std::string_view text) {
  // Each "]]>" inside the text is split across two sections: "]]" ends the first section and ">"
  // starts the next, so a reader joins them back to the same text. For example, "a]]>b" becomes
  // "<![CDATA[a]]]]><![CDATA[>b]]>".
  out += "<xhtml xmlns=\"";
  out += kXHTML;
  out += "\"><![CDATA[";
  for (size_t i = 0;;) {
    size_t j = text.find("]]>", i);
    if (j == std::string_view::npos) {
      out += text.substr(i);
      break;
    }
    out += text.substr(i, j - i);
    out += "]]]]><![CDATA[>";
    // Skips the three bytes of the "]]>" that were just written in split form.
    i = j + 3;
  }
  out += "]]></xhtml>";
}

// The single quote is left as is, because every attribute this file writes is in double quotes.
void PutAttr(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
}

// The first byte offset of line `line` (from 1) of text; the text's end when it has fewer.
size_t LineStart(std::string_view text, int32_t line) {
  size_t pos = 0;
  for (int32_t l = 1; l < line; l++) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) return text.size();
    pos = nl + 1;
  }
  return pos;
}

// Whether the text is valid UTF-8 holding only characters XML 1.0 allows; else the line of
// the first offending character.
bool XMLClean(std::string_view text, int& line) {
  // Only line feeds advance the line count, so a lone carriage return does not start a new line in
  // error messages. ASCII bytes below 0x20, other than tab, line feed and carriage return, are
  // rejected; 0x7F passes.
  line = 1;
  for (size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
      if (c == '\n') line++;
      i++;
      continue;
    }
    base::DecodedRune r = base::DecodeUTF8(text.substr(i));
    // A one-byte U+FFFD is taken as a byte that does not start valid UTF-8, while a U+FFFD written
    // out in the text is three bytes long and passes.
    if (r.rune == 0xFFFD && r.size == 1) return false;  // not UTF-8
    // These two code points are outside the characters XML 1.0 allows.
    if (r.rune == 0xFFFE || r.rune == 0xFFFF) return false;
    i += static_cast<size_t>(r.size);
  }
  return true;
}

// ST string escapes for a decoded string literal, so that the text reads back as the same
// characters and holds no line break or control byte.
void PutSTString(std::string& out, std::string_view s) {
  // Example: the characters a, $, b, ', c and a line feed become 'a$$b$'c$N'. A bell byte becomes
  // $07, and bytes from 0x80 upward are copied raw.
  out += '\'';
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '$':
        out += "$$";
        break;
      case '\'':
        out += "$'";
        break;
      case '\n':
        out += "$N";
        break;
      case '\t':
        out += "$T";
        break;
      case '\r':
        out += "$R";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += base::Sprintf("$%02X", c);
        } else {
          out += ch;
        }
    }
  }
  out += '\'';
}

void PutType(std::string& out, const st::TypeRef* t) {
  // Each array level opens array, dimension and baseType before the element type and is closed
  // afterwards, innermost first. ARRAY[1..3] OF ARRAY[0..1] OF INT gives <array><dimension
  // lower="1" upper="3"/><baseType><array><dimension lower="0"
  // upper="1"/><baseType><INT/></baseType></array></baseType></array>. A null type writes nothing.
  int arrays = 0;
  while (t != nullptr && t->IsArray) {
    out += base::Sprintf("<array><dimension lower=\"%d\" upper=\"%d\"/><baseType>", t->Lo, t->Hi);
    arrays++;
    t = t->Of;
  }
  if (t != nullptr) {
    std::string up = Upper(t->Name);
    bool elementary = false;
    for (std::string_view e : kElementary) elementary = elementary || up == e;
    if (elementary) {
      out += '<';
      out += up;
      out += "/>";
    } else if (up == "STRING") {
      // A STRING with no length, or with a length below 1, is written as a plain <string/>.
      if (t->HasStrLen && t->StrLen >= 1) {
        out += base::Sprintf("<string length=\"%d\"/>", t->StrLen);
      } else {
        out += "<string/>";
      }
    } else {
      // A derived type keeps the name's own case, not the upper-cased form used in the comparison
      // above.
      out += "<derived name=\"";
      PutAttr(out, t->Name);
      out += "\"/>";
    }
  }
  for (int i = 0; i < arrays; i++) out += "</baseType></array>";
}

// An initial value; nested initialisers are walked with an explicit stack.
void PutValue(std::string& out, const st::Init* init) {
  // An item is either a node to write or, when init is null, closing text to copy. Children are
  // pushed in reverse, so they pop in source order. For {a := 1, b := 2} the output is
  // <structValue><value member="a"><simpleValue value="1"/></value><value
  // member="b">…</value></structValue>.
  struct Item {
    const st::Init* init;
    std::string text;
  };
  std::vector<Item> stack;
  stack.push_back({init, {}});
  while (!stack.empty()) {
    Item it = std::move(stack.back());
    stack.pop_back();
    if (it.init == nullptr) {
      out += it.text;
      continue;
    }
    if (const auto* e = it.init->As<st::ExprInit>()) {
      out += "<simpleValue value=\"";
      PutAttr(out, ExprText(e->X));
      out += "\"/>";
    } else if (const auto* s = it.init->As<st::StructInit>()) {
      out += "<structValue>";
      stack.push_back({nullptr, "</structValue>"});
      for (size_t i = s->Fields.size(); i-- > 0;) {
        stack.push_back({nullptr, "</value>"});
        stack.push_back({s->Fields[i].Init, {}});
        std::string open = "<value member=\"";
        PutAttr(open, s->Fields[i].Name);
        open += "\">";
        stack.push_back({nullptr, std::move(open)});
      }
    } else if (const auto* a = it.init->As<st::ArrayInit>()) {
      out += "<arrayValue>";
      stack.push_back({nullptr, "</arrayValue>"});
      for (size_t i = a->Elems.size(); i-- > 0;) {
        stack.push_back({nullptr, "</value>"});
        stack.push_back({a->Elems[i].Init, {}});
        stack.push_back(
            {nullptr, base::Sprintf("<value repetitionValue=\"%d\">", a->Elems[i].Count)});
      }
    }
  }
}

// Called once per declared name, so "a, b : INT := 1" gives two variables that share the same type
// and initial value.
void PutVariable(std::string& out, std::string_view name, const st::VarDecl& d) {
  out += "<variable name=\"";
  PutAttr(out, name);
  out += "\"><type>";
  PutType(out, d.Type);
  out += "</type>";
  if (d.Init != nullptr) {
    out += "<initialValue>";
    PutValue(out, d.Init);
    out += "</initialValue>";
  }
  out += "</variable>";
}

// An enum value gets a value attribute only when the source gave it one. Struct members expand per
// name, just like interface variables.
void PutDataType(std::string& out, const st::TypeDecl& t) {
  out += "      <dataType name=\"";
  PutAttr(out, t.Name);
  out += "\"><baseType>";
  if (t.IsEnum) {
    out += "<enum><values>";
    for (const st::EnumValue& v : t.Enum) {
      out += "<value name=\"";
      PutAttr(out, v.Name);
      out += '"';
      if (v.HasValue) out += base::Sprintf(" value=\"%d\"", v.Value);
      out += "/>";
    }
    out += "</values></enum>";
  } else {
    out += "<struct>";
    for (const st::VarDecl* d : t.Members) {
      for (std::string_view n : d->Names) PutVariable(out, n, *d);
    }
    out += "</struct>";
  }
  out += "</baseType></dataType>\n";
}

// The element of a variable block, or empty for a block the interface does not show.
std::string_view BlockElement(st::Section s) {
  switch (s) {
    case st::Section::Input:
      return "inputVars";
    case st::Section::Output:
      return "outputVars";
    case st::Section::Var:
    case st::Section::Constant:
      return "localVars";
    case st::Section::Temp:
      return "tempVars";
    case st::Section::Return:
      return {};
  }
  return {};
}

std::string_view POUType(st::POUKind k) {
  switch (k) {
    case st::POUFunctionBlock:
      return "functionBlock";
    case st::POUFunction:
      return "function";
    case st::POUProgram:
      return "program";
  }
  return "functionBlock";
}

// Empty text counts as all space, so a POU with nothing in front of its header gets no
// documentation element.
bool AllSpace(std::string_view s) {
  for (char c : s) {
    if (!IsSpace(c)) return false;
  }
  return true;
}

// The structured interface comes from the parsed declaration p, while body, plain-text declaration
// and documentation come from the raw slices in parts. Both describe the same POU only when parts
// was cut for p's own name.
void PutPOU(std::string& out, const st::POUDecl& p, const Parts& parts) {
  out += "      <pou name=\"";
  PutAttr(out, p.Name);
  out += "\" pouType=\"";
  out += POUType(p.Kind);
  out += "\">\n        <interface>\n";
  if (p.Kind == st::POUFunction && p.Ret != nullptr) {
    out += "          <returnType>";
    PutType(out, p.Ret);
    out += "</returnType>\n";
  }
  for (const st::VarBlock* b : p.Blocks) {
    std::string_view el = BlockElement(b->Section);
    if (el.empty()) continue;
    out += "          <";
    out += el;
    if (b->Section == st::Section::Constant) out += " constant=\"true\"";
    out += ">\n";
    for (const st::VarDecl* d : b->Decls) {
      for (std::string_view n : d->Names) {
        out += "            ";
        PutVariable(out, n, *d);
        out += '\n';
      }
    }
    out += "          </";
    out += el;
    out += ">\n";
  }
  out += "        </interface>\n        <body><ST>";
  PutXHTML(out, parts.body);
  out += "</ST></body>\n        <addData><data name=\"";
  out += kPlainText;
  out += "\" handleUnknown=\"implementation\"><InterfaceAsPlainText>";
  PutXHTML(out, parts.decl);
  out += "</InterfaceAsPlainText></data></addData>\n";
  if (!AllSpace(parts.head)) {
    out += "        <documentation>";
    PutXHTML(out, parts.head);
    out += "</documentation>\n";
  }
  out += "      </pou>\n";
}

}  // namespace

std::string Attr(std::string_view s) {
  std::string out;
  PutAttr(out, s);
  return out;
}

// The prefix tests run in this order so that "fb/F_Calc.st" gets rank 2 before the wider "fb/"
// test. "fb/FB_A.st" does not start with "fb/F_", so it falls to rank 3.
int FileRank(std::string_view path) {
  if (path.starts_with("types/")) return 0;
  if (path.starts_with("lib/")) return 1;
  if (path.starts_with("fb/F_")) return 2;
  if (path.starts_with("fb/")) return 3;
  return 4;
}

base::Result<Parts> POUParts(std::string_view text, std::string_view name, size_t from,
                             size_t head_from) {
  // Clamping keeps every slice inside the text. A from past the end scans nothing and fails, and
  // head_from is never after from.
  from = std::min(from, text.size());
  head_from = std::min(head_from, from);
  size_t start = std::string_view::npos;  // the header line's first byte
  size_t decl_end = 0;
  size_t end = std::string_view::npos;  // the end line's first byte
  for (size_t pos = from; pos < text.size();) {
    size_t nl = text.find('\n', pos);
    size_t next = nl == std::string_view::npos ? text.size() : nl + 1;
    std::string_view line = text.substr(pos, next - pos);
    Words w = FirstWords(line);
    if (start == std::string_view::npos) {
      if (w.count >= 2 &&
          (w.first == "FUNCTION_BLOCK" || w.first == "FUNCTION" || w.first == "PROGRAM")) {
        std::string_view second = w.second;
        if (second.ends_with(':')) second.remove_suffix(1);
        if (EqualFold(second, name)) {
          start = pos;
          // Until an END_VAR line is seen, the declaration part is the header line alone, as for
          // "FUNCTION F_X: INT" without any VAR block.
          decl_end = next;
        }
      }
    } else if (w.count >= 1 && w.first == "END_VAR") {
      // Each END_VAR line moves decl_end forward, so the last one before the end line wins. A
      // one-line "VAR x : INT; END_VAR" starts with VAR and stays in the body.
      decl_end = next;
    } else if (line.starts_with("END_FUNCTION") || line.starts_with("END_PROGRAM")) {
      end = pos;
      break;
    }
    pos = next;
  }
  if (start == std::string_view::npos || end == std::string_view::npos) {
    return base::Fail(base::Errorf("POU %s: header or END_ line not found", name));
  }
  Parts p;
  // The four slices are adjacent (head_from..start, start..decl_end, decl_end..end, end..text
  // end), so joined they give back the text from head_from.
  p.head = text.substr(head_from, start - head_from);
  p.decl = text.substr(start, decl_end - start);
  p.body = text.substr(decl_end, end - decl_end);
  p.tail = text.substr(end);
  return p;
}

// A node writes its leading piece straight to out and pushes the rest in reverse order. For (2 *
// 3) + 1, "(" is written, then the items ")", R, " ", "+", " " and L are pushed; L pops first and
// gives "((2 * 3) + 1)".
std::string ExprText(const st::Expr* root) {
  // Work items: a node to write, or (node null) a text to copy. The tree can be deep, so
  // the walk keeps its own stack.
  struct Item {
    const st::Expr* x;
    std::string_view text;
  };
  std::string out;
  std::vector<Item> stack;
  stack.push_back({root, {}});
  auto text = [&](std::string_view t) { stack.push_back({nullptr, t}); };
  auto node = [&](const st::Expr* x) { stack.push_back({x, {}}); };
  while (!stack.empty()) {
    Item it = stack.back();
    stack.pop_back();
    if (it.x == nullptr) {
      out += it.text;
      continue;
    }
    switch (it.x->NodeKind) {
      case st::ExprKind::Literal: {
        const auto* l = it.x->As<st::Literal>();
        if (l->Kind == st::LitString) {
          PutSTString(out, l->Text);
        } else if (l->Kind == st::LitTyped) {
          out += l->Prefix;
          out += '#';
          out += l->Text;
        } else {
          out += l->Text;
        }
        break;
      }
      case st::ExprKind::Ident:
        out += it.x->As<st::Ident>()->Name;
        break;
      case st::ExprKind::Member: {
        const auto* m = it.x->As<st::MemberExpr>();
        text(m->Name);
        text(".");
        // X is pushed last and so written first, followed by "." and the name, so a.b.c comes out
        // in order.
        node(m->X);
        break;
      }
      case st::ExprKind::Unary: {
        const auto* u = it.x->As<st::UnaryExpr>();
        out += u->Op;
        // Only minus is written without a space, giving "-5" but "NOT bReady".
        if (u->Op != "-") out += ' ';
        node(u->X);
        break;
      }
      case st::ExprKind::Binary: {
        const auto* b = it.x->As<st::BinaryExpr>();
        out += '(';
        text(")");
        node(b->R);
        text(" ");
        text(b->Op);
        text(" ");
        node(b->L);
        break;
      }
      case st::ExprKind::Index: {
        const auto* ix = it.x->As<st::IndexExpr>();
        text("]");
        node(ix->Index);
        text("[");
        node(ix->X);
        break;
      }
      case st::ExprKind::Call: {
        const auto* c = it.x->As<st::CallExpr>();
        text(")");
        // Each argument pushes its node, then " := " and the name when it has one, then ", "
        // unless it is the first. Popping reverses this to "MAX(1, n := 2)"; with no arguments the
        // result is "F()".
        for (size_t i = c->Args.size(); i-- > 0;) {
          const st::Arg& a = c->Args[i];
          node(a.X);
          if (!a.Name.empty()) {
            text(" := ");
            text(a.Name);
          }
          if (i > 0) text(", ");
        }
        text("(");
        node(c->Fn);
        break;
      }
    }
  }
  return out;
}

base::Result<std::string> PLCopen(std::span<const File> files, std::string_view version,
                                  std::string_view time) {
  std::string types;
  std::string pous;
  // Each rank passes over the whole list, so files come out by rank and, within a rank, in list
  // order.
  for (int rank = 0; rank <= 4; rank++) {
    for (const File& f : files) {
      if (!f.Path.ends_with(".st") || FileRank(f.Path) != rank) continue;
      int line = 0;
      if (!XMLClean(f.Data, line)) {
        return base::Fail(
            base::Errorf("plcopen: %s:%d: character not allowed in XML", f.Path, line));
      }
      auto parsed = st::Parse(f.Path, f.Data);
      if (!parsed) return base::Fail(std::move(parsed.error()));
      const st::File& file = **parsed;
      for (const st::TypeDecl* t : file.Types) PutDataType(types, *t);
      size_t head_from = 0;
      for (const st::POUDecl* p : file.POUs) {
        // The search starts at the line where the parser placed the POU, so a comment line above
        // it that looks like a header is never taken as the header.
        auto parts = POUParts(f.Data, p->Name, LineStart(f.Data, p->Pos.Line), head_from);
        if (!parts) return base::Fail(std::move(parts.error()));
        PutPOU(pous, *p, *parts);
        // tail is a view into f.Data, so the pointer difference is its offset. The next head
        // starts on the line after the end line, or at the end of the file when no line feed
        // follows.
        size_t tail = static_cast<size_t>(parts->tail.data() - f.Data.data());
        size_t nl = f.Data.find('\n', tail);
        head_from = nl == std::string::npos ? f.Data.size() : nl + 1;
      }
    }
  }
  std::string out;
  // The extra 1024 bytes cover the fixed header and closing text written around the two buffers.
  out.reserve(types.size() + pous.size() + 1024);
  out += "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<project xmlns=\"";
  out += kTC6;
  out += "\" xmlns:xhtml=\"";
  out += kXHTML;
  out += "\">\n  <fileHeader companyName=\"NORV\" productName=\"NORV\" productVersion=\"";
  PutAttr(out, version);
  out += "\" creationDateTime=\"";
  // The time is copied without attribute escaping, unlike the version.
  out += time;
  out +=
      "\"/>\n  <contentHeader name=\"PRG_Line\"><coordinateInfo>"
      "<fbd><scaling x=\"1\" y=\"1\"/></fbd><ld><scaling x=\"1\" y=\"1\"/></ld>"
      "<sfc><scaling x=\"1\" y=\"1\"/></sfc></coordinateInfo></contentHeader>\n";
  out += "  <types>\n    <dataTypes>\n";
  out += types;
  out += "    </dataTypes>\n    <pous>\n";
  out += pous;
  out += "    </pous>\n  </types>\n  <instances><configurations/></instances>\n</project>\n";
  return out;
}

}  // namespace norv::stexport
