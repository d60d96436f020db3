// Registers the operations with the tensor library's dispatcher as
// torch.ops.kavo.<name>: the Python names without the kavo_ prefix and the
// _cpu suffix, with the same argument names and defaults. The CPU kernels are
// the operations themselves; the Meta kernels compute only the result's shape
// and dtype, and raise what the operations raise for every fault that shapes
// and dtypes alone reveal (contents, such as block tables, need data).
#include <ATen/ATen.h>
#include <torch/library.h>

#include <optional>
#include <string>

#include "kavo_ops_cpu.h"
#include "kavo_trellis_cpu.h"

namespace kavo_ops {
namespace {

std::optional<at::Tensor> to_std(const c10::optional<at::Tensor>& t) {
  if (t.has_value()) return *t;
  return std::nullopt;
}

// Through the dispatcher the autograd keys fall through to these kernels,
// and the operations' internal tensor arithmetic must not record a graph
// that would claim a gradient the raw kernels never computed.
at::Tensor decompress_cpu(const at::Tensor& packed, int64_t m, int64_t k,
                          bool allow_r1) {
  const at::NoGradGuard no_grad;
  return decompress_trellis_3inst_cpu(packed, m, k, allow_r1);
}

// The products take no guard: they do no tensor arithmetic that could
// record a graph (their result is `out` or a fresh tensor), and their check
// of `out` needs the caller's grad mode.
at::Tensor matvec_cpu(const at::Tensor& x, const at::Tensor& packed, int64_t m,
                      int64_t k, double wscale,
                      const c10::optional<at::Tensor>& out, bool accum) {
  return matvec_trellis_3inst_cpu(x, packed, m, k, wscale, to_std(out), accum);
}

at::Tensor matmul_cpu(const at::Tensor& x, const at::Tensor& packed, int64_t m,
                      int64_t k, double wscale,
                      const c10::optional<at::Tensor>& out, bool accum) {
  return matmul_trellis_3inst_cpu(x, packed, m, k, wscale, to_std(out), accum);
}

at::Tensor matmul_t_cpu(const at::Tensor& g, const at::Tensor& packed,
                        int64_t m, int64_t k, double wscale,
                        const c10::optional<at::Tensor>& out, bool accum) {
  return matmul_t_trellis_3inst_cpu(g, packed, m, k, wscale, to_std(out),
                                    accum);
}

at::Tensor fht_cpu(const at::Tensor& x, const at::Tensor& meta) {
  const at::NoGradGuard no_grad;
  return blockdiag_fht_cpu(x, meta);
}

at::Tensor fused_cpu(const at::Tensor& x, const at::Tensor& sv,
                     const at::Tensor& su, const at::Tensor& packed,
                     const at::Tensor& meta_n, const at::Tensor& meta_m,
                     double wscale, int64_t in_features, int64_t out_features,
                     int64_t n_pad, int64_t m_pad) {
  const at::NoGradGuard no_grad;
  return fused_linear_trellis_3inst_cpu(x, sv, su, packed, meta_n, meta_m,
                                        wscale, in_features, out_features,
                                        n_pad, m_pad);
}

at::Tensor fused_rvq2_cpu(const at::Tensor& x, const at::Tensor& sv,
                          const at::Tensor& su, const at::Tensor& packed,
                          const at::Tensor& packed2, const at::Tensor& meta_n,
                          const at::Tensor& meta_m, double wscale,
                          double inv_resid_scale2, int64_t in_features,
                          int64_t out_features, int64_t n_pad, int64_t m_pad) {
  const at::NoGradGuard no_grad;
  return fused_linear_trellis_3inst_rvq2_cpu(
      x, sv, su, packed, packed2, meta_n, meta_m, wscale, inv_resid_scale2,
      in_features, out_features, n_pad, m_pad);
}

// ---- Meta kernels: the operations' checks, in their order, minus those
// that need a CPU tensor or its data.

void check_fp32(const at::Tensor& x) {
  TORCH_CHECK(x.scalar_type() == at::kFloat, "x must be a CPU fp32 tensor");
}

// The packed tensor of a product or a decompress: R from its columns, then
// the (m, k) contract and the tile count.
void check_packed_meta(const at::Tensor& packed, int64_t m, int64_t k,
                       bool allow_r1) {
  bits_from_packed(packed, allow_r1);
  check_packed_shape(packed, m, k);
}

at::Tensor decompress_meta(const at::Tensor& packed, int64_t m, int64_t k,
                           bool allow_r1) {
  TORCH_CHECK(packed.scalar_type() == at::kShort,
              "trellis_packed must be int16");
  check_packed_meta(packed, m, k, allow_r1);
  return at::empty({m, k}, packed.options().dtype(at::kHalf));
}

// `width` is the length of an output row: m, or k for the transposed product.
at::Tensor product_meta(const at::Tensor& x, const at::Tensor& packed,
                        int64_t m, int64_t k, int64_t B, int64_t width,
                        const c10::optional<at::Tensor>& out, bool accum,
                        at::IntArrayRef shape, const char* out_message,
                        const char* op_name) {
  TORCH_CHECK(!accum || out.has_value(),
              "accumulate mode needs the caller's `out` (stage 1 is the "
              "initializer)");
  check_packed_meta(packed, m, k, accum);
  if (!out.has_value()) return at::empty(shape, x.options());
  TORCH_CHECK(out->is_contiguous() && out->numel() == B * width &&
                  out->scalar_type() == at::kFloat,
              out_message);
  check_out_grad(*out, op_name);
  out->unsafeGetTensorImpl()->bump_version();
  return *out;
}

at::Tensor matvec_meta(const at::Tensor& x, const at::Tensor& packed, int64_t m,
                       int64_t k, double, const c10::optional<at::Tensor>& out,
                       bool accum) {
  check_fp32(x);
  TORCH_CHECK(x.numel() == k, "x must have k elements, got ", x.numel());
  return product_meta(x, packed, m, k, 1, m, out, accum, {m},
                      "out must be a contiguous CPU (m,) fp32 tensor",
                      "decode_matvec_trellis_3inst");
}

// The batched products' row checks, as batched_product makes them.
at::Tensor batched_meta(const char* name, const char* dim,
                        const at::Tensor& rows, int64_t width,
                        void (*check_b)(int64_t), const at::Tensor& packed,
                        int64_t m, int64_t k,
                        const c10::optional<at::Tensor>& out, bool accum,
                        int64_t out_width, const char* out_message,
                        const char* op_name) {
  TORCH_CHECK(rows.scalar_type() == at::kFloat, name,
              " must be a CPU fp32 tensor");
  TORCH_CHECK(rows.dim() == 2 && rows.size(1) == width, name, " must be (B, ",
              dim, ")");
  const int64_t B = rows.size(0);
  check_b(B);
  return product_meta(rows, packed, m, k, B, out_width, out, accum,
                      {B, out_width}, out_message, op_name);
}

at::Tensor matmul_meta(const at::Tensor& x, const at::Tensor& packed, int64_t m,
                       int64_t k, double, const c10::optional<at::Tensor>& out,
                       bool accum) {
  return batched_meta("x", "k", x, k, check_batch, packed, m, k, out, accum, m,
                      "out must be a contiguous CPU (B, m) fp32 tensor",
                      "decode_matmul_trellis_3inst");
}

at::Tensor matmul_t_meta(const at::Tensor& g, const at::Tensor& packed,
                         int64_t m, int64_t k, double,
                         const c10::optional<at::Tensor>& out, bool accum) {
  return batched_meta("g", "m", g, m, check_batch_t, packed, m, k, out, accum,
                      k, "out must be a contiguous CPU (B, k) fp32 tensor",
                      "decode_matmul_t_trellis_3inst");
}

bool is_table_shape(const at::Tensor& meta) {
  return meta.scalar_type() == at::kInt && meta.dim() == 2 && meta.size(1) == 4;
}

at::Tensor fht_meta(const at::Tensor& x, const at::Tensor& meta) {
  check_fp32(x);
  TORCH_CHECK(x.dim() == 2, "x must be (rows, n)");
  TORCH_CHECK(is_table_shape(meta),
              "meta must be CPU int32 (nblocks, 4) {offset, bs, log_bs, pad}");
  return at::empty(x.sizes(), x.options());
}

at::Tensor fused_meta(const at::Tensor& x, const at::Tensor& sv,
                      const at::Tensor& su, const at::Tensor& packed,
                      const c10::optional<at::Tensor>& packed2, double inv_rs2,
                      const at::Tensor& meta_n, const at::Tensor& meta_m,
                      int64_t in_features, int64_t out_features, int64_t n_pad,
                      int64_t m_pad) {
  TORCH_CHECK(x.dim() == 2, "x must be a CPU (B, in) tensor");
  const bool has_s2 =
      check_layer_config(sv, su, packed2 ? &*packed2 : nullptr, inv_rs2,
                         in_features, out_features, n_pad, m_pad);
  for (const auto& [t, what] : {std::pair{&meta_n, "blocks_n_meta"},
                                std::pair{&meta_m, "blocks_m_meta"}})
    TORCH_CHECK(is_table_shape(*t), what,
                " must be CPU int32 (nblocks, 4) {offset, bs, log_bs, pad}");
  // The same broadcast as the operation, so that x's columns fail alike.
  const at::Tensor xr = x.to(at::kFloat) * sv.reshape({n_pad}).to(at::kFloat);
  const int64_t B = x.size(0);
  TORCH_CHECK(xr.dim() == 2 && xr.size(0) == B && xr.size(1) == n_pad,
              "x must be (B, in) with in = n_pad");
  check_packed_meta(packed, m_pad, n_pad, false);
  if (has_s2) check_packed_meta(*packed2, m_pad, n_pad, true);
  return at::empty({B, m_pad}, x.options().dtype(at::kFloat));
}

}  // namespace
}  // namespace kavo_ops

TORCH_LIBRARY(kavo, m) {
  // Control functions take no tensor, so one kernel serves every backend.
  // Those that read or change process state (the tier) are kept from being
  // merged or optimised away.
  const auto effectful = c10::AliasAnalysisKind::CONSERVATIVE;
  m.def(
      "decompress_trellis_3inst(Tensor trellis_packed, int m, int k, "
      "bool allow_r1=False) -> Tensor");
  m.def("trellis_3inst_lut() -> Tensor", &kavo_ops::lut_cpu);
  m.def("trellis_cpu_kernel_supported(int m, int k) -> bool",
        &kavo_ops::kernel_supported);
  m.def(torch::schema("cpu_active_isa() -> str", effectful),
        [] { return std::string(kavo_cpu::active_name()); });
  m.def(torch::schema("cpu_isa_available(str name) -> bool", effectful),
        [](std::string name) { return kavo_ops::isa_available(name); });
  m.def(torch::schema("cpu_set_isa(str name) -> ()", effectful),
        [](std::string name) { kavo_ops::set_isa(name); });
  m.def(
      "decode_matvec_trellis_3inst(Tensor x, Tensor trellis_packed, int m, "
      "int k, float wscale=1.0, Tensor(a!)? out=None, bool accum=False) "
      "-> Tensor");
  m.def("blockdiag_fht(Tensor x, Tensor meta) -> Tensor");
  m.def(
      "decode_matmul_trellis_3inst(Tensor x, Tensor trellis_packed, int m, "
      "int k, float wscale=1.0, Tensor(a!)? out=None, bool accum=False) "
      "-> Tensor");
  m.def(
      "fused_linear_trellis_3inst(Tensor x, Tensor sv, Tensor su, "
      "Tensor trellis_packed, Tensor blocks_n_meta, Tensor blocks_m_meta, "
      "float wscale, int in_features, int out_features, int n_pad, "
      "int m_pad) -> Tensor");
  m.def(
      "fused_linear_trellis_3inst_rvq2(Tensor x, Tensor sv, Tensor su, "
      "Tensor trellis_packed, Tensor trellis_packed2, Tensor blocks_n_meta, "
      "Tensor blocks_m_meta, float wscale, float inv_resid_scale2, "
      "int in_features, int out_features, int n_pad, int m_pad) -> Tensor");
  m.def(torch::schema("cpu_set_decode_variant(str variant) -> ()", effectful),
        [](std::string variant) { kavo_ops::set_decode_variant(variant); });
  // Not in the Python module: wscale * g W from packed W, for g of 1 to 8
  // rows (the layer's input gradient).
  m.def(
      "decode_matmul_t_trellis_3inst(Tensor g, Tensor trellis_packed, int m, "
      "int k, float wscale=1.0, Tensor(a!)? out=None, bool accum=False) "
      "-> Tensor");
}

TORCH_LIBRARY_IMPL(kavo, CPU, m) {
  m.impl("decompress_trellis_3inst", &kavo_ops::decompress_cpu);
  m.impl("decode_matvec_trellis_3inst", &kavo_ops::matvec_cpu);
  m.impl("blockdiag_fht", &kavo_ops::fht_cpu);
  m.impl("decode_matmul_trellis_3inst", &kavo_ops::matmul_cpu);
  m.impl("fused_linear_trellis_3inst", &kavo_ops::fused_cpu);
  m.impl("fused_linear_trellis_3inst_rvq2", &kavo_ops::fused_rvq2_cpu);
  m.impl("decode_matmul_t_trellis_3inst", &kavo_ops::matmul_t_cpu);
}

TORCH_LIBRARY_IMPL(kavo, Meta, m) {
  m.impl("decompress_trellis_3inst", &kavo_ops::decompress_meta);
  m.impl("decode_matvec_trellis_3inst", &kavo_ops::matvec_meta);
  m.impl("blockdiag_fht", &kavo_ops::fht_meta);
  m.impl("decode_matmul_trellis_3inst", &kavo_ops::matmul_meta);
  m.impl("decode_matmul_t_trellis_3inst", &kavo_ops::matmul_t_meta);
  m.impl("fused_linear_trellis_3inst",
         [](const at::Tensor& x, const at::Tensor& sv, const at::Tensor& su,
            const at::Tensor& packed, const at::Tensor& meta_n,
            const at::Tensor& meta_m, double, int64_t in_features,
            int64_t out_features, int64_t n_pad, int64_t m_pad) {
           return kavo_ops::fused_meta(x, sv, su, packed, c10::nullopt, 0.0,
                                       meta_n, meta_m, in_features,
                                       out_features, n_pad, m_pad);
         });
  m.impl("fused_linear_trellis_3inst_rvq2",
         [](const at::Tensor& x, const at::Tensor& sv, const at::Tensor& su,
            const at::Tensor& packed, const at::Tensor& packed2,
            const at::Tensor& meta_n, const at::Tensor& meta_m, double,
            double inv_resid_scale2, int64_t in_features, int64_t out_features,
            int64_t n_pad, int64_t m_pad) {
           return kavo_ops::fused_meta(x, sv, su, packed, packed2,
                                       inv_resid_scale2, meta_n, meta_m,
                                       in_features, out_features, n_pad, m_pad);
         });
}

// The tensor library leaves autograd on Meta tensors without a fallback;
// like on the CPU, these operations record no gradient there.
TORCH_LIBRARY_IMPL(kavo, AutogradMeta, m) {
  for (const char* name :
       {"decompress_trellis_3inst", "decode_matvec_trellis_3inst",
        "blockdiag_fht", "decode_matmul_trellis_3inst",
        "fused_linear_trellis_3inst", "fused_linear_trellis_3inst_rvq2",
        "decode_matmul_t_trellis_3inst"})
    m.impl(name, torch::CppFunction::makeFallthrough());
}
