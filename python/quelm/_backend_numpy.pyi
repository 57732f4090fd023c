# Stubs of the extension module quelm._backend_numpy: submodules `numpy`
# (the solvers on NumPy arrays) and `tests` (internal operations).
from types import ModuleType
from typing import Any

import numpy.typing as npt

class _NumpySolvers(ModuleType):
    def sinkhorn_bcd(
        self,
        M: npt.ArrayLike,
        a: npt.ArrayLike,
        b: npt.ArrayLike,
        reg: float,
        tol: float = 1e-6,
        max_iter: int = 1000,
        verbose: int = 0,
        **kwargs: Any,
    ) -> dict[str, Any]: ...
    def sinkhorn_splr(
        self,
        M: npt.ArrayLike,
        a: npt.ArrayLike,
        b: npt.ArrayLike,
        reg: float,
        tol: float = 1e-6,
        max_iter: int = 1000,
        verbose: int = 0,
        **kwargs: Any,
    ) -> dict[str, Any]: ...

class _TestFunctions(ModuleType):
    def test_T_computation_sparsify(self, *args: Any, **kwargs: Any) -> Any: ...
    def test_sparse_cholesky_solve(self, *args: Any, **kwargs: Any) -> Any: ...

numpy: _NumpySolvers
tests: _TestFunctions
