"""SPLR with the adaptive sparsification rule next to sinkhorn_bcd,
sinkhorn_splr with its defaults, POT's sinkhorn_log and OTT-JAX's Sinkhorn
(plain, adaptive momentum, Anderson), side by side in one run, every solver
driven to the same final L2 marginal error sqrt(|P 1 - a|^2 + |P^T 1 - b|^2)
(measured here, in NumPy, from each returned plan).

Per problem it prints iterations, passes over M, factorization flops,
synchronisations, kernel launches, symbolic analyses, the MODELLED time on
the two reference GPUs (gpu_cost_model.py, formula in the README: GPU cost
model) next to the old model's (bandwidth, peak rate and waits only), host
wall time and the final error. Counts come from the host device layer (passes.py), so this needs the
host build. The peers are modelled from their iteration counts.

Stop rules: sinkhorn_bcd stops on its row error (its columns are exact after
each beta half-step) at tol = target; sinkhorn_splr on its reduced gradient
at tol = target / 10 (it leaves out the last column); SPLR with the adaptive
rule (quelm._core.solve_splr, with and without its Sinkhorn opening) and Quelm's
momentum Sinkhorn (quelm._core.solve_sinkhorn) on the full error at
tol = target; POT and OTT
on their own one-sided marginal errors at threshold = target / 2.

Everything runs under the same GLIBC_TUNABLES setting (glibc keeps large
temporaries instead of handing them back); the script re-executes itself
with it. Run with the built package on PYTHONPATH, e.g.
  python bench/splr_adaptive_bench.py --families uniform gauss --sizes 1000 --regs 1e-2 1e-3
  python bench/splr_adaptive_bench.py --plot 1000 1e-3   # error against modelled time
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
import gpu_cost_model as cost  # noqa: E402
import passes  # noqa: E402
from quelm import _backend_numpy as backend  # noqa: E402
from quelm import _core as core  # noqa: E402


def problem(family, n, m, seed=0):
    """M is the squared Euclidean cost scaled to max 1."""
    rng = np.random.default_rng(seed)
    if family == "uniform":  # uniform clouds in the unit square, uniform weights
        x, y = rng.random((n, 2)), rng.random((m, 2))
        a, b = np.full(n, 1.0), np.full(m, 1.0)
    elif family == "gauss":  # two Gaussian clouds, random weights
        x, y = rng.normal(size=(n, 2)), 0.7 * rng.normal(size=(m, 2)) + 0.5
        a, b = rng.random(n) + 0.1, rng.random(m) + 0.1
    elif family == "hist1d":  # two 1-D histograms on a grid
        x, y = np.linspace(0, 1, n)[:, None], np.linspace(0, 1, m)[:, None]
        a = np.exp(-((x[:, 0] - 0.3) ** 2) / 0.02) + 0.05
        b = np.exp(-((y[:, 0] - 0.7) ** 2) / 0.05) + 0.05
    elif family == "repeated":  # every point four times: equal rows and columns of M
        x = np.repeat(rng.random(((n + 3) // 4, 2)), 4, axis=0)[:n]
        y = np.repeat(rng.random(((m + 3) // 4, 2)), 4, axis=0)[:m]
        a, b = np.full(n, 1.0), np.full(m, 1.0)
    else:
        raise ValueError(family)
    M = ((x[:, None, :] - y[None, :, :]) ** 2).sum(axis=-1)
    return M / M.max(), a / a.sum(), b / b.sum()


def marginal_error(P, a, b):
    return float(np.sqrt(np.sum((P.sum(axis=1) - a) ** 2) + np.sum((P.sum(axis=0) - b) ** 2)))


class Quelm:
    """Counts for the backend module (sinkhorn_bcd, sinkhorn_splr) and the
    user-entry module (solve_splr); the kernels are separate copies."""

    def __init__(self):
        self.backend = passes.LaunchCounters(backend.__file__)
        self.core = passes.LaunchCounters(core.__file__)

    def run(self, counters, solve, sparse_fraction):
        start = time.perf_counter()
        with passes.SolveCounts(counters) as counted:
            result = solve()
        seconds = time.perf_counter() - start
        work = cost.SolveWork(
            passes.passes_over_M(counted.launches, sparse_fraction),
            counted.factorization_flops,
            counted.factor_nonzeros,
            counted.synchronizations,
            counted.total_launches,
            counted.analyses,
        )
        return result, work, seconds


def ott_sinkhorn(M, a, b, reg, threshold, variant):
    import jax

    jax.config.update("jax_enable_x64", True)
    from ott.geometry import geometry
    from ott.problems.linear import linear_problem
    from ott.solvers.linear import acceleration, sinkhorn

    options = {
        "momentum": {"momentum": acceleration.Momentum(start=20)},
        "anderson": {"anderson": acceleration.AndersonAcceleration(memory=5)},
    }.get(variant, {})
    solver = sinkhorn.Sinkhorn(threshold=threshold, norm_error=2, max_iterations=200000, **options)
    geom = geometry.Geometry(cost_matrix=jax.numpy.asarray(M), epsilon=reg)
    out = solver(linear_problem.LinearProblem(geom, jax.numpy.asarray(a), jax.numpy.asarray(b)))
    return int(out.n_iters), np.asarray(out.matrix)


def run_case(quelm, family, n, reg, target, max_iter, peers):
    m = n
    M, a, b = problem(family, n, m)
    default_density = min(1.0, 10.0 / min(n, m))
    rows = []

    def add(name, iterations, work, seconds, P):
        rows.append(dict(solver=name, iterations=iterations, work=work, seconds=seconds, error=marginal_error(P, a, b)))

    bcd, work, seconds = quelm.run(
        quelm.backend, lambda: backend.numpy.sinkhorn_bcd(M, a, b, reg, tol=target, max_iter=max_iter), 0.0
    )
    add("sinkhorn_bcd", bcd["niter"], work, seconds, bcd["plan"])
    splr, work, seconds = quelm.run(
        quelm.backend,
        lambda: backend.numpy.sinkhorn_splr(M, a, b, reg, tol=target / 10, max_iter=max_iter),
        default_density,
    )
    add("sinkhorn_splr", splr["niter"], work, seconds, splr["plan"])
    # The refresh of kept values reads at most the adaptive rule's analysed
    # structure, capped at 96 entries per unknown (1.5 x the rule's 64):
    # counted as that fraction of M (an upper bound, as the fixed schedule's
    # density is).
    cap = min(1.0, 96.0 * (n + m - 1) / (n * (m - 1))) if m > 1 else 0.0
    adaptive, work, seconds = quelm.run(
        quelm.core, lambda: core.solve_splr(M, a, b, reg, tol=target, max_iter=max_iter), cap
    )
    add("splr adaptive", adaptive["niter"], work, seconds, adaptive["plan"])
    # The same without the Sinkhorn opening: the quasi-Newton iteration alone.
    alone, work, seconds = quelm.run(
        quelm.core, lambda: core.solve_splr(M, a, b, reg, tol=target, max_iter=max_iter, sinkhorn_opening=False), cap
    )
    add("splr no opening", alone["niter"], work, seconds, alone["plan"])
    momentum, work, seconds = quelm.run(
        quelm.core, lambda: core.solve_sinkhorn(M, a, b, reg, tol=target, max_iter=max_iter), 0.0
    )
    add("quelm momentum", momentum["niter"], work, seconds, momentum["plan"])

    if peers:
        import ot

        start = time.perf_counter()
        P, log = ot.bregman.sinkhorn_log(a, b, M, reg, numItermax=200000, stopThr=target / 2, log=True)
        add("POT sinkhorn_log", log["niter"], cost.sinkhorn_work(log["niter"], 10), time.perf_counter() - start, P)
        for variant in ("plain", "momentum", "anderson"):
            start = time.perf_counter()
            iterations, P = ott_sinkhorn(M, a, b, reg, target / 2, variant)
            add(f"OTT {variant}", iterations, cost.sinkhorn_work(iterations, 10), time.perf_counter() - start, P)

    for row in rows:
        row["old"] = cost.modelled_seconds(row["work"], n, m, cost.OLD_MODEL)
        row["dc"] = cost.modelled_seconds(row["work"], n, m, cost.DATA_CENTRE)
        row["consumer"] = cost.modelled_seconds(row["work"], n, m, cost.CONSUMER)
    return (family, n, m, reg), rows


HEADER = (
    f"{'solver':>17} {'iter':>6} {'passes':>8} {'fact flops':>10} {'syncs':>6} {'launch':>7} {'anal.':>5} "
    f"{'old DC ms':>9} {'model DC ms':>11} {'model cons ms':>13} {'wall s':>7} {'L2 error':>9}"
)


def print_case(key, rows):
    family, n, m, reg = key
    print(f"\n{family} {n} x {m}, reg {reg:g}   (modelled GPU times, host wall times)")
    print(HEADER)
    for r in rows:
        w = r["work"]
        print(
            f"{r['solver']:>17} {r['iterations']:>6} {w.passes:>8.0f} {w.factorization_flops:>10.2e} "
            f"{w.synchronizations:>6.0f} {w.launches:>7.0f} {w.analyses:>5.0f} "
            f"{1e3 * r['old']:>9.3f} {1e3 * r['dc']:>11.3f} {1e3 * r['consumer']:>13.3f} "
            f"{r['seconds']:>7.1f} {r['error']:>9.1e}",
            flush=True,
        )


def summary(results):
    print("\nadaptive SPLR against sinkhorn_bcd (ratios > 1: adaptive better; modelled)")
    print(f"{'problem':>28} {'passes':>7} {'old DC':>7} {'DC time':>8} {'cons time':>9} {'vs best acc. passes':>19}")
    for (family, n, m, reg), rows in results:
        by = {r["solver"]: r for r in rows}
        bcd, ada = by["sinkhorn_bcd"], by["splr adaptive"]
        accelerated = [by[s]["work"].passes for s in ("quelm momentum", "OTT momentum", "OTT anderson") if s in by]
        best = f"{min(accelerated) / ada['work'].passes:>19.1f}" if accelerated else f"{'-':>19}"
        print(
            f"{f'{family} {n}x{m} reg {reg:g}':>28} {bcd['work'].passes / ada['work'].passes:>7.1f} "
            f"{bcd['old'] / ada['old']:>7.1f} {bcd['dc'] / ada['dc']:>8.1f} "
            f"{bcd['consumer'] / ada['consumer']:>9.1f} {best}"
        )


def plot(quelm, family, n, reg, target, path):
    """Error against modelled time, both reference GPUs, for the adaptive
    SPLR and for plain Sinkhorn (quelm._core.solve_sinkhorn without
    acceleration: one-pass half-steps with a per-iteration hook), with the
    counts read at every iteration's report (Sinkhorn reports a batch of
    sweeps after the batch's one wait)."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    M, a, b = problem(family, n, n)
    traces = {}
    for name, counters, solve in (
        ("SPLR adaptive", quelm.core, lambda cb: core.solve_splr(M, a, b, reg, tol=target, progress=cb)),
        (
            "plain Sinkhorn",
            quelm.core,
            lambda cb: core.solve_sinkhorn(M, a, b, reg, tol=target, acceleration="none", max_iter=100000, progress=cb),
        ),
    ):
        points = []
        with passes.SolveCounts(counters) as counted:
            layer = counted.layer
            start = counted._start

            def on_iteration(iteration, error, objective):
                work = cost.SolveWork(
                    passes.passes_over_M(counters.counts()),
                    layer.hostcuda_cudss_factorization_flops() - start[1],
                    layer.hostcuda_cudss_factor_nonzeros() - start[2],
                    layer.hostcuda_host_waits() - start[0],
                    layer.hostcuda_total_launches() - start[4],
                    layer.hostcuda_cudss_analyses() - start[5],
                )
                points.append((error, *(cost.modelled_seconds(work, n, n, g) for g in cost.REFERENCE_GPUS)))

            solve(on_iteration)
        traces[name] = np.array(points)
    fig, ax = plt.subplots(figsize=(7, 4.5))
    for name, style in (("SPLR adaptive", "-"), ("plain Sinkhorn", "--")):
        t = traces[name]
        for column, gpu, color in ((1, cost.DATA_CENTRE, "tab:blue"), (2, cost.CONSUMER, "tab:orange")):
            ax.loglog(1e3 * t[:, column], t[:, 0], style, color=color, label=f"{name}, {gpu.name} GPU")
    ax.set_xlabel("modelled GPU time (ms)")
    ax.set_ylabel("L2 marginal error")
    ax.set_title(f"{family} clouds {n} x {n}, reg {reg:g} (modelled, from counted work)")
    ax.grid(True, which="both", alpha=0.3)
    ax.legend()
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    print(f"plot written to {path}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--families", nargs="+", default=["uniform", "gauss", "hist1d", "repeated"])
    parser.add_argument("--sizes", type=int, nargs="+", default=[200, 500])
    parser.add_argument("--regs", type=float, nargs="+", default=[1e-1, 1e-2, 1e-3, 1e-4])
    parser.add_argument("--target", type=float, default=1e-9, help="final L2 marginal error")
    parser.add_argument("--max-iter", type=int, default=100000)
    parser.add_argument("--no-peers", action="store_true", help="leave out POT and OTT-JAX")
    parser.add_argument("--plot", nargs=2, metavar=("N", "REG"), help="write the error/modelled-time plot")
    args = parser.parse_args()
    quelm = Quelm()
    gpus = "; ".join(
        f"{g.name} GPU {g.bandwidth / 1e12:g} TB/s, {g.fp64_rate / 1e12:g} TFLOP/s at "
        f"{100 * g.factorization_efficiency:g}% in factorizations, {g.host_wait * 1e6:g} us per wait, "
        f"{g.launch * 1e6:g} us per launch, {g.analysis * 1e3:g} ms per analysis"
        for g in (cost.OLD_MODEL,) + cost.REFERENCE_GPUS
    )
    print(f"target L2 marginal error {args.target:g}; GLIBC_TUNABLES={TUNABLES}; modelled times: {gpus}")
    if args.plot:
        n, reg = int(args.plot[0]), float(args.plot[1])
        plot(
            quelm,
            "uniform",
            n,
            reg,
            args.target,
            os.path.join(os.path.dirname(os.path.abspath(__file__)), "splr_adaptive_error_vs_modelled_time.png"),
        )
        return
    results = []
    for family in args.families:
        for n in args.sizes:
            for reg in args.regs:
                key, rows = run_case(quelm, family, n, reg, args.target, args.max_iter, not args.no_peers)
                print_case(key, rows)
                results.append((key, rows))
    summary(results)


if __name__ == "__main__":
    main()
