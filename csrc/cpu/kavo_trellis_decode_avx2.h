// The AVX2 tier's decode of eight trellis states, shared by the tier's unit
// and the decode-bound benchmark so that the benchmark's ceiling measures
// exactly the kernels' decode. Include only from units compiled with AVX2,
// FMA and F16C; everything is in an unnamed namespace (private to each unit).
#pragma once

#include <immintrin.h>

#include "kavo_trellis_cpu.h"

namespace kavo_cpu {
namespace {

// Decode of eight states (zero-extended uint32) to their float values.

// The gather is written out so that its index register is fixed: an index
// in ymm4 shares its encoding with "no index" in plain SIB addressing, and
// some AVX2 emulators (user-mode QEMU 7.2) then read entry 0 for every lane.
// Real processors are unaffected; pinning the index (to ymm0) costs nothing
// there.
inline __m256 decode8_lut(__m256i idx) {
  __m256 mask = _mm256_castsi256_ps(_mm256_set1_epi32(-1));
  __m256 out;
  asm("vgatherdps %[mask], (%[base], %[idx], 4), %[out]"
      : [out] "=&x"(out), [mask] "+x"(mask)
      : [base] "r"(g_lut32), [idx] "Yz"(idx),
        "m"(*reinterpret_cast<const float(*)[65536]>(g_lut32)));
  return out;
}

// The codebook hash of eight states (kavo_trellis_codebook.h).
inline __m256i codebook_hash(__m256i s) {
  return _mm256_add_epi32(
      _mm256_mullo_epi32(s, _mm256_set1_epi32(static_cast<int>(kCodebookMul))),
      _mm256_set1_epi32(static_cast<int>(kCodebookAdd)));
}

// The exact float32 sum of the two halves of the hash h, widened with integer
// operations instead of conversions and shuffles (kWidenKeep, kWidenFlip). An
// arithmetic shift by 3 puts the high half on float bits 24..13 with its sign
// still in bit 31; madd (lo16 * 2^13, sign-extended) does the same for the
// low half in one instruction.
inline __m256 decode_sum(__m256i h) {
  const __m256i keep = _mm256_set1_epi32(static_cast<int>(kWidenKeep));
  const __m256i flip = _mm256_set1_epi32(static_cast<int>(kWidenFlip));
  const __m256i hi = _mm256_srai_epi32(h, 3);
  const __m256i lo = _mm256_madd_epi16(h, _mm256_set1_epi32(1 << 13));
  const __m256 fhi =
      _mm256_castsi256_ps(_mm256_xor_si256(_mm256_and_si256(hi, keep), flip));
  const __m256 flo =
      _mm256_castsi256_ps(_mm256_xor_si256(_mm256_and_si256(lo, keep), flip));
  return _mm256_add_ps(flo, fhi);  // exact
}

// Eight states decoded to float32 on path P. PATH_ARITH rounds with two
// multiply instructions (kRoundMul, kRoundSub), exact only while MXCSR rounds
// to nearest; PATH_ARITH_CVT rounds with the conversion instructions'
// immediate rounding control, whatever MXCSR says (see the floating-point
// note in kavo_trellis_cpu.h).
template <DecodePath P>
inline __m256 decode8(__m256i s) {
  if constexpr (P == PATH_LUT) {
    return decode8_lut(s);
  } else if constexpr (P == PATH_ARITH_CVT) {
    const __m256 x = decode_sum(codebook_hash(s));
    return _mm256_cvtph_ps(_mm256_cvtps_ph(x, _MM_FROUND_TO_NEAREST_INT));
  } else {
    const __m256 x = decode_sum(codebook_hash(s));
    const __m256 c = _mm256_mul_ps(x, _mm256_set1_ps(kRoundMul));
    return _mm256_fnmadd_ps(x, _mm256_set1_ps(kRoundSub), c);
  }
}

// fp16 bits of eight states. The arithmetic path converts the exact sum with
// the instruction's own round-to-nearest-even; the table value is a half, so
// its conversion is exact.
template <DecodePath P>
inline __m128i decode8_half(__m256i s) {
  if constexpr (P == PATH_LUT) {
    return _mm256_cvtps_ph(decode8_lut(s), _MM_FROUND_TO_NEAREST_INT);
  } else {
    return _mm256_cvtps_ph(decode_sum(codebook_hash(s)),
                           _MM_FROUND_TO_NEAREST_INT);
  }
}

// The products' path, read once per call: the arithmetic decode leaves the
// multiply rounding for the conversion one when a caller changed MXCSR.
inline DecodePath product_path() {
  const DecodePath p = decode_path();
  if (p == PATH_ARITH && _MM_GET_ROUNDING_MODE() != _MM_ROUND_NEAREST)
    return PATH_ARITH_CVT;
  return p;
}

}  // namespace
}  // namespace kavo_cpu
