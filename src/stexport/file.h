// One file of a PLC export: what Export (stexport/export.h) gives and what Zip and PLCopen
// take. Paths are relative, "/"-separated ("fb/FB_Straight.st", "PRG_Line.st").
#ifndef NORV_STEXPORT_FILE_H_
#define NORV_STEXPORT_FILE_H_

#include <string>

namespace norv::stexport {

struct File {
  std::string Path;
  std::string Data;  // the file's bytes

  friend bool operator==(const File&, const File&) = default;
};

}  // namespace norv::stexport

#endif  // NORV_STEXPORT_FILE_H_
