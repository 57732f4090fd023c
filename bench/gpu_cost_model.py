"""A modelled time for a solve, computed from what it did (counts from
passes.py), never from host timings. Formula and reasoning: the README, GPU cost model.

  t = (8 n m P + 24 L) / B  +  (F + 4 L) / (e R)  +  S t_wait  +  K t_launch  +  A t_analysis

P passes over the n x m float64 cost matrix, L factor nonzeros summed over
the factorizations (each factor read by a forward and a backward solve, 12
bytes per entry: value and index), F factorization flops, 4 L the flops of
the two triangular solves, S waits of the host for the device, K kernel
launches, A symbolic analyses; B memory bandwidth, R float64 peak rate, e the
fraction of it a sparse factorization reaches.

The data-centre GPU and the host layer's prices are the ones the solvers
decide with, read from the built module (quelm._core.gpu_cost_model, from
src/splr/gpu_cost_model.h); the consumer GPU is the benchmarks' own second
reference. OLD_MODEL is the model before launches, analyses and the
factorization's efficiency were priced (1.5 TB/s, 9.7 TFLOP/s, 10 us per
wait), kept so that the benchmarks print both side by side.
"""

from dataclasses import dataclass

from quelm import _core


@dataclass(frozen=True)
class ReferenceGpu:
    name: str
    bandwidth: float  # bytes per second
    fp64_rate: float  # float64 operations per second, peak
    factorization_efficiency: float = 1.0  # fraction of fp64_rate a sparse Cholesky reaches
    launch: float = 0.0  # seconds per kernel launch
    host_wait: float = 10e-6  # seconds per wait of the host for the device
    analysis: float = 0.0  # seconds per symbolic analysis


def _priced(name, prices):
    return ReferenceGpu(name, **prices)


DATA_CENTRE = _priced("data-centre", _core.gpu_cost_model["data_centre"])
HOST_LAYER = _priced("host layer", _core.gpu_cost_model["host"])
# A consumer card (GeForce-class: about 1 TB/s, float64 at 1/64 of float32):
# its latencies taken as the data-centre part's.
CONSUMER = ReferenceGpu(
    "consumer",
    1.0e12,
    1.3e12,
    DATA_CENTRE.factorization_efficiency,
    DATA_CENTRE.launch,
    DATA_CENTRE.host_wait,
    DATA_CENTRE.analysis,
)
OLD_MODEL = ReferenceGpu("old data-centre", 1.5e12, 9.7e12)
REFERENCE_GPUS = (DATA_CENTRE, CONSUMER)
SYNC_SECONDS = DATA_CENTRE.host_wait


@dataclass
class SolveWork:
    """What a solve did: passes over M, factorization flops, factor
    nonzeros summed over factorizations, synchronisations, kernel launches,
    symbolic analyses."""

    passes: float
    factorization_flops: float = 0.0
    factor_nonzeros: float = 0.0
    synchronizations: float = 0.0
    launches: float = 0.0
    analyses: float = 0.0


def modelled_seconds(work, n, m, gpu):
    memory = 8.0 * n * m * work.passes + 24.0 * work.factor_nonzeros
    arithmetic = work.factorization_flops + 4.0 * work.factor_nonzeros
    latency = work.synchronizations * gpu.host_wait + work.launches * gpu.launch + work.analyses * gpu.analysis
    return memory / gpu.bandwidth + arithmetic / (gpu.fp64_rate * gpu.factorization_efficiency) + latency


# Launches of a fused log-domain Sinkhorn half-step, and of an error check.
PEER_LAUNCHES_PER_HALF_STEP = 1.0
PEER_LAUNCHES_PER_CHECK = 2.0


def sinkhorn_work(iterations, check_every):
    """A log-domain Sinkhorn peer (POT, OTT-JAX) from its iteration count:
    one fused pass over M and one launch per half-step (an online
    log-sum-exp), one more pass, a reduction and one synchronisation per
    error check."""
    checks = iterations / check_every
    return SolveWork(
        passes=2.0 * iterations + checks,
        synchronizations=checks,
        launches=2.0 * iterations * PEER_LAUNCHES_PER_HALF_STEP + checks * PEER_LAUNCHES_PER_CHECK,
    )


# Point clouds. A pass over two point clouds computes every cost instead of
# reading it: it reads only the points, and is priced by its arithmetic at
# the float64 rate (the counts per pass come from src/splr/gpu_cost_model.h
# through quelm._core.point_cloud_pass_model), where a pass over a stored M
# is priced by its bytes.


def modelled_point_cloud_seconds(work, n, m, d, cost, gpu):
    """A solve on point clouds of n and m points in d coordinates: its
    passes (over the points) compute-bound, the slower of their arithmetic
    (on the vector units) and their reads, plus its launches and waits as
    any solve's."""
    model = _core.point_cloud_pass_model(n, m, d, cost)
    arithmetic = model["flops"] / (gpu.fp64_rate * model["vector_share"])
    passes = max(arithmetic, model["bytes"] / gpu.bandwidth) * work.passes
    return passes + work.synchronizations * gpu.host_wait + work.launches * gpu.launch
