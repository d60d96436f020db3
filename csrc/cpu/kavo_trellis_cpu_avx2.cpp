// AVX2 tier: 256-bit kernels, eight lanes of a tile decoded per vector,
// products accumulated with fused multiply-add in four partial sums per row.
// Units and visiting order: the note at the top of kavo_trellis_layout.h.
//
// This unit is compiled with -mavx2 -mfma -mf16c. Only avx2_kernels() may run
// before the tier is selected, so nothing here has a dynamic initialiser (the
// permutation constants are built inside the functions) and everything else
// has internal linkage.
#include <immintrin.h>

#include "kavo_trellis_cpu.h"
#include "kavo_trellis_decode_avx2.h"
#include "kavo_trellis_layout.h"

namespace kavo_cpu {
namespace {

// ---------------------------------------------------------------------------
// Vector unpack of a group's states; fills exactly what
// unpack_group_states<R> fills.

// The four chunks (slots 0..3) of lanes 8q..8q+7, zero-extended, one vector
// per slot with lane 8q+e in element e. `lanes` is the group's word 16Rq.
template <int R>
inline void load_chunks8(const uint16_t* lanes, __m256i* c) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(lanes);
  if constexpr (R == 1) {
    // One 32-bit run per lane; chunk t is its byte t.
    const __m256i v =
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes));
    const __m256i byte = _mm256_set1_epi32(0xFF);
    c[0] = _mm256_and_si256(v, byte);
    c[1] = _mm256_and_si256(_mm256_srli_epi32(v, 8), byte);
    c[2] = _mm256_and_si256(_mm256_srli_epi32(v, 16), byte);
    c[3] = _mm256_srli_epi32(v, 24);
  } else if constexpr (R == 2) {
    // Lanes are 8 bytes (four chunk words). Load lanes {e, e+1} beside
    // {e+4, e+5} so each 128-bit half transposes into the right elements.
    const __m256i ab =
        _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(bytes + 32),
                            reinterpret_cast<const __m128i*>(bytes));
    const __m256i cd =
        _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(bytes + 48),
                            reinterpret_cast<const __m128i*>(bytes + 16));
    // Per half: words 0 of both lanes, then words 1 (resp. 2, 3).
    const char z = -1;
    const __m256i w01 = _mm256_setr_epi8(  //
        0, 1, z, z, 8, 9, z, z, 2, 3, z, z, 10, 11, z, z, 0, 1, z, z, 8, 9, z,
        z, 2, 3, z, z, 10, 11, z, z);
    const __m256i w23 = _mm256_setr_epi8(  //
        4, 5, z, z, 12, 13, z, z, 6, 7, z, z, 14, 15, z, z, 4, 5, z, z, 12, 13,
        z, z, 6, 7, z, z, 14, 15, z, z);
    const __m256i ab01 = _mm256_shuffle_epi8(ab, w01);
    const __m256i cd01 = _mm256_shuffle_epi8(cd, w01);
    const __m256i ab23 = _mm256_shuffle_epi8(ab, w23);
    const __m256i cd23 = _mm256_shuffle_epi8(cd, w23);
    c[0] = _mm256_unpacklo_epi64(ab01, cd01);
    c[1] = _mm256_unpackhi_epi64(ab01, cd01);
    c[2] = _mm256_unpacklo_epi64(ab23, cd23);
    c[3] = _mm256_unpackhi_epi64(ab23, cd23);
  } else {
    // R = 3, 4: lane e in the low half and lane e+4 in the high half, four
    // 32-bit chunks each; a 4x4 transpose per half then yields the slots.
    // For R = 3 the 12-byte lanes are spread to 32-bit chunks by a byte
    // shuffle; the high-half lanes are loaded 4 bytes early so that no load
    // runs past the group.
    __m256i v[4];
    for (int e = 0; e < 4; ++e) {
      const int lo_off = 4 * R * e;
      const int hi_off = 4 * R * (e + 4) - (R == 3 ? 4 : 0);
      v[e] =
          _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(bytes + hi_off),
                              reinterpret_cast<const __m128i*>(bytes + lo_off));
    }
    if constexpr (R == 3) {
      const char z = -1;
      const __m256i spread = _mm256_setr_epi8(               //
          0, 1, 2, z, 3, 4, 5, z, 6, 7, 8, z, 9, 10, 11, z,  //
          4, 5, 6, z, 7, 8, 9, z, 10, 11, 12, z, 13, 14, 15, z);
      for (int e = 0; e < 4; ++e) v[e] = _mm256_shuffle_epi8(v[e], spread);
    }
    const __m256i t0 = _mm256_unpacklo_epi32(v[0], v[1]);
    const __m256i t1 = _mm256_unpackhi_epi32(v[0], v[1]);
    const __m256i t2 = _mm256_unpacklo_epi32(v[2], v[3]);
    const __m256i t3 = _mm256_unpackhi_epi32(v[2], v[3]);
    c[0] = _mm256_unpacklo_epi64(t0, t2);
    c[1] = _mm256_unpackhi_epi64(t0, t2);
    c[2] = _mm256_unpacklo_epi64(t1, t3);
    c[3] = _mm256_unpackhi_epi64(t1, t3);
  }
}

// State j of eight lanes from their chunks `ch` and continuations `cont`:
// bits [R*(8-j), R*(8-j)+16) of ext = (ch << 16) | cont.
template <int R, int J>
inline __m256i lane_state8(__m256i ch, __m256i low) {
  constexpr int sh = R * (8 - J);
  const __m256i mask = _mm256_set1_epi32(0xFFFF);
  if constexpr (sh == 8 * R && sh >= 16) {
    return _mm256_srli_epi32(ch, sh - 16);  // the chunk's top 16 bits
  } else if constexpr (sh >= 16) {
    return _mm256_and_si256(_mm256_srli_epi32(ch, sh - 16), mask);
  } else {
    // `low` holds the low 32 bits of ext, which cover every window below.
    return _mm256_and_si256(_mm256_srli_epi32(low, sh), mask);
  }
}

// The chunks of a group, transposed to one row of lanes per slot: lanes
// 0..31, then lanes 0..7 again so that the continuation of lanes 24..31 is a
// plain unaligned load.
template <int R>
inline void load_group_chunks(const uint16_t* buf, uint32_t (*chunks)[40]) {
  for (int q = 0; q < 4; ++q) {
    __m256i c[4];
    load_chunks8<R>(buf + 16 * R * q, c);
    for (int t = 0; t < 4; ++t) {
      _mm256_store_si256(reinterpret_cast<__m256i*>(&chunks[t][8 * q]), c[t]);
      if (q == 0)
        _mm256_store_si256(reinterpret_cast<__m256i*>(&chunks[t][32]), c[t]);
    }
  }
}

// The eight states of lanes 8q..8q+7 of one slot, formed in registers as
// they are decoded (`cp` = &chunks[slot][8q]); unpack_group_states<R> would
// give the same values.
template <int R>
struct LaneStates8 {
  __m256i ch, low;

  explicit LaneStates8(const uint32_t* cp) {
    ch = _mm256_load_si256(reinterpret_cast<const __m256i*>(cp));
    const __m256i n1 =
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cp + 1));
    __m256i cont;
    if constexpr (R == 1) {
      const __m256i n2 =
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cp + 2));
      cont = _mm256_or_si256(_mm256_slli_epi32(n1, 8), n2);
    } else if constexpr (R == 2) {
      cont = n1;
    } else if constexpr (R == 3) {
      cont = _mm256_srli_epi32(n1, 8);
    } else {
      cont = _mm256_srli_epi32(n1, 16);
    }
    low = _mm256_or_si256(_mm256_slli_epi32(ch, 16), cont);
  }

  template <int J>
  __m256i get() const {
    return lane_state8<R, J>(ch, low);
  }
};

// ---------------------------------------------------------------------------
// Kernels.

// The eight decoded rows of `ls`, state j to w[j].
template <DecodePath Path, int R>
inline void store_decoded8(const LaneStates8<R>& ls, float (*w)[8]) {
  _mm256_store_ps(w[0], decode8<Path>(ls.template get<0>()));
  _mm256_store_ps(w[1], decode8<Path>(ls.template get<1>()));
  _mm256_store_ps(w[2], decode8<Path>(ls.template get<2>()));
  _mm256_store_ps(w[3], decode8<Path>(ls.template get<3>()));
  _mm256_store_ps(w[4], decode8<Path>(ls.template get<4>()));
  _mm256_store_ps(w[5], decode8<Path>(ls.template get<5>()));
  _mm256_store_ps(w[6], decode8<Path>(ls.template get<6>()));
  _mm256_store_ps(w[7], decode8<Path>(ls.template get<7>()));
}

// One chain's four terms of a tile, states J0..J3 against the activation
// patterns xp[0..3], in that order, added to the partial sums at acc.
template <DecodePath Path, int J0, int J1, int J2, int J3, int R>
inline void fma_chain4(const LaneStates8<R>& ls, const __m256* xp, float* acc) {
  __m256 v = _mm256_load_ps(acc);
  v = _mm256_fmadd_ps(decode8<Path>(ls.template get<J0>()), xp[0], v);
  v = _mm256_fmadd_ps(decode8<Path>(ls.template get<J1>()), xp[1], v);
  v = _mm256_fmadd_ps(decode8<Path>(ls.template get<J2>()), xp[2], v);
  v = _mm256_fmadd_ps(decode8<Path>(ls.template get<J3>()), xp[3], v);
  _mm256_store_ps(acc, v);
}

// fp16 bits of one (tile, q): lanes 8q+e hold rows 2q + (e >> 2) and
// 2q + 8 + (e >> 2) at columns 2(e & 3) + {0, 1, 8, 9}. Pairing states 0|4
// with 1|5 (resp. 2|6 with 3|7) in the two 128-bit halves, one 16-bit
// unpack yields a whole 16-column tile row.
template <int R, DecodePath P>
inline void store_tile_q(const LaneStates8<R>& ls, uint16_t* w0, int64_t k) {
  const __m256i a04 = _mm256_set_m128i(decode8_half<P>(ls.template get<4>()),
                                       decode8_half<P>(ls.template get<0>()));
  const __m256i a15 = _mm256_set_m128i(decode8_half<P>(ls.template get<5>()),
                                       decode8_half<P>(ls.template get<1>()));
  const __m256i a26 = _mm256_set_m128i(decode8_half<P>(ls.template get<6>()),
                                       decode8_half<P>(ls.template get<2>()));
  const __m256i a37 = _mm256_set_m128i(decode8_half<P>(ls.template get<7>()),
                                       decode8_half<P>(ls.template get<3>()));
  auto row = [&](int r) { return reinterpret_cast<__m256i*>(w0 + r * k); };
  _mm256_storeu_si256(row(0), _mm256_unpacklo_epi16(a04, a15));
  _mm256_storeu_si256(row(1), _mm256_unpackhi_epi16(a04, a15));
  _mm256_storeu_si256(row(8), _mm256_unpacklo_epi16(a26, a37));
  _mm256_storeu_si256(row(9), _mm256_unpackhi_epi16(a26, a37));
}

template <int R, DecodePath P>
void decompress_impl(const uint16_t* packed, uint16_t* W, int64_t m,
                     int64_t k) {
  const Geom g = Geom::make(m, k, R);
  alignas(32) uint32_t chunks[4][40];
  for (int64_t p = 0; p < m / 32; ++p) {
    const uint16_t* blk = g.block(packed, p);
    // Decompress accumulates nothing, so groups go left to right: each tile
    // row is then written as one sequential run instead of 64-byte pieces
    // scattered by the visiting order.
    for (int64_t j = 0; j < g.groups; ++j) {
      load_group_chunks<R>(g.group(blk, j), chunks);
      for (int subki = 0; subki < 2; ++subki) {
        for (int submi = 0; submi < 2; ++submi) {
          const uint32_t* ct = chunks[kSlotMap[submi][subki]];
          for (int q = 0; q < 4; ++q)
            store_tile_q<R, P>(
                LaneStates8<R>(ct + 8 * q),
                W + (m_tile(p, submi) + 2 * q) * k + k_tile(j, subki), k);
        }
      }
    }
  }
}

// Eight float32 panel elements from eight decoded halves: scale * value, or
// dst + scale * value with the product and the sum rounded separately.
template <bool Accum>
inline void store_panel8(float* dst, __m128i halves, __m256 scale) {
  const __m256 sw = _mm256_mul_ps(scale, _mm256_cvtph_ps(halves));
  _mm256_storeu_ps(dst, Accum ? _mm256_add_ps(_mm256_loadu_ps(dst), sw) : sw);
}

// The panel decode goes through the same half-precision rows as
// decompress (store_tile_q), so both give the same values.
template <int R, DecodePath P, bool Accum, bool Turned>
void panel_impl(const PanelArgs& a, int64_t blk_begin, int64_t blk_end) {
  const Geom g = Geom::make(a.m, a.k, R);
  const __m256 scale = _mm256_set1_ps(a.scale);
  alignas(32) uint32_t chunks[4][40];
  for (int64_t p = blk_begin; p < blk_end; ++p) {
    const uint16_t* blk = g.block(a.packed, p);
    // Turned, a group's 32 x 32 values go through `square` (row-major),
    // then out a column at a time.
    alignas(32) float square[32][32];
    const int64_t ld = Turned ? 32 : a.ld;
    for (int64_t j = a.col_begin / 32; j < a.col_end / 32; ++j) {
      float* rows = Turned ? &square[0][0] - k_tile(j, 0)
                           : a.dst + 32 * (p - a.blk0) * a.ld - a.col_begin;
      if constexpr (Turned) {
        if constexpr (Accum) {
          for (int c = 0; c < 32; ++c)
            for (int r = 0; r < 32; ++r)
              square[r][c] = a.dst[(k_tile(j, 0) - a.col_begin + c) * a.ld +
                                   32 * (p - a.blk0) + r];
        }
      }
      load_group_chunks<R>(g.group(blk, j), chunks);
      for (int subki = 0; subki < 2; ++subki) {
        for (int submi = 0; submi < 2; ++submi) {
          const uint32_t* ct = chunks[kSlotMap[submi][subki]];
          for (int q = 0; q < 4; ++q) {
            alignas(32) uint16_t tile[16][16];
            store_tile_q<R, P>(LaneStates8<R>(ct + 8 * q), &tile[0][0], 16);
            for (int r : {0, 1, 8, 9}) {
              float* dst =
                  rows + (16 * submi + 2 * q + r) * ld + k_tile(j, subki);
              const __m256i h =
                  _mm256_load_si256(reinterpret_cast<const __m256i*>(tile[r]));
              store_panel8<Accum>(dst, _mm256_castsi256_si128(h), scale);
              store_panel8<Accum>(dst + 8, _mm256_extracti128_si256(h, 1),
                                  scale);
            }
          }
        }
      }
      if constexpr (Turned) {
        for (int c = 0; c < 32; ++c) {
          float* col = a.dst + (k_tile(j, 0) - a.col_begin + c) * a.ld +
                       32 * (p - a.blk0);
          for (int r = 0; r < 32; ++r) col[r] = square[r][c];
        }
      }
    }
  }
}

// The four operand vectors of a 16-column tile: element e holds x at tile
// column c0, c0+1, c0+8, c0+9 with c0 = 2*(e & 3).
inline void tile_operands(const float* xt, __m256* xp) {
  const __m256i pidx0 = _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6);
  const __m256i pidx1 = _mm256_setr_epi32(1, 3, 5, 7, 1, 3, 5, 7);
  const __m256 xlo = _mm256_loadu_ps(xt);
  const __m256 xhi = _mm256_loadu_ps(xt + 8);
  xp[0] = _mm256_permutevar8x32_ps(xlo, pidx0);
  xp[1] = _mm256_permutevar8x32_ps(xlo, pidx1);
  xp[2] = _mm256_permutevar8x32_ps(xhi, pidx0);
  xp[3] = _mm256_permutevar8x32_ps(xhi, pidx1);
}

// Writes the 32 rows of one block from accbuf [submi][half][q][e].
inline void finish_block(const float (*acc)[2][4][8], float* yb, float wscale,
                         bool accum) {
  for (int submi = 0; submi < 2; ++submi) {
    for (int half = 0; half < 2; ++half) {
      for (int q = 0; q < 4; ++q) {
        const float* a = acc[submi][half][q];
        float* row = yb + 16 * submi + 8 * half + 2 * q;
        store_row(combine_partials(a), wscale, accum, row);
        store_row(combine_partials(a + 4), wscale, accum, row + 1);
      }
    }
  }
}

template <int R, DecodePath Path>
void matvec_impl(ProductArgs a, int64_t blk_begin, int64_t blk_end) {
  const Geom g = Geom::make(a.m, a.k, R);
  alignas(32) uint32_t chunks[4][40];
  alignas(32) float accbuf[2][2][4][8];
  for (int64_t p = blk_begin; p < blk_end; ++p) {
    for (int i = 0; i < 2 * 2 * 4; ++i)
      _mm256_store_ps(&accbuf[0][0][0][0] + 8 * i, _mm256_setzero_ps());
    const uint16_t* blk = g.block(a.packed, p);
    for_each_group(g, [&](int64_t j) {
      load_group_chunks<R>(g.group(blk, j), chunks);
      for (int subki = 0; subki < 2; ++subki) {
        __m256 xp[4];
        tile_operands(a.x + k_tile(j, subki), xp);
        for (int submi = 0; submi < 2; ++submi) {
          const uint32_t* ct = chunks[kSlotMap[submi][subki]];
          for (int q = 0; q < 4; ++q) {
            const LaneStates8<R> ls(ct + 8 * q);
            fma_chain4<Path, 0, 1, 4, 5>(ls, xp, accbuf[submi][0][q]);
            fma_chain4<Path, 2, 3, 6, 7>(ls, xp, accbuf[submi][1][q]);
          }
        }
      }
    });
    finish_block(accbuf, a.y + 32 * p, a.wscale, a.accum);
  }
}

// Decodes each weight of a group once into a buffer ([slot][q][j][lane e],
// 4 KiB), then runs every batch row over it with that row's 8 partial sums
// of a tile-row half (submi) and the row's operands in registers: each
// accumulator is loaded and stored once per group and every fused
// multiply-add takes its weight straight from the buffer. The decode of the
// next group is interleaved with the products of the previous one (two
// buffers), so that decode and multiply-add instructions share the
// scheduler. Per accumulator the order stays: groups, subki 0 then 1,
// states 0, 1, 4, 5 (rows 2q, 2q+1) or 2, 3, 6, 7 (rows 2q+8, 2q+9).
template <int R, DecodePath Path>
void matmul_impl(ProductArgs a, int64_t blk_begin, int64_t blk_end) {
  using WeightBuf = float[4][4][8][8];
  const int64_t B = a.B, m = a.m, k = a.k;
  const Geom g = Geom::make(m, k, R);
  alignas(32) uint32_t chunks[4][40];
  alignas(32) WeightBuf wbuf[2];
  alignas(32) float accbuf[8][2][2][4][8];
  alignas(32) __m256 xops[8][2][4];

  // Decode unit u (slot u / 4, lanes 8(u % 4)..) of the group in `chunks`.
  auto decode_unit = [&](int u, WeightBuf& wb) {
    const LaneStates8<R> ls(chunks[u >> 2] + 8 * (u & 3));
    float(*w)[8] = wb[u >> 2][u & 3];
    store_decoded8<Path>(ls, w);
  };
  // Products of group j (weights in wb) for batch row b, tile-row half
  // submi.
  auto fma_rows = [&](const WeightBuf& wb, int64_t b, int submi) {
    float(*acc)[4][8] = accbuf[b][submi];
    __m256 at[4], ab[4];
    for (int q = 0; q < 4; ++q) {
      at[q] = _mm256_load_ps(acc[0][q]);
      ab[q] = _mm256_load_ps(acc[1][q]);
    }
    for (int subki = 0; subki < 2; ++subki) {
      const __m256 x0 = xops[b][subki][0], x1 = xops[b][subki][1];
      const __m256 x2 = xops[b][subki][2], x3 = xops[b][subki][3];
      const float(*wt)[8][8] = wb[kSlotMap[submi][subki]];
      for (int q = 0; q < 4; ++q) {
        const float(*w)[8] = wt[q];
        at[q] = _mm256_fmadd_ps(_mm256_load_ps(w[0]), x0, at[q]);
        at[q] = _mm256_fmadd_ps(_mm256_load_ps(w[1]), x1, at[q]);
        at[q] = _mm256_fmadd_ps(_mm256_load_ps(w[4]), x2, at[q]);
        at[q] = _mm256_fmadd_ps(_mm256_load_ps(w[5]), x3, at[q]);
        ab[q] = _mm256_fmadd_ps(_mm256_load_ps(w[2]), x0, ab[q]);
        ab[q] = _mm256_fmadd_ps(_mm256_load_ps(w[3]), x1, ab[q]);
        ab[q] = _mm256_fmadd_ps(_mm256_load_ps(w[6]), x2, ab[q]);
        ab[q] = _mm256_fmadd_ps(_mm256_load_ps(w[7]), x3, ab[q]);
      }
    }
    for (int q = 0; q < 4; ++q) {
      _mm256_store_ps(acc[0][q], at[q]);
      _mm256_store_ps(acc[1][q], ab[q]);
    }
  };
  auto load_operands = [&](int64_t j) {
    for (int64_t b = 0; b < B; ++b) {
      tile_operands(a.x + b * k + k_tile(j, 0), xops[b][0]);
      tile_operands(a.x + b * k + k_tile(j, 1), xops[b][1]);
    }
  };

  for (int64_t p = blk_begin; p < blk_end; ++p) {
    for (int64_t i = 0; i < B * 2 * 2 * 4; ++i)
      _mm256_store_ps(&accbuf[0][0][0][0][0] + 8 * i, _mm256_setzero_ps());
    const uint16_t* blk = g.block(a.packed, p);
    int64_t prev = -1;  // group whose weights wait in wbuf[cur ^ 1]
    int cur = 0;
    for_each_group(g, [&](int64_t j) {
      load_group_chunks<R>(g.group(blk, j), chunks);
      int u = 0;
      if (prev >= 0) {
        load_operands(prev);
        for (int64_t b = 0; b < B; ++b) {
          for (int submi = 0; submi < 2; ++submi) {
            fma_rows(wbuf[cur ^ 1], b, submi);
            if (u < 16) decode_unit(u++, wbuf[cur]);
          }
        }
      }
      for (; u < 16; ++u) decode_unit(u, wbuf[cur]);
      prev = j;
      cur ^= 1;
    });
    load_operands(prev);
    for (int64_t b = 0; b < B; ++b)
      for (int submi = 0; submi < 2; ++submi) fma_rows(wbuf[cur ^ 1], b, submi);
    for (int64_t b = 0; b < B; ++b)
      finish_block(accbuf[b], a.y + b * m + 32 * p, a.wscale, a.accum);
  }
}

// ---- The transposed product (order: kavo_trellis_cpu.h).

// Every weight of the group in `chunks`, decoded to wb[slot][q][state][e]
// (lane 8q + e).
template <int R, DecodePath Path>
inline void decode_group_t(const uint32_t (*chunks)[40], float (*wb)[4][8][8]) {
  for (int t = 0; t < 4; ++t) {
    for (int q = 0; q < 4; ++q) {
      const LaneStates8<R> ls(chunks[t] + 8 * q);
      float(*w)[8] = wb[t][q];
      store_decoded8<Path>(ls, w);
    }
  }
}

// Each group is decoded once per block into a buffer; every row of g then
// runs its lane accumulators (in memory, the layout finish_t_group reads)
// over it, each loaded and stored once per block around its four terms.
template <int R, DecodePath Path>
void matmul_t_impl(ProductArgs a, int64_t grp_begin, int64_t grp_end) {
  const int64_t B = a.B, m = a.m;
  const Geom g = Geom::make(m, a.k, R);
  alignas(32) uint32_t chunks[4][40];
  alignas(32) float wbuf[4][4][8][8];
  alignas(32) float accbuf[8][2][4][32];  // [b][subki][x][lane]
  const __m256i quarter = _mm256_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1);
  for (int64_t grp = grp_begin; grp < grp_end; ++grp) {
    for (int64_t b = 0; b < B; ++b)
      for (int i = 0; i < 32; ++i)
        _mm256_store_ps(&accbuf[b][0][0][0] + 8 * i, _mm256_setzero_ps());
    for (int64_t p = 0; p < m / 32; ++p) {
      load_group_chunks<R>(g.group(g.block(a.packed, p), grp), chunks);
      decode_group_t<R, Path>(chunks, wbuf);
      for (int64_t b = 0; b < B; ++b) {
        // Rows 0-7, 8-15 (tile row submi 0), 16-23, 24-31 of the block.
        const float* gb = a.x + b * m + 32 * p;
        const __m256 rows[4] = {_mm256_loadu_ps(gb), _mm256_loadu_ps(gb + 8),
                                _mm256_loadu_ps(gb + 16),
                                _mm256_loadu_ps(gb + 24)};
        for (int q = 0; q < 4; ++q) {
          // Lane 8q + e holds tile rows 2q + e/4 and the row 8 below.
          const __m256i idx =
              _mm256_add_epi32(quarter, _mm256_set1_epi32(2 * q));
          __m256 op[4];
          for (int r = 0; r < 4; ++r)
            op[r] = _mm256_permutevar8x32_ps(rows[r], idx);
          for (int subki = 0; subki < 2; ++subki) {
            const float(*w0)[8] = wbuf[kSlotMap[0][subki]][q];
            const float(*w1)[8] = wbuf[kSlotMap[1][subki]][q];
            for (int x = 0; x < 4; ++x) {
              const int j = kTopStates[x];
              float* pa = accbuf[b][subki][x] + 8 * q;
              __m256 v = _mm256_load_ps(pa);
              v = _mm256_fmadd_ps(_mm256_load_ps(w0[j]), op[0], v);
              v = _mm256_fmadd_ps(_mm256_load_ps(w0[j + 2]), op[1], v);
              v = _mm256_fmadd_ps(_mm256_load_ps(w1[j]), op[2], v);
              v = _mm256_fmadd_ps(_mm256_load_ps(w1[j + 2]), op[3], v);
              _mm256_store_ps(pa, v);
            }
          }
        }
      }
    }
    for (int64_t b = 0; b < B; ++b)
      finish_t_group(accbuf[b], a.wscale, a.accum, a.y + b * a.k + 32 * grp);
  }
}

// Each entry point picks the instance for R and the decode path, read once
// per call.
void decompress_avx2(const uint16_t* packed, uint16_t* W, int64_t m, int64_t k,
                     int R) {
  dispatch_bits(R, [&](auto r) {
    dispatch_value<PATH_LUT, PATH_ARITH>(decode_path(), [&](auto path) {
      decompress_impl<r, path>(packed, W, m, k);
    });
  });
}

// Calls f(R, path) with both as compile-time constants.
template <typename F>
void with_product_instance(int R, F&& f) {
  dispatch_bits(R, [&](auto r) {
    dispatch_value<PATH_LUT, PATH_ARITH_CVT, PATH_ARITH>(
        product_path(), [&](auto path) { f(r, path); });
  });
}

void matvec_avx2(const ProductArgs& a, int64_t blk_begin, int64_t blk_end) {
  with_product_instance(a.R, [&](auto r, auto path) {
    matvec_impl<r, path>(a, blk_begin, blk_end);
  });
}

void matmul_avx2(const ProductArgs& a, int64_t blk_begin, int64_t blk_end) {
  with_product_instance(a.R, [&](auto r, auto path) {
    matmul_impl<r, path>(a, blk_begin, blk_end);
  });
}

void matmul_t_avx2(const ProductArgs& a, int64_t grp_begin, int64_t grp_end) {
  with_product_instance(a.R, [&](auto r, auto path) {
    matmul_t_impl<r, path>(a, grp_begin, grp_end);
  });
}

void panel_avx2(const PanelArgs& a, int64_t blk_begin, int64_t blk_end) {
  dispatch_bits(a.R, [&](auto r) {
    dispatch_value<PATH_LUT, PATH_ARITH>(decode_path(), [&](auto path) {
      dispatch_flag(a.accum, [&](auto accum) {
        dispatch_flag(a.turned, [&](auto turned) {
          panel_impl<r, path, accum, turned>(a, blk_begin, blk_end);
        });
      });
    });
  });
}

// The panel product on a tile of MR batch rows by NV vectors of 8 columns,
// over n terms, each accumulator one element's chain, started from y when
// load is set. Six rows by 16 columns: 12 accumulators, two panel vectors
// and a broadcast fill the 16 registers.
template <int MR, int NV>
inline void dot_tile(const float* x, int64_t ldx, const float* p, int64_t ldp,
                     float* y, int64_t ldy, int64_t n, bool load) {
  __m256 acc[MR][NV];
  for (int i = 0; i < MR; ++i)
    for (int v = 0; v < NV; ++v)
      acc[i][v] =
          load ? _mm256_loadu_ps(y + i * ldy + 8 * v) : _mm256_setzero_ps();
  for (int64_t t = 0; t < n; ++t) {
    __m256 pv[NV];
    for (int v = 0; v < NV; ++v) pv[v] = _mm256_loadu_ps(p + t * ldp + 8 * v);
    for (int i = 0; i < MR; ++i) {
      const __m256 xb = _mm256_broadcast_ss(x + i * ldx + t);
      for (int v = 0; v < NV; ++v)
        acc[i][v] = _mm256_fmadd_ps(xb, pv[v], acc[i][v]);
    }
  }
  for (int i = 0; i < MR; ++i)
    for (int v = 0; v < NV; ++v)
      _mm256_storeu_ps(y + i * ldy + 8 * v, acc[i][v]);
}

// Terms in steps of KC: the 16 columns' 16 KiB of panel stay in the
// first-level cache while every batch row passes them.
void panel_dot_avx2(const PanelDotArgs& a) {
  constexpr int MR = 6;
  constexpr int64_t KC = 256;
  for (int64_t i0 = 0; i0 < a.n; i0 += KC) {
    const int64_t n = std::min(KC, a.n - i0);
    const bool load = a.accum || i0 > 0;
    for (int64_t j = 0; j < a.cols; j += 16) {
      const float* p = a.p + i0 * a.ldp + j;
      for (int64_t b = 0; b < a.B; b += MR) {
        const float* x = a.x + b * a.ldx + i0;
        float* y = a.y + b * a.ldy + j;
        dispatch_value<6, 5, 4, 3, 2, 1>(
            static_cast<int>(std::min<int64_t>(MR, a.B - b)), [&](auto r) {
              dot_tile<r, 2>(x, a.ldx, p, a.ldp, y, a.ldy, n, load);
            });
      }
    }
  }
}

const Kernels kAvx2 = {decompress_avx2, matvec_avx2, matmul_avx2,
                       matmul_t_avx2,   panel_avx2,  panel_dot_avx2};

}  // namespace

const Kernels* avx2_kernels() { return &kAvx2; }

}  // namespace kavo_cpu
