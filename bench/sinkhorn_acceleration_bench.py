"""Quelm's Sinkhorn (plain, momentum, Anderson) next to OTT-JAX's three
variants and POT's sinkhorn_log, in one run, on the problems of the
accelerated-Sinkhorn issue: sweeps, passes over M, host wall time and the
final L2 marginal error sqrt(|P 1 - a|^2 + |P^T 1 - b|^2), measured here in
NumPy from each returned plan.

Every method runs to the same target (its own stop rule at tol = target):

  quelm none/momentum/anderson  quelm._core.solve_sinkhorn, stop rule on the
                                full L2 marginal error
  ott plain/momentum/anderson   ott.solvers.linear.sinkhorn.Sinkhorn,
                                threshold = target on its L2 error, checked
                                every 10 sweeps; adaptive momentum
                                Momentum(start=20) (the Lehmann et al. rate
                                rule), AndersonAcceleration(memory=5)
  pot sinkhorn_log              ot.sinkhorn(method="sinkhorn_log"), stopThr =
                                target on the column marginal, checked every
                                10 sweeps

Passes over M (reads of all of M), counted alike for every method: a
log-sum-exp over M is two reads (its max, then its sum of exponentials), a
plan or marginal evaluation one.
  quelm: from the host device layer's per-kernel launch counters of the _core
         module (bench/passes.py): 2 per half-step launch, 1 per plan
         launch (its stop rule reads the marginals from the half-steps, no
         pass of its own); "syncs" are its host waits for the device;
  OTT and POT: 2 half-steps per sweep, plus a marginal evaluation (one
         log-sum-exp over M) every 10 sweeps for the stop rule, plus 1 for
         the plan.

OTT is jit-compiled: each variant runs once to compile, then the timed run.
Everything runs in one process under the same GLIBC_TUNABLES setting, which
keeps glibc from handing large temporaries back to the system; the script
re-executes itself with it when it is not set.

Host build only (it needs the launch counters). The whole table takes about
8 minutes on the host build (the plain runs and POT dominate); --scale
shrinks every problem (both sides of M by the factor), --problems selects
some.

  PYTHONPATH=build/host/python .venv/bin/python bench/sinkhorn_acceleration_bench.py [--scale 0.5]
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

from quelm import _core  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from passes import LaunchCounters, SolveCounts, passes_over_M  # noqa: E402

PEER_CHECK_EVERY = 10


# ---------------------------------------------------------------------------
# Problems: M is the squared Euclidean cost scaled to max 1
# ---------------------------------------------------------------------------


def squared_distances(x, y):
    M = ((x[:, None, :] - y[None, :, :]) ** 2).sum(axis=-1)
    return M / M.max()


def uniform_clouds(n, m, seed=0):
    rng = np.random.default_rng(seed)
    return squared_distances(rng.random((n, 2)), rng.random((m, 2))), np.full(n, 1 / n), np.full(m, 1 / m)


def gaussian_clouds(n, m, seed=1):
    rng = np.random.default_rng(seed)
    a, b = rng.uniform(0.5, 1.5, n), rng.uniform(0.5, 1.5, m)
    M = squared_distances(rng.normal(size=(n, 2)), 0.7 * rng.normal(size=(m, 2)) + 0.5)
    return M, a / a.sum(), b / b.sum()


def histograms(n, seed=2):
    t = np.linspace(0, 1, n)

    def mixture(centres, widths):
        h = sum(np.exp(-0.5 * ((t - c) / w) ** 2) for c, w in zip(centres, widths)) + 1e-3
        return h / h.sum()

    return (
        squared_distances(t[:, None], t[:, None]),
        mixture([0.2, 0.6], [0.05, 0.1]),
        mixture([0.4, 0.8], [0.08, 0.04]),
    )


def repeated_points(n, m, seed=3):
    """Points drawn from a 4 x 4 grid: many identical rows and columns of M."""
    rng = np.random.default_rng(seed)
    grid = np.stack(np.meshgrid(np.linspace(0, 1, 4), np.linspace(0, 1, 4)), -1).reshape(-1, 2)
    x, y = grid[rng.integers(0, 16, n)], 0.9 * grid[rng.integers(0, 16, m)] + 0.05
    return squared_distances(x, y), np.full(n, 1 / n), np.full(m, 1 / m)


def problems(scale):
    s = lambda k: max(2, int(round(k * scale)))  # noqa: E731
    return [
        (f"uniform clouds {s(200)}x{s(300)}, reg 1e-3", lambda: uniform_clouds(s(200), s(300)), 1e-3),
        (f"Gaussian clouds {s(200)}x{s(300)}, reg 1e-3", lambda: gaussian_clouds(s(200), s(300)), 1e-3),
        (f"1-D histograms {s(500)}x{s(500)}, reg 1e-3", lambda: histograms(s(500)), 1e-3),
        (f"repeated rows/columns {s(200)}x{s(150)}, reg 1e-3", lambda: repeated_points(s(200), s(150)), 1e-3),
        (f"uniform clouds {s(1000)}x{s(800)}, reg 1e-2", lambda: uniform_clouds(s(1000), s(800)), 1e-2),
        (f"uniform clouds {s(1000)}x{s(800)}, reg 1e-3", lambda: uniform_clouds(s(1000), s(800)), 1e-3),
    ]


def marginal_error(P, a, b):
    return float(np.sqrt(np.sum((P.sum(axis=1) - a) ** 2) + np.sum((P.sum(axis=0) - b) ** 2)))


# ---------------------------------------------------------------------------
# Runners: each returns (sweeps, passes, seconds, final L2 error, host
# waits for the device or None)
# ---------------------------------------------------------------------------


def run_quelm(counters, M, a, b, reg, target, max_iter, acceleration):
    with SolveCounts(counters) as counted:
        start = time.perf_counter()
        result = _core.solve_sinkhorn(M, a, b, reg, tol=target, max_iter=max_iter, acceleration=acceleration)
        seconds = time.perf_counter() - start
    passes = int(passes_over_M(counted.launches))
    return result["niter"], passes, seconds, marginal_error(result["plan"], a, b), counted.synchronizations


def peer_passes(sweeps):
    return 2 * (2 * sweeps + sweeps // PEER_CHECK_EVERY) + 1


def ott_runner(variant):
    import jax

    jax.config.update("jax_enable_x64", True)
    from ott.geometry import geometry
    from ott.problems.linear import linear_problem
    from ott.solvers.linear import acceleration, sinkhorn

    options = {
        "plain": {},
        "momentum": {"momentum": acceleration.Momentum(start=20)},
        "anderson": {"anderson": acceleration.AndersonAcceleration(memory=5)},
    }[variant]

    def run(M, a, b, reg, target, max_iter):
        solver = jax.jit(
            sinkhorn.Sinkhorn(
                threshold=target, norm_error=2, max_iterations=max_iter, inner_iterations=PEER_CHECK_EVERY, **options
            )
        )
        problem = linear_problem.LinearProblem(geometry.Geometry(cost_matrix=M, epsilon=reg), a=a, b=b)
        solver(problem).matrix.block_until_ready()  # compile
        start = time.perf_counter()
        out = solver(problem)
        P = np.asarray(out.matrix.block_until_ready())
        seconds = time.perf_counter() - start
        sweeps = int(out.n_iters)
        return sweeps, peer_passes(sweeps), seconds, marginal_error(P, a, b), None

    return run


def run_pot(M, a, b, reg, target, max_iter):
    import ot

    start = time.perf_counter()
    P, log = ot.sinkhorn(a, b, M, reg, method="sinkhorn_log", stopThr=target, numItermax=max_iter, log=True)
    seconds = time.perf_counter() - start
    sweeps = int(log["niter"])
    return sweeps, peer_passes(sweeps), seconds, marginal_error(P, a, b), None


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--scale", type=float, default=1.0, help="factor on both sides of every problem")
    parser.add_argument("--problems", type=int, nargs="+", help="indices (0-5) of the problems to run")
    parser.add_argument("--target", type=float, default=1e-9, help="final L2 marginal error")
    parser.add_argument("--max-iter", type=int, default=20000)
    args = parser.parse_args()

    counters = LaunchCounters(_core.__file__)
    methods = [
        ("quelm none", lambda *p: run_quelm(counters, *p, "none")),
        ("quelm momentum", lambda *p: run_quelm(counters, *p, "momentum")),
        ("quelm anderson", lambda *p: run_quelm(counters, *p, "anderson")),
        ("ott plain", ott_runner("plain")),
        ("ott momentum", ott_runner("momentum")),
        ("ott anderson", ott_runner("anderson")),
        ("pot sinkhorn_log", run_pot),
    ]
    print(f"target L2 marginal error {args.target:g}, scale {args.scale:g}, GLIBC_TUNABLES={TUNABLES}")
    selected = [p for k, p in enumerate(problems(args.scale)) if args.problems is None or k in args.problems]
    summary = []
    for name, make, reg in selected:
        M, a, b = make()
        print(f"\n{name}")
        print(f"{'method':>18} {'sweeps':>7} {'passes':>7} {'wall s':>8} {'L2 error':>9} {'syncs':>6}")
        rows = {}
        for method, run in methods:
            sweeps, passes, seconds, error, syncs = run(M, a, b, reg, args.target, args.max_iter)
            rows[method] = (sweeps, passes, seconds, error)
            syncs = "" if syncs is None else str(syncs)
            print(f"{method:>18} {sweeps:>7d} {passes:>7d} {seconds:>8.2f} {error:>9.1e} {syncs:>6}", flush=True)
        best_peer = min((rows[m][1], m) for m in ("ott plain", "ott momentum", "ott anderson"))
        default = rows["quelm momentum"][1]
        summary.append((name, rows["quelm none"][1] / default, best_peer, default))

    print("\nquelm's default (momentum) against plain and OTT-JAX's best variant, in passes over M")
    print(f"{'problem':>48} {'plain/default':>13} {'best OTT':>20} {'default':>8} {'<= best OTT':>11}")
    for name, speedup, (best_passes, best_name), default in summary:
        verdict = "yes" if default <= best_passes else "NO"
        print(f"{name:>48} {speedup:>13.1f} {best_name + ' ' + str(best_passes):>20} {default:>8d} {verdict:>11}")


if __name__ == "__main__":
    main()
