"""Hostile calls into every function must never crash the process: the
property-based driver runs in a child process, so a crash shows up here as a
signal together with the call that caused it.

KAVO_HOSTILE_EXAMPLES sets the examples per tensor function (200 by default,
about ten seconds in all; `make fuzz` runs a long campaign), KAVO_HOSTILE_SEED
a seed (by default the run is derandomised)."""

import os
import signal

HERE = os.path.dirname(os.path.abspath(__file__))
EXAMPLES = int(os.environ.get("KAVO_HOSTILE_EXAMPLES", "200"))
SEED = os.environ.get("KAVO_HOSTILE_SEED", "")


def test_hostile_calls_never_crash_and_are_answered_correctly(tmp_path, run_fresh):
    log = tmp_path / "last_call.txt"
    args = [str(log), str(EXAMPLES)] + ([SEED] if SEED else [])
    proc = run_fresh(os.path.join(HERE, "hostile_calls.py"), *args,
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
