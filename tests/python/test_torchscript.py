"""Models holding TrellisLinear under torch.jit.trace and torch.jit.script:
saved, then loaded in a fresh interpreter (after `import kavo`, or with only
the operations' library loaded) and in the C++ example, each giving the
eager model's bits on the same tier."""

import os
import subprocess

import pytest
import torch

import kavo
from kavo import _C_cpu as C
from trellis_ref import encode_random

N, H, M = 192, 128, 64
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("KAVO_BUILD_DIR") or os.path.join(ROOT, "build")
LIB = os.path.join(os.path.dirname(kavo.__file__), "libkavo_ops.so")

# argv: where the operations come from ("kavo", or the library's path), the
# input file, the output file, then the saved models.
CHILD = """
import sys, torch
source, x_file, out_file, *models = sys.argv[1:]
if source == "kavo":
    import kavo
else:
    torch.ops.load_library(source)
assert ("kavo" in sys.modules) == (source == "kavo")
x = torch.load(x_file)
with torch.no_grad():
    torch.save([torch.jit.load(f)(x) for f in models], out_file)
"""


class Net(torch.nn.Module):
    def __init__(self, a, b):
        super().__init__()
        self.a, self.b = a, b

    def forward(self, x):
        return self.b(torch.relu(self.a(x)))


def signs(n, seed):
    g = torch.Generator().manual_seed(seed)
    return torch.randint(0, 2, (n,), generator=g).float() * 2 - 1


@pytest.fixture(scope="module")
def saved(tmp_path_factory):
    """A two-layer net (two stages and a bias, then one stage), its eager
    output, and its traced and scripted forms saved to files."""
    a = kavo.TrellisLinear(N, H, encode_random(H, N, 2, seed=1)[0], signs(N, 2), signs(H, 3),
                           wscale=0.25, trellis_packed2=encode_random(H, N, 1, seed=4)[0],
                           inv_resid_scale2=0.5, bias=torch.randn(H))
    b = kavo.TrellisLinear(H, M, encode_random(M, H, 3, seed=5)[0], signs(H, 6), signs(M, 7),
                           wscale=0.125)
    net = Net(a, b).eval()
    x = torch.randn(2, 3, N, generator=torch.Generator().manual_seed(8))
    d = tmp_path_factory.mktemp("jit")
    with torch.no_grad():
        want = net(x)
        traced = torch.jit.trace(net, x)
    scripted = torch.jit.script(net)
    files = {name: str(d / f"{name}.pt") for name in ("x", "traced", "scripted")}
    torch.save(x, files["x"])
    traced.save(files["traced"])
    scripted.save(files["scripted"])
    return dict(x=x, want=want, traced=traced, scripted=scripted, dir=d, files=files)


@pytest.mark.parametrize("form", ["traced", "scripted"])
def test_compiled_model_calls_the_operations_and_gives_eager_bits(saved, form):
    m = saved[form]
    graph = str(m.inlined_graph)
    assert "kavo::fused_linear_trellis_3inst_rvq2" in graph
    assert "kavo::fused_linear_trellis_3inst(" in graph
    with torch.no_grad():
        assert torch.equal(m(saved["x"]), saved["want"])


def test_scripted_model_checks_its_input(saved):
    with pytest.raises(Exception, match=r"x must have shape \(\.\.\., 192\)"):
        saved["scripted"](torch.ones(2, N + 1))
    with pytest.raises(Exception, match="x must have a floating dtype"):
        saved["scripted"](torch.ones(2, N, dtype=torch.int32))
    # Other batch shapes and dtypes than the example, the dense path included.
    x = torch.randn(12, N, dtype=torch.float64)
    net = Net(saved["scripted"].a, saved["scripted"].b)
    with torch.no_grad():
        assert torch.equal(saved["scripted"](x), net(x))


@pytest.mark.parametrize("source", ["kavo", LIB], ids=["import_kavo", "load_library"])
def test_saved_models_run_in_a_fresh_interpreter(saved, run_fresh, source):
    out = str(saved["dir"] / f"out-{os.path.basename(source)}.pt")
    r = run_fresh("-c", CHILD, source, saved["files"]["x"], out,
                  saved["files"]["traced"], saved["files"]["scripted"],
                  env={"KAVO_CPU_ISA": C.kavo_cpu_active_isa()})
    assert r.returncode == 0, r.stderr
    for y in torch.load(out):
        assert torch.equal(y, saved["want"])


def test_saved_models_run_in_the_cpp_example(saved):
    exe = os.path.join(BUILD, "examples", "kavo_run_scripted")
    if not os.path.exists(exe):
        pytest.skip(f"the C++ example is not built ({exe}); `make build` builds it")
    tier = C.kavo_cpu_active_isa()
    for form in ("traced", "scripted"):
        out = str(saved["dir"] / f"cpp-{form}.pt")
        r = subprocess.run([exe, saved["files"][form], saved["files"]["x"], out],
                           capture_output=True, text=True, timeout=300,
                           env=dict(os.environ, KAVO_CPU_ISA=tier))
        assert r.returncode == 0, r.stderr
        assert r.stdout.startswith(f"kavo_run_scripted: tier {tier}, input (2, 3, {N}) Float "
                                   f"-> output (2, 3, {M}) Float")
        assert torch.equal(torch.load(out), saved["want"])


def test_cpp_example_reports_a_missing_file_in_one_line(tmp_path):
    exe = os.path.join(BUILD, "examples", "kavo_run_scripted")
    if not os.path.exists(exe):
        pytest.skip(f"the C++ example is not built ({exe}); `make build` builds it")
    r = subprocess.run([exe, str(tmp_path / "absent.pt"), str(tmp_path / "x.pt")],
                       capture_output=True, text=True, timeout=300)
    assert r.returncode == 1
    assert r.stderr.startswith("kavo_run_scripted: ") and "absent.pt" in r.stderr
    assert "frame #" not in r.stderr and r.stderr.count("\n") == 1
