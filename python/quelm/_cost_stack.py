"""Where quelm.solve's stack of cost matrices (a batch, M of shape (B, n, m))
lives, and what that decides, as for one matrix (_cost_matrix.py): a host
stack is checked problem by problem by NumPy and copied to the device by
the batched entry; a device stack is inspected on the device in one pass,
solved in place, and its plans written where its library allocated them.
Every line of every problem is kept: the solvers give a line of zero weight
a -inf dual and a zero plan line, so only the checks tell them apart."""

from __future__ import annotations

from . import _core
from ._arrays import host_float64, output_kind
from ._cost_matrix import HostKind, finite_span
from ._device_arrays import DeviceKind
from ._inputs import check_costs, check_inspected_stack, of_problem


class HostCostStack(HostKind):
    def __init__(self, M, a, b, weights):
        """weights: the problems' (a (B, n), b (B, m)) as float64 arrays."""
        self.kind = output_kind(M, a, b)
        self.M = host_float64(M, "M")
        self._forbids_pairs = []
        for p, costs in enumerate(self.M):
            try:
                self._forbids_pairs.append(check_costs(costs, weights[0][p] > 0, weights[1][p] > 0))
            except ValueError as error:
                raise of_problem(p, error) from None

    def entry_arguments(self, return_plan):
        return self.M, {}

    def returned_plan(self, raw):
        return self.returned(raw["plan"])

    def forbids_pairs(self, p):
        return self._forbids_pairs[p]

    def span(self, p):
        return finite_span(self.M[p])


class DeviceCostStack(DeviceKind):
    def __init__(self, M, weights):
        """weights: as for HostCostStack."""
        super().__init__(M)
        self.shape = tuple(int(size) for size in M.shape)
        self.costs = _core.DeviceCostStack(
            self.library.float64(M), stream=self.library.stream(M), device=self.library.device_index
        )
        self._any_forbids_pairs = check_inspected_stack(self.costs, *weights)
        self._problems = {}

    def entry_arguments(self, return_plan):
        return self.costs, {"plan_out": self.library.empty(self.shape) if return_plan else None}

    def forbids_pairs(self, p):
        return self._any_forbids_pairs and self._inspection(p)["forbids_pairs"]

    def span(self, p):
        found = self._inspection(p)
        return max(found["finite_max"] - found["finite_min"], 0.0)

    def _inspection(self, p):
        """Problem p's own findings, from a pass over its matrix: only the
        problems that stop short ask."""
        if p not in self._problems:
            self._problems[p] = self.costs.problem_inspection(p)
        return self._problems[p]
