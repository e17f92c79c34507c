#include "base/hash.h"

#include <openssl/evp.h>

#include <bit>
#include <cstdlib>

namespace norv::base {

std::array<uint8_t, 32> Sha256(std::string_view data) {
  std::array<uint8_t, 32> sum{};
  unsigned int n = 0;
  // EVP_Digest fails only when the library cannot allocate its context; there is no
  // useful way to go on without a checksum then.
  if (EVP_Digest(data.data(), data.size(), sum.data(), &n, EVP_sha256(), nullptr) != 1 ||
      n != sum.size()) {
    std::abort();
  }
  return sum;
}

std::string HexBytes(const uint8_t* data, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(2 * n, '0');
  for (size_t i = 0; i < n; i++) {
    out[2 * i] = kHex[data[i] >> 4];
    out[2 * i + 1] = kHex[data[i] & 15];
  }
  return out;
}

std::string Sha256Hex(std::string_view data) {
  auto sum = Sha256(data);
  return HexBytes(sum.data(), sum.size());
}

void Fnv64a::F64(double v) { U64(std::bit_cast<uint64_t>(v)); }

}  // namespace norv::base
