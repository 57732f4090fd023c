# Stubs of the extension module quelm._core (the user solver entries behind
# quelm.solve; arguments are checked by quelm.solve first).
from typing import Any, Callable, TypedDict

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
