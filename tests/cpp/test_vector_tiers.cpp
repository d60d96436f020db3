// The vector tiers (AVX2, AVX-512 and AVX-512-FP16): decode, the vector
// unpack of a group's states and the fused-multiply-add products, checked bit
// for bit against the scalar tier, the test-side references and each other.
// Every test runs against each tier and skips where the processor lacks it.
#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "kavo_trellis_cpu.h"
#include "trellis_test_util.h"

namespace {

using namespace kavo_test;
using kavo_cpu::DecodeVariant;
using kavo_cpu::Kernels;

// A tier's own unit, or a variant of it built with more extensions, which
// runs where the processor has them (has_extensions) and must give the same
// bits as the tier.
struct VectorTier {
  kavo_cpu::Tier tier;
  const char* name;
  const Kernels* (*table)();
  bool (*has_extensions)();
};

void PrintTo(const VectorTier& t, std::ostream* os) { *os << t.name; }

const VectorTier kVectorTiers[] = {
    {kavo_cpu::TIER_AVX2, "avx2", kavo_cpu::avx2_kernels, nullptr},
    {kavo_cpu::TIER_AVX512, "avx512", kavo_cpu::avx512_kernels, nullptr},
    {kavo_cpu::TIER_AVX512, "avx512_vbmi", kavo_cpu::avx512_vbmi_kernels,
     kavo_cpu::cpu_has_avx512vbmi},
    {kavo_cpu::TIER_AVX512FP16, "avx512fp16", kavo_cpu::avx512fp16_kernels,
     nullptr},
    {kavo_cpu::TIER_AVX512FP16, "avx512fp16_vbmi",
     kavo_cpu::avx512fp16_vbmi_kernels, kavo_cpu::cpu_has_avx512vbmi}};

const char* variant_name(DecodeVariant v) {
  switch (v) {
    case kavo_cpu::DECODE_AUTO: return "auto";
    case kavo_cpu::DECODE_ARITH: return "arith";
    default: return "lut";
  }
}

constexpr DecodeVariant kAllVariants[] = {
    kavo_cpu::DECODE_AUTO, kavo_cpu::DECODE_ARITH, kavo_cpu::DECODE_LUT};
constexpr DecodeVariant kBothPaths[] = {kavo_cpu::DECODE_ARITH,
                                        kavo_cpu::DECODE_LUT};

// Kernels of one tier, skipping the test where the tier cannot run.
class TierFixture {
 protected:
  bool open_tier(kavo_cpu::Tier t) {
    kavo_cpu::init_lut();
    if (!kavo_cpu::tier_available(t)) return false;
    K = kavo_cpu::g_tier_tables[t];
    scalar_ = kavo_cpu::g_tier_tables[kavo_cpu::TIER_SCALAR];
    return true;
  }

  // All rows of every batch row, one matmul call over all blocks.
  static std::vector<float> matmul(const Kernels* t, const Packed& P,
                                   const std::vector<float>& x, int64_t B,
                                   float wscale, bool accum,
                                   std::vector<float> y) {
    t->matmul(
        {P.words.data(), x.data(), y.data(), B, P.m, P.k, P.R, wscale, accum},
        0, P.m / 32);
    return y;
  }
  // The same through one matvec call per batch row.
  static std::vector<float> matvecs(const Kernels* t, const Packed& P,
                                    const std::vector<float>& x, int64_t B,
                                    float wscale, bool accum,
                                    std::vector<float> y) {
    for (int64_t b = 0; b < B; ++b)
      t->matvec({P.words.data(), x.data() + b * P.k, y.data() + b * P.m, 1, P.m,
                 P.k, P.R, wscale, accum},
                0, P.m / 32);
    return y;
  }

  const Kernels* K = nullptr;
  const Kernels* scalar_ = nullptr;
  VariantGuard guard_;
};

class VectorTierTest : public TierFixture,
                       public ::testing::TestWithParam<VectorTier> {
 protected:
  void SetUp() override {
    const VectorTier& t = GetParam();
    if (!open_tier(t.tier))
      GTEST_SKIP() << "tier " << t.name
                   << " is not available on this processor";
    if (t.has_extensions != nullptr && !t.has_extensions())
      GTEST_SKIP() << "variant " << t.name
                   << " needs extensions this processor lacks";
    K = t.table();
  }

  // Another vector tier that can run here (for cross-tier checks), or null.
  const Kernels* other_vector_tier() const {
    for (const VectorTier& t : kVectorTiers)
      if (t.tier != GetParam().tier && kavo_cpu::tier_available(t.tier))
        return kavo_cpu::g_tier_tables[t.tier];
    return nullptr;
  }
};

class Avx2Tier : public TierFixture, public ::testing::Test {
 protected:
  void SetUp() override {
    if (!open_tier(kavo_cpu::TIER_AVX2))
      GTEST_SKIP() << "AVX2 tier not available (needs AVX2, FMA and F16C)";
  }
};

// ref_row_fma of every row of W for B activation rows: dots[b * m + row].
std::vector<float> ref_dots(const Packed& P, const std::vector<float>& x,
                            int64_t B) {
  const std::vector<float> W = ref_dense(P);
  std::vector<float> dots(B * P.m);
  for (int64_t b = 0; b < B; ++b)
    for (int64_t r = 0; r < P.m; ++r)
      dots[b * P.m + r] = ref_row_fma(W, P.k, r, x.data() + b * P.k);
  return dots;
}

// Random words are random streams, so every state of every lane, slot and
// wrap-around is exercised; a wrong state from the vector unpack shows up as
// a wrong value at its position.
TEST_P(VectorTierTest, DecompressMatchesScalarAndEncoderStates) {
  struct Case {
    int R;
    int64_t m, k;
  };
  const Case cases[] = {{1, 64, 192},  {2, 32, 2112}, {3, 64, 192},
                        {4, 32, 4096}, {1, 32, 64},   {3, 32, 2112},
                        {2, 64, 64},   {4, 64, 192}};
  for (const Case& c : cases) {
    const Packed P = encode_random(c.m, c.k, c.R, 100 + c.R * 7 + c.k);
    std::vector<uint16_t> want(P.m * P.k, 0xDEAD);
    scalar_->decompress(P.words.data(), want.data(), P.m, P.k, P.R);
    for (size_t i = 0; i < want.size(); ++i)
      ASSERT_EQ(want[i], ref_codebook_bits(P.states[i])) << "scalar, i=" << i;
    for (DecodeVariant v : kAllVariants) {
      SCOPED_TRACE(::testing::Message()
                   << "R=" << c.R << " m=" << c.m << " k=" << c.k
                   << " decode=" << variant_name(v));
      guard_.set(v);
      std::vector<uint16_t> got(P.m * P.k, 0xDEAD);
      K->decompress(P.words.data(), got.data(), P.m, P.k, P.R);
      EXPECT_TRUE(same_bits(got, want));
    }
  }
}

// R = 4 states i = 0, 4, 8, ... of a tile are disjoint 16-bit words of its
// stream, so 1024 tiles whose stream words are 64T + n hold every state. The
// weights are read back exactly through the product with one-hot rows (a
// decompress would hide an unrounded sum, the product does not).
TEST_P(VectorTierTest, BothDecodesGiveTheTableValueOfEveryState) {
  const int64_t m = 128, k = 64, B = 8;
  const int64_t tiles = (m / 16) * (k / 16);  // 32 per tensor
  std::vector<bool> seen(65536, false);
  for (int64_t tensor = 0; tensor < 1024 / tiles; ++tensor) {
    const Packed P = encode_every_state(m, k, tensor * tiles);
    for (uint16_t s : P.states) seen[s] = true;
    for (DecodeVariant v : kBothPaths) {
      guard_.set(v);
      for (int64_t g = 0; g < k / B; ++g) {
        std::vector<float> x(B * k, 0.0f);
        for (int64_t b = 0; b < B; ++b) x[b * k + B * g + b] = 1.0f;
        const std::vector<float> y =
            matmul(K, P, x, B, 1.0f, false, std::vector<float>(B * m));
        for (int64_t b = 0; b < B; ++b) {
          for (int64_t r = 0; r < m; ++r) {
            const uint16_t s = P.states[r * k + B * g + b];
            ASSERT_EQ(bits_of(y[b * m + r]), bits_of(kavo_cpu::g_lut32[s]))
                << "state 0x" << std::hex << s << std::dec
                << " decode=" << variant_name(v);
          }
        }
      }
    }
  }
  for (uint32_t s = 0; s < 65536; ++s) ASSERT_TRUE(seen[s]) << "state " << s;
}

// Decompress narrows the exact sum of the two halves (or the table value)
// with the conversion instruction, a path of its own: every state, both
// decodes, against g_lut16.
TEST_P(VectorTierTest, DecompressGivesTheTableBitsOfEveryState) {
  for (int64_t n = 0; n < 16; ++n) {
    const Packed P = encode_every_state(128, 64, 32 * n);
    for (DecodeVariant v : kBothPaths) {
      guard_.set(v);
      std::vector<uint16_t> got(P.m * P.k, 0xDEAD);
      K->decompress(P.words.data(), got.data(), P.m, P.k, P.R);
      for (int64_t i = 0; i < P.m * P.k; ++i)
        ASSERT_EQ(got[i], kavo_cpu::g_lut16[P.states[i]])
            << "state 0x" << std::hex << P.states[i] << std::dec
            << " decode=" << variant_name(v);
    }
  }
}

// One case of the bit-for-bit product tests.
struct ProductCase {
  int R;
  int64_t B, m, k;
  float wscale;
  bool accum;
};

// Both products against the fused-multiply-add reference order, for both
// decode paths; B runs through 1..8 across the cases.
TEST_P(VectorTierTest, ProductsFollowTheFmaOrderBitForBit) {
  const ProductCase cases[] = {
      {1, 1, 32, 64, 1.0f, false},     {2, 2, 64, 192, 0.375f, true},
      {3, 3, 32, 2112, -1.25f, false}, {4, 4, 32, 4096, 0.8125f, true},
      {4, 5, 64, 64, 2.5f, false},     {1, 6, 32, 2112, 0.5f, true},
      {2, 7, 32, 4096, -0.75f, false}, {3, 8, 64, 192, 1.5f, true}};
  for (const ProductCase& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "R=" << c.R << " B=" << c.B << " m=" << c.m << " k=" << c.k
                 << " accum=" << c.accum);
    const Packed P = encode_random(c.m, c.k, c.R, 300 + c.B);
    const std::vector<float> Wd = ref_dense(P);
    const std::vector<float> x = random_floats(c.B * c.k, 400 + c.B);
    // Overwriting must not read y, so start it as NaN there.
    const std::vector<float> y0 =
        c.accum ? random_floats(c.B * c.m, 500 + c.B, -4.0f, 4.0f)
                : std::vector<float>(c.B * c.m,
                                     std::numeric_limits<float>::quiet_NaN());
    std::vector<float> want(c.B * c.m);
    for (int64_t b = 0; b < c.B; ++b)
      for (int64_t r = 0; r < c.m; ++r)
        want[b * c.m + r] =
            ref_finish(ref_row_fma(Wd, c.k, r, x.data() + b * c.k), c.wscale,
                       c.accum, y0[b * c.m + r]);
    for (DecodeVariant v : kBothPaths) {
      SCOPED_TRACE(variant_name(v));
      guard_.set(v);
      EXPECT_TRUE(same_bits(matmul(K, P, x, c.B, c.wscale, c.accum, y0), want));
      EXPECT_TRUE(
          same_bits(matvecs(K, P, x, c.B, c.wscale, c.accum, y0), want));
    }
  }
}

// Decoded weights are multiples of 2^-13 below 4 in magnitude; with integer
// activations whose magnitudes sum below 512 every product and partial sum
// is exact, so the summation order cannot matter and the tiers agree.
TEST_P(VectorTierTest, ExactSumsMatchTheScalarTier) {
  const int64_t B = 3, m = 64;
  for (int R = 1; R <= 4; ++R) {
    for (int64_t k : {192, 2112}) {
      SCOPED_TRACE(::testing::Message() << "R=" << R << " k=" << k);
      const Packed P = encode_random(m, k, R, 600 + R);
      std::mt19937 rng(700 + R);
      std::vector<float> x(B * k, 0.0f);
      for (int64_t b = 0; b < B; ++b) {
        int budget = 511;
        while (budget > 0) {
          const int mag = std::min(budget, 1 + static_cast<int>(rng() % 3));
          x[b * k + rng() % k] += (rng() & 1) ? mag : -mag;
          budget -= mag;
        }
      }
      const std::vector<float> y0 = random_floats(B * m, 800 + R);
      const float wscale = 0.625f;
      const std::vector<float> want =
          matmul(scalar_, P, x, B, wscale, true, y0);
      EXPECT_TRUE(same_bits(matmul(K, P, x, B, wscale, true, y0), want));
      EXPECT_TRUE(same_bits(matvecs(K, P, x, B, wscale, true, y0), want));
    }
  }
}

// Block ranges: a split never changes a bit, rows outside the range keep
// their contents, an empty range writes nothing.
TEST_P(VectorTierTest, BlockRangesTouchOnlyTheirRows) {
  const int64_t B = 4, m = 128, k = 192, nblk = m / 32;
  const Packed P = encode_random(m, k, 3, 900);
  const std::vector<float> x = random_floats(B * k, 901);
  const float wscale = 1.75f;
  for (bool accum : {false, true}) {
    SCOPED_TRACE(accum ? "accum" : "overwrite");
    const std::vector<float> y0 = random_floats(B * m, 902 + accum);
    // Runs matmul (or matvec per batch row) over the given ranges in turn.
    auto run = [&](bool use_matmul,
                   std::initializer_list<std::pair<int64_t, int64_t>> ranges) {
      std::vector<float> y = y0;
      for (auto [b0, b1] : ranges) {
        if (use_matmul) {
          K->matmul(
              {P.words.data(), x.data(), y.data(), B, m, k, P.R, wscale, accum},
              b0, b1);
        } else {
          for (int64_t b = 0; b < B; ++b)
            K->matvec({P.words.data(), x.data() + b * k, y.data() + b * m, 1, m,
                       k, P.R, wscale, accum},
                      b0, b1);
        }
      }
      return y;
    };
    for (bool use_matmul : {true, false}) {
      SCOPED_TRACE(use_matmul ? "matmul" : "matvec");
      const std::vector<float> whole = run(use_matmul, {{0, nblk}});
      EXPECT_TRUE(same_bits(run(use_matmul, {{0, 1}, {1, nblk}}), whole));
      EXPECT_TRUE(same_bits(run(use_matmul, {{2, nblk}, {0, 2}}), whole));
      EXPECT_TRUE(same_bits(run(use_matmul, {{2, 2}, {3, 1}}), y0));
      // Blocks 1 and 2 only: rows 32..95 of every batch row.
      const std::vector<float> part = run(use_matmul, {{1, 3}});
      std::vector<float> want = y0;
      for (int64_t b = 0; b < B; ++b)
        for (int64_t r = 32; r < 96; ++r) want[b * m + r] = whole[b * m + r];
      EXPECT_TRUE(same_bits(part, want));
    }
  }
}

TEST_P(VectorTierTest, DecompressEqualsScalarForEveryVariant) {
  VariantGuard guard;
  const kavo_cpu::Kernels* scalar = scalar_;
  struct Shape {
    int64_t m, k;
  };
  for (const Shape s : {Shape{32, 64}, Shape{64, 2112}}) {
    for (int R = 1; R <= 4; ++R) {
      const Packed P = encode_random(s.m, s.k, R, 100 + 10 * R + s.k);
      std::vector<uint16_t> want(P.m * P.k, 0x7E00);
      scalar->decompress(P.words.data(), want.data(), P.m, P.k, R);
      for (size_t i = 0; i < want.size(); ++i)
        ASSERT_EQ(want[i], ref_codebook_bits(P.states[i])) << "scalar i=" << i;
      for (const auto v : kAllVariants) {
        guard.set(v);
        // 0x7E00 (a NaN) is never a decoded value: it exposes gaps.
        std::vector<uint16_t> got(P.m * P.k, 0x7E00);
        K->decompress(P.words.data(), got.data(), P.m, P.k, R);
        ASSERT_EQ(got, want)
            << "m=" << s.m << " k=" << s.k << " R=" << R << " variant=" << v;
      }
      if (R == 4) {
        // Any width other than 1..3 reads the 4-bit layout.
        std::vector<uint16_t> got(P.m * P.k, 0x7E00);
        K->decompress(P.words.data(), got.data(), P.m, P.k, 0);
        ASSERT_EQ(got, want) << "R=0";
      }
    }
  }
}

// Outputs over 1 MiB that start on a 64-byte boundary take the streaming
// store path; the same size one element off a boundary, the regular one.
TEST_P(VectorTierTest, LargeDecompressAlignedAndMisaligned) {
  VariantGuard guard;
  const kavo_cpu::Kernels* scalar = scalar_;
  const int64_t m = 256, k = 4160;  // 2.03 MiB of output
  for (const int R : {2, 3}) {
    const Packed P = encode_random(m, k, R, 500 + R);
    std::vector<uint16_t> want(m * k);
    scalar->decompress(P.words.data(), want.data(), m, k, R);
    for (const size_t offset : {0, 1}) {
      for (const auto v : kBothPaths) {
        guard.set(v);
        std::vector<uint16_t> buf(m * k + 64, 0x7E00);
        const uintptr_t addr = reinterpret_cast<uintptr_t>(buf.data());
        uint16_t* out = buf.data() + ((64 - addr % 64) % 64) / 2 + offset;
        K->decompress(P.words.data(), out, m, k, R);
        ASSERT_TRUE(std::equal(want.begin(), want.end(), out))
            << "R=" << R << " offset=" << offset << " variant=" << v;
      }
    }
  }
}

TEST_P(VectorTierTest, DecodeMatchesTableForAllStates) {
  VariantGuard guard;
  const Packed P = encode_every_state(128, 2048, 0);
  std::vector<bool> seen(65536, false);
  for (int64_t r = 0; r < P.m; ++r)
    for (int64_t c = 0; c < P.k; ++c) seen[P.states[r * P.k + c]] = true;
  for (uint32_t s = 0; s < 65536; ++s) ASSERT_TRUE(seen[s]) << "state " << s;

  for (const auto v : kBothPaths) {
    guard.set(v);
    std::vector<uint16_t> got(P.m * P.k, 0x7E00);
    K->decompress(P.words.data(), got.data(), P.m, P.k, 4);
    for (size_t i = 0; i < got.size(); ++i) {
      const uint16_t s = P.states[i];
      ASSERT_EQ(got[i], kavo_cpu::g_lut16[s])
          << "state " << s << " variant=" << v;
      ASSERT_EQ(got[i], ref_codebook_bits(s)) << "state " << s;
    }
  }
}

// Matrix-vector and matrix-matrix products against the fused-multiply-add
// reference, over every width, the warp layouts of k and batch sizes 1..8.
TEST_P(VectorTierTest, ProductsMatchFmaOrder) {
  VariantGuard guard;
  const kavo_cpu::Kernels* ref_tier = other_vector_tier();
  const int64_t m = 64, nblk = m / 32;
  const float wscale = 1.37f;
  for (const int64_t k : {64, 192, 2112, 4096}) {
    for (int R = 1; R <= 4; ++R) {
      const Packed P = encode_random(m, k, R, 7000 + 31 * k + R);
      const std::vector<float> x = random_floats(8 * k, 9000 + k + R);
      const std::vector<float> old = random_floats(8 * m, 11 + k + R, -4, 4);
      const std::vector<float> dots = ref_dots(P, x, 8);
      for (const auto v : kBothPaths) {
        guard.set(v);
        const std::string where = "k=" + std::to_string(k) +
                                  " R=" + std::to_string(R) +
                                  " variant=" + std::to_string(v);
        // Matrix-vector per activation row, overwriting a NaN-filled y.
        std::vector<float> yv(8 * m);
        for (int64_t b = 0; b < 8; ++b) {
          float* yb = yv.data() + b * m;
          std::fill(yb, yb + m, std::numeric_limits<float>::quiet_NaN());
          K->matvec(
              {P.words.data(), x.data() + b * k, yb, 1, m, k, R, wscale, false},
              0, nblk);
          for (int64_t r = 0; r < m; ++r)
            ASSERT_EQ(bits_of(yb[r]),
                      bits_of(ref_finish(dots[b * m + r], wscale, false, 0)))
                << where << " matvec b=" << b << " row=" << r;
        }
        for (int64_t B = 1; B <= 8; ++B) {
          std::vector<float> y(B * m, std::numeric_limits<float>::quiet_NaN());
          K->matmul(
              {P.words.data(), x.data(), y.data(), B, m, k, R, wscale, false},
              0, nblk);
          for (int64_t i = 0; i < B * m; ++i)
            ASSERT_EQ(bits_of(y[i]), bits_of(yv[i]))
                << where << " matmul B=" << B << " i=" << i;
          std::vector<float> ya(old.begin(), old.begin() + B * m);
          K->matmul(
              {P.words.data(), x.data(), ya.data(), B, m, k, R, wscale, true},
              0, nblk);
          for (int64_t i = 0; i < B * m; ++i)
            ASSERT_EQ(bits_of(ya[i]),
                      bits_of(ref_finish(dots[i], wscale, true, old[i])))
                << where << " matmul accum B=" << B << " i=" << i;
          if (ref_tier) {
            std::vector<float> y2(B * m, 0.0f);
            ref_tier->matmul({P.words.data(), x.data(), y2.data(), B, m, k, R,
                              wscale, false},
                             0, nblk);
            for (int64_t i = 0; i < B * m; ++i)
              ASSERT_EQ(bits_of(y[i]), bits_of(y2[i]))
                  << where << " vs other tier B=" << B << " i=" << i;
          }
        }
        std::vector<float> ya(old.begin(), old.begin() + m);
        K->matvec(
            {P.words.data(), x.data(), ya.data(), 1, m, k, R, wscale, true}, 0,
            nblk);
        for (int64_t r = 0; r < m; ++r)
          ASSERT_EQ(bits_of(ya[r]),
                    bits_of(ref_finish(dots[r], wscale, true, old[r])))
              << where << " matvec accum row=" << r;
        if (ref_tier) {
          std::vector<float> y2(m, 0.0f);
          ref_tier->matvec(
              {P.words.data(), x.data(), y2.data(), 1, m, k, R, wscale, false},
              0, nblk);
          for (int64_t r = 0; r < m; ++r)
            ASSERT_EQ(bits_of(yv[r]), bits_of(y2[r]))
                << where << " matvec vs other tier row=" << r;
        }
      }
    }
  }
}

// Block ranges: only rows of [begin, end) change, whatever the split.
TEST_P(VectorTierTest, BlockRangesMatchTheReference) {
  const int64_t m = 128, k = 192, B = 3, nblk = m / 32;
  const float wscale = 0.5f;
  const Packed P = encode_random(m, k, 3, 4242);
  const std::vector<float> x = random_floats(B * k, 4343);
  const std::vector<float> dots = ref_dots(P, x, B);
  const std::vector<float> init = random_floats(B * m, 4444, -2, 2);

  struct Case {
    int64_t begin, end;
    bool accum;
  };
  const Case cases[] = {{0, 4, false}, {1, 3, false}, {1, 3, true},
                        {3, 4, true},  {2, 2, false}, {3, 1, true}};
  for (const Case& c : cases) {
    for (const int64_t nb : {int64_t{1}, B}) {
      std::vector<float> y(init.begin(), init.begin() + nb * m);
      if (nb == 1)
        K->matvec(
            {P.words.data(), x.data(), y.data(), 1, m, k, 3, wscale, c.accum},
            c.begin, c.end);
      else
        K->matmul(
            {P.words.data(), x.data(), y.data(), nb, m, k, 3, wscale, c.accum},
            c.begin, c.end);
      for (int64_t b = 0; b < nb; ++b) {
        for (int64_t r = 0; r < m; ++r) {
          const int64_t i = b * m + r;
          const bool inside = r / 32 >= c.begin && r / 32 < c.end;
          const float want =
              inside ? ref_finish(dots[i], wscale, c.accum, init[i]) : init[i];
          ASSERT_EQ(bits_of(y[i]), bits_of(want))
              << "range [" << c.begin << "," << c.end << ") accum=" << c.accum
              << " B=" << nb << " b=" << b << " row=" << r;
        }
      }
    }
  }

  // Any split of the blocks over calls gives the bits of one call.
  std::vector<float> whole(B * m), split(B * m);
  K->matmul({P.words.data(), x.data(), whole.data(), B, m, k, 3, wscale, false},
            0, nblk);
  for (const auto& r : {std::pair<int64_t, int64_t>{2, 3}, {0, 2}, {3, 4}})
    K->matmul(
        {P.words.data(), x.data(), split.data(), B, m, k, 3, wscale, false},
        r.first, r.second);
  for (int64_t i = 0; i < B * m; ++i)
    ASSERT_EQ(bits_of(split[i]), bits_of(whole[i])) << "i=" << i;
}

// The transposed product against its fused-multiply-add order, for both
// decode paths, R = 1..4 and B = 1..8 across the cases; the same bits from
// the other vector tiers, and every row of a B-row call the same as a
// one-row call (the 512-bit tiers take another body for one row).
TEST_P(VectorTierTest, TransposedFollowsTheFmaOrderBitForBit) {
  const ProductCase cases[] = {
      {1, 1, 32, 64, 1.0f, true},      {2, 2, 64, 192, 0.375f, false},
      {3, 3, 96, 2112, -1.25f, true},  {4, 4, 32, 4096, 0.8125f, false},
      {4, 5, 64, 64, 2.5f, true},      {1, 6, 32, 2112, 0.5f, true},
      {2, 7, 32, 4096, -0.75f, false}, {3, 8, 64, 192, 1.5f, false},
      {2, 1, 96, 4096, 0.25f, false},  {3, 1, 64, 192, -2.0f, true}};
  for (const ProductCase& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "R=" << c.R << " B=" << c.B << " m=" << c.m << " k=" << c.k
                 << " accum=" << c.accum);
    const Packed P = encode_random(c.m, c.k, c.R, 1300 + c.B + c.R);
    const std::vector<float> Wd = ref_dense(P);
    const std::vector<float> g = random_floats(c.B * c.m, 1400 + c.B);
    const std::vector<float> y0 =
        c.accum ? random_floats(c.B * c.k, 1500 + c.B, -4.0f, 4.0f)
                : std::vector<float>(c.B * c.k,
                                     std::numeric_limits<float>::quiet_NaN());
    std::vector<float> want(c.B * c.k);
    for (int64_t b = 0; b < c.B; ++b)
      for (int64_t col = 0; col < c.k; ++col)
        want[b * c.k + col] =
            ref_finish(ref_col_t(Wd, c.m, c.k, col, g.data() + b * c.m, true),
                       c.wscale, c.accum, y0[b * c.k + col]);
    auto run = [&](const Kernels* t, int64_t b0, int64_t nb) {
      std::vector<float> y(y0.begin() + b0 * c.k, y0.begin() + (b0 + nb) * c.k);
      t->matmul_t({P.words.data(), g.data() + b0 * c.m, y.data(), nb, c.m, c.k,
                   c.R, c.wscale, c.accum},
                  0, c.k / 32);
      return y;
    };
    for (DecodeVariant v : kBothPaths) {
      SCOPED_TRACE(variant_name(v));
      guard_.set(v);
      EXPECT_TRUE(same_bits(run(K, 0, c.B), want));
      for (int64_t b = 0; b < c.B; ++b)
        EXPECT_TRUE(same_bits(run(K, b, 1),
                              std::vector<float>(want.begin() + b * c.k,
                                                 want.begin() + (b + 1) * c.k)))
            << "row " << b << " alone";
      for (const VectorTier& t : kVectorTiers) {
        if (t.tier == GetParam().tier || !kavo_cpu::tier_available(t.tier))
          continue;
        EXPECT_TRUE(same_bits(run(kavo_cpu::g_tier_tables[t.tier], 0, c.B),
                              run(K, 0, c.B)))
            << "against " << t.name;
      }
    }
  }
}

// Group ranges: only the columns of [begin, end) change, whatever the split.
TEST_P(VectorTierTest, TransposedGroupRangesTouchOnlyTheirColumns) {
  const int64_t m = 64, k = 256, groups = k / 32;
  const Packed P = encode_random(m, k, 2, 4545);
  const std::vector<float> Wd = ref_dense(P);
  const float wscale = 0.5f;
  struct Case {
    int64_t begin, end;
    bool accum;
  };
  const Case cases[] = {{0, 8, false}, {1, 3, false}, {1, 3, true},
                        {7, 8, true},  {2, 2, false}, {5, 1, true}};
  for (const int64_t B : {int64_t{1}, int64_t{3}}) {
    const std::vector<float> g = random_floats(B * m, 4646 + B);
    const std::vector<float> init = random_floats(B * k, 4747, -2, 2);
    for (const Case& c : cases) {
      std::vector<float> y = init;
      K->matmul_t(
          {P.words.data(), g.data(), y.data(), B, m, k, 2, wscale, c.accum},
          c.begin, c.end);
      for (int64_t b = 0; b < B; ++b) {
        for (int64_t col = 0; col < k; ++col) {
          const int64_t i = b * k + col;
          const bool inside = col / 32 >= c.begin && col / 32 < c.end;
          const float want =
              inside
                  ? ref_finish(ref_col_t(Wd, m, k, col, g.data() + b * m, true),
                               wscale, c.accum, init[i])
                  : init[i];
          ASSERT_EQ(bits_of(y[i]), bits_of(want))
              << "range [" << c.begin << "," << c.end << ") accum=" << c.accum
              << " B=" << B << " b=" << b << " col=" << col;
        }
      }
    }
    // Any split of the groups over calls gives the bits of one call.
    std::vector<float> whole(B * k), split(B * k);
    K->matmul_t(
        {P.words.data(), g.data(), whole.data(), B, m, k, 2, wscale, false}, 0,
        groups);
    for (const auto& r : {std::pair<int64_t, int64_t>{3, 8}, {0, 1}, {1, 3}})
      K->matmul_t(
          {P.words.data(), g.data(), split.data(), B, m, k, 2, wscale, false},
          r.first, r.second);
    EXPECT_TRUE(same_bits(split, whole)) << "B=" << B;
  }
}

// The AVX2 tier only: its products switch to a decode that does not read
// MXCSR when the rounding mode is not nearest.
// Outside round-to-nearest the products decode through the conversion
// instructions instead; one-hot products stay exact under rounding toward
// zero, so every state must still come out as its table value.
// The panel decode gives the scalar tier's bits for every decode variant,
// both modes, both layouts and a column range that is not the whole row,
// including the wrap of a block's warps (k = 2112).
TEST_P(VectorTierTest, PanelMatchesScalarBitForBit) {
  struct Case {
    int64_t m, k;
    int R;
    int64_t b0, b1, c0, c1;
  };
  for (const Case c :
       {Case{96, 2112, 1, 0, 3, 0, 2112}, Case{128, 2112, 3, 1, 4, 1024, 2112},
        Case{64, 192, 2, 0, 2, 64, 192}, Case{64, 4096, 4, 1, 2, 0, 1024}}) {
    const Packed P = encode_random(c.m, c.k, c.R, 500 + c.R);
    const int64_t rows = 32 * (c.b1 - c.b0), cols = c.c1 - c.c0;
    for (bool turned : {false, true}) {
      const int64_t lines = turned ? cols : rows;
      const int64_t ld = (turned ? rows : cols) + 32;
      const auto old = random_floats(lines * ld, 6);
      for (DecodeVariant v : kAllVariants) {
        guard_.set(v);
        for (bool accum : {false, true}) {
          SCOPED_TRACE(::testing::Message()
                       << c.m << "x" << c.k << " R" << c.R << " "
                       << variant_name(v) << " accum=" << accum
                       << " turned=" << turned);
          auto run = [&](const Kernels* t) {
            std::vector<float> dst = old;
            t->panel({P.words.data(), dst.data(), ld, c.m, c.k, c.b0, c.c0,
                      c.c1, c.R, -0.7f, accum, turned},
                     c.b0, c.b1);
            return dst;
          };
          EXPECT_TRUE(same_bits(run(K), run(scalar_)));
        }
      }
    }
  }
}

// The panel product computes the scalar tier's chains exactly: batch
// rows that are no multiple of the tier's tile or block, a column count
// with a half-width tail, term counts across the tier's steps, and the
// terms split over calls, all give the scalar tier's bits.
TEST_P(VectorTierTest, PanelDotMatchesScalarBitForBit) {
  struct Case {
    int64_t B, cols, n;
  };
  for (const Case c : {Case{1, 32, 1}, Case{7, 96, 129}, Case{13, 64, 300},
                       Case{100, 160, 257}}) {
    const int64_t ldp = c.cols + 16, ldy = c.cols + 4;
    const auto p = random_floats(c.n * ldp, 8 + c.n, -2.0f, 2.0f);
    const auto x = random_floats(c.B * c.n, 9 + c.B, -2.0f, 2.0f);
    const auto old = random_floats(c.B * ldy, 10);
    for (bool accum : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "B=" << c.B << " cols=" << c.cols
                                        << " n=" << c.n << " accum=" << accum);
      std::vector<float> got = old, want = old, split = old;
      const kavo_cpu::PanelDotArgs a = {p.data(),   ldp,  x.data(), c.n,
                                        got.data(), ldy,  c.B,      c.cols,
                                        c.n,        accum};
      K->panel_dot(a);
      kavo_cpu::PanelDotArgs s = a;
      s.y = want.data();
      scalar_->panel_dot(s);
      EXPECT_TRUE(same_bits(got, want));
      const int64_t mid = c.n / 2;
      for (auto [i0, ni] :
           {std::pair<int64_t, int64_t>{0, mid}, {mid, c.n - mid}}) {
        if (ni == 0) continue;
        kavo_cpu::PanelDotArgs part = a;
        part.p = p.data() + i0 * ldp;
        part.x = x.data() + i0;
        part.y = split.data();
        part.n = ni;
        part.accum = accum || i0 > 0;
        K->panel_dot(part);
      }
      EXPECT_TRUE(same_bits(split, got));
    }
  }
}

TEST_F(Avx2Tier, ProductsDecodeEveryStateUnderADirectedMode) {
  const unsigned csr = _mm_getcsr();
  _MM_SET_ROUNDING_MODE(_MM_ROUND_TOWARD_ZERO);
  guard_.set(kavo_cpu::DECODE_ARITH);
  const int64_t B = 8;
  for (int64_t n = 0; n < 16; ++n) {
    const Packed P = encode_every_state(128, 64, 32 * n);
    for (int64_t g = 0; g < P.k / B; ++g) {
      std::vector<float> x(B * P.k, 0.0f);
      for (int64_t b = 0; b < B; ++b) x[b * P.k + B * g + b] = 1.0f;
      const std::vector<float> y =
          matmul(K, P, x, B, 1.0f, false, std::vector<float>(B * P.m));
      const std::vector<float> yv =
          matvecs(K, P, x, B, 1.0f, false, std::vector<float>(B * P.m));
      for (int64_t b = 0; b < B; ++b) {
        for (int64_t r = 0; r < P.m; ++r) {
          const uint16_t s = P.states[r * P.k + B * g + b];
          const uint32_t want = bits_of(kavo_cpu::g_lut32[s]);
          if (bits_of(y[b * P.m + r]) != want ||
              bits_of(yv[b * P.m + r]) != want) {
            _mm_setcsr(csr);
            FAIL() << "state 0x" << std::hex << s;
          }
        }
      }
    }
  }
  _mm_setcsr(csr);
}

INSTANTIATE_TEST_SUITE_P(Tiers, VectorTierTest,
                         ::testing::ValuesIn(kVectorTiers),
                         [](const ::testing::TestParamInfo<VectorTier>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
