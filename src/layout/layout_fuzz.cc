// Decodes arbitrary bytes as a layout document; whatever decodes must write in the file style
// and the server's, and the file text must decode again to a layout that writes the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json_write.h"
#include "layout/layout.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto l = norv::layout::Decode(in);
  if (!l) return 0;
  auto file = norv::layout::Write(*l, norv::base::json::kTwoSpace);
  auto compact = norv::layout::Write(*l, norv::base::json::kCompact);
  if (!file || !compact) std::abort();
  auto again = norv::layout::Decode(*file);
  if (!again) {
    // Invalid UTF-8 grows into U+FFFD; only a text within the size limit must read.
    if (file->size() > norv::layout::kMaxLayoutBytes) return 0;
    std::abort();
  }
  auto second = norv::layout::Write(*again, norv::base::json::kTwoSpace);
  if (!second || *second != *file) std::abort();
  return 0;
}
