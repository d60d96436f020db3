"""The operations registered with the dispatcher (torch.ops.kavo): the same
bits as the module's functions, their schemas, and the shape-only (Meta)
kernels."""

import pytest
import torch

import kavo  # noqa: F401  (registers torch.ops.kavo)
from kavo import _C_cpu as C
from kavo.layer import hadamard_block_table
from trellis_ref import encode_random

OPS = torch.ops.kavo
M, K = 64, 128


def twin(name):
    """The module function an operation is registered for; for an operation
    the module does not offer, the operation itself on the CPU."""
    for attr in (f"kavo_{name}_cpu", f"kavo_{name}"):
        if hasattr(C, attr):
            return getattr(C, attr)
    return getattr(OPS, name)


@pytest.fixture(scope="module")
def d():
    g = torch.Generator().manual_seed(5)
    signs = lambda n: torch.randint(0, 2, (n,), generator=g).float() * 2 - 1  # noqa: E731
    return dict(p3=encode_random(M, K, 3, seed=1)[0], p1=encode_random(M, K, 1, seed=2)[0],
                x=torch.randn(K, generator=g), X=torch.randn(5, K, generator=g),
                X9=torch.randn(12, K, generator=g), out=torch.randn(M, generator=g),
                OUT=torch.randn(5, M, generator=g), sv=signs(K), su=signs(M),
                mn=hadamard_block_table(K, 32), mm=hadamard_block_table(M))


# (operation, fixture -> (arguments, keyword arguments)). Keywords use the
# schema's names, which are the module's.
CASES = [
    ("decompress_trellis_3inst", lambda d: ((d["p3"], M, K), {})),
    ("decompress_trellis_3inst", lambda d: ((d["p1"], M, K), dict(allow_r1=True))),
    ("trellis_3inst_lut", lambda d: ((), {})),
    ("decode_matvec_trellis_3inst", lambda d: ((d["x"], d["p3"], M, K), {})),
    ("decode_matvec_trellis_3inst", lambda d: ((d["x"], d["p1"], M, K),
                                               dict(wscale=0.5, out=d["out"], accum=True))),
    ("decode_matmul_trellis_3inst", lambda d: ((d["X"], d["p3"], M, K), dict(wscale=-3.0))),
    ("decode_matmul_trellis_3inst", lambda d: ((d["X"], d["p1"], M, K),
                                               dict(out=d["OUT"], accum=True))),
    ("blockdiag_fht", lambda d: ((d["X"], d["mn"]), {})),
    ("fused_linear_trellis_3inst",
     lambda d: ((d["X"], d["sv"], d["su"], d["p3"], d["mn"], d["mm"], 0.25, K, M, K, M), {})),
    ("fused_linear_trellis_3inst",  # past the batch limit: the dense path
     lambda d: ((d["X9"], d["sv"], d["su"], d["p3"], d["mn"], d["mm"], 0.25, K, M, K, M), {})),
    ("fused_linear_trellis_3inst_rvq2",
     lambda d: ((d["X"], d["sv"], d["su"], d["p3"], d["p1"], d["mn"], d["mm"], 0.25, 0.5,
                 K, M, K, M), {})),
    ("trellis_cpu_kernel_supported", lambda d: ((M, K), {})),
    ("trellis_cpu_kernel_supported", lambda d: ((48, K), {})),
    ("cpu_active_isa", lambda d: ((), {})),
    ("cpu_isa_available", lambda d: (("avx512fp16",), {})),
]


@pytest.mark.parametrize("name, case", CASES, ids=[c[0] for c in CASES])
def test_operation_gives_the_bits_of_its_twin(d, tier, name, case):
    a, kw = case(d)
    # Each side gets its own copy of a caller's `out`.
    kw_mod = {k: (v.clone() if isinstance(v, torch.Tensor) else v) for k, v in kw.items()}
    kw_op = {k: (v.clone() if isinstance(v, torch.Tensor) else v) for k, v in kw.items()}
    want = twin(name)(*a, **kw_mod)
    got = getattr(OPS, name)(*a, **kw_op)
    if isinstance(want, torch.Tensor):
        assert got.dtype == want.dtype and got.shape == want.shape
        bits = lambda t: t.view(torch.int16) if t.dtype == torch.half else t  # noqa: E731
        assert torch.equal(bits(got), bits(want))
        if "out" in kw:  # the caller's tensor is the result, as in the module
            assert got.data_ptr() == kw_op["out"].data_ptr()
            assert not torch.equal(got, kw["out"])
    else:
        assert got == want
    if name == "cpu_active_isa":
        assert got == tier


def test_control_operations_share_the_module_state():
    # One copy of the kernel library serves both, so a choice made through
    # one is seen by the other.
    assert OPS.cpu_set_isa("scalar") is None
    try:
        assert C.kavo_cpu_active_isa() == "scalar"
        C.kavo_cpu_set_isa("auto")
        assert OPS.cpu_active_isa() == C.kavo_cpu_active_isa() != "scalar"
    finally:
        C.kavo_cpu_set_isa("auto")
    for call in (lambda f: f("bogus"),):
        with pytest.raises(Exception) as a:
            call(C.kavo_cpu_set_isa)
        with pytest.raises(RuntimeError) as b:
            call(OPS.cpu_set_isa)
        assert str(a.value) in str(b.value)
    with pytest.raises(RuntimeError, match=r"^unknown decode variant: LUT \(want auto\|arith\|lut\)"):
        OPS.cpu_set_decode_variant("LUT")


@pytest.mark.parametrize("rows", ["X", "X9"])  # fused kernels and the dense path
def test_operations_record_no_gradient(d, rows):
    # The autograd keys fall through to the kernels: an input that requires
    # a gradient must not leave a graph over the raw kernels' work.
    x = d[rows].clone().requires_grad_()
    y = OPS.fused_linear_trellis_3inst(x, d["sv"], d["su"], d["p3"], d["mn"], d["mm"], 0.25,
                                       K, M, K, M)
    assert not y.requires_grad and y.grad_fn is None
    with torch.no_grad():
        assert torch.equal(y, twin("fused_linear_trellis_3inst")(
            x, d["sv"], d["su"], d["p3"], d["mn"], d["mm"], 0.25, K, M, K, M))


def pybind_signature(fn):
    """[(name, default or None)] from pybind11's signature line."""
    line = fn.__doc__.splitlines()[0]
    inner = line[line.index("(") + 1:line.rindex(") ->")]
    out = []
    for part in filter(None, inner.split(", ")):
        name, _, rest = part.partition(": ")
        out.append((name, rest.split(" = ")[1] if " = " in rest else None))
    return out


def test_schemas_keep_the_module_names_and_defaults():
    schemas = {s.name[len("kavo::"):]: s for s in torch._C._jit_get_all_schemas()
               if s.name.startswith("kavo::")}
    names = sorted({c[0] for c in CASES} | {"cpu_set_isa", "cpu_set_decode_variant"})
    assert set(names) <= set(schemas)
    for name in names:
        got = [(a.name, str(a.default_value) if a.has_default_value() else None)
               for a in schemas[name].arguments]
        assert got == pybind_signature(twin(name)), name


def meta(t):
    return t.to("meta") if isinstance(t, torch.Tensor) else t


# (operation, arguments, expected shape, dtype) on Meta tensors.
SHAPES = [
    ("decompress_trellis_3inst", lambda d: (d["p3"], M, K), (M, K), torch.half),
    ("decode_matvec_trellis_3inst", lambda d: (d["x"], d["p3"], M, K), (M,), torch.float),
    ("decode_matmul_trellis_3inst", lambda d: (d["X"], d["p3"], M, K), (5, M), torch.float),
    ("blockdiag_fht", lambda d: (d["X"], d["mn"]), (5, K), torch.float),
    ("fused_linear_trellis_3inst",
     lambda d: (d["X9"].double(), d["sv"], d["su"], d["p3"], d["mn"], d["mm"], 1.0, K, M, K, M),
     (12, M), torch.float),
    ("fused_linear_trellis_3inst_rvq2",
     lambda d: (d["X"], d["sv"], d["su"], d["p3"], d["p1"], d["mn"], d["mm"], 1.0, 0.5,
                K, M, K, M), (5, M), torch.float),
    ("decode_matmul_t_trellis_3inst", lambda d: (d["OUT"], d["p3"], M, K), (5, K), torch.float),
    ("decode_matmul_t_trellis_3inst", lambda d: (torch.zeros(12, M), d["p3"], M, K), (12, K),
     torch.float),
]


@pytest.mark.parametrize("name, args, shape, dtype", SHAPES, ids=[s[0] for s in SHAPES])
def test_meta_kernels_give_shape_and_dtype(d, name, args, shape, dtype):
    got = getattr(OPS, name)(*map(meta, args(d)))
    assert got.device.type == "meta" and got.shape == shape and got.dtype == dtype


@pytest.mark.parametrize("name, rows, width", [("decode_matmul_trellis_3inst", "X", M),
                                               ("decode_matmul_t_trellis_3inst", "OUT", K)])
def test_meta_product_returns_the_callers_out(d, name, rows, width):
    out = torch.empty(5, width, device="meta")
    v = out._version
    got = getattr(OPS, name)(meta(d[rows]), meta(d["p1"]), M, K, out=out, accum=True)
    assert got is out or got.data_ptr() == out.data_ptr()
    assert out._version > v


# Faults that shapes and dtypes reveal: the Meta kernel raises the text that
# the module's function raises on the same (CPU) arguments.
FAULTS = [
    ("decompress_trellis_3inst", lambda d: (d["p3"].int(), M, K)),
    ("decompress_trellis_3inst", lambda d: (d["p1"], M, K)),
    ("decompress_trellis_3inst", lambda d: (d["p3"][:, :40], M, K)),
    ("decompress_trellis_3inst", lambda d: (d["p3"], 48, K)),
    ("decompress_trellis_3inst", lambda d: (d["p3"], M, 2 * K)),
    ("decode_matvec_trellis_3inst", lambda d: (d["x"].double(), d["p3"], M, K)),
    ("decode_matvec_trellis_3inst", lambda d: (d["x"][:64], d["p3"], M, K)),
    ("decode_matvec_trellis_3inst", lambda d: (d["x"], d["p3"], M, K, 1.0, None, True)),
    ("decode_matvec_trellis_3inst", lambda d: (d["x"], d["p1"], M, K)),
    ("decode_matvec_trellis_3inst", lambda d: (d["x"], d["p3"], M, K, 1.0, d["OUT"])),
    ("decode_matmul_trellis_3inst", lambda d: (d["x"], d["p3"], M, K)),
    ("decode_matmul_trellis_3inst", lambda d: (d["X9"], d["p3"], M, K)),
    ("decode_matmul_trellis_3inst", lambda d: (d["X"], d["p3"], M, K, 1.0, d["out"])),
    ("decode_matmul_trellis_3inst", lambda d: (d["X"], d["p3"], 32, K)),
    ("decode_matvec_trellis_3inst",
     lambda d: (d["x"], d["p3"], M, K, 1.0, d["out"].clone().requires_grad_())),
    ("decode_matmul_trellis_3inst",
     lambda d: (d["X"], d["p3"], M, K, 1.0, d["OUT"].clone().requires_grad_())),
    ("decode_matmul_t_trellis_3inst", lambda d: (d["x"], d["p3"], M, K)),
    ("decode_matmul_t_trellis_3inst", lambda d: (d["OUT"][:0], d["p3"], M, K)),
    ("decode_matmul_t_trellis_3inst", lambda d: (d["OUT"].double(), d["p3"], M, K)),
    ("decode_matmul_t_trellis_3inst", lambda d: (d["OUT"], d["p1"], M, K)),
    ("decode_matmul_t_trellis_3inst", lambda d: (d["OUT"], d["p3"], M, K, 1.0, None, True)),
    ("decode_matmul_t_trellis_3inst", lambda d: (d["OUT"], d["p3"], M, K, 1.0, d["OUT"])),
    ("decode_matmul_t_trellis_3inst",
     lambda d: (d["OUT"], d["p3"], M, K, 1.0, d["X"].clone().requires_grad_())),
    ("blockdiag_fht", lambda d: (d["x"], d["mn"])),
    ("blockdiag_fht", lambda d: (d["X"].half(), d["mn"])),
    ("blockdiag_fht", lambda d: (d["X"], d["mn"].long())),
    ("fused_linear_trellis_3inst",
     lambda d: (d["x"], d["sv"], d["su"], d["p3"], d["mn"], d["mm"], 1.0, K, M, K, M)),
    ("fused_linear_trellis_3inst",
     lambda d: (d["X"], d["sv"], d["su"], d["p3"], d["mn"], d["mm"], 1.0, K, M, K + 64, M)),
    ("fused_linear_trellis_3inst",
     lambda d: (d["X"], d["sv"][:64], d["su"], d["p3"], d["mn"], d["mm"], 1.0, K, M, K, M)),
    ("fused_linear_trellis_3inst",
     lambda d: (d["X"], d["sv"], d["su"], d["p3"], d["mn"][:, :3], d["mm"], 1.0, K, M, K, M)),
    ("fused_linear_trellis_3inst",
     lambda d: (d["X"][:, :64], d["sv"], d["su"], d["p3"], d["mn"], d["mm"], 1.0, K, M, K, M)),
    ("fused_linear_trellis_3inst",
     lambda d: (d["X"], d["sv"], d["su"], d["p1"], d["mn"], d["mm"], 1.0, K, M, K, M)),
    ("fused_linear_trellis_3inst_rvq2",
     lambda d: (d["X"], d["sv"], d["su"], d["p3"], d["p1"], d["mn"], d["mm"], 1.0, 0.0,
                K, M, K, M)),
    ("fused_linear_trellis_3inst_rvq2",
     lambda d: (d["X"], d["sv"], d["su"], d["p3"], d["p1"][:8], d["mn"], d["mm"], 1.0, 0.5,
                K, M, K, M)),
]


@pytest.mark.parametrize("name, args", FAULTS, ids=[f[0] for f in FAULTS])
def test_meta_kernels_raise_the_module_messages(d, name, args):
    a = args(d)
    with pytest.raises(RuntimeError) as want:
        twin(name)(*a)
    with pytest.raises(RuntimeError) as got:
        getattr(OPS, name)(*map(meta, a))
    assert str(got.value).splitlines()[0] == str(want.value).splitlines()[0]
