// Decodes arbitrary bytes as a state dump; whatever decodes must encode (or refuse a value it
// cannot write), and the encoding must decode again to a state that encodes to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sim/state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  norv::sim::State st;
  if (!norv::sim::DecodeState(in, st)) return 0;
  auto text = norv::sim::EncodeState(st);
  if (!text) return 0;
  norv::sim::State again;
  if (!norv::sim::DecodeState(*text, again)) {
    // Invalid UTF-8 grows into U+FFFD; only a text within the size limit must read.
    if (text->size() > norv::sim::kMaxFileBytes) return 0;
    std::abort();
  }
  // Equal records write equal bytes (invalid UTF-8 is already U+FFFD in text).
  auto second = norv::sim::EncodeState(again);
  if (!second || *second != *text) std::abort();
  return 0;
}
