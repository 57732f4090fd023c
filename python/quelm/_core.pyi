# Stubs of the extension module quelm._core (the user solver entries behind
# quelm.solve; arguments are checked by quelm.solve first).
from collections.abc import Callable, Mapping
from typing import Any, TypedDict

import numpy as np
import numpy.typing as npt

ProgressCallback = Callable[[int, float, float], None]

class EntryResult(TypedDict):
    niter: int
    converged: bool
    marginal_error: float
    finite: bool
    plan: npt.NDArray[np.float64]
    dual: npt.NDArray[np.float64]

def solve_splr(
    M: npt.ArrayLike,
    a: npt.ArrayLike,
    b: npt.ArrayLike,
    reg: float,
    *,
    x0: npt.ArrayLike | None = None,
    progress: ProgressCallback | None = None,
    **options: Any,
) -> EntryResult: ...
def solve_sinkhorn(
    M: npt.ArrayLike,
    a: npt.ArrayLike,
    b: npt.ArrayLike,
    reg: float,
    *,
    x0: npt.ArrayLike | None = None,
    progress: ProgressCallback | None = None,
    **options: Any,
) -> EntryResult: ...

# The GPU cost model the solvers decide with (read-only): "bandwidth" in
# bytes per second and "fp64_rate" in float64 operations per second of the
# data-centre reference GPU, "host_wait" in seconds per wait of the host for
# the device.
gpu_cost_model: Mapping[str, float]

# Empty when the solvers take an n x m problem (SPLR's limits when splr),
# else the reason; quelm.solve asks before it converts M.
def problem_size_violation(n: int, m: int, splr: bool) -> str: ...
