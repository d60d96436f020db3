// The "avx512fp16" tier's kernels for processors that also have
// AVX512-VBMI/VBMI2: the tier's template and decode, with each state row cut
// from its two word vectors by one funnel shift instead of two shifts and an
// or. The same bits as the tier's own unit; the dispatch puts this table in
// the tier's place, under the tier's name, where the processor has both.
//
// Built with the tier's flags and AVX512-VBMI/VBMI2. Only
// avx512fp16_vbmi_kernels() is visible outside this unit, and it runs no
// vector instruction.
#include "kavo_trellis_decode_fp16.h"

namespace kavo_cpu {
namespace {

struct FunnelCut {
  template <int b>
  static __m512i window(__m512i low, __m512i high) {
    return _mm512_shrdi_epi16(low, high, b);
  }
};

constexpr Kernels kFp16Vbmi = zmm_kernels<DecodeFp16With<FunnelCut>>();

}  // namespace

const Kernels* avx512fp16_vbmi_kernels() { return &kFp16Vbmi; }

}  // namespace kavo_cpu
