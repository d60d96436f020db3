// The tensor operations of libkavo_ops (defined in kavo_bindings_cpu.cpp):
// what the Python module and the dispatcher registrations call. Needs the
// tensor library only, never Python.
#pragma once

#include <ATen/core/Tensor.h>

#include <cstdint>
#include <optional>
#include <string>

namespace kavo_ops {

// The operations, one per registered function.
at::Tensor decompress_trellis_3inst_cpu(at::Tensor packed, int64_t m, int64_t k,
                                        bool allow_r1);
at::Tensor lut_cpu();
bool kernel_supported(int64_t m, int64_t k);
bool isa_available(const std::string& name);
void set_isa(const std::string& name);
at::Tensor matvec_trellis_3inst_cpu(at::Tensor x, at::Tensor packed, int64_t m,
                                    int64_t k, double wscale,
                                    std::optional<at::Tensor> out_opt,
                                    bool accum);
at::Tensor blockdiag_fht_cpu(at::Tensor x, at::Tensor meta);
at::Tensor matmul_trellis_3inst_cpu(at::Tensor x, at::Tensor packed, int64_t m,
                                    int64_t k, double wscale,
                                    std::optional<at::Tensor> out_opt,
                                    bool accum);
at::Tensor fused_linear_trellis_3inst_cpu(at::Tensor x2d, at::Tensor sv,
                                          at::Tensor su, at::Tensor packed,
                                          at::Tensor meta_n, at::Tensor meta_m,
                                          double wscale, int64_t in_features,
                                          int64_t out_features, int64_t n_pad,
                                          int64_t m_pad);
at::Tensor fused_linear_trellis_3inst_rvq2_cpu(
    at::Tensor x2d, at::Tensor sv, at::Tensor su, at::Tensor packed,
    at::Tensor packed2, at::Tensor meta_n, at::Tensor meta_m, double wscale,
    double inv_resid_scale2, int64_t in_features, int64_t out_features,
    int64_t n_pad, int64_t m_pad);
void set_decode_variant(const std::string& variant);
// Registered with the dispatcher only (the backward's product): g (B, m),
// B >= 1, gives wscale * g W, (B, k).
at::Tensor matmul_t_trellis_3inst_cpu(at::Tensor g, at::Tensor packed,
                                      int64_t m, int64_t k, double wscale,
                                      std::optional<at::Tensor> out_opt,
                                      bool accum);

// Checks that look at shapes only, shared with the shape-only (Meta)
// implementations so that both raise the same messages.
int bits_from_packed(const at::Tensor& packed, bool allow_r1);
void check_packed_shape(const at::Tensor& packed, int64_t m, int64_t k);
void check_batch(int64_t B);
// The layer's checks that follow x's, in its order: unpadded widths, sign
// vector sizes, and a second stage configured on both sides or neither.
// Returns whether the layer has a second stage (packed2 may be null).
bool check_layer_config(const at::Tensor& sv, const at::Tensor& su,
                        const at::Tensor* packed2, double inv_rs2,
                        int64_t in_features, int64_t out_features,
                        int64_t n_pad, int64_t m_pad);
void check_batch_t(int64_t B);
void check_out_grad(const at::Tensor& out, const char* op_name);

}  // namespace kavo_ops
