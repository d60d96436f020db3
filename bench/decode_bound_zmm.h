// The 512-bit decode-bound loop: rows of 32 states unpacked and decoded by a
// tier's own policy.
#pragma once

#include <cstdint>

#include "decode_bound.h"
#include "kavo_trellis_cpu_zmm.h"

namespace {

// Group g reads its 128 words from words + 128 g and fills the 32 rows from rows + 32 g; the cast
// only regroups that memory for the unpack.
template <typename D>
void zmm_bound_unpack(const uint16_t* words, int64_t groups,
                      DecodeBoundRow* rows) {
  for (int64_t g = 0; g < groups; ++g)
    kavo_cpu::zmm_unpack_group<D, 2>(
        words + 128 * g, reinterpret_cast<uint32_t(*)[8][32]>(rows + 32 * g));
}

template <typename D, kavo_cpu::DecodePath P>
float zmm_bound_run(const DecodeBoundRow* rows, int64_t nrows, int64_t reps) {
  __m512 a0 = _mm512_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
  const __m512 x = _mm512_set1_ps(0.5f);
  for (int64_t r = 0; r < reps; ++r) {
    // The loop steps by two rows, so nrows is taken as even (the benchmark passes 512). Four
    // accumulators keep consecutive multiply-adds from waiting on each other.
    for (int64_t i = 0; i < nrows; i += 2) {
      __m512 w0, w1, w2, w3;
      kavo_cpu::zmm_decode_row<D, P>(rows[i], w0, w1);
      kavo_cpu::zmm_decode_row<D, P>(rows[i + 1], w2, w3);
      a0 = _mm512_fmadd_ps(w0, x, a0);
      a1 = _mm512_fmadd_ps(w1, x, a1);
      a2 = _mm512_fmadd_ps(w2, x, a2);
      a3 = _mm512_fmadd_ps(w3, x, a3);
    }
  }
  // The sum of every lane is returned so that the decoded values are used and the loop cannot be
  // dropped.
  return _mm512_reduce_add_ps(
      _mm512_add_ps(_mm512_add_ps(a0, a1), _mm512_add_ps(a2, a3)));
}

template <typename D>
float zmm_bound(const DecodeBoundRow* rows, int64_t nrows, int64_t reps,
                kavo_cpu::DecodePath path) {
  // Turns the runtime path into the compile-time constant p that selects the decode.
  return kavo_cpu::dispatch_value<kavo_cpu::PATH_LUT, kavo_cpu::PATH_ARITH>(
      path, [&](auto p) { return zmm_bound_run<D, p>(rows, nrows, reps); });
}

}  // namespace
