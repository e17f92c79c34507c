// The Structured Text parser: one source text in, its syntax tree (st/ast.h) or the first error
// out. The error text is "file:line:col: message" (columns in bytes), except "name: source too
// large (N bytes)", which has no position. Lexical errors anywhere in the text win over syntax
// errors, since the whole text is lexed first.
//
// Parse is reentrant: any number of sources may be parsed at once on different threads.
#ifndef NORV_ST_PARSER_H_
#define NORV_ST_PARSER_H_

#include <cstddef>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "st/ast.h"
#include "st/source.h"  // kMaxSourceSize

namespace norv::st {

// Parses one source. `name` becomes File::Name and the file of every position.
base::Result<std::unique_ptr<const File>> Parse(std::string_view name, std::string_view text);

}  // namespace norv::st

#endif  // NORV_ST_PARSER_H_
