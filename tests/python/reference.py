"""Independent NumPy references for the solver tests."""

import numpy as np
from scipy.special import logsumexp


def point_cloud_problem(n, m, seed=0, dim=2):
    """Squared Euclidean costs between two random clouds, random positive weights."""
    rng = np.random.default_rng(seed)
    x = rng.random((n, dim))
    y = rng.random((m, dim)) * 0.8 + 0.1
    M = ((x[:, None, :] - y[None, :, :]) ** 2).sum(axis=-1)
    a = rng.uniform(0.5, 1.5, n)
    b = rng.uniform(0.5, 1.5, m)
    return M, a / a.sum(), b / b.sum()


def stacked_problems(n=12, m=9, spreads=(0.3, 1.0, 2.5)):
    """A batch (M (B, n, m), a (B, n), b (B, m)) of point-cloud problems whose
    costs span different multiples of reg, so that they converge after
    different numbers of iterations."""
    problems = [point_cloud_problem(n, m, seed=k) for k in range(len(spreads))]
    M = np.stack([cost * spread / cost.max() for (cost, _, _), spread in zip(problems, spreads)])
    return M, np.stack([a for _, a, _ in problems]), np.stack([b for _, _, b in problems])


def histogram_problem(n, m, seed=0):
    """Two 1-D histograms on [0, 1] (a bump each, plus noise) with squared
    distance costs."""
    rng = np.random.default_rng(seed)
    x, y = np.linspace(0, 1, n), np.linspace(0, 1, m)
    M = (x[:, None] - y[None, :]) ** 2
    a = np.exp(-(((x - 0.3) / 0.1) ** 2)) + 0.05 * rng.random(n) + 1e-3
    b = np.exp(-(((y - 0.7) / 0.2) ** 2)) + 0.05 * rng.random(m) + 1e-3
    return M, a / a.sum(), b / b.sum()


def log_sinkhorn(M, a, b, reg, iterations, x0=None):
    """Log-domain Sinkhorn: alpha, then beta, to their exact optimum, `iterations` times."""
    n, m = M.shape
    if x0 is None:
        alpha, beta = np.zeros(n), np.zeros(m)
    else:
        alpha, beta = np.array(x0[:n], dtype=float), np.array(x0[n:], dtype=float)
    with np.errstate(divide="ignore"):
        log_a, log_b = np.log(a), np.log(b)
    for _ in range(iterations):
        alpha = reg * (log_a - logsumexp((beta[None, :] - M) / reg, axis=1))
        beta = reg * (log_b - logsumexp((alpha[:, None] - M) / reg, axis=0))
    return alpha, beta


def stopping_iteration(M, a, b, reg, tol, max_iter, x0=None):
    """The iteration at which the two-phase rule stops: the iterate difference
    (up to alpha + c, beta - c) below 10 tol switches to watching the L2 row
    marginal error, which must fall below tol."""
    n, m = M.shape
    alpha, beta = (np.zeros(n), np.zeros(m)) if x0 is None else (np.array(x0[:n]), np.array(x0[n:]))
    check = False
    for k in range(1, max_iter + 1):
        prev_alpha, prev_beta = alpha, beta
        alpha, beta = log_sinkhorn(M, a, b, reg, 1, np.concatenate([alpha, beta]))
        if check:
            if np.linalg.norm(plan(M, alpha, beta, reg).sum(axis=1) - a) < tol:
                return k
        else:
            # An entry that did not move changed by 0, -inf (a zero weight) included.
            with np.errstate(invalid="ignore"):
                da = np.where(alpha == prev_alpha, 0.0, alpha - prev_alpha)
                db = np.where(beta == prev_beta, 0.0, beta - prev_beta)
            t = (db.sum() - da.sum()) / (n + m)
            check = np.sqrt(((da + t) ** 2).sum() + ((db - t) ** 2).sum()) < 10 * tol
    return max_iter


def plan(M, alpha, beta, reg):
    return np.exp((alpha[:, None] + beta[None, :] - M) / reg)


def without_shift(alpha, beta):
    """The representative of (alpha + c, beta - c) whose finite betas have mean 0."""
    c = beta[np.isfinite(beta)].mean()
    return alpha + c, beta - c


def front_end_report(solver, n, m, reg, tol, max_iter, niter, unconverged=False, masses=None):
    """The report a front-end prints after a solve with verbose > 0; the
    numbers are given as the text they must print as. `unconverged` adds the
    iteration-limit warning, `masses` (the texts of sum(a) and sum(b)) the
    line on masses that differ."""
    lines = [
        f"{solver} (CUDA implementation) completed",
        f"Input shape: [{n} x {m}]",
        f"Regularization parameter: {reg}",
        f"Tolerance: {tol}",
        f"Max iterations: {max_iter}",
        f"Actual iterations: {niter}",
    ]
    if unconverged:
        lines.append("Warning: Maximum iterations reached without convergence")
    if masses is not None:
        lines.append(
            f"Warning: a and b have different total masses ({masses[0]} and {masses[1]}): "
            "the column sums of the plan are b, its row sums cannot all be a"
        )
    return "".join(line + "\n" for line in lines)
