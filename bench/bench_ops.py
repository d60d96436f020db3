#!/usr/bin/python3
"""Products from packed trellis weights against PyTorch's dense F.linear.

For each thread count, batch size and layer shape, times the kavo product
(matvec for B = 1, matmul for B = 8) and F.linear on a dense weight of the
same shape in float32 and bfloat16. Then, at two threads, the layer above
the batch limit (B = 16 to 1024, the dense path) against both F.linear and
against the panel decode (from the kernel benchmark's rate) plus the float32
product on a resident matrix; the decompress operation with its
allocation; one against two threads at B = 64; and the layer's extra peak
memory in a fresh process. Each candidate is timed in its own run
of rounds after a warm-up (interleaving them lets one library's spinning
worker threads slow the other); the median of the rounds is reported. Prints a table of the
ratios kavo time / F.linear time and writes the raw figures as JSON and a
plot under bench/results/.

Run with PYTHONPATH pointing at the folder that holds the built package, or
with none to use the package in this repository.
"""

import argparse
import datetime
import json
import os
import platform
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

try:
    import kavo
except ImportError:
    # Appended, not prepended: a package found through PYTHONPATH wins.
    sys.path.append(ROOT)
    import kavo

import torch
import torch.nn.functional as F

C = kavo._C_cpu
TIERS = ("scalar", "avx2", "avx512", "avx512fp16")
SHAPES = ((4096, 4096), (11008, 4096))


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--threads", default="1,2",
                   help="comma-separated thread counts (default 1,2)")
    p.add_argument("--r-b1", default="2,3,4",
                   help="bits per weight for B = 1 (default 2,3,4)")
    p.add_argument("--r-b8", default="2", help="bits per weight for B = 8")
    p.add_argument("--tiers", default="active",
                   help="'active', 'all' (every available tier) or a "
                        "comma-separated list of tier names")
    p.add_argument("--budget", type=float, default=1.0,
                   help="seconds of timed rounds per case (default 1.0)")
    p.add_argument("--min-rounds", type=int, default=5)
    p.add_argument("--max-rounds", type=int, default=30)
    p.add_argument("--warmup", type=int, default=2)
    p.add_argument("--quick", action="store_true",
                   help="first shape only, short budget (for trying it out)")
    p.add_argument("--out-dir", default=os.path.join(HERE, "results"))
    p.add_argument("--no-plot", action="store_true")
    p.add_argument("--no-large", action="store_true",
                   help="skip the layer above the batch limit")
    return p.parse_args()


def int_list(s):
    return [int(v) for v in s.split(",") if v.strip()]


def pick_tiers(choice):
    if choice == "active":
        return [C.kavo_cpu_active_isa()]
    names = TIERS if choice == "all" else [t.strip() for t in choice.split(",")]
    chosen = [t for t in names if C.kavo_cpu_isa_available(t)]
    missing = [t for t in names if t not in chosen]
    if missing and choice != "all":
        sys.exit(f"tiers not available here: {', '.join(missing)}")
    return chosen


def packed_weights(m, k, R, gen):
    # Every bit pattern is a valid packed tensor.
    rows = (m // 16) * (k // 16)
    return torch.randint(-32768, 32768, (rows, 16 * R), dtype=torch.int16,
                         generator=gen)


def run_case(threads, B, m, k, rs, tiers, args, gen):
    """Times every candidate of one (threads, B, shape) case; returns rows."""
    w32 = torch.randn(m, k, generator=gen)
    w16 = w32.to(torch.bfloat16)
    x32 = torch.randn(B, k, generator=gen)
    if B == 1:
        x32 = x32.reshape(k)
    x16 = x32.to(torch.bfloat16)

    cands = [("F.linear", "float32", None, None, lambda: F.linear(x32, w32)),
             ("F.linear", "bfloat16", None, None, lambda: F.linear(x16, w16))]
    op = (C.kavo_decode_matvec_trellis_3inst_cpu if B == 1
          else C.kavo_decode_matmul_trellis_3inst_cpu)
    for R in rs:
        p = packed_weights(m, k, R, gen)
        out = torch.empty((m,) if B == 1 else (B, m))
        for tier in tiers:
            def fn(p=p, out=out):
                op(x32, p, m, k, 1.0, out)
            cands.append(("kavo", "float32", R, tier, fn))

    def timed(tier, fn):
        if tier is not None:
            C.kavo_cpu_set_isa(tier)
        t0 = time.perf_counter()
        fn()
        return time.perf_counter() - t0

    # Each candidate is timed in its own run of rounds: interleaving them
    # lets one library's spinning worker threads slow the other's calls.
    samples = []
    for _, _, _, tier, fn in cands:
        for _ in range(args.warmup):
            timed(tier, fn)
        first = timed(tier, fn)
        rounds = int(args.budget / len(cands) / max(first, 1e-9))
        rounds = max(args.min_rounds, min(args.max_rounds, rounds))
        samples.append([first] + [timed(tier, fn) for _ in range(rounds - 1)])
        time.sleep(0.05)

    base = {d: statistics.median(samples[i])
            for i, (name, d, _, _, _) in enumerate(cands) if name == "F.linear"}
    rows = []
    for (name, dtype, R, tier, _), s in zip(cands, samples):
        med = statistics.median(s)
        row = {"op": name, "dtype": dtype, "threads": threads, "B": B, "m": m,
               "k": k, "R": R, "tier": tier, "median_s": med,
               "samples_s": s, "weights_per_s": m * k / med}
        if name == "kavo":
            row["ratio_vs_f32"] = med / base["float32"]
            row["ratio_vs_bf16"] = med / base["bfloat16"]
        rows.append(row)
    return rows


def print_table(rows):
    head = (f"{'thr':>3} {'B':>2} {'m x k':>11} {'R':>2} {'tier':>10} "
            f"{'kavo ms':>9} {'f32 ms':>8} {'bf16 ms':>8} "
            f"{'/f32':>6} {'/bf16':>6} {'GW/s':>6}")
    print(head)
    print("-" * len(head))
    dense = {}
    for r in rows:
        if r["op"] == "F.linear":
            dense[(r["threads"], r["B"], r["m"], r["k"], r["dtype"])] = r
    for r in rows:
        if r["op"] != "kavo":
            continue
        key = (r["threads"], r["B"], r["m"], r["k"])
        f32 = dense[key + ("float32",)]["median_s"]
        bf16 = dense[key + ("bfloat16",)]["median_s"]
        print(f"{r['threads']:>3} {r['B']:>2} {r['m']:>5}x{r['k']:<5} "
              f"{r['R']:>2} {r['tier']:>10} {r['median_s'] * 1e3:>9.2f} "
              f"{f32 * 1e3:>8.2f} {bf16 * 1e3:>8.2f} "
              f"{r['ratio_vs_f32']:>6.2f} {r['ratio_vs_bf16']:>6.2f} "
              f"{r['weights_per_s'] / 1e9:>6.2f}")


def print_scaling(rows):
    """Speed-up from one thread to two for each kavo case."""
    by = {}
    for r in rows:
        if r["op"] == "kavo":
            by.setdefault((r["B"], r["m"], r["k"], r["R"], r["tier"]), {})[
                r["threads"]] = r["median_s"]
    lines = [(key, t) for key, t in by.items() if 1 in t and 2 in t]
    if not lines:
        return
    print("two threads against one (time at 1 / time at 2):")
    for (B, m, k, R, tier), t in lines:
        print(f"  B={B} {m}x{k} R{R} {tier:>10}: {t[1] / t[2]:.2f}x")


def time_layer(args, gen):
    """The fused layer at B = 1 (R = 2 with an R = 1 residual) against the
    two product calls it makes, timed in interleaved rounds."""
    m = k = 4096
    p1 = packed_weights(m, k, 2, gen)
    p2 = packed_weights(m, k, 1, gen)
    meta = kavo.hadamard_block_table(k)
    sv = torch.ones(k)
    su = torch.ones(m)
    x = torch.randn(1, k, generator=gen)
    out = torch.empty(m)

    def layer():
        C.kavo_fused_linear_trellis_3inst_rvq2_cpu(
            x, sv, su, p1, p2, meta, meta, 1.0, 0.5, k, m, k, m)

    def products():
        C.kavo_decode_matvec_trellis_3inst_cpu(x[0], p1, m, k, 1.0, out)
        C.kavo_decode_matvec_trellis_3inst_cpu(x[0], p2, m, k, 0.5, out, True)

    samples = [[], []]
    for _ in range(args.warmup):
        layer()
        products()
    for _ in range(max(args.min_rounds, 20)):
        for i, fn in enumerate((layer, products)):
            t0 = time.perf_counter()
            fn()
            samples[i].append(time.perf_counter() - t0)
    lt, pt = (statistics.median(s) for s in samples)

    # The largest single allocation the layer makes: the direct path must
    # never hold an m x k matrix.
    from torch.profiler import ProfilerActivity, profile
    with profile(activities=[ProfilerActivity.CPU], profile_memory=True) as prof:
        layer()
    largest = max((e.cpu_memory_usage for e in prof.events()
                   if e.cpu_memory_usage > 0), default=0)
    return {"threads": torch.get_num_threads(), "m": m, "k": k,
            "layer_s": lt, "products_s": pt, "overhead": lt / pt - 1,
            "largest_alloc_bytes": largest, "layer_samples_s": samples[0],
            "products_samples_s": samples[1]}


def time_backward(args, gen, B=1):
    """The layer's input gradient at B rows (4096 x 4096, one R = 2 stage)
    against its forward, timed in interleaved rounds: the forward without a
    graph, the backward through a kept graph (autograd engine included).
    B = 1 takes the fused products, B = 64 the panel paths of both."""
    m = k = 4096
    signs = lambda n: torch.randint(0, 2, (n,), generator=gen).float() * 2 - 1  # noqa: E731
    layer = kavo.TrellisLinear(k, m, packed_weights(m, k, 2, gen), signs(k), signs(m), 0.01)
    x = torch.randn(B, k, generator=gen)
    xg = x.clone().requires_grad_()
    gy = torch.randn(B, m, generator=gen)
    with torch.enable_grad():
        y = layer(xg)

    def forward():
        with torch.no_grad():
            layer(x)

    def backward():
        torch.autograd.grad(y, xg, gy, retain_graph=True)

    samples = [[], []]
    for _ in range(args.warmup):
        forward()
        backward()
    for _ in range(max(args.min_rounds, 30)):
        for i, fn in enumerate((forward, backward)):
            t0 = time.perf_counter()
            fn()
            samples[i].append(time.perf_counter() - t0)
    ft, bt = (statistics.median(s) for s in samples)
    return {"threads": torch.get_num_threads(), "B": B, "m": m, "k": k, "R": 2,
            "tier": C.kavo_cpu_active_isa(), "forward_s": ft, "backward_s": bt,
            "ratio": bt / ft, "forward_samples_s": samples[0],
            "backward_samples_s": samples[1]}


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or platform.machine()


LARGE_B = (16, 64, 256, 1024)

# Run in a fresh interpreter: resets the peak resident set, makes one layer
# call and prints the growth of the peak beyond the output and the
# transformed input, which every dense product of this shape needs too.
RSS_CHILD = r"""
import sys, torch, kavo
C = kavo._C_cpu
torch.set_grad_enabled(False)
torch.set_num_threads(int(sys.argv[1]))
B, m, k = int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
g = torch.Generator().manual_seed(1)
p1 = torch.randint(-32768, 32768, ((m // 16) * (k // 16), 32), dtype=torch.int16, generator=g)
p2 = torch.randint(-32768, 32768, ((m // 16) * (k // 16), 16), dtype=torch.int16, generator=g)
meta = kavo.hadamard_block_table(k)
metam = kavo.hadamard_block_table(m)
sv, su, x = torch.ones(k), torch.ones(m), torch.randn(B, k, generator=g)
def hwm():
    for line in open("/proc/self/status"):
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) * 1024
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
base = hwm()
y = C.kavo_fused_linear_trellis_3inst_rvq2_cpu(x, sv, su, p1, p2, meta, metam,
                                               1.0, 0.5, k, m, k, m)
print(hwm() - base - y.numel() * 4 - x.numel() * 4)
"""


def median_time(fn, rounds, warmup=1):
    for _ in range(warmup):
        fn()
    s = []
    for _ in range(rounds):
        t0 = time.perf_counter()
        fn()
        s.append(time.perf_counter() - t0)
    return statistics.median(s), s


def panel_rates(path, tier):
    """Panel decode rate (weights/s, one thread) of the tier per (R, m, k)
    from the kernel benchmark's output, if it ran."""
    try:
        runs = json.load(open(path))["benchmarks"]
    except (OSError, ValueError, KeyError):
        return {}
    out = {}
    for b in runs:
        parts = b["name"].split("/")
        if parts[0] == "panel" and parts[1] == tier and "Wps" in b:
            m, k = map(int, parts[3].split("x"))
            out[(int(parts[2][1:]), m, k)] = b["Wps"]
    return out


def time_large(args, gen, shapes, kernels_json):
    """The layer above the batch limit (the dense path) against F.linear."""
    tier = C.kavo_cpu_active_isa()
    rates = panel_rates(kernels_json, tier)
    torch.set_num_threads(2)
    rows = []
    for m, k in shapes:
        p1 = packed_weights(m, k, 2, gen)
        p2 = packed_weights(m, k, 1, gen)
        meta_n, meta_m = kavo.hadamard_block_table(k), kavo.hadamard_block_table(m)
        sv, su = torch.ones(k), torch.ones(m)
        w32 = torch.randn(m, k, generator=gen)
        w16 = w32.to(torch.bfloat16)
        for B in LARGE_B:
            x = torch.randn(B, k, generator=gen)
            x16 = x.to(torch.bfloat16)
            n = 3 if B * m * k > 2e10 else 7
            f32, _ = median_time(lambda: F.linear(x, w32), n)
            time.sleep(0.05)
            bf16, _ = median_time(lambda: F.linear(x16, w16), n)
            time.sleep(0.05)
            for stages in (1, 2):
                if stages == 1:
                    def fn():
                        C.kavo_fused_linear_trellis_3inst_cpu(
                            x, sv, su, p1, meta_n, meta_m, 1.0, k, m, k, m)
                else:
                    def fn():
                        C.kavo_fused_linear_trellis_3inst_rvq2_cpu(
                            x, sv, su, p1, p2, meta_n, meta_m, 1.0, 0.5, k, m, k, m)
                kt, _ = median_time(fn, n)
                time.sleep(0.05)
                dec = None
                need = [(2, m, k)] + ([(1, m, k)] if stages == 2 else [])
                if all(r in rates for r in need):
                    # Two threads share the panels evenly.
                    dec = sum(m * k / rates[r] for r in need) / 2
                rows.append({"B": B, "m": m, "k": k, "stages": stages,
                             "tier": tier, "threads": 2, "kavo_s": kt,
                             "f32_s": f32, "bf16_s": bf16,
                             "ratio_vs_f32": kt / f32, "ratio_vs_bf16": kt / bf16,
                             "panel_decode_s": dec,
                             "ratio_vs_decode_plus_f32":
                                 None if dec is None else kt / (dec + f32)})
            print(f"  timed large batch B={B} {m}x{k}", flush=True)
    return rows


def time_large_extras(args, gen):
    """Decompress with its allocation, two threads against one at B = 64,
    and two direct B = 8 passes against the dense path at B = 16."""
    m = k = 4096
    p1 = packed_weights(m, k, 2, gen)
    meta = kavo.hadamard_block_table(k)
    sv, su = torch.ones(k), torch.ones(m)
    out = {}
    torch.set_num_threads(2)
    d, _ = median_time(lambda: C.kavo_decompress_trellis_3inst_cpu(p1, m, k), 15)
    out["decompress_s"] = d
    out["decompress_weights_per_s"] = m * k / d
    x = torch.randn(64, k, generator=gen)

    def layer(xx):
        return C.kavo_fused_linear_trellis_3inst_cpu(xx, sv, su, p1, meta, meta,
                                                      1.0, k, m, k, m)
    t = {}
    for th in (1, 2, 1, 2):
        torch.set_num_threads(th)
        v, _ = median_time(lambda: layer(x), 7)
        t.setdefault(th, []).append(v)
        time.sleep(0.05)
    out["b64_1thread_s"] = min(t[1])
    out["b64_2threads_s"] = min(t[2])
    out["b64_speedup"] = min(t[1]) / min(t[2])
    torch.set_num_threads(2)
    x16 = torch.randn(16, k, generator=gen)
    yb = torch.empty(16, m)

    def two_direct():
        C.kavo_decode_matmul_trellis_3inst_cpu(x16[:8], p1, m, k, 1.0, yb[:8])
        C.kavo_decode_matmul_trellis_3inst_cpu(x16[8:], p1, m, k, 1.0, yb[8:])
    out["b16_two_direct_passes_s"], _ = median_time(two_direct, 9)
    out["b16_dense_path_s"], _ = median_time(lambda: layer(x16), 9)
    import subprocess
    r = subprocess.run([sys.executable, "-c", RSS_CHILD, "2", "256", str(m), str(k)],
                       capture_output=True, text=True, env=dict(os.environ))
    out["extra_rss_bytes"] = int(r.stdout.strip()) if r.returncode == 0 else None
    if r.returncode != 0:
        print(r.stderr, file=sys.stderr)
    return out


def print_large(rows, extras):
    print(f"layer above the batch limit (dense path), 2 threads, R = 2 "
          f"(+ R = 1 second stage), tier {rows[0]['tier'] if rows else '-'}; "
          f"ratio below 1: kavo faster")
    head = (f"{'B':>5} {'m x k':>11} {'st':>2} {'kavo ms':>9} {'f32 ms':>9} "
            f"{'bf16 ms':>9} {'/f32':>6} {'/bf16':>6} {'/(dec+f32)':>10}")
    print(head)
    print("-" * len(head))
    for r in rows:
        rd = r["ratio_vs_decode_plus_f32"]
        print(f"{r['B']:>5} {r['m']:>5}x{r['k']:<5} {r['stages']:>2} "
              f"{r['kavo_s'] * 1e3:>9.2f} {r['f32_s'] * 1e3:>9.2f} "
              f"{r['bf16_s'] * 1e3:>9.2f} {r['ratio_vs_f32']:>6.2f} "
              f"{r['ratio_vs_bf16']:>6.2f} "
              f"{'-' if rd is None else format(rd, '.2f'):>10}")
    e = extras
    print(f"decompress 4096x4096 R2 with allocation, calling thread: "
          f"{e['decompress_s'] * 1e3:.2f} ms, "
          f"{e['decompress_weights_per_s'] / 1e9:.2f} G weights/s")
    print(f"layer B=64 4096x4096 one stage: 1 thread {e['b64_1thread_s'] * 1e3:.2f} ms, "
          f"2 threads {e['b64_2threads_s'] * 1e3:.2f} ms, "
          f"speed-up {e['b64_speedup']:.2f}x")
    print(f"B=16 4096x4096 one stage: two direct B=8 products "
          f"{e['b16_two_direct_passes_s'] * 1e3:.2f} ms against the dense path "
          f"{e['b16_dense_path_s'] * 1e3:.2f} ms (the layer, transforms included)")
    rss = e["extra_rss_bytes"]
    print("extra peak resident memory of one layer call (B=256 4096x4096, two "
          "stages, 2 threads, fresh process, beyond output and transformed "
          f"input): {'-' if rss is None else f'{rss / 2**20:.1f} MiB'}")


def plot(rows, path, large=()):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    kv = [r for r in rows if r["op"] == "kavo"]
    threads = sorted({r["threads"] for r in kv})
    nax = len(threads) + (1 if large else 0)
    fig, axes = plt.subplots(nax, 1, squeeze=False,
                             figsize=(max(6, 1.3 * len(kv) / len(threads) + 2),
                                      3.5 * nax))
    if large:
        ax = axes[-1, 0]
        for key in sorted({(r["m"], r["k"], r["stages"]) for r in large}):
            sel = [r for r in large if (r["m"], r["k"], r["stages"]) == key]
            ax.plot([r["B"] for r in sel], [r["ratio_vs_f32"] for r in sel],
                    marker="o", label=f"{key[0]}x{key[1]}, {key[2]} stage(s)")
        ax.set_xscale("log", base=2)
        ax.axhline(1.0, color="black", linewidth=0.8)
        ax.set_xlabel("batch rows B (dense path)")
        ax.set_ylabel("kavo time / F.linear float32")
        ax.set_title(f"layer above the batch limit, 2 threads, "
                     f"{large[0]['tier']} (below 1: kavo faster)")
        ax.legend(fontsize=7)
    for ax, t in zip(axes[:, 0], threads):
        sel = [r for r in kv if r["threads"] == t]
        labels = [f"B{r['B']} {r['m']}x{r['k']}\nR{r['R']} {r['tier']}"
                  for r in sel]
        xs = range(len(sel))
        w = 0.4
        for off, key, label in ((-w / 2, "ratio_vs_f32", "float32"),
                                (w / 2, "ratio_vs_bf16", "bfloat16")):
            bars = ax.bar([x + off for x in xs], [r[key] for r in sel], w,
                          label=f"vs F.linear {label}")
            ax.bar_label(bars, fmt="%.2f", fontsize=6)
        ax.axhline(1.0, color="black", linewidth=0.8)
        ax.set_xticks(list(xs))
        ax.set_xticklabels(labels, fontsize=7)
        ax.set_ylabel("kavo time / dense time")
        ax.set_title(f"{t} thread{'s' if t > 1 else ''} (below 1: kavo faster)")
        ax.legend(fontsize=7)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


def main():
    args = parse_args()
    if args.quick:
        args.budget = min(args.budget, 0.3)
    shapes = SHAPES[:1] if args.quick else SHAPES
    threads = int_list(args.threads)
    active = C.kavo_cpu_active_isa()
    tiers = pick_tiers(args.tiers)
    gen = torch.Generator().manual_seed(1234)
    torch.set_grad_enabled(False)

    rows = []
    used_threads = {}
    try:
        for t in threads:
            torch.set_num_threads(t)
            used_threads[t] = torch.get_num_threads()
            for B, rs in ((1, int_list(args.r_b1)), (8, int_list(args.r_b8))):
                for m, k in shapes:
                    rows += run_case(t, B, m, k, rs, tiers, args, gen)
                    print(f"  timed threads={t} B={B} {m}x{k}", flush=True)
        layers, backwards = [], []
        for t in threads:
            torch.set_num_threads(t)
            layers.append(time_layer(args, gen))
            backwards += [time_backward(args, gen, B) for B in (1, 64)]
        large = [] if args.no_large else time_large(
            args, gen, shapes, os.path.join(args.out_dir, "kernels.json"))
        extras = None if args.no_large else time_large_extras(args, gen)
    finally:
        C.kavo_cpu_set_isa(active)

    meta = {
        "time": datetime.datetime.now().isoformat(timespec="seconds"),
        "active_isa": active,
        "benched_tiers": tiers,
        "available_tiers": [t for t in TIERS if C.kavo_cpu_isa_available(t)],
        "torch": torch.__version__,
        "python": platform.python_version(),
        "machine": platform.processor() or platform.machine(),
        "cpu_model": cpu_model(),
        "cpu_count": os.cpu_count(),
        "threads_set": {str(k): v for k, v in used_threads.items()},
        "kavo_module": getattr(C, "__file__", None),
        "budget_s": args.budget,
    }
    print(f"processor: {meta['cpu_model']}")
    print(f"kavo active tier: {active}; benched: {','.join(tiers)}; "
          f"available: {','.join(meta['available_tiers'])}; "
          f"torch {torch.__version__}")
    print("ratios are kavo time / F.linear time (below 1: kavo faster)")
    print_table(rows)
    print_scaling(rows)
    for L in layers:
        print(f"layer B=1 {L['m']}x{L['k']} (R2 + R1 residual), {L['threads']} "
              f"thread(s): {L['layer_s'] * 1e3:.2f} ms against its two products "
              f"{L['products_s'] * 1e3:.2f} ms ({L['overhead'] * 100:+.1f} %); "
              f"largest allocation {L['largest_alloc_bytes']} bytes "
              f"(m*k = {L['m'] * L['k']})")

    for L in backwards:
        target = " (target <= 1.5)" if L["B"] == 1 else ""
        print(f"backward B={L['B']} {L['m']}x{L['k']} R{L['R']}, tier {L['tier']}, "
              f"{L['threads']} thread(s): forward {L['forward_s'] * 1e3:.2f} ms, "
              f"backward {L['backward_s'] * 1e3:.2f} ms, backward/forward "
              f"{L['ratio']:.2f}{target}")
    if large:
        print_large(large, extras)

    os.makedirs(args.out_dir, exist_ok=True)
    jpath = os.path.join(args.out_dir, "ops.json")
    with open(jpath, "w") as f:
        json.dump({"meta": meta, "results": rows, "layer": layers,
                   "backward": backwards, "large_batch": large,
                   "large_batch_extras": extras}, f, indent=1)
    print(f"wrote {jpath}")
    if not args.no_plot:
        ppath = os.path.join(args.out_dir, "ops.png")
        plot(rows, ppath, large)
        print(f"wrote {ppath}")


if __name__ == "__main__":
    main()
