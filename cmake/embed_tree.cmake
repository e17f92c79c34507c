# Script of norv_embed_tree (embed.cmake): cmake -DROOT=<dir> -DLIST=<file list>
# -DOUT=<source> -DSYMBOL=<name> -P embed_tree.cmake
# Writes a C++ source with the files' exact bytes as string literals of \x escapes.
cmake_minimum_required(VERSION 3.25)

include("${CMAKE_CURRENT_LIST_DIR}/hex_literal.cmake")

file(READ "${LIST}" listed)
string(REPLACE "\n" ";" files "${listed}")

set(ns "")
set(name "${SYMBOL}")
string(FIND "${SYMBOL}" "::" last REVERSE)
if(last GREATER_EQUAL 0)
  string(SUBSTRING "${SYMBOL}" 0 ${last} ns)
  math(EXPR start "${last} + 2")
  string(SUBSTRING "${SYMBOL}" ${start} -1 name)
  string(REGEX REPLACE "^::" "" ns "${ns}")
endif()

set(tmp "${OUT}.tmp")
file(WRITE "${tmp}" "// Generated from ${ROOT} by cmake/embed_tree.cmake. Do not edit.\n"
                    "#include <string_view>\n\n#include \"base/filetree.h\"\n\n"
                    "namespace {\n\n")
set(count 0)
foreach(f IN LISTS files)
  if(count EQUAL 0)
    file(APPEND "${tmp}" "constexpr ::norv::base::EmbeddedFile kFiles[] = {\n")
  endif()
  math(EXPR count "${count} + 1")
  string(HEX "${f}" path_hex)
  string(LENGTH "${f}" path_len)
  _norv_hex_literal("${path_hex}" path_lit)
  file(READ "${ROOT}/${f}" data_hex HEX)
  string(LENGTH "${data_hex}" n)
  math(EXPR data_len "${n} / 2")
  if(data_len EQUAL 0)
    set(data_lit "\"\"")
  else()
    _norv_hex_literal("${data_hex}" data_lit)
  endif()
  file(APPEND "${tmp}" "  {std::string_view(${path_lit}, ${path_len}),\n"
                       "   std::string_view(\n    ${data_lit},\n    ${data_len})},\n")
endforeach()
if(count EQUAL 0)
  set(table "std::span<const ::norv::base::EmbeddedFile>()")
else()
  file(APPEND "${tmp}" "};\n")
  set(table "kFiles")
endif()
file(APPEND "${tmp}" "\n}  // namespace\n\n")

if(ns STREQUAL "")
  file(APPEND "${tmp}" "NORV_EMBEDDED_TREE(${name});\n\n"
                       "const ::norv::base::EmbeddedTree& ${name}() {\n")
else()
  file(APPEND "${tmp}" "namespace ${ns} {\nNORV_EMBEDDED_TREE(${name});\n}  // namespace ${ns}\n\n"
                       "const ::norv::base::EmbeddedTree& ${ns}::${name}() {\n")
endif()
file(APPEND "${tmp}" "  static const ::norv::base::EmbeddedTree tree(${table});\n"
                     "  return tree;\n}\n")
file(RENAME "${tmp}" "${OUT}")
