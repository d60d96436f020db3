// Kernel throughput: decompress, matvec, matmul (B = 8), the transposed
// products (B = 1 and 8) and the panel decode of every tier this processor
// can run, R = 1 to 4, on three layer shapes, and the panel product on one
// panel. Each iteration is one call over all row blocks (column groups for
// the transposed products) on the calling thread, so the figures are per
// core.
//
// Names are kernel/tier/R/mxk, e.g. "matvec/avx2/R2/4096x4096", so that
// --benchmark_filter can pick a kernel, a tier or a shape.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "decode_bound.h"
#include "kavo_trellis_cpu.h"

namespace {

using kavo_cpu::Kernels;
using kavo_cpu::Tier;

struct Shape {
  int64_t m, k;
};

constexpr Shape kShapes[] = {{4096, 4096}, {11008, 4096}, {4096, 11008}};
constexpr int64_t kBatch = 8;
constexpr int kMaxR = 4;

// Every bit pattern is a valid packed tensor, so one buffer of random words
// sized for the largest case serves every (m, k, R) as a prefix. Built once:
// regenerating per benchmark would cost more than some runs themselves.
struct Buffers {
  std::vector<uint16_t> packed;
  std::vector<float> x, g, y;
  std::vector<uint16_t> w;
  // The decompress output, 64-byte aligned like the tensors the operation
  // allocates (a large vector's data is typically 16 bytes past a page).
  uint16_t* w_out = nullptr;

  Buffers() {
    int64_t max_mk = 0, max_m = 0, max_k = 0;
    for (const Shape& s : kShapes) {
      max_mk = std::max(max_mk, s.m * s.k);
      max_m = std::max(max_m, s.m);
      max_k = std::max(max_k, s.k);
    }
    std::mt19937_64 rng(0x6b61766fULL);
    packed.resize(static_cast<size_t>(max_mk / 16 * kMaxR));
    for (size_t i = 0; i < packed.size(); i += 4) {
      const uint64_t r = rng();
      std::memcpy(&packed[i], &r, sizeof r);
    }
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    x.resize(static_cast<size_t>(kBatch * max_k));
    for (float& v : x) v = u(rng);
    g.resize(static_cast<size_t>(kBatch * max_m));
    for (float& v : g) v = u(rng);
    y.assign(static_cast<size_t>(kBatch * std::max(max_m, max_k)), 0.0f);
    // Touched now so that page faults do not land in the first decompress.
    w.assign(static_cast<size_t>(max_mk + 32), 0);
    w_out = reinterpret_cast<uint16_t*>(
        (reinterpret_cast<uintptr_t>(w.data()) + 63) & ~uintptr_t{63});
  }
};

Buffers& buffers() {
  static Buffers b;
  return b;
}

void set_rate(benchmark::State& state, const Shape& s) {
  state.counters["Wps"] = benchmark::Counter(
      static_cast<double>(s.m * s.k) * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate);
}

void bm_decompress(benchmark::State& state, const Kernels* kern, Shape s,
                   int R) {
  Buffers& b = buffers();
  for (auto _ : state) {
    kern->decompress(b.packed.data(), b.w_out, s.m, s.k, R);
    benchmark::DoNotOptimize(b.w_out);
    benchmark::ClobberMemory();
  }
  set_rate(state, s);
}

void bm_matvec(benchmark::State& state, const Kernels* kern, Shape s, int R) {
  Buffers& b = buffers();
  for (auto _ : state) {
    kern->matvec(
        {b.packed.data(), b.x.data(), b.y.data(), 1, s.m, s.k, R, 1.0f, false},
        0, s.m / 32);
    benchmark::DoNotOptimize(b.y.data());
    benchmark::ClobberMemory();
  }
  set_rate(state, s);
}

void bm_matmul(benchmark::State& state, const Kernels* kern, Shape s, int R) {
  Buffers& b = buffers();
  for (auto _ : state) {
    kern->matmul({b.packed.data(), b.x.data(), b.y.data(), kBatch, s.m, s.k, R,
                  1.0f, false},
                 0, s.m / 32);
    benchmark::DoNotOptimize(b.y.data());
    benchmark::ClobberMemory();
  }
  set_rate(state, s);
}

// The transposed product (y = g W, g of B rows of m) over all column groups.
template <int64_t B>
void bm_matmul_t(benchmark::State& state, const Kernels* kern, Shape s, int R) {
  Buffers& b = buffers();
  for (auto _ : state) {
    kern->matmul_t(
        {b.packed.data(), b.g.data(), b.y.data(), B, s.m, s.k, R, 1.0f, false},
        0, s.k / 32);
    benchmark::DoNotOptimize(b.y.data());
    benchmark::ClobberMemory();
  }
  set_rate(state, s);
}

// The panel decode as the layer's dense path runs it: 512 x 256 panels,
// turned (columns along the rows, lines padded by 16 floats), each decoded
// into the same buffer, over the whole matrix.
void bm_panel(benchmark::State& state, const Kernels* kern, Shape s, int R) {
  Buffers& b = buffers();
  constexpr int64_t kRows = 512, kCols = 256, kLd = kRows + 16;
  static std::vector<float> panel(kLd * kCols);
  for (auto _ : state) {
    for (int64_t r0 = 0; r0 < s.m; r0 += kRows) {
      const int64_t rows = std::min(kRows, s.m - r0);
      for (int64_t c0 = 0; c0 < s.k; c0 += kCols) {
        const int64_t cols = std::min(kCols, s.k - c0);
        kern->panel({b.packed.data(), panel.data(), kLd, s.m, s.k, r0 / 32, c0,
                     c0 + cols, R, 1.0f, false, true},
                    r0 / 32, (r0 + rows) / 32);
      }
    }
    benchmark::DoNotOptimize(panel.data());
    benchmark::ClobberMemory();
  }
  set_rate(state, s);
}

// The panel product of one turned 256 x 1024 panel (1024 terms of 256
// columns, rows padded as the layer pads them) against B rows, in
// multiply-adds per second.
void bm_panel_dot(benchmark::State& state, const Kernels* kern, int64_t B) {
  constexpr int64_t kRows = 256, kCols = 1024, kLd = kRows + 16;
  static const std::vector<float> w(kLd * kCols, 0.5f);
  const std::vector<float> x(B * kCols, 0.25f);
  std::vector<float> y(B * kRows);
  for (auto _ : state) {
    kern->panel_dot({w.data(), kLd, x.data(), kCols, y.data(), kRows, B, kRows,
                     kCols, false});
    benchmark::DoNotOptimize(y.data());
    benchmark::ClobberMemory();
  }
  state.counters["FMAps"] =
      benchmark::Counter(static_cast<double>(kRows * kCols * B) *
                             static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}

template <class Fn>
void register_kernel(const char* kernel, const char* tier, const Kernels* kern,
                     Fn fn) {
  for (const Shape& s : kShapes) {
    for (int R = 1; R <= kMaxR; ++R) {
      const std::string name = std::string(kernel) + "/" + tier + "/R" +
                               std::to_string(R) + "/" + std::to_string(s.m) +
                               "x" + std::to_string(s.k);
      benchmark::RegisterBenchmark(name.c_str(), fn, kern, s, R)
          ->Unit(benchmark::kMillisecond);
    }
  }
}

// The decode-bound ceiling: the states of 16 random groups (64 KiB of unpacked
// rows, as a kernel's group buffers hold them) decoded and fed to fused
// multiply-adds.
struct DecodeBound {
  Tier tier;
  void (*unpack)(const uint16_t*, int64_t, DecodeBoundRow*);
  float (*run)(const DecodeBoundRow*, int64_t, int64_t, kavo_cpu::DecodePath);
};

void bm_decode_bound(benchmark::State& state, DecodeBound fn,
                     kavo_cpu::DecodePath path) {
  constexpr int64_t kGroups = 16, kRows = 32 * kGroups, kReps = 16;
  constexpr int64_t kStates = 32 * kRows;
  static std::vector<uint16_t> words = [] {
    std::mt19937 rng(7);
    std::vector<uint16_t> w(128 * kGroups);
    for (uint16_t& v : w) v = static_cast<uint16_t>(rng());
    return w;
  }();
  static std::vector<uint32_t> storage(kStates + 16);
  auto* rows = reinterpret_cast<DecodeBoundRow*>(
      (reinterpret_cast<uintptr_t>(storage.data()) + 63) & ~uintptr_t{63});
  fn.unpack(words.data(), kGroups, rows);
  for (auto _ : state)
    benchmark::DoNotOptimize(fn.run(rows, kRows, kReps, path));
  state.counters["Wps"] =
      benchmark::Counter(static_cast<double>(kStates * kReps) *
                             static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}

}  // namespace

int main(int argc, char** argv) {
  kavo_cpu::init_lut();

  std::string tiers;
  for (unsigned t = 0; t < kavo_cpu::TIER_COUNT; ++t) {
    if (!kavo_cpu::tier_available(static_cast<Tier>(t))) continue;
    const char* name = kavo_cpu::g_tier_names[t];
    const Kernels* kern = kavo_cpu::g_tier_tables[t];
    tiers += tiers.empty() ? name : std::string(",") + name;
    // Where a tier runs its VBMI build, its own unit too, side by side.
    const Kernels* own = t == kavo_cpu::TIER_AVX512 ? kavo_cpu::avx512_kernels()
                         : t == kavo_cpu::TIER_AVX512FP16
                             ? kavo_cpu::avx512fp16_kernels()
                             : kern;
    if (own != kern) {
      const std::string novbmi = std::string(name) + "_novbmi";
      register_kernel("matvec", novbmi.c_str(), own, bm_matvec);
      register_kernel("matmul_B8", novbmi.c_str(), own, bm_matmul);
    }
    register_kernel("decompress", name, kern, bm_decompress);
    register_kernel("matvec", name, kern, bm_matvec);
    register_kernel("matmul_B8", name, kern, bm_matmul);
    register_kernel("matvec_t", name, kern, bm_matmul_t<1>);
    register_kernel("matmul_t_B8", name, kern, bm_matmul_t<kBatch>);
    register_kernel("panel", name, kern, bm_panel);
    for (int64_t B : {16, 256}) {
      const std::string pd =
          std::string("panel_dot/") + name + "/B" + std::to_string(B);
      benchmark::RegisterBenchmark(pd.c_str(), bm_panel_dot, kern, B)
          ->Unit(benchmark::kMicrosecond);
    }
  }
  const DecodeBound bounds[] = {
      {kavo_cpu::TIER_AVX2, kavo_decode_bound_unpack_avx2,
       kavo_decode_bound_avx2},
      {kavo_cpu::TIER_AVX512, kavo_decode_bound_unpack_avx512,
       kavo_decode_bound_avx512},
      {kavo_cpu::TIER_AVX512FP16, kavo_decode_bound_unpack_fp16,
       kavo_decode_bound_fp16}};
  for (const DecodeBound& b : bounds) {
    if (!kavo_cpu::tier_cpu_supported(b.tier)) continue;
    for (kavo_cpu::DecodePath path :
         {kavo_cpu::PATH_ARITH, kavo_cpu::PATH_LUT}) {
      const std::string name = std::string("decode_bound/") +
                               kavo_cpu::g_tier_names[b.tier] +
                               (path == kavo_cpu::PATH_LUT ? "/lut" : "/arith");
      benchmark::RegisterBenchmark(name.c_str(), bm_decode_bound, b, path)
          ->Unit(benchmark::kMicrosecond)
          ->UseRealTime();
    }
  }

  benchmark::AddCustomContext("kavo_tiers", tiers);
  benchmark::AddCustomContext("kavo_auto_tier",
                              kavo_cpu::g_tier_names[kavo_cpu::resolve_auto()]);

  // A short default run: the scalar tier takes tens of milliseconds per call
  // and the whole suite should finish in a few minutes. A later
  // --benchmark_min_time on the command line overrides this one.
  std::vector<char*> args(argv, argv + argc);
  static char min_time[] = "--benchmark_min_time=0.15";
  args.insert(args.begin() + 1, min_time);
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
