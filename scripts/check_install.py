#!/usr/bin/python3
"""Installs the checkout into a throw-away virtual environment that sees the
system's packages (Debian's PyTorch), and builds a wheel, both with pip
offline and without build isolation. Then, from a folder outside the
checkout, the installed package must import, report the version it was
packaged with, and run a two-stage TrellisLinear with the same bits as the
in-tree build and within rounding of a float64 reference.

Needs the in-tree build (`make build`) for the comparison. The temporary
folder is removed on success and kept, with its path printed, on failure."""

import glob
import os
import shutil
import subprocess
import sys
import tempfile
import time
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)
sys.path.insert(0, os.path.join(ROOT, "tests", "python"))

import torch  # noqa: E402

import kavo  # noqa: E402  (the in-tree build)
import trellis_ref as tr  # noqa: E402

M, N = 96, 192

# Runs in the virtual environment: -I keeps the checkout and PYTHONPATH off
# sys.path, so only the installed package can be imported.
INSTALLED_RUN = """
import importlib.metadata, sys, torch, kavo
case = torch.load(sys.argv[1])
layer = kavo.TrellisLinear(case["n"], case["m"], case["p1"], case["sv"], case["su"],
                           wscale=case["wscale"], trellis_packed2=case["p2"],
                           inv_resid_scale2=case["irs2"])
with torch.no_grad():
    y = layer(case["x"])
torch.save(dict(y=y, file=kavo.__file__, native=kavo._C_cpu.__file__,
                version=kavo.__version__, dist_version=importlib.metadata.version("kavo"),
                tier=kavo._C_cpu.kavo_cpu_active_isa()), sys.argv[2])
"""


def run(cmd, **kw):
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kw)
    if r.returncode:
        sys.stdout.write(r.stdout[-6000:])
        raise SystemExit(f"check_install: failed ({r.returncode}): {' '.join(cmd)}")
    return r.stdout


def check(cond, what):
    if not cond:
        raise SystemExit(f"check_install: {what}")


def signs(n, seed):
    g = torch.Generator().manual_seed(seed)
    return torch.randint(0, 2, (n,), generator=g).float() * 2 - 1


def run_paths(so):
    out = run(["readelf", "-d", so])
    paths = []
    for line in out.splitlines():
        if "(RUNPATH)" in line or "(RPATH)" in line:
            paths += line.split("[", 1)[1].rstrip("]").split(":")
    return paths


def main():
    tmp = tempfile.mkdtemp(prefix="kavo-install-")
    try:
        check_in(tmp)
    except BaseException:
        print(f"check_install: kept {tmp}", file=sys.stderr)
        raise
    shutil.rmtree(tmp)


def check_in(tmp):
    t0 = time.monotonic()
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    venv = os.path.join(tmp, "venv")
    py = os.path.join(venv, "bin", "python")
    pip = [py, "-m", "pip", "--disable-pip-version-check", "--no-input"]
    offline = ["--no-index", "--no-build-isolation"]

    run(["/usr/bin/python3", "-m", "venv", "--system-site-packages", venv], env=env)
    run(pip + ["install", *offline, ROOT], env=env, cwd=tmp)
    dist = os.path.join(tmp, "dist")
    run(pip + ["wheel", *offline, "--no-deps", "-w", dist, ROOT], env=env, cwd=tmp)

    p1, s1 = tr.encode_random(M, N, 2, seed=1)
    p2, s2 = tr.encode_random(M, N, 1, seed=2)
    case = dict(n=N, m=M, p1=p1, p2=p2, sv=signs(N, 3), su=signs(M, 4), wscale=0.25,
                irs2=0.5, x=torch.randn(7, N, generator=torch.Generator().manual_seed(9)))
    case_file, out_file = os.path.join(tmp, "case.pt"), os.path.join(tmp, "out.pt")
    torch.save(case, case_file)
    run([py, "-I", "-c", INSTALLED_RUN, case_file, out_file], env=env, cwd=tmp)
    got = torch.load(out_file)

    site = run([py, "-I", "-c", "import sysconfig; print(sysconfig.get_path('platlib'))"],
               env=env, cwd=tmp).strip()
    pkg = os.path.join(os.path.realpath(site), "kavo")
    for f in (got["file"], got["native"]):
        check(os.path.dirname(os.path.realpath(f)) == pkg,
              f"{f} was imported instead of the installed package in {pkg}")

    check(got["version"] == kavo.__version__ == got["dist_version"],
          f"versions differ: installed {got['version']}, metadata {got['dist_version']}, "
          f"checkout {kavo.__version__}")

    # Native files in the package may only find each other through $ORIGIN;
    # a run path into the checkout would break once the build folder goes.
    natives = sorted(glob.glob(os.path.join(pkg, "*.so")) + glob.glob(os.path.join(pkg, "*.so.*")))
    check(natives, f"no native module installed in {pkg}")
    for so in natives:
        bad = [p for p in run_paths(so) if not p.startswith("$ORIGIN") and
               (not os.path.isabs(p) or os.path.realpath(p).startswith(ROOT + os.sep))]
        check(not bad, f"{so} has run paths relative to the process or into the checkout: {bad}")

    layer = kavo.TrellisLinear(N, M, p1, case["sv"], case["su"], wscale=0.25,
                               trellis_packed2=p2, inv_resid_scale2=0.5)
    with torch.no_grad():
        want = layer(case["x"])
    check(got["tier"] == kavo._C_cpu.kavo_cpu_active_isa(), "installed and in-tree tiers differ")
    check(torch.equal(got["y"], want), "installed layer's output differs from the in-tree build")
    ref = tr.layer_ref_f64(case["x"], case["sv"], case["su"], tr.dense(s1), layer.blocks_n_meta,
                           layer.blocks_m_meta, 0.25, tr.dense(s2), 0.5)
    err = abs(got["y"].double().numpy() - ref).max()
    check(err <= 2e-6 * abs(ref).max(), f"installed layer is {err} off the float64 reference")

    wheels = glob.glob(os.path.join(dist, "*.whl"))
    check(len(wheels) == 1, f"expected one wheel, found {wheels}")
    wheel = os.path.basename(wheels[0])
    check(wheel.startswith(f"kavo-{kavo.__version__}-") and not wheel.endswith("-any.whl"),
          f"{wheel} is not a platform wheel of this version")
    names = set(zipfile.ZipFile(wheels[0]).namelist())
    installed = {"kavo/" + f for f in os.listdir(pkg) if f.endswith((".py", ".so")) or ".so." in f}
    check(installed <= names, f"the wheel lacks {sorted(installed - names)}")

    print(f"check_install: kavo {got['version']} installed and wheel {wheel} built; "
          f"{len(natives)} native file(s); layer output matches the in-tree build "
          f"({got['tier']} tier), {time.monotonic() - t0:.0f} s")


if __name__ == "__main__":
    main()
