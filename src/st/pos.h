// A position in an ST source. The file name is a shared immutable handle, so positions stay
// valid in errors and faults that outlive the compilation unit, and copying one copies no text.
#ifndef NORV_ST_POS_H_
#define NORV_ST_POS_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace norv::st {

using FileHandle = std::shared_ptr<const std::string>;

inline FileHandle MakeFileHandle(std::string name) {
  return std::make_shared<const std::string>(std::move(name));
}

struct Pos {
  FileHandle file;  // null for an empty position
  int32_t Line = 0;  // from 1
  int32_t Col = 0;   // from 1, counted in bytes

  std::string_view File() const { return file ? std::string_view(*file) : std::string_view(); }
  bool Empty() const { return !file && Line == 0 && Col == 0; }
  // "file:line:col", as in FB_Straight/FB_Straight.st:12:5; an empty position gives ":0:0".
  std::string String() const {
    std::string out(File());
    out += ':';
    out += std::to_string(Line);
    out += ':';
    out += std::to_string(Col);
    return out;
  }
};

}  // namespace norv::st

#endif  // NORV_ST_POS_H_
