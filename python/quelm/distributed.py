"""quelm.distributed: Sinkhorn over the rows of one problem sharded between
processes, with ``torch.distributed`` as the engine (gloo on CPUs, which
serves the host build; NCCL on GPUs, which serves the CUDA build).

Each rank holds a block of rows (rows of M, or points of x with all of y),
their weights and all of b; every rank calls :func:`solve` at once with the
same ``b``, ``reg`` and options. A row half-step is local to a rank; a
column half-step combines the ranks' per-column log-sum-exps with one
all-gather of m doubles; the momentum's safeguard and the stop rule's
marginal error are summed with all-reduces, so every rank takes the same
decisions. The iterates are those of
``quelm.solve(..., method="sinkhorn")`` on the whole problem, up to rounding.

SPLR is not sharded: its Newton system (n + m unknowns, a sparse Cholesky
factor) lives on one device, and the size of that system and its factor is
its limit.
"""

from __future__ import annotations

import zlib
from dataclasses import dataclass

import numpy as np

from . import _core
from ._arrays import host_float64
from ._inputs import iteration_limit, positive_finite
from ._options import checked_options

DEFAULT_MAX_ITER = 10000
# As quelm.solve's: masses within this relative difference are one mass.
MASS_TOLERANCE = 1e-6


@dataclass(frozen=True)
class ShardedSolveResult:
    """One rank's share of a sharded solve.

    alpha: this rank's block of the row duals (its rows, in order).
    beta: all the column duals, the same on every rank.
    row_offset: the index of this rank's first row in the whole problem
        (the rows of the ranks before it).
    niter, converged, finite, marginal_error (L2 over every row and column,
    of the sweeps' last iterate), errors (every sweep's): the same on every
    rank.
    """

    alpha: np.ndarray
    beta: np.ndarray
    row_offset: int
    niter: int
    converged: bool
    finite: bool
    marginal_error: float
    errors: np.ndarray


def solve(
    M_rows=None,
    a_rows=None,
    b=None,
    reg=None,
    *,
    y=None,
    cost="sqeuclidean",
    cost_scale=1.0,
    group=None,
    method="sinkhorn",
    tol=1e-9,
    max_iter=None,
    x0=None,
    callback=None,
    **solver_options,
):
    """This rank's part of an entropic OT solve whose rows are sharded over
    the ranks of ``group`` (torch.distributed's default group for None).

    Args:
        M_rows: this rank's rows of the cost matrix (n_r x m, at least one
            row), or, with ``y``, this rank's points x_r (n_r x d) of the
            cloud x; NumPy arrays or CPU tensors.
        a_rows: the weights of this rank's rows (n_r), positive or zero.
        b: all the column weights (m), the same on every rank; scaled to
            the total mass of every rank's a, which must agree with it to a
            relative 1e-6, as in quelm.solve.
        reg: the regularization, finite and positive.
        y, cost, cost_scale: the other cloud (m x d) and the cost between
            them, as quelm.solve's.
        group: the process group (gloo in the host build, NCCL in the CUDA
            build).
        method: "sinkhorn"; "splr" raises ValueError (see the module).
        tol, max_iter, callback: as quelm.solve's; the callback runs on
        every rank, with the same values.
        x0: starting duals, this rank's alpha then all of beta (n_r + m
            values), taken as they are (quelm.solve first moves its x0 to
            a gauge).
        solver_options: ``acceleration`` ("momentum", "none",
            "anderson"), ``anderson_memory``.

    Returns:
        A ShardedSolveResult. No plan is formed: P_ij =
        exp((alpha_i + beta_j - M_ij) / reg) for this rank's rows.
    """
    import torch.distributed as dist

    if method == "splr":
        raise ValueError(
            "method='splr' is not sharded: its Newton system of n + m unknowns and its sparse Cholesky factor "
            "live on one device, which bounds the problems it takes; shard with method='sinkhorn'"
        )
    if method != "sinkhorn":
        raise ValueError(f"method must be 'sinkhorn', got {method!r}")
    if not dist.is_initialized():
        raise RuntimeError("quelm.distributed.solve needs torch.distributed initialised (init_process_group)")
    collectives = _TorchCollectives(group)
    # A rank that raised alone would leave the others waiting in the first
    # collective until the group's timeout: every rank checks its own inputs
    # first, then all of them learn every rank's verdict and raise together.
    try:
        options = checked_options("sinkhorn", solver_options)
        reg = positive_finite(reg, "reg")
        tol = positive_finite(tol, "tol")
        max_iter = iteration_limit(DEFAULT_MAX_ITER if max_iter is None else max_iter)
        if callback is not None and not callable(callback):
            raise TypeError(f"callback must be callable, got {callback!r}")
        rows = host_float64(M_rows, "M_rows" if y is None else "x_rows")
        a_rows = host_float64(a_rows, "a_rows")
        b = host_float64(b, "b")
        y = None if y is None else host_float64(y, "y")
        if rows.ndim != 2 or rows.shape[0] < 1:
            raise ValueError(f"every rank needs at least one row: M_rows (or x_rows) must be 2-D, got {rows.shape}")
        if a_rows.shape != (rows.shape[0],) or not (np.isfinite(a_rows).all() and (a_rows >= 0).all()):
            raise ValueError("a_rows must have a finite, non-negative weight per row")
        if b.ndim != 1 or not (np.isfinite(b).all() and (b >= 0).all()):
            raise ValueError("b must be 1-D with finite, non-negative weights")
        violation = _core.device_memory_violation(rows.shape[0], b.shape[0], y is None, False)
        if violation:
            raise ValueError(violation)
        shared = _shared_inputs(b, y, reg, tol, max_iter, options, cost, cost_scale)
        refusal = None
    except (TypeError, ValueError) as error:
        rows, a_rows, shared, refusal = None, None, None, error
    total_rows, mass_a, row_offset = collectives.setup(rows, a_rows, shared, refusal)
    mass_b = float(b.sum())
    if abs(mass_a - mass_b) > MASS_TOLERANCE * max(mass_a, mass_b):
        raise ValueError(f"a and b must have the same total mass, but sum(a) = {mass_a!r} and sum(b) = {mass_b!r}")
    b = b * (mass_a / mass_b)
    common = dict(
        total_rows=total_rows,
        collectives=collectives,
        x0=None if x0 is None else host_float64(x0, "x0"),
        progress=callback,
        tol=tol,
        max_iter=max_iter,
        **options,
    )
    if y is None:
        raw = _core.solve_sinkhorn_sharded(rows, a_rows, b, reg, **common)
    else:
        raw = _core.solve_sinkhorn_points_sharded(
            rows, a_rows, b, reg, y=y, cost=cost, cost_scale=float(cost_scale), **common
        )
    n_rows = rows.shape[0]
    return ShardedSolveResult(
        alpha=raw["dual"][:n_rows],
        beta=raw["dual"][n_rows:],
        row_offset=row_offset,
        niter=int(raw["niter"]),
        converged=bool(raw["converged"]),
        finite=bool(raw["finite"]),
        marginal_error=float(raw["marginal_error"]),
        errors=raw["errors"],
    )


# What every rank must pass alike, in the order setup() compares it.
SHARED_INPUTS = ("the number of columns", "reg", "tol", "max_iter", "b", "y", "options and cost")


def _shared_inputs(b, y, reg, tol, max_iter, options, cost, cost_scale):
    """A fingerprint of the inputs every rank must pass alike, as floats:
    b and y by their sums and a weighted sum (enough to catch a different
    array, not a proof of equality), the options by a checksum."""
    weights = np.arange(1.0, b.shape[0] + 1.0)
    clouds = (0.0, 0.0) if y is None else (float(y.sum()), float(y.sum(axis=-1) @ weights[: y.shape[0]]))
    described = repr((sorted(options.items()), y is None or (cost, float(cost_scale), y.shape)))
    return [
        float(b.shape[0]),
        reg,
        tol,
        float(max_iter),
        float(b.sum()) + float(b @ weights),
        clouds[0] + clouds[1],
        float(zlib.crc32(described.encode())),
    ]


class _TorchCollectives:
    """The solver's collectives (src/sinkhorn/rank_collectives.h) over a
    torch.distributed group, on views of the solver's device memory that
    torch shares without a copy."""

    def __init__(self, group):
        import torch
        import torch.distributed as dist

        self.torch, self.dist, self.group = torch, dist, group
        self.rank = dist.get_rank(group)
        self.ranks = dist.get_world_size(group)
        self.device = _core.sharded_collectives_device

    def setup(self, rows, a_rows, shared, refusal):
        """(total rows, total mass of a, this rank's first row) over the
        ranks, once every rank has checked its inputs: raises on every rank
        alike where one refused its inputs or where they differ."""
        fields = 3 + len(SHARED_INPUTS)
        local = [0.0] * fields
        if refusal is None:
            local = [1.0, float(rows.shape[0]), float(a_rows.sum()), *shared]
        gathered = self.torch.zeros(fields * self.ranks, dtype=self.torch.float64, device=self.device)
        self._all_gather(gathered, self.torch.tensor(local, dtype=self.torch.float64, device=self.device))
        table = gathered.view(self.ranks, fields).cpu().numpy()
        refused = [rank for rank in range(self.ranks) if table[rank, 0] != 1.0]
        if refusal is not None:
            raise type(refusal)(f"rank {self.rank}: {refusal}") from refusal
        if refused:
            raise ValueError(f"quelm.distributed.solve: rank(s) {refused} refused their inputs (see their errors)")
        for k, name in enumerate(SHARED_INPUTS):
            if not (table[:, 3 + k] == table[0, 3 + k]).all():
                raise ValueError(f"quelm.distributed.solve: every rank must pass the same {name}")
        return int(table[:, 1].sum()), float(table[:, 2].sum()), int(table[: self.rank, 1].sum())

    def all_reduce_sum(self, view):
        self.dist.all_reduce(self._tensor(view), op=self.dist.ReduceOp.SUM, group=self.group)
        self._drain()

    def all_gather(self, local, gathered):
        self._all_gather(self._tensor(gathered), self._tensor(local))
        self._drain()

    def _all_gather(self, gathered, local):
        self.dist.all_gather(list(gathered.chunk(self.ranks)), local, group=self.group)

    def _tensor(self, view):
        if isinstance(view, np.ndarray):
            return self.torch.from_numpy(view)
        return self.torch.as_tensor(view, device="cuda")

    def _drain(self):
        # The solver reads the result on its own stream: NCCL's must be done.
        if self.device == "cuda":
            self.torch.cuda.current_stream().synchronize()
