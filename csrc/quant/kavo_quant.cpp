// The encoder's driver: tier choice, the codebook in a tier's layout, the two
// passes and traceback of each tile, and the writing of the packed layout.
// Built for baseline x86-64; the vector work runs in the tier units.
#include "kavo_quant.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "kavo_trellis_layout.h"

namespace kavo_quant {
namespace {

constexpr int kStates = 256;  // states of one tile's ring

uint32_t rotr_bits(uint32_t n, int r, int bits) {
  r %= bits;
  if (r == 0) return n;
  return ((n >> r) | (n << (bits - r))) & ((1u << bits) - 1);
}

// Position of state s in a tier's layout: vectors of consecutive states,
// lanes rotated right by R inside a vector when the tier rotates.
uint32_t state_pos(const QuantTier& t, int R, uint32_t s) {
  if (!t.rotate) return s;
  const uint32_t mask = (1u << t.lane_bits) - 1;
  return (s & ~mask) | rotr_bits(s & mask, R, t.lane_bits);
}

int to_q13(double v) {
  const double q = std::nearbyint(v * (1 << kWeightFracBits));
  return static_cast<int>(std::fmin(std::fmax(q, -32768.0), 32767.0));
}

int64_t step_words(const QuantTier& t, int R) {
  return ((int64_t{65536} >> R) >> t.lane_bits) * ((1 << R) - 1);
}

int pass_steps(const EncodePlan& p) {
  return std::max(2 * p.window + 1, kStates - 1);
}

// The member (top R bits) that won group g's tournament at one step.
uint32_t decided_member(const QuantTier& t, int R, const uint32_t* dec,
                        uint32_t g) {
  const int N = 1 << R;
  const uint32_t mask = (1u << t.lane_bits) - 1;
  const uint32_t lane =
      t.rotate ? rotr_bits(g & mask, R, t.lane_bits) : (g & mask);
  const uint32_t* w = dec + (g >> t.lane_bits) * (N - 1);
  uint32_t idx = 0;
  for (int l = R - 1; l >= 0; --l) {
    const int node = N - (N >> l) + static_cast<int>(idx);
    idx = 2 * idx + ((w[node] >> (lane * t.bit_stride)) & 1u);
  }
  return idx;
}

struct Scratch {
  uint16_t* M0;
  uint16_t* M1;
  uint32_t* dec;
};

// The ring of 256 states for one tile's Q13 weights (in ring order).
//
// Pass 1 runs freely over ring positions -window .. +window and reads the
// best path's state at position 0. Pass 2 starts from that state, runs once
// around the ring and ends in the group of states that lead back to it, so
// the result closes; it is the best ring through that state.
void search_ring(const EncodePlan& p, const int* wq, uint16_t* ring,
                 Scratch& sc) {
  const QuantTier& t = *p.tier;
  const int R = p.R;
  const uint32_t G = 65536u >> R;
  const int64_t sw = step_words(t, R);
  const int16_t* vals = p.vals.data();
  uint16_t* M = sc.M0;
  uint16_t* Mn = sc.M1;

  const int D = p.window;
  const int n1 = 2 * D + 1;
  std::fill(M, M + G, uint16_t{0});
  unsigned mu = 0;
  for (int i = 0; i < n1; ++i) {
    const int pos = ((i - D) % kStates + kStates) % kStates;
    mu = t.step(M, Mn, vals, wq[pos], mu, sc.dec + i * sw, R);
    std::swap(M, Mn);
  }
  uint32_t g = static_cast<uint32_t>(std::min_element(M, M + G) - M);
  uint32_t s = decided_member(t, R, sc.dec + (n1 - 1) * sw, g) * G + g;
  for (int i = n1 - 1; i > D; --i) {
    g = s >> R;
    s = decided_member(t, R, sc.dec + (i - 1) * sw, g) * G + g;
  }
  const uint32_t start = s;

  // Pass 2: only the start state is alive at position 0; decisions of the
  // step into position i are kept at dec + (i - 1) * sw.
  std::fill(M, M + G, uint16_t{0xFFFF});
  const unsigned e0 = state_error(wq[0], vals[state_pos(t, R, start)]);
  M[start & (G - 1)] = static_cast<uint16_t>(e0);
  mu = e0;
  for (int i = 1; i < kStates; ++i) {
    mu = t.step(M, Mn, vals, wq[i], mu, sc.dec + (i - 1) * sw, R);
    std::swap(M, Mn);
  }
  g = start >> R;  // states whose successor is the start state
  s = decided_member(t, R, sc.dec + (kStates - 2) * sw, g) * G + g;
  ring[kStates - 1] = static_cast<uint16_t>(s);
  for (int i = kStates - 1; i > 1; --i) {
    g = s >> R;
    s = decided_member(t, R, sc.dec + (i - 2) * sw, g) * G + g;
    ring[i - 1] = static_cast<uint16_t>(s);
  }
  ring[0] = static_cast<uint16_t>(start);
}

// Row and column, inside its tile, of the weight of state i (the Positions
// rule of the packed layout).
inline void state_place(int i, int& row, int& col) {
  const int l = i >> 3, j = i & 7;
  row = (l >> 2) + 8 * ((j >> 1) & 1);
  col = 2 * (l & 3) + (j & 1) + 8 * (j >> 2);
}

// The tile's 32 chunks (8R bits each, lane order) of the stream whose i-th R
// bits are the top R bits of ring state i.
void ring_chunks(const uint16_t* ring, int R, uint32_t* chunk) {
  for (int l = 0; l < 32; ++l) {
    uint32_t c = 0;
    for (int j = 0; j < 8; ++j) c = (c << R) | (ring[8 * l + j] >> (16 - R));
    chunk[l] = c;
  }
}

// State i as a reader sees it: 16 stream bits from bit R*i, wrapping.
uint16_t stream_state(const uint16_t* ring, int R, int i) {
  uint32_t acc = 0;
  int bits = 0;
  for (int j = i; bits < 16; ++j, bits += R)
    acc = (acc << R) | (ring[j % kStates] >> (16 - R));
  return static_cast<uint16_t>(acc >> (bits - 16));
}

}  // namespace

const QuantTier* quant_tier_for(kavo_cpu::Tier tier) {
  if (!kavo_cpu::tier_available(tier)) return nullptr;
  switch (tier) {
    case kavo_cpu::TIER_SCALAR: return quant_scalar();
    case kavo_cpu::TIER_AVX2: return quant_avx2();
    default: return quant_avx512();
  }
}

int default_window(int R) { return R == 1 ? 48 : 32; }

EncodePlan make_plan(const QuantTier* tier, int R, int window) {
  if (tier == nullptr) throw std::invalid_argument("no encoder tier");
  if (R < 1 || R > 4) throw std::invalid_argument("bits must be 1 to 4");
  if (window < 0 || window > kStates / 2)
    throw std::invalid_argument("window must be 0 to 128");
  kavo_cpu::init_lut();
  EncodePlan p;
  p.tier = tier;
  p.R = R;
  p.window = window;
  p.vals.resize(65536);
  for (uint32_t s = 0; s < 65536; ++s)
    p.vals[state_pos(*tier, R, s)] =
        static_cast<int16_t>(to_q13(kavo_cpu::g_lut32[s]));
  return p;
}

int64_t workspace_bytes(const EncodePlan& p) {
  const int64_t G = int64_t{65536} >> p.R;
  const int64_t m_bytes = (G * 2 + 63) / 64 * 64;
  return 2 * m_bytes + pass_steps(p) * step_words(*p.tier, p.R) * 4;
}

void encode_groups(const EncodePlan& p, const float* W, int64_t m, int64_t k,
                   int64_t grp_begin, int64_t grp_end, uint16_t* packed,
                   float* tile_err, uint16_t* states, void* workspace) {
  (void)m;
  const int R = p.R;
  const int64_t G = int64_t{65536} >> R;
  const int64_t m_bytes = (G * 2 + 63) / 64 * 64;
  char* ws = static_cast<char*>(workspace);
  Scratch sc{reinterpret_cast<uint16_t*>(ws),
             reinterpret_cast<uint16_t*>(ws + m_bytes),
             reinterpret_cast<uint32_t*>(ws + 2 * m_bytes)};
  const int64_t groups_per_block = k / 32;
  for (int64_t q = grp_begin; q < grp_end; ++q) {
    const int64_t pb = q / groups_per_block, j = q % groups_per_block;
    uint32_t chunks[4][32];
    for (int submi = 0; submi < 2; ++submi) {
      for (int subki = 0; subki < 2; ++subki) {
        const int64_t m_tile = 32 * pb + 16 * submi;
        const int64_t k_tile = 32 * j + 16 * subki;
        const float* w0 = W + m_tile * k + k_tile;
        float w[kStates];
        int wq[kStates];
        for (int i = 0; i < kStates; ++i) {
          int row, col;
          state_place(i, row, col);
          w[i] = w0[row * k + col];
          wq[i] = to_q13(w[i]);
        }
        uint16_t ring[kStates];
        search_ring(p, wq, ring, sc);
        const int slot = kavo_cpu::kSlotMap[submi][subki];
        ring_chunks(ring, R, chunks[slot]);
        double err = 0;
        for (int i = 0; i < kStates; ++i) {
          const uint16_t s = stream_state(ring, R, i);
          const double d = static_cast<double>(w[i]) - kavo_cpu::g_lut32[s];
          err += d * d;
          if (states != nullptr) {
            int row, col;
            state_place(i, row, col);
            states[(m_tile + row) * k + k_tile + col] = s;
          }
        }
        tile_err[(m_tile / 16) * (k / 16) + k_tile / 16] =
            static_cast<float>(err);
      }
    }
    // Lane l's 32R bits hold the four slots' chunks, slot t at bit 8R*t,
    // stored as 2R little-endian words (the inverse of lane_chunks).
    uint16_t* out = packed + q * 64 * R;
    for (int l = 0; l < 32; ++l) {
      unsigned __int128 v = 0;
      for (int t = 0; t < 4; ++t)
        v |= static_cast<unsigned __int128>(chunks[t][l]) << (8 * R * t);
      for (int wi = 0; wi < 2 * R; ++wi)
        out[2 * R * l + wi] = static_cast<uint16_t>(v >> (16 * wi));
    }
  }
}

}  // namespace kavo_quant
