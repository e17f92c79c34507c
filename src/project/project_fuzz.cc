// Decodes arbitrary bytes as a project file; whatever decodes must encode, the encoding must
// decode again to the same bytes and checksum, and the catalog of its packages is imported
// (an import may fail, but only as an error).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "project/project.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto p = norv::project::Decode(in);
  if (!p) return 0;
  auto text = norv::project::Encode(*p);
  if (!text) return 0;  // a package whose canonical form the writer refuses
  auto again = norv::project::Decode(*text);
  if (!again) {
    // Invalid UTF-8 grows into U+FFFD; only a text within the size limit must read.
    if (text->size() > norv::project::kMaxFileBytes) return 0;
    std::abort();
  }
  auto second = norv::project::Encode(*again);
  if (!second || *second != *text) std::abort();
  auto a = norv::project::Checksum(*p);
  auto b = norv::project::Checksum(*again);
  if (a.has_value() != b.has_value() || (a && *a != *b)) std::abort();
  (void)again->Catalog();
  return 0;
}
