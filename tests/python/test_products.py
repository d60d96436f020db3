"""The matrix-vector, matrix-matrix and transposed operations: results,
output and accumulate semantics, the rules for `out`, thread independence,
and every check in its order."""

import numpy as np
import pytest
import torch

from kavo import _C_cpu as C
from trellis_ref import codebook, encode_random

MATVEC = C.kavo_decode_matvec_trellis_3inst_cpu
MATMUL = C.kavo_decode_matmul_trellis_3inst_cpu
# Registered with the dispatcher only.
MATMUL_T = torch.ops.kavo.decode_matmul_t_trellis_3inst


@pytest.fixture(scope="module")
def layer():
    m, k = 96, 128
    packed, states = encode_random(m, k, 3, seed=11)
    return m, k, packed, codebook(states).astype(np.float64)


def small_ints(shape, seed):
    # |x| summed over a row stays below 512, so every tier's sums are exact.
    return torch.from_numpy(np.random.default_rng(seed).integers(-2, 3, shape).astype(np.float32))


def test_products_are_exact_for_small_integer_activations(layer, tier):
    m, k, packed, W = layer
    X = small_ints((8, k), 1)
    want = X.double().numpy() @ W.T
    for B in range(1, 9):
        got = MATMUL(X[:B], packed, m, k)
        assert got.shape == (B, m) and got.dtype == torch.float32
        np.testing.assert_array_equal(got.numpy(), want[:B])
        for b in range(B):
            np.testing.assert_array_equal(MATVEC(X[b], packed, m, k).numpy(), want[b])


def test_matmul_rows_equal_matvec_bit_for_bit(layer, tier):
    m, k, packed, _ = layer
    X = torch.randn(8, k, generator=torch.Generator().manual_seed(3))
    Y = MATMUL(X, packed, m, k, 0.3)
    for b in range(8):
        assert torch.equal(Y[b], MATVEC(X[b], packed, m, k, 0.3))


def test_general_activations_agree_with_dense_reference(layer, tier):
    m, k, packed, W = layer
    X = torch.randn(3, k, generator=torch.Generator().manual_seed(4))
    want = 0.5 * (X.double().numpy() @ W.T)
    np.testing.assert_allclose(MATMUL(X, packed, m, k, 0.5).numpy(), want, rtol=1e-5, atol=1e-4)


def assert_same_at_thread_counts(threads, compute):
    """compute() gives a tuple of tensors; 1, 2 and 3 threads must give the
    same bits."""
    results = []
    for n in (1, 2, 3):
        threads(n)
        results.append(compute())
    for r in results[1:]:
        assert all(torch.equal(a, b) for a, b in zip(r, results[0]))


def test_result_does_not_depend_on_thread_count(threads):
    m, k = 1024, 256
    packed, _ = encode_random(m, k, 2, seed=5)
    X = torch.randn(4, k, generator=torch.Generator().manual_seed(6))
    G = torch.randn(4, m, generator=torch.Generator().manual_seed(7))
    assert_same_at_thread_counts(threads, lambda: (
        MATVEC(X[0], packed, m, k), MATMUL(X, packed, m, k),
        MATMUL_T(G[:1], packed, m, k), MATMUL_T(G, packed, m, k)))


def test_transposed_product_is_exact_for_small_integer_rows(layer, tier):
    m, k, packed, W = layer
    G = small_ints((13, m), 12)
    want = G.double().numpy() @ W
    old = small_ints((13, k), 13)
    # Past eight rows the panel path, which pads the last row panel (96 rows).
    for B in (*range(1, 10), 13):
        got = MATMUL_T(G[:B], packed, m, k)
        assert got.shape == (B, k) and got.dtype == torch.float32
        np.testing.assert_array_equal(got.numpy(), want[:B])
        out = old[:B].clone()
        assert MATMUL_T(G[:B], packed, m, k, -2.0, out, True) is out
        np.testing.assert_array_equal(out.numpy(), old[:B].numpy() - 2 * want[:B])


# Shapes for the panel path: a last row panel of 32 rows (544 = 512 + 32),
# a last column panel of 64 (1088 = 4 * 256 + 64), and a single small panel.
@pytest.fixture(scope="module", params=[(544, 1088, 3), (96, 128, 4), (512, 2048, 2)],
                ids=lambda p: "x".join(map(str, p)))
def wide(request):
    m, k, R = request.param
    packed, states = encode_random(m, k, R, seed=m + k)
    return m, k, packed, codebook(states).astype(np.float64)


@pytest.mark.parametrize("B", [9, 13, 64])
def test_transposed_product_of_many_rows_agrees_with_dense_reference(wide, in_scalar_tier, B):
    m, k, packed, W = wide
    gen = torch.Generator().manual_seed(B)
    G = torch.randn(B, m, generator=gen)
    old = torch.randn(B, k, generator=gen)
    want = G.double().numpy() @ W
    got = MATMUL_T(G, packed, m, k, 0.7)
    assert got.shape == (B, k) and got.dtype == torch.float32
    np.testing.assert_allclose(got.numpy(), 0.7 * want, rtol=1e-5, atol=1e-4)
    out = old.clone()
    assert MATMUL_T(G, packed, m, k, -1.5, out, True) is out
    np.testing.assert_allclose(out.numpy(), old.double().numpy() - 1.5 * want,
                               rtol=1e-5, atol=1e-4)
    # Above eight rows every tier gives the scalar tier's bits.
    ref = in_scalar_tier(lambda: MATMUL_T(G, packed, m, k, 0.7))
    assert torch.equal(ref.view(torch.int32), got.view(torch.int32))


def test_transposed_product_of_many_rows_does_not_depend_on_thread_count(threads):
    # Nine column panels, so two threads share them unevenly.
    m, k = 288, 2112
    packed, _ = encode_random(m, k, 3, seed=21)
    G = torch.randn(13, m, generator=torch.Generator().manual_seed(22))
    old = torch.randn(13, k, generator=torch.Generator().manual_seed(23))
    assert_same_at_thread_counts(threads, lambda: (
        MATMUL_T(G, packed, m, k, 0.3), MATMUL_T(G, packed, m, k, 0.3, old.clone(), True)))


def test_transposed_product_takes_one_bit_weights_only_in_accumulate_mode():
    m, k = 64, 128
    packed, states = encode_random(m, k, 1, seed=14)
    W = codebook(states).astype(np.float64)
    for B in (2, 11):  # the fused kernel, then the panel path
        g = small_ints((B, m), 15)
        with pytest.raises(RuntimeError, match="supports R \\(bits/weight\\) 2-4, got 1"):
            MATMUL_T(g, packed, m, k)
        out = torch.zeros(B, k)
        MATMUL_T(g, packed, m, k, out=out, accum=True)
        np.testing.assert_array_equal(out.numpy(), g.double().numpy() @ W)


def test_transposed_product_checks_in_order(layer):
    m, k, packed, _ = layer
    base = dict(g=torch.zeros(2, m), trellis_packed=packed, m=m, k=k)
    cases = [
        (dict(g=torch.zeros(2, m, dtype=torch.float64)), "g must be a CPU fp32 tensor"),
        (dict(g=torch.zeros(2 * m)), "g must be (B, m)"),
        (dict(g=torch.zeros(2, k)), "g must be (B, m)"),
        (dict(g=torch.zeros(0, m)), "transposed CPU product needs B >= 1 (got 0)"),
        (dict(accum=True, trellis_packed=packed.flatten()),
         "accumulate mode needs the caller's `out` (stage 1 is the initializer)"),
        (dict(trellis_packed=packed[:, :16]), "trellis CPU kernel supports R (bits/weight) 2-4, got 1"),
        (dict(k=k + 64), "trellis_packed rows 48 != (m/16)*(k/16)"),
        (dict(out=torch.zeros(2, m)), "out must be a contiguous CPU (B, k) fp32 tensor"),
        (dict(out=torch.zeros(2, 2 * k)[:, ::2]), "out must be a contiguous CPU (B, k) fp32 tensor"),
        (dict(out=torch.zeros(2, k).requires_grad_()),
         "decode_matmul_t_trellis_3inst(): functions with out=... arguments don't support "
         "automatic differentiation, but one of the arguments requires grad."),
    ]
    for over, msg in cases:
        with pytest.raises(RuntimeError) as e:
            _call(MATMUL_T, base, over)
        assert str(e.value).startswith(msg), (msg, str(e.value))


# Every product that writes a caller's `out`: through the module and through
# the dispatcher. (name, function, input rows, output width) with the layer's
# m = 96 and k = 128.
OUT_WRITERS = [
    ("matvec", MATVEC, lambda: torch.ones(128), (96,)),
    ("matmul", MATMUL, lambda: torch.ones(2, 128), (2, 96)),
    ("op matvec", torch.ops.kavo.decode_matvec_trellis_3inst, lambda: torch.ones(128), (96,)),
    ("op matmul", torch.ops.kavo.decode_matmul_trellis_3inst, lambda: torch.ones(2, 128), (2, 96)),
    ("op matmul_t", MATMUL_T, lambda: torch.ones(2, 96), (2, 128)),
]


@pytest.mark.parametrize("name, fn, rows, shape", OUT_WRITERS, ids=[w[0] for w in OUT_WRITERS])
def test_out_written_in_place_is_seen_by_autograd(layer, name, fn, rows, shape):
    m, k, packed, _ = layer
    out = torch.zeros(shape)
    v = out._version
    fn(rows(), packed, m, k, 1.0, out)
    assert out._version > v
    # A tensor saved for backward, then overwritten: backward must refuse
    # rather than use the new values.
    a = torch.ones(shape, requires_grad=True)
    saved = torch.zeros(shape)
    loss = (a * saved).sum()
    fn(rows(), packed, m, k, 1.0, saved)
    with pytest.raises(RuntimeError, match="modified by an inplace operation"):
        loss.backward()
    # An inference tensor takes in-place writes only in inference mode, and a
    # refused write leaves it as it was.
    with torch.inference_mode():
        frozen = torch.zeros(shape)
    with pytest.raises(RuntimeError, match="Inplace update to inference tensor"):
        fn(rows(), packed, m, k, 1.0, frozen)
    assert not frozen.any()
    with torch.inference_mode():
        assert fn(rows(), packed, m, k, 1.0, frozen) is frozen and frozen.any()


@pytest.mark.parametrize("name, fn, rows, shape", OUT_WRITERS, ids=[w[0] for w in OUT_WRITERS])
def test_out_requiring_grad_is_refused_while_recording(layer, name, fn, rows, shape):
    m, k, packed, _ = layer
    leaf = torch.zeros(shape, requires_grad=True)
    for out in (leaf, leaf * 1):  # a leaf and a tensor inside a graph
        before = out.detach().clone()
        with pytest.raises(RuntimeError, match=r"\(\): functions with out=\.\.\. arguments "
                                               r"don't support automatic differentiation"):
            fn(rows(), packed, m, k, 1.0, out)
        assert torch.equal(out.detach(), before)
    with torch.no_grad():
        assert fn(rows(), packed, m, k, 1.0, leaf) is leaf
    assert torch.equal(leaf.detach(), fn(rows(), packed, m, k, 1.0))


def test_vector_shapes_defaults_and_wscale_rounding(layer):
    m, k, packed, W = layer
    x = small_ints((k,), 7)
    y = MATVEC(x, packed, m, k)
    assert y.shape == (m,)
    assert torch.equal(MATVEC(x.view(1, k), packed, m, k), y)
    assert torch.equal(MATVEC(x.view(k, 1), packed, m, k), y)
    assert torch.equal(MATVEC(x, packed, m, k, 1.0, None, False), y)
    # wscale is used rounded to float32: 0.1 acts as 0.100000001.
    assert torch.equal(MATVEC(x, packed, m, k, 0.1), y * torch.tensor(0.1, dtype=torch.float32))


def test_out_and_accumulate(layer):
    m, k, packed, _ = layer
    x = small_ints((k,), 8)
    y = MATVEC(x, packed, m, k, 2.0)
    out = torch.full((1, m), 1.5)
    got = MATVEC(x, packed, m, k, 2.0, out=out, accum=True)
    assert got is out and got.shape == (1, m)
    assert torch.equal(out[0], 1.5 + y)
    MATVEC(x, packed, m, k, 2.0, out=out, accum=True)
    assert torch.equal(out[0], 1.5 + y + y)
    # Overwrite ignores whatever out held.
    out.fill_(float("nan"))
    MATVEC(x, packed, m, k, 2.0, out=out)
    assert torch.equal(out[0], y)
    X = small_ints((2, k), 9)
    o2 = torch.ones(2 * m)
    assert MATMUL(X, packed, m, k, out=o2, accum=True) is o2
    assert torch.equal(o2.view(2, m), 1 + MATMUL(X, packed, m, k))


def test_one_bit_weights_only_in_accumulate_mode():
    m, k = 32, 64
    packed, states = encode_random(m, k, 1, seed=2)
    x = small_ints((k,), 3)
    with pytest.raises(RuntimeError, match="supports R \\(bits/weight\\) 2-4, got 1"):
        MATVEC(x, packed, m, k)
    out = torch.zeros(m)
    MATVEC(x, packed, m, k, out=out, accum=True)
    np.testing.assert_array_equal(out.numpy(), codebook(states).astype(np.float64) @ x.double().numpy())


def _matvec_errors(packed, k):
    x = torch.zeros(k)
    return [
        (dict(x=x.double()), "x must be a CPU fp32 tensor"),
        (dict(x=torch.zeros(k, device="meta")), "x must be a CPU fp32 tensor"),
        (dict(x=torch.zeros(k + 1)), "x must have k elements, got 129"),
        (dict(accum=True, trellis_packed=packed.double()),
         "accumulate mode needs the caller's `out` (stage 1 is the initializer)"),
        (dict(trellis_packed=packed.to("meta")), "trellis_packed must be a CPU tensor"),
        (dict(trellis_packed=packed.flatten()), "trellis_packed must be 2-D [(m/16)*(k/16), 16*R]"),
        (dict(trellis_packed=packed[:, :16]), "trellis CPU kernel supports R (bits/weight) 2-4, got 1"),
        (dict(trellis_packed=packed[:, :40]), "trellis_packed columns must be a multiple of 16"),
        (dict(m=48), "CPU trellis kernel needs m % 32 == 0 and k % 64 == 0, got (48, 128)"),
        (dict(m=64), "trellis_packed rows 48 != (m/16)*(k/16)"),
        (dict(out=torch.zeros(96, dtype=torch.float16)), "out must be a contiguous CPU (m,) fp32 tensor"),
        (dict(out=torch.zeros(97)), "out must be a contiguous CPU (m,) fp32 tensor"),
        (dict(out=torch.zeros(192)[::2]), "out must be a contiguous CPU (m,) fp32 tensor"),
        (dict(out=torch.zeros(96, device="meta")), "out must be a contiguous CPU (m,) fp32 tensor"),
    ]


def _call(f, defaults, over):
    args = dict(defaults)
    args.update(over)
    return f(**args)


def test_matvec_checks_in_order(layer):
    m, k, packed, _ = layer
    base = dict(x=torch.zeros(k), trellis_packed=packed, m=m, k=k)
    for over, msg in _matvec_errors(packed, k):
        snapshot = {n: v.clone() for n, v in over.items() if isinstance(v, torch.Tensor) and v.device.type == "cpu"}
        with pytest.raises(RuntimeError) as e:
            _call(MATVEC, base, over)
        assert str(e.value).startswith(msg), (msg, str(e.value))
        for n, v in snapshot.items():
            assert torch.equal(over[n], v), n
    # A packed tensor of another integer type fails at the typed data access.
    with pytest.raises(RuntimeError):
        MATVEC(torch.zeros(k), packed.int(), m, k)


def test_matmul_checks_in_order(layer):
    m, k, packed, _ = layer
    x = torch.zeros(2, k)
    base = dict(x=x, trellis_packed=packed, m=m, k=k)
    cases = [
        (dict(x=x.half()), "x must be a CPU fp32 tensor"),
        (dict(x=torch.zeros(2 * k)), "x must be (B, k)"),
        (dict(x=torch.zeros(2, k + 1)), "x must be (B, k)"),
        (dict(x=torch.zeros(9, k)),
         "fused CPU GEMM handles B <= 8 (got 9); larger batches take the dense-transient path"),
        (dict(x=torch.zeros(0, k)),
         "fused CPU GEMM handles B <= 8 (got 0); larger batches take the dense-transient path"),
        (dict(accum=True, trellis_packed=packed.flatten()),
         "accumulate mode needs the caller's `out` (stage 1 is the initializer)"),
        (dict(trellis_packed=packed.to("meta")), "trellis_packed must be a CPU tensor"),
        (dict(trellis_packed=packed[:, :16]), "trellis CPU kernel supports R (bits/weight) 2-4, got 1"),
        (dict(k=k + 64, x=torch.zeros(2, k + 64)), "trellis_packed rows 48 != (m/16)*(k/16)"),
        (dict(m=0), "CPU trellis kernel needs m % 32 == 0 and k % 64 == 0, got (0, 128)"),
        (dict(out=torch.zeros(m)), "out must be a contiguous CPU (B, m) fp32 tensor"),
        (dict(out=torch.zeros(2, m, dtype=torch.float64)), "out must be a contiguous CPU (B, m) fp32 tensor"),
    ]
    for over, msg in cases:
        with pytest.raises(RuntimeError) as e:
            _call(MATMUL, base, over)
        assert str(e.value).startswith(msg), (msg, str(e.value))


def test_out_sharing_memory_with_inputs_is_refused(layer):
    m, k, packed, _ = layer
    buf = torch.zeros(k + m)
    x = buf[:k]
    before = buf.clone()
    with pytest.raises(RuntimeError, match="out must not share memory with x or trellis_packed"):
        MATVEC(x, packed, m, k, out=buf[k - 1:k - 1 + m])
    assert torch.equal(buf, before)
    # Disjoint parts of one buffer are fine.
    MATVEC(x, packed, m, k, out=buf[k:])
    words = torch.zeros(packed.numel() * 2 // 4 + 2 * m, dtype=torch.float32)
    pk = words.view(torch.int16)[: packed.numel()].view(packed.shape)
    pk.copy_(packed)
    with pytest.raises(RuntimeError, match="out must not share memory"):
        MATMUL(torch.zeros(2, k), pk, m, k, out=words[:2 * m])

