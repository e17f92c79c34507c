// Parse must take any byte string: give a tree or one positioned error, never crash or run out
// of stack.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "st/parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = norv::st::Parse("fuzz.st", text);
  if (r) {
    // Touch the tree's top level; its depth guarantees are what later walkers rely on.
    for (const norv::st::POUDecl* p : (*r)->POUs) {
      if (p->Name.empty() || p->Pos.Line < 1) std::abort();
    }
    (void)(*r)->DeclNames();
  } else if (!r.error().Message().starts_with("fuzz.st:")) {
    std::abort();
  }
  return 0;
}
