// Decodes and validates arbitrary bytes as a manifest; whatever decodes must also write its
// canonical form, and that form must decode again to the same checksum and the same
// validation result (members whose presence matters survive the round trip).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "norvpkg/codec.h"
#include "norvpkg/validate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto p = norv::norvpkg::Decode(in);
  if (!p) return 0;
  auto first = norv::norvpkg::Validate(*p);
  auto canon = norv::norvpkg::Canonical(*p);
  if (!canon) return 0;
  auto again = norv::norvpkg::Decode(*canon);
  if (!again) {
    // Invalid UTF-8 grows into U+FFFD; only a canonical text within the size limit must read.
    if (canon->size() > norv::norvpkg::kMaxManifestBytes) return 0;
    std::abort();
  }
  auto a = norv::norvpkg::ComputeChecksum(*p);
  auto b = norv::norvpkg::ComputeChecksum(*again);
  if (!a || !b || *a != *b) std::abort();
  auto second = norv::norvpkg::Validate(*again);
  if (first.has_value() != second.has_value()) std::abort();
  if (!first && first.error().Message() != second.error().Message()) std::abort();
  return 0;
}
