"""Symbolic analyses of adaptive SPLR (quelm._core.solve_splr, the default
adaptive rule), per solve, with the work that comes with them: iterations,
analyses, factorizations and their flops, passes over M, and the MODELLED
time on the two reference GPUs (gpu_cost_model.py, formula in the README:
GPU cost model), from counts of the host device layer (passes.py), so this
needs the host build.

Problems: Gaussian point clouds n x m (squared Euclidean costs scaled to max
1), with uniform weights and with random ones; each solve to the full L2
marginal error `target`, with and without the Sinkhorn opening.

With --baseline DIR (the python/ directory of another host build, e.g. one
of an older commit) every solve runs on that build as well, in the same run
and under the same setting, and the ratios baseline / this build are
printed (above 1: this build does less).

Usage:
  PYTHONPATH=build/host/python python bench/splr_analysis_reuse_bench.py [--baseline DIR]
      [--sizes 1000x800 500x400] [--regs 1e-3 1e-2] [--target 1e-9]
"""

import argparse
import json
import os
import subprocess
import sys

TUNABLES = "glibc.malloc.mmap_max=0:glibc.malloc.trim_threshold=68719476736"

if os.environ.get("GLIBC_TUNABLES") != TUNABLES:
    os.environ["GLIBC_TUNABLES"] = TUNABLES
    os.execv(sys.executable, [sys.executable] + sys.argv)

import numpy as np  # noqa: E402

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
WEIGHTS = ("uniform", "random")
OPENINGS = (True, False)


def gaussian_clouds(n, m, weights, seed=0):
    rng = np.random.default_rng(seed)
    x, y = rng.normal(size=(n, 2)), 0.7 * rng.normal(size=(m, 2)) + 0.5
    M = ((x[:, None, :] - y[None, :, :]) ** 2).sum(axis=-1)
    if weights == "uniform":
        a, b = np.ones(n), np.ones(m)
    else:
        a, b = rng.random(n) + 0.1, rng.random(m) + 0.1
    return M / M.max(), a / a.sum(), b / b.sum()


def marginal_error(P, a, b):
    return float(np.sqrt(np.sum((P.sum(axis=1) - a) ** 2) + np.sum((P.sum(axis=0) - b) ** 2)))


def measure(cases, target, kept_per_unknown):
    """Child mode: every case solved by the quelm package on sys.path; JSON out."""
    sys.path.insert(0, BENCH_DIR)
    import gpu_cost_model as cost
    import passes
    from quelm import _core as core

    counters = passes.LaunchCounters(core.__file__)
    results = []
    for n, m, weights, reg, opening in cases:
        M, a, b = gaussian_clouds(n, m, weights)
        # The refresh of kept values reads at most the build's cap on kept
        # entries per unknown: counted as that fraction of M (an upper bound).
        cap = min(1.0, kept_per_unknown * (n + m - 1) / (n * (m - 1)))
        with passes.SolveCounts(counters) as counted:
            out = core.solve_splr(M, a, b, reg, tol=target, sinkhorn_opening=opening)
            work = counted.so_far(cap)
        results.append(
            {
                "iterations": int(out["niter"]),
                "analyses": work.analyses,
                "factorizations": counted.factorizations,
                "flops": work.factorization_flops,
                "passes": work.passes,
                "dc": cost.modelled_seconds(work, n, m, cost.DATA_CENTRE),
                "consumer": cost.modelled_seconds(work, n, m, cost.CONSUMER),
                "error": marginal_error(out["plan"], a, b),
            }
        )
    print(json.dumps(results))


def measure_build(python_dir, kept_per_unknown, cases, target):
    env = dict(os.environ, PYTHONPATH=os.path.abspath(python_dir))
    arguments = [sys.executable, __file__, "--measure", json.dumps(cases), "--target", str(target)]
    arguments += ["--kept-per-unknown", str(kept_per_unknown)]
    out = subprocess.run(arguments, env=env, check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def row(label, r):
    return (
        f"{label:>10} {r['iterations']:>5} {r['analyses']:>5} {r['factorizations']:>6} {r['flops']:>10.3e} "
        f"{r['passes']:>7.1f} {1e3 * r['dc']:>9.3f} {1e3 * r['consumer']:>10.3f} {r['error']:>9.1e}"
    )


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sizes", nargs="+", default=["1000x800"], help="n x m, e.g. 1000x800")
    parser.add_argument("--regs", type=float, nargs="+", default=[1e-3])
    parser.add_argument("--target", type=float, default=1e-9, help="final L2 marginal error")
    parser.add_argument("--baseline", help="python/ directory of another host build to run in the same run")
    parser.add_argument(
        "--kept-per-unknown",
        type=float,
        default=96.0,
        help="the cap on kept Hessian entries per unknown of this build's analysed structures (96: 1.5 x 64)",
    )
    parser.add_argument(
        "--baseline-kept-per-unknown", type=float, default=64.0, help="the same for the baseline (64 before reuse)"
    )
    parser.add_argument("--measure", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.measure:
        measure([tuple(case) for case in json.loads(args.measure)], args.target, args.kept_per_unknown)
        return

    cases = [
        (int(size.split("x")[0]), int(size.split("x")[1]), weights, reg, opening)
        for size in args.sizes
        for weights in WEIGHTS
        for reg in args.regs
        for opening in OPENINGS
    ]
    builds = {"this": (os.environ.get("PYTHONPATH", "build/host/python").split(os.pathsep)[0], args.kept_per_unknown)}
    if args.baseline:
        builds["baseline"] = (args.baseline, args.baseline_kept_per_unknown)
    measured = {name: measure_build(path, cap, cases, args.target) for name, (path, cap) in builds.items()}

    print(f"adaptive SPLR to L2 marginal error {args.target:g}; GLIBC_TUNABLES={TUNABLES}; modelled times in ms")
    header = (
        f"{'build':>10} {'iter':>5} {'anal.':>5} {'facts':>6} {'fact flops':>10} {'passes':>7} "
        f"{'DC ms':>9} {'cons. ms':>10} {'L2 error':>9}"
    )
    for k, (n, m, weights, reg, opening) in enumerate(cases):
        print(f"\nGaussian clouds {n} x {m}, {weights} weights, reg {reg:g}, {'with' if opening else 'no'} opening")
        print(header)
        for name, results in measured.items():
            print(row(name, results[k]))
        if args.baseline:
            new, old = measured["this"][k], measured["baseline"][k]
            print(
                f"{'ratio':>10} {old['iterations'] / new['iterations']:>5.2f} "
                f"{old['analyses'] / max(new['analyses'], 1):>5.1f} "
                f"{old['factorizations'] / max(new['factorizations'], 1):>6.2f} "
                f"{old['flops'] / max(new['flops'], 1.0):>10.2f} {old['passes'] / new['passes']:>7.2f} "
                f"{old['dc'] / new['dc']:>9.2f} {old['consumer'] / new['consumer']:>10.2f}"
            )


if __name__ == "__main__":
    main()
