// Portable reference kernels. Every product and every sum is a separate
// float32 operation in the bracketing written below; this unit is compiled
// with -ffp-contract=off so the compiler can neither fuse nor reorder them.
#include <cmath>

#include "kavo_trellis_cpu.h"
#include "kavo_trellis_layout.h"

namespace kavo_cpu {
namespace {

// Visits groups in the layout's order (kavo_trellis_layout.h) only for the
// products; decompress writes each weight once, so any order would do.
template <int R>
void decompress_impl(const uint16_t* packed, uint16_t* W, int64_t m,
                     int64_t k) {
  const Geom g = Geom::make(m, k, R);
  for (int64_t p = 0; p < m / 32; ++p) {
    const uint16_t* blk = g.block(packed, p);
    for_each_group(g, [&](int64_t j) {
      uint32_t chunks[4][32];
      group_chunks<R>(g.group(blk, j), chunks);
      for (int subki = 0; subki < 2; ++subki) {
        for (int submi = 0; submi < 2; ++submi) {
          const uint32_t* ch = chunks[kSlotMap[submi][subki]];
          for (int l = 0; l < 32; ++l) {
            uint16_t s[8];
            lane_states<R>(ch[l], lane_cont<R>(ch, l), s);
            const int r0 = l >> 2, c0 = 2 * (l & 3);
            uint16_t* w00 =
                W + (m_tile(p, submi) + r0) * k + k_tile(j, subki) + c0;
            uint16_t* w80 = w00 + 8 * k;
            w00[0] = g_lut16[s[0]];
            w00[1] = g_lut16[s[1]];
            w80[0] = g_lut16[s[2]];
            w80[1] = g_lut16[s[3]];
            w00[8] = g_lut16[s[4]];
            w00[9] = g_lut16[s[5]];
            w80[8] = g_lut16[s[6]];
            w80[9] = g_lut16[s[7]];
          }
        }
      }
    });
  }
}

// Adds one tile's contribution for B activation rows into acc[b][16*submi..].
// With B = 1 this is exactly the matrix-vector step.
template <int R>
inline void tile_rows(const uint32_t* ch, const float* x, int64_t xstride,
                      int64_t B, int64_t co_base, int submi, float (*acc)[32]) {
  for (int l = 0; l < 32; ++l) {
    uint16_t s[8];
    lane_states<R>(ch[l], lane_cont<R>(ch, l), s);
    const float w0 = g_lut32[s[0]], w1 = g_lut32[s[1]], w2 = g_lut32[s[2]],
                w3 = g_lut32[s[3]], w4 = g_lut32[s[4]], w5 = g_lut32[s[5]],
                w6 = g_lut32[s[6]], w7 = g_lut32[s[7]];
    const int gi = 16 * submi + (l >> 2);
    const int64_t co = co_base + 2 * (l & 3);
    for (int64_t b = 0; b < B; ++b) {
      const float* xc = x + b * xstride + co;
      acc[b][gi] =
          acc[b][gi] + (((w0 * xc[0] + w1 * xc[1]) + w4 * xc[8]) + w5 * xc[9]);
      acc[b][gi + 8] = acc[b][gi + 8] +
                       (((w2 * xc[0] + w3 * xc[1]) + w6 * xc[8]) + w7 * xc[9]);
    }
  }
}

// The matrix-vector kernel is the one-row case of this one: the sequence of
// operations per output element is identical, and m is not read when B = 1.
template <int R>
void products_impl(const ProductArgs& a, int64_t B, int64_t blk_begin,
                   int64_t blk_end) {
  const Geom g = Geom::make(a.m, a.k, R);
  for (int64_t p = blk_begin; p < blk_end; ++p) {
    float acc[8][32];
    for (int64_t b = 0; b < B; ++b)
      for (int r = 0; r < 32; ++r) acc[b][r] = 0.0f;
    const uint16_t* blk = g.block(a.packed, p);
    for_each_group(g, [&](int64_t j) {
      uint32_t chunks[4][32];
      group_chunks<R>(g.group(blk, j), chunks);
      for (int subki = 0; subki < 2; ++subki)
        for (int submi = 0; submi < 2; ++submi)
          tile_rows<R>(chunks[kSlotMap[submi][subki]], a.x, a.k, B,
                       k_tile(j, subki), submi, acc);
    });
    for (int64_t b = 0; b < B; ++b) {
      float* yp = a.y + b * a.m + 32 * p;
      for (int r = 0; r < 32; ++r)
        store_row(acc[b][r], a.wscale, a.accum, yp + r);
    }
  }
}

// Adds one tile's terms for B rows of g to the lane accumulators
// part[b][x][l] of its column half (the order: kavo_trellis_cpu.h). g points
// at the tile's first row in row 0 of g.
template <int R>
inline void tile_t_rows(const uint32_t* ch, const float* g, int64_t gstride,
                        int64_t B, float (*part)[2][4][32], int subki) {
  for (int l = 0; l < 32; ++l) {
    uint16_t s[8];
    lane_states<R>(ch[l], lane_cont<R>(ch, l), s);
    float w[8];
    for (int j = 0; j < 8; ++j) w[j] = g_lut32[s[j]];
    const int i = l >> 2;
    for (int64_t b = 0; b < B; ++b) {
      const float g0 = g[b * gstride + i], g8 = g[b * gstride + i + 8];
      for (int x = 0; x < 4; ++x) {
        const int j = kTopStates[x];
        float& acc = part[b][subki][x][l];
        acc = acc + w[j] * g0;
        acc = acc + w[j + 2] * g8;
      }
    }
  }
}

template <int R>
void products_t_impl(const ProductArgs& a, int64_t grp_begin, int64_t grp_end) {
  const Geom g = Geom::make(a.m, a.k, R);
  float part[8][2][4][32];
  for (int64_t j = grp_begin; j < grp_end; ++j) {
    for (int64_t b = 0; b < a.B; ++b)
      for (auto& half : part[b])
        for (auto& row : half)
          for (float& v : row) v = 0.0f;
    for (int64_t p = 0; p < a.m / 32; ++p) {
      uint32_t chunks[4][32];
      group_chunks<R>(g.group(g.block(a.packed, p), j), chunks);
      for (int submi = 0; submi < 2; ++submi)
        for (int subki = 0; subki < 2; ++subki)
          tile_t_rows<R>(chunks[kSlotMap[submi][subki]], a.x + m_tile(p, submi),
                         a.m, a.B, part, subki);
    }
    for (int64_t b = 0; b < a.B; ++b)
      finish_t_group(part[b], a.wscale, a.accum, a.y + b * a.k + 32 * j);
  }
}

// Any group order would do: each element is written once.
template <int R>
void panel_impl(const PanelArgs& a, int64_t blk_begin, int64_t blk_end) {
  const Geom g = Geom::make(a.m, a.k, R);
  for (int64_t p = blk_begin; p < blk_end; ++p) {
    const uint16_t* blk = g.block(a.packed, p);
    // Steps between rows and between columns of the panel.
    const int64_t rs = a.turned ? 1 : a.ld, cs = a.turned ? a.ld : 1;
    float* rows = a.dst + 32 * (p - a.blk0) * rs - a.col_begin * cs;
    for (int64_t j = a.col_begin / 32; j < a.col_end / 32; ++j) {
      uint32_t states[4][8][32];
      unpack_group_states<R>(g.group(blk, j), states);
      for (int subki = 0; subki < 2; ++subki) {
        for (int submi = 0; submi < 2; ++submi) {
          const uint32_t(*st)[32] = states[kSlotMap[submi][subki]];
          for (int l = 0; l < 32; ++l) {
            float* w00 = rows + (16 * submi + (l >> 2)) * rs +
                         (k_tile(j, subki) + 2 * (l & 3)) * cs;
            float* w80 = w00 + 8 * rs;
            float* dst[8] = {w00,          w00 + cs,     w80,
                             w80 + cs,     w00 + 8 * cs, w00 + 9 * cs,
                             w80 + 8 * cs, w80 + 9 * cs};
            for (int s = 0; s < 8; ++s) {
              const float w = g_lut32[st[s][l]];
              const float sw = a.scale * w;
              *dst[s] = a.accum ? *dst[s] + sw : sw;
            }
          }
        }
      }
    }
  }
}

void decompress_scalar(const uint16_t* packed, uint16_t* W, int64_t m,
                       int64_t k, int R) {
  dispatch_bits(R, [&](auto r) { decompress_impl<r>(packed, W, m, k); });
}

void matvec_scalar(const ProductArgs& a, int64_t blk_begin, int64_t blk_end) {
  dispatch_bits(a.R,
                [&](auto r) { products_impl<r>(a, 1, blk_begin, blk_end); });
}

void matmul_scalar(const ProductArgs& a, int64_t blk_begin, int64_t blk_end) {
  dispatch_bits(a.R,
                [&](auto r) { products_impl<r>(a, a.B, blk_begin, blk_end); });
}

void matmul_t_scalar(const ProductArgs& a, int64_t grp_begin, int64_t grp_end) {
  dispatch_bits(a.R,
                [&](auto r) { products_t_impl<r>(a, grp_begin, grp_end); });
}

void panel_scalar(const PanelArgs& a, int64_t blk_begin, int64_t blk_end) {
  dispatch_bits(a.R, [&](auto r) { panel_impl<r>(a, blk_begin, blk_end); });
}

// The contract's chain itself, one element at a time.
void panel_dot_scalar(const PanelDotArgs& a) {
  for (int64_t b = 0; b < a.B; ++b) {
    const float* x = a.x + b * a.ldx;
    for (int64_t j = 0; j < a.cols; ++j) {
      float* y = a.y + b * a.ldy + j;
      float s = a.accum ? *y : 0.0f;
      for (int64_t i = 0; i < a.n; ++i)
        s = std::fma(x[i], a.p[i * a.ldp + j], s);
      *y = s;
    }
  }
}

constexpr Kernels kScalar = {decompress_scalar, matvec_scalar,
                             matmul_scalar,     matmul_t_scalar,
                             panel_scalar,      panel_dot_scalar};

}  // namespace

const Kernels* scalar_kernels() { return &kScalar; }

}  // namespace kavo_cpu
