// The fused search step, written once over a vector policy V and compiled in
// each vector tier's unit with that tier's flags.
//
// V provides, on vectors of 2^V::kLaneBits unsigned 16-bit lanes: load, store,
// set1, bcast<R> (the 2^(kLaneBits - R) group minima that one vector of
// states expands, repeated 2^R times), subs (signed saturating),
// mulhrs, addus/subus (unsigned saturating), minu, dec (decision bits:
// right < left), make_perm<R>/to_natural (lanes back to group order) and
// hmin. Like every helper of a tier, it is internal to the including unit.
#pragma once

#include <cstdint>

namespace kavo_quant {
namespace {

template <class V, int R>
unsigned fused_step(const uint16_t* M, uint16_t* Mn, const int16_t* vals, int w,
                    unsigned mu, uint32_t* dec) {
  constexpr int N = 1 << R;
  constexpr int64_t G = 65536 >> R;
  constexpr int64_t L = int64_t{1} << V::kLaneBits;
  const auto wv = V::set1(w);
  const auto muv = V::set1(static_cast<int>(mu));
  const auto perm = V::template make_perm<R>();
  auto low = V::set1(0xFFFF);
  for (int64_t g = 0; g < G; g += L) {
    // The 2^R vectors of next states whose groups are g .. g + L - 1: member
    // x of group g' is the state x * G + g'. Each state adds its error to the
    // minimum of the group it comes from (state >> R).
    typename V::reg a[N];
    for (int x = 0; x < N; ++x) {
      const int64_t s = x * G + g;
      const auto d = V::subs(wv, V::load(vals + s));
      a[x] = V::addus(V::template bcast<R>(M + (s >> R)), V::mulhrs(d, d));
    }
    // Tournament over the members; node (level l, index i) is word
    // N - (N >> l) + i, so each level's words follow the previous level's.
    uint32_t* dw = dec + (g >> V::kLaneBits) * (N - 1);
    int node = 0;
    for (int n = N; n > 1; n >>= 1) {
      for (int i = 0; i < n / 2; ++i) {
        const auto mn = V::minu(a[2 * i], a[2 * i + 1]);
        dw[node++] = V::dec(a[2 * i], a[2 * i + 1], mn);
        a[i] = mn;
      }
    }
    const auto m = V::subus(a[0], muv);
    low = V::minu(low, m);
    V::store(Mn + g, V::to_natural(m, perm));
  }
  return V::hmin(low);
}

template <class V>
unsigned step_any_r(const uint16_t* M, uint16_t* Mn, const int16_t* vals, int w,
                    unsigned mu, uint32_t* dec, int R) {
  switch (R) {
    case 1: return fused_step<V, 1>(M, Mn, vals, w, mu, dec);
    case 2: return fused_step<V, 2>(M, Mn, vals, w, mu, dec);
    case 3: return fused_step<V, 3>(M, Mn, vals, w, mu, dec);
    default: return fused_step<V, 4>(M, Mn, vals, w, mu, dec);
  }
}

// Lane of the state (or group) with low bits n in a vector of 2^bits lanes.
constexpr int rotr_lane(int n, int r, int bits) {
  r %= bits;
  return r == 0 ? n : ((n >> r) | (n << (bits - r))) & ((1 << bits) - 1);
}

}  // namespace
}  // namespace kavo_quant
