"""sinkhorn_splr next to sinkhorn_bcd on 1000 x 1000 point clouds, both run to
the same final L2 marginal error, side by side in one run.

For each reg the table gives iterations, passes over the cost matrix M and
wall time. Passes are counted from the host device layer's per-kernel launch
counters, so they are what the solvers really did, not what they should do
(passes.py: reads of M per launch, by kernel).

The final L2 marginal error is measured here, in NumPy, from the returned
plan: sqrt(|P 1 - a|^2 + |P^T 1 - b|^2). sinkhorn_bcd stops on its row error
with tol = target (its columns are exact after the beta half-step).
sinkhorn_splr stops on the norm of its reduced gradient, which leaves out the
last column; it starts at tol = target and is run again with a third of it
until the measured error is at most the target, and only the last run counts.

Host build only (it needs the launch counters). Everything runs under the same
GLIBC_TUNABLES setting, which keeps glibc from handing large temporaries back
to the system; the script re-executes itself with it when it is not set.

Run with the built package on PYTHONPATH:
  python bench/splr_vs_bcd_bench.py [--n 1000] [--regs 1e-1 1e-2 1e-3]
"""

import argparse
import os
import sys
import time

TUNABLES = "glibc.malloc.mmap_max=0:glibc.malloc.trim_threshold=68719476736"

if os.environ.get("GLIBC_TUNABLES") != TUNABLES:
    os.environ["GLIBC_TUNABLES"] = TUNABLES
    os.execv(sys.executable, [sys.executable] + sys.argv)

import numpy as np  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from passes import LaunchCounters, passes_over_M  # noqa: E402
from quelm import _backend_numpy as backend  # noqa: E402


def point_cloud_problem(n, m, seed=0):
    """Uniform clouds in the unit square, squared Euclidean cost, uniform
    weights."""
    rng = np.random.default_rng(seed)
    x = rng.random((n, 2))
    y = rng.random((m, 2))
    M = ((x[:, None, :] - y[None, :, :]) ** 2).sum(axis=-1)
    return M, np.full(n, 1.0 / n), np.full(m, 1.0 / m)


def marginal_error(P, a, b):
    return float(np.sqrt(np.sum((P.sum(axis=1) - a) ** 2) + np.sum((P.sum(axis=0) - b) ** 2)))


def run(counters, solve):
    counters.reset()
    start = time.perf_counter()
    result = solve()
    seconds = time.perf_counter() - start
    return result, counters.counts(), seconds


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--n", type=int, default=1000, help="points in each cloud")
    parser.add_argument("--regs", type=float, nargs="+", default=[1e-1, 1e-2, 1e-3])
    parser.add_argument("--target", type=float, default=1e-8, help="final L2 marginal error")
    parser.add_argument("--max-iter", type=int, default=100000)
    args = parser.parse_args()

    counters = LaunchCounters(backend.__file__)
    n = m = args.n
    M, a, b = point_cloud_problem(n, m)
    density = min(1.0, 10.0 / min(n, m))  # the SPLR front-end's default
    print(f"{n} x {m} point clouds, target L2 marginal error {args.target:g}, GLIBC_TUNABLES={TUNABLES}")
    header = f"{'reg':>7} {'solver':>14} {'tol':>9} {'iterations':>10} {'passes':>9} {'wall s':>9} {'L2 error':>10}"
    rows = []
    for reg in args.regs:
        bcd, bcd_counts, bcd_seconds = run(
            counters, lambda: backend.numpy.sinkhorn_bcd(M, a, b, reg, tol=args.target, max_iter=args.max_iter)
        )
        bcd_error = marginal_error(bcd["plan"], a, b)
        bcd_passes = passes_over_M(bcd_counts, 0.0)
        rows.append((reg, "sinkhorn_bcd", args.target, bcd["niter"], bcd_passes, bcd_seconds, bcd_error))

        tol = args.target
        while True:
            splr, splr_counts, splr_seconds = run(
                counters, lambda: backend.numpy.sinkhorn_splr(M, a, b, reg, tol=tol, max_iter=args.max_iter)
            )
            splr_error = marginal_error(splr["plan"], a, b)
            if splr_error <= args.target or tol < args.target * 1e-3:
                break
            tol /= 3
        splr_passes = passes_over_M(splr_counts, density)
        rows.append((reg, "sinkhorn_splr", tol, splr["niter"], splr_passes, splr_seconds, splr_error))
        print(
            f"reg {reg:g}: bcd {bcd['niter']} iterations, {bcd_passes:.0f} passes; "
            f"splr {splr['niter']} iterations, {splr_passes:.1f} passes "
            f"(launches: {', '.join(f'{k} {v}' for k, v in splr_counts.items() if v)})",
            flush=True,
        )

    print()
    print(header)
    for reg, solver, tol, niter, passes, seconds, error in rows:
        print(f"{reg:>7g} {solver:>14} {tol:>9.2g} {niter:>10d} {passes:>9.1f} {seconds:>9.1f} {error:>10.2e}")
    print()
    print(f"{'reg':>7} {'passes bcd/splr':>16} {'wall bcd/splr':>14}")
    for k in range(0, len(rows), 2):
        bcd_row, splr_row = rows[k], rows[k + 1]
        print(f"{bcd_row[0]:>7g} {bcd_row[4] / splr_row[4]:>16.2f} {bcd_row[5] / splr_row[5]:>14.2f}")
    for k in range(0, len(rows), 2):
        if rows[k][0] == 1e-3:
            ratio = rows[k][4] / rows[k + 1][4]
            verdict = "met" if ratio >= 5 else "MISSED"
            print(f"\nreg 1e-3: sinkhorn_splr needs {ratio:.1f}x fewer passes over M (target >= 5x): {verdict}")


if __name__ == "__main__":
    main()
