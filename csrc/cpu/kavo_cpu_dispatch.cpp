// Decode tables and tier selection. Built for baseline x86-64: this is the
// code that runs before a tier is chosen.
#include <cpuid.h>

#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

#include "kavo_trellis_cpu.h"

namespace kavo_cpu {

// Both tables are indexed by every 16-bit state s: g_lut16[s] holds codebook_value(s), and
// g_lut32[s] holds the same value widened to float by half_to_float. build_lut fills them exactly
// once, through init_lut.
alignas(64) uint16_t g_lut16[65536];
alignas(64) float g_lut32[65536];
std::atomic<DecodeVariant> g_decode_variant{DECODE_AUTO};

const char* const g_tier_names[TIER_COUNT] = {"scalar", "avx2", "avx512",
                                              "avx512fp16"};
// Every entry stays null until ensure_tables runs, and tier_available reports a null entry as
// unavailable.
const Kernels* g_tier_tables[TIER_COUNT] = {nullptr, nullptr, nullptr, nullptr};
// A value of -1 means no tier is chosen yet: the first call to active() resolves one, while
// set_tier_by_name overwrites it at any time.
std::atomic<int> g_active{-1};

namespace {

std::once_flag g_lut_once;
std::once_flag g_tables_once;

void build_lut() {
  for (uint32_t s = 0; s < 65536; ++s) {
    const uint16_t v = codebook_value(s);
    g_lut16[s] = v;
    g_lut32[s] = half_to_float(v);
  }
}

void ensure_tables() {
  // call_once makes concurrent first callers wait until the lookup tables and every kernel table
  // are filled, so no reader sees a half-filled entry.
  std::call_once(g_tables_once, [] {
    init_lut();
    g_tier_tables[TIER_SCALAR] = scalar_kernels();
    g_tier_tables[TIER_AVX2] = avx2_kernels();
    const bool vbmi = cpu_has_avx512vbmi();
    g_tier_tables[TIER_AVX512] =
        vbmi ? avx512_vbmi_kernels() : avx512_kernels();
    g_tier_tables[TIER_AVX512FP16] =
        vbmi ? avx512fp16_vbmi_kernels() : avx512fp16_kernels();
  });
}

// Processor features, each counted only when the operating system also saves
// the register state it needs (XCR0).
struct CpuFeatures {
  bool avx2 = false, fma = false, f16c = false;
  bool avx512f = false, avx512bw = false, avx512vl = false, avx512fp16 = false;
  bool avx512vbmi = false, avx512vbmi2 = false;
};

uint64_t read_xcr0() {
  uint32_t lo, hi;
  // xgetbv encoded by hand so that this unit needs no -mxsave.
  __asm__ volatile(".byte 0x0f, 0x01, 0xd0" : "=a"(lo), "=d"(hi) : "c"(0));
  return (static_cast<uint64_t>(hi) << 32) | lo;
}

CpuFeatures probe_cpu() {
  CpuFeatures f;
  unsigned a, b, c, d;
  // If leaf 1 is missing, every feature stays false and only the scalar tier qualifies.
  if (!__get_cpuid(1, &a, &b, &c, &d)) return f;
  // xgetbv may be executed only when the OSXSAVE bit is set; without that check, reading XCR0
  // could fault.
  const bool osxsave = (c >> 27) & 1;
  const bool avx = (c >> 28) & 1;
  if (!osxsave || !avx) return f;
  const uint64_t xcr0 = read_xcr0();
  // For example, xcr0 = 0x7 saves the AVX state but not the 0xE0 group, so the AVX2 flags can be
  // set while every AVX-512 flag stays false, whatever CPUID reports.
  const bool ymm_state = (xcr0 & 0x6) == 0x6;
  const bool zmm_state = ymm_state && (xcr0 & 0xE0) == 0xE0;
  if (!ymm_state) return f;
  f.fma = (c >> 12) & 1;
  f.f16c = (c >> 29) & 1;
  // Leaf 7 is read only when the highest basic leaf reaches 7.
  if (__get_cpuid_max(0, nullptr) < 7) return f;
  __cpuid_count(7, 0, a, b, c, d);
  f.avx2 = (b >> 5) & 1;
  if (zmm_state) {
    f.avx512f = (b >> 16) & 1;
    f.avx512bw = (b >> 30) & 1;
    f.avx512vl = (b >> 31) & 1;
    f.avx512fp16 = (d >> 23) & 1;
    f.avx512vbmi = (c >> 1) & 1;
    f.avx512vbmi2 = (c >> 6) & 1;
  }
  return f;
}

const CpuFeatures& cpu() {
  // A function-local static probes once, and its initialisation is thread-safe.
  static const CpuFeatures f = probe_cpu();
  return f;
}

// Names are matched exactly over the whole view: a name with an embedded
// NUL is not its prefix.
int tier_index(std::string_view name) {
  // The position of each name in g_tier_names is its Tier value.
  for (int t = 0; t < static_cast<int>(TIER_COUNT); ++t)
    if (name == g_tier_names[t]) return t;
  return -1;
}

// The tier a name selects ("auto" resolved now); throws for a bad name.
Tier tier_by_name(std::string_view name) {
  ensure_tables();
  if (name == "auto") return resolve_auto();
  const int t = tier_index(name);
  if (t < 0)
    throw std::runtime_error("unknown kavo CPU isa tier: " + std::string(name) +
                             " (want scalar|avx2|avx512|avx512fp16|auto)");
  if (!tier_available(static_cast<Tier>(t)))
    throw std::runtime_error("kavo CPU isa tier unavailable: " +
                             std::string(name));
  return static_cast<Tier>(t);
}

}  // namespace

void init_lut() { std::call_once(g_lut_once, build_lut); }

bool tier_cpu_supported(Tier t) {
  const CpuFeatures& f = cpu();
  switch (t) {
    case TIER_SCALAR: return true;
    case TIER_AVX2: return f.avx2 && f.fma && f.f16c;
    case TIER_AVX512: return f.avx512f && f.avx512vl && f.avx512bw;
    case TIER_AVX512FP16:
      return f.avx512f && f.avx512vl && f.avx512bw && f.avx512fp16;
    default: return false;
  }
}

bool cpu_has_avx512vbmi() {
  const CpuFeatures& f = cpu();
  return f.avx512f && f.avx512bw && f.avx512vbmi && f.avx512vbmi2;
}

bool tier_available(Tier t) {
  ensure_tables();
  // Out-of-range values are rejected before they are used to index g_tier_tables.
  if (t >= TIER_COUNT) return false;
  return g_tier_tables[t] != nullptr && tier_cpu_supported(t);
}

Tier resolve_auto() {
  // The scan runs from the highest tier down to 1. On a CPU with AVX2 but no AVX-512, the tiers 3
  // and 2 fail and AVX2 is returned.
  for (int t = static_cast<int>(TIER_COUNT) - 1; t > 0; --t)
    if (tier_available(static_cast<Tier>(t))) return static_cast<Tier>(t);
  return TIER_SCALAR;
}

bool tier_available_by_name(std::string_view name) {
  // "auto" is not a tier name here, so for "auto" this returns false.
  const int t = tier_index(name);
  return t >= 0 && tier_available(static_cast<Tier>(t));
}

void set_tier_by_name(std::string_view name) {
  // A bad name throws before the store, which leaves the current tier unchanged.
  g_active.store(static_cast<int>(tier_by_name(name)));
}

const Kernels& active() {
  ensure_tables();
  int t = g_active.load();
  if (t >= 0) return *g_tier_tables[t];
  // An empty variable counts as unset. A bad name throws and leaves g_active at -1, so the next
  // call reads the variable again.
  const char* env = std::getenv("KAVO_CPU_ISA");
  const Tier first =
      env != nullptr && env[0] != '\0' ? tier_by_name(env) : resolve_auto();
  // Only from "unset": a tier another thread has set meanwhile stays.
  t = -1;
  g_active.compare_exchange_strong(t, static_cast<int>(first));
  // The value is reloaded so that a caller whose exchange lost returns the tier that won.
  return *g_tier_tables[g_active.load()];
}

void set_decode_variant_by_name(std::string_view name) {
  // An unknown name throws and keeps the previous variant.
  if (name == "auto")
    g_decode_variant.store(DECODE_AUTO);
  else if (name == "arith")
    g_decode_variant.store(DECODE_ARITH);
  else if (name == "lut")
    g_decode_variant.store(DECODE_LUT);
  else
    throw std::runtime_error("unknown decode variant: " + std::string(name) +
                             " (want auto|arith|lut)");
}

const char* active_name() {
  // active() is called for its side effect: it guarantees g_active is no longer -1 before it is
  // used as an index.
  active();
  return g_tier_names[g_active.load()];
}

}  // namespace kavo_cpu
