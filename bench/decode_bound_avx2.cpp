// The AVX2 decode-bound loop, over the tier's own decode. The tier forms
// states in registers as it decodes; here they come from the layout's
// portable unpack, one row of 32 lanes at a time.
#include "decode_bound.h"
#include "kavo_trellis_decode_avx2.h"
#include "kavo_trellis_layout.h"

namespace {

template <kavo_cpu::DecodePath P>
float run(const DecodeBoundRow* rows, int64_t nrows, int64_t reps) {
  __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
  const __m256 x = _mm256_set1_ps(0.5f);
  for (int64_t r = 0; r < reps; ++r) {
    for (int64_t i = 0; i < nrows; ++i) {
      auto dec = [&](int o) {
        return kavo_cpu::decode8<P>(
            _mm256_load_si256(reinterpret_cast<const __m256i*>(rows[i] + o)));
      };
      a0 = _mm256_fmadd_ps(dec(0), x, a0);
      a1 = _mm256_fmadd_ps(dec(8), x, a1);
      a2 = _mm256_fmadd_ps(dec(16), x, a2);
      a3 = _mm256_fmadd_ps(dec(24), x, a3);
    }
  }
  alignas(32) float out[8];
  _mm256_store_ps(out,
                  _mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3)));
  return out[0] + out[7];
}

}  // namespace

void kavo_decode_bound_unpack_avx2(const uint16_t* words, int64_t groups,
                                   DecodeBoundRow* rows) {
  for (int64_t g = 0; g < groups; ++g)
    kavo_cpu::unpack_group_states<2>(
        words + 128 * g, reinterpret_cast<uint32_t(*)[8][32]>(rows + 32 * g));
}

float kavo_decode_bound_avx2(const DecodeBoundRow* rows, int64_t nrows,
                             int64_t reps, kavo_cpu::DecodePath path) {
  return kavo_cpu::dispatch_value<kavo_cpu::PATH_LUT, kavo_cpu::PATH_ARITH>(
      path, [&](auto p) { return run<p>(rows, nrows, reps); });
}
