"""Sinkhorn on point clouds against the same solve on the materialized M:
memory, passes, and the modelled time of each on the reference GPUs.

Solves run on the host build at sizes it can afford (each counted by the
host layer's launch counters, passes.py); the memory and the modelled time
are then given for the clouds of 10^4 to 10^6 points the issue asks about,
at the passes counted here (a sweep count depends on reg and on the
clouds' shape far more than on n). The online pass is priced compute-bound
(its arithmetic, about 3 d + 24 operations an entry), the materialized one
bandwidth-bound (8 bytes an entry): gpu_cost_model.py.

Run: PYTHONPATH=build/host/python python bench/point_cloud_bench.py
"""

import os
import sys
import warnings

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))

import quelm
from gpu_cost_model import DATA_CENTRE, SolveWork, modelled_point_cloud_seconds, modelled_seconds
from passes import FULL_PASSES, POINT_CLOUD_PASSES, LaunchCounters, SolveCounts, passes_over_M
from quelm import _core

COUNTED = (200, 400)
MAX_ITER = 2000
MODELLED = (10**4, 10**5, 10**6)
DIMENSIONS = (2, 16, 64)
REGS = (1e-2, 1e-3)


def clouds(n, d, seed):
    """Two clouds in the unit cube, costs scaled to at most about 1."""
    rng = np.random.default_rng(seed)
    return rng.random((n, d)), rng.random((n, d)) * 0.8 + 0.1, 1.0 / d


def gib(nbytes):
    return f"{nbytes / 2**30:.3g}"


def main():
    counters = LaunchCounters(_core.__file__, kernels=tuple(FULL_PASSES) + tuple(POINT_CLOUD_PASSES))
    header = (
        f"{'d':>3} {'reg':>6} {'n (counted)':>11} {'sweeps':>6} {'converged':>9} {'passes':>6} {'n (modelled)':>12} "
        f"{'points GiB':>10} {'M GiB':>9} {'online s':>9} {'stored s':>9} {'online/stored':>13}"
    )
    print("memory: points and potentials (online) against the stored float64 M (materialized);")
    print(f"modelled seconds on the {DATA_CENTRE.name} GPU, passes and launches as counted at the smaller n")
    print("(an M beyond the device's memory could not be solved materialized at all: its time is the model's)")
    print(header)
    for d in DIMENSIONS:
        for reg in REGS:
            for n in COUNTED:
                x, y, scale = clouds(n, d, seed=d)
                with SolveCounts(counters) as counted:
                    with warnings.catch_warnings():
                        warnings.simplefilter("ignore", quelm.ConvergenceWarning)
                        result = quelm.solve(
                            x=x, y=y, reg=reg, cost_scale=scale, tol=1e-6, max_iter=MAX_ITER, return_plan=False
                        )
                passes = passes_over_M(counted.launches, full_passes=POINT_CLOUD_PASSES)
                work = SolveWork(passes, synchronizations=counted.synchronizations, launches=counted.total_launches)
                for big in MODELLED:
                    online = modelled_point_cloud_seconds(work, big, big, d, "sqeuclidean", DATA_CENTRE)
                    stored = modelled_seconds(work, big, big, DATA_CENTRE)
                    # The clouds, and about a dozen vectors of n + m: potentials, weights, partials.
                    points_bytes = 8 * (2 * big * d + 12 * 2 * big)
                    print(
                        f"{d:>3} {reg:>6g} {n:>11} {result.niter:>6} {str(result.converged):>9} {passes:>6.0f} "
                        f"{big:>12} {gib(points_bytes):>10} {gib(8 * big * big):>9} {online:>9.3g} {stored:>9.3g} "
                        f"{online / stored:>13.3g}",
                        flush=True,
                    )
    print()
    print("one pass over the points (quelm._core.point_cloud_pass_model, n = m = 10^5):")
    print(f"{'d':>3} {'flops/entry':>11} {'GFLOP':>9} {'bytes read':>11}")
    for d in DIMENSIONS:
        model = _core.point_cloud_pass_model(10**5, 10**5, d)
        print(f"{d:>3} {model['entry_flops']:>11.0f} {model['flops'] / 1e9:>9.3g} {model['bytes']:>11.3g}")


if __name__ == "__main__":
    main()
