"""Makes the package importable from the repository root (or from the
folder named by KAVO_PKG_ROOT, for a build staged elsewhere) and shares it
with subprocesses started by the tests. Also what the test modules share:
the tier names, the `tier` fixture, `run_fresh` and `threads`."""

import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.environ.get("KAVO_PKG_ROOT") or os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, ROOT)
os.environ["PYTHONPATH"] = os.pathsep.join(
    p for p in (ROOT, os.environ.get("PYTHONPATH", "")) if p)

import pytest  # noqa: E402
import torch  # noqa: E402

ALL_TIERS = ("scalar", "avx2", "avx512", "avx512fp16")
# Read once per process, so a child starts without the parent's settings.
CONFIG_VARS = ("KAVO_CPU_ISA", "KAVO_TRELLIS_CPU_BATCH_MAX")


@pytest.fixture(params=ALL_TIERS)
def tier(request):
    """Runs a test once per tier; the active tier goes back to auto after."""
    from kavo import _C_cpu as C

    if not C.kavo_cpu_isa_available(request.param):
        pytest.skip(f"this processor lacks the {request.param} tier")
    C.kavo_cpu_set_isa(request.param)
    yield request.param
    C.kavo_cpu_set_isa("auto")


@pytest.fixture
def in_scalar_tier(tier):
    """Calls fn() in the scalar tier, then returns to the test's tier: the
    reference for results every tier must give bit for bit."""
    from kavo import _C_cpu as C

    def run(fn):
        C.kavo_cpu_set_isa("scalar")
        try:
            return fn()
        finally:
            C.kavo_cpu_set_isa(tier)
    return run


@pytest.fixture(scope="session")
def tier_names():
    return ALL_TIERS


def _run_fresh(*args, env=None, timeout=300):
    """Runs the interpreter on args (a script and its arguments, or "-c" and
    code) in a new process, from this folder: the tier choice and the
    configuration variables are read once per process. The child starts from
    the default configuration, plus `env`."""
    full = {k: v for k, v in os.environ.items() if k not in CONFIG_VARS}
    full.update(env or {})
    return subprocess.run([sys.executable, *args], env=full, cwd=HERE,
                          capture_output=True, text=True, timeout=timeout)


@pytest.fixture(scope="session")
def run_fresh():
    return _run_fresh


@pytest.fixture
def threads():
    """Sets torch's thread count (call it with n); the caller's count comes
    back afterwards."""
    saved = torch.get_num_threads()
    yield torch.set_num_threads
    torch.set_num_threads(saved)
