"""Time of one sinkhorn_bcd iteration next to one iteration of a plain NumPy
log-domain Sinkhorn (scipy.special.logsumexp), measured in the same run.

The problem is 2000 x 2000 (two point clouds, squared Euclidean cost). The
solver's time per iteration is the difference of two solves with different
iteration counts divided by the difference of the counts, so the copies of M,
the log weights and the final plan drop out. Both sides run under the same
GLIBC_TUNABLES setting, which keeps glibc from returning large temporaries to
the system (freshly mapped memory is expensive on these machines): the script
re-executes itself with it when it is not set.

Run with the built package on PYTHONPATH: python bench/bcd_bench.py
"""

import argparse
import os

import quelm

# Re-executes this script under the GLIBC_TUNABLES setting when it is not set.
from host_speed_bench import best_of, numpy_iteration, point_cloud_problem


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--n", type=int, default=2000)
    parser.add_argument("--m", type=int, default=2000)
    parser.add_argument("--reg", type=float, default=1e-2)
    parser.add_argument("--iterations", type=int, default=4, help="extra iterations of the longer solve")
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()

    M, a, b = point_cloud_problem(args.n, args.m)
    reg = args.reg
    build = "host" if os.path.exists(os.path.join(os.path.dirname(quelm.__file__), "libhostcuda.so")) else "cuda"

    # tol = 0 never stops, so each solve runs exactly max_iter iterations (all
    # in the iterate-difference phase: two half-steps, four passes over M).
    short, long = 1, 1 + args.iterations
    t_short = best_of(args.repeats, lambda: quelm.sinkhorn_bcd(M, a, b, reg, tol=0.0, max_iter=short))
    t_long = best_of(args.repeats, lambda: quelm.sinkhorn_bcd(M, a, b, reg, tol=0.0, max_iter=long))
    per_iteration = (t_long - t_short) / (long - short)

    numpy_per_iteration = numpy_iteration(M, a, b, reg, args.iterations)

    print(f"sinkhorn_bcd, {args.n} x {args.m}, reg = {reg:g}, {build} build, {os.cpu_count()} cores")
    print(f"GLIBC_TUNABLES={os.environ['GLIBC_TUNABLES']} (both sides timed under it)")
    print(f"best of {args.repeats}; solver per iteration = (t({long} it) - t({short} it)) / {long - short}")
    print(f"  solve with {short} iteration(s):          {t_short:9.3f} s")
    print(f"  solve with {long} iterations:            {t_long:9.3f} s")
    print(f"  sinkhorn_bcd per iteration:         {per_iteration * 1e3:9.1f} ms")
    print(f"  NumPy/SciPy logsumexp per iteration:{numpy_per_iteration * 1e3:9.1f} ms")
    print(f"  ratio sinkhorn_bcd / NumPy:         {per_iteration / numpy_per_iteration:9.2f}")


if __name__ == "__main__":
    main()
