"""Gradients through kavo.TrellisLinear: the input gradient against the
layer's transposed matrix in float64, and training beside a frozen layer."""

import numpy as np
import pytest
import torch

import kavo
import trellis_ref as tr

M, N = 64, 128
WSCALE, INV_RS2 = 0.375, 0.3


@pytest.fixture(scope="module")
def G():
    """Stage 1 at R = 3, stage 2 at R = 1; block tables that overlap and
    leave elements out, so the transposed transforms must run in reverse
    order and pass uncovered elements through."""
    p1, s1 = tr.encode_random(M, N, 3, seed=21)
    p2, s2 = tr.encode_random(M, N, 1, seed=22)
    g = torch.Generator().manual_seed(23)
    sv = torch.randint(0, 2, (N,), generator=g).float() * 2 - 1
    su = torch.randint(0, 2, (M,), generator=g).float() * 2 - 1
    mn = tr.block_table([(0, 64), (32, 64), (96, 16)])
    mm = tr.block_table([(0, 32), (16, 32), (32, 16)])
    d = dict(p1=p1, p2=p2, sv=sv, su=su, mn=mn, mm=mm, AT={})
    for stages in (1, 2):
        # row i of the layer applied to the identity is column i of its matrix
        d["AT"][stages] = tr.layer_ref_f64(np.eye(N), sv, su, tr.dense(s1), mn, mm, WSCALE,
                                           tr.dense(s2) if stages == 2 else None, INV_RS2)
    return d


def make(G, stages, **kw):
    a = dict(blocks_n_meta=G["mn"], blocks_m_meta=G["mm"])
    if stages == 2:
        a.update(trellis_packed2=G["p2"], inv_resid_scale2=INV_RS2)
    a.update(kw)
    return kavo.TrellisLinear(N, M, G["p1"], G["sv"], G["su"], WSCALE, **a)


def rand(*shape, seed=0):
    return torch.randn(*shape, generator=torch.Generator().manual_seed(seed))


@pytest.mark.parametrize("stages", [1, 2])
@pytest.mark.parametrize("B", [1, 8, 9, 64])
def test_input_gradient_matches_transposed_layer(G, tier, stages, B):
    layer = make(G, stages)
    x = rand(B, N, seed=B).requires_grad_()
    g = rand(B, M, seed=100 + B)
    layer(x).backward(g)
    want = g.double().numpy() @ G["AT"][stages].T
    assert x.grad is not None and x.grad.dtype == torch.float32
    assert np.abs(x.grad.numpy() - want).max() <= 1e-5 * np.abs(want).max()


@pytest.mark.parametrize("dtype, rtol", [
    (torch.float64, 1e-5), (torch.float16, 2e-3), (torch.bfloat16, 2e-2)])
def test_gradient_has_the_input_dtype(G, dtype, rtol):
    layer = make(G, 2)
    x = rand(3, 5, N).to(dtype).requires_grad_()
    g = rand(3, 5, M, seed=1).to(dtype)
    y = layer(x)
    assert y.dtype == dtype
    y.backward(g)
    assert x.grad.dtype == dtype and x.grad.shape == x.shape
    want = g.double().reshape(-1, M).numpy() @ G["AT"][2].T
    err = np.abs(x.grad.double().reshape(-1, N).numpy() - want).max()
    assert err <= rtol * np.abs(want).max()


@pytest.mark.parametrize("B", [4, 16])
def test_adapter_before_frozen_layer_trains(G, B):
    torch.manual_seed(0)
    layer = make(G, 2)
    frozen = {k: v.clone() for k, v in layer.state_dict().items()}
    down = torch.nn.Linear(N, 4, bias=False)
    up = torch.nn.Linear(4, N, bias=False)
    torch.nn.init.zeros_(up.weight)
    x = rand(B, N, seed=5)
    with torch.no_grad():  # a rank-4 change of the input the adapter can learn
        target = layer(x + x @ (0.3 * rand(N, 4, seed=6)) @ (0.3 * rand(4, N, seed=7)))
    opt = torch.optim.Adam([*down.parameters(), *up.parameters()], lr=0.02)
    losses = []
    for _ in range(30):
        opt.zero_grad()
        loss = torch.nn.functional.mse_loss(layer(x + up(down(x))), target)
        loss.backward()
        opt.step()
        losses.append(loss.item())
    assert losses[-1] < 0.3 * losses[0], losses
    assert not any(p.requires_grad for p in layer.parameters())
    for k, v in layer.state_dict().items():
        assert torch.equal(v, frozen[k]), k
