// Validation of a decoded manifest by package kind: everything that can be checked without
// compiling its ST. Every problem is gathered, in the order the checks run, and reported as
// one error "package %s: %s" with the problems joined by "; ".
#ifndef NORV_NORVPKG_VALIDATE_H_
#define NORV_NORVPKG_VALIDATE_H_

#include "base/error.h"
#include "norvpkg/manifest.h"

namespace norv::norvpkg {

// Checks the package; gives nothing, or one error holding every problem.
base::Status Validate(const Package& p);

}  // namespace norv::norvpkg

#endif  // NORV_NORVPKG_VALIDATE_H_
