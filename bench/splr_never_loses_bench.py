"""The default solve (quelm._core.solve_splr: the opening's sweeps, SPLR,
and below 3.2e-3 cost units a reg continuation), deciding with the
data-centre GPU's prices (priced_for="data_centre") as the cuda build does, next to Quelm's momentum
Sinkhorn and POT's sinkhorn_log, on problems whose weights are far from
uniform: Gaussian and uniform point clouds with Dirichlet(1) weights, and
32 x 32 images (smooth random intensities on a grid, 1024 bins), each solved
to the full L2 marginal error `target`.

Per problem it prints iterations (sweeps and SPLR iterations of every
stage), passes over M, factorization flops, waits, launches, analyses, the
MODELLED time on the two reference GPUs and under the old model
(gpu_cost_model.py; formula in the README: GPU cost model), host wall time,
the final error, and the worst rise of the marginal error within a run
(the opening's sweeps, each stage of a reg continuation, sweeps SPLR hands
back to) after that run's first 5 iterations (x10 or more is what the
solver must not do; a new stage starts about 1e-2 of the mass off, since
its reg is a tenth of the last one's). Then: the default against the better of momentum
Sinkhorn and SPLR without the continuation's help (`ratio`, modelled, above
1.25 is a loss).

Solvers that stop at --max-iter (momentum at small reg, POT) are marked `!`
and their modelled time is then a lower bound. POT runs only up to --peer-size
(its log-domain sweeps in NumPy take seconds each at 2000 x 2000) and is
modelled from its iteration count at 10 sweeps per error check.

Counts come from the host device layer (passes.py): this needs the host
build. Everything runs under the same GLIBC_TUNABLES setting; the script
re-executes itself with it.
  PYTHONPATH=build/host/python python bench/splr_never_loses_bench.py [--sizes 1000 2000]
      [--regs 1e-2 1e-3 1e-4] [--families gauss uniform image]
"""

import argparse
import math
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
from quelm import _core as core  # noqa: E402
from splr_adaptive_bench import Quelm, marginal_error  # noqa: E402

# The solver's stage rule (src/splr/reg_continuation.h), for the header.
CONTINUATION_START = 1e-2


def stage_count(reg, unit):
    return 1 + max(0, math.floor(math.log10(CONTINUATION_START * unit / reg) + 0.5))


def problem(family, n, seed=0):
    """M scaled to max 1, weights of mass 1."""
    rng = np.random.default_rng(seed)
    if family == "image":
        side = int(round(math.sqrt(n)))
        grid = np.stack(np.meshgrid(np.arange(side), np.arange(side), indexing="ij"), -1).reshape(-1, 2) / (side - 1)

        def image():
            # A few Gaussian blobs of random width and weight over a faint floor.
            centres, widths = rng.random((6, 2)), 0.03 + 0.15 * rng.random(6)
            blobs = rng.random(6)[None, :] * np.exp(
                -((grid[:, None, :] - centres[None]) ** 2).sum(-1) / (2 * widths[None] ** 2)
            )
            return blobs.sum(1) + 1e-3

        x = y = grid
        a, b = image(), image()
    else:
        if family == "gauss":
            x, y = rng.normal(size=(n, 2)), 0.7 * rng.normal(size=(n, 2)) + 0.5
        else:
            x, y = rng.random((n, 2)), rng.random((n, 2))
        a, b = rng.dirichlet(np.ones(n)), rng.dirichlet(np.ones(n))
    M = ((x[:, None, :] - y[None, :, :]) ** 2).sum(axis=-1)
    return M / M.max(), a / a.sum(), b / b.sum()


def worst_rise(history, run_starts):
    """The largest ratio of an error to the least error before it in its run
    (the opening's sweeps, each SPLR stage, sweeps handed back to), counting
    from the run's 6th iteration."""
    worst = 1.0
    bounds = [0, *run_starts, len(history)]
    for start, end in zip(bounds[:-1], bounds[1:]):
        for i in range(start + 5, end):
            worst = max(worst, history[i] / min(history[start:i]))
    return worst


def run_case(quelm, family, n, reg, target, max_iter, peer_size, solvers):
    M, a, b = problem(family, n)
    m = M.shape[1]
    n = M.shape[0]
    cap = min(1.0, 96.0 * (n + m - 1) / (n * (m - 1)))
    rows = []
    stages = stage_count(reg, M.max() - M.min())

    def add(name, iterations, work, seconds, P, converged, history=None, run_starts=()):
        rows.append(
            dict(
                solver=name,
                iterations=iterations,
                work=work,
                seconds=seconds,
                error=marginal_error(P, a, b),
                converged=converged,
                rise=worst_rise(history, list(run_starts)) if history else float("nan"),
            )
        )

    for name, solve in (
        (
            # Deciding with the data-centre GPU's prices, as the cuda build does,
            # so that its choices are the ones the modelled times price.
            "default",
            lambda cb: core.solve_splr(
                M, a, b, reg, tol=target, max_iter=max_iter, progress=cb, priced_for="data_centre"
            ),
        ),
        (
            # The host build's own choice: SPLR takes over early, and its
            # iterations and rises are SPLR's.
            "default, host prices",
            lambda cb: core.solve_splr(M, a, b, reg, tol=target, max_iter=max_iter, progress=cb, priced_for="host"),
        ),
        (
            "splr, no continuation",
            # A warm start of zeros is no continuation's start: SPLR alone at
            # reg, its analysed structures chosen with the prices that price it.
            lambda cb: core.solve_splr(
                M,
                a,
                b,
                reg,
                tol=target,
                max_iter=max_iter,
                x0=np.zeros(n + m),
                sinkhorn_opening=False,
                progress=cb,
                priced_for="data_centre",
            ),
        ),
        ("momentum", lambda cb: core.solve_sinkhorn(M, a, b, reg, tol=target, max_iter=max_iter, progress=cb)),
    ):
        if name not in solvers:
            continue
        history = []
        result, work, seconds = quelm.run(quelm.core, lambda: solve(lambda i, e, v: history.append(e)), cap)
        add(
            name,
            result["niter"],
            work,
            seconds,
            result["plan"],
            bool(result["converged"]),
            history,
            result.get("run_starts", ()),
        )

    if n <= peer_size and "POT" in solvers:
        import ot

        start = time.perf_counter()
        P, log = ot.bregman.sinkhorn_log(a, b, M, reg, numItermax=max_iter, stopThr=target / 2, log=True)
        add(
            "POT sinkhorn_log",
            log["niter"],
            cost.sinkhorn_work(log["niter"], 10),
            time.perf_counter() - start,
            P,
            # POT counts to max_iter - 1 whether or not it stopped on its threshold.
            marginal_error(P, a, b) <= target,
        )
    for row in rows:
        for model, gpu in (("old", cost.OLD_MODEL), ("dc", cost.DATA_CENTRE), ("consumer", cost.CONSUMER)):
            row[model] = cost.modelled_seconds(row["work"], n, m, gpu)
    return (family, n, m, reg, stages), rows


HEADER = (
    f"{'solver':>22} {'iter':>7} {'passes':>8} {'fact flops':>10} {'waits':>6} {'launch':>7} {'anal.':>5} "
    f"{'old DC ms':>9} {'DC ms':>9} {'cons. ms':>9} {'wall s':>7} {'L2 error':>9} {'rise':>6}"
)


def print_case(key, rows):
    family, n, m, reg, stages = key
    print(f"\n{family} {n} x {m}, reg {reg:g}, {stages} stage(s)   (modelled GPU times, host wall times)")
    print(HEADER)
    for r in rows:
        w = r["work"]
        mark = "" if r["converged"] else "!"
        print(
            f"{r['solver']:>22} {str(r['iterations']) + mark:>7} {w.passes:>8.0f} {w.factorization_flops:>10.2e} "
            f"{w.synchronizations:>6.0f} {w.launches:>7.0f} {w.analyses:>5.0f} "
            f"{1e3 * r['old']:>9.2f} {1e3 * r['dc']:>9.2f} {1e3 * r['consumer']:>9.2f} "
            f"{r['seconds']:>7.1f} {r['error']:>9.1e} {r['rise']:>6.1f}",
            flush=True,
        )


def summary(results):
    print("\ndefault against the better of momentum Sinkhorn and SPLR without continuation (modelled DC time;")
    print("`!`: that solver stopped at --max-iter, so its time to tol is longer and the ratio lower than shown)")
    print(f"{'problem':>28} {'default ms':>10} {'best other':>24} {'ratio':>7} {'POT / default':>13}")
    for (family, n, m, reg, _), rows in results:
        by = {r["solver"]: r for r in rows}
        if "default" not in by:
            continue
        default = by["default"]
        others = [by[s] for s in ("momentum", "splr, no continuation") if s in by]
        best = min(others, key=lambda r: r["dc"]) if others else None
        mark = "" if best is None or best["converged"] else "!"
        best_text = f"{best['solver']}{mark} {1e3 * best['dc']:.2f}" if best else "-"
        ratio = f"{default['dc'] / best['dc']:>6.2f}{mark}" if best else f"{'-':>7}"
        pot = by.get("POT sinkhorn_log")
        pot_text = f"{pot['dc'] / default['dc']:.1f}{'' if pot['converged'] else '+'}" if pot else "-"
        print(
            f"{f'{family} {n}x{m} reg {reg:g}':>28} {1e3 * default['dc']:>10.2f} {best_text:>24} {ratio:>7} "
            f"{pot_text:>13}"
        )


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--families", nargs="+", default=["gauss", "uniform", "image"])
    parser.add_argument("--sizes", type=int, nargs="+", default=[1000, 2000])
    parser.add_argument("--regs", type=float, nargs="+", default=[1e-2, 1e-3, 1e-4])
    parser.add_argument("--target", type=float, default=1e-9)
    parser.add_argument("--max-iter", type=int, default=3000)
    parser.add_argument("--peer-size", type=int, default=1024, help="largest n POT runs at")
    parser.add_argument(
        "--solvers",
        nargs="+",
        default=["default", "default, host prices", "splr, no continuation", "momentum", "POT"],
        help="which rows to run",
    )
    args = parser.parse_args()
    quelm = Quelm()
    print(f"target L2 marginal error {args.target:g}; GLIBC_TUNABLES={TUNABLES}")
    results = []
    for family in args.families:
        # The image family is 32 x 32 bins, whatever the sizes.
        for n in [1024] if family == "image" else args.sizes:
            for reg in args.regs:
                key, rows = run_case(quelm, family, n, reg, args.target, args.max_iter, args.peer_size, args.solvers)
                print_case(key, rows)
                results.append((key, rows))
    summary(results)


if __name__ == "__main__":
    main()
