// The scalar tier against the test-side encoder and references.
#include <gtest/gtest.h>

#include <cmath>
#include <utility>
#include <vector>

#include "kavo_trellis_cpu.h"
#include "trellis_test_util.h"

namespace {

using namespace kavo_test;

// Calls init_lut on every use, so the lookup tables are filled before any test reads the scalar
// kernel table.
const kavo_cpu::Kernels& scalar() {
  kavo_cpu::init_lut();
  return *kavo_cpu::scalar_kernels();
}

std::vector<uint16_t> decompress(const Packed& P, int R) {
  // The output is prefilled with 0xDEAD, so an element the kernel never writes keeps that fill and
  // fails the comparison against the reference bits.
  std::vector<uint16_t> W(P.m * P.k, 0xDEAD);
  scalar().decompress(P.words.data(), W.data(), P.m, P.k, R);
  return W;
}

TEST(ScalarDecompress, RoundTripsEncodedStates) {
  // The shapes are multiples of 32 rows and 16 columns; k = 2112 gives a long row of 132 tiles.
  const struct { int64_t m, k; } shapes[] = {{32, 64}, {64, 192}, {32, 2112}};
  for (const auto& s : shapes)
    for (int R = 1; R <= 4; ++R) {
      // The seed depends on both R and k, so every shape and width gets its own random stream.
      const Packed P = encode_random(s.m, s.k, R, 17 * R + s.k);
      const auto W = decompress(P, R);
      for (size_t i = 0; i < W.size(); ++i)
        ASSERT_EQ(W[i], ref_codebook_bits(P.states[i]))
            << "m=" << s.m << " k=" << s.k << " R=" << R << " i=" << i;
    }
}

TEST(ScalarDecompress, ConstantWordsAndUnexpectedR) {
  // All-zero words are state 0 everywhere, all-ones state 0xFFFF; an R
  // outside 1..3 reads the 4-bit layout.
  for (int R : {1, 2, 3, 4, 0, 7}) {
    // For example, R = 0 or R = 7 gives width 4, so the buffer holds 8 * 16 * 4 = 512 words.
    const int width = (R >= 1 && R <= 3) ? R : 4;
    for (uint16_t word : {uint16_t{0}, uint16_t{0xFFFF}}) {
      Packed P;
      P.m = 32;
      P.k = 64;
      // A 32x64 matrix has (32 / 16) * (64 / 16) = 8 tiles, and each tile takes 16 * width words,
      // so this fills the whole stream with the same word.
      P.words.assign(8 * 16 * width, word);
      const auto W = decompress(P, R);
      const uint16_t want = word ? 0xB110 : 0x3A25;
      for (uint16_t v : W) ASSERT_EQ(v, want) << "R=" << R;
    }
  }
}

TEST(ScalarDecompress, WordsHoldingTheirIndexR2) {
  Packed P;
  P.m = 32;
  P.k = 64;
  P.words.resize(256);
  // Each word holds its own index, so the 256 words (8 tiles of 16 * 2) are all distinct; the
  // cases then pin decoded values at chosen positions, row r and column c.
  for (int i = 0; i < 256; ++i) P.words[i] = static_cast<uint16_t>(i);
  const auto W = decompress(P, 2);
  const struct {
    int r, c;
    uint16_t v;
  } cases[] = {{0, 0, 0x3A25},  {8, 9, 0xBB5B},   {16, 0, 0xBB5B},
               {0, 16, 0x3B74}, {16, 16, 0x34B6}, {0, 2, 0x3924}};
  for (const auto& c : cases)
    EXPECT_EQ(W[c.r * 64 + c.c], c.v) << c.r << "," << c.c;
}

TEST(ScalarDecompress, OneBitChangesOnlyTheWindowsCoveringIt) {
  // A stream bit lies in 16/R consecutive windows of one tile (5 or 6 for
  // R = 3), and in no other tile.
  for (int R = 1; R <= 4; ++R) {
    Packed P = encode_random(32, 64, R, 5 + R);
    const auto before = decompress(P, R);
    // Word 19R - 1 gets bit 4 flipped; the test then needs only that a single tile changes and
    // that 16 / R elements change in it.
    P.words[2 * R * 9 + R - 1] ^= 0x0010;  // a bit of lane 9
    const auto after = decompress(P, R);
    int per_tile[8] = {};
    // Tiles are numbered r / 16 + 2 * (c / 16), two tile rows by four tile columns, matching the
    // 8-tile layout above.
    for (int r = 0; r < 32; ++r)
      for (int c = 0; c < 64; ++c)
        if (before[r * 64 + c] != after[r * 64 + c])
          ++per_tile[r / 16 + 2 * (c / 16)];
    int tiles = 0, changed = 0;
    // tiles counts the tiles that have any changed element, and changed counts all changed
    // elements.
    for (int n : per_tile) tiles += n > 0, changed += n;
    EXPECT_EQ(tiles, 1) << "R=" << R;
    // For R = 3, 16 / 3 is not whole, so the number of windows covering a bit depends on where the
    // bit falls: 5 or 6.
    if (R == 3) {
      EXPECT_TRUE(changed == 5 || changed == 6) << changed;
    } else {
      EXPECT_EQ(changed, 16 / R) << "R=" << R;
    }
  }
}

// Products: the scalar kernels must reproduce the reference order exactly.
struct ProductCase {
  int64_t m, k;
  int R;
};

void PrintTo(const ProductCase& c, std::ostream* os) {
  *os << c.m << "x" << c.k << " R" << c.R;
}

class ScalarProducts : public ::testing::TestWithParam<ProductCase> {};

// One matmul over all m / 32 blocks, and one matvec per batch row, must both match ref_finish
// applied to the scalar-order row dot, bit for bit.
TEST_P(ScalarProducts, MatvecAndMatmulBitExact) {
  const auto [m, k, R] = GetParam();
  const Packed P = encode_random(m, k, R, 1000 + m + k + R);
  const auto W = ref_dense(P);
  const int64_t B = 5;
  const auto x = random_floats(B * k, 77 + R, -2.0f, 2.0f);
  const float wscale = 0.37f;
  const auto old = random_floats(B * m, 99);
  for (bool accum : {false, true}) {
    // y starts from random old values, so overwrite mode shows that old is ignored and accumulate
    // mode shows that old is added.
    std::vector<float> y = old;
    scalar().matmul(
        {P.words.data(), x.data(), y.data(), B, m, k, R, wscale, accum}, 0,
        m / 32);
    for (int64_t b = 0; b < B; ++b) {
      // Each matvec gets its own copy of batch row b's old values and writes only its m outputs.
      std::vector<float> yv(old.begin() + b * m, old.begin() + (b + 1) * m);
      scalar().matvec({P.words.data(), x.data() + b * k, yv.data(), 1, m, k, R,
                       wscale, accum},
                      0, m / 32);
      for (int64_t r = 0; r < m; ++r) {
        const float want = ref_finish(ref_row_scalar(W, k, r, x.data() + b * k),
                                      wscale, accum, old[b * m + r]);
        ASSERT_EQ(bits_of(y[b * m + r]), bits_of(want))
            << "matmul b=" << b << " r=" << r << " accum=" << accum;
        ASSERT_EQ(bits_of(yv[r]), bits_of(want))
            << "matvec b=" << b << " r=" << r << " accum=" << accum;
      }
    }
  }
}

TEST_P(ScalarProducts, BlockRangesOnlyTouchTheirRowsAndSplitsAgree) {
  const auto [m, k, R] = GetParam();
  const Packed P = encode_random(m, k, R, 3 + R);
  const auto x = random_floats(2 * k, 5);
  const int64_t blocks = m / 32;
  // Outputs start as NaN, so any row that a range call does not write stays NaN and can be
  // detected.
  std::vector<float> whole(2 * m, NAN);
  scalar().matmul(
      {P.words.data(), x.data(), whole.data(), 2, m, k, R, 1.0f, false}, 0,
      blocks);
  std::vector<float> split(2 * m, NAN);
  for (int64_t b = 0; b < blocks; ++b) {
    // Empty ranges write nothing; a one-block range writes only its rows.
    scalar().matmul(
        {P.words.data(), x.data(), split.data(), 2, m, k, R, 1.0f, false}, b,
        b);
    // The check covers only the first batch row (indices below m). After the empty range b..b,
    // rows from 32b on are still NaN; after b..b+1, rows from 32(b+1) on must still be NaN.
    for (int64_t r = 32 * b; r < m; ++r) ASSERT_TRUE(std::isnan(split[r]));
    scalar().matmul(
        {P.words.data(), x.data(), split.data(), 2, m, k, R, 1.0f, false}, b,
        b + 1);
    for (int64_t r = 32 * (b + 1); r < m; ++r)
      ASSERT_TRUE(std::isnan(split[r]));
  }
  for (int64_t i = 0; i < 2 * m; ++i)
    ASSERT_EQ(bits_of(split[i]), bits_of(whole[i]));
}

// Ranges count groups of 32 columns, so 0..k/32 covers every column of the transposed product. The
// reference is ref_col_t with its last argument set to false.
TEST_P(ScalarProducts, TransposedFollowsItsOrderBitForBit) {
  const auto [m, k, R] = GetParam();
  const Packed P = encode_random(m, k, R, 2000 + m + k + R);
  const auto W = ref_dense(P);
  const float wscale = -0.61f;
  for (const int64_t B : {1, 4, 8}) {
    const auto g = random_floats(B * m, 31 + B, -2.0f, 2.0f);
    const auto old = random_floats(B * k, 41 + B);
    for (bool accum : {false, true}) {
      // Overwriting must not read y.
      std::vector<float> y = accum ? old : std::vector<float>(B * k, NAN);
      // In overwrite mode y is all NaN, so reading y would turn the result into NaN and fail the
      // bit comparison.
      scalar().matmul_t(
          {P.words.data(), g.data(), y.data(), B, m, k, R, wscale, accum}, 0,
          k / 32);
      for (int64_t b = 0; b < B; ++b)
        for (int64_t c = 0; c < k; ++c) {
          const float want =
              ref_finish(ref_col_t(W, m, k, c, g.data() + b * m, false), wscale,
                         accum, old[b * k + c]);
          ASSERT_EQ(bits_of(y[b * k + c]), bits_of(want))
              << "B=" << B << " b=" << b << " c=" << c << " accum=" << accum;
        }
    }
  }
}

TEST_P(ScalarProducts, TransposedGroupRangesTouchOnlyTheirColumns) {
  const auto [m, k, R] = GetParam();
  const Packed P = encode_random(m, k, R, 13 + R);
  const int64_t B = 2, groups = k / 32;
  const auto g = random_floats(B * m, 6);
  // run takes y by value and returns the written copy, so each call starts from the given state
  // and leaves the caller's vector untouched.
  auto run = [&](std::vector<float> y, int64_t j0, int64_t j1) {
    scalar().matmul_t(
        {P.words.data(), g.data(), y.data(), B, m, k, R, 1.5f, false}, j0, j1);
    return y;
  };
  const std::vector<float> empty(B * k, NAN);
  const std::vector<float> whole = run(empty, 0, groups);
  std::vector<float> split = empty;
  for (int64_t j = 0; j < groups; ++j) {
    // An empty group range j..j must leave every bit as it was.
    const std::vector<float> none = run(split, j, j);
    ASSERT_TRUE(same_bits(none, split)) << "empty range " << j;
    split = run(split, j, j + 1);
    for (int64_t b = 0; b < B; ++b)
      for (int64_t c = 32 * (j + 1); c < k; ++c)
        ASSERT_TRUE(std::isnan(split[b * k + c])) << "j=" << j << " c=" << c;
  }
  EXPECT_TRUE(same_bits(split, whole));
}

// Every m and k here is a multiple of 32, as the block and group ranges need; the shapes cover
// widths 1 to 4, and k = 2112 spans 66 groups.
INSTANTIATE_TEST_SUITE_P(Shapes, ScalarProducts,
                         ::testing::Values(ProductCase{32, 64, 1},
                                           ProductCase{64, 192, 2},
                                           ProductCase{96, 2112, 3},
                                           ProductCase{64, 4096, 4},
                                           ProductCase{64, 128, 2}));

// A panel of blocks [b0, b1) and columns [c0, c1) in a buffer with a wider
// row pitch: every element is the reference value (or old + scale * value),
// and the padding past each row and every other byte stays as it was.
struct PanelCase {
  // m and k are the tensor shape and R the width; [b0, b1) selects 32-row blocks and [c0, c1)
  // selects columns.
  int64_t m, k;
  int R;
  int64_t b0, b1, c0, c1;
};

void PrintTo(const PanelCase& c, std::ostream* os) {
  *os << c.m << "x" << c.k << " R" << c.R << " blocks " << c.b0 << ".." << c.b1
      << " cols " << c.c0 << ".." << c.c1;
}

class ScalarPanel : public ::testing::TestWithParam<PanelCase> {};

TEST_P(ScalarPanel, WritesAndAddsTheReferenceValues) {
  const PanelCase c = GetParam();
  const Packed P = encode_random(c.m, c.k, c.R, 40 + c.R + c.k);
  const auto W = ref_dense(P);
  const int64_t rows = 32 * (c.b1 - c.b0), cols = c.c1 - c.c0;
  const float scale = 0.3f;
  for (bool turned : {false, true}) {
    // Lines of the panel: its rows, or (turned) its columns.
    const int64_t lines = turned ? cols : rows, len = turned ? rows : cols;
    // Each line gets 16 extra floats of padding, which must keep their old values.
    const int64_t ld = len + 16;
    const auto old = random_floats(lines * ld, 17);
    for (bool accum : {false, true}) {
      std::vector<float> dst = old;
      // Two calls on the halves of the block range share one panel origin.
      const int64_t mid = (c.b0 + c.b1) / 2;
      // Both calls pass c.b0 as the panel origin, so the second half must land 32 * (mid - b0)
      // rows in. For example, blocks 3..4 give mid = 3, so the first call has an empty range.
      for (auto [lo, hi] : {std::pair{c.b0, mid}, std::pair{mid, c.b1}})
        scalar().panel({P.words.data(), dst.data(), ld, c.m, c.k, c.b0, c.c0,
                        c.c1, c.R, scale, accum, turned},
                       lo, hi);
      for (int64_t l = 0; l < lines; ++l) {
        for (int64_t e = 0; e < ld; ++e) {
          const float o = old[l * ld + e];
          float want = o;
          if (e < len) {
            // In the turned layout element e of line l is row e, column l; otherwise it is row l,
            // column e.
            const int64_t r = turned ? e : l, j = turned ? l : e;
            // Row r of the panel is tensor row 32 * b0 + r, and column j is tensor column c0 + j.
            const float t = scale * W[(32 * c.b0 + r) * c.k + c.c0 + j];
            want = accum ? o + t : t;
          }
          ASSERT_EQ(bits_of(dst[l * ld + e]), bits_of(want))
              << "line=" << l << " e=" << e << " accum=" << accum
              << " turned=" << turned;
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Ranges, ScalarPanel,
    ::testing::Values(PanelCase{64, 128, 2, 0, 2, 0, 128},
                      PanelCase{96, 2112, 1, 1, 3, 1024, 2112},
                      PanelCase{128, 192, 3, 3, 4, 64, 128},
                      PanelCase{64, 4096, 4, 0, 1, 2048, 4096}));

// The panel product: each element one chain of fused multiply-adds over
// the terms in order, from 0 or from y, against a test-side loop; splitting
// the batch rows, the columns, or the terms (the later calls accumulating)
// changes no bit.
TEST(ScalarPanelDot, FusedChainsAndSplits) {
  // Every pitch is wider than the data it holds, so p and x carry unused padding and y has three
  // padding columns (64..66) that must keep their old values.
  const int64_t B = 5, cols = 64, n = 150, ldp = cols + 16, ldx = n + 8,
                ldy = cols + 3;
  const auto p = random_floats(n * ldp, 3, -2.0f, 2.0f);
  const auto x = random_floats(B * ldx, 4, -2.0f, 2.0f);
  const auto old = random_floats(B * ldy, 5);
  for (bool accum : {false, true}) {
    std::vector<float> whole = old, split = old;
    scalar().panel_dot(
        {p.data(), ldp, x.data(), ldx, whole.data(), ldy, B, cols, n, accum});
    // The batch rows are split 0..2 and 2..5, the columns into two halves of 32, and the terms
    // into 7 and 143. The second term call accumulates onto the first call's stored partial, so
    // the chain goes on in the same order.
    for (auto [b0, nb] : {std::pair<int64_t, int64_t>{0, 2}, {2, 3}})
      for (int64_t j0 : {0, 32})
        for (auto [i0, ni] : {std::pair<int64_t, int64_t>{0, 7}, {7, n - 7}})
          scalar().panel_dot(
              {p.data() + i0 * ldp + j0, ldp, x.data() + b0 * ldx + i0, ldx,
               split.data() + b0 * ldy + j0, ldy, nb, 32, ni, accum || i0 > 0});
    EXPECT_TRUE(same_bits(split, whole));
    for (int64_t b = 0; b < B; ++b) {
      for (int64_t j = 0; j < ldy; ++j) {
        float want = old[b * ldy + j];
        if (j < cols) {
          // The chain starts from the old y when accumulating and from 0 otherwise; each term is
          // then one fused multiply-add, in term order.
          float s = accum ? want : 0.0f;
          for (int64_t i = 0; i < n; ++i)
            s = std::fma(x[b * ldx + i], p[i * ldp + j], s);
          want = s;
        }
        ASSERT_EQ(bits_of(whole[b * ldy + j]), bits_of(want))
            << "b=" << b << " j=" << j << " accum=" << accum;
      }
    }
  }
}

TEST(ScalarProducts, OneHotSelectsAColumnAndNanSpreads) {
  const Packed P = encode_random(64, 128, 3, 8);
  const auto W = ref_dense(P);
  // Only x[77] is nonzero, so every other product is a signed zero and y[r] must equal column 77
  // of W exactly, with a scale of 1.
  std::vector<float> x(128, 0.0f);
  x[77] = 1.0f;
  std::vector<float> y(64);
  scalar().matvec(
      {P.words.data(), x.data(), y.data(), 1, 64, 128, 3, 1.0f, false}, 0, 2);
  for (int r = 0; r < 64; ++r) EXPECT_EQ(y[r], W[r * 128 + 77]) << r;
  // A single NaN input makes its product NaN in every row, and that NaN must reach every output.
  x[5] = NAN;
  scalar().matvec(
      {P.words.data(), x.data(), y.data(), 1, 64, 128, 3, 1.0f, false}, 0, 2);
  for (int r = 0; r < 64; ++r) EXPECT_TRUE(std::isnan(y[r])) << r;
}

TEST(ScalarProducts, OverwriteKeepsNegativeZero) {
  const Packed P = encode_random(32, 64, 2, 4);
  // y starts at 1.0, so a correct overwrite must replace it with the scaled zero rather than add
  // to it; the expected bits are the sign bit alone.
  std::vector<float> x(64, 0.0f), y(32, 1.0f);
  scalar().matvec(
      {P.words.data(), x.data(), y.data(), 1, 32, 64, 2, -1.0f, false}, 0, 1);
  for (float v : y) EXPECT_EQ(bits_of(v), 0x80000000u);  // (+0) * -1 = -0
}

}  // namespace
