// Arithmetic on the cells of ST values, shared by the run-time nodes of the compiled code and by
// constant folding so that both compute exactly the same results. Integer cells are 64-bit
// signed values in the canonical form of their kind (see Wrap); every operation is done in
// unsigned 64-bit arithmetic and cast back, so overflow wraps and is never undefined.
// REAL values live in 64-bit float cells, always rounded to the nearest 32-bit float.
#ifndef NORV_IEC_ARITH_H_
#define NORV_IEC_ARITH_H_

#include <cmath>
#include <cstdint>
#include <limits>

#include "iec/kind.h"

namespace norv::iec {

// Reduces v to the width of k in two's complement: INT 16 bits sign-extended, DINT 32 bits
// sign-extended, WORD 16 bits and UDINT/DWORD 32 bits zero-extended; other kinds unchanged.
constexpr int64_t Wrap(Kind k, int64_t v) {
  switch (k) {
    case Kind::INT:
      return static_cast<int16_t>(v);
    case Kind::DINT:
      return static_cast<int32_t>(v);
    case Kind::WORD:
      return static_cast<uint16_t>(v);
    case Kind::UDINT:
    case Kind::DWORD:
      return static_cast<uint32_t>(v);
    default:
      return v;
  }
}

// Wrap as a shift pair, for code that cuts to a kind known only at run time: the value is
// shifted left by Shift and back, arithmetically when Signed. Cut(CutOf(k), v) == Wrap(k, v).
struct WrapCut {
  uint8_t Shift = 0;
  bool Signed = false;
};
constexpr WrapCut CutOf(Kind k) {
  switch (k) {
    case Kind::INT:
      return {48, true};
    case Kind::DINT:
      return {32, true};
    case Kind::WORD:
      return {48, false};
    case Kind::UDINT:
    case Kind::DWORD:
      return {32, false};
    default:
      return {0, false};
  }
}
constexpr int64_t Cut(WrapCut c, int64_t v) {
  uint64_t r = static_cast<uint64_t>(v) << c.Shift;
  return c.Signed ? static_cast<int64_t>(r) >> c.Shift : static_cast<int64_t>(r >> c.Shift);
}

// x rounded to the nearest 32-bit float and widened back.
inline double RoundReal(double x) { return static_cast<double>(static_cast<float>(x)); }
// RoundReal for REAL, x unchanged otherwise. Every store of a float value goes through it.
inline double Normalize(Kind k, double x) { return k == Kind::REAL ? RoundReal(x) : x; }

// The integer cell v of kind k as a 64-bit float: ULINT read unsigned, every other kind signed.
// Callers apply Normalize for the target kind.
inline double IntToFloat(Kind k, int64_t v) {
  if (k == Kind::ULINT) return static_cast<double>(static_cast<uint64_t>(v));
  return static_cast<double>(v);
}

// A float converted to the integer kind k: NaN gives 0; rounded half away from zero; ULINT
// clamps to [0, 2^64-1]; every other kind clamps at +-9.2e18 to the 64-bit extremes and then
// wraps to its width (40000.0 to INT is -25536, 1e19 to INT is -1).
inline int64_t FloatToInt(Kind k, double x) {
  if (std::isnan(x)) return 0;
  double r = std::round(x);
  if (k == Kind::ULINT) {
    if (r <= 0) return 0;
    if (r >= 18446744073709551616.0) return -1;  // all ones
    return static_cast<int64_t>(static_cast<uint64_t>(r));
  }
  int64_t v;
  if (r >= 9.2e18) {
    v = std::numeric_limits<int64_t>::max();
  } else if (r <= -9.2e18) {
    v = std::numeric_limits<int64_t>::min();
  } else {
    v = static_cast<int64_t>(r);
  }
  return Wrap(k, v);
}

// Wrapping 64-bit arithmetic; callers Wrap the result to the operand kind.
constexpr int64_t Add(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
constexpr int64_t Sub(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}
constexpr int64_t Mul(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}
constexpr int64_t Neg(int64_t a) { return static_cast<int64_t>(0 - static_cast<uint64_t>(a)); }

// Signed division truncated toward zero; b must not be 0. A divisor of -1 negates, so the most
// negative value divided by -1 is itself.
constexpr int64_t Div(int64_t a, int64_t b) { return b == -1 ? Neg(a) : a / b; }
// Signed remainder with the sign of the dividend; b must not be 0. A divisor of -1 gives 0.
constexpr int64_t Mod(int64_t a, int64_t b) { return b == -1 ? 0 : a % b; }
// Unsigned (ULINT) quotient and remainder; b must not be 0.
constexpr int64_t UDiv(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) / static_cast<uint64_t>(b));
}
constexpr int64_t UMod(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) % static_cast<uint64_t>(b));
}
// Division of a kind's cells: ULINT unsigned, every other kind signed, result wrapped to k.
constexpr int64_t DivKind(Kind k, int64_t a, int64_t b) {
  return k == Kind::ULINT ? UDiv(a, b) : Wrap(k, Div(a, b));
}
constexpr int64_t ModKind(Kind k, int64_t a, int64_t b) {
  return k == Kind::ULINT ? UMod(a, b) : Wrap(k, Mod(a, b));
}

// Unsigned order of two ULINT cells: -1, 0 or 1.
constexpr int CmpUnsigned(int64_t a, int64_t b) {
  uint64_t x = static_cast<uint64_t>(a), y = static_cast<uint64_t>(b);
  return x < y ? -1 : (x > y ? 1 : 0);
}

// SHL / SHR of a bit-string cell of kind k (WORD or DWORD) by n: 0 when n is negative or not
// less than the width; SHL truncates to the width, SHR fills with zeros.
constexpr int64_t Shl(Kind k, int64_t v, int64_t n) {
  int w = Bits(k);
  if (n < 0 || n >= w) return 0;
  return Wrap(k, static_cast<int64_t>(static_cast<uint64_t>(v) << n));
}
constexpr int64_t Shr(Kind k, int64_t v, int64_t n) {
  int w = Bits(k);
  if (n < 0 || n >= w) return 0;
  return Wrap(k, static_cast<int64_t>(static_cast<uint64_t>(Wrap(k, v)) >> n));
}

// a + b, a - b, a * b and a / b in IEEE double (F...) and single (R...) precision, computed with
// the operands in the order written, so that a NaN result is the same bit for bit in every build:
// when both operands are NaNs the processor returns the first one, quieted. Compilers treat +
// and * as commutative and rewrite operations with a constant operand (x * 1.0 to x, -0.0 - x
// to -x), and either changes the sign or the payload of a NaN result; at run time each operation
// is therefore one instruction that no compiler can rewrite. In a constant expression the plain
// operator computes it. (Other targets use the plain operators; native code is x86-64 only.)
// clang-format off
#if defined(__x86_64__)
#define NORV_IEC_FLOAT_OP(name, T, op, insn)    \
  constexpr T name(T a, T b) {                  \
    if consteval {                              \
      return a op b;                            \
    } else {                                    \
      asm(insn " %1, %0" : "+x"(a) : "x"(b));   \
      return a;                                 \
    }                                           \
  }
#else
#define NORV_IEC_FLOAT_OP(name, T, op, insn) \
  constexpr T name(T a, T b) { return a op b; }
#endif
// clang-format on
NORV_IEC_FLOAT_OP(FAdd, double, +, "addsd")
NORV_IEC_FLOAT_OP(FSub, double, -, "subsd")
NORV_IEC_FLOAT_OP(FMul, double, *, "mulsd")
NORV_IEC_FLOAT_OP(FDiv, double, /, "divsd")
NORV_IEC_FLOAT_OP(RAdd, float, +, "addss")
NORV_IEC_FLOAT_OP(RSub, float, -, "subss")
NORV_IEC_FLOAT_OP(RMul, float, *, "mulss")
NORV_IEC_FLOAT_OP(RDiv, float, /, "divss")
#undef NORV_IEC_FLOAT_OP

// IEEE minimum and maximum of two floats: NaN when either is NaN; MIN(-0.0, +0.0) is -0.0 and
// MAX(-0.0, +0.0) is +0.0 in either order. (Not std::fmin/fmax, which drop NaN.)
inline double FMin(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::numeric_limits<double>::quiet_NaN();
  if (a == b) return std::signbit(a) ? a : b;
  return a < b ? a : b;
}
inline double FMax(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::numeric_limits<double>::quiet_NaN();
  if (a == b) return std::signbit(a) ? b : a;
  return a < b ? b : a;
}

}  // namespace norv::iec

#endif  // NORV_IEC_ARITH_H_
