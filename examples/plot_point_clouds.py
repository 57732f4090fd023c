"""Transport between two 2-D point clouds, in pictures.

Solves one entropic optimal transport problem with quelm.solve (both
methods) and with POT's log-domain Sinkhorn, then saves two PNG files:

  couplings.png         the two clouds and the plan's strongest couplings
                        (line opacity grows with the plan entry)
  marginal_error.png    the L2 marginal error against the modelled time
                        of a data-centre GPU (left; the benchmarks' cost
                        model priced on the work the host layer counted,
                        POT modelled the same way) and against this
                        machine's wall time (right), for quelm's "splr" and
                        "sinkhorn" and for POT. An SPLR iteration costs far
                        more than a sweep, so iterations would not compare.

Needs matplotlib and POT (scripts/setup-bench.sh installs both), and the
host build (its layer counts the work). Run with the built package on
PYTHONPATH, or through scripts/example.sh.
"""

import argparse
import os
import sys
import time

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt
import numpy as np
import ot

import quelm

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bench"))
import gpu_cost_model
import passes


def two_clouds(n, m, seed=0):
    """A ring and a blob; squared Euclidean costs scaled to max 1."""
    rng = np.random.default_rng(seed)
    angle = rng.uniform(0, 2 * np.pi, n)
    x = np.c_[np.cos(angle), np.sin(angle)] * (1 + 0.1 * rng.normal(size=(n, 1)))
    y = rng.normal(scale=0.45, size=(m, 2)) + [1.6, 0.3]
    M = ((x[:, None, :] - y[None, :, :]) ** 2).sum(axis=-1)
    return x, y, M / M.max()


def error_history(M, a, b, reg, tol, method, counters):
    """Rows of (modelled GPU seconds, wall seconds, error), one per iteration."""
    history = []
    n, m = M.shape
    with passes.SolveCounts(counters) as counted:
        start = time.perf_counter()

        def record(iteration, error, objective):
            modelled = gpu_cost_model.modelled_seconds(counted.so_far(), n, m, gpu_cost_model.DATA_CENTRE)
            history.append((modelled, time.perf_counter() - start, error))

        result = quelm.solve(M, a, b, reg, method=method, tol=tol, callback=record)
    return result, np.array(history)


def pot_history(M, a, b, reg, tol, max_iter):
    """POT records the column marginal error every 10 iterations (its rows are
    exact after each row update, so it is the full L2 error there); its
    modelled time is that of a fused log-domain Sinkhorn checked as often,
    and its wall time is spread evenly over the checks."""
    start = time.perf_counter()
    _, log = ot.bregman.sinkhorn_log(a, b, M, reg, numItermax=max_iter, stopThr=tol, log=True)
    wall = time.perf_counter() - start
    errors = np.array(log["err"])
    iterations = 10 * np.arange(len(errors)) + 1
    n, m = M.shape
    modelled = [
        gpu_cost_model.modelled_seconds(gpu_cost_model.sinkhorn_work(k, 10), n, m, gpu_cost_model.DATA_CENTRE)
        for k in iterations
    ]
    return np.c_[modelled, wall * iterations / iterations[-1], errors]


def plot_couplings(x, y, P, path, strongest):
    fig, ax = plt.subplots(figsize=(6, 5))
    flat = np.argsort(P, axis=None)[-strongest:]
    rows, cols = np.unravel_index(flat, P.shape)
    weights = P[rows, cols] / P[rows, cols].max()
    for i, j, w in zip(rows, cols, weights):
        ax.plot([x[i, 0], y[j, 0]], [x[i, 1], y[j, 1]], color="tab:gray", alpha=0.15 + 0.6 * w, lw=0.8)
    ax.scatter(*x.T, s=12, color="tab:blue", label="source", zorder=3)
    ax.scatter(*y.T, s=12, color="tab:orange", label="target", zorder=3)
    ax.set_title(f"strongest {strongest} couplings of the entropic plan")
    ax.set_aspect("equal")
    ax.legend(loc="upper left")
    fig.tight_layout()
    fig.savefig(path, dpi=120)
    plt.close(fig)


def plot_errors(histories, tol, path):
    fig, axes = plt.subplots(1, 2, figsize=(11, 4), sharey=True)
    for column, (ax, xlabel, scale) in enumerate(
        zip(axes, ("modelled data-centre GPU time (ms)", "host build wall time (s)"), (1e3, 1.0))
    ):
        for label, history in histories.items():
            marker = "." if len(history) < 60 else None
            ax.semilogy(history[:, column] * scale, history[:, 2], marker=marker, label=label)
        ax.axhline(tol, color="k", lw=0.6, ls="--", label=f"tol = {tol:g}")
        ax.set_xlabel(xlabel)
    axes[0].set_ylabel("L2 marginal error")
    axes[0].set_title("convergence on the same problem")
    axes[0].legend()
    fig.tight_layout()
    fig.savefig(path, dpi=120)
    plt.close(fig)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--n", type=int, default=200)
    parser.add_argument("--m", type=int, default=150)
    parser.add_argument("--reg", type=float, default=5e-3)
    parser.add_argument("--tol", type=float, default=1e-9)
    parser.add_argument("--out", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "figures"))
    args = parser.parse_args()

    x, y, M = two_clouds(args.n, args.m)
    a, b = np.full(args.n, 1 / args.n), np.full(args.m, 1 / args.m)
    os.makedirs(args.out, exist_ok=True)

    counters = passes.LaunchCounters(quelm._core.__file__)
    histories = {}
    for method in ("splr", "sinkhorn"):
        result, history = error_history(M, a, b, args.reg, args.tol, method, counters)
        histories[f"quelm {method}"] = history
        print(
            f"quelm.solve(method={method!r}): {result.niter} iterations, converged {result.converged}, "
            f"marginal error {result.marginal_error.total:.2e}, cost {result.cost:.6f}, {result.seconds:.2f} s"
        )
    histories["POT sinkhorn_log"] = pot_history(M, a, b, args.reg, args.tol, max_iter=100000)
    for label, history in histories.items():
        print(f"{label}: modelled {history[-1, 0] * 1e3:.2f} ms on the data-centre GPU, {history[-1, 1]:.2f} s here")

    plot_couplings(x, y, result.plan, os.path.join(args.out, "couplings.png"), strongest=3 * args.n)
    plot_errors(histories, args.tol, os.path.join(args.out, "marginal_error.png"))
    print(f"saved couplings.png and marginal_error.png in {args.out}")


if __name__ == "__main__":
    main()
