// The 512-bit trellis kernels, written once over a decode policy D and the
// bit width R. Included by the two 512-bit tier units, each compiled with its
// own instruction-set flags; everything here is in an unnamed namespace so
// that neither unit exports (or shares with baseline code) any of it.
//
// D is a stateless decode policy that owns how a row j of a tile (the 32
// lanes' states) is held and decoded:
//   using Row;  the row's states in registers
//   template <int R>
//   static void group_chunks(const uint16_t* buf, __m512i (*c)[4]);
//     the lanes' chunks of the group at buf: slot t, lanes 16h .. 16h+15
//     at c[h][t], one per dword (zmm_group_chunks zero-extends them; a
//     policy may leave bits above 8R that its store_slot never reads);
//   template <int R>
//   static void store_slot(const __m512i* chunks, uint32_t (*st)[32]);
//     writes the 8 rows of one slot from its chunks (index 0: lanes 0-15,
//     1: lanes 16-31) to st[j], 128 bytes per row, in whatever form
//     load_row reads back (zmm_slot_hi_lo and zmm_state cut them the plain
//     way);
//   static Row load_row(const uint32_t* row);
//   template <DecodePath P>
//   static void decode_row(Row s, __m512& w0, __m512& w1);
//     the codebook values of lanes 0-15 (w0) and 16-31 (w1);
//   template <DecodePath P>
//   static __m512i half_row(Row s);
//     the same values as 32 half-precision words in lane order.
// P is PATH_LUT (gather from g_lut32) or PATH_ARITH.
//
// Units and visiting order: the note at the top of kavo_trellis_layout.h.
// The products keep four fused multiply-add chains per output row, fed in the
// visiting order and combined by combine_partials: the same arithmetic as the
// 256-bit tier, so the two give identical bits.
#pragma once

// GCC 12's 512-bit intrinsics start from self-initialised "undefined"
// vectors, which -Wmaybe-uninitialized (or, in a helper that is not inlined,
// -Wuninitialized) reports. The pragma covers only the intrinsic headers'
// own lines; where they are inlined into this template the 512-bit units are
// built with -Wno-maybe-uninitialized instead (CMakeLists.txt).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#else
#include <immintrin.h>
#endif

#include <cstdint>

#include "kavo_trellis_cpu.h"
#include "kavo_trellis_layout.h"

namespace kavo_cpu {
namespace {

// The products' bodies are flattened: every helper they call per group or
// per row is inlined. Left to its own budget GCC keeps some of them out of
// line in the larger instances, and a call clobbers every vector register,
// so the chains would go through memory around it.
#define KAVO_ZMM_PRODUCT __attribute__((flatten))

inline __m512 zmm_lut_gather(__m512i idx) {
  return _mm512_i32gather_ps(idx, g_lut32, 4);
}

// Element e holds base + 2*(e mod 4): permuting a k-tile's 16 activations by
// zmm_pidx(0), (1), (8), (9) lines up columns c0, c0+1, c0+8, c0+9 with the
// lanes that own them (c0 = 2*(lane mod 4)).
inline __m512i zmm_pidx(int base) {
  return _mm512_add_epi32(
      _mm512_set1_epi32(base),
      _mm512_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6, 0, 2, 4, 6, 0, 2, 4, 6));
}

// Element e holds step*e + add.
inline __m512i zmm_iota(int step, int add) {
  return _mm512_setr_epi32(add, step + add, 2 * step + add, 3 * step + add,
                           4 * step + add, 5 * step + add, 6 * step + add,
                           7 * step + add, 8 * step + add, 9 * step + add,
                           10 * step + add, 11 * step + add, 12 * step + add,
                           13 * step + add, 14 * step + add, 15 * step + add);
}

// Word e holds 2*e + add.
inline __m512i zmm_iota16(int add) {
  return _mm512_add_epi16(
      _mm512_set1_epi16(static_cast<short>(add)),
      _mm512_set_epi16(62, 60, 58, 56, 54, 52, 50, 48, 46, 44, 42, 40, 38, 36,
                       34, 32, 30, 28, 26, 24, 22, 20, 18, 16, 14, 12, 10, 8, 6,
                       4, 2, 0));
}

// Word e holds (e + n) mod 32: as a word permute, lane l takes lane l + n.
inline __m512i zmm_word_rotation(int n) {
  const __m512i e = _mm512_set_epi16(31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21,
                                     20, 19, 18, 17, 16, 15, 14, 13, 12, 11, 10,
                                     9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
  return _mm512_and_si512(
      _mm512_add_epi16(e, _mm512_set1_epi16(static_cast<short>(n))),
      _mm512_set1_epi16(31));
}

inline __m512i zmm_u32(uint32_t v) {
  return _mm512_set1_epi32(static_cast<int>(v));
}

// Dword d of each of 16 lanes whose runs of R dwords lie back to back in v
// (lane e's run starts at dword R*e): a transpose by cross-vector permutes.
template <int R>
inline __m512i zmm_lane_dword(const __m512i* v, int d) {
  if constexpr (R == 1) {
    return v[0];
  } else if constexpr (R == 2) {
    return _mm512_permutex2var_epi32(v[0], zmm_iota(2, d), v[1]);
  } else if constexpr (R == 3) {
    // Lanes 0-7 read dwords 0..23 (v0, v1), lanes 8-15 dwords 24..47 (v1, v2).
    const __m512i a = _mm512_permutex2var_epi32(v[0], zmm_iota(3, d), v[1]);
    const __m512i b =
        _mm512_permutex2var_epi32(v[1], zmm_iota(3, d - 16), v[2]);
    return _mm512_mask_blend_epi32(0xFF00, a, b);
  } else {
    // Lanes 0-7 from (v0, v1), lanes 8-15 from (v2, v3); the permute reads
    // only the low five index bits, so one index vector serves both.
    const __m512i idx = zmm_iota(4, d);
    const __m512i a = _mm512_permutex2var_epi32(v[0], idx, v[1]);
    const __m512i b = _mm512_permutex2var_epi32(v[2], idx, v[3]);
    return _mm512_mask_blend_epi32(0xFF00, a, b);
  }
}

// The four chunks (one per slot) of lanes 16h .. 16h+15, zero-extended.
template <int R>
inline void zmm_lane_chunks(const uint16_t* buf, int h, __m512i* c) {
  __m512i v[R];
  for (int i = 0; i < R; ++i)
    v[i] = _mm512_loadu_si512(buf + 32 * R * h + 32 * i);
  if constexpr (R == 1) {
    const __m512i d0 = v[0];
    const __m512i m8 = zmm_u32(0xFFu);
    c[0] = _mm512_and_si512(d0, m8);
    c[1] = _mm512_and_si512(_mm512_srli_epi32(d0, 8), m8);
    c[2] = _mm512_and_si512(_mm512_srli_epi32(d0, 16), m8);
    c[3] = _mm512_srli_epi32(d0, 24);
  } else if constexpr (R == 2) {
    const __m512i d0 = zmm_lane_dword<R>(v, 0);
    const __m512i d1 = zmm_lane_dword<R>(v, 1);
    const __m512i m16 = zmm_u32(0xFFFFu);
    c[0] = _mm512_and_si512(d0, m16);
    c[1] = _mm512_srli_epi32(d0, 16);
    c[2] = _mm512_and_si512(d1, m16);
    c[3] = _mm512_srli_epi32(d1, 16);
  } else if constexpr (R == 3) {
    const __m512i d0 = zmm_lane_dword<R>(v, 0);
    const __m512i d1 = zmm_lane_dword<R>(v, 1);
    const __m512i d2 = zmm_lane_dword<R>(v, 2);
    const __m512i m24 = zmm_u32(0xFFFFFFu);
    c[0] = _mm512_and_si512(d0, m24);
    c[1] = _mm512_and_si512(
        _mm512_or_si512(_mm512_srli_epi32(d0, 24), _mm512_slli_epi32(d1, 8)),
        m24);
    c[2] = _mm512_and_si512(
        _mm512_or_si512(_mm512_srli_epi32(d1, 16), _mm512_slli_epi32(d2, 16)),
        m24);
    c[3] = _mm512_srli_epi32(d2, 8);
  } else {
    for (int t = 0; t < 4; ++t) c[t] = zmm_lane_dword<R>(v, t);
  }
}

// (v & mask) ^ bits in one instruction that overwrites v's register: v is
// a temporary wherever this is used, while GCC's own fusion of the and and
// xor overwrites a constant's, costing a register copy per call.
inline __m512i zmm_and_xor(__m512i v, __m512i mask, __m512i bits) {
  constexpr int kA = 0xF0, kB = 0xCC, kC = 0xAA;  // the operands' truth tables
  return _mm512_ternarylogic_epi32(v, mask, bits, (kA & kB) ^ kC);
}

// The codebook hash of 16 states (kavo_trellis_codebook.h).
inline __m512i codebook_hash(__m512i s) {
  return _mm512_add_epi32(_mm512_mullo_epi32(s, zmm_u32(kCodebookMul)),
                          zmm_u32(kCodebookAdd));
}

// 16 decoded values as half-precision words. Exact: every decoded value is a
// half-precision number.
inline __m256i zmm_to_half(__m512 v) {
  return _mm512_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT);
}

inline __m512i zmm_join_halves(__m256i lo, __m256i hi) {
  return _mm512_inserti64x4(_mm512_castsi256_si512(lo), hi, 1);
}

// State J of every lane from lo = (chunk << 16 | cont) mod 2^32 and hi =
// chunk: the 16-bit window of chunk << 16 | cont that ends R*(8-J) bits above
// the bottom. Windows reaching past bit 31 of lo come from the chunk alone.
// The mask is skipped where the shift already leaves only 16 bits.
template <int R, int J>
inline __m512i zmm_state(__m512i hi, __m512i lo) {
  constexpr int sh = R * (8 - J);
  constexpr int lo_bits = 16 + (8 * R < 16 ? 8 * R : 16);
  if constexpr (sh > 16) {
    const __m512i s = _mm512_srli_epi32(hi, sh - 16);
    return sh == 8 * R ? s : _mm512_and_si512(s, zmm_u32(0xFFFFu));
  } else {
    const __m512i s = _mm512_srli_epi32(lo, sh);
    return sh + 16 >= lo_bits ? s : _mm512_and_si512(s, zmm_u32(0xFFFFu));
  }
}

// Writes 64 bytes of each of a slot's 8 state rows: state(J) at st[J] + off,
// J a compile-time constant.
template <typename State>
inline void zmm_store_state_rows(uint32_t (*st)[32], int off, State state) {
  _mm512_store_si512(st[0] + off, state(std::integral_constant<int, 0>{}));
  _mm512_store_si512(st[1] + off, state(std::integral_constant<int, 1>{}));
  _mm512_store_si512(st[2] + off, state(std::integral_constant<int, 2>{}));
  _mm512_store_si512(st[3] + off, state(std::integral_constant<int, 3>{}));
  _mm512_store_si512(st[4] + off, state(std::integral_constant<int, 4>{}));
  _mm512_store_si512(st[5] + off, state(std::integral_constant<int, 5>{}));
  _mm512_store_si512(st[6] + off, state(std::integral_constant<int, 6>{}));
  _mm512_store_si512(st[7] + off, state(std::integral_constant<int, 7>{}));
}

// The continuation of lanes 16h .. 16h+15 (self = chunks[h], other =
// chunks[h ^ 1]): the 16 bits that follow each lane's chunk in the chunks of
// lanes l+1 (and l+2), wrapping from lane 31 to lane 0.
template <int R>
inline __m512i zmm_continuation(__m512i self, __m512i other) {
  const __m512i n1 = _mm512_alignr_epi32(other, self, 1);
  if constexpr (R == 1)
    return _mm512_or_si512(_mm512_slli_epi32(n1, 8),
                           _mm512_alignr_epi32(other, self, 2));
  else if constexpr (R == 2)
    return n1;
  else
    return _mm512_srli_epi32(n1, 8 * R - 16);
}

// A slot's lanes as chunk and continuation, from the chunks of lanes 0-15
// (index 0) and 16-31 (index 1): hi = chunk, lo = (chunk << 16 | cont)
// mod 2^32 (zmm_continuation).
template <int R>
inline void zmm_slot_hi_lo(const __m512i* chunks, __m512i* hi, __m512i* lo) {
  for (int h = 0; h < 2; ++h) {
    const __m512i self = chunks[h];
    lo[h] = _mm512_or_si512(_mm512_slli_epi32(self, 16),
                            zmm_continuation<R>(self, chunks[h ^ 1]));
    hi[h] = self;
  }
}

// The chunks of both lane halves, zero-extended: group_chunks' plain form.
template <int R>
inline void zmm_group_chunks(const uint16_t* buf, __m512i (*c)[4]) {
  zmm_lane_chunks<R>(buf, 0, c[0]);
  zmm_lane_chunks<R>(buf, 1, c[1]);
}

// Vector form of unpack_group_states<R> for the group at buf: row j of slot
// t goes to states[t][j] in the form of D::store_slot. states must be 64-byte
// aligned.
template <typename D, int R>
inline void zmm_unpack_group(const uint16_t* buf, uint32_t (*states)[8][32]) {
  __m512i c[2][4];
  D::template group_chunks<R>(buf, c);
  for (int t = 0; t < 4; ++t) {
    const __m512i chunks[2] = {c[0][t], c[1][t]};
    D::template store_slot<R>(chunks, states[t]);
  }
}

template <typename D, DecodePath P>
inline void zmm_decode_row(const uint32_t* row, __m512& w0, __m512& w1) {
  D::template decode_row<P>(D::load_row(row), w0, w1);
}

// Tile rows 8*half + {0, 2}, {1, 3}, {4, 6}, {5, 7} of one tile, 16 words
// each, as four vectors of two rows. Rows j = 2*half + {0, 1} hold columns
// c0, c0+1 and rows j + 4 columns c0+8, c0+9; after interleaving j, j+1 (and
// j+4, j+5) word by word, 128-bit lane q holds tile row 2q (unpacklo) or
// 2q+1 (unpackhi), columns 0-7 (and 8-15).
template <typename D, DecodePath P>
inline void zmm_tile_rows(const uint32_t (*st)[32], int half, __m512i* out) {
  const int j = 2 * half;
  auto row = [&](int i) { return D::template half_row<P>(D::load_row(st[i])); };
  const __m512i h0 = row(j), h1 = row(j + 1), h4 = row(j + 4), h5 = row(j + 5);
  const __m512i a_lo = _mm512_unpacklo_epi16(h0, h1);
  const __m512i a_hi = _mm512_unpackhi_epi16(h0, h1);
  const __m512i b_lo = _mm512_unpacklo_epi16(h4, h5);
  const __m512i b_hi = _mm512_unpackhi_epi16(h4, h5);
  const __m512i rows_a = _mm512_setr_epi64(0, 1, 8, 9, 2, 3, 10, 11);
  const __m512i rows_b = _mm512_setr_epi64(4, 5, 12, 13, 6, 7, 14, 15);
  out[0] = _mm512_permutex2var_epi64(a_lo, rows_a, b_lo);
  out[1] = _mm512_permutex2var_epi64(a_hi, rows_a, b_hi);
  out[2] = _mm512_permutex2var_epi64(a_lo, rows_b, b_lo);
  out[3] = _mm512_permutex2var_epi64(a_hi, rows_b, b_hi);
}

// One 64-byte line of W. Streaming stores bypass the caches: a large W
// would only evict everything else on its way out, and a full-line streaming
// store skips the read a regular store's line fill costs.
template <bool Stream>
inline void zmm_store_line(uint16_t* dst, __m512i v) {
  if constexpr (Stream)
    _mm512_stream_si512(reinterpret_cast<__m512i*>(dst), v);
  else
    _mm512_storeu_si512(dst, v);
}

// The 8 lines (64 bytes each) that rows 8*half .. 8*half+7 of tile row
// submi take from one group: line[q] is row 4*(q/2) + q%2 and line[q + 4]
// the row two below it.
template <typename D, DecodePath P>
inline void zmm_group_lines(const uint32_t (*states)[8][32], int submi,
                            int half, __m512i* line) {
  __m512i a[4], b[4];
  zmm_tile_rows<D, P>(states[kSlotMap[submi][0]], half, a);
  zmm_tile_rows<D, P>(states[kSlotMap[submi][1]], half, b);
  for (int q = 0; q < 4; ++q) {
    line[q] = _mm512_shuffle_i64x2(a[q], b[q], 0x44);
    line[q + 4] = _mm512_shuffle_i64x2(a[q], b[q], 0xEE);
  }
}

// The order of groups does not matter here, so they are taken left to right
// two at a time: each row gets 128 contiguous bytes at once, which the
// memory system drains at nearly twice the rate of lone 64-byte lines
// scattered over 32 rows.
template <typename D, int R, DecodePath P, bool Stream>
void zmm_decompress_body(const uint16_t* packed, uint16_t* W, int64_t m,
                         int64_t k) {
  const Geom g = Geom::make(m, k, R);
  alignas(64) uint32_t states[2][4][8][32];
  for (int64_t p = 0; p < m / 32; ++p) {
    const uint16_t* blk = g.block(packed, p);
    for (int64_t grp = 0; grp < g.groups; grp += 2) {
      for (int i = 0; i < 2; ++i)
        zmm_unpack_group<D, R>(g.group(blk, grp + i), states[i]);
      for (int submi = 0; submi < 2; ++submi) {
        uint16_t* row0 = W + m_tile(p, submi) * k + k_tile(grp, 0);
        for (int half = 0; half < 2; ++half) {
          __m512i l0[8], l1[8];
          zmm_group_lines<D, P>(states[0], submi, half, l0);
          zmm_group_lines<D, P>(states[1], submi, half, l1);
          for (int q = 0; q < 8; ++q) {
            uint16_t* dst =
                row0 + (8 * half + 4 * ((q % 4) / 2) + q % 2 + 2 * (q / 4)) * k;
            zmm_store_line<Stream>(dst, l0[q]);
            zmm_store_line<Stream>(dst + 32, l1[q]);
          }
        }
      }
    }
  }
}

// Outputs above this many bytes are streamed: they would not stay in the
// private caches anyway, and caching them only evicts the caller's data.
constexpr int64_t kZmmStreamBytes = int64_t{1} << 20;

template <typename D, int R, DecodePath P>
void zmm_decompress_store(const uint16_t* packed, uint16_t* W, int64_t m,
                          int64_t k) {
  // Every line store is aligned when W and the row pitch are.
  const bool stream = reinterpret_cast<uintptr_t>(W) % 64 == 0 && k % 32 == 0 &&
                      m * k * 2 > kZmmStreamBytes;
  if (stream) {
    zmm_decompress_body<D, R, P, true>(packed, W, m, k);
    // Streaming stores are weakly ordered: publish W before returning.
    _mm_sfence();
  } else {
    zmm_decompress_body<D, R, P, false>(packed, W, m, k);
  }
}

// 16 decoded halves widened (exactly) and scaled, the product rounded to
// nearest.
inline __m512 zmm_scaled16(__m256i halves, __m512 scale) {
  return _mm512_mul_round_ps(scale, _mm512_cvtph_ps(halves),
                             _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
}

// 16 panel elements become the scaled values sw, or dst + sw with the sum
// rounded to nearest on its own.
template <bool Accum>
inline void zmm_put_panel16(float* dst, __m512 sw) {
  if constexpr (Accum)
    sw = _mm512_add_round_ps(_mm512_loadu_ps(dst), sw,
                             _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  _mm512_storeu_ps(dst, sw);
}

template <bool Accum>
inline void zmm_store_panel16(float* dst, __m256i halves, __m512 scale) {
  zmm_put_panel16<Accum>(dst, zmm_scaled16(halves, scale));
}

// Eight rows' lines of 32 halves (a[r] is row r) turned in place: each
// 128-bit lane holds eight columns of the eight rows; three rounds of
// interleaving leave a[c] with, in lane L, the eight rows of column 8L + c.
inline void zmm_turn8(__m512i* a) {
  __m512i t[8], u[8];
  for (int i = 0; i < 4; ++i) {
    t[2 * i] = _mm512_unpacklo_epi16(a[2 * i], a[2 * i + 1]);
    t[2 * i + 1] = _mm512_unpackhi_epi16(a[2 * i], a[2 * i + 1]);
  }
  for (int h = 0; h < 2; ++h) {  // rows 0-3, rows 4-7
    for (int i = 0; i < 2; ++i) {
      u[4 * h + 2 * i] = _mm512_unpacklo_epi32(t[4 * h + i], t[4 * h + i + 2]);
      u[4 * h + 2 * i + 1] =
          _mm512_unpackhi_epi32(t[4 * h + i], t[4 * h + i + 2]);
    }
  }
  for (int i = 0; i < 4; ++i) {
    a[2 * i] = _mm512_unpacklo_epi64(u[i], u[4 + i]);
    a[2 * i + 1] = _mm512_unpackhi_epi64(u[i], u[4 + i]);
  }
}

// Sixteen rows' lines of 32 halves (top: rows 0-7, bottom: rows 8-15) out
// as 32 columns of 16 float32: col(c)[0..15] becomes column c's 16 values,
// scaled, or added to it (zmm_put_panel16).
template <bool Accum, typename Col>
inline void zmm_store_turned(__m512i* top, __m512i* bottom, __m512 scale,
                             Col col) {
  zmm_turn8(top);
  zmm_turn8(bottom);
  for (int c = 0; c < 8; ++c) {
    for (int hi = 0; hi < 2; ++hi) {
      // Columns 16hi + c and 16hi + 8 + c, eight rows each from top and
      // from bottom.
      auto widen = [&](__m512i v) {
        const __m256i h =
            hi ? _mm512_extracti64x4_epi64(v, 1) : _mm512_castsi512_si256(v);
        return zmm_scaled16(h, scale);
      };
      const __m512 t = widen(top[c]), b = widen(bottom[c]);
      const __m512 cols[2] = {_mm512_shuffle_f32x4(t, b, 0x44),
                              _mm512_shuffle_f32x4(t, b, 0xEE)};
      for (int e = 0; e < 2; ++e)
        zmm_put_panel16<Accum>(col(16 * hi + 8 * e + c), cols[e]);
    }
  }
}

// The panel decode: decompress's half-precision lines (so the same values),
// widened to float32 in the panel. The panel is meant to stay in cache for
// the product that follows, so the stores are regular ones.
template <typename D, int R, DecodePath P, bool Accum, bool Turned>
void zmm_panel_body(PanelArgs a, int64_t blk_begin, int64_t blk_end) {
  const Geom g = Geom::make(a.m, a.k, R);
  const __m512 scale = _mm512_set1_ps(a.scale);
  alignas(64) uint32_t states[2][4][8][32];
  for (int64_t p = blk_begin; p < blk_end; ++p) {
    const uint16_t* blk = g.block(a.packed, p);
    float* rows = a.dst + 32 * (p - a.blk0) * a.ld - a.col_begin;
    for (int64_t grp = a.col_begin / 32; grp < a.col_end / 32; grp += 2) {
      for (int i = 0; i < 2; ++i)
        zmm_unpack_group<D, R>(g.group(blk, grp + i), states[i]);
      for (int submi = 0; submi < 2; ++submi) {
        if constexpr (Turned) {
          // Line q of a half holds row kLineRow[q] of its eight; in order:
          constexpr int kRowLine[8] = {0, 1, 4, 5, 2, 3, 6, 7};
          float* base = a.dst + (k_tile(grp, 0) - a.col_begin) * a.ld +
                        32 * (p - a.blk0) + 16 * submi;
          for (int i = 0; i < 2; ++i) {
            __m512i l[2][8], ordered[2][8];
            for (int half = 0; half < 2; ++half) {
              zmm_group_lines<D, P>(states[i], submi, half, l[half]);
              for (int r = 0; r < 8; ++r)
                ordered[half][r] = l[half][kRowLine[r]];
            }
            zmm_store_turned<Accum>(ordered[0], ordered[1], scale, [&](int c) {
              return base + (32 * i + c) * a.ld;
            });
          }
        } else {
          float* row0 = rows + 16 * submi * a.ld + k_tile(grp, 0);
          for (int half = 0; half < 2; ++half) {
            __m512i l0[8], l1[8];
            zmm_group_lines<D, P>(states[0], submi, half, l0);
            zmm_group_lines<D, P>(states[1], submi, half, l1);
            for (int q = 0; q < 8; ++q) {
              float* dst =
                  row0 +
                  (8 * half + 4 * ((q % 4) / 2) + q % 2 + 2 * (q / 4)) * a.ld;
              const __m512i lines[2] = {l0[q], l1[q]};
              for (int i = 0; i < 2; ++i) {
                zmm_store_panel16<Accum>(
                    dst + 32 * i, _mm512_castsi512_si256(lines[i]), scale);
                zmm_store_panel16<Accum>(dst + 32 * i + 16,
                                         _mm512_extracti64x4_epi64(lines[i], 1),
                                         scale);
              }
            }
          }
        }
      }
    }
  }
}

// The panel product's batch values in tiles of kDotRows rows: value (row
// i, term t) of a tile at xp[t * kDotRows + i], so that a tile's broadcasts
// read one contiguous stream.
constexpr int kDotRows = 6;

// The panel product on a tile of MR batch rows by NV vectors of 16
// columns, over n terms: MR * NV accumulators, each one element's chain.
// The chains start from y when load is set, so a call may continue the
// chains of an earlier one.
template <int MR, int NV>
inline void zmm_dot_tile(const float* xp, const float* p, int64_t ldp, float* y,
                         int64_t ldy, int64_t n, bool load) {
  __m512 acc[MR][NV];
  for (int i = 0; i < MR; ++i)
    for (int v = 0; v < NV; ++v)
      acc[i][v] =
          load ? _mm512_loadu_ps(y + i * ldy + 16 * v) : _mm512_setzero_ps();
  for (int64_t t = 0; t < n; ++t) {
    __m512 pv[NV];
    for (int v = 0; v < NV; ++v) pv[v] = _mm512_loadu_ps(p + t * ldp + 16 * v);
    for (int i = 0; i < MR; ++i) {
      const __m512 xb = _mm512_set1_ps(xp[t * kDotRows + i]);
      for (int v = 0; v < NV; ++v)
        acc[i][v] = _mm512_fmadd_ps(xb, pv[v], acc[i][v]);
    }
  }
  for (int i = 0; i < MR; ++i)
    for (int v = 0; v < NV; ++v)
      _mm512_storeu_ps(y + i * ldy + 16 * v, acc[i][v]);
}

// Six batch rows by 64 columns: 24 accumulators and four panel vectors in
// the 32 registers. The batch rows go in blocks of MC, whose outputs stay in
// the second-level cache while all the terms pass; the terms go in steps
// of KC, so that 64 columns' 32 KiB of panel stay in the first-level cache
// while the block's rows pass them, the rows' values copied into tiles
// (48 KiB on the stack) so that their reads are contiguous.
inline void zmm_panel_dot(const PanelDotArgs& a) {
  constexpr int64_t KC = 128, MC = 16 * kDotRows;
  alignas(64) float xp[MC * KC];
  for (int64_t b0 = 0; b0 < a.B; b0 += MC) {
    const int64_t mc = a.B - b0 < MC ? a.B - b0 : MC;
    for (int64_t i0 = 0; i0 < a.n; i0 += KC) {
      const int64_t n = a.n - i0 < KC ? a.n - i0 : KC;
      const bool load = a.accum || i0 > 0;
      for (int64_t b = 0; b < mc; ++b) {
        const float* x = a.x + (b0 + b) * a.ldx + i0;
        // A row's few lines are too short a stream for the hardware to
        // fetch ahead, so ask for those of the row kAhead further on.
        constexpr int64_t kAhead = 8;
        if (b + kAhead < mc)
          for (int64_t t = 0; t < n; t += 16)
            _mm_prefetch(reinterpret_cast<const char*>(x + kAhead * a.ldx + t),
                         _MM_HINT_T0);
        float* tile = xp + b / kDotRows * (kDotRows * KC) + b % kDotRows;
        for (int64_t t = 0; t < n; ++t) tile[t * kDotRows] = x[t];
      }
      for (int64_t j = 0; j < a.cols; j += 64) {
        const float* p = a.p + i0 * a.ldp + j;
        const int nv = a.cols - j >= 64 ? 4 : 2;
        for (int64_t b = 0; b < mc; b += kDotRows) {
          const float* tile = xp + b / kDotRows * (kDotRows * KC);
          float* y = a.y + (b0 + b) * a.ldy + j;
          const int mr =
              mc - b < kDotRows ? static_cast<int>(mc - b) : kDotRows;
          dispatch_value<6, 5, 4, 3, 2, 1>(mr, [&](auto r) {
            if (nv == 4)
              zmm_dot_tile<r, 4>(tile, p, a.ldp, y, a.ldy, n, load);
            else
              zmm_dot_tile<r, 2>(tile, p, a.ldp, y, a.ldy, n, load);
          });
        }
      }
    }
  }
}

// Writes rows 32p .. 32p+31 from acc[submi][half][h] (16 lanes each, four
// partial sums per row).
inline void zmm_finish_block(const float (*acc)[2][2][16], float* yb,
                             float wscale, bool accum) {
  for (int submi = 0; submi < 2; ++submi) {
    for (int half = 0; half < 2; ++half) {
      for (int h = 0; h < 2; ++h) {
        for (int rq = 0; rq < 4; ++rq) {
          store_row(combine_partials(acc[submi][half][h] + 4 * rq), wscale,
                    accum, yb + 16 * submi + 8 * half + 4 * h + rq);
        }
      }
    }
  }
}

template <typename D, int R, DecodePath P>
KAVO_ZMM_PRODUCT void zmm_matvec_body(ProductArgs a, int64_t blk_begin,
                                      int64_t blk_end) {
  const Geom g = Geom::make(a.m, a.k, R);
  const __m512i px0 = zmm_pidx(0), px1 = zmm_pidx(1);
  const __m512i px2 = zmm_pidx(8), px3 = zmm_pidx(9);
  alignas(64) uint32_t states[4][8][32];
  alignas(64) float accbuf[2][2][2][16];
  for (int64_t p = blk_begin; p < blk_end; ++p) {
    const uint16_t* blk = g.block(a.packed, p);
    // [submi][half][h]: kept in registers for the whole block. The loops
    // over a group's tiles and a tile's rows are unrolled by request: the
    // compiler's own estimate does not unroll them, and the chains then live
    // in memory.
    __m512 acc[2][2][2];
    for (auto& s : acc)
      for (auto& t : s)
        for (auto& c : t) c = _mm512_setzero_ps();
    const uint16_t* next = p + 1 < blk_end ? g.block(a.packed, p + 1) : nullptr;
    for_each_group(g, [&](int64_t grp) {
      if (next != nullptr) prefetch_group<R>(g.group(next, grp));
      zmm_unpack_group<D, R>(g.group(blk, grp), states);
#pragma GCC unroll 2
      for (int subki = 0; subki < 2; ++subki) {
        const __m512 xt = _mm512_loadu_ps(a.x + k_tile(grp, subki));
        const __m512 xp[4] = {
            _mm512_permutexvar_ps(px0, xt), _mm512_permutexvar_ps(px1, xt),
            _mm512_permutexvar_ps(px2, xt), _mm512_permutexvar_ps(px3, xt)};
#pragma GCC unroll 2
        for (int submi = 0; submi < 2; ++submi) {
          const uint32_t(*st)[32] = states[kSlotMap[submi][subki]];
          // Row j feeds chain half = (j/2) % 2 with activation pattern
          // xp[(j%2) + 2*(j/4)]; each chain still takes j in the order
          // 0, 1, 4, 5 (or 2, 3, 6, 7).
#pragma GCC unroll 8
          for (int j = 0; j < 8; ++j) {
            __m512 w0, w1;
            zmm_decode_row<D, P>(st[j], w0, w1);
            const __m512 xj = xp[(j % 2) + 2 * (j / 4)];
            __m512* chain = acc[submi][(j / 2) % 2];
            chain[0] = _mm512_fmadd_ps(w0, xj, chain[0]);
            chain[1] = _mm512_fmadd_ps(w1, xj, chain[1]);
          }
        }
      }
    });
    for (int submi = 0; submi < 2; ++submi)
      for (int half = 0; half < 2; ++half)
        for (int h = 0; h < 2; ++h)
          _mm512_store_ps(accbuf[submi][half][h], acc[submi][half][h]);
    zmm_finish_block(accbuf, a.y + 32 * p, a.wscale, a.accum);
  }
}

template <typename D, int R, DecodePath P>
KAVO_ZMM_PRODUCT void zmm_matmul_body(ProductArgs a, int64_t blk_begin,
                                      int64_t blk_end) {
  const int64_t B = a.B, m = a.m, k = a.k;
  const Geom g = Geom::make(m, k, R);
  // Columns 0, 2, 4, 6, then 1, 3, 5, 7, then 8, 10, .. 14, then 9, .. 15:
  // each quarter, repeated four times, is one of the four activation
  // patterns (see zmm_pidx), so a 128-bit broadcast load builds it.
  const __m512i deal =
      _mm512_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7, 8, 10, 12, 14, 9, 11, 13, 15);
  alignas(64) uint32_t states[4][8][32];
  alignas(64) float accbuf[8][2][2][2][16];
  // One k-tile's activations of every batch row in that order: one
  // permute per row, shared by both tile rows (submi) of the group, and the
  // patterns come from loads rather than from the shuffle port.
  alignas(64) float xdbuf[8][16];
  for (int64_t p = blk_begin; p < blk_end; ++p) {
    const uint16_t* blk = g.block(a.packed, p);
    for (int64_t b = 0; b < B; ++b)
      for (int i = 0; i < 8; ++i)
        _mm512_store_ps(&accbuf[b][0][0][0][0] + 16 * i, _mm512_setzero_ps());
    const uint16_t* next = p + 1 < blk_end ? g.block(a.packed, p + 1) : nullptr;
    for_each_group(g, [&](int64_t grp) {
      if (next != nullptr) prefetch_group<R>(g.group(next, grp));
      zmm_unpack_group<D, R>(g.group(blk, grp), states);
      for (int subki = 0; subki < 2; ++subki) {
        const float* xt = a.x + k_tile(grp, subki);
        for (int64_t b = 0; b < B; ++b)
          _mm512_store_ps(xdbuf[b], _mm512_permutexvar_ps(
                                        deal, _mm512_loadu_ps(xt + b * k)));
        for (int submi = 0; submi < 2; ++submi) {
          const uint32_t(*st)[32] = states[kSlotMap[submi][subki]];
          // The whole tile, decoded once for all B rows: wv[j][h].
          __m512 wv[8][2];
          for (int j = 0; j < 8; ++j)
            zmm_decode_row<D, P>(st[j], wv[j][0], wv[j][1]);
          for (int64_t b = 0; b < B; ++b) {
            const __m512 xp0 = _mm512_broadcast_f32x4(_mm_load_ps(xdbuf[b]));
            const __m512 xp1 =
                _mm512_broadcast_f32x4(_mm_load_ps(xdbuf[b] + 4));
            const __m512 xp2 =
                _mm512_broadcast_f32x4(_mm_load_ps(xdbuf[b] + 8));
            const __m512 xp3 =
                _mm512_broadcast_f32x4(_mm_load_ps(xdbuf[b] + 12));
            for (int h = 0; h < 2; ++h) {
              float* pg = accbuf[b][submi][0][h];
              float* p8 = accbuf[b][submi][1][h];
              __m512 ag = _mm512_load_ps(pg);
              __m512 a8 = _mm512_load_ps(p8);
              ag = _mm512_fmadd_ps(wv[0][h], xp0, ag);
              ag = _mm512_fmadd_ps(wv[1][h], xp1, ag);
              ag = _mm512_fmadd_ps(wv[4][h], xp2, ag);
              ag = _mm512_fmadd_ps(wv[5][h], xp3, ag);
              a8 = _mm512_fmadd_ps(wv[2][h], xp0, a8);
              a8 = _mm512_fmadd_ps(wv[3][h], xp1, a8);
              a8 = _mm512_fmadd_ps(wv[6][h], xp2, a8);
              a8 = _mm512_fmadd_ps(wv[7][h], xp3, a8);
              _mm512_store_ps(pg, ag);
              _mm512_store_ps(p8, a8);
            }
          }
        }
      }
    });
    for (int64_t b = 0; b < B; ++b)
      zmm_finish_block(accbuf[b], a.y + b * m + 32 * p, a.wscale, a.accum);
  }
}

// ---- The transposed product (order: kavo_trellis_cpu.h). Its accumulators
// are lane vectors acc[subki][x][h] (lanes 16h..16h+15, states kTopStates[x]
// and kTopStates[x] + 2), which is the layout finish_t_group reads.

// The g operands of one tile row pair: lane l of the states kTopStates[x]
// needs row l/4 of the tile, of the states below row l/4 + 8. gt points at
// the tile's first row; op[below][h] covers lanes 16h..16h+15.
inline void zmm_t_operands(const float* gt, __m512* op) {
  const __m512 v = _mm512_loadu_ps(gt);
  const __m512i quarter = _mm512_srli_epi32(zmm_iota(1, 0), 2);  // e/4
  for (int below = 0; below < 2; ++below)
    for (int h = 0; h < 2; ++h)
      op[2 * below + h] = _mm512_permutexvar_ps(
          _mm512_add_epi32(quarter, _mm512_set1_epi32(8 * below + 4 * h)), v);
}

// A column group's words recur once per block, a block apart: too far for
// the hardware prefetchers, so the group kTPrefetch blocks ahead is fetched.
constexpr int64_t kTPrefetch = 8;

// Walks the blocks for a group range of one row of g with the 16 lane
// accumulators of a group in registers, decoding each tile row straight
// into its fused multiply-adds.
template <typename D, int R, DecodePath P>
KAVO_ZMM_PRODUCT void zmm_matvec_t_body(ProductArgs a, int64_t grp_begin,
                                        int64_t grp_end) {
  const Geom g = Geom::make(a.m, a.k, R);
  const int64_t nblk = a.m / 32;
  alignas(64) uint32_t states[4][8][32];
  alignas(64) float part[2][4][32];
  for (int64_t grp = grp_begin; grp < grp_end; ++grp) {
    __m512 acc[2][4][2];
    for (auto& s : acc)
      for (auto& t : s)
        for (auto& c : t) c = _mm512_setzero_ps();
    for (int64_t p = 0; p < nblk; ++p) {
      if (p + kTPrefetch < nblk)
        prefetch_group<R>(g.group(g.block(a.packed, p + kTPrefetch), grp));
      zmm_unpack_group<D, R>(g.group(g.block(a.packed, p), grp), states);
      for (int submi = 0; submi < 2; ++submi) {
        __m512 op[4];
        zmm_t_operands(a.x + m_tile(p, submi), op);
#pragma GCC unroll 2
        for (int subki = 0; subki < 2; ++subki) {
          const uint32_t(*st)[32] = states[kSlotMap[submi][subki]];
#pragma GCC unroll 4
          for (int x = 0; x < 4; ++x) {
            const int j = kTopStates[x];
            __m512 w0, w1;
            zmm_decode_row<D, P>(st[j], w0, w1);
            acc[subki][x][0] = _mm512_fmadd_ps(w0, op[0], acc[subki][x][0]);
            acc[subki][x][1] = _mm512_fmadd_ps(w1, op[1], acc[subki][x][1]);
            zmm_decode_row<D, P>(st[j + 2], w0, w1);
            acc[subki][x][0] = _mm512_fmadd_ps(w0, op[2], acc[subki][x][0]);
            acc[subki][x][1] = _mm512_fmadd_ps(w1, op[3], acc[subki][x][1]);
          }
        }
      }
    }
    for (int subki = 0; subki < 2; ++subki)
      for (int x = 0; x < 4; ++x)
        for (int h = 0; h < 2; ++h)
          _mm512_store_ps(part[subki][x] + 16 * h, acc[subki][x][h]);
    finish_t_group(part, a.wscale, a.accum, a.y + 32 * grp);
  }
}

// B rows of g: each group is decoded once into a buffer, then every row
// runs its accumulators (in memory) over it, each loaded and stored once per
// group around the four terms the two tile rows give it.
template <typename D, int R, DecodePath P>
KAVO_ZMM_PRODUCT void zmm_matmul_t_body(ProductArgs a, int64_t grp_begin,
                                        int64_t grp_end) {
  const int64_t B = a.B, m = a.m;
  const Geom g = Geom::make(m, a.k, R);
  const int64_t nblk = m / 32;
  alignas(64) uint32_t states[4][8][32];
  alignas(64) float wbuf[4][8][32];       // [slot][state][lane]
  alignas(64) float accbuf[8][2][4][32];  // [b][subki][x][lane]
  for (int64_t grp = grp_begin; grp < grp_end; ++grp) {
    for (int64_t b = 0; b < B; ++b)
      for (int i = 0; i < 16; ++i)
        _mm512_store_ps(&accbuf[b][0][0][0] + 16 * i, _mm512_setzero_ps());
    for (int64_t p = 0; p < nblk; ++p) {
      zmm_unpack_group<D, R>(g.group(g.block(a.packed, p), grp), states);
      for (int t = 0; t < 4; ++t) {
        for (int j = 0; j < 8; ++j) {
          __m512 w0, w1;
          zmm_decode_row<D, P>(states[t][j], w0, w1);
          _mm512_store_ps(wbuf[t][j], w0);
          _mm512_store_ps(wbuf[t][j] + 16, w1);
        }
      }
      for (int64_t b = 0; b < B; ++b) {
        __m512 op[2][4];
        for (int submi = 0; submi < 2; ++submi)
          zmm_t_operands(a.x + b * m + m_tile(p, submi), op[submi]);
        for (int subki = 0; subki < 2; ++subki) {
          const float(*w0)[32] = wbuf[kSlotMap[0][subki]];
          const float(*w1)[32] = wbuf[kSlotMap[1][subki]];
          for (int x = 0; x < 4; ++x) {
            const int j = kTopStates[x];
            for (int h = 0; h < 2; ++h) {
              float* pa = accbuf[b][subki][x] + 16 * h;
              __m512 v = _mm512_load_ps(pa);
              v = _mm512_fmadd_ps(_mm512_load_ps(w0[j] + 16 * h), op[0][h], v);
              v = _mm512_fmadd_ps(_mm512_load_ps(w0[j + 2] + 16 * h),
                                  op[0][2 + h], v);
              v = _mm512_fmadd_ps(_mm512_load_ps(w1[j] + 16 * h), op[1][h], v);
              v = _mm512_fmadd_ps(_mm512_load_ps(w1[j + 2] + 16 * h),
                                  op[1][2 + h], v);
              _mm512_store_ps(pa, v);
            }
          }
        }
      }
    }
    for (int64_t b = 0; b < B; ++b)
      finish_t_group(accbuf[b], a.wscale, a.accum, a.y + b * a.k + 32 * grp);
  }
}

// The entry points of a tier, each picking the instance for R and the decode
// path, read once per call.
template <typename D>
void zmm_decompress(const uint16_t* packed, uint16_t* W, int64_t m, int64_t k,
                    int R) {
  dispatch_bits(R, [&](auto r) {
    dispatch_value<PATH_LUT, PATH_ARITH>(decode_path(), [&](auto path) {
      zmm_decompress_store<D, r, path>(packed, W, m, k);
    });
  });
}

template <typename D>
void zmm_matvec(const ProductArgs& a, int64_t blk_begin, int64_t blk_end) {
  dispatch_bits(a.R, [&](auto r) {
    dispatch_value<PATH_LUT, PATH_ARITH>(decode_path(), [&](auto path) {
      zmm_matvec_body<D, r, path>(a, blk_begin, blk_end);
    });
  });
}

template <typename D>
void zmm_matmul(const ProductArgs& a, int64_t blk_begin, int64_t blk_end) {
  dispatch_bits(a.R, [&](auto r) {
    dispatch_value<PATH_LUT, PATH_ARITH>(decode_path(), [&](auto path) {
      zmm_matmul_body<D, r, path>(a, blk_begin, blk_end);
    });
  });
}

template <typename D>
void zmm_matmul_t(const ProductArgs& a, int64_t grp_begin, int64_t grp_end) {
  dispatch_bits(a.R, [&](auto r) {
    dispatch_value<PATH_LUT, PATH_ARITH>(decode_path(), [&](auto path) {
      if (a.B == 1)
        zmm_matvec_t_body<D, r, path>(a, grp_begin, grp_end);
      else
        zmm_matmul_t_body<D, r, path>(a, grp_begin, grp_end);
    });
  });
}

template <typename D>
void zmm_panel(const PanelArgs& a, int64_t blk_begin, int64_t blk_end) {
  dispatch_bits(a.R, [&](auto r) {
    dispatch_value<PATH_LUT, PATH_ARITH>(decode_path(), [&](auto path) {
      dispatch_flag(a.accum, [&](auto accum) {
        dispatch_flag(a.turned, [&](auto turned) {
          zmm_panel_body<D, r, path, accum, turned>(a, blk_begin, blk_end);
        });
      });
    });
  });
}

// The kernel table of the tier whose decode policy is D.
template <typename D>
constexpr Kernels zmm_kernels() {
  return {zmm_decompress<D>, zmm_matvec<D>, zmm_matmul<D>,
          zmm_matmul_t<D>,   zmm_panel<D>,  zmm_panel_dot};
}

}  // namespace
}  // namespace kavo_cpu
