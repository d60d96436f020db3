// The "3inst" codebook: the value of a 16-bit trellis state, the constants it
// is built from (and the ones every vector decode derives from them), and the
// half-precision conversions. Needs nothing but the standard library, so any
// unit that reads or writes trellis states can include it.
//
// Everything is constexpr or in an unnamed namespace: each unit, whatever its
// instruction-set flags, gets its own private copy (see kavo_trellis_cpu.h).
#pragma once

#include <cstdint>
#include <cstring>

namespace kavo_cpu {

// Hash of a state s: h = s * kCodebookMul + kCodebookAdd (mod 2^32). Then
// r = (h & kCodebookMask) ^ kCodebookXor holds two binary16 numbers (high and
// low word) whose sum, rounded once to half precision, is the state's value.
constexpr uint32_t kCodebookMul = 89226354u;  // 0x5517C72
constexpr uint32_t kCodebookAdd = 64248484u;  // 0x3D45AA4
constexpr uint32_t kCodebookMask = 0x8FFF8FFFu;
constexpr uint32_t kCodebookXor = 0x3B603B60u;

// The same per 16-bit half, for decodes that work on words.
constexpr uint16_t kHalfMask = kCodebookMask & 0xFFFFu;  // 0x8FFF
constexpr uint16_t kHalfXor = kCodebookXor & 0xFFFFu;    // 0x3B60
static_assert(kHalfMask == (kCodebookMask >> 16) &&
              kHalfXor == (kCodebookXor >> 16));

// Widening a half of r to float32 with integer operations. The mask keeps a
// half's sign and low 12 bits and the xor sets its exponent field to binary
// 011xx (biased 12..15): every half is a normal number in [0.125, 2). Its
// float32 bits are then its sign (bit 31), exponent 011111xx (half exponent
// + 112: the six high bits are fixed) and its ten mantissa bits, so half bits
// 11..0 land on float bits 24..13. With the half moved there (bits 24..13,
// sign in bit 31), one and/xor pair applies the codebook's mask and xor and
// the fixed exponent bits at once.
constexpr uint32_t kWidenKeep = 0x80000000u | (0xFFFu << 13);
constexpr uint32_t kWidenFlip = (0x1Fu << 25) | ((kCodebookXor & 0xFFFu) << 13);
static_assert(kWidenKeep == 0x81FFE000u && kWidenFlip == 0x3F6C0000u);

// Rounding the exact sum x of the two halves to half precision in float32
// arithmetic: c = RN(x * kRoundMul) holds x rounded at c's ulp, which is x's
// half-precision ulp (x has at most 15 significant bits, 11 are kept), and
// c - x * kRoundSub, fused, takes the rounded value out exactly. Valid for
// every state under round to nearest only; ties go to even.
constexpr float kRoundMul = 8193.0f;  // 2^13 + 1
constexpr float kRoundSub = 8192.0f;  // 2^13

namespace {

inline float bits_to_float(uint32_t u) {
  float f;
  std::memcpy(&f, &u, sizeof f);
  return f;
}

inline uint32_t float_to_bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return u;
}

// Exact widening of binary16 bits.
inline float half_to_float(uint16_t h) {
  const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
  const uint32_t exp = (h >> 10) & 0x1Fu;
  const uint32_t man = h & 0x3FFu;
  if (exp == 0) {
    if (man == 0) return bits_to_float(sign);
    // Subnormal: value is man * 2^-24, exact in binary32.
    const float v = static_cast<float>(man) * bits_to_float(0x33800000u);
    return sign ? -v : v;
  }
  if (exp == 31) return bits_to_float(sign | 0x7F800000u | (man << 13));
  return bits_to_float(sign | ((exp + 112) << 23) | (man << 13));
}

// Narrowing to binary16, round to nearest even. Magnitudes below the smallest
// normal half flush to a signed zero; NaN becomes the quiet NaN 0x7E00.
inline uint16_t float_to_half_rn(float f) {
  const uint32_t x = float_to_bits(f);
  const uint32_t sign = (x >> 16) & 0x8000u;
  const uint32_t ax = x & 0x7FFFFFFFu;
  if (ax > 0x477FFFFFu)
    return static_cast<uint16_t>(sign | (ax > 0x7F800000u ? 0x7E00u : 0x7C00u));
  if (ax < 0x38800000u) return static_cast<uint16_t>(sign);
  const uint32_t e = (ax >> 23) - 112;
  const uint32_t m = (ax >> 13) & 0x3FFu;
  const uint32_t rem = ax & 0x1FFFu;
  uint32_t out = sign | (e << 10) | m;
  if (rem > 0x1000u || (rem == 0x1000u && (out & 1u))) ++out;
  return static_cast<uint16_t>(out);
}

inline uint32_t codebook_hash(uint32_t s) {
  return s * kCodebookMul + kCodebookAdd;
}

// The codebook value of state s as binary16 bits.
inline uint16_t codebook_value(uint32_t s) {
  const uint32_t r = (codebook_hash(s) & kCodebookMask) ^ kCodebookXor;
  const float f = half_to_float(static_cast<uint16_t>(r >> 16)) +
                  half_to_float(static_cast<uint16_t>(r & 0xFFFFu));
  // The sum is exact, so only a cancelling pair could see the rounding
  // mode (it gives -0 when rounding down): those states decode to +0.
  return f == 0.0f ? uint16_t{0} : float_to_half_rn(f);
}

}  // namespace
}  // namespace kavo_cpu
