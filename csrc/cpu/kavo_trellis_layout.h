// The packed trellis layout: where each weight's state lies, the lane
// routines that turn a group's words into states, the order in which kernels
// visit the groups of a block (which fixes the order of accumulation), and
// the compile-time dispatch every kernel entry point uses.
//
//   packed words
//   +- block p: rows 32p..32p+31, all k columns, (k/16)*32*R words; the unit
//   |  of work (products split the blocks over threads)
//      +- group j: columns 32j..32j+31, 64*R words, four 16x16 tiles
//         +- slot t = submi + 2*subki (kSlotMap): the tile at rows
//         |  32p + 16*submi, columns 32j + 16*subki
//         +- lane l (0..31): the 2*R words at word 2*R*l of the group, read
//            as one little-endian run of 32*R bits
//            +- chunk t: bits 8*R*t.. of the run, lane l's 8*R bits of slot
//               t's stream; a tile's stream is its 32 chunks, lane 0 first,
//               each most significant bit first, read circularly
//               +- state j (0..7) of lane l: the 16 stream bits from bit
//                  R*(8l + j); it sits at tile row l/4 + 8*((j/2)%2), column
//                  2*(l%4) + (j%2) + 8*(j/4)
//
// Warps. A block's groups are dealt to 32 interleaved streams, the warps:
// in every round of 64 groups (2,048 columns) warp w takes groups 2w and
// 2w+1, and the last partial round goes to the first warps. Products visit
// the groups warp by warp (for_each_group), so a row's dot product is always
// accumulated in that order, whatever the tier; inside a group the tiles go
// subki 0, 1 (outer), submi 0, 1 (inner). Decompress accumulates nothing and
// may take the groups in any order. The transposed product sums down a
// column instead: it walks the blocks in ascending order, one group at a
// time (its order is in kavo_trellis_cpu.h).
//
// All of it is in an unnamed namespace so that each tier unit, compiled with
// its own instruction-set flags, keeps private copies (see kavo_trellis_cpu.h).
#pragma once

#include <xmmintrin.h>

#include <cstdint>
#include <type_traits>

namespace kavo_cpu {
namespace {

// Calls f(std::integral_constant<T, V>{}) for the first V of Vs equal to v;
// the last of Vs takes every other value.
template <auto V, auto... Vs, typename F>
inline decltype(auto) dispatch_value(decltype(V) v, F&& f) {
  if constexpr (sizeof...(Vs) == 0) {
    return f(std::integral_constant<decltype(V), V>{});
  } else {
    if (v == V) return f(std::integral_constant<decltype(V), V>{});
    return dispatch_value<Vs...>(v, static_cast<F&&>(f));
  }
}

// The bit width as a compile-time constant: 1, 2 or 3, and 4 for any other
// value (callers pass only 1..4).
template <typename F>
inline decltype(auto) dispatch_bits(int R, F&& f) {
  return dispatch_value<1, 2, 3, 4>(R, static_cast<F&&>(f));
}

template <typename F>
inline decltype(auto) dispatch_flag(bool b, F&& f) {
  return dispatch_value<true, false>(b, static_cast<F&&>(f));
}

// First row and first column of a group's tiles.
constexpr int64_t m_tile(int64_t p, int submi) { return 32 * p + 16 * submi; }
constexpr int64_t k_tile(int64_t j, int subki) { return 32 * j + 16 * subki; }

struct Geom {
  int64_t groups;       // groups per block: k/32
  int64_t group_words;  // 64*R
  int64_t block_words;  // (k/16)*32*R
  int64_t k_per_block;  // groups every warp visits in a block
  int64_t warp_rem;     // warps 0..warp_rem-1 visit two groups more

  static Geom make(int64_t /*m*/, int64_t k, int R) {
    Geom g;
    g.groups = k / 32;
    g.group_words = 64 * static_cast<int64_t>(R);
    g.block_words = (k / 16) * 32 * R;
    g.k_per_block = 2 * (k / 2048);
    g.warp_rem = ((k / 16) % 128) / 4;
    return g;
  }

  // First word of block p, and of group j of that block.
  const uint16_t* block(const uint16_t* packed, int64_t p) const {
    return packed + p * block_words;
  }
  const uint16_t* group(const uint16_t* blk, int64_t j) const {
    return blk + j * group_words;
  }

  // Number of groups warp w visits in each block.
  int64_t warp_k(int w) const { return k_per_block + (w < warp_rem ? 2 : 0); }
};

// The 2R cache lines (group_words) of the group at grp, fetched ahead of use.
// The warps take a block's groups out of address order, 8R KiB apart, which
// the hardware prefetchers do not follow; the 512-bit products fetch the same
// group of the next block while they work on this one.
template <int R>
inline void prefetch_group(const uint16_t* grp) {
  for (int line = 0; line < 2 * R; ++line)
    _mm_prefetch(reinterpret_cast<const char*>(grp) + 64 * line, _MM_HINT_T0);
}

// Group index j visited by warp w at its step ki.
inline int64_t warp_group(int w, int64_t ki) {
  return 2 * (w + 32 * (ki >> 1)) + (ki & 1);
}

// Calls f(j) for every group of a block, in visiting order.
template <typename F>
inline void for_each_group(const Geom& g, F&& f) {
  for (int w = 0; w < 32; ++w) {
    const int64_t n = g.warp_k(w);
    for (int64_t ki = 0; ki < n; ++ki) f(warp_group(w, ki));
  }
}

// Slot of the tile [submi][subki] inside a group.
constexpr int kSlotMap[2][2] = {{0, 2}, {1, 3}};

// Tile row and column of state j of lane l (the note above).
constexpr int state_row(int l, int j) { return l / 4 + 8 * ((j / 2) % 2); }
constexpr int state_col(int l, int j) {
  return 2 * (l % 4) + (j % 2) + 8 * (j / 4);
}

// The four 8R-bit chunks of lane l (chunk t is bits 8Rt.. of the lane's
// little-endian 32R-bit word run).
template <int R>
inline void lane_chunks(const uint16_t* buf, int l, uint32_t* out) {
  const uint16_t* p = buf + 2 * R * l;
  if constexpr (R == 1) {
    const uint32_t v = p[0] | (static_cast<uint32_t>(p[1]) << 16);
    out[0] = v & 0xFFu;
    out[1] = (v >> 8) & 0xFFu;
    out[2] = (v >> 16) & 0xFFu;
    out[3] = v >> 24;
  } else if constexpr (R == 2) {
    out[0] = p[0];
    out[1] = p[1];
    out[2] = p[2];
    out[3] = p[3];
  } else if constexpr (R == 3) {
    const uint32_t r1 = p[0] | (static_cast<uint32_t>(p[1]) << 16);
    const uint32_t r2 = p[2] | (static_cast<uint32_t>(p[3]) << 16);
    const uint32_t r3 = p[4] | (static_cast<uint32_t>(p[5]) << 16);
    out[0] = r1 & 0xFFFFFFu;
    out[1] = ((r1 >> 24) | (r2 << 8)) & 0xFFFFFFu;
    out[2] = ((r2 >> 16) | (r3 << 16)) & 0xFFFFFFu;
    out[3] = r3 >> 8;
  } else {
    out[0] = p[0] | (static_cast<uint32_t>(p[1]) << 16);
    out[1] = p[2] | (static_cast<uint32_t>(p[3]) << 16);
    out[2] = p[4] | (static_cast<uint32_t>(p[5]) << 16);
    out[3] = p[6] | (static_cast<uint32_t>(p[7]) << 16);
  }
}

// The 16 stream bits that follow lane l's chunk, from the next lanes of the
// same slot, wrapping from lane 31 to lane 0.
template <int R>
inline uint32_t lane_cont(const uint32_t* chunk, int l) {
  const uint32_t n1 = chunk[(l + 1) & 31];
  if constexpr (R == 1) {
    return ((n1 << 8) | (chunk[(l + 2) & 31] & 0xFFu)) & 0xFFFFu;
  } else if constexpr (R == 2) {
    return n1 & 0xFFFFu;
  } else if constexpr (R == 3) {
    return n1 >> 8;
  } else {
    return n1 >> 16;
  }
}

// The lane's 8 states: 16-bit windows of (chunk, cont) stepping by R bits.
template <int R>
inline void lane_states(uint32_t chunk, uint32_t cont, uint16_t* s) {
  const uint64_t ext = (static_cast<uint64_t>(chunk) << 16) | cont;
  for (int j = 0; j < 8; ++j)
    s[j] = static_cast<uint16_t>((ext >> (R * (8 - j))) & 0xFFFFu);
}

// The chunks of all 32 lanes of a group, one row per slot: chunks[t][l].
template <int R>
inline void group_chunks(const uint16_t* buf, uint32_t (*chunks)[32]) {
  for (int l = 0; l < 32; ++l) {
    uint32_t c[4];
    lane_chunks<R>(buf, l, c);
    for (int t = 0; t < 4; ++t) chunks[t][l] = c[t];
  }
}

// All 1,024 states of a group: states[slot][j][l], zero-extended.
template <int R>
inline void unpack_group_states(const uint16_t* buf,
                                uint32_t (*states)[8][32]) {
  uint32_t chunks[4][32];
  group_chunks<R>(buf, chunks);
  for (int t = 0; t < 4; ++t) {
    for (int l = 0; l < 32; ++l) {
      uint16_t s[8];
      lane_states<R>(chunks[t][l], lane_cont<R>(chunks[t], l), s);
      for (int j = 0; j < 8; ++j) states[t][j][l] = s[j];
    }
  }
}

}  // namespace
}  // namespace kavo_cpu
