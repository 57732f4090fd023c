"""What a solve did on the device, counted by the host device layer: passes
over the cost matrix M (per-kernel launch counters), host waits for the
device (synchronisations: every wait a GPU would impose, hostcuda_host_waits:
stream and device synchronisations, blocking copies to or from the host,
cudaFree, cuDSS analyses), and the sparse factorizations' floating-point
operations and factor nonzeros (as CHOLMOD counts them for each pattern),
kernel launches of every kernel (hostcuda_total_launches) and cuDSS symbolic
analyses (hostcuda_cudss_analyses: calls that reorder a new pattern).

These counts, not host timings, are what the GPU cost model
(gpu_cost_model.py) turns into a modelled time. Host build only: the
counters live in the host layer (libhostcuda.so next to the modules).

Reads of all of M per launch, by kernel (FULL_PASSES):

  plan_sums_kernel                    1   (SPLR full evaluation and
                                           line-search trial)
  optimal_alpha_kernel                2   (max pass, then sum pass; BCD and
  optimal_beta_kernel                 2    the SPLR Sinkhorn candidate)
  one_pass_alpha_kernel               1   (online log-sum-exp; the
  one_pass_beta_partials_kernel       1    accelerated Sinkhorn and the
                                           SPLR opening)
  compute_marginal_a_kernel           1   (BCD row-marginal check)
  compute_transport_plan_kernel       1   (final plan, the backend solvers)
  plan_summary_kernel                 1   (final plan with its sums and
                                           cost, or the sums alone: the
                                           user entries)
  cost_inspection_kernel              1   (the costs' spread, once per
                                           SPLR user solve)
  threshold_select_kernel             1   (adaptive SPLR pattern: reads the
                                           stored plan, n (m - 1) doubles)
  recompute_nonzero_values_kernel     the kept Hessian entries only; counted
                                      as the kept fraction of M per launch
                                      (SPARSE_REFRESH)

Not counted: the writes of the stored plan in an evaluation that keeps it
for a new pattern, and the top-K selection of the fixed schedule, which the
host build runs as plain loops (in the cuda build a few reads of the stored
plan per new pattern, once every sparsity_pattern_cycle iterations).
"""

import ctypes
import os
import subprocess
import sys

import quelm

FULL_PASSES = {
    "plan_sums_kernel": 1,
    "optimal_alpha_kernel": 2,
    "optimal_beta_kernel": 2,
    "one_pass_alpha_kernel": 1,
    "one_pass_beta_partials_kernel": 1,
    "compute_marginal_a_kernel": 1,
    "compute_transport_plan_kernel": 1,
    "plan_summary_kernel": 1,
    "cost_inspection_kernel": 1,
    "threshold_select_kernel": 1,
}
SPARSE_REFRESH = "recompute_nonzero_values_kernel"
# Passes over two point clouds instead of M (each computes every cost it
# uses): the half-steps, and the result's summary, a pass over the rows and
# one over the columns. The gradient with respect to the points
# (point_cloud_gradient_lines_kernel) makes ceil(d / 4) passes per launch.
POINT_CLOUD_PASSES = {
    "point_cloud_alpha_kernel": 1,
    "point_cloud_beta_partials_kernel": 1,
    "point_cloud_plan_lines_kernel": 1,
}

FACTORIZATION = 4  # the cuDSS phase


def host_layer():
    """The host device layer the extension modules loaded, or exit."""
    path = os.path.join(os.path.dirname(quelm.__file__), "libhostcuda.so")
    if not os.path.exists(path):
        sys.exit("the counts need the host build (libhostcuda.so next to the modules)")
    layer = ctypes.CDLL(path)
    layer.hostcuda_launch_count.restype = ctypes.c_longlong
    layer.hostcuda_launch_count.argtypes = [ctypes.c_void_p]
    layer.hostcuda_reset_launch_counts.restype = None
    layer.hostcuda_host_waits.restype = ctypes.c_longlong
    layer.hostcuda_cudss_factorization_flops.restype = ctypes.c_double
    layer.hostcuda_cudss_factor_nonzeros.restype = ctypes.c_double
    layer.hostcuda_cudss_phase_count.restype = ctypes.c_longlong
    layer.hostcuda_cudss_phase_count.argtypes = [ctypes.c_int]
    layer.hostcuda_total_launches.restype = ctypes.c_longlong
    layer.hostcuda_cudss_analyses.restype = ctypes.c_longlong
    layer.hostcuda_bus_bytes.restype = ctypes.c_longlong
    layer.hostcuda_bus_bytes.argtypes = [ctypes.c_int]
    return layer


class LaunchCounters:
    """Per-kernel launch counts of the host device layer, keyed by kernel
    name. Each extension module holds its own copy of the kernels, so the
    addresses are looked up in the module whose solvers are counted (its
    dynamic symbol table); `kernels` are the names wanted (kernels a module
    does not hold count 0)."""

    def __init__(self, module_path, kernels=tuple(FULL_PASSES) + (SPARSE_REFRESH,)):
        self.layer = host_layer()
        module = ctypes.CDLL(module_path)
        symbols = subprocess.run(
            ["nm", "-D", "--defined-only", module_path], check=True, capture_output=True, text=True
        ).stdout.split()
        self.kernels = {}
        for symbol in symbols:
            for name in kernels:
                # Itanium mangling of a function of namespace quelm:
                # _ZN5quelm<length><name>E<parameters>.
                if symbol.startswith(f"_ZN5quelm{len(name)}{name}E") and name not in self.kernels:
                    self.kernels[name] = ctypes.cast(getattr(module, symbol), ctypes.c_void_p).value

    def reset(self):
        self.layer.hostcuda_reset_launch_counts()

    def counts(self):
        return {name: self.layer.hostcuda_launch_count(address) for name, address in self.kernels.items()}


def passes_over_M(counts, sparse_fraction=0.0, full_passes=FULL_PASSES):
    """Passes over M from launch counts; `sparse_fraction` is the kept
    fraction of M that one refresh of the Hessian values reads."""
    full = sum(weight * counts.get(name, 0) for name, weight in full_passes.items())
    return full + sparse_fraction * counts.get(SPARSE_REFRESH, 0)


class SolveCounts:
    """Everything counted during one call: use as
        with SolveCounts(counters) as counted: solve(...)
    then counted.launches (per kernel), .total_launches, .synchronizations,
    .factorization_flops, .factor_nonzeros, .factorizations, .analyses."""

    def __init__(self, counters):
        self.counters = counters
        self.layer = counters.layer

    def _snapshot(self):
        return (
            self.layer.hostcuda_host_waits(),
            self.layer.hostcuda_cudss_factorization_flops(),
            self.layer.hostcuda_cudss_factor_nonzeros(),
            self.layer.hostcuda_cudss_phase_count(FACTORIZATION),
            self.layer.hostcuda_total_launches(),
            self.layer.hostcuda_cudss_analyses(),
        )

    def __enter__(self):
        self.counters.reset()
        self._start = self._snapshot()
        return self

    def so_far(self, sparse_fraction=0.0):
        """The work since the block began, as the cost model's SolveWork:
        for a callback that prices a solve while it runs."""
        from gpu_cost_model import SolveWork

        synchronizations, flops, nonzeros, _, launches, analyses = (
            e - s for e, s in zip(self._snapshot(), self._start)
        )
        return SolveWork(
            passes=passes_over_M(self.counters.counts(), sparse_fraction),
            factorization_flops=flops,
            factor_nonzeros=nonzeros,
            synchronizations=synchronizations,
            launches=launches,
            analyses=analyses,
        )

    def __exit__(self, *exc):
        end = self._snapshot()
        self.launches = self.counters.counts()
        (
            self.synchronizations,
            self.factorization_flops,
            self.factor_nonzeros,
            self.factorizations,
            self.total_launches,
            self.analyses,
        ) = (e - s for e, s in zip(end, self._start))
        return False


def added_per_iteration(counters, solve, iterations, extra):
    """Launches, host waits and passes over M that `extra` more iterations
    add to solve(max_iter), per iteration."""
    counted = []
    for max_iter in (iterations, iterations + extra):
        with SolveCounts(counters) as counts:
            solve(max_iter)
        counted.append((counts.total_launches, counts.synchronizations, passes_over_M(counts.launches)))
    return [(more - fewer) / extra for fewer, more in zip(*counted)]


def main():
    import numpy as np

    from quelm import _core

    counters = LaunchCounters(_core.__file__)
    rng = np.random.default_rng(0)
    print(f"{'solver':>9} {'n x m':>9} {'reg':>6} {'launches':>9} {'waits':>6} {'passes':>7}  (per iteration)")
    for n, m, reg in ((200, 300, 1e-2), (500, 400, 1e-3)):
        x, y = rng.random((n, 2)), rng.random((m, 2))
        M = ((x[:, None, :] - y[None, :, :]) ** 2).sum(axis=-1)
        M /= M.max()
        a, b = np.full(n, 1 / n), np.full(m, 1 / m)
        solvers = (
            # Sinkhorn's sweeps run in batches of up to 8 between waits, each
            # batch one graph launch: enough more sweeps to average over
            # batches.
            (
                "plain",
                100,
                32,
                lambda k: _core.solve_sinkhorn(
                    M, a, b, reg, tol=0.0, max_iter=k, acceleration="none", return_plan=False
                ),
            ),
            ("sinkhorn", 100, 32, lambda k: _core.solve_sinkhorn(M, a, b, reg, tol=0.0, max_iter=k, return_plan=False)),
            (
                "splr",
                4,
                4,
                lambda k: _core.solve_splr(
                    M, a, b, reg, tol=0.0, max_iter=k, sinkhorn_opening=False, return_plan=False
                ),
            ),
        )
        for name, iterations, extra, solve in solvers:
            launches, waits, passes = added_per_iteration(counters, solve, iterations, extra=extra)
            print(f"{name:>9} {f'{n}x{m}':>9} {reg:>6g} {launches:>9.3f} {waits:>6.3f} {passes:>7.2f}", flush=True)


if __name__ == "__main__":
    main()
