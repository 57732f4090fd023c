"""Solve one entropic optimal transport problem between two point clouds:
with quelm.solve (both methods, with the plan and cost-only), then with the
two fixed-behaviour backend solvers.

Prints, for each, the iteration count, the row and column marginal errors of
the plan and its transport cost. Run with the built package on PYTHONPATH.
"""

import argparse
import time

import numpy as np

import quelm


def point_cloud_problem(n, m, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 2))
    y = rng.normal(loc=(1.0, 0.5), scale=0.8, size=(m, 2))
    M = ((x[:, None, :] - y[None, :, :]) ** 2).sum(axis=-1)
    M /= M.max()  # reg is then relative to the largest cost
    a = rng.uniform(0.5, 1.5, size=n)
    b = rng.uniform(0.5, 1.5, size=m)
    return M, a / a.sum(), b / b.sum()


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--n", type=int, default=300)
    parser.add_argument("--m", type=int, default=250)
    parser.add_argument("--reg", type=float, default=2e-2)
    parser.add_argument("--tol", type=float, default=1e-9)
    parser.add_argument("--max-iter", type=int, default=5000)
    args = parser.parse_args()

    M, a, b = point_cloud_problem(args.n, args.m)
    print(
        f"two point clouds: {args.n} x {args.m}, squared Euclidean cost scaled to max 1, reg = {args.reg:g}, "
        f"tol {args.tol:g}"
    )
    for method, return_plan in (("splr", True), ("sinkhorn", True), ("splr", False)):
        result = quelm.solve(
            M, a, b, args.reg, method=method, tol=args.tol, max_iter=args.max_iter, return_plan=return_plan
        )
        print(f"quelm.solve(method={method!r}{'' if return_plan else ', return_plan=False'}):")
        print(f"  {result}")
        print(f"  row, column marginal errors: {result.marginal_error.rows:.3e}, {result.marginal_error.cols:.3e}")
        print(f"  transport cost <P, M>:       {result.cost:.10f}")
    for name in ("sinkhorn_bcd", "sinkhorn_splr"):
        start = time.perf_counter()
        result = getattr(quelm, name)(M, a, b, args.reg, tol=args.tol, max_iter=args.max_iter)
        elapsed = time.perf_counter() - start
        P = result["plan"]
        print(f"{name}:")
        print(f"  iterations:            {result['niter']} (max_iter {args.max_iter})")
        print(f"  row marginal error:    {np.linalg.norm(P.sum(axis=1) - a):.3e}")
        print(f"  column marginal error: {np.linalg.norm(P.sum(axis=0) - b):.3e}")
        print(f"  transport cost <P, M>: {float((P * M).sum()):.10f}")
        print(f"  wall time:             {elapsed:.3f} s")


if __name__ == "__main__":
    main()
