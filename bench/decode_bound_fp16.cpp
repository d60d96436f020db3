// The AVX-512-FP16 decode-bound loop, over the tier's own decode.
#include "decode_bound_zmm.h"
#include "kavo_trellis_decode_fp16.h"

// Unpacks each group of 128 words at R = 2 into its 32 rows, in the layout the AVX-512-FP16 decode
// policy's kernels keep.
void kavo_decode_bound_unpack_fp16(const uint16_t* words, int64_t groups,
                                   DecodeBoundRow* rows) {
  zmm_bound_unpack<kavo_cpu::DecodeFp16>(words, groups, rows);
}

// Runs the shared 512-bit loop with the FP16 decode and returns its checksum.
float kavo_decode_bound_fp16(const DecodeBoundRow* rows, int64_t nrows,
                             int64_t reps, kavo_cpu::DecodePath path) {
  return zmm_bound<kavo_cpu::DecodeFp16>(rows, nrows, reps, path);
}
