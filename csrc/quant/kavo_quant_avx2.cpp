// The search step on 256-bit vectors (16 lanes of 16 bits). Built with
// exactly the AVX2 tier's flags.
#include <immintrin.h>

#include <cstring>

#include "kavo_quant.h"
#include "kavo_quant_step.h"

namespace kavo_quant {
namespace {

// Moving 16-bit lanes across the two 128-bit halves takes two in-half byte
// shuffles (one of the halves swapped) merged by OR.
struct Perm16 {
  __m256i same, cross;
};

struct Ymm {
  using reg = __m256i;
  static constexpr int kLaneBits = 4;
  static reg load(const int16_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  }
  static void store(uint16_t* p, reg v) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
  }
  static reg set1(int v) { return _mm256_set1_epi16(static_cast<short>(v)); }
  template <int R>
  static reg bcast(const uint16_t* p) {
    if constexpr (R == 1) {
      return _mm256_broadcastsi128_si256(
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    } else if constexpr (R == 2) {
      long long q;
      std::memcpy(&q, p, sizeof q);
      return _mm256_set1_epi64x(q);
    } else if constexpr (R == 3) {
      int q;
      std::memcpy(&q, p, sizeof q);
      return _mm256_set1_epi32(q);
    } else {
      return _mm256_set1_epi16(static_cast<short>(p[0]));
    }
  }
  static reg subs(reg a, reg b) { return _mm256_subs_epi16(a, b); }
  static reg mulhrs(reg a, reg b) { return _mm256_mulhrs_epi16(a, b); }
  static reg addus(reg a, reg b) { return _mm256_adds_epu16(a, b); }
  static reg subus(reg a, reg b) { return _mm256_subs_epu16(a, b); }
  static reg minu(reg a, reg b) { return _mm256_min_epu16(a, b); }
  // Right wins exactly when the minimum differs from left; both byte bits of
  // a lane carry its decision.
  static uint32_t dec(reg left, reg, reg mn) {
    return ~static_cast<uint32_t>(
        _mm256_movemask_epi8(_mm256_cmpeq_epi16(mn, left)));
  }
  template <int R>
  static Perm16 make_perm() {
    alignas(32) int8_t same[32], cross[32];
    for (int n = 0; n < 16; ++n) {
      const int src = rotr_lane(n, R, 4);
      const bool here = (src >> 3) == (n >> 3);
      for (int b = 0; b < 2; ++b) {
        const int8_t byte = static_cast<int8_t>(2 * (src & 7) + b);
        same[2 * n + b] = here ? byte : int8_t{-128};
        cross[2 * n + b] = here ? int8_t{-128} : byte;
      }
    }
    return {_mm256_load_si256(reinterpret_cast<const __m256i*>(same)),
            _mm256_load_si256(reinterpret_cast<const __m256i*>(cross))};
  }
  static reg to_natural(reg m, const Perm16& p) {
    const reg swapped = _mm256_permute4x64_epi64(m, 0x4E);
    return _mm256_or_si256(_mm256_shuffle_epi8(m, p.same),
                           _mm256_shuffle_epi8(swapped, p.cross));
  }
  static unsigned hmin(reg v) {
    alignas(32) uint16_t t[16];
    _mm256_store_si256(reinterpret_cast<__m256i*>(t), v);
    unsigned r = 0xFFFF;
    for (uint16_t x : t) r = x < r ? x : r;
    return r;
  }
};

const QuantTier kQuantAvx2 = {4, true, 2, step_any_r<Ymm>};

}  // namespace

const QuantTier* quant_avx2() { return &kQuantAvx2; }

}  // namespace kavo_quant
