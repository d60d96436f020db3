// The AVX-512 tier: the 512-bit kernel template with a decode that builds
// both halves of a state as float32, adds them exactly and rounds once to
// half precision, round to nearest even whatever MXCSR says.
//
// Built with AVX-512F/BW/VL. Only avx512_kernels() is visible outside this
// unit, and it runs no vector instruction: it is called on every processor.
#include "kavo_trellis_decode_avx512.h"

namespace kavo_cpu {
namespace {

constexpr Kernels kAvx512 = zmm_kernels<DecodeAvx512>();

}  // namespace

const Kernels* avx512_kernels() { return &kAvx512; }

}  // namespace kavo_cpu
