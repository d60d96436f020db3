// The AVX-512 decode-bound loop, over the tier's own decode.
#include "decode_bound_zmm.h"
#include "kavo_trellis_decode_avx512.h"

// Unpacks each group of 128 words at R = 2 into its 32 rows, in the layout the AVX-512 decode
// policy's kernels keep.
void kavo_decode_bound_unpack_avx512(const uint16_t* words, int64_t groups,
                                     DecodeBoundRow* rows) {
  zmm_bound_unpack<kavo_cpu::DecodeAvx512>(words, groups, rows);
}

// Runs the shared 512-bit loop with the AVX-512 decode and returns its checksum.
float kavo_decode_bound_avx512(const DecodeBoundRow* rows, int64_t nrows,
                               int64_t reps, kavo_cpu::DecodePath path) {
  return zmm_bound<kavo_cpu::DecodeAvx512>(rows, nrows, reps, path);
}
