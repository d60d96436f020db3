// The tensor operations: argument checks, outputs, the split of work over
// threads, and the fused linear layer. Part of libkavo_ops, so no Python.
#include <ATen/Parallel.h>
#include <ATen/core/grad_mode.h>
#include <torch/types.h>
#include <xmmintrin.h>

#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>

#include "kavo_fht_cpu.h"
#include "kavo_ops_cpu.h"
#include "kavo_trellis_cpu.h"

namespace kavo_ops {

using kavo_cpu::active;
using kavo_cpu::init_lut;

// Runs a scope under the default floating-point environment and gives the
// caller's back afterwards (see the floating-point note in
// kavo_trellis_cpu.h). Every thread that computes takes one: the worker
// threads of the parallel loop do not share the calling thread's settings,
// and an unmasked exception could otherwise trap inside a kernel.
class DefaultFpEnv {
 public:
  DefaultFpEnv() : saved_(_mm_getcsr()) { _mm_setcsr(kDefaultCsr); }
  ~DefaultFpEnv() { _mm_setcsr(saved_); }
  DefaultFpEnv(const DefaultFpEnv&) = delete;
  DefaultFpEnv& operator=(const DefaultFpEnv&) = delete;

 private:
  static constexpr unsigned kDefaultCsr = 0x1F80;
  unsigned saved_;
};

bool kernel_supported(int64_t m, int64_t k) {
  return m > 0 && k > 0 && (m & 31) == 0 && (k & 63) == 0;
}

int bits_from_packed(const at::Tensor& packed, bool allow_r1) {
  TORCH_CHECK(packed.dim() == 2,
              "trellis_packed must be 2-D [(m/16)*(k/16), 16*R]");
  const int R = static_cast<int>(packed.size(1) / 16);
  const int lo = allow_r1 ? 1 : 2;
  TORCH_CHECK(R >= lo && R <= 4, "trellis CPU kernel supports R (bits/weight) ",
              lo, "-4, got ", R);
  TORCH_CHECK(packed.size(1) == 16 * static_cast<int64_t>(R),
              "trellis_packed columns must be a multiple of 16");
  return R;
}

// Shape checks shared by every operation that reads packed weights, after R
// is known: the (m, k) contract of the kernels, sizes that fit in 64 bits,
// and the tile count of the tensor.
void check_packed_shape(const at::Tensor& packed, int64_t m, int64_t k) {
  TORCH_CHECK(kernel_supported(m, k),
              "CPU trellis kernel needs m % 32 == 0 and k % 64 == 0, got (", m,
              ", ", k, ")");
  int64_t tiles = 0, elems = 0;
  TORCH_CHECK(!__builtin_mul_overflow(m / 16, k / 16, &tiles) &&
                  !__builtin_mul_overflow(m, k, &elems),
              "CPU trellis kernel: m * k overflows 64 bits, got (", m, ", ", k,
              ")");
  TORCH_CHECK(packed.size(0) == tiles, "trellis_packed rows ", packed.size(0),
              " != (m/16)*(k/16)");
}

const uint16_t* packed_words(const at::Tensor& packed) {
  return reinterpret_cast<const uint16_t*>(packed.data_ptr<int16_t>());
}

bool overlaps(const at::Tensor& a, const at::Tensor& b) {
  const auto* a0 = static_cast<const char*>(a.data_ptr());
  const auto* b0 = static_cast<const char*>(b.data_ptr());
  const auto* a1 = a0 + a.numel() * a.element_size();
  const auto* b1 = b0 + b.numel() * b.element_size();
  return a0 < b1 && b0 < a1;
}

// The decompress operation without the floating-point guard, for callers
// that already hold one.
at::Tensor decompress_packed(at::Tensor packed, int64_t m, int64_t k,
                             bool allow_r1) {
  TORCH_CHECK(packed.device().is_cpu(), "trellis_packed must be a CPU tensor");
  TORCH_CHECK(packed.scalar_type() == at::kShort,
              "trellis_packed must be int16");
  packed = packed.contiguous();
  const int R = bits_from_packed(packed, allow_r1);
  check_packed_shape(packed, m, k);
  init_lut();
  at::Tensor W = torch::empty({m, k}, torch::dtype(torch::kHalf));
  active().decompress(packed_words(packed),
                      reinterpret_cast<uint16_t*>(W.data_ptr<at::Half>()), m, k,
                      R);
  return W;
}

at::Tensor decompress_trellis_3inst_cpu(at::Tensor packed, int64_t m, int64_t k,
                                        bool allow_r1) {
  const DefaultFpEnv fp_env;
  return decompress_packed(packed, m, k, allow_r1);
}

at::Tensor lut_cpu() {
  init_lut();
  at::Tensor t = torch::empty({65536}, torch::dtype(torch::kHalf));
  std::memcpy(t.data_ptr<at::Half>(), kavo_cpu::g_lut16,
              sizeof kavo_cpu::g_lut16);
  return t;
}

void check_out_disjoint(const at::Tensor& out, const at::Tensor& x,
                        const at::Tensor& packed) {
  TORCH_CHECK(!overlaps(out, x) && !overlaps(out, packed),
              "out must not share memory with x or trellis_packed");
}

// An `out` follows the tensor library's rules for out= arguments: autograd
// cannot see through these kernels, so an out that requires a gradient is
// refused while gradients are recorded.
void check_out_grad(const at::Tensor& out, const char* op_name) {
  TORCH_CHECK(!(out.requires_grad() && at::GradMode::is_enabled()), op_name,
              "(): functions with out=... arguments don't support automatic "
              "differentiation, but one of the arguments requires grad.");
}

// What the products do once x is validated (B contiguous float rows of k, or
// of m for the transposed product): check accumulate mode, the packed tensor
// and the output, then split the row blocks (the column groups when
// transposed) over the worker threads, each running `entry` of the active
// tier on its range. Callers hold the floating-point guard.
at::Tensor run_product(kavo_cpu::ProductFn kavo_cpu::Kernels::*entry,
                       const at::Tensor& x, at::Tensor packed, int64_t m,
                       int64_t k, int64_t B, double wscale,
                       const std::optional<at::Tensor>& out_opt, bool accum,
                       at::IntArrayRef new_shape, const char* out_message,
                       const char* op_name) {
  TORCH_CHECK(!accum || out_opt.has_value(),
              "accumulate mode needs the caller's `out` (stage 1 is the "
              "initializer)");
  TORCH_CHECK(packed.device().is_cpu(), "trellis_packed must be a CPU tensor");
  packed = packed.contiguous();
  const int R = bits_from_packed(packed, accum);
  check_packed_shape(packed, m, k);
  init_lut();
  at::Tensor out =
      out_opt.has_value() ? *out_opt : torch::empty(new_shape, torch::kFloat);
  const bool transposed = entry == &kavo_cpu::Kernels::matmul_t;
  const int64_t width = transposed ? k : m;
  TORCH_CHECK(out.is_contiguous() && out.numel() == B * width &&
                  out.scalar_type() == at::kFloat && out.device().is_cpu(),
              out_message);
  const kavo_cpu::ProductFn fn = active().*entry;
  const kavo_cpu::ProductArgs args = {packed_words(packed),
                                      x.data_ptr<float>(),
                                      out.data_ptr<float>(),
                                      B,
                                      m,
                                      k,
                                      R,
                                      static_cast<float>(wscale),
                                      accum};
  check_out_disjoint(out, x, packed);
  check_out_grad(out, op_name);
  // Written in place: a tensor saved for backward and then overwritten here
  // must fail at backward, not give a wrong gradient. Bumped before the
  // write, so that an update autograd refuses (an inference tensor outside
  // inference mode) leaves out as it was.
  out.unsafeGetTensorImpl()->bump_version();
  at::parallel_for(0, width / 32, 1, [&](int64_t r0, int64_t r1) {
    const DefaultFpEnv task_env;
    fn(args, r0, r1);
  });
  return out;
}

void check_batch(int64_t B) {
  TORCH_CHECK(B >= 1 && B <= 8, "fused CPU GEMM handles B <= 8 (got ", B,
              "); larger batches take the dense-transient path");
}

at::Tensor matvec_trellis_3inst_cpu(at::Tensor x, at::Tensor packed, int64_t m,
                                    int64_t k, double wscale,
                                    std::optional<at::Tensor> out_opt,
                                    bool accum) {
  const DefaultFpEnv fp_env;
  TORCH_CHECK(x.device().is_cpu() && x.scalar_type() == at::kFloat,
              "x must be a CPU fp32 tensor");
  TORCH_CHECK(x.numel() == k, "x must have k elements, got ", x.numel());
  x = x.contiguous();
  return run_product(&kavo_cpu::Kernels::matvec, x, packed, m, k, 1, wscale,
                     out_opt, accum, {m},
                     "out must be a contiguous CPU (m,) fp32 tensor",
                     "decode_matvec_trellis_3inst");
}

at::Tensor matmul_trellis_3inst_cpu(at::Tensor x, at::Tensor packed, int64_t m,
                                    int64_t k, double wscale,
                                    std::optional<at::Tensor> out_opt,
                                    bool accum) {
  const DefaultFpEnv fp_env;
  TORCH_CHECK(x.device().is_cpu() && x.scalar_type() == at::kFloat,
              "x must be a CPU fp32 tensor");
  TORCH_CHECK(x.dim() == 2 && x.size(1) == k, "x must be (B, k)");
  const int64_t B = x.size(0);
  check_batch(B);
  x = x.contiguous();
  return run_product(&kavo_cpu::Kernels::matmul, x, packed, m, k, B, wscale,
                     out_opt, accum, {B, m},
                     "out must be a contiguous CPU (B, m) fp32 tensor",
                     "decode_matmul_trellis_3inst");
}

void check_batch_t(int64_t B) {
  TORCH_CHECK(B >= 1 && B <= 8,
              "transposed CPU product handles 1 <= B <= 8 (got ", B, ")");
}

at::Tensor matmul_t_trellis_3inst_cpu(at::Tensor g, at::Tensor packed,
                                      int64_t m, int64_t k, double wscale,
                                      std::optional<at::Tensor> out_opt,
                                      bool accum) {
  const DefaultFpEnv fp_env;
  TORCH_CHECK(g.device().is_cpu() && g.scalar_type() == at::kFloat,
              "g must be a CPU fp32 tensor");
  TORCH_CHECK(g.dim() == 2 && g.size(1) == m, "g must be (B, m)");
  const int64_t B = g.size(0);
  check_batch_t(B);
  g = g.contiguous();
  return run_product(&kavo_cpu::Kernels::matmul_t, g, packed, m, k, B, wscale,
                     out_opt, accum, {B, k},
                     "out must be a contiguous CPU (B, k) fp32 tensor",
                     "decode_matmul_t_trellis_3inst");
}

// Block tables index into rows: every block must be a power of two that lies
// inside a row of n elements. A block with bs <= 0 is a no-op.
void check_block_table(const at::Tensor& meta, int64_t n, const char* what) {
  const int* t = meta.data_ptr<int>();
  const kavo_cpu::BlockCheck c =
      kavo_cpu::check_block_table(t, meta.size(0), n);
  const int64_t offset = c.block < 0 ? 0 : t[4 * c.block];
  const int64_t bs = c.block < 0 ? 0 : t[4 * c.block + 1];
  TORCH_CHECK(c.fault != kavo_cpu::BLOCK_NOT_POW2, what, " block ", c.block,
              ": bs ", bs, " is not a power of two");
  TORCH_CHECK(c.fault != kavo_cpu::BLOCK_NEG_OFFSET, what, " block ", c.block,
              ": offset ", offset, " is negative");
  TORCH_CHECK(c.fault != kavo_cpu::BLOCK_PAST_END, what, " block ", c.block,
              ": offset ", offset, " + bs ", bs, " exceeds the row length ", n);
}

bool is_block_table(const at::Tensor& meta) {
  return meta.scalar_type() == at::kInt && meta.dim() == 2 &&
         meta.size(1) == 4 && meta.device().is_cpu();
}

at::Tensor blockdiag_fht_cpu(at::Tensor x, at::Tensor meta) {
  const DefaultFpEnv fp_env;
  TORCH_CHECK(x.device().is_cpu() && x.scalar_type() == at::kFloat,
              "x must be a CPU fp32 tensor");
  TORCH_CHECK(x.dim() == 2, "x must be (rows, n)");
  TORCH_CHECK(is_block_table(meta),
              "meta must be CPU int32 (nblocks, 4) {offset, bs, log_bs, pad}");
  at::Tensor mc = meta.contiguous();
  check_block_table(mc, x.size(1), "meta");
  at::Tensor out = x.contiguous().clone();
  kavo_cpu::blockdiag_fht_rows(out.data_ptr<float>(), out.size(0), out.size(1),
                               mc.data_ptr<int>(), mc.size(0));
  return out;
}

int64_t cpu_batch_max() {
  static const int64_t limit = [] {
    const char* s = std::getenv("KAVO_TRELLIS_CPU_BATCH_MAX");
    if (s == nullptr) return int64_t{8};
    const long long v = std::strtoll(s, nullptr, 10);
    return v < 1 ? int64_t{1} : static_cast<int64_t>(v);
  }();
  return limit;
}

at::Tensor checked_table(const at::Tensor& meta, int64_t n, const char* what) {
  TORCH_CHECK(is_block_table(meta), what,
              " must be CPU int32 (nblocks, 4) {offset, bs, log_bs, pad}");
  at::Tensor mc = meta.contiguous();
  check_block_table(mc, n, what);
  return mc;
}

at::Tensor fused_linear_impl(at::Tensor x2d, at::Tensor sv, at::Tensor su,
                             at::Tensor packed,
                             std::optional<at::Tensor> packed2, double inv_rs2,
                             at::Tensor meta_n, at::Tensor meta_m,
                             double wscale, int64_t in_features,
                             int64_t out_features, int64_t n_pad,
                             int64_t m_pad) {
  const DefaultFpEnv fp_env;
  TORCH_CHECK(x2d.device().is_cpu() && x2d.dim() == 2,
              "x must be a CPU (B, in) tensor");
  TORCH_CHECK(out_features == m_pad && in_features == n_pad,
              "trellis layers are unpadded; got n_pad ", n_pad, " != in ",
              in_features, " or m_pad ", m_pad, " != out ", out_features);
  TORCH_CHECK(sv.numel() == n_pad && su.numel() == m_pad,
              "sv/su size mismatch");
  const bool has_s2 = packed2.has_value() && packed2->numel() > 0;
  TORCH_CHECK(has_s2 == (inv_rs2 != 0.0),
              "trellis RVQ stage 2 is half-configured: packed2 is ",
              has_s2 ? "present" : "absent",
              " but inv_resid_scale2 = ", inv_rs2,
              ". Refusing rather than silently decoding stage 1 only.");
  TORCH_CHECK(sv.device().is_cpu() && su.device().is_cpu(),
              "sv and su must be CPU tensors");
  const at::Tensor mn = checked_table(meta_n, n_pad, "blocks_n_meta");
  const at::Tensor mm = checked_table(meta_m, m_pad, "blocks_m_meta");
  init_lut();
  const int64_t B = x2d.size(0);
  // sv is flattened so that broadcasting can only widen x2d's columns.
  at::Tensor xr =
      (x2d.to(at::kFloat) * sv.reshape({n_pad}).to(at::kFloat)).contiguous();
  TORCH_CHECK(xr.dim() == 2 && xr.size(0) == B && xr.size(1) == n_pad,
              "x must be (B, in) with in = n_pad");
  kavo_cpu::blockdiag_fht_rows(xr.data_ptr<float>(), B, n_pad,
                               mn.data_ptr<int>(), mn.size(0));
  at::Tensor y;
  if (B <= cpu_batch_max()) {
    // One row takes the matrix-vector kernel, which gives the same bits.
    const auto entry =
        B == 1 ? &kavo_cpu::Kernels::matvec : &kavo_cpu::Kernels::matmul;
    if (B != 1) check_batch(B);
    const char* out_message = "out must be a contiguous CPU (B, m) fp32 tensor";
    const char* op_name = has_s2 ? "fused_linear_trellis_3inst_rvq2"
                                 : "fused_linear_trellis_3inst";
    y = run_product(entry, xr, packed, m_pad, n_pad, B, wscale, std::nullopt,
                    false, {B, m_pad}, out_message, op_name);
    if (has_s2)
      run_product(entry, xr, *packed2, m_pad, n_pad, B, wscale * inv_rs2, y,
                  true, {B, m_pad}, out_message, op_name);
  } else {
    at::Tensor W =
        decompress_packed(packed, m_pad, n_pad, false).to(at::kFloat);
    if (has_s2) {
      at::Tensor W2 = decompress_packed(*packed2, m_pad, n_pad, true);
      W.add_(W2.to(at::kFloat), inv_rs2);
    }
    y = xr.matmul(W.t()).mul_(static_cast<float>(wscale)).contiguous();
  }
  kavo_cpu::blockdiag_fht_rows(y.data_ptr<float>(), B, m_pad,
                               mm.data_ptr<int>(), mm.size(0));
  y.mul_(su.reshape({m_pad}).to(at::kFloat));
  return y;
}

at::Tensor fused_linear_trellis_3inst_cpu(at::Tensor x2d, at::Tensor sv,
                                          at::Tensor su, at::Tensor packed,
                                          at::Tensor meta_n, at::Tensor meta_m,
                                          double wscale, int64_t in_features,
                                          int64_t out_features, int64_t n_pad,
                                          int64_t m_pad) {
  return fused_linear_impl(x2d, sv, su, packed, std::nullopt, 0.0, meta_n,
                           meta_m, wscale, in_features, out_features, n_pad,
                           m_pad);
}

at::Tensor fused_linear_trellis_3inst_rvq2_cpu(
    at::Tensor x2d, at::Tensor sv, at::Tensor su, at::Tensor packed,
    at::Tensor packed2, at::Tensor meta_n, at::Tensor meta_m, double wscale,
    double inv_resid_scale2, int64_t in_features, int64_t out_features,
    int64_t n_pad, int64_t m_pad) {
  return fused_linear_impl(x2d, sv, su, packed, packed2, inv_resid_scale2,
                           meta_n, meta_m, wscale, in_features, out_features,
                           n_pad, m_pad);
}

bool isa_available(const std::string& name) {
  return kavo_cpu::tier_available_by_name(name);
}

void set_isa(const std::string& name) { kavo_cpu::set_tier_by_name(name); }

void set_decode_variant(const std::string& variant) {
  kavo_cpu::set_decode_variant_by_name(variant);
}

}  // namespace kavo_ops
