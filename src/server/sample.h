// The built-in sample line that serve opens when no layout or project is given: a source,
// an infeed, straights and curves round a loop with a buffer, a workstation and a sorter
// dropping onto three sinks, the sorter served by the WCS system WCS1.
#ifndef NORV_SERVER_SAMPLE_H_
#define NORV_SERVER_SAMPLE_H_

#include <string_view>

#include "base/error.h"
#include "layout/layout.h"

namespace norv::server {

// The sample's layout document as it is kept in the program.
std::string_view SampleText();
// The sample read with the strict layout reader.
base::Result<layout::Layout> Sample();

}  // namespace norv::server

#endif  // NORV_SERVER_SAMPLE_H_
