#!/usr/bin/env python3
"""Encoder benchmark: quality on i.i.d. standard normal weights, quantized
layers of 4096 x 4096, and speed. One run with 2 threads (KAVO_BENCH_THREADS
to change); --quick shrinks every size for a smoke run.

Quality is the mean squared error per weight at the best single scale (a
grid refined twice around its best), beside the rate-distortion bound
2^(-2R) and the optimal scalar quantizer of the same rate."""

import argparse
import os
import resource
import sys
import time

import torch

import kavo
from kavo import _C_cpu, _C_quant

SCALAR_Q = {1: 0.3634, 2: 0.1175, 3: 0.03454, 4: 0.009497}
TARGET = {1: 0.275, 2: 0.0705, 3: 0.0183, 4: 0.0048}


def cpu_name():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return "unknown processor"


def mse_at(W, R, scale):
    _, err = _C_quant.kavo_trellis_encode_cpu(W / scale, R, _C_cpu.kavo_cpu_active_isa())
    return float(err.double().sum()) * scale * scale / W.numel()


def best_scale_mse(W, R):
    grid = [0.5 + 0.1 * i for i in range(8)]
    tried = {c: mse_at(W, R, c) for c in grid}
    step = 0.05
    for _ in range(2):
        best = min(tried, key=tried.get)
        for c in (best - step, best + step):
            if c > 0 and c not in tried:
                tried[c] = mse_at(W, R, c)
        step /= 2
    best = min(tried, key=tried.get)
    return best, tried[best]


def rel_frob(layer, W):
    with torch.no_grad():
        eff = layer(torch.eye(W.shape[1])).t().double()
    return float(((eff - W.double()) ** 2).sum() / (W.double() ** 2).sum())


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true")
    args = ap.parse_args()
    threads = int(os.environ.get("KAVO_BENCH_THREADS", "2"))
    torch.set_num_threads(threads)
    tier = _C_cpu.kavo_cpu_active_isa()
    print(f"== encoder on {cpu_name()}, tier {tier}, {torch.get_num_threads()} thread(s)")

    n = 256 if args.quick else 1024
    g = torch.Generator().manual_seed(0)
    W = torch.randn(n, n, generator=g)
    print(f"\n-- quality: i.i.d. N(0,1) {n} x {n}, MSE per weight at the best scale")
    print(f"{'R':>2} {'scale':>6} {'MSE':>9} {'target':>8} {'2^-2R':>8} {'scalar Q':>9}  ok")
    for R in (1, 2, 3, 4):
        c, mse = best_scale_mse(W, R)
        print(f"{R:>2} {c:>6.3f} {mse:>9.5f} {TARGET[R]:>8.4f} {2.0 ** (-2 * R):>8.5f} "
              f"{SCALAR_Q[R]:>9.5f}  {'yes' if mse <= TARGET[R] else 'NO'}", flush=True)

    print("\n-- speed: tiles per second per core (1024 x 1024 Gaussian, CPU time)")
    Ws = torch.randn(256 if args.quick else 1024, 1024, generator=g)
    tiles = Ws.numel() // 256
    for R in (1, 2, 3, 4):
        t0, c0 = time.perf_counter(), time.process_time()
        kavo.trellis_encode(Ws, R)
        wall, cpu = time.perf_counter() - t0, time.process_time() - c0
        print(f"R = {R}: {tiles / cpu:7.0f} tiles/s per core of CPU time, "
              f"{tiles / wall / threads:7.0f} tiles/s per thread of wall time", flush=True)

    m = 512 if args.quick else 4096
    Wg = torch.randn(m, m, generator=g)
    t0 = time.perf_counter()
    kavo.trellis_encode(Wg, 2)
    dt = time.perf_counter() - t0
    print(f"{m} x {m} at R = 2: {dt:.1f} s with {threads} threads "
          f"(target <= 60 s, aim 30 s for 4096 x 4096)")

    print(f"\n-- quantize_linear on {m} x {m}: relative squared Frobenius error of the "
          "effective matrix (layer applied to the identity)")
    Wo = Wg.clone()
    cols = torch.randperm(m, generator=g)[:8]
    Wo[:, cols] *= 30.0  # a few large outlier columns
    for name, Wt in (("gaussian", Wg), ("outlier columns", Wo)):
        for R in (2,):
            t0 = time.perf_counter()
            e1 = rel_frob(kavo.quantize_linear(Wt, bits=R), Wt)
            e2 = rel_frob(kavo.quantize_linear(Wt, bits=R, residual_bits=1), Wt)
            ok = e1 <= 1.05 * TARGET[R] and e2 < e1
            print(f"{name:>15} R = {R}: {e1:.5f} (target {TARGET[R]} + 5 %), with a 1-bit "
                  f"residual {e2:.5f}  {'ok' if ok else 'NO'}  ({time.perf_counter() - t0:.0f} s)",
                  flush=True)

    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(f"\npeak resident memory of this run: {peak:.0f} MiB")


if __name__ == "__main__":
    sys.exit(main())
