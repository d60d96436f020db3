"""Quantization: dense weights to trellis-packed layers.

trellis_encode   matches a weight matrix as given (no scale, no rotation)
quantize_linear  an nn.Linear (or a weight) to a TrellisLinear
quantize_model   every supported nn.Linear of a model

The layer computes y = su * H_m(wscale * (W1 + inv_resid_scale2 * W2) H_n(sv * x)),
with H the orthonormal (symmetric, self-inverse) block-diagonal Hadamard
transforms. So a dense weight W is matched by encoding the rotated weight
H_m diag(su) W diag(sv) H_n divided by the scale.
"""

import math
import numbers

import torch

from . import _C_cpu, _C_quant
from .layer import TrellisLinear, hadamard_block_table

__all__ = ["trellis_encode", "quantize_linear", "quantize_model"]

# Groups of 32 rows encoded per native call: the unit of progress reports.
_ROWS_PER_CALL = 256
# Multipliers of the weight RMS tried as encoding scales, refined around the
# best; the error is measured on a sample of tiles after a least-squares fit.
_SCALE_GRID = (0.55, 0.7, 0.85, 1.0)
_SAMPLE_TILES = 256


def _check_bits(name, bits, lo):
    if isinstance(bits, bool) or not isinstance(bits, numbers.Integral):
        raise TypeError(f"{name} must be an int, got {type(bits).__name__}")
    if not lo <= bits <= 4:
        raise ValueError(f"{name} must be {lo} to 4, got {bits}")
    return int(bits)


def _check_weight(weights, name="weights"):
    if not isinstance(weights, torch.Tensor):
        raise TypeError(f"{name} must be a torch.Tensor, got {type(weights).__name__}")
    if not weights.dtype.is_floating_point:
        raise TypeError(f"{name} must have a floating dtype, got {weights.dtype}")
    if weights.device.type != "cpu":
        raise ValueError(f"{name} must be on the CPU, got device {weights.device}")
    if weights.dim() != 2:
        raise ValueError(f"{name} must be 2-D (m, k), got shape {tuple(weights.shape)}")
    m, k = weights.shape
    if not _C_cpu.kavo_trellis_cpu_kernel_supported(m, k):
        raise ValueError(
            f"{name}: the kernels need m % 32 == 0 and k % 64 == 0 (both > 0), "
            f"got ({m}, {k})")
    w = weights.detach()
    if not torch.isfinite(w).all():
        raise ValueError(f"{name} must be finite (found NaN or infinity)")
    return w


def _encode(w, bits, tick=None):
    """Packed tensor and per-tile squared errors of a checked float weight."""
    w = w.to(torch.float32).contiguous()
    m, k = w.shape
    isa = _C_cpu.kavo_cpu_active_isa()
    packed, errs = [], []
    for r0 in range(0, m, _ROWS_PER_CALL):
        part = w[r0:r0 + _ROWS_PER_CALL]
        p, e = _C_quant.kavo_trellis_encode_cpu(part, bits, isa)
        packed.append(p)
        errs.append(e)
        if tick is not None:
            tick(part.numel())
    return torch.cat(packed), torch.cat(errs)


def trellis_encode(weights, bits, *, progress=False):
    """Packs an (m, k) float weight at `bits` (1 to 4) bits per weight.

    Returns the int16 tensor ((m/16)*(k/16), 16*bits) whose decoded values
    are, tile by tile, the ring of trellis states nearest to `weights` in
    squared error (a two-pass tail-biting Viterbi search). The weights are
    matched as given; values beyond the codebook's range (about +-4) only
    pull toward its ends."""
    bits = _check_bits("bits", bits, 1)
    w = _check_weight(weights)
    with _progress(progress, w.numel(), "encode") as bar:
        return _encode(w, bits, bar.update if bar is not None else None)[0]


class _progress:
    def __init__(self, enabled, total, desc):
        self.enabled, self.total, self.desc, self.bar = enabled, total, desc, None

    def __enter__(self):
        if self.enabled:
            from tqdm import tqdm
            self.bar = tqdm(total=self.total, desc=self.desc, unit="w",
                            unit_scale=True, leave=False)
        return self.bar

    def __exit__(self, *exc):
        if self.bar is not None:
            self.bar.close()
        return False


def _fht_rows64(x, table):
    """Block-diagonal orthonormal Hadamard transform of the rows of a float64
    matrix (the layer's transform, in double precision)."""
    x = x.clone()
    for off, bs, _, _ in table.tolist():
        seg = x[:, off:off + bs]
        h = 1
        while h < bs:
            v = seg.reshape(x.shape[0], bs // (2 * h), 2, h)
            a, b = v[:, :, 0, :].clone(), v[:, :, 1, :].clone()
            v[:, :, 0, :] = a + b
            v[:, :, 1, :] = a - b
            h *= 2
        x[:, off:off + bs] = seg / math.sqrt(bs)
    return x


def _dense(packed, m, k):
    return _C_cpu.kavo_decompress_trellis_3inst_cpu(packed, m, k, allow_r1=True).double()


def _fit_scale(target, bits):
    """Encoding scale for `target` (float64): the RMS times the grid
    multiplier whose least-squares-refitted error is smallest on a sample of
    whole tile groups."""
    m, k = target.shape
    rms = float(target.pow(2).mean().sqrt())
    if rms == 0.0:
        return 1.0
    rows = min(m, max(32, (_SAMPLE_TILES * 256 // k) // 32 * 32))
    sample = target[:rows]

    def err(c):
        p, _ = _encode(sample / (rms * c), bits)
        q = _dense(p, rows, k)
        a = float((sample * q).sum() / (q * q).sum())
        return float((sample - a * q).pow(2).sum())

    tried = {c: err(c) for c in _SCALE_GRID}
    best = min(tried, key=tried.get)
    for c in (best * 0.92, best * 1.08):
        tried[c] = err(c)
    return rms * min(tried, key=tried.get)


def _rademacher(n, gen):
    return torch.randint(0, 2, (n,), generator=gen).to(torch.float32) * 2 - 1


def _quantize_weight(w, bits, residual_bits, seed, tick):
    """(packed, sv, su, wscale, packed2, inv_rs2) for a checked weight."""
    m, k = w.shape
    gen = torch.Generator().manual_seed(int(seed))
    sv, su = _rademacher(k, gen), _rademacher(m, gen)
    tn, tm = hadamard_block_table(k), hadamard_block_table(m)
    w64 = w.to(torch.float64)
    rot = _fht_rows64(w64 * sv.double(), tn)          # W diag(sv) H_n
    rot = _fht_rows64(rot.t().contiguous() * su.double(), tm).t().contiguous()
    if not torch.isfinite(rot).all():
        raise ValueError("weight too large: its rotation overflows")

    s1 = _fit_scale(rot, bits)
    p1, _ = _encode(rot / s1, bits, tick)
    q1 = _dense(p1, m, k)
    qq = float((q1 * q1).sum())
    ws = float((rot * q1).sum()) / qq if qq > 0 else s1
    if residual_bits == 0:
        return p1, sv, su, ws, None, 0.0
    res = rot - ws * q1
    s2 = _fit_scale(res, residual_bits)
    p2, _ = _encode(res / s2, residual_bits, tick)
    q2 = _dense(p2, m, k)
    # joint least squares for the two stage factors a*q1 + b*q2
    g = torch.tensor([[qq, float((q1 * q2).sum())],
                      [float((q1 * q2).sum()), float((q2 * q2).sum())]], dtype=torch.float64)
    r = torch.tensor([float((rot * q1).sum()), float((rot * q2).sum())], dtype=torch.float64)
    try:
        a, b = torch.linalg.solve(g, r).tolist()
    except RuntimeError:  # singular: a stage decoded to zeros
        a, b = ws, 0.0
    if not (a != 0.0 and b != 0.0 and math.isfinite(a) and math.isfinite(b)):
        return p1, sv, su, ws, None, 0.0
    return p1, sv, su, a, p2, b / a


def _linear_parts(linear):
    if isinstance(linear, torch.nn.Linear):
        return linear.weight, linear.bias
    if isinstance(linear, torch.Tensor):
        return linear, None
    raise TypeError(f"linear must be an nn.Linear or a weight tensor, got {type(linear).__name__}")


def _build(linear, bits, residual_bits, seed, tick):
    weight, bias = _linear_parts(linear)
    w = _check_weight(weight, "weight")
    p1, sv, su, ws, p2, inv_rs2 = _quantize_weight(w, bits, residual_bits, seed, tick)
    m, k = w.shape
    kw = {}
    if p2 is not None:
        kw.update(trellis_packed2=p2, inv_resid_scale2=inv_rs2)
    if bias is not None:
        kw["bias"] = bias.detach()
    return TrellisLinear(k, m, p1, sv, su, ws, **kw)


def quantize_linear(linear, bits=2, residual_bits=0, seed=0, *, progress=False):
    """A TrellisLinear whose forward approximates `linear` (an nn.Linear, or a
    weight tensor (out, in)).

    Random sign vectors from `seed`, the layer's block-diagonal Hadamard
    rotation, a fitted scale and the trellis encoder at `bits` (2 to 4); with
    `residual_bits` (1 to 4) a second stage encodes the remaining error with
    its own scale. A bias is kept."""
    bits = _check_bits("bits", bits, 2)
    residual_bits = 0 if residual_bits == 0 else _check_bits("residual_bits", residual_bits, 1)
    weight, _ = _linear_parts(linear)
    n = weight.numel() * (2 if residual_bits else 1)
    with _progress(progress, n, "quantize") as bar:
        return _build(linear, bits, residual_bits, seed, bar.update if bar is not None else None)


def _unsupported(mod):
    m, k = mod.out_features, mod.in_features
    if not _C_cpu.kavo_trellis_cpu_kernel_supported(m, k):
        return f"shape {k} -> {m}: needs in % 64 == 0 and out % 32 == 0"
    if mod.weight.device.type != "cpu":
        return f"weight on {mod.weight.device}, not the CPU"
    return None


def quantize_model(model, bits=2, residual_bits=0, seed=0, *, progress=True,
                   verbose=False):
    """Replaces, in place, every nn.Linear of `model` whose shape the kernels
    support by its quantize_linear counterpart (layer i gets seed + i).

    Returns the skipped layers as a list of (name, reason); `verbose` also
    prints them. `progress` shows a bar over the weights encoded. A layer
    with NaN or infinite weights is refused, and if any layer fails the model
    is left unchanged."""
    bits = _check_bits("bits", bits, 2)
    residual_bits = 0 if residual_bits == 0 else _check_bits("residual_bits", residual_bits, 1)
    todo, skipped = [], []
    for name, mod in model.named_modules():
        if isinstance(mod, torch.nn.Linear):
            why = "the model itself; use quantize_linear" if mod is model else _unsupported(mod)
            if why is None and not torch.isfinite(mod.weight.detach()).all():
                raise ValueError(f"layer {name}: weight must be finite (found NaN or "
                                 "infinity); the model is unchanged")
            if why is None:
                todo.append((name, mod))
            else:
                skipped.append((name, why))
    total = sum(mod.weight.numel() for _, mod in todo) * (2 if residual_bits else 1)
    built = []
    with _progress(progress, total, "quantize") as bar:
        for i, (name, mod) in enumerate(todo):
            built.append((name, _build(mod, bits, residual_bits, seed + i,
                                       bar.update if bar is not None else None)))
    for name, layer in built:  # swap only once every layer is built
        parent, _, attr = name.rpartition(".")
        setattr(model.get_submodule(parent) if parent else model, attr, layer)
    if verbose:
        for name, why in skipped:
            print(f"quantize_model: skipped {name or '(model)'}: {why}")
    return skipped
