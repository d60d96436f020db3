"""Hostile calls into every function must never crash the process: the
property-based driver runs in a child process, so a crash shows up here as a
signal together with the call that caused it.

KAVO_HOSTILE_EXAMPLES sets the examples per tensor function (200 by default,
about ten seconds in all; `make fuzz` runs a long campaign), KAVO_HOSTILE_SEED
a seed (by default the run is derandomised)."""

import os
import signal
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
EXAMPLES = int(os.environ.get("KAVO_HOSTILE_EXAMPLES", "200"))
SEED = os.environ.get("KAVO_HOSTILE_SEED", "")


def test_hostile_calls_never_crash_and_are_answered_correctly(tmp_path):
    log = tmp_path / "last_call.txt"
    env = {k: v for k, v in os.environ.items()
           if k not in ("KAVO_CPU_ISA", "KAVO_TRELLIS_CPU_BATCH_MAX")}
    cmd = [sys.executable, os.path.join(HERE, "hostile_calls.py"), str(log), str(EXAMPLES)]
    proc = subprocess.run(cmd + ([SEED] if SEED else []), env=env, capture_output=True, text=True,
                          timeout=max(300, EXAMPLES))
    counts = proc.stdout.strip()
    print(counts)
    if proc.returncode < 0:
        last = log.read_text() if log.exists() else "(no call logged)"
        raise AssertionError(
            f"hostile calls crashed with {signal.Signals(-proc.returncode).name} "
            f"during:\n{last}\n{proc.stderr[-3000:]}")
    assert proc.returncode == 0, f"{counts}\n{proc.stderr[-6000:]}"
    assert "calls" in counts, proc.stderr[-3000:]
