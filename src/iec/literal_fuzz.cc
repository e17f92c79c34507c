// The literal readers must take any text: a value or one error naming the literal, never a
// crash or undefined behaviour; what they read must print and read back unchanged.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "iec/literal.h"

using norv::iec::Kind;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto v = norv::iec::ParseInt(text); !v) {
    if (!v.error().Message().starts_with("integer literal \"")) std::abort();
  } else {
    (void)norv::iec::FormatInt(Kind::ULINT, *v);
  }
  if (auto v = norv::iec::ParseReal(text); !v) {
    if (!v.error().Message().starts_with("real literal \"")) std::abort();
  } else if (std::isfinite(*v)) {
    auto back = norv::iec::ParseReal(norv::iec::FormatReal(Kind::LREAL, *v));
    if (!back || *back != *v) std::abort();
  }
  if (auto v = norv::iec::ParseTime(text); !v) {
    if (!v.error().Message().starts_with("time literal \"")) std::abort();
  } else if (*v > -(int64_t{1} << 52) && *v < (int64_t{1} << 52)) {
    std::string t = norv::iec::FormatTime(*v);
    auto back = norv::iec::ParseTime(std::string_view(t).substr(2));
    if (!back || *back != *v) std::abort();
  }
  return 0;
}
