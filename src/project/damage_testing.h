// Test fixture: a project whose FB_Straight package is damaged after packing, so that the
// project's own catalog no longer imports (the command line and the server then fall back on
// the shipped packages).
#ifndef NORV_PROJECT_DAMAGE_TESTING_H_
#define NORV_PROJECT_DAMAGE_TESTING_H_

#include <map>
#include <memory>
#include <string>
#include <utility>

#include "norvpkg/codec.h"
#include "project/project.h"

namespace norv::project::testing {

enum class Damage {
  kNone,           // the project as packed
  kChangedSource,  // one ST literal changed, the checksum left as it was
  kMissingFile,    // a source file dropped, the checksum made again
};

// The project with its FB_Straight package damaged as d says (the package is replaced, not
// changed in place: projects share their packages).
inline Project Damaged(Project p, Damage d) {
  if (d == Damage::kNone) return p;
  for (auto& pkg : p.Packages) {
    if (pkg->Name != "FB_Straight") continue;
    norvpkg::Package broken = *pkg;
    std::map<std::string, std::string>& files = broken.Files.value();
    if (d == Damage::kChangedSource) {
      std::string& src = files.at("FB_Straight.st");
      src.replace(src.find("rMinGap : REAL := 100.0"), 23, "rMinGap : REAL := 101.0");
    } else {
      files.erase("E_ConvStep.st");
      broken.Checksum.reset();
      broken.Checksum = norvpkg::Checksum{"sha256", *norvpkg::ComputeChecksum(broken)};
    }
    pkg = std::make_shared<const norvpkg::Package>(std::move(broken));
  }
  return p;
}

}  // namespace norv::project::testing

#endif  // NORV_PROJECT_DAMAGE_TESTING_H_
