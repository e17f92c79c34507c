# cmake -DIN=<file> -DOUT=<source> -DSYMBOL=<qualified name> -P embed_file.cmake
# Writes a C++ source defining `extern const std::string_view <SYMBOL>` with the file's exact
# bytes (a generated file, such as the native back end's bitcode).
cmake_minimum_required(VERSION 3.25)
include("${CMAKE_CURRENT_LIST_DIR}/hex_literal.cmake")

string(FIND "${SYMBOL}" "::" last REVERSE)
string(SUBSTRING "${SYMBOL}" 0 ${last} ns)
math(EXPR start "${last} + 2")
string(SUBSTRING "${SYMBOL}" ${start} -1 name)

file(READ "${IN}" data_hex HEX)
string(LENGTH "${data_hex}" n)
math(EXPR data_len "${n} / 2")
_norv_hex_literal("${data_hex}" data_lit)
set(tmp "${OUT}.tmp")
file(WRITE "${tmp}" "// Generated from ${IN} by cmake/embed_file.cmake. Do not edit.\n"
                    "#include <string_view>\n\n"
                    "namespace ${ns} {\n\n"
                    "extern const std::string_view ${name};\n"
                    "const std::string_view ${name}(\n    ${data_lit},\n    ${data_len});\n\n"
                    "}  // namespace ${ns}\n")
file(RENAME "${tmp}" "${OUT}")
