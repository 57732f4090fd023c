"""Speed of the host build next to NumPy, side by side in one run: the time of
one sinkhorn_bcd iteration and of one SPLR evaluation (launch_T_objfn_grad)
against one iteration of a plain NumPy/SciPy log-domain Sinkhorn
(scipy.special.logsumexp over rows, then over columns) at 10 x 10, 200 x 300,
1000 x 800 and 2000 x 2000.

A sinkhorn_bcd iteration is timed as the difference of two solves with
different iteration counts (tol = 0 never stops), divided by the difference
of the counts, so the copies of M, the log weights and the final plan drop
out. The SPLR evaluation comes from the C++ benchmark splr_kernels_bench of
the same build (its median over repetitions). The fiber switches of one
iteration are counted too: unlike times, they do not depend on the load of
this shared machine.

With --baseline DIR (the python/ directory of another host build, e.g. one
of an older commit) every figure is measured for that build as well, in the
same run and under the same setting, and the speed-ups are printed.

Every measurement runs under GLIBC_TUNABLES=glibc.malloc.mmap_max=0:
glibc.malloc.trim_threshold=68719476736, which keeps glibc from returning large
temporaries to the system (freshly mapped memory is expensive on these
machines); the script re-executes itself with it when it is not set.

Usage: python bench/host_speed_bench.py [--build build/host] [--baseline DIR]
"""

import argparse
import ctypes
import json
import os
import subprocess
import sys
import time

TUNABLES = "glibc.malloc.mmap_max=0:glibc.malloc.trim_threshold=68719476736"
SIZES = [(10, 10), (200, 300), (1000, 800), (2000, 2000)]
REG = 1e-2
# The bars: a sinkhorn_bcd iteration within this factor of NumPy's.
RATIO_BARS = {(200, 300): 5.0, (1000, 800): 2.0, (2000, 2000): 2.0}
SMALL_BAR_SECONDS = 0.2e-3  # 10 x 10: an absolute bar

if os.environ.get("GLIBC_TUNABLES") != TUNABLES:
    os.environ["GLIBC_TUNABLES"] = TUNABLES
    os.execv(sys.executable, [sys.executable] + sys.argv)

import numpy as np  # noqa: E402
from scipy.special import logsumexp  # noqa: E402


def point_cloud_problem(n, m, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.random((n, 2))
    y = rng.random((m, 2))
    M = ((x[:, None, :] - y[None, :, :]) ** 2).sum(axis=-1)
    a = rng.uniform(0.5, 1.5, n)
    b = rng.uniform(0.5, 1.5, m)
    return M, a / a.sum(), b / b.sum()


def best_of(repeats, run):
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        run()
        best = min(best, time.perf_counter() - start)
    return best


def iteration_counts(n, m):
    """Iterations of the short and the long solve: enough for a few ms of difference."""
    extra = max(4, min(400, int(2e7 / (n * m))))
    return 1, 1 + extra


def numpy_iteration(M, a, b, reg, iterations):
    log_a, log_b = np.log(a), np.log(b)
    n, m = M.shape

    def run():
        alpha, beta = np.zeros(n), np.zeros(m)
        for _ in range(iterations):
            alpha = reg * (log_a - logsumexp((beta[None, :] - M) / reg, axis=1))
            beta = reg * (log_b - logsumexp((alpha[:, None] - M) / reg, axis=0))
        return alpha, beta

    run()  # warm the allocator under the same setting
    return best_of(3, run) / iterations


def measure_package():
    """Child mode: time sinkhorn_bcd of the quelm package on sys.path; JSON out."""
    import quelm

    layer = ctypes.CDLL(os.path.join(os.path.dirname(quelm.__file__), "libhostcuda.so"))
    layer.hostcuda_fiber_switches.restype = ctypes.c_longlong
    results = {}
    for n, m in SIZES:
        M, a, b = point_cloud_problem(n, m)
        short, long = iteration_counts(n, m)
        quelm.sinkhorn_bcd(M, a, b, REG, tol=0.0, max_iter=short)  # warm-up
        t_short = best_of(3, lambda: quelm.sinkhorn_bcd(M, a, b, REG, tol=0.0, max_iter=short))
        t_long = best_of(3, lambda: quelm.sinkhorn_bcd(M, a, b, REG, tol=0.0, max_iter=long))
        before = layer.hostcuda_fiber_switches()
        quelm.sinkhorn_bcd(M, a, b, REG, tol=0.0, max_iter=short)
        middle = layer.hostcuda_fiber_switches()
        quelm.sinkhorn_bcd(M, a, b, REG, tol=0.0, max_iter=long)
        after = layer.hostcuda_fiber_switches()
        switches = ((after - middle) - (middle - before)) / (long - short)
        results[f"{n}x{m}"] = {"iteration": (t_long - t_short) / (long - short), "switches": switches}
    print(json.dumps(results))


def splr_evaluation(bench, n, m):
    """Median time of one launch_T_objfn_grad from splr_kernels_bench, or None."""
    if not os.path.exists(bench):
        return None
    repetitions = "5" if n * m >= 10**6 else "21"
    run = subprocess.run([bench, str(n), str(m), repetitions, "evaluation"], capture_output=True, text=True)
    if run.returncode != 0:
        return None
    for line in run.stdout.splitlines():
        fields = line.split()
        if fields and fields[0] == "launch_T_objfn_grad" and fields[-1] == "ms":
            return float(fields[-2]) * 1e-3
    return None


def measure_build(python_dir):
    env = dict(os.environ, PYTHONPATH=python_dir)
    out = subprocess.run(
        [sys.executable, __file__, "--measure"], env=env, check=True, capture_output=True, text=True
    ).stdout
    results = json.loads(out.strip().splitlines()[-1])
    bench = os.path.join(os.path.dirname(os.path.abspath(python_dir)), "splr_kernels_bench")
    for n, m in SIZES:
        results[f"{n}x{m}"]["evaluation"] = splr_evaluation(bench, n, m)
    return results


def ms(seconds):
    return "      -" if seconds is None else f"{seconds * 1e3:9.3f}"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default="build/host", help="host build directory (its python/ and benchmarks)")
    parser.add_argument("--baseline", help="python/ directory of another host build to time in the same run")
    parser.add_argument("--measure", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.measure:
        measure_package()
        return

    builds = {"this build": os.path.join(args.build, "python")}
    if args.baseline:
        builds["baseline"] = args.baseline
    measured = {name: measure_build(path) for name, path in builds.items()}
    reference = {}
    for n, m in SIZES:
        M, a, b = point_cloud_problem(n, m)
        reference[f"{n}x{m}"] = numpy_iteration(M, a, b, REG, max(2, iteration_counts(n, m)[1] // 4))

    print(f"host build vs NumPy/SciPy, reg = {REG:g}, {os.cpu_count()} cores, load average {os.getloadavg()[0]:.1f}")
    print(f"GLIBC_TUNABLES={os.environ['GLIBC_TUNABLES']} (every side timed under it)")
    print("times in ms per iteration (sinkhorn_bcd, NumPy) or per evaluation (launch_T_objfn_grad)")
    for name, results in measured.items():
        print(f"\n{name}: {builds[name]}")
        print(
            f"  {'size':>11}  {'NumPy':>9}  {'bcd iter':>9}  {'bcd/NumPy':>9}  {'bar':>7}  "
            f"{'switches':>9}  {'SPLR eval':>9}  {'eval/NumPy':>10}"
        )
        for n, m in SIZES:
            key = f"{n}x{m}"
            r, t_np = results[key], reference[key]
            if (n, m) in RATIO_BARS:
                bar = f"<= {RATIO_BARS[(n, m)]:g}x"
                ok = r["iteration"] / t_np <= RATIO_BARS[(n, m)]
            else:
                bar = f"<{SMALL_BAR_SECONDS * 1e3:g} ms"
                ok = r["iteration"] < SMALL_BAR_SECONDS
            evaluation = r["evaluation"]
            eval_ratio = "         -" if evaluation is None else f"{evaluation / t_np:10.2f}"
            print(
                f"  {key:>11}  {ms(t_np)}  {ms(r['iteration'])}  {r['iteration'] / t_np:9.2f}  {bar:>7} "
                f"{'ok' if ok else 'MISS':>4} {r['switches']:9.0f}  {ms(evaluation)}  {eval_ratio}"
            )
    if args.baseline:
        print("\nspeed-up of this build over the baseline (baseline time / this time)")
        for n, m in SIZES:
            key = f"{n}x{m}"
            new, old = measured["this build"][key], measured["baseline"][key]
            evaluation = "-"
            if new["evaluation"] and old["evaluation"]:
                evaluation = f"{old['evaluation'] / new['evaluation']:.2f}"
            print(
                f"  {key:>11}  sinkhorn_bcd iteration {old['iteration'] / new['iteration']:7.2f}   "
                f"SPLR evaluation {evaluation:>6}"
            )


if __name__ == "__main__":
    main()
