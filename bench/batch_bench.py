"""Batched Sinkhorn (quelm.solve with M of shape (B, n, m)) from the host
layer's counts, never timings: launches and host waits per sweep as the batch
grows, and the modelled time of a data-centre GPU (gpu_cost_model.py, the
README's GPU cost model) for a batch of problems, against as many separate
calls and against POT's batched log-domain Sinkhorn.

The problems: histograms on a 16 x 16 grid (n = m = 256), squared Euclidean
costs between the grid points, random positive weights per problem.

Passes over M: a batched launch reads the M of every problem it covers, so
the batch's passes are counted per problem from the iterations it reports
(two half-steps per sweep, one pass for the plan and its sums); the separate
calls' passes are read from the launch counters (passes.py). POT
(ot.batch.solve_batch, method "log_sinkhorn") runs every problem of the batch
every iteration until all have converged, and checks its error every tenth
iteration; its iterations are counted by running it on the CPU, and priced as
a fused log-domain Sinkhorn (one launch and one pass per half-step).

  pip install --target /tmp/benchpkgs pot==0.9.7.post1   # then delete numpy*, scipy* there
  PYTHONPATH=build/host/python:/tmp/benchpkgs .venv/bin/python bench/batch_bench.py
"""

import argparse
import os

import numpy as np

import quelm
from gpu_cost_model import DATA_CENTRE, SolveWork, modelled_seconds, sinkhorn_work
from passes import LaunchCounters, SolveCounts

GRID = 16
N = GRID * GRID
REG = 0.02
TOL = 1e-8
POT_CHECK_EVERY = 10


def grid_problems(count, seed=0):
    """`count` histogram problems on the grid: one cost matrix, weights per problem."""
    side = np.linspace(0.0, 1.0, GRID)
    points = np.stack(np.meshgrid(side, side), axis=-1).reshape(-1, 2)
    M = ((points[:, None, :] - points[None, :, :]) ** 2).sum(axis=-1)
    rng = np.random.default_rng(seed)
    a, b = rng.uniform(0.5, 1.5, (count, N)), rng.uniform(0.5, 1.5, (count, N))
    return np.broadcast_to(M, (count, N, N)).copy(), a / a.sum(1, keepdims=True), b / b.sum(1, keepdims=True)


def counters():
    return LaunchCounters(os.path.join(os.path.dirname(quelm.__file__), f"_core{_suffix()}"))


def _suffix():
    import sysconfig

    return sysconfig.get_config_var("EXT_SUFFIX")


def batched(counter, M, a, b, acceleration):
    with SolveCounts(counter) as counted:
        result = quelm.solve(M, a, b, REG, method="sinkhorn", tol=TOL, acceleration=acceleration)
    assert result.converged.all()
    passes = 2.0 * result.niter.sum() + len(M)
    work = SolveWork(passes=passes, synchronizations=counted.synchronizations, launches=counted.total_launches)
    return result, work


def separate(counter, M, a, b, acceleration):
    total = SolveWork(passes=0.0)
    for p in range(len(M)):
        with SolveCounts(counter) as counted:
            result = quelm.solve(M[p], a[p], b[p], REG, method="sinkhorn", tol=TOL, acceleration=acceleration)
        assert result.converged
        work = counted.so_far()
        total.passes += work.passes
        total.synchronizations += work.synchronizations
        total.launches += work.launches
    return total


def per_problem_tail(counter):
    """Launches and waits that each problem adds after the sweeps (its plan
    summary): the difference between two copies of a problem and one, each
    solved twice so that the kept pinned blocks are warm."""
    M, a, b = grid_problems(1)
    counts = []
    for copies in (1, 2):
        for _ in range(2):
            _, work = batched(counter, *(np.repeat(x, copies, axis=0) for x in (M, a, b)), "none")
        counts.append(work)
    return counts[1].launches - counts[0].launches, counts[1].synchronizations - counts[0].synchronizations


def pot_work(M, a, b):
    """POT's batched log-domain Sinkhorn: its iterations, priced for the whole batch."""
    try:
        from ot.batch import bregman_log_projection_batch
    except ImportError:
        return None, None
    out = bregman_log_projection_batch(-M / REG, a, b, max_iter=100000, tol=TOL)
    iterations = int(out["n_iters"]) + 1
    one = sinkhorn_work(iterations, POT_CHECK_EVERY)
    # Every problem of the batch is read every iteration; launches and waits serve the whole batch.
    return iterations, SolveWork(
        passes=one.passes * len(M), synchronizations=one.synchronizations, launches=one.launches
    )


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sizes", type=int, nargs="+", default=[1, 4, 16, 64, 256])
    parser.add_argument("--batch", type=int, default=100, help="problems of the modelled-time comparison")
    args = parser.parse_args()
    counter = counters()
    print(f"{GRID} x {GRID} grid histograms (n = m = {N}), reg {REG}, tol {TOL}; data-centre GPU model\n")

    tail_launches, tail_waits = per_problem_tail(counter)
    print("launches and host waits per sweep of the batch (sweeps: the slowest problem's), without the")
    print(f"{tail_launches:.0f} launches and {tail_waits:.0f} waits of each problem's plan summary at the end")
    print(
        f"{'acceleration':>12} {'B':>5} {'sweeps':>7} {'launches':>9} {'per sweep':>10} {'waits':>6} {'per sweep':>10}"
    )
    for acceleration in ("none", "momentum"):
        # The first problem of the B = 1 row solved alone (a 2-D M), counted the same way.
        M, a, b = grid_problems(1, seed=1)
        with SolveCounts(counter) as counted:
            result = quelm.solve(M[0], a[0], b[0], REG, method="sinkhorn", tol=TOL, acceleration=acceleration)
        alone = counted.so_far()
        sweep_launches, sweep_waits = alone.launches - tail_launches, alone.synchronizations - tail_waits
        print(
            f"{acceleration:>12} {'alone':>5} {result.niter:7d} {sweep_launches:9.0f} "
            f"{sweep_launches / result.niter:10.2f} {sweep_waits:6.0f} {sweep_waits / result.niter:10.2f}"
        )
        for size in args.sizes:
            M, a, b = grid_problems(size, seed=size)
            result, work = batched(counter, M, a, b, acceleration)
            sweeps = int(result.niter.max())
            sweep_launches = work.launches - tail_launches * size
            sweep_waits = work.synchronizations - tail_waits * size
            print(
                f"{acceleration:>12} {size:5d} {sweeps:7d} {sweep_launches:9.0f} {sweep_launches / sweeps:10.2f} "
                f"{sweep_waits:6.0f} {sweep_waits / sweeps:10.2f}"
            )

    M, a, b = grid_problems(args.batch, seed=1)
    print(f"\nmodelled time of {args.batch} problems (ms), data-centre GPU")
    print(f"{'solver':>34} {'passes':>8} {'launches':>9} {'waits':>7} {'ms':>8} {'vs batch':>9}")
    rows = []
    for acceleration in ("momentum", "none"):
        _, work = batched(counter, M, a, b, acceleration)
        rows.append((f"quelm batch ({acceleration})", work))
        rows.append((f"quelm {args.batch} calls ({acceleration})", separate(counter, M, a, b, acceleration)))
    iterations, pot = pot_work(M, a, b)
    if pot is not None:
        rows.append((f"POT solve_batch ({iterations} it.)", pot))
    reference = modelled_seconds(rows[0][1], N, N, DATA_CENTRE)
    for name, work in rows:
        seconds = modelled_seconds(work, N, N, DATA_CENTRE)
        print(
            f"{name:>34} {work.passes:8.0f} {work.launches:9.0f} {work.synchronizations:7.0f} "
            f"{1e3 * seconds:8.3f} {seconds / reference:9.2f}"
        )
    if pot is None:
        print("(POT not importable: install pot==0.9.7.post1 into /tmp/benchpkgs, see the docstring)")


if __name__ == "__main__":
    main()
