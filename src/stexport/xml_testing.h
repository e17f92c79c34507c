// Reading PLCopen documents back in tests, with libxml2.
#ifndef NORV_STEXPORT_XML_TESTING_H_
#define NORV_STEXPORT_XML_TESTING_H_

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <string>
#include <vector>

#include "st/parser.h"

namespace norv::stexport::testing {

// The first element named name among n, its siblings and their descendants, or null.
inline xmlNode* FindElement(xmlNode* n, const char* name) {
  for (xmlNode* c = n; c != nullptr; c = c->next) {
    if (c->type == XML_ELEMENT_NODE && xmlStrcmp(c->name, BAD_CAST name) == 0) return c;
    if (xmlNode* f = FindElement(c->children, name)) return f;
  }
  return nullptr;
}

inline std::string TextOf(xmlNode* n) {
  if (n == nullptr) return "";
  xmlChar* s = xmlNodeGetContent(n);
  std::string out = s != nullptr ? reinterpret_cast<const char*>(s) : "";
  xmlFree(s);
  return out;
}

inline std::string Prop(xmlNode* n, const char* name) {
  xmlChar* s = xmlGetProp(n, BAD_CAST name);
  std::string out = s != nullptr ? reinterpret_cast<const char*>(s) : "";
  xmlFree(s);
  return out;
}

// Reads the document with libxml2 and parses every POU again from its plain-text interface
// and its statement part, closed by the end keyword of its kind; each must give that one POU.
// Gives the POU names in document order.
inline std::vector<std::string> ReparsePOUs(const std::string& xml) {
  std::vector<std::string> names;
  xmlDoc* doc =
      xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "x.xml", nullptr, XML_PARSE_NONET);
  EXPECT_NE(doc, nullptr);
  if (doc == nullptr) return names;
  xmlNode* pous = FindElement(xmlDocGetRootElement(doc), "pous");
  EXPECT_NE(pous, nullptr);
  for (xmlNode* p = pous != nullptr ? pous->children : nullptr; p != nullptr; p = p->next) {
    if (p->type != XML_ELEMENT_NODE) continue;
    names.push_back(Prop(p, "name"));
    std::string kind = Prop(p, "pouType");
    std::string body = TextOf(FindElement(p->children, "ST"));
    std::string decl = TextOf(FindElement(p->children, "InterfaceAsPlainText"));
    std::string end = kind == "function"  ? "END_FUNCTION\n"
                      : kind == "program" ? "END_PROGRAM\n"
                                          : "END_FUNCTION_BLOCK\n";
    auto parsed = st::Parse(names.back(), decl + body + end);
    EXPECT_TRUE(parsed) << parsed.error().Message();
    if (parsed) {
      EXPECT_EQ((*parsed)->POUs.size(), 1u) << names.back();
      if (!(*parsed)->POUs.empty()) {
        EXPECT_EQ((*parsed)->POUs[0]->Name, names.back());
      }
    }
  }
  xmlFreeDoc(doc);
  return names;
}

}  // namespace norv::stexport::testing

#endif  // NORV_STEXPORT_XML_TESTING_H_
