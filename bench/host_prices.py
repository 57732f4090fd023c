"""The host layer's prices (src/splr/gpu_cost_model.h, kHostLayer): what a
pass over M, a kernel launch, a wait, a factorization flop and a symbolic
analysis cost on this machine's CPU, when the host device layer runs the
kernels. Host build only.

Solves of quelm._core (momentum Sinkhorn, and SPLR without its opening) on
uniform point clouds from 10 x 10 to 500 x 500 at reg 1e-1 to 1e-3 are timed
(best of a few runs) and counted (passes.py); a non-negative least-squares
fit of the wall times against the counts, weighted so that every solve
counts by its relative error, gives the prices:

  wall = c_pass * n m P + c_launch * launches + c_wait * S + F / R + c_analysis * A

It also prints what the opening's forecast needs of the counts: launches per
momentum sweep, and launches, waits and analyses per SPLR iteration and run.

Runs under the same GLIBC_TUNABLES setting as the other benchmarks.
Usage: python bench/host_prices.py
"""

import os
import sys
import time

TUNABLES = "glibc.malloc.mmap_max=0:glibc.malloc.trim_threshold=68719476736"

if os.environ.get("GLIBC_TUNABLES") != TUNABLES:
    os.environ["GLIBC_TUNABLES"] = TUNABLES
    os.execv(sys.executable, [sys.executable] + sys.argv)

import numpy as np  # noqa: E402
from scipy.optimize import nnls  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import passes  # noqa: E402
from quelm import _core as core  # noqa: E402

SIZES = [(10, 10), (30, 40), (100, 100), (200, 300), (500, 500)]
REGS = [1e-1, 1e-2, 1e-3]
TOL = 1e-8


def clouds(n, m, seed=0):
    rng = np.random.default_rng(seed)
    x, y = rng.random((n, 2)), rng.random((m, 2))
    M = ((x[:, None, :] - y[None, :, :]) ** 2).sum(axis=-1)
    return M / M.max(), np.full(n, 1.0 / n), np.full(m, 1.0 / m)


def measured(counters, solve, sparse_fraction, repeats=3):
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        with passes.SolveCounts(counters) as counted:
            result = solve()
        best = min(best, time.perf_counter() - start)
    return dict(
        seconds=best,
        iterations=result["niter"],
        passes=passes.passes_over_M(counted.launches, sparse_fraction),
        launches=counted.total_launches,
        waits=counted.synchronizations,
        flops=counted.factorization_flops,
        analyses=counted.analyses,
    )


def main():
    counters = passes.LaunchCounters(core.__file__)
    rows = []
    print(
        f"{'solver':>9} {'n x m':>9} {'reg':>6} {'iter':>6} {'passes':>7} {'launches':>8} {'waits':>6} "
        f"{'flops':>9} {'anal.':>5} {'wall ms':>8}"
    )
    for n, m in SIZES:
        M, a, b = clouds(n, m)
        cap = min(1.0, 64.0 * (n + m - 1) / (n * (m - 1)))
        for reg in REGS:
            for name, solve, fraction in (
                ("sinkhorn", lambda: core.solve_sinkhorn(M, a, b, reg, tol=TOL, max_iter=20000), 0.0),
                ("splr", lambda: core.solve_splr(M, a, b, reg, tol=TOL, max_iter=2000, sinkhorn_opening=False), cap),
            ):
                row = dict(solver=name, n=n, m=m, reg=reg, **measured(counters, solve, fraction))
                rows.append(row)
                print(
                    f"{name:>9} {f'{n}x{m}':>9} {reg:>6g} {row['iterations']:>6} {row['passes']:>7.0f} "
                    f"{row['launches']:>8} {row['waits']:>6} {row['flops']:>9.2e} {row['analyses']:>5} "
                    f"{1e3 * row['seconds']:>8.2f}",
                    flush=True,
                )
    design = np.array(
        [[r["n"] * r["m"] * r["passes"], r["launches"], r["waits"], r["flops"], r["analyses"]] for r in rows]
    )
    wall = np.array([r["seconds"] for r in rows])
    prices, _ = nnls(design / wall[:, None], np.ones_like(wall))
    names = ("pass, per entry", "launch", "wait", "factorization flop", "analysis")
    print("\nfitted host prices (seconds each)")
    for name, price in zip(names, prices):
        print(f"  {name:>20}: {price:.3e}")
    model = design @ prices
    print(
        f"  modelled / wall: median {np.median(model / wall):.2f}, "
        f"range {np.min(model / wall):.2f} to {np.max(model / wall):.2f}"
    )
    for solver in ("sinkhorn", "splr"):
        picked = [r for r in rows if r["solver"] == solver]
        per = {k: np.median([r[k] / r["iterations"] for r in picked]) for k in ("launches", "waits", "passes")}
        print(f"{solver}: per iteration (median) {per}", end="")
        if solver == "splr":
            print(
                f", analyses per run {np.median([r['analyses'] for r in picked]):.1f} "
                f"(max {max(r['analyses'] for r in picked)})",
                end="",
            )
        print()


if __name__ == "__main__":
    main()
