// Decode tables, the kernel table and its argument contract, and tier
// dispatch. The codebook and the half-precision conversions are in
// kavo_trellis_codebook.h, the packed layout in kavo_trellis_layout.h.
//
// Everything inline in this header lives in an unnamed namespace: each unit
// that includes it gets its own private copy. The tier units are compiled with
// AVX flags, and a shared (weak) copy of an inline helper could otherwise be
// picked by the linker for code that runs on processors without AVX.
//
// Floating-point environment. Every result is defined under the default
// environment: round to nearest even, no flush-to-zero or
// denormals-are-zero, exceptions masked. The operations of the module run
// each kernel call under exactly that environment on every thread that
// computes, and give the caller's back afterwards (DefaultFpEnv in the
// bindings), so a result never depends on the caller's settings or on the
// split over threads. Kernels called directly run under the caller's
// environment, and each decode is written to stay exact there as far as it
// can: the AVX2 products pick a rounding that does not read MXCSR when the
// mode is not nearest (decode_path in kavo_trellis_decode_avx2.h); the
// AVX-512 decode carries its rounding mode in every instruction; the
// half-precision tier's native addition follows the current mode, so under
// a directed mode its decode may differ from the tables by design; the
// tables themselves do not depend on the mode.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

#include "kavo_trellis_codebook.h"
#include "kavo_trellis_layout.h"

namespace kavo_cpu {

enum DecodeVariant : unsigned int {
  DECODE_AUTO = 0,
  DECODE_ARITH = 1,
  DECODE_LUT = 2,
};

// Decode tables: fp16 bits and float value of each 16-bit trellis state.
// All zero until init_lut() has run; immutable afterwards.
extern uint16_t g_lut16[65536];
extern float g_lut32[65536];
// Read once at the start of every vector kernel call (decode_path), written
// by set_decode_variant_by_name; atomic because kernels run on worker threads.
extern std::atomic<DecodeVariant> g_decode_variant;

// Builds both tables on the first call; later calls return at once.
void init_lut();

// Arguments of the two products. y[b*m + row] (b < B, row < m) becomes
// wscale * (row `row` of W) . (x + b*k), or is increased by it when accum
// is set. matvec reads only B = 1. R is the bit width (1..4).
struct ProductArgs {
  const uint16_t* packed;
  const float* x;
  float* y;
  int64_t B, m, k;
  int R;
  float wscale;
  bool accum;
};

// A product over the row blocks [blk_begin, blk_end) only: calls on disjoint
// ranges may run at once.
using ProductFn = void (*)(const ProductArgs& a, int64_t blk_begin,
                           int64_t blk_end);

// The transposed product takes the same arguments with x and y swapped in
// role: x holds B rows of m (1 <= B <= 8), y B rows of k. For every column c
// of the groups [grp_begin, grp_end), i.e. columns 32*grp_begin up to
// 32*grp_end - 1, y[b*k + c] becomes wscale * sum_r x[b*m + r] * W[r][c], or
// is increased by it when accum is set. No other column is read or written,
// so calls on disjoint group ranges may run at once.
//
// Its order of accumulation, one for every tier and every B: a column has
// eight partial sums s_0..s_7. For each block p = 0, 1, ... in turn, and in
// it tile row submi 0 then 1, s_i takes the term of row 32p + 16*submi + i,
// then that of the row 8 below. (State j of lane l lies at tile row
// state_row(l, j), kavo_trellis_layout.h: lane 4i + q holds rows i and i + 8
// of four columns, so s_i is a lane accumulator and the tiles' lanes never
// mix before the end.) The vector tiers add each term with a fused
// multiply-add; the scalar tier rounds the product, then the sum. The sums are
// then combined by combine_eight and written by store_row. So the vector
// tiers agree bit for bit, and the scalar tier differs from them only by the
// rounding of its products.
using TransposedFn = void (*)(const ProductArgs& a, int64_t grp_begin,
                              int64_t grp_end);
// Arguments of the panel decode: a piece of W as float32, for a dense
// product on it. Row 32*p + i of W (blk_begin <= p < blk_end, i < 32), column
// c (col_begin <= c < col_end) is panel element
// dst[(32*(p - blk0) + i) * ld + (c - col_begin)], or with turned set
// dst[(c - col_begin) * ld + 32*(p - blk0) + i]; blk0 is the panel's first
// block, so calls on disjoint block ranges of one panel may run at once.
// col_begin and col_end are multiples of 64, col_end <= k, and
// ld >= col_end - col_begin (turned: ld >= 32*(blk_end - blk0)). With accum
// unset the element becomes the rounded product scale * w of the decoded value
// w (the value decompress gives, widened exactly, so w itself for scale 1);
// with accum set it becomes dst + scale * w, product and sum rounded separately
// and never fused, so every tier writes the same bits.
struct PanelArgs {
  const uint16_t* packed;
  float* dst;
  int64_t ld;
  int64_t m, k;
  int64_t blk0;
  int64_t col_begin, col_end;
  int R;
  float scale;
  bool accum;
  bool turned;
};

using PanelFn = void (*)(const PanelArgs& a, int64_t blk_begin,
                         int64_t blk_end);

// Arguments of the product on a float32 panel p: y[b*ldy + j] (b < B,
// j < cols) becomes the chain of fused multiply-adds over i < n, in order,
// of x[b*ldx + i] * p[i*ldp + j], started from 0, or from y itself when
// accum is set. Every tier computes exactly this chain (the scalar tier with
// std::fma), so the tiers agree bit for bit, and splitting the batch rows
// or the columns over calls, or i into consecutive calls with accum set,
// gives the same bits. cols is a multiple of 32.
struct PanelDotArgs {
  const float* p;
  int64_t ldp;
  const float* x;
  int64_t ldx;
  float* y;
  int64_t ldy;
  int64_t B, cols, n;
  bool accum;
};

struct Kernels {
  void (*decompress)(const uint16_t* packed, uint16_t* W, int64_t m, int64_t k,
                     int R);
  ProductFn matvec;
  ProductFn matmul;       // B from 1 to 8
  TransposedFn matmul_t;  // B from 1 to 8
  PanelFn panel;
  void (*panel_dot)(const PanelDotArgs& a);
};

// How a kernel call decodes states, chosen once at its start: the table
// gather or the arithmetic decode. The AVX2 products have a third path, the
// arithmetic decode with a rounding that does not depend on MXCSR.
enum DecodePath : unsigned int {
  PATH_LUT = 0,
  PATH_ARITH = 1,
  PATH_ARITH_CVT = 2,
};

enum Tier : unsigned int {
  TIER_SCALAR = 0,
  TIER_AVX2 = 1,
  TIER_AVX512 = 2,
  TIER_AVX512FP16 = 3,
  TIER_COUNT = 4,
};

extern const char* const g_tier_names[TIER_COUNT];
extern const Kernels* g_tier_tables[TIER_COUNT];
// -1 until the tier is first chosen, then 0..3.
extern std::atomic<int> g_active;

// One accessor per tier unit; each only returns an address (or null when the
// tier is not built) and runs no vector instruction.
const Kernels* scalar_kernels();
const Kernels* avx2_kernels();
const Kernels* avx512_kernels();
const Kernels* avx512fp16_kernels();
// The "avx512" and "avx512fp16" tiers built with AVX512-VBMI and VBMI2 as
// well (the VBMI builds): the same bits. A tier's slot in g_tier_tables holds
// its VBMI build where the processor has both extensions (every processor
// with one so far has the other).
const Kernels* avx512_vbmi_kernels();
const Kernels* avx512fp16_vbmi_kernels();
bool cpu_has_avx512vbmi();

bool tier_cpu_supported(Tier t);
bool tier_available(Tier t);
// False for any name but the four tier names (matched exactly, whole view).
bool tier_available_by_name(std::string_view name);
Tier resolve_auto();
// A tier name or "auto"; throws std::runtime_error for an unknown or
// unavailable tier and then leaves the active tier as it was.
void set_tier_by_name(std::string_view name);
const Kernels& active();
const char* active_name();
// "auto", "arith" or "lut"; throws std::runtime_error for any other name.
void set_decode_variant_by_name(std::string_view name);

namespace {

// The arithmetic of the vector tiers, written once: four fused
// multiply-add partial sums per row, combined pairwise.
inline float combine_partials(const float* q) {
  return (q[0] + q[1]) + (q[2] + q[3]);
}

// The end of every product row in every tier: scale, then overwrite or
// accumulate; two separate roundings, never fused.
inline void store_row(float dot, float wscale, bool accum, float* out) {
  const float v = dot * wscale;
  *out = accum ? *out + v : v;
}

// The eight partial sums of a transposed-product column, combined pairwise.
inline float combine_eight(const float* s) {
  return ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]));
}

// The states of the upper half of a tile row pair: state kTopStates[x] + 2
// of a lane holds the same column 8 rows below (state_row, state_col).
constexpr int kTopStates[4] = {0, 1, 4, 5};

// Finishes the 32 columns of group j for one row of the transposed product.
// part[subki][x][l] is the accumulator of lane l for the states
// kTopStates[x] and kTopStates[x] + 2 of the tiles at columns 32j + 16*subki;
// out points at column 32j of the row.
inline void finish_t_group(const float (*part)[4][32], float wscale, bool accum,
                           float* out) {
  for (int subki = 0; subki < 2; ++subki) {
    for (int x = 0; x < 4; ++x) {
      for (int q = 0; q < 4; ++q) {
        float s[8];
        for (int i = 0; i < 8; ++i) s[i] = part[subki][x][4 * i + q];
        store_row(combine_eight(s), wscale, accum,
                  out + 16 * subki + state_col(q, kTopStates[x]));
      }
    }
  }
}

// Read once per kernel call.
inline DecodePath decode_path() {
  return g_decode_variant.load() == DECODE_LUT ? PATH_LUT : PATH_ARITH;
}

}  // namespace
}  // namespace kavo_cpu
