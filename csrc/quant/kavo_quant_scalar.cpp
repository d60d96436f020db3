// The search step in portable code: the reference for the vector units,
// which compute the same integers lane for lane. States are taken in runs of
// 32 in natural order, so a decision word holds 32 groups, one bit each.
#include <algorithm>

#include "kavo_quant.h"

namespace kavo_quant {
namespace {

template <int R>
unsigned step_r(const uint16_t* M, uint16_t* Mn, const int16_t* vals, int w,
                unsigned mu, uint32_t* dec) {
  constexpr int N = 1 << R;
  constexpr int64_t G = 65536 >> R;
  unsigned low = 0xFFFF;
  for (int64_t g = 0; g < G; g += 32) {
    uint32_t* dw = dec + (g >> 5) * (N - 1);
    std::fill(dw, dw + (N - 1), 0u);
    for (int l = 0; l < 32; ++l) {
      unsigned a[N];
      for (int x = 0; x < N; ++x) {
        const int64_t s = x * G + g + l;
        a[x] = std::min(M[s >> R] + state_error(w, vals[s]), 0xFFFFu);
      }
      int node = 0;
      for (int n = N; n > 1; n >>= 1) {
        for (int i = 0; i < n / 2; ++i) {
          dw[node++] |= static_cast<uint32_t>(a[2 * i + 1] < a[2 * i]) << l;
          a[i] = std::min(a[2 * i], a[2 * i + 1]);
        }
      }
      const unsigned m = a[0] > mu ? a[0] - mu : 0u;
      low = std::min(low, m);
      Mn[g + l] = static_cast<uint16_t>(m);
    }
  }
  return low;
}

unsigned step(const uint16_t* M, uint16_t* Mn, const int16_t* vals, int w,
              unsigned mu, uint32_t* dec, int R) {
  switch (R) {
    case 1: return step_r<1>(M, Mn, vals, w, mu, dec);
    case 2: return step_r<2>(M, Mn, vals, w, mu, dec);
    case 3: return step_r<3>(M, Mn, vals, w, mu, dec);
    default: return step_r<4>(M, Mn, vals, w, mu, dec);
  }
}

const QuantTier kQuantScalar = {5, false, 1, step};

}  // namespace

const QuantTier* quant_scalar() { return &kQuantScalar; }

}  // namespace kavo_quant
