// The trial run of a newly imported component package: it must run alone, twice from cold,
// with one result.
#ifndef NORV_PROJECT_IMPORT_TRIAL_H_
#define NORV_PROJECT_IMPORT_TRIAL_H_

#include <memory>
#include <string>

#include "base/error.h"
#include "catalog/catalog.h"
#include "norvpkg/compiled.h"

namespace norv::project {

// The number of scans of each of the two cold runs.
inline constexpr int64_t kTrialScans = 250;

// Runs the component package `compiled` (installed in the staging catalog `cat`) alone: a
// layout of one instance "T1" of its id at the origin with every parameter at its default,
// no systems and no load overrides, built on cat, then two independent simulators of that
// build for kTrialScans scans each without operator inputs. Gives the line for the import
// report, "<name> <version>: 250 scans alone, no fault, deterministic (fingerprint <hex>)".
// Errors: the build's and the simulator's (a runtime fault of the ST logic included)
// unchanged; "two cold runs of 250 scans differ (fingerprints %x and %x)". Problems the build
// only lists in the built layout's error list do not count. Usable as a catalog::Trial.
base::Result<std::string> Trial(const catalog::Catalog& cat,
                                const std::shared_ptr<const norvpkg::Compiled>& compiled);

}  // namespace norv::project

#endif  // NORV_PROJECT_IMPORT_TRIAL_H_
