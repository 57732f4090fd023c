"""Two point clouds as quelm.solve's costs: c(x_i, y_j) is computed by the
solver's kernels wherever they would read M_ij, so that no n x m array is
formed (unless the caller asks for the plan). The points are checked and
gathered by NumPy and copied to the device once by the entry, in memory of
their own size."""

from __future__ import annotations

import numpy as np

from . import _core
from ._arrays import host_float64, output_kind
from ._cost_matrix import HostKind
from ._inputs import positive_finite

COSTS = ("sqeuclidean", "euclidean")

# The kernels index the points of a cloud with 32-bit counters.
MAX_POINTS = 2**31 - 1


def _points(value, name):
    """A cloud as an (n, d) float64 array: (n,) is n points of one
    coordinate."""
    points = host_float64(value, name)
    if points.ndim == 1:
        points = points.reshape(-1, 1)
    if points.ndim != 2 or 0 in points.shape:
        raise ValueError(f"{name} must be a non-empty (points, coordinates) array, got shape {points.shape}")
    if points.shape[0] > MAX_POINTS:
        raise ValueError(f"{name} has {points.shape[0]} points; at most {MAX_POINTS} are taken")
    bad = ~np.isfinite(points)
    if bad.any():
        i, k = np.unravel_index(int(np.argmax(bad)), points.shape)
        raise ValueError(f"{name} must hold finite coordinates, got {points[i, k]!r} at ({i}, {k})")
    return points


class HostPointClouds(HostKind):
    """Points x (n, d) and y (m, d) of a cost "sqeuclidean" (scale |x_i -
    y_j|^2) or "euclidean" (scale |x_i - y_j|), NumPy arrays or tensors; the
    results go back as x's kind (tensors on its device, in its floating
    dtype)."""

    forbids_pairs = False

    def __init__(self, x, y, a, b, cost, cost_scale):
        if cost not in COSTS:
            raise ValueError(f"cost must be one of {COSTS}, got {cost!r}")
        self.cost, self.cost_scale = cost, positive_finite(cost_scale, "cost_scale")
        self.kind = output_kind(x, y, a, b)
        self.x, self.y = _points(x, "x"), _points(y, "y")
        if self.x.shape[1] != self.y.shape[1]:
            raise ValueError(
                f"x and y must have the same number of coordinates, got {self.x.shape[1]} and {self.y.shape[1]}"
            )
        self.inputs = (x, y)

    @property
    def shape(self):
        return self.x.shape[0], self.y.shape[0]

    def keep(self, problem):
        self.problem = problem

    def entry_arguments(self, return_plan):
        problem = self.problem
        x, y = (self.x, self.y) if problem.whole else (self.x[problem.rows], self.y[problem.cols])
        return x, {"y": y, "cost": self.cost, "cost_scale": self.cost_scale}

    def returned_plan(self, raw):
        return self.returned(self.problem.full_plan(raw["plan"]))

    def span(self):
        """An upper bound of the costs' spread, from the box that holds both
        clouds: max - min of the costs without computing them."""
        both = np.concatenate([self.x, self.y])
        squares = float(np.sum((both.max(axis=0) - both.min(axis=0)) ** 2))
        return self.cost_scale * (squares if self.cost == "sqeuclidean" else np.sqrt(squares))

    def value_gradients(self, alpha, beta, reg):
        """dV/dx and dV/dy at the duals (alpha, beta), in the shapes of the
        caller's x and y: sum_j P_ij dc(x_i, y_j)/dx_i and its transpose, from
        passes over the points. Rows and columns of zero weight (-inf
        duals) carry no plan and get 0."""
        grad_x, grad_y = _core.point_cloud_value_gradients(
            self.x, self.y, alpha, beta, reg, cost=self.cost, cost_scale=self.cost_scale
        )
        x, y = self.inputs
        return grad_x.reshape(np.shape(x)), grad_y.reshape(np.shape(y))
