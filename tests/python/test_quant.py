"""The trellis encoder and the quantization of linear layers, against the
test-side reader and an independent numpy Viterbi search."""

import numpy as np
import pytest
import torch

import kavo
from kavo import _C_cpu, _C_quant
import trellis_ref as tr

VALUES = tr.codebook(np.arange(65536)).astype(np.float64)


def tile_weights(W, tm, tk):
    """A tile's 256 entries in the order of its ring of states."""
    return W[16 * tm:16 * tm + 16, 16 * tk:16 * tk + 16][tr.TILE_ROW, tr.TILE_COL]


def ring_cost_ref(w, R, start):
    """Least squared error of a ring of states through `start` at position
    0: a float64 Viterbi over all 65,536 states that begins with only
    `start` alive and ends in the states that lead back to it."""
    N, G = 1 << R, 65536 >> R
    cost = np.full(65536, np.inf)
    cost[start] = (w[0] - VALUES[start]) ** 2
    for i in range(1, 256):
        group_min = cost.reshape(N, G).min(axis=0)  # predecessors differ in the top R bits
        cost = np.repeat(group_min, N) + (w[i] - VALUES) ** 2
    return cost.reshape(N, G)[:, start >> R].min()


@pytest.mark.parametrize("R", [1, 2, 3, 4])
def test_codebook_values_of_a_ring_come_back_as_that_ring(R):
    packed, states = tr.encode_random(64, 128, R, seed=40 + R)
    out = kavo.trellis_encode(torch.from_numpy(tr.dense(states)), R)
    assert out.dtype == torch.int16 and out.shape == packed.shape
    assert np.array_equal(tr.decode_packed_states(out, 64, 128), states)


@pytest.mark.parametrize("R", [1, 2, 3, 4])
def test_reported_error_is_the_error_of_the_decoded_weights(R):
    W = torch.randn(64, 128, generator=torch.Generator().manual_seed(R)) * 0.9
    p, err = _C_quant.kavo_trellis_encode_cpu(W, R, _C_cpu.kavo_cpu_active_isa())
    dec = _C_cpu.kavo_decompress_trellis_3inst_cpu(p, 64, 128, allow_r1=True).double()
    # the decompress operation and the test-side reader see the same states
    assert np.array_equal(dec.numpy(), tr.dense(tr.decode_packed_states(p, 64, 128)))
    sq = (dec - W.double()) ** 2
    per_tile = sq.reshape(4, 16, 8, 16).sum(dim=(1, 3))
    np.testing.assert_allclose(err.double().numpy(), per_tile.numpy(), rtol=1e-6)


@pytest.fixture(scope="module")
def scalar_encodings():
    W = torch.randn(32, 64, generator=torch.Generator().manual_seed(7))
    return W, {R: _C_quant.kavo_trellis_encode_cpu(W, R, "scalar") for R in (1, 2, 3, 4)}


def test_every_tier_writes_the_same_bits(tier, scalar_encodings):
    # trellis_encode runs in the kernels' active tier
    W, ref = scalar_encodings
    for R, (packed, err) in ref.items():
        assert torch.equal(kavo.trellis_encode(W, R), packed), R
        assert torch.equal(_C_quant.kavo_trellis_encode_cpu(W, R, tier)[1], err), R


@pytest.mark.parametrize("R,tiles", [(1, [(0, 0)]), (2, [(0, 0), (1, 3)]),
                                     (3, [(1, 2)]), (4, [(0, 1), (1, 0)])])
def test_search_cost_equals_reference_viterbi(R, tiles):
    W = np.random.default_rng(10 + R).standard_normal((32, 64)) * 0.85
    p, err = kavo._C_quant.kavo_trellis_encode_cpu(
        torch.from_numpy(W).float(), R, _C_cpu.kavo_cpu_active_isa())
    states = tr.decode_packed_states(p, 32, 64)
    Wf = W.astype(np.float32).astype(np.float64)
    for tm, tk in tiles:
        w = tile_weights(Wf, tm, tk)
        ring = tile_weights(states, tm, tk)
        got = float(err[tm, tk])
        ref = ring_cost_ref(w, R, int(ring[0]))
        # The search ranks rings by errors rounded to 2^-11; over 256 weights
        # the rounding of two rings' sums differs by about sqrt(256) units.
        assert ref * (1 - 1e-6) <= got <= ref + 16 * 2.0 ** -11, (tm, tk, got, ref)


@pytest.mark.parametrize("bad,match", [
    (torch.full((32, 64), float("nan")), "finite"),
    (torch.zeros(32, 64).index_fill_(1, torch.tensor([5]), float("inf")), "finite"),
    (torch.zeros(48, 64), "m % 32 == 0"),
    (torch.zeros(32, 96), "k % 64 == 0"),
    (torch.zeros(64), "2-D"),
    (torch.zeros(32, 64, dtype=torch.int32), "floating dtype"),
    ("not a tensor", "torch.Tensor"),
])
def test_encode_refuses_bad_weights(bad, match):
    with pytest.raises((ValueError, TypeError), match=match):
        kavo.trellis_encode(bad, 2)


@pytest.mark.parametrize("bits", [0, 5, True, 2.0])
def test_encode_refuses_bad_bits(bits):
    with pytest.raises((ValueError, TypeError), match="bits"):
        kavo.trellis_encode(torch.zeros(32, 64), bits)


def test_native_encoder_refuses_bad_arguments():
    with pytest.raises(RuntimeError, match="bits must be 1 to 4, got 0"):
        _C_quant.kavo_trellis_encode_cpu(torch.zeros(32, 64), 0, "scalar")
    with pytest.raises(RuntimeError, match="weights must be finite"):
        _C_quant.kavo_trellis_encode_cpu(torch.full((32, 64), float("nan")), 2, "scalar")
    with pytest.raises(RuntimeError, match="float32"):
        _C_quant.kavo_trellis_encode_cpu(torch.zeros(32, 64).double(), 2, "scalar")
    with pytest.raises(RuntimeError, match="unknown isa tier: sse"):
        _C_quant.kavo_trellis_encode_cpu(torch.zeros(32, 64), 2, "sse")


def rel_err(a, b):
    return float(((a - b) ** 2).sum() / (b ** 2).sum())


@pytest.mark.parametrize("bits,bound", [(2, 0.0705), (3, 0.0183)])
def test_quantize_linear_follows_the_dense_layer(bits, bound):
    g = torch.Generator().manual_seed(bits)
    lin = torch.nn.Linear(256, 128, bias=False)
    with torch.no_grad():
        lin.weight.copy_(torch.randn(128, 256, generator=g) * 0.05)
    x = torch.randn(64, 256, generator=g)
    q = kavo.quantize_linear(lin, bits=bits, seed=3)
    assert isinstance(q, kavo.TrellisLinear) and q.bits == bits
    with torch.no_grad():
        e1 = rel_err(q(x), lin(x))
        q2 = kavo.quantize_linear(lin.weight, bits=bits, residual_bits=1, seed=3)
        e2 = rel_err(q2(x), lin(x))
    # random inputs see the weight's relative error: the per-weight MSE of
    # i.i.d. Gaussian weights at this rate, up to sampling noise
    assert 0.5 * bound < e1 < 1.15 * bound
    assert q2.has_residual and e2 < 0.5 * e1


def test_quantize_linear_keeps_the_bias():
    lin = torch.nn.Linear(64, 32)
    with torch.no_grad():
        lin.bias.copy_(torch.linspace(-3, 3, 32))
        lin.weight.mul_(10)
        q = kavo.quantize_linear(lin, bits=4)
        assert torch.equal(q(torch.zeros(2, 64)), lin(torch.zeros(2, 64)))
        x = torch.randn(8, 64)
        assert rel_err(q(x) - lin.bias, lin(x) - lin.bias) < 0.0048 * 1.3


def small_model(seed):
    torch.manual_seed(seed)
    return torch.nn.Sequential(torch.nn.Linear(128, 64, bias=False), torch.nn.ReLU(),
                               torch.nn.Linear(64, 64, bias=False), torch.nn.ReLU(),
                               torch.nn.Linear(64, 10, bias=False))


def test_quantize_model_replaces_supported_layers_and_reports_the_rest():
    model = small_model(0)
    skipped = kavo.quantize_model(model, bits=3, progress=False)
    assert isinstance(model[0], kavo.TrellisLinear) and isinstance(model[2], kavo.TrellisLinear)
    assert type(model[4]) is torch.nn.Linear
    assert [name for name, _ in skipped] == ["4"] and "out % 32" in skipped[0][1]


def test_quantized_model_state_dict_round_trip():
    model = small_model(1)
    kavo.quantize_model(model, bits=2, residual_bits=1, progress=False)
    other = small_model(2)
    kavo.quantize_model(other, bits=4, seed=9, progress=False)
    other.load_state_dict(model.state_dict())
    x = torch.randn(5, 128)
    with torch.no_grad():
        assert torch.equal(other(x), model(x))
    assert other[0].bits == 2 and other[0].has_residual


def test_quantize_model_refuses_non_finite_weights_and_changes_nothing():
    model = small_model(3)
    with torch.no_grad():
        model[2].weight[0, 0] = float("inf")
    before = {k: v.clone() for k, v in model.state_dict().items()}
    with pytest.raises(ValueError, match="2.*finite"):
        kavo.quantize_model(model, progress=False)
    assert all(type(model[i]) is torch.nn.Linear for i in (0, 2, 4))
    assert all(torch.equal(before[k], v) for k, v in model.state_dict().items())


@pytest.mark.parametrize("kw,match", [({"bits": 1}, "bits must be 2 to 4"),
                                      ({"residual_bits": 5}, "residual_bits must be 1 to 4"),
                                      ({"bits": "2"}, "bits must be an int")])
def test_quantize_linear_refuses_bad_widths(kw, match):
    with pytest.raises((ValueError, TypeError), match=match):
        kavo.quantize_linear(torch.nn.Linear(64, 32, bias=False), **kw)
