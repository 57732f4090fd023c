"""A modelled GPU time for a solve, computed from what it did (counts from
passes.py), never from host timings. Formula and reasoning: the README, GPU cost model.

  t = (8 n m P + 24 L) / B  +  (F + 4 L) / R  +  S t_sync

P passes over the n x m float64 cost matrix, L factor nonzeros summed over
the factorizations (each factor read by a forward and a backward solve, 12
bytes per entry: value and index), F factorization flops, 4 L the flops of
the two triangular solves, S host-device synchronisations; B memory
bandwidth, R float64 rate, t_sync = 10 us.

The data-centre GPU and t_sync are the ones the solvers decide with, read
from the built module (quelm._core.gpu_cost_model, from
src/splr/gpu_cost_model.h); the consumer GPU is the benchmarks' own second
reference.
"""

from dataclasses import dataclass

from quelm import _core


@dataclass(frozen=True)
class ReferenceGpu:
    name: str
    bandwidth: float  # bytes per second
    fp64_rate: float  # float64 operations per second


DATA_CENTRE = ReferenceGpu("data-centre", _core.gpu_cost_model["bandwidth"], _core.gpu_cost_model["fp64_rate"])
CONSUMER = ReferenceGpu("consumer", 1.0e12, 1.3e12)
REFERENCE_GPUS = (DATA_CENTRE, CONSUMER)
SYNC_SECONDS = _core.gpu_cost_model["host_wait"]


@dataclass
class SolveWork:
    """What a solve did: passes over M, factorization flops, factor
    nonzeros summed over factorizations, synchronisations."""

    passes: float
    factorization_flops: float = 0.0
    factor_nonzeros: float = 0.0
    synchronizations: float = 0.0


def modelled_seconds(work, n, m, gpu):
    memory = 8.0 * n * m * work.passes + 24.0 * work.factor_nonzeros
    arithmetic = work.factorization_flops + 4.0 * work.factor_nonzeros
    return memory / gpu.bandwidth + arithmetic / gpu.fp64_rate + work.synchronizations * SYNC_SECONDS


def sinkhorn_work(iterations, check_every):
    """A log-domain Sinkhorn peer (POT, OTT-JAX) from its iteration count:
    one fused pass over M per half-step (an online log-sum-exp), one more
    pass and one synchronisation per error check."""
    checks = iterations / check_every
    return SolveWork(passes=2.0 * iterations + checks, synchronizations=checks)
