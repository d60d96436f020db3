// The encoder's units: each vector unit's search step against the scalar
// step, and whole encodings read back through the layout's lane routines.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <ostream>
#include <random>
#include <vector>

#include "kavo_quant.h"
#include "kavo_trellis_cpu.h"
#include "kavo_trellis_layout.h"

namespace {

using namespace kavo_quant;

struct Unit {
  const char* name;
  kavo_cpu::Tier tier;
  const QuantTier* (*get)();
};

void PrintTo(const Unit& u, std::ostream* os) { *os << u.name; }

const Unit kUnits[] = {{"avx2", kavo_cpu::TIER_AVX2, quant_avx2},
                       {"avx512", kavo_cpu::TIER_AVX512, quant_avx512}};

class QuantUnit : public ::testing::TestWithParam<Unit> {
 protected:
  void SetUp() override {
    if (!kavo_cpu::tier_cpu_supported(GetParam().tier))
      GTEST_SKIP() << "the " << GetParam().name
                   << " unit needs processor features this machine lacks";
  }
};

// Group minima in natural order and the step's returned minimum do not
// depend on a unit's layout, so they must agree with the scalar step exactly.
TEST_P(QuantUnit, StepMatchesScalar) {
  std::mt19937 rng(11);
  for (int R = 1; R <= 4; ++R) {
    const int64_t G = 65536 >> R;
    const EncodePlan ps = make_plan(quant_scalar(), R, 0);
    const EncodePlan pv = make_plan(GetParam().get(), R, 0);
    std::vector<uint16_t> M(G), a(G), b(G);
    // small spreads, saturated (dead) groups and zeros
    for (auto& v : M) {
      const unsigned r = rng() % 16;
      v = static_cast<uint16_t>(r == 0 ? 0xFFFF : r == 1 ? 0 : rng() % 3000);
    }
    std::vector<uint32_t> dec(8192);
    for (int w : {0, 5000, -9000, 32767, -32768}) {
      const unsigned mu = rng() % 50;
      const unsigned ms = ps.tier->step(M.data(), a.data(), ps.vals.data(), w,
                                        mu, dec.data(), R);
      const unsigned mv = pv.tier->step(M.data(), b.data(), pv.vals.data(), w,
                                        mu, dec.data(), R);
      EXPECT_EQ(ms, mv) << "R " << R << " w " << w;
      EXPECT_EQ(a, b) << "R " << R << " w " << w;
    }
  }
}

std::vector<float> random_weights(int64_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> nd(0.0f, 0.9f);
  std::vector<float> w(n);
  for (auto& x : w) x = nd(rng);
  return w;
}

struct Encoded {
  std::vector<uint16_t> packed, states;
  std::vector<float> err;
};

// Encodes the first `groups` groups with a pass-1 window of one state.
Encoded encode(const QuantTier* t, const std::vector<float>& W, int64_t m,
               int64_t k, int R, int64_t groups) {
  const EncodePlan p = make_plan(t, R, 0);
  Encoded e;
  e.packed.assign((m / 16) * (k / 16) * 16 * R, 0);
  e.states.assign(m * k, 0);
  e.err.assign((m / 16) * (k / 16), 0.0f);
  std::unique_ptr<void, decltype(&std::free)> ws(
      std::aligned_alloc(64, (workspace_bytes(p) + 63) / 64 * 64), std::free);
  encode_groups(p, W.data(), m, k, 0, groups, e.packed.data(), e.err.data(),
                e.states.data(), ws.get());
  return e;
}

INSTANTIATE_TEST_SUITE_P(Units, QuantUnit, ::testing::ValuesIn(kUnits),
                         [](const auto& info) {
                           return std::string(info.param.name);
                         });

// The packed words, read by the kernels' lane routines, give back exactly the
// states the search chose, at the layout's positions. (One group per R, by
// the fastest unit: the search itself is compared across units above.)
TEST(Quant, PackedWordsHoldTheChosenStates) {
  const int64_t m = 32, k = 64;
  const auto W = random_weights(m * k, 5);
  const QuantTier* unit = quant_tier_for(kavo_cpu::resolve_auto());
  for (int R = 1; R <= 4; ++R) {
    const Encoded e = encode(unit, W, m, k, R, 1);
    for (int64_t p = 0; p < 1; ++p) {
      for (int64_t j = 0; j < 1; ++j) {
        const uint16_t* grp = e.packed.data() + (p * (k / 32) + j) * 64 * R;
        uint32_t st[4][8][32];
        switch (R) {
          case 1: kavo_cpu::unpack_group_states<1>(grp, st); break;
          case 2: kavo_cpu::unpack_group_states<2>(grp, st); break;
          case 3: kavo_cpu::unpack_group_states<3>(grp, st); break;
          default: kavo_cpu::unpack_group_states<4>(grp, st); break;
        }
        for (int submi = 0; submi < 2; ++submi) {
          for (int subki = 0; subki < 2; ++subki) {
            const int slot = kavo_cpu::kSlotMap[submi][subki];
            for (int l = 0; l < 32; ++l) {
              for (int jj = 0; jj < 8; ++jj) {
                const int r0 = l / 4, c0 = 2 * (l % 4);
                const int row = r0 + 8 * ((jj / 2) % 2);
                const int col = c0 + (jj % 2) + 8 * (jj / 4);
                const int64_t at =
                    (32 * p + 16 * submi + row) * k + 32 * j + 16 * subki + col;
                ASSERT_EQ(st[slot][jj][l], e.states[at])
                    << "R " << R << " block " << p << " group " << j;
              }
            }
          }
        }
      }
    }
    // and the reported error is the error of those states' values
    double total = 0, want = 0;
    for (int64_t r = 0; r < 32; ++r) {
      for (int64_t c = 0; c < 32; ++c) {
        const double d = W[r * k + c] - kavo_cpu::g_lut32[e.states[r * k + c]];
        want += d * d;
      }
    }
    for (int t : {0, 1, 4, 5}) total += e.err[t];  // the group's tiles
    EXPECT_NEAR(total, want, 1e-5 * want) << "R " << R;
  }
}

}  // namespace
