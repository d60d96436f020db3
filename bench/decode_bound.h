// Decode-bound loops: decode already-unpacked states and feed one fused
// multiply-add per weight, nothing else. Their rate is the ceiling the
// product kernels are held against. Each tier's pair of functions lives in a
// unit compiled with that tier's flags and takes only plain types (no
// templates cross the unit boundary).
//
//   unpack: `groups` groups of R = 2 packed words (128 words each) into
//     `rows` (32 rows of 32 states per group, 64-byte aligned), in the form
//     the tier's kernels keep them;
//   run: decodes the `nrows` rows `reps` times on `path`; returns a checksum.
#pragma once

#include <cstdint>

#include "kavo_trellis_cpu.h"

using DecodeBoundRow = uint32_t[32];

void kavo_decode_bound_unpack_avx2(const uint16_t* words, int64_t groups,
                                   DecodeBoundRow* rows);
float kavo_decode_bound_avx2(const DecodeBoundRow* rows, int64_t nrows,
                             int64_t reps, kavo_cpu::DecodePath path);
void kavo_decode_bound_unpack_avx512(const uint16_t* words, int64_t groups,
                                     DecodeBoundRow* rows);
float kavo_decode_bound_avx512(const DecodeBoundRow* rows, int64_t nrows,
                               int64_t reps, kavo_cpu::DecodePath path);
void kavo_decode_bound_unpack_fp16(const uint16_t* words, int64_t groups,
                                   DecodeBoundRow* rows);
float kavo_decode_bound_fp16(const DecodeBoundRow* rows, int64_t nrows,
                             int64_t reps, kavo_cpu::DecodePath path);
