"""Where quelm.solve's cost matrix lives, and what that decides: how it is
validated and handed to the solver entries, and in which kind of array the
plan and the vectors go back. Host matrices (NumPy, CPU tensors) are checked
and gathered by NumPy and copied to the device once by the entry; device
matrices are prepared, inspected and answered on the device."""

from __future__ import annotations

import numpy as np

from . import _core
from ._arrays import host_float64, output_kind
from ._device_arrays import DeviceKind
from ._inputs import check_costs, check_inspected_costs


def finite_span(M):
    """max - min of the finite entries of a host M, 0 when there are none."""
    finite = M[np.isfinite(M)]
    return float(finite.max() - finite.min()) if finite.size else 0.0


class HostKind:
    """What a host M (one matrix or a stack) decides about the results: NumPy
    arrays, or tensors of its dtype on its device (self.kind)."""

    torch = property(lambda self: self.kind.torch)
    dtype = property(lambda self: self.kind.dtype)
    device = property(lambda self: self.kind.device)
    rounds_plan = property(lambda self: self.kind.rounds_plan)

    def returned(self, plan):
        """The float64 host `plan` as the caller gets it, and its row and
        column sums (over its last two axes) in float64 when its rounding
        makes them differ from the solver's."""
        if plan is None:
            return None, None
        returned = self.kind.array(plan)
        if not self.rounds_plan:
            return returned, None
        rounded = self.kind.as_returned(plan, returned)
        return returned, (rounded.sum(axis=-1), rounded.sum(axis=-2))

    def array(self, values):
        return self.kind.array(values)


class HostCostMatrix(HostKind):
    def __init__(self, M, a, b, problem):
        self.kind = output_kind(M, a, b)
        self.M = host_float64(M, "M")
        self.forbids_pairs = check_costs(self.M, problem.rows, problem.cols)
        self.problem = problem

    def entry_arguments(self, return_plan):
        return self.problem.kept_costs(self.M), {}

    def returned_plan(self, raw):
        return self.returned(self.problem.full_plan(raw["plan"]))

    def span(self):
        return finite_span(self.M)


class DeviceCostMatrix(DeviceKind):
    def __init__(self, M, problem):
        super().__init__(M)
        self.costs = _core.DeviceCosts(
            self.library.float64(M),
            np.flatnonzero(problem.rows).tolist(),
            np.flatnonzero(problem.cols).tolist(),
            stream=self.library.stream(M),
            device=self.library.device_index,
        )
        self.forbids_pairs = check_inspected_costs(self.costs, problem.rows, problem.cols)
        self.problem = problem

    def entry_arguments(self, return_plan):
        shape = (self.problem.rows.size, self.problem.cols.size)
        plan_out = self.library.empty(shape) if return_plan else None
        return self.costs, {"plan_scale": self.problem.scale, "plan_out": plan_out}

    def span(self):
        found = self.costs.inspection
        return max(found["finite_max"] - found["finite_min"], 0.0)
