// The "avx512" tier's kernels for processors that also have AVX512-VBMI:
// the tier's template and decode, with every state cut by one byte
// multishift and each slot's chunk-and-continuation dwords built by one byte
// permute. The same bits as the tier's own unit; the dispatch puts this table
// in the tier's place, under the tier's name, where the processor has VBMI.
//
// Why byte operations: the decode's dword multiplies and shifts all run on
// one port of the processors with two 512-bit pipes (Intel's port 0), which
// the tier's own shift-and-mask cut loads further; multishifts and byte
// permutes run on the other one. One instruction per state either way.
//
// Built with the tier's flags and AVX512-VBMI/VBMI2. Only
// avx512_vbmi_kernels() is visible outside this unit, and it runs no vector
// instruction.
#include <array>

#include "kavo_trellis_decode_avx512.h"

namespace kavo_cpu {
namespace {

struct MultishiftCut {
  // Bytes 0 and 1 of every dword (the state's 16 bits); 2 and 3 are zeroed.
  static constexpr __mmask64 kLowBytes = 0x3333333333333333;
  static constexpr __mmask32 kWord0 = 0x55555555;

  // Bits off .. off+15 of every dword, zero-extended: a multishift selects
  // each byte's 8 bits at any offset of its quadword, and dword 1 of the
  // quadword is 32 bits further on.
  template <int off>
  static __m512i window(__m512i v) {
    constexpr uint64_t kSel = uint64_t{off} | uint64_t{off + 8} << 8 |
                              uint64_t{off + 32} << 32 |
                              uint64_t{off + 40} << 40;
    return _mm512_maskz_multishift_epi64_epi8(
        kLowBytes, _mm512_set1_epi64(static_cast<long long>(kSel)), v);
  }

  // Byte indexes that build lo = (chunk << 16 | cont) mod 2^32 for lanes
  // 16h .. 16h+15 from (chunks[h], chunks[h ^ 1]): bytes 2, 3 the lane's own
  // chunk bytes 0, 1; bytes 0, 1 the continuation (zmm_continuation), which
  // is whole bytes of the next lanes' chunks: for R > 1 bytes c, c+1 of lane
  // l+1 with c = 0, 1, 2 for R = 2, 3, 4; for R = 1 byte 0 of lanes l+2 and
  // l+1 (byte 3 is then zeroed by kLoMask1).
  template <int R>
  static constexpr std::array<uint8_t, 64> lo_index() {
    std::array<uint8_t, 64> idx{};
    for (int e = 0; e < 16; ++e) {
      const int c = R == 1 ? 0 : R - 2;
      idx[4 * e + 0] = static_cast<uint8_t>(4 * (e + (R == 1 ? 2 : 1)) + c);
      idx[4 * e + 1] = static_cast<uint8_t>(4 * (e + 1) + (R == 1 ? 0 : c + 1));
      idx[4 * e + 2] = static_cast<uint8_t>(4 * e);
      idx[4 * e + 3] = static_cast<uint8_t>(4 * e + 1);
    }
    return idx;
  }
  static constexpr __mmask64 kLoMask1 = 0x7777777777777777;

  // For R = 3, 4, where the tier's own transpose needs two permutes and a
  // blend per chunk vector (and shifts for R = 3), byte permutes take every
  // chunk straight from the packed words. Lanes 0-7 of a half lie in its
  // vectors 0 and 1, lanes 8-15 in its last two, so one permute of each
  // pair gives eight lanes of two slots, and a 128-bit shuffle joins the
  // halves. Each dword holds the chunk's bytes and whatever follows in the
  // lane's run: bits above 8R that neither lo_index nor state reads.
  //
  // pair_index<R, P, Hi>: dword i of the permute of vectors (0, 1) (Hi =
  // false) or (R - 2, R - 1) (Hi), for lanes 8*Hi + i % 8: slot 2P + i / 8,
  // or for Hi slot 2P + 1 - i / 8 (so that both shuffles below take whole
  // 256-bit halves). Indexes past the pair's 128 bytes wrap onto bytes that
  // only fill those unread bits.
  template <int R, int P, bool Hi>
  static constexpr std::array<uint8_t, 64> pair_index() {
    std::array<uint8_t, 64> idx{};
    const int base = Hi ? 64 * (R - 2) : 0;
    for (int i = 0; i < 16; ++i) {
      const int lane = 8 * Hi + i % 8;
      const int slot = 2 * P + (Hi ? 1 - i / 8 : i / 8);
      for (int b = 0; b < 4; ++b)
        idx[4 * i + b] =
            static_cast<uint8_t>((4 * R * lane + R * slot + b - base) & 127);
    }
    return idx;
  }

  template <int R>
  static void group_chunks(const uint16_t* buf, __m512i (*c)[4]) {
    if constexpr (R <= 2) {
      zmm_group_chunks<R>(buf, c);
    } else {
      alignas(64) static constexpr std::array<uint8_t, 64> kIdx[2][2] = {
          {pair_index<R, 0, false>(), pair_index<R, 0, true>()},
          {pair_index<R, 1, false>(), pair_index<R, 1, true>()}};
      for (int h = 0; h < 2; ++h) {
        __m512i v[R];
        for (int i = 0; i < R; ++i)
          v[i] = _mm512_loadu_si512(buf + 32 * R * h + 32 * i);
        for (int p = 0; p < 2; ++p) {
          const __m512i a = _mm512_permutex2var_epi8(
              v[0], _mm512_load_si512(kIdx[p][0].data()), v[1]);
          const __m512i b = _mm512_permutex2var_epi8(
              v[R - 2], _mm512_load_si512(kIdx[p][1].data()), v[R - 1]);
          c[h][2 * p] = _mm512_shuffle_i64x2(a, b, 0xE4);      // a0 a1 b2 b3
          c[h][2 * p + 1] = _mm512_shuffle_i64x2(a, b, 0x4E);  // a2 a3 b0 b1
        }
      }
    }
  }

  // State J from chunk and lo, as zmm_state cuts it (chunk zero-extended
  // where it is the state itself, R = 2).
  template <int R, int J>
  static __m512i state(__m512i chunk, __m512i lo) {
    constexpr int sh = R * (8 - J);
    if constexpr (sh == 16 && R == 2)
      return chunk;
    else if constexpr (sh > 16)
      return window<sh - 16>(chunk);
    else if constexpr (sh == 16)
      return _mm512_maskz_mov_epi16(kWord0, chunk);
    else
      return window<sh>(lo);
  }

  template <int R>
  static void store_slot(const __m512i* chunks, uint32_t (*st)[32]) {
    alignas(64) static constexpr std::array<uint8_t, 64> kIdx = lo_index<R>();
    const __m512i idx = _mm512_load_si512(kIdx.data());
    for (int h = 0; h < 2; ++h) {
      const __m512i chunk = chunks[h];
      const __m512i lo =
          R == 1 ? _mm512_maskz_permutex2var_epi8(kLoMask1, chunk, idx,
                                                  chunks[h ^ 1])
                 : _mm512_permutex2var_epi8(chunk, idx, chunks[h ^ 1]);
      zmm_store_state_rows(st, 16 * h,
                           [&](auto J) { return state<R, J>(chunk, lo); });
    }
  }
};

constexpr Kernels kAvx512Vbmi = zmm_kernels<DecodeAvx512With<MultishiftCut>>();

}  // namespace

const Kernels* avx512_vbmi_kernels() { return &kAvx512Vbmi; }

}  // namespace kavo_cpu
