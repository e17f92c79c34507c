#include "stexport/plcopen.h"

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/tempdir_testing.h"
#include "st/parser.h"
#include "stexport/xml_testing.h"

namespace norv::stexport {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string Testdata(const std::string& name) {
  return ReadFile(std::string(NORV_TESTDATA) + "/" + name);
}

// A small export: a types file, a library with two POUs, a function and a block of a
// component, the line program and the I/O list (ignored), not in rank order.
std::vector<File> SmallExport() {
  return {
      {"PRG_Line.st",
       "(* The line. *)\nPROGRAM PRG_Line\nVAR\n    fbA : FB_A;\nEND_VAR\n"
       "fbA();\nEND_PROGRAM\n"},
      {"fb/FB_A.st", Testdata("plcopen/FB_A.st")},
      {"fb/F_Add.st", Testdata("plcopen/F_Add.st")},
      {"io-list.csv", "instance\n"},
      {"lib/FB_Two.st", Testdata("plcopen/FB_Two.st")},
      {"types/ST_X.st", Testdata("plcopen/ST_X.st")},
  };
}

// Whether xmllint finds the document well-formed.
bool WellFormed(const std::string& xml) {
  base::testing::TempDir tmp("plcopen");
  const std::string path = tmp / "export.xml";
  {
    std::ofstream out(path, std::ios::binary);
    out << xml;
  }
  std::string cmd = "xmllint --noout '" + path + "' 2>/dev/null";
  return std::system(cmd.c_str()) == 0;
}

TEST(PLCopen, SmallExportGolden) {
  auto xml = PLCopen(SmallExport(), "1Vm8.3 / 0.8.3 <&\">", "2026-10-13T16:43:32");
  ASSERT_TRUE(xml) << xml.error().Message();
  EXPECT_EQ(*xml, Testdata("plcopen/small.xml"));
  EXPECT_TRUE(WellFormed(*xml));
}

TEST(PLCopen, EmptyExport) {
  auto xml = PLCopen({}, "v", "t");
  ASSERT_TRUE(xml);
  EXPECT_EQ(*xml,
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
            "<project xmlns=\"http://www.plcopen.org/xml/tc6_0201\" "
            "xmlns:xhtml=\"http://www.w3.org/1999/xhtml\">\n"
            "  <fileHeader companyName=\"NORV\" productName=\"NORV\" productVersion=\"v\" "
            "creationDateTime=\"t\"/>\n"
            "  <contentHeader name=\"PRG_Line\"><coordinateInfo><fbd><scaling x=\"1\" "
            "y=\"1\"/></fbd><ld><scaling x=\"1\" y=\"1\"/></ld><sfc><scaling x=\"1\" "
            "y=\"1\"/></sfc></coordinateInfo></contentHeader>\n"
            "  <types>\n"
            "    <dataTypes>\n"
            "    </dataTypes>\n"
            "    <pous>\n"
            "    </pous>\n"
            "  </types>\n"
            "  <instances><configurations/></instances>\n"
            "</project>\n");
}

// Read back with libxml2, every POU's declaration part and statement part, closed by its end
// keyword, parse again as the same POU.
TEST(PLCopen, BodiesReadBackAndParse) {
  auto xml = PLCopen(SmallExport(), "v", "t");
  ASSERT_TRUE(xml);
  // Types first, then library, functions of components, blocks, the program last.
  EXPECT_EQ(testing::ReparsePOUs(*xml),
            (std::vector<std::string>{"FB_One", "FB_Two", "F_Add", "FB_A", "PRG_Line"}));
}

// A string initial value holding $, ', a line feed and a tab reads back from the XML and
// lexes to the same characters.
TEST(PLCopen, StringInitialValuesRoundTrip) {
  std::string src =
      "FUNCTION_BLOCK FB_S\nVAR\n    s : STRING := 'a$$b$'c$Nd$Te';\nEND_VAR\n"
      "END_FUNCTION_BLOCK\n";
  auto xml = PLCopen(std::vector<File>{{"fb/FB_S.st", src}}, "v", "t");
  ASSERT_TRUE(xml) << xml.error().Message();
  EXPECT_NE(xml->find("value=\"'a$$b$'c$Nd$Te'\""), std::string::npos) << *xml;
  xmlDoc* doc = xmlReadMemory(xml->data(), static_cast<int>(xml->size()), "x.xml", nullptr, 0);
  ASSERT_NE(doc, nullptr);
  xmlNode* v = testing::FindElement(xmlDocGetRootElement(doc), "simpleValue");
  ASSERT_NE(v, nullptr);
  xmlChar* value = xmlGetProp(v, BAD_CAST "value");
  std::string text = reinterpret_cast<const char*>(value);
  xmlFree(value);
  xmlFreeDoc(doc);
  auto back = st::Parse(
      "x", "FUNCTION_BLOCK F\nVAR\n s : STRING := " + text + ";\nEND_VAR\nEND_FUNCTION_BLOCK\n");
  ASSERT_TRUE(back) << back.error().Message();
  const auto* init = (*back)->POUs[0]->Blocks[0]->Decls[0]->Init->As<st::ExprInit>();
  ASSERT_NE(init, nullptr);
  EXPECT_EQ(init->X->As<st::Literal>()->Text, "a$b'c\nd\te");
}

// The initial value of "x : <type> := <text>" written as the document writes it.
std::string Expr(const std::string& text) {
  auto f = st::Parse(
      "x", "FUNCTION_BLOCK F\nVAR\n x : INT := " + text + ";\nEND_VAR\nEND_FUNCTION_BLOCK\n");
  EXPECT_TRUE(f) << f.error().Message();
  if (!f) return "";
  return ExprText((*f)->POUs[0]->Blocks[0]->Decls[0]->Init->As<st::ExprInit>()->X);
}

TEST(PLCopen, ExprText) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"2 * 3 + 1", "((2 * 3) + 1)"},
      {"2 * (3 + 1)", "(2 * (3 + 1))"},
      {"-5", "-5"},
      {"-(a + 1)", "-(a + 1)"},
      {"NOT bReady", "NOT bReady"},
      {"a & b OR c", "((a AND b) OR c)"},
      {"T#500ms", "T#500ms"},
      {"16#FF", "16#FF"},
      {"2.5e-3", "2.5e-3"},
      {"TRUE", "TRUE"},
      {"E_Mode.Auto", "E_Mode.Auto"},
      {"a.b.c", "a.b.c"},
      {"MAX(1, n := 2)", "MAX(1, n := 2)"},
      {"F()", "F()"},
      {"x[i + 1]", "x[(i + 1)]"},
      {"'it''s'", "'it$'s'"},
      {"'$N$T$$'", "'$N$T$$'"},
  };
  for (const Case& c : cases) EXPECT_EQ(Expr(c.in), c.want) << c.in;
}

TEST(PLCopen, ExprTextOfDeepNesting) {
  // A left-deep chain 5000 operators high, written with its parentheses.
  std::string text = "1";
  std::string want = "1";
  for (int i = 0; i < 5000; i++) {
    text += " + 1";
    want = "(" + want + " + 1)";
  }
  EXPECT_EQ(Expr(text), want);
}

TEST(PLCopen, POUParts) {
  struct Case {
    std::string name, text;
    std::string head, decl, body;  // tail is the rest
    std::string err;
  } cases[] = {
      {"FB_A",
       "(* doc *)\nFUNCTION_BLOCK FB_A\nVAR\n x : INT;\nEND_VAR\nx := 1;\n"
       "END_FUNCTION_BLOCK\n",
       "(* doc *)\n", "FUNCTION_BLOCK FB_A\nVAR\n x : INT;\nEND_VAR\n", "x := 1;\n", ""},
      // Header words split on any white space, the name ignoring case, the last END_VAR wins.
      {"F_X",
       "FUNCTION\tf_x : INT\nVAR_INPUT\n a : INT;\nEND_VAR\nVAR\n b : INT;\n  END_VAR\n"
       "F_X := a;\nEND_FUNCTION",
       "", "FUNCTION\tf_x : INT\nVAR_INPUT\n a : INT;\nEND_VAR\nVAR\n b : INT;\n  END_VAR\n",
       "F_X := a;\n", ""},
      // "F_X:INT" is one word: no header.
      {"F_X", "FUNCTION F_X:INT\nF_X := 1;\nEND_FUNCTION\n", "", "", "",
       "POU F_X: header or END_ line not found"},
      // One trailing ":" is dropped from the name.
      {"F_X", "FUNCTION F_X: INT\nF_X := 1;\nEND_FUNCTION\n", "", "FUNCTION F_X: INT\n",
       "F_X := 1;\n", ""},
      // CRLF lines: "END_VAR\r" is still END_VAR.
      {"P", "PROGRAM P\r\nVAR\r\n x : INT;\r\nEND_VAR\r\nx := 1;\r\nEND_PROGRAM\r\n", "",
       "PROGRAM P\r\nVAR\r\n x : INT;\r\nEND_VAR\r\n", "x := 1;\r\n", ""},
      // A one-line VAR block does not count as an END_VAR line.
      {"P", "PROGRAM P\nVAR x : INT; END_VAR\nx := 1;\nEND_PROGRAM\n", "", "PROGRAM P\n",
       "VAR x : INT; END_VAR\nx := 1;\n", ""},
      // An indented end line is not the end.
      {"P", "PROGRAM P\nx := 1;\n  END_PROGRAM\n", "", "", "",
       "POU P: header or END_ line not found"},
      {"Q", "PROGRAM P\nEND_PROGRAM\n", "", "", "", "POU Q: header or END_ line not found"},
  };
  for (const Case& c : cases) {
    auto p = POUParts(c.text, c.name);
    if (!c.err.empty()) {
      ASSERT_FALSE(p) << c.text;
      EXPECT_EQ(p.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(p) << c.text << ": " << p.error().Message();
    EXPECT_EQ(p->head, c.head) << c.text;
    EXPECT_EQ(p->decl, c.decl) << c.text;
    EXPECT_EQ(p->body, c.body) << c.text;
    EXPECT_EQ(
        std::string(p->head) + std::string(p->decl) + std::string(p->body) + std::string(p->tail),
        c.text);
  }
}

// A file's second POU is documented by the text after the first POU's end line only, and a
// comment line that looks like a header does not count.
TEST(PLCopen, SecondPOUDoesNotBleed) {
  std::string src =
      "(* lead *)\nFUNCTION_BLOCK FB_One\nx := 1;\nEND_FUNCTION_BLOCK\n(* between *)\n"
      "FUNCTION_BLOCK FB_Two\nx := 2;\nEND_FUNCTION_BLOCK\n";
  auto xml = PLCopen(std::vector<File>{{"lib/FB_Two.st", src}}, "v", "t");
  ASSERT_TRUE(xml) << xml.error().Message();
  EXPECT_NE(xml->find("<documentation><xhtml xmlns=\"http://www.w3.org/1999/xhtml\">"
                      "<![CDATA[(* between *)\n]]></xhtml></documentation>"),
            std::string::npos)
      << *xml;
  EXPECT_NE(xml->find("<![CDATA[(* lead *)\n]]>"), std::string::npos);

  std::string fake =
      "(* FUNCTION_BLOCK FB_X is documented here\n*)\nFUNCTION_BLOCK FB_X\nx := 1;\n"
      "END_FUNCTION_BLOCK\n";
  xml = PLCopen(std::vector<File>{{"fb/FB_X.st", fake}}, "v", "t");
  ASSERT_TRUE(xml) << xml.error().Message();
  EXPECT_NE(xml->find("<![CDATA[FUNCTION_BLOCK FB_X\n]]>"), std::string::npos) << *xml;
}

TEST(PLCopen, Errors) {
  struct Case {
    std::string path, text, err;
  } cases[] = {
      {"fb/FB_X.st", "FUNCTION_BLOCK FB_X\n(* bell \x07 *)\nEND_FUNCTION_BLOCK\n",
       "plcopen: fb/FB_X.st:2: character not allowed in XML"},
      {"lib/L.st", "(* ok *)\n\n(* caf\xe9 *)\nFUNCTION_BLOCK L\nEND_FUNCTION_BLOCK\n",
       "plcopen: lib/L.st:3: character not allowed in XML"},
      {"fb/FB_X.st", "FUNCTION_BLOCK FB_X\nx := ;\nEND_FUNCTION_BLOCK\n", "fb/FB_X.st:2:6: "},
      {"fb/FB_X.st", "FUNCTION_BLOCK FB_X\nx := 1;\n  END_FUNCTION_BLOCK\n",
       "POU FB_X: header or END_ line not found"},
  };
  for (const Case& c : cases) {
    auto xml = PLCopen(std::vector<File>{{c.path, c.text}}, "v", "t");
    ASSERT_FALSE(xml) << c.text;
    EXPECT_TRUE(xml.error().Message().starts_with(c.err)) << xml.error().Message();
  }
  // Non-".st" files are not read at all.
  EXPECT_TRUE(PLCopen(std::vector<File>{{"io-list.csv", "\x01"}}, "v", "t"));
}

TEST(PLCopen, FileRankAndAttr) {
  EXPECT_EQ(FileRank("types/ST_A.st"), 0);
  EXPECT_EQ(FileRank("lib/FB_X.st"), 1);
  EXPECT_EQ(FileRank("fb/F_Calc.st"), 2);
  EXPECT_EQ(FileRank("fb/FB_Straight.st"), 3);
  EXPECT_EQ(FileRank("PRG_Line.st"), 4);
  EXPECT_EQ(Attr("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d&quot;e'f");
}

}  // namespace
}  // namespace norv::stexport
