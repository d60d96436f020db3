// The AVX-512 half-precision tier: the 512-bit kernel template with a decode
// that adds the two halves of a state in native half precision. In the
// default rounding mode it matches the table and the AVX-512 tier bit for
// bit.
//
// Built with AVX-512F/BW/VL and AVX-512-FP16. Only avx512fp16_kernels() is
// visible outside this unit, and it runs no vector instruction.
#include "kavo_trellis_decode_fp16.h"

namespace kavo_cpu {
namespace {

constexpr Kernels kFp16 = zmm_kernels<DecodeFp16>();

}  // namespace

const Kernels* avx512fp16_kernels() { return &kFp16; }

}  // namespace kavo_cpu
