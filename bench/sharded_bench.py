"""Sinkhorn sharded over R ranks (quelm.distributed): per rank, the memory
of the online solve (points) against the materialized one (its rows of M),
the passes and their modelled time, and the communication per sweep.

How the work splits: rank r holds n_r = n / R rows (points of x, or rows
of M) and all m columns. A sweep is two passes over the rank's n_r x m
block: the row half-step (local) and the column half-step's per-column
log-sum-exps, which one all-gather of m doubles combines (each rank
receives (R - 1) m doubles); the momentum's safeguard adds an all-reduce of
2 doubles, and each batch of sweeps' measures one of 4 doubles a sweep.
Each collective is a host wait in this implementation (the solver's stream
is drained before and after it).

The sweeps are those of the single-process solve (the sharded iterates are
the same up to rounding: tests/python/test_torch_distributed.py), counted
here by solving clouds of COUNTED points on this build; the sizes of 10^4
to 10^6 points are modelled at those counts, not run. The passes are priced
by gpu_cost_model.py: online compute-bound, materialized bandwidth-bound.
The link between ranks is not in that model: LINK_BANDWIDTH and
COLLECTIVE_LATENCY below are this script's assumptions (an NVLink-class
link), stated with the figures.

Run: PYTHONPATH=build/host/python python bench/sharded_bench.py
"""

import os
import sys
import warnings

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))

import quelm
from gpu_cost_model import DATA_CENTRE, SolveWork, modelled_point_cloud_seconds, modelled_seconds

COUNTED = 400
MAX_ITER = 2000
TOL = 1e-6
MODELLED = (10**4, 10**5, 10**6)
DIMENSIONS = (2, 16, 64)
REGS = (1e-2, 1e-3)
RANKS = (1, 2, 4, 8)
LINK_BANDWIDTH = 100e9  # bytes per second into one rank
COLLECTIVE_LATENCY = 20e-6  # seconds per collective
# Collectives and host waits per sweep: the all-gather, the momentum's
# all-reduce, and (at most) a measure's all-reduce; each one drained.
COLLECTIVES_PER_SWEEP = 3
# Launches per sweep: the row half-step, the column partials, the rank's
# log-sum-exps, the ranks' combination, and the copies around the
# all-reduce of the safeguard.
LAUNCHES_PER_SWEEP = 8
# Vectors of n_r + m doubles a rank keeps: potentials (3 each), weights and
# their logs, the safeguard's and the measure's partials.
VECTORS = 12


def clouds(n, d, seed):
    """Two clouds in the unit cube, costs scaled to at most about 1."""
    rng = np.random.default_rng(seed)
    return rng.random((n, d)), rng.random((n, d)) * 0.8 + 0.1, 1.0 / d


def gib(nbytes):
    return f"{nbytes / 2**30:.3g}"


def counted_sweeps(d, reg):
    x, y, scale = clouds(COUNTED, d, seed=d)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", quelm.ConvergenceWarning)
        result = quelm.solve(x=x, y=y, reg=reg, cost_scale=scale, tol=TOL, max_iter=MAX_ITER, return_plan=False)
    return result.niter, result.converged


def communication(ranks, m, sweeps):
    """Bytes into one rank per sweep, and the modelled seconds of the solve's
    collectives."""
    if ranks == 1:
        return 0, 0.0
    per_sweep = 8 * ((ranks - 1) * m + 2 + 4)
    seconds = sweeps * (COLLECTIVES_PER_SWEEP * COLLECTIVE_LATENCY + per_sweep / LINK_BANDWIDTH)
    return per_sweep, seconds


def main():
    print(f"sweeps counted on clouds of {COUNTED} points (tol {TOL:g}); n = m points modelled; per rank:")
    print(f"  rows n_r = n / R; passes = 2 sweeps over its n_r x m block; {DATA_CENTRE.name} GPU prices;")
    print(f"  link {LINK_BANDWIDTH / 1e9:g} GB/s into a rank, {COLLECTIVE_LATENCY * 1e6:g} us per collective")
    print(
        f"{'d':>3} {'reg':>6} {'sweeps':>6} {'conv':>5} {'n':>8} {'R':>2} {'n_r':>7} {'points GiB':>10} "
        f"{'M rows GiB':>10} {'comm B/sweep':>12} {'online s':>9} {'stored s':>9} {'comm s':>8} "
        f"{'online/stored':>13} {'speedup vs R=1':>14}"
    )
    for d in DIMENSIONS:
        for reg in REGS:
            sweeps, converged = counted_sweeps(d, reg)
            work = SolveWork(
                passes=2.0 * sweeps,
                synchronizations=COLLECTIVES_PER_SWEEP * sweeps,
                launches=LAUNCHES_PER_SWEEP * sweeps,
            )
            for n in MODELLED:
                single = None
                for ranks in RANKS:
                    rows = -(-n // ranks)
                    online = modelled_point_cloud_seconds(work, rows, n, d, "sqeuclidean", DATA_CENTRE)
                    stored = modelled_seconds(work, rows, n, DATA_CENTRE)
                    per_sweep, comm = communication(ranks, n, sweeps)
                    online += comm
                    stored += comm
                    single = online if single is None else single
                    points_bytes = 8 * ((rows + n) * d + VECTORS * (rows + n) + ranks * n)
                    print(
                        f"{d:>3} {reg:>6g} {sweeps:>6} {str(converged):>5} {n:>8} {ranks:>2} {rows:>7} "
                        f"{gib(points_bytes):>10} {gib(8 * rows * n):>10} {per_sweep:>12} {online:>9.3g} "
                        f"{stored:>9.3g} {comm:>8.2g} {online / stored:>13.3g} {single / online:>14.3g}",
                        flush=True,
                    )


if __name__ == "__main__":
    main()
