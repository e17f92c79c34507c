// Packing a package directory (the authoring form: "norv-package.json" and the ST sources it
// names) into the transport form: the manifest with every source under "files" and a
// checksum. The result is not validated.
#ifndef NORV_NORVPKG_PACK_H_
#define NORV_NORVPKG_PACK_H_

#include <string_view>

#include "base/error.h"
#include "base/filetree.h"
#include "norvpkg/manifest.h"

namespace norv::norvpkg {

base::Result<Package> Pack(const base::FileTree& tree, std::string_view dir);

}  // namespace norv::norvpkg

#endif  // NORV_NORVPKG_PACK_H_
