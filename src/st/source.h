// What the engine accepts as one source text, shared by the lexer and the parser.
#ifndef NORV_ST_SOURCE_H_
#define NORV_ST_SOURCE_H_

#include <cstddef>

namespace norv::st {

// The largest source text accepted (1 MiB); a longer one fails before it is lexed.
inline constexpr size_t kMaxSourceSize = 1 << 20;

}  // namespace norv::st

#endif  // NORV_ST_SOURCE_H_
