// The decode policy of the "avx512" tier for the 512-bit kernel template,
// shared by the tier's unit and the decode-bound benchmark so that the
// benchmark's ceiling measures exactly the kernels' decode. Include only from
// units compiled with AVX-512F/BW/VL; everything is in an unnamed namespace.
//
// Cut takes the lanes' chunks from the packed words and writes the 8 state
// rows of a slot from them, as zero-extended dwords, lanes 0-15 then 16-31
// (the group_chunks and store_slot contract in kavo_trellis_cpu_zmm.h). The
// tier's own cut is ShiftMaskCut; a unit built with more extensions may pass
// a cheaper one and keeps every bit.
#pragma once

#include "kavo_trellis_cpu_zmm.h"

namespace kavo_cpu {
namespace {

// Chunk and continuation per lane (zmm_slot_hi_lo), each state a dword shift
// and a mask (zmm_state).
struct ShiftMaskCut {
  template <int R>
  static void group_chunks(const uint16_t* buf, __m512i (*c)[4]) {
    zmm_group_chunks<R>(buf, c);
  }

  template <int R>
  static void store_slot(const __m512i* chunks, uint32_t (*st)[32]) {
    __m512i hi[2], lo[2];
    zmm_slot_hi_lo<R>(chunks, hi, lo);
    for (int h = 0; h < 2; ++h)
      zmm_store_state_rows(
          st, 16 * h, [&](auto J) { return zmm_state<R, J>(hi[h], lo[h]); });
  }
};

template <typename Cut>
struct DecodeAvx512With {
  // A row's states as 32-bit elements, lanes 0-15 then 16-31.
  struct Row {
    __m512i s0, s1;
  };

  // Every float step of the decode carries its own rounding mode, so the
  // results do not depend on MXCSR (see the floating-point note in
  // kavo_trellis_cpu.h).
  static constexpr int kRn = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;

  template <int R>
  static void group_chunks(const uint16_t* buf, __m512i (*c)[4]) {
    Cut::template group_chunks<R>(buf, c);
  }

  template <int R>
  static void store_slot(const __m512i* chunks, uint32_t (*st)[32]) {
    Cut::template store_slot<R>(chunks, st);
  }

  static Row load_row(const uint32_t* row) {
    return {_mm512_load_si512(row), _mm512_load_si512(row + 16)};
  }

  // The exact float32 sum of a state's two halves: an arithmetic shift of the
  // hash puts a half's sign and its other 15 bits in place, and one and/xor
  // (kWidenKeep, kWidenFlip) applies the codebook's mask and xor together
  // with the fixed exponent bits.
  static __m512 sum16(__m512i s) {
    const __m512i h = codebook_hash(s);
    const __m512i keep = zmm_u32(kWidenKeep), flip = zmm_u32(kWidenFlip);
    const __m512i hi = zmm_and_xor(_mm512_srai_epi32(h, 3), keep, flip);
    // The low half the same way, (h << 16) >> 3: the signed low word times
    // 2^13 is that value, in one multiply-add instead of two shifts.
    const __m512i lo =
        zmm_and_xor(_mm512_madd_epi16(h, zmm_u32(1u << 13)), keep, flip);
    // Exact, but a cancelling pair gives -0 when rounding down: fix the mode.
    return _mm512_add_round_ps(_mm512_castsi512_ps(hi), _mm512_castsi512_ps(lo),
                               kRn);
  }

  // The sum rounded to half precision with kRoundMul and kRoundSub.
  static __m512 arith16(__m512i s) {
    const __m512 x = sum16(s);
    const __m512 c = _mm512_mul_round_ps(x, _mm512_set1_ps(kRoundMul), kRn);
    return _mm512_fmadd_round_ps(x, _mm512_set1_ps(-kRoundSub), c, kRn);
  }

  template <DecodePath P>
  static void decode_row(Row s, __m512& w0, __m512& w1) {
    if constexpr (P == PATH_LUT) {
      w0 = zmm_lut_gather(s.s0);
      w1 = zmm_lut_gather(s.s1);
    } else {
      w0 = arith16(s.s0);
      w1 = arith16(s.s1);
    }
  }

  template <DecodePath P>
  static __m512i half_row(Row s) {
    if constexpr (P == PATH_LUT)
      return zmm_join_halves(zmm_to_half(zmm_lut_gather(s.s0)),
                             zmm_to_half(zmm_lut_gather(s.s1)));
    // The conversion rounds the exact sum to nearest even itself.
    return zmm_join_halves(zmm_to_half(sum16(s.s0)), zmm_to_half(sum16(s.s1)));
  }
};

using DecodeAvx512 = DecodeAvx512With<ShiftMaskCut>;

}  // namespace
}  // namespace kavo_cpu
