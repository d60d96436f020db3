// The "avx512" tier's kernels for processors that also have AVX512-VBMI2:
// the tier's template and decode, with each state cut by one zero-masking
// word funnel shift instead of a dword shift and a mask, and no combined
// chunk-and-continuation dword to build first. The same bits as the tier's
// own unit; the dispatch puts this table in the tier's place, under the
// tier's name, where the processor has VBMI2.
//
// Built with the tier's flags and AVX512-VBMI2. Only avx512_vbmi2_kernels()
// is visible outside this unit, and it runs no vector instruction.
#include "kavo_trellis_decode_avx512.h"

namespace kavo_cpu {
namespace {

// A state is the 16-bit window of chunk << 16 | cont ending R*(8-J) bits
// above the bottom (zmm_state). Windows below the chunk's bit 16 funnel word
// 0 of the chunk over word 0 of the continuation; windows above it word 1 of
// the chunk (top) over word 0. Word 1 of every dword is zeroed by the mask.
struct FunnelCut {
  static constexpr __mmask32 kWord0 = 0x55555555;

  template <int R, int J>
  static __m512i state(__m512i chunk, __m512i cont, __m512i top) {
    constexpr int sh = R * (8 - J);
    if constexpr (sh == 8 * R && sh >= 16)
      return sh == 16   ? chunk
             : sh == 32 ? top
                        : _mm512_srli_epi32(chunk, sh - 16);
    else if constexpr (sh > 16)
      return _mm512_maskz_shrdi_epi16(kWord0, chunk, top, sh - 16);
    else if constexpr (sh == 16)
      return _mm512_maskz_mov_epi16(kWord0, chunk);
    else
      return _mm512_maskz_shrdi_epi16(kWord0, cont, chunk, sh);
  }

  template <int R>
  static void store_slot(const __m512i* chunks, uint32_t (*st)[32]) {
    for (int h = 0; h < 2; ++h) {
      const __m512i chunk = chunks[h];
      const __m512i cont = zmm_continuation<R>(chunk, chunks[h ^ 1]);
      const __m512i top = R > 2 ? _mm512_srli_epi32(chunk, 16) : chunk;
      zmm_store_state_rows(
          st, 16 * h, [&](auto J) { return state<R, J>(chunk, cont, top); });
    }
  }
};

constexpr Kernels kAvx512Vbmi2 = zmm_kernels<DecodeAvx512With<FunnelCut>>();

}  // namespace

const Kernels* avx512_vbmi2_kernels() { return &kAvx512Vbmi2; }

}  // namespace kavo_cpu
