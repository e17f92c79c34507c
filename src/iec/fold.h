// Matching of names ignoring case, the one rule used for every ST name (variables, members,
// enumerators, POUs, types): ASCII letters fold, and so do the two code points that Unicode
// simple case folding maps onto ASCII letters, U+212A KELVIN SIGN (k) and U+017F LONG S (s).
// All other bytes compare exactly. Independent of the locale.
#ifndef NORV_IEC_FOLD_H_
#define NORV_IEC_FOLD_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace norv::iec {

// Whether a and b are equal ignoring case.
bool EqualFold(std::string_view a, std::string_view b);
// The canonical key of a name: ASCII upper case, U+212A as 'K', U+017F as 'S'. Two names are
// equal ignoring case exactly when their keys are equal.
std::string FoldKey(std::string_view s);
// A hash of FoldKey(s), computed without building the key: names equal ignoring case hash
// equally.
uint64_t FoldHash(std::string_view s);
// ASCII upper case only.
std::string UpperASCII(std::string_view s);

}  // namespace norv::iec

#endif  // NORV_IEC_FOLD_H_
