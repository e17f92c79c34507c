#include "iec/fold.h"

namespace norv::iec {
namespace {

// Calls put(c) with each byte of the folded form of s. U+212A is E2 84 AA, U+017F is C5 BF in
// UTF-8.
template <class Put>
void Fold(std::string_view s, Put&& put) {
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 'a' && c <= 'z') {
      put(static_cast<char>(c - 'a' + 'A'));
    } else if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x84 &&
               static_cast<unsigned char>(s[i + 2]) == 0xAA) {
      put('K');
      i += 2;
    } else if (c == 0xC5 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xBF) {
      put('S');
      i += 1;
    } else {
      put(static_cast<char>(c));
    }
  }
}

void AppendFolded(std::string& out, std::string_view s) {
  Fold(s, [&](char c) { out += c; });
}

bool IsSpecial(std::string_view s) {
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c == 0xE2 || c == 0xC5) return true;
  }
  return false;
}

}  // namespace

std::string FoldKey(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  AppendFolded(out, s);
  return out;
}

uint64_t FoldHash(std::string_view s) {
  // FNV-1a over the folded bytes, then a final mix so that the low bits depend on every byte.
  uint64_t h = 14695981039346656037u;
  Fold(s, [&](char c) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211u;
  });
  h ^= h >> 32;
  h *= 0xd6e8feb86659fd93u;
  h ^= h >> 32;
  return h;
}

std::string UpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (!IsSpecial(a) && !IsSpecial(b)) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      char x = a[i], y = b[i];
      if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
      if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
      if (x != y) return false;
    }
    return true;
  }
  return FoldKey(a) == FoldKey(b);
}

}  // namespace norv::iec
