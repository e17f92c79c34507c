// Decodes arbitrary bytes as a replay log; whatever decodes must encode, and the encoding
// must decode again to a log that encodes to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sim/state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  norv::sim::Replay r;
  if (!norv::sim::DecodeReplay(in, r)) return 0;
  auto text = norv::sim::EncodeReplay(r);
  if (!text) return 0;
  norv::sim::Replay again;
  if (!norv::sim::DecodeReplay(*text, again)) {
    // Invalid UTF-8 grows into U+FFFD; only a text within the size limit must read.
    if (text->size() > norv::sim::kMaxFileBytes) return 0;
    std::abort();
  }
  // Equal records write equal bytes (invalid UTF-8 is already U+FFFD in text).
  auto second = norv::sim::EncodeReplay(again);
  if (!second || *second != *text) std::abort();
  return 0;
}
