// The decode policy of the "avx512fp16" tier for the 512-bit kernel template,
// shared by the tier's units and the decode-bound benchmark so that the
// benchmark's ceiling measures exactly the kernels' decode. Include only from
// units compiled with AVX-512F/BW/VL and AVX-512-FP16; everything is in an
// unnamed namespace.
//
// Cut cuts a state row from two adjacent word vectors: Cut::window<b>(low,
// high) is, in every word, bits b .. b+15 of high:low (0 < b < 16). The
// tier's own cut is ShiftCut; a unit built with more extensions may pass a
// cheaper one and keeps every bit.
#pragma once

#include "kavo_trellis_cpu_zmm.h"

namespace kavo_cpu {
namespace {

// Two word shifts and an or.
struct ShiftCut {
  template <int b>
  static __m512i window(__m512i low, __m512i high) {
    return _mm512_or_si512(_mm512_srli_epi16(low, b),
                           _mm512_slli_epi16(high, 16 - b));
  }
};

template <typename Cut>
struct DecodeFp16With {
  // A row's 32 states as words in lane order, so that the hash and the half
  // add each take the whole row at once and the sums fall out in lane order.
  using Row = __m512i;

  template <int R>
  static void group_chunks(const uint16_t* buf, __m512i (*c)[4]) {
    zmm_group_chunks<R>(buf, c);
  }

  // The slot's words in lane order: the chunks' bits 0-15 (w1) and, for
  // R > 2, 16-31 (w2), one two-source word permute each, and the 16 bits
  // that follow each chunk (w0), cut from the next lanes' words (a one-word
  // rotation, wrapping from lane 31 to lane 0). Every state is then a 16-bit
  // window of two adjacent ones.
  template <int R>
  static void store_slot(const __m512i* chunks, uint32_t (*st)[32]) {
    const __m512i w1 =
        _mm512_permutex2var_epi16(chunks[0], zmm_iota16(0), chunks[1]);
    __m512i w2 = w1;
    if constexpr (R > 2)
      w2 = _mm512_permutex2var_epi16(chunks[0], zmm_iota16(1), chunks[1]);
    const __m512i next = zmm_word_rotation(1);
    __m512i w0;
    if constexpr (R == 1) {
      w0 = _mm512_or_si512(
          _mm512_slli_epi16(_mm512_permutexvar_epi16(next, w1), 8),
          _mm512_permutexvar_epi16(zmm_word_rotation(2), w1));
    } else if constexpr (R == 2) {
      w0 = _mm512_permutexvar_epi16(next, w1);
    } else if constexpr (R == 3) {
      // The window commutes with the rotation: one permute, not two.
      w0 = _mm512_permutexvar_epi16(next, Cut::template window<8>(w1, w2));
    } else {
      w0 = _mm512_permutexvar_epi16(next, w2);
    }
    zmm_store_state_rows(st, 0,
                         [&](auto J) { return row_words<R, J>(w0, w1, w2); });
  }

  // Row J: bits sh .. sh+15 of the 48-bit word triple w2:w1:w0, the state
  // zmm_state cuts from the lane's chunk and continuation.
  template <int R, int J>
  static __m512i row_words(__m512i w0, __m512i w1, __m512i w2) {
    constexpr int sh = R * (8 - J);
    constexpr int b = sh > 16 ? sh - 16 : sh;
    const __m512i low = sh > 16 ? w1 : w0, high = sh > 16 ? w2 : w1;
    if constexpr (b == 16)
      return high;
    else
      return Cut::template window<b>(low, high);
  }

  static Row load_row(const uint32_t* row) { return _mm512_load_si512(row); }

  // The two words of the codebook hash of 32 states (s < 2^16), from 16-bit
  // products of the state and the constant's halves: lo = lo16(s*cl) + dl,
  // hi = hi16(s*cl) + lo16(s*ch) + dh + the carry out of lo. Three word
  // multiplies stand in for the four micro-ops of two 32-bit ones on the
  // single 512-bit multiply port, and no word shuffling is left to do.
  static void codebook_hash_words(__m512i s, __m512i& lo, __m512i& hi) {
    const __m512i cl =
        _mm512_set1_epi16(static_cast<short>(kCodebookMul & 0xFFFF));
    const __m512i ch =
        _mm512_set1_epi16(static_cast<short>(kCodebookMul >> 16));
    const __m512i dl =
        _mm512_set1_epi16(static_cast<short>(kCodebookAdd & 0xFFFF));
    const __m512i dh =
        _mm512_set1_epi16(static_cast<short>(kCodebookAdd >> 16));
    lo = _mm512_add_epi16(_mm512_mullo_epi16(s, cl), dl);
    const __mmask32 carry = _mm512_cmplt_epu16_mask(lo, dl);
    hi = _mm512_add_epi16(
        _mm512_add_epi16(_mm512_mulhi_epu16(s, cl), _mm512_mullo_epi16(s, ch)),
        dh);
    hi = _mm512_mask_sub_epi16(hi, carry, hi, _mm512_set1_epi16(-1));
  }

  // The 32 sums of a row as half-precision words, lane l in word l, rounded
  // once by the native addition in the current mode (see the floating-point
  // note in kavo_trellis_cpu.h).
  static __m512i sums(__m512i s) {
    __m512i lo, hi;
    codebook_hash_words(s, lo, hi);
    const __m512i mask = _mm512_set1_epi16(static_cast<short>(kHalfMask));
    const __m512i bits = _mm512_set1_epi16(static_cast<short>(kHalfXor));
    const __m512i a = zmm_and_xor(lo, mask, bits);
    const __m512i b = zmm_and_xor(hi, mask, bits);
    return _mm512_castph_si512(
        _mm512_add_ph(_mm512_castsi512_ph(a), _mm512_castsi512_ph(b)));
  }

  static void lut_row(__m512i s, __m512& w0, __m512& w1) {
    w0 = zmm_lut_gather(_mm512_cvtepu16_epi32(_mm512_castsi512_si256(s)));
    w1 = zmm_lut_gather(_mm512_cvtepu16_epi32(_mm512_extracti64x4_epi64(s, 1)));
  }

  template <DecodePath P>
  static void decode_row(Row s, __m512& w0, __m512& w1) {
    if constexpr (P == PATH_LUT) {
      lut_row(s, w0, w1);
    } else {
      const __m512i sb = sums(s);
      w0 = _mm512_cvtph_ps(_mm512_castsi512_si256(sb));
      w1 = _mm512_cvtph_ps(_mm512_extracti64x4_epi64(sb, 1));
    }
  }

  template <DecodePath P>
  static __m512i half_row(Row s) {
    if constexpr (P == PATH_LUT) {
      __m512 w0, w1;
      lut_row(s, w0, w1);
      return zmm_join_halves(zmm_to_half(w0), zmm_to_half(w1));
    }
    return sums(s);
  }
};

using DecodeFp16 = DecodeFp16With<ShiftCut>;

}  // namespace
}  // namespace kavo_cpu
