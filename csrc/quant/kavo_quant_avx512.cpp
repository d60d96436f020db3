// The search step on 512-bit vectors (32 lanes of 16 bits). Built with
// exactly the AVX-512 tier's flags.
#include <immintrin.h>

#include <cstring>

#include "kavo_quant.h"
#include "kavo_quant_step.h"

namespace kavo_quant {
namespace {

// Each lane is one 16-bit state of a 32-lane vector, so dec returns a full 32-bit mask per
// tournament node and the tier's bit_stride is 1.
struct Zmm {
  using reg = __m512i;
  static constexpr int kLaneBits = 5;
  static reg load(const int16_t* p) { return _mm512_loadu_si512(p); }
  static void store(uint16_t* p, reg v) { _mm512_storeu_si512(p, v); }
  static reg set1(int v) { return _mm512_set1_epi16(static_cast<short>(v)); }
  template <int R>
  static reg bcast(const uint16_t* p) {
    // Masked forms with an all-ones mask: GCC's plain broadcasts start from
    // an "undefined" vector that -Wuninitialized reports.
    if constexpr (R == 1) {
      // R = 1: the 16 group minima (256 bits) are broadcast to both 256-bit halves.
      return _mm512_mask_broadcast_i64x4(
          _mm512_setzero_si512(), 0xFF,
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
    } else if constexpr (R == 2) {
      // R = 2: the 8 group minima (128 bits) are repeated four times.
      return _mm512_mask_broadcast_i32x4(
          _mm512_setzero_si512(), 0xFFFF,
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    } else if constexpr (R == 3) {
      // R = 3: the 4 group minima (64 bits) are repeated eight times; memcpy reads them without an
      // aligned or type-punned load.
      long long q;
      std::memcpy(&q, p, sizeof q);
      return _mm512_set1_epi64(q);
    } else {
      // R = 4: the 2 group minima (32 bits) are repeated sixteen times.
      int q;
      std::memcpy(&q, p, sizeof q);
      return _mm512_set1_epi32(q);
    }
  }
  static reg subs(reg a, reg b) { return _mm512_subs_epi16(a, b); }
  static reg mulhrs(reg a, reg b) { return _mm512_mulhrs_epi16(a, b); }
  static reg addus(reg a, reg b) { return _mm512_adds_epu16(a, b); }
  static reg subus(reg a, reg b) { return _mm512_subs_epu16(a, b); }
  static reg minu(reg a, reg b) { return _mm512_min_epu16(a, b); }
  // A lane's bit is set only when right is strictly smaller, so ties keep the left member, as the
  // scalar unit's a[2i+1] < a[2i] does.
  static uint32_t dec(reg left, reg right, reg) {
    return _mm512_cmplt_epu16_mask(right, left);
  }
  template <int R>
  static reg make_perm() {
    // Output lane n takes input lane rotr_lane(n, R, 5), the lane where the state with low bits n
    // sits; for R = 1, n = 1 reads lane 16.
    alignas(64) uint16_t idx[32];
    for (int n = 0; n < 32; ++n)
      idx[n] = static_cast<uint16_t>(rotr_lane(n, R, 5));
    return _mm512_load_si512(idx);
  }
  static reg to_natural(reg m, reg perm) {
    return _mm512_permutexvar_epi16(perm, m);
  }
  // The minimum is taken by storing the vector and scanning it.
  static unsigned hmin(reg v) {
    alignas(64) uint16_t t[32];
    _mm512_store_si512(t, v);
    unsigned r = 0xFFFF;
    for (uint16_t x : t) r = x < r ? x : r;
    return r;
  }
};

const QuantTier kQuantAvx512 = {5, true, 1, step_any_r<Zmm>};

}  // namespace

const QuantTier* quant_avx512() { return &kQuantAvx512; }

}  // namespace kavo_quant
