// The reference scenario suites built into the program: the tree suites/ of the source,
// embedded at build time. It holds four folders: layouts/ (the reference line,
// sample.layout.json), baseline/ and parity/ (regression cells of that line under the
// default and the 1tk11 profile) and behaviour/ (scenarios of single behaviours). Scenario
// files refer to the line as ../layouts/sample.layout.json, which resolves inside the tree.
//
// The tree is constant and may be read from any number of threads at once.
#ifndef NORV_SCENARIO_SUITES_H_
#define NORV_SCENARIO_SUITES_H_

#include "base/filetree.h"

namespace norv::scenario {

NORV_EMBEDDED_TREE(Suites);

}  // namespace norv::scenario

#endif  // NORV_SCENARIO_SUITES_H_
