"""The trellis layer as a differentiable function of its input.

The layer is linear in x:  y = A x  with  A = su H_m (wscale W) H_n sv,
W = W1 + inv_resid_scale2 * W2, so  dL/dx = A^T dL/dy = sv H_n^T (wscale W^T)
H_m^T (su dL/dy). A block-diagonal normalised Hadamard transform is a product
of per-block symmetric orthogonal factors applied in table order; its
transpose applies the same factors in reverse order, which is the same
transform whenever the blocks do not overlap.
"""

import torch
from torch.autograd.function import once_differentiable

from . import _C_cpu


def _layer_forward(x2d, sv, su, packed, packed2, meta_n, meta_m, wscale, inv_rs2, n, m):
    """The native layer on (B, n) rows: float32 (B, m), no graph."""
    if packed2.numel():
        return _C_cpu.kavo_fused_linear_trellis_3inst_rvq2_cpu(
            x2d, sv, su, packed, packed2, meta_n, meta_m, wscale, inv_rs2, n, m, n, m)
    return _C_cpu.kavo_fused_linear_trellis_3inst_cpu(
        x2d, sv, su, packed, meta_n, meta_m, wscale, n, m, n, m)


def _packed_t_product(g, packed, m, k, wscale, out=None):
    """wscale * g @ W: the transposed product of the m x k matrix W held in
    `packed` (R 1..4; R = 1 only when adding into `out`) with the float32
    rows g (B, m). Returns float32 (B, k), or adds into `out` and returns it.

    Up to eight rows decode W tile by tile into the product; more rows
    decode it a panel at a time, never whole."""
    return torch.ops.kavo.decode_matmul_t_trellis_3inst(
        g, packed, m, k, wscale, out, out is not None)


def _transform_t(rows, meta):
    """Transpose of the block-diagonal transform of `meta` on float32 rows."""
    return _C_cpu.kavo_blockdiag_fht_cpu(rows, meta.flip(0))


class TrellisLinearFn(torch.autograd.Function):
    """Forward: the native layer. Backward: the input gradient only; the
    layer's tensors are constants."""

    @staticmethod
    def forward(ctx, x2d, sv, su, packed, packed2, meta_n, meta_m, wscale, inv_rs2, n, m):
        ctx.save_for_backward(sv, su, packed, packed2, meta_n, meta_m)
        ctx.consts = (wscale, inv_rs2, n, m, x2d.dtype)
        return _layer_forward(x2d, sv, su, packed, packed2, meta_n, meta_m, wscale,
                              inv_rs2, n, m)

    @staticmethod
    @once_differentiable
    def backward(ctx, gy):
        sv, su, packed, packed2, meta_n, meta_m = ctx.saved_tensors
        wscale, inv_rs2, n, m, dtype = ctx.consts
        g = _transform_t(gy.to(torch.float32) * su.to(torch.float32), meta_m)
        gx = _packed_t_product(g, packed, m, n, wscale)
        if packed2.numel():
            _packed_t_product(g, packed2, m, n, wscale * inv_rs2, out=gx)
        gx = _transform_t(gx, meta_n).mul_(sv.to(torch.float32))
        return (gx.to(dtype),) + (None,) * 10
