// Reading manifests from JSON, their canonical form, and the package checksum.
//
// Decode is strict at every depth (a key names a member exactly or, failing that, ignoring
// case; any other key is refused; only "files", "renameParams" and the "shapes2d" objects
// take any key). The canonical form is the manifest written with its own keys, omission
// rules and number forms, then re-written compact with object keys sorted by bytes; it is
// what the checksum covers and what a ".norvpkg" download holds.
#ifndef NORV_NORVPKG_CODEC_H_
#define NORV_NORVPKG_CODEC_H_

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_record.h"
#include "norvpkg/manifest.h"

namespace norv::norvpkg {

inline constexpr size_t kMaxManifestBytes = 4194304;

// Reads one manifest in either form. Nothing is validated.
base::Result<Package> Decode(std::string_view data);

// The canonical JSON text of the manifest.
base::Result<std::string> Canonical(const Package& p);
// The canonical JSON text of any described record (a whole project, say).
template <class T>
base::Result<std::string> Canonical(const T& record) {
  return base::json::CanonicalOf(record);
}
// The transport bytes (the canonical text).
base::Result<std::string> Encode(const Package& p);

// SHA-256 of the canonical form of the manifest without its checksum, as 64 lower-case hex
// digits.
base::Result<std::string> ComputeChecksum(const Package& p);
// Checks the manifest's checksum against its content.
base::Status VerifyChecksum(const Package& p);

}  // namespace norv::norvpkg

#endif  // NORV_NORVPKG_CODEC_H_
