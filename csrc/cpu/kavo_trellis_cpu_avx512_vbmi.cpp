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

  // State J from chunk (zero-extended) and lo, as zmm_state cuts it.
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
