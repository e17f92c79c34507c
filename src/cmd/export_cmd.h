// norv export: writes the line's PLC program (stexport/export.h) into a folder, a zip file
// or both, as ST sources (-format st) or as one PLCopen XML file (-format plcopen).
#ifndef NORV_CMD_EXPORT_CMD_H_
#define NORV_CMD_EXPORT_CMD_H_

#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "stexport/file.h"

namespace norv::cmd {

// The command: the arguments after "export", standard output and standard error. The
// -format and the -out/-zip checks come before anything is read. With -out every file is
// written below the folder (missing folders made rwxr-xr-x, files rw-r--r--, each replaced
// whole); a failure leaves the files written before it. Prints "exported %d files".
base::Status cmdExport(std::span<const std::string> args, std::ostream& out, std::ostream& err);

// The PLCopen form of an export list: "norv-plcopen.xml" (stamped with the current UTC time
// and the program's version) followed by every file of the list whose path does not end in
// ".st", in list order. The conversion's error is given unchanged.
base::Result<std::vector<stexport::File>> plcopenFiles(std::span<const stexport::File> files);

// plcopenFiles with the creation time given (as "2026-10-13T16:43:32").
base::Result<std::vector<stexport::File>> plcopenFiles(std::span<const stexport::File> files,
                                                       std::string_view time);

}  // namespace norv::cmd

#endif  // NORV_CMD_EXPORT_CMD_H_
