// Reads and validates arbitrary bytes as a scenario file and decodes its layout (an inline
// document, or a path that the reader here refuses): failures are Error records naming the
// file, never a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "scenario/file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto sc = norv::scenario::Parse(in, "suite/s.json");
  if (!sc) {
    const norv::scenario::Error* e = norv::scenario::AsError(sc.error());
    if (e == nullptr || e->File != "suite/s.json") std::abort();
    return 0;
  }
  auto refuse = [](const std::string& path) -> norv::base::Result<std::string> {
    return norv::base::Fail(norv::base::Errorf("open %s: file does not exist", path));
  };
  auto l = sc->LayoutOf(refuse);
  if (!l) {
    const norv::scenario::Error* e = norv::scenario::AsError(l.error());
    if (e == nullptr || e->Field != "layout") std::abort();
  }
  return 0;
}
