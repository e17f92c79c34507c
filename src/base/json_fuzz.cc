// libFuzzer target for the JSON reader and writers: arbitrary bytes are read in both modes;
// whatever reads is written back in every style and canonically, and the canonical form of
// the canonical text must be itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"
#include "base/json_write.h"

using namespace norv::base::json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  for (Mode mode : {Mode::kWhole, Mode::kFirstValue}) {
    ReadOptions opt;
    opt.mode = mode;
    opt.max_depth = 1000;
    auto v = Parse(in, opt);
    if (!v.has_value()) {
      const ReadError* e = v.error().As<ReadError>();
      if (e == nullptr || e->offset > size) abort();
      continue;
    }
    if (v->End() > size || v->Begin() > v->End()) abort();
    for (Style style : {kTwoSpace, kOneSpace, kCompactLine, kCompact, kCanonical}) {
      auto out = Write(*v, style);
      if (!out.has_value()) abort();
      // What the writers give reads again.
      if (!Parse(*out).has_value()) abort();
    }
    auto c = Canonical(v->SourceIn(in));
    if (!c.has_value()) abort();
    auto c2 = Canonical(*c);
    if (!c2.has_value() || *c2 != *c) abort();
    Value copy = *v;
    (void)NormalizeNumbers(copy);
  }
  return 0;
}
