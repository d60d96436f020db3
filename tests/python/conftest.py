"""Makes the package importable from the repository root (or from the
folder named by KAVO_PKG_ROOT, for a build staged elsewhere) and shares it
with subprocesses started by the tests."""

import os
import sys

ROOT = os.environ.get("KAVO_PKG_ROOT") or os.path.dirname(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, ROOT)
os.environ["PYTHONPATH"] = os.pathsep.join(
    p for p in (ROOT, os.environ.get("PYTHONPATH", "")) if p)

import pytest  # noqa: E402

ALL_TIERS = ("scalar", "avx2", "avx512", "avx512fp16")


@pytest.fixture(params=ALL_TIERS)
def tier(request):
    """Runs a test once per tier; the active tier goes back to auto after."""
    from kavo import _C_cpu as C

    if not C.kavo_cpu_isa_available(request.param):
        pytest.skip(f"this processor lacks the {request.param} tier")
    C.kavo_cpu_set_isa(request.param)
    yield request.param
    C.kavo_cpu_set_isa("auto")
