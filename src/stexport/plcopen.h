// The PLCopen TC6 XML (version 2.01) form of an export: one document that PLC tools import as
// a whole project. Every TYPE of the exported ST files becomes a data type, every
// FUNCTION_BLOCK, FUNCTION and PROGRAM (PRG_Line included) a POU with a structured interface
// built from its declarations, its statement part copied as written, its declaration part once
// more as plain text in the vendor extension "InterfaceAsPlainText" and the comment in front
// of it as documentation. The document declares no configuration, resource or task.
//
// Files are taken by FileRank, and within a rank in list order; files whose path does not end
// in ".st" (the I/O list) are ignored. Each file is checked to hold only characters that XML
// allows (valid UTF-8, no control characters but tab, line feed and carriage return), then
// parsed with the ST parser. The first error ends the conversion and no document is given:
//   "plcopen: fb/X.st:12: character not allowed in XML"
//   a parse error, unchanged ("fb/X.st:3:7: ...")
//   "POU %s: header or END_ line not found" (see POUParts)
//
// The output is built in memory; the conversion keeps no state and may run on any thread.
#ifndef NORV_STEXPORT_PLCOPEN_H_
#define NORV_STEXPORT_PLCOPEN_H_

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "st/ast.h"
#include "stexport/file.h"

namespace norv::stexport {

// The XML document. version is written as the product version of the file header (escaped),
// time as its creation time, unchanged (as 2026-10-13T16:43:32).
base::Result<std::string> PLCopen(std::span<const File> files, std::string_view version,
                                  std::string_view time);

// The order of the files in the document: "types/" 0, "lib/" 1, "fb/F_" 2 (the functions of
// component packages), any other "fb/" 3, anything else (PRG_Line.st) 4.
int FileRank(std::string_view path);

// The four parts of a source text around one POU: all four are views into the text.
struct Parts {
  std::string_view head;  // the text in front of the header line (the POU's documentation)
  std::string_view decl;  // the header line up to the end of the last END_VAR line
  std::string_view body;  // the statement part, up to the end line
  std::string_view tail;  // the end line and everything after it
};

// Splits text around the POU name. The text is taken as lines, each with its line feed.
// From the line at byte offset from, the header is the first line of at least two words
// (split on any white space) whose first word is exactly FUNCTION_BLOCK, FUNCTION or PROGRAM
// and whose second, without one trailing ":", equals name ignoring case. After it, a line
// whose first word is exactly END_VAR ends the declaration part there, and a line that
// begins at its very first byte with END_FUNCTION or END_PROGRAM is the end line. The head
// runs from head_from to the header line. Without a header or an end line the split fails
// with "POU %s: header or END_ line not found". PLCopen passes the start of the line of the
// POU's keyword and, for a file's later POUs, the end of the previous POU's end line, so
// that no POU documents another.
base::Result<Parts> POUParts(std::string_view text, std::string_view name, size_t from = 0,
                             size_t head_from = 0);

// The text of an initial-value expression as the document writes it: every binary operation
// parenthesised ("((2 * 3) + 1)"), "-5", "NOT bReady", calls as "F(a, n := b)", indexes as
// "x[i]", string literals quoted with the ST escapes $$ $' $N $T $R and $hh for other
// control bytes, typed literals as written ("T#500ms"). Not escaped for XML.
std::string ExprText(const st::Expr* x);

// The attribute escape: & < > and the double quote as entities, in one pass.
std::string Attr(std::string_view s);

}  // namespace norv::stexport

#endif  // NORV_STEXPORT_PLCOPEN_H_
