// Trellis encoder: for each 16 x 16 tile, the ring of states whose codebook
// values are nearest (least squares) to given weights, written in the packed
// layout the kernels read.
//
// The search is a Viterbi pass over the 65,536 states with 16-bit path
// metrics. A state's predecessors differ only in their top R bits, so one step
// keeps, per group g (the low 16 - R bits of a state), the best metric M[g] of
// its 2^R members; the next states of group g are g * 2^R + b. The tier units
// fuse "expand M into the new states, add each state's error, reduce the new
// states back into groups", so no full metric array is ever stored.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "kavo_trellis_cpu.h"

namespace kavo_quant {

// Weights and codebook values enter the metric in Q13 fixed point (|w| < 4),
// a state's error is (w - v)^2 in units of 2^-11 with |w - v| capped at 4,
// and metrics saturate at 65535 units (32.0): coarse enough that the spread
// of live paths never saturates at one bit per weight, fine enough that the
// 4-bit error is unchanged. Every tier computes these integers identically.
constexpr int kWeightFracBits = 13;

namespace {

inline int sat16(int v) { return std::clamp(v, -32768, 32767); }

// A state's error in metric units (0 to 32768) for a Q13 weight w and a Q13
// codebook value v: the difference saturated to 16 bits, squared and rounded
// to 16 bits -- the integer sequence of the vector units' subs and mulhrs.
inline unsigned state_error(int w, int v) {
  const int d = sat16(w - v);
  return static_cast<unsigned>((d * d + 0x4000) >> 15);
}

}  // namespace

// One fused step of a tier: from the group minima M (natural group order,
// 65536 >> R entries, already reduced by the previous step's minimum) and the
// weight w (Q13) to the next step's minima Mn, reduced by mu; writes the
// decisions and returns the smallest entry of Mn. `vals` holds the Q13
// codebook in the tier's state layout (see state_pos).
using StepFn = unsigned (*)(const uint16_t* M, uint16_t* Mn,
                            const int16_t* vals, int w, unsigned mu,
                            uint32_t* dec, int R);

// A tier's step and the layout it works in. States are processed in vectors
// of 2^lane_bits consecutive states; inside a vector, a state s sits in lane
// rotr(s mod 2^lane_bits, R) when `rotate`, else in lane s mod 2^lane_bits.
// For each group vector (2^lane_bits groups) and tournament node the tier
// writes one 32-bit decision word, lane l at bit l * bit_stride.
struct QuantTier {
  int lane_bits;
  bool rotate;
  int bit_stride;
  StepFn step;
};

// One accessor per tier unit (null when the unit is not built).
const QuantTier* quant_scalar();
const QuantTier* quant_avx2();
const QuantTier* quant_avx512();

// The unit that runs the search for a kernel tier (the 512-bit tiers share
// one unit); null when the tier is unavailable on this processor.
const QuantTier* quant_tier_for(kavo_cpu::Tier tier);

// Everything the search of one call needs, built once and then only read:
// the tier, the bit width, the pass-1 window and the codebook in the tier's
// layout.
struct EncodePlan {
  const QuantTier* tier = nullptr;
  int R = 0;
  int window = 0;
  std::vector<int16_t> vals;
};

// Default half-width (in states) of the window that fixes each ring's
// wrap-around state.
int default_window(int R);

EncodePlan make_plan(const QuantTier* tier, int R, int window);

// Scratch bytes one thread needs for encode_groups under a plan.
int64_t workspace_bytes(const EncodePlan& plan);

// Encodes groups [grp_begin, grp_end) (numbered block by block, as in the
// packed layout) of the row-major m x k matrix W into `packed` (the full
// tensor's words), and writes each tile's squared error (of the decoded
// values, in double precision) to tile_err, indexed like the packed rows.
// `states`, when not null, receives the chosen state of every weight
// (row-major m x k). `workspace` holds workspace_bytes(plan) bytes, 64-byte
// aligned. The weights must be finite and m, k multiples of 32 and 64.
void encode_groups(const EncodePlan& plan, const float* W, int64_t m, int64_t k,
                   int64_t grp_begin, int64_t grp_end, uint16_t* packed,
                   float* tile_err, uint16_t* states, void* workspace);

}  // namespace kavo_quant
