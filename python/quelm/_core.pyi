# Stubs of the extension module quelm._core (the user solver entries behind
# quelm.solve; arguments are checked by quelm.solve first).
from collections.abc import Callable, Mapping
from typing import Any, TypedDict

import numpy as np
import numpy.typing as npt

ProgressCallback = Callable[[int, float, float], None]

class DeviceArray:
    """Float64 device memory, C-contiguous, owned."""
    @staticmethod
    def from_host(values: npt.ArrayLike, device: int = 0) -> DeviceArray: ...
    def to_host(self) -> npt.NDArray[np.float64]: ...
    @property
    def shape(self) -> tuple[int, ...]: ...
    @property
    def device(self) -> int: ...
    @property
    def __cuda_array_interface__(self) -> dict[str, Any]: ...
    def __dlpack__(self, stream: Any = None, **options: Any) -> Any: ...
    def __dlpack_device__(self) -> tuple[int, int]: ...

class Inspection(TypedDict):
    invalid: tuple[int, int, float] | None  # (row, column, value) of the first NaN or -inf
    forbids_pairs: bool
    finite_min: float
    finite_max: float

def device_to_host(value: Any, name: str) -> npt.NDArray[np.float64]: ...

class DeviceCosts:
    """A float64 C-contiguous device M prepared for the entries: its lines of
    positive weight (kept_rows, kept_columns), inspected on the device."""
    def __init__(self, M: Any, kept_rows: list[int], kept_columns: list[int], stream: int, device: int) -> None: ...
    @property
    def inspection(self) -> Inspection: ...
    def stranded_lines(self) -> tuple[int, int]: ...

class StackInspection(TypedDict):
    invalid: tuple[int, int, int, float] | None  # (problem, row, column, value) of the first NaN or -inf
    forbids_pairs: bool

class ProblemInspection(TypedDict):
    forbids_pairs: bool
    finite_min: float
    finite_max: float

class DeviceCostStack:
    """A float64 C-contiguous device stack of cost matrices (B, n, m) for the
    batched entries, used in place and inspected in one pass over it."""
    def __init__(self, M: Any, stream: int, device: int) -> None: ...
    @property
    def inspection(self) -> StackInspection: ...
    # a (B, n), b (B, m): the problems' weights; (row, column) per problem, -1 for none.
    def stranded_lines(self, a: npt.ArrayLike, b: npt.ArrayLike) -> list[tuple[int, int]]: ...
    def problem_inspection(self, problem: int) -> ProblemInspection: ...

class EntryResult(TypedDict):
    niter: int
    converged: bool
    marginal_error: float
    finite: bool
    plan: npt.NDArray[np.float64] | Any | None  # a device array for DeviceCosts
    dual: npt.NDArray[np.float64]
    row_sums: npt.NDArray[np.float64]
    column_sums: npt.NDArray[np.float64]
    cost: float
    errors: npt.NDArray[np.float64]
    # Iterations done before each SPLR run (continuation stage) or handed-back
    # sweeps began; empty for Sinkhorn.
    run_starts: npt.NDArray[np.int32]

def solve_splr(
    M: npt.ArrayLike | DeviceCosts,
    a: npt.ArrayLike,
    b: npt.ArrayLike,
    reg: float,
    *,
    x0: npt.ArrayLike | None = None,
    progress: ProgressCallback | None = None,
    return_plan: bool = True,
    plan_scale: float = 1.0,
    plan_out: Any | None = None,
    **options: Any,
) -> EntryResult: ...
def solve_sinkhorn(
    M: npt.ArrayLike | DeviceCosts,
    a: npt.ArrayLike,
    b: npt.ArrayLike,
    reg: float,
    *,
    x0: npt.ArrayLike | None = None,
    progress: ProgressCallback | None = None,
    return_plan: bool = True,
    plan_scale: float = 1.0,
    plan_out: Any | None = None,
    **options: Any,
) -> EntryResult: ...

# One rank's part of a solve whose rows are sharded between processes
# (quelm.distributed): `collectives` has rank, ranks, all_reduce_sum(view)
# and all_gather(local, gathered) on views of the solver's device memory,
# on sharded_collectives_device ("cpu" or "cuda"). "plan" is None, "dual"
# this rank's alpha then beta.
sharded_collectives_device: str

def solve_sinkhorn_sharded(
    M_rows: npt.ArrayLike,
    a_rows: npt.ArrayLike,
    b: npt.ArrayLike,
    reg: float,
    *,
    total_rows: int,
    collectives: Any,
    x0: npt.ArrayLike | None = None,
    progress: ProgressCallback | None = None,
    **options: Any,
) -> EntryResult: ...
def solve_sinkhorn_points_sharded(
    x_rows: npt.ArrayLike,
    a_rows: npt.ArrayLike,
    b: npt.ArrayLike,
    reg: float,
    *,
    y: npt.ArrayLike,
    total_rows: int,
    collectives: Any,
    cost: str = "sqeuclidean",
    cost_scale: float = 1.0,
    x0: npt.ArrayLike | None = None,
    progress: ProgressCallback | None = None,
    **options: Any,
) -> EntryResult: ...

# The cost model's prices (read-only): "data_centre" (the reference GPU) and
# "host" (the CPU of the host device layer), each with "bandwidth" in bytes
# per second of a pass over M, "fp64_rate" in float64 operations per second,
# "factorization_efficiency" (fraction of fp64_rate), and "launch",
# "host_wait", "analysis" in seconds each; "decides_with" names the prices
# the solvers of this build decide with.
gpu_cost_model: Mapping[str, Any]

# Empty when the solvers take an n x m problem, else the reason; quelm.solve
# asks before it converts M.
def problem_size_violation(n: int, m: int) -> str: ...

# Empty when the device has what an n x m solve takes at least (M when
# copied, the plan when written), else the bytes needed and free.
def device_memory_violation(n: int, m: int, copies_costs: bool, writes_plan: bool) -> str: ...

class BatchEntryResult(TypedDict):
    niter: npt.NDArray[np.int32]
    converged: npt.NDArray[np.bool_]
    marginal_error: npt.NDArray[np.float64]
    finite: npt.NDArray[np.bool_]
    cost: npt.NDArray[np.float64]
    plan: npt.NDArray[np.float64] | None
    alpha: npt.NDArray[np.float64]
    beta: npt.NDArray[np.float64]
    row_sums: npt.NDArray[np.float64]
    column_sums: npt.NDArray[np.float64]
    errors: list[npt.NDArray[np.float64]]

BatchProgressCallback = Callable[[int, int, float, float], None]

# M (B, n, m) on the host or a DeviceCostStack, a (B, n), b (B, m); x0_alpha and
# x0_beta together or not at all; plan_out (options) the device array of a
# DeviceCostStack's plans.
def solve_sinkhorn_batch(
    M: npt.ArrayLike,
    a: npt.ArrayLike,
    b: npt.ArrayLike,
    reg: float,
    *,
    x0_alpha: npt.ArrayLike | None = None,
    x0_beta: npt.ArrayLike | None = None,
    progress: BatchProgressCallback | None = None,
    return_plan: bool = True,
    **options: Any,
) -> BatchEntryResult: ...
def solve_splr_batch(
    M: npt.ArrayLike,
    a: npt.ArrayLike,
    b: npt.ArrayLike,
    reg: float,
    *,
    x0_alpha: npt.ArrayLike | None = None,
    x0_beta: npt.ArrayLike | None = None,
    progress: BatchProgressCallback | None = None,
    return_plan: bool = True,
    **options: Any,
) -> BatchEntryResult: ...
