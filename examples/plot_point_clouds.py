"""Transport between two 2-D point clouds, in pictures.

Solves one entropic optimal transport problem with quelm.solve (both
methods) and with POT's log-domain Sinkhorn, then saves two PNG files:

  couplings.png         the two clouds and the plan's strongest couplings
                        (line opacity grows with the plan entry)
  marginal_error.png    the L2 marginal error against iterations for
                        quelm's "splr" and "sinkhorn" and for POT

Needs matplotlib and POT (scripts/setup-bench.sh installs both). Run with
the built package on PYTHONPATH, or through scripts/example.sh.
"""

import argparse
import os

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt
import numpy as np
import ot

import quelm


def two_clouds(n, m, seed=0):
    """A ring and a blob; squared Euclidean costs scaled to max 1."""
    rng = np.random.default_rng(seed)
    angle = rng.uniform(0, 2 * np.pi, n)
    x = np.c_[np.cos(angle), np.sin(angle)] * (1 + 0.1 * rng.normal(size=(n, 1)))
    y = rng.normal(scale=0.45, size=(m, 2)) + [1.6, 0.3]
    M = ((x[:, None, :] - y[None, :, :]) ** 2).sum(axis=-1)
    return x, y, M / M.max()


def error_history(M, a, b, reg, tol, method):
    history = []
    result = quelm.solve(
        M,
        a,
        b,
        reg,
        method=method,
        tol=tol,
        callback=lambda iteration, error, objective: history.append((iteration, error)),
    )
    return result, np.array(history)


def pot_history(M, a, b, reg, tol, max_iter):
    """POT records the column marginal error every 10 iterations (its rows are
    exact after each row update, so it is the full L2 error there)."""
    _, log = ot.bregman.sinkhorn_log(a, b, M, reg, numItermax=max_iter, stopThr=tol, log=True)
    errors = np.array(log["err"])
    return np.c_[10 * np.arange(len(errors)) + 1, errors]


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
    fig, ax = plt.subplots(figsize=(6, 4))
    for label, history in histories.items():
        ax.semilogy(history[:, 0], history[:, 1], marker="." if len(history) < 60 else None, label=label)
    ax.axhline(tol, color="k", lw=0.6, ls="--", label=f"tol = {tol:g}")
    ax.set_xlabel("iteration")
    ax.set_ylabel("L2 marginal error")
    ax.set_title("convergence on the same problem")
    ax.legend()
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

    histories = {}
    for method in ("splr", "sinkhorn"):
        result, history = error_history(M, a, b, args.reg, args.tol, method)
        histories[f"quelm {method}"] = history
        print(
            f"quelm.solve(method={method!r}): {result.niter} iterations, converged {result.converged}, "
            f"marginal error {result.marginal_error.total:.2e}, cost {result.cost:.6f}, {result.seconds:.2f} s"
        )
    histories["POT sinkhorn_log"] = pot_history(M, a, b, args.reg, args.tol, max_iter=100000)
    print(f"POT sinkhorn_log: about {int(histories['POT sinkhorn_log'][-1, 0])} iterations")

    plot_couplings(x, y, result.plan, os.path.join(args.out, "couplings.png"), strongest=3 * args.n)
    plot_errors(histories, args.tol, os.path.join(args.out, "marginal_error.png"))
    print(f"saved couplings.png and marginal_error.png in {args.out}")


if __name__ == "__main__":
    main()
