#include "st/parser.h"

namespace norv::st {

base::Result<std::unique_ptr<const File>> Parse(std::string_view name, std::string_view text) {
  return base::Fail("parser not built yet");
}

}  // namespace norv::st
