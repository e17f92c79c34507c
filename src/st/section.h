// The section of an ST variable and the kind of a POU, shared by the parser, the compiler, the
// executor and every reader of compiled variables.
#ifndef NORV_ST_SECTION_H_
#define NORV_ST_SECTION_H_

#include <cstdint>
#include <string_view>

namespace norv::st {

// The numbers are fixed: 0 VAR_INPUT, 1 VAR_OUTPUT, 2 VAR, 3 VAR CONSTANT, 4 VAR_TEMP, 5 RETURN
// (a FUNCTION's result variable).
enum class Section : uint8_t {
  Input = 0,
  Output = 1,
  Var = 2,
  Constant = 3,
  Temp = 4,
  Return = 5,
};

// "VAR_INPUT", "VAR_OUTPUT", "VAR", "VAR CONSTANT" (with a blank), "VAR_TEMP", "RETURN".
constexpr std::string_view SectionName(Section s) {
  switch (s) {
    case Section::Input: return "VAR_INPUT";
    case Section::Output: return "VAR_OUTPUT";
    case Section::Var: return "VAR";
    case Section::Constant: return "VAR CONSTANT";
    case Section::Temp: return "VAR_TEMP";
    case Section::Return: return "RETURN";
  }
  return "VAR";
}

enum POUKind : uint8_t {
  POUFunctionBlock = 0,
  POUFunction = 1,
  POUProgram = 2,
};

}  // namespace norv::st

#endif  // NORV_ST_SECTION_H_
