// A zip archive (PKWARE format) of an export's files, written by hand on zlib so that the
// bytes depend on nothing but the files: the same list gives the same archive on every run
// and machine.
//
// Each file becomes one entry, in list order, named by its Path and compressed with deflate
// (method 8, level 6). Every entry has the DOS time and date 0, no extra field, no comment,
// general-purpose flags 0, "version needed" 2.0, "version made by" 2.0 on Unix and the
// external attributes of a regular rw-r--r-- file; no directory entries and no archive
// comment are written. The archive has no Zip64 records, so more than 65535 files, or a file,
// an entry or an archive of 4 GiB or more, fail with an error and give no bytes.
#ifndef NORV_STEXPORT_ZIP_H_
#define NORV_STEXPORT_ZIP_H_

#include <span>
#include <string>

#include "base/error.h"
#include "stexport/file.h"

namespace norv::stexport {

base::Result<std::string> Zip(std::span<const File> files);

}  // namespace norv::stexport

#endif  // NORV_STEXPORT_ZIP_H_
