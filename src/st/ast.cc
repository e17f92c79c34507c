/*
 * Holds the out-of-line parts of the syntax tree: section names, the arena's block allocation and
 * text copying, and File construction and name listing. CopyText and every node allocation go
 * through Alloc.
 */
#include "st/ast.h"

#include <cstring>

namespace norv::st {

std::string String(Section s) {
  switch (s) {
    case Section::Input:
      return "VAR_INPUT";
    case Section::Output:
      return "VAR_OUTPUT";
    case Section::Var:
      return "VAR";
    case Section::Constant:
      return "VAR CONSTANT";
    case Section::Temp:
      return "VAR_TEMP";
    case Section::Return:
      return "RETURN";
  }
  // Reached only for a value outside the enumerators; a cast 9 gives Section(9).
  return "Section(" + std::to_string(static_cast<int>(s)) + ")";
}

namespace {
constexpr size_t kBlockSize = 64 * 1024;
}  // namespace

void* Arena::Alloc(size_t size, size_t align) {
  // Rounds cur_ up to align, a power of two: 0x1003 with align 8 gives 0x1008.
  uintptr_t p = (reinterpret_cast<uintptr_t>(cur_) + align - 1) & ~(uintptr_t{align} - 1);
  if (cur_ == nullptr || p + size > reinterpret_cast<uintptr_t>(end_)) {
    // A request larger than a quarter block gets a block of its own, so the current block
    // keeps serving small requests.
    if (size + align > kBlockSize / 4) {
      // The extra align bytes leave room to round the start up; cur_ and end_ stay untouched.
      blocks_.push_back(std::make_unique_for_overwrite<char[]>(size + align));
      uintptr_t q = reinterpret_cast<uintptr_t>(blocks_.back().get());
      q = (q + align - 1) & ~(uintptr_t{align} - 1);
      used_ += size;
      return reinterpret_cast<void*>(q);
    }
    // The rest of the previous block is abandoned, not reused.
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(kBlockSize));
    cur_ = blocks_.back().get();
    end_ = cur_ + kBlockSize;
    p = (reinterpret_cast<uintptr_t>(cur_) + align - 1) & ~(uintptr_t{align} - 1);
  }
  cur_ = reinterpret_cast<char*>(p + size);
  used_ += size;
  return reinterpret_cast<void*>(p);
}

std::string_view Arena::CopyText(std::string_view s) {
  if (s.empty()) return {};
  char* p = static_cast<char*>(Alloc(s.size(), 1));
  std::memcpy(p, s.data(), s.size());
  return {p, s.size()};
}

File::File(std::string name) : Name(std::move(name)), handle_(MakeFileHandle(Name)) {}

std::vector<std::string> File::DeclNames() const {
  std::vector<std::string> out;
  out.reserve(Types.size() + POUs.size());
  for (const TypeDecl* t : Types) out.emplace_back(t->Name);
  for (const POUDecl* p : POUs) out.emplace_back(p->Name);
  return out;
}

}  // namespace norv::st
