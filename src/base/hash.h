// Hashes: SHA-256 for checksums (package, project, layout hash) and 64-bit FNV-1a for run
// fingerprints and line signatures.
#ifndef NORV_BASE_HASH_H_
#define NORV_BASE_HASH_H_

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace norv::base {

// SHA-256 of the bytes.
std::array<uint8_t, 32> Sha256(std::string_view data);
// SHA-256 of the bytes as 64 lower-case hex digits.
std::string Sha256Hex(std::string_view data);
// Lower-case hex of bytes ("00ff"); the layout hash is HexBytes of the first 8 bytes.
std::string HexBytes(const uint8_t* data, size_t n);

// 64-bit FNV-1a: for each byte, XOR it in, then multiply by the prime (mod 2^64).
//   Fnv64a h;             // starts at the offset basis
//   h.U64(scan); h.F64(s); h.Text(id);
//   h.Sum();
class Fnv64a {
 public:
  static constexpr uint64_t kBasis = 14695981039346656037ull;
  static constexpr uint64_t kPrime = 1099511628211ull;

  Fnv64a() = default;
  // Continues from an earlier sum (a saved fingerprint).
  explicit Fnv64a(uint64_t sum) : h_(sum) {}

  void Byte(uint8_t b) {
    h_ ^= b;
    h_ *= kPrime;
  }
  // The bytes as they are.
  void Bytes(std::string_view s) {
    for (char c : s) Byte(static_cast<uint8_t>(c));
  }
  // A 64-bit number as eight bytes, least significant first.
  void U64(uint64_t v) {
    for (int i = 0; i < 8; i++) Byte(static_cast<uint8_t>(v >> (8 * i)));
  }
  // A signed number by its two's-complement bits.
  void I64(int64_t v) { U64(static_cast<uint64_t>(v)); }
  // A double by its IEEE 754 bits (-0.0 and +0.0 differ).
  void F64(double v);
  // A text: its bytes, then its byte length as U64.
  void Text(std::string_view s) {
    Bytes(s);
    U64(s.size());
  }

  uint64_t Sum() const { return h_; }

 private:
  uint64_t h_ = kBasis;
};

}  // namespace norv::base

#endif  // NORV_BASE_HASH_H_
