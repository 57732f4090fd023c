"""The checks quelm.solve makes of its problem before any work: scalars,
shapes (read before anything is converted, so that an oversized or
broadcast input is refused without a copy), weights and their masses, costs
and the starting duals."""

from __future__ import annotations

import math
import numbers

import numpy as np

from . import _core
from ._arrays import host_float64

# Largest relative difference of the two masses taken as rounding: weights
# normalised in float32 miss an equal mass by up to about 1e-7.
MASS_TOLERANCE = 1e-6


def positive_finite(value, name):
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise ValueError(f"{name} must be a finite positive number, got {value!r}")
    try:
        value = float(value)
    except OverflowError:
        raise ValueError(f"{name} must be a finite positive number, got {value!r}") from None
    if not (math.isfinite(value) and value > 0.0):
        raise ValueError(f"{name} must be a finite positive number, got {value!r}")
    return value


def iteration_limit(max_iter):
    if isinstance(max_iter, bool) or not isinstance(max_iter, numbers.Integral) or not 1 <= max_iter < 2**31:
        raise ValueError(f"max_iter must be an integer from 1 to 2**31 - 1, got {max_iter!r}")
    return int(max_iter)


def _shape(x):
    return tuple(x.shape) if hasattr(x, "shape") else np.shape(x)


def matrix_shape(M, a=None, b=None):
    """(n, m) of the cost matrix, read without converting it, and checked
    against the sizes the solvers take."""
    shape = _shape(M)
    if len(shape) == 1 and b is not None and len(_shape(b)) == 2:
        raise ValueError(
            f"M must be a non-empty 2-D array, got shape {shape}; this looks like POT's argument order "
            "ot.solve(a, b, M, reg): quelm.solve takes (M, a, b, reg)"
        )
    if len(shape) != 2 or 0 in shape:
        raise ValueError(f"M must be a non-empty 2-D array, got shape {shape}")
    n, m = (int(size) for size in shape)
    violation = _core.problem_size_violation(n, m)
    if violation:
        raise ValueError(violation)
    return n, m


def check_device_memory(n, m, copies_costs, writes_plan):
    """Refuses an n x m problem whose costs (when copied) and plan (when
    written) do not fit in the device's free memory, before anything is
    converted or copied."""
    violation = _core.device_memory_violation(n, m, copies_costs, writes_plan)
    if violation:
        raise ValueError(violation)


def weights(a, b, n, m):
    """Row and column weights as float64 arrays of one total mass; a default
    takes the other's mass (1 if both default)."""
    a_host = None if a is None else _weight_vector(a, "a", n)
    b_host = None if b is None else _weight_vector(b, "b", m)
    mass = (
        1.0
        if a_host is None and b_host is None
        else _mass(a_host if a_host is not None else b_host, "a" if a_host is not None else "b")
    )
    if a_host is None:
        a_host = np.full(n, mass / n)
    if b_host is None:
        b_host = np.full(m, mass / m)
    mass_a, mass_b = _mass(a_host, "a"), _mass(b_host, "b")
    if abs(mass_a - mass_b) > MASS_TOLERANCE * max(mass_a, mass_b):
        raise ValueError(
            f"a and b must have the same total mass, but sum(a) = {mass_a!r} and sum(b) = {mass_b!r}; "
            "normalise both, e.g. a / a.sum() and b / b.sum()"
        )
    # A difference of rounding would still put a floor under the marginal
    # error, above a tight tol: b is scaled to a's mass.
    return a_host, b_host * (mass_a / mass_b)


def _mass(w, name):
    with np.errstate(over="ignore"):
        mass = float(w.sum())
    if not math.isfinite(mass):
        raise ValueError(
            f"the total mass of {name} overflows float64 (its largest weight is {w.max()!r}); "
            "scale the weights down, e.g. to sum to 1"
        )
    return mass


def _weight_vector(w, name, length):
    w = host_float64(w, name)
    if w.shape != (length,):
        raise ValueError(f"{name} must have shape ({length},) to match M, got {w.shape}")
    bad = ~(np.isfinite(w) & (w >= 0.0))
    if bad.any():
        index = int(np.argmax(bad))
        raise ValueError(f"{name} must hold finite non-negative weights, got {w[index]!r} at index {index}")
    if not (w > 0.0).any():
        raise ValueError(f"{name} has no positive weight: there is nothing to transport")
    return w


# Entries checked at a time: the checks' temporaries stay near a megabyte
# whatever the size of M, so that Python allocates nothing of its size.
CHECK_CHUNK_ENTRIES = 1 << 20


def _row_blocks(M):
    step = max(1, CHECK_CHUNK_ENTRIES // M.shape[1])
    for start in range(0, M.shape[0], step):
        yield start, M[start : start + step]


def check_costs(M, rows, cols):
    """NaN and -inf are refused; so is a row or column of positive weight
    with no finite cost towards the other side's positive weights, which
    no plan can carry. Returns whether M forbids any pair (+inf)."""
    forbids = False
    for start, block in _row_blocks(M):
        finite = np.isfinite(block)
        if finite.all():
            continue
        bad = ~finite & (block != np.inf)
        if bad.any():
            i, j = np.unravel_index(int(np.argmax(bad)), block.shape)
            raise _invalid_cost(block[i, j], start + i, j)
        forbids = True
    if not forbids:
        return False
    row_reachable = np.zeros(M.shape[0], dtype=bool)
    column_reachable = np.zeros(M.shape[1], dtype=bool)
    for start, block in _row_blocks(M):
        finite = np.isfinite(block)
        row_reachable[start : start + block.shape[0]] = finite[:, cols].any(axis=1)
        column_reachable |= finite[rows[start : start + block.shape[0]]].any(axis=0)
    _check_reachable(row_reachable, rows, "row")
    _check_reachable(column_reachable, cols, "column")
    return True


def check_inspected_costs(costs, rows, cols):
    """check_costs on a device matrix, from the device's inspection of its
    lines of positive weight (a _core.DeviceCosts)."""
    found = costs.inspection
    if found["invalid"] is not None:
        i, j, value = found["invalid"]
        raise _invalid_cost(value, i, j)
    if not found["forbids_pairs"]:
        return False
    for line, index in zip(("row", "column"), costs.stranded_lines()):
        if index >= 0:
            raise _stranded(line, index)
    return True


def check_inspected_stack(stack, a, b):
    """check_costs on every problem of a device stack (a _core.DeviceCostStack)
    of weights a (B, n) and b (B, m), from the device's inspection of the
    whole stack, failing as the checks of its problems one after another
    would: on the first problem at fault, and within it on a NaN or -inf
    before a stranded line. Returns whether any problem forbids pairs."""
    found = stack.inspection
    invalid = found["invalid"]
    if found["forbids_pairs"]:
        stranded = stack.stranded_lines(a, b)
        for p, lines in enumerate(stranded if invalid is None else stranded[: invalid[0]]):
            for line, index in zip(("row", "column"), lines):
                if index >= 0:
                    raise of_problem(p, _stranded(line, index))
    if invalid is not None:
        p, i, j, value = invalid
        raise of_problem(p, _invalid_cost(value, i, j))
    return found["forbids_pairs"]


def of_problem(p, error):
    """`error`, a ValueError about one problem, as problem p of a batch's."""
    return ValueError(f"problem {p}: {error}")


def _invalid_cost(value, i, j):
    # A float's repr, whether the host's NumPy or the device's inspection found it.
    return ValueError(f"M must not hold NaN or -inf (+inf forbids a pair), got {float(value)!r} at ({i}, {j})")


def _check_reachable(reachable, positive, line):
    stranded = positive & ~reachable
    if stranded.any():
        raise _stranded(line, int(np.argmax(stranded)))


def _stranded(line, index):
    weight, others = ("a", "columns") if line == "row" else ("b", "rows")
    return ValueError(
        f"{line} {index} of M has no finite cost towards the {others} of positive weight, so no "
        f"plan can carry {weight}[{index}] > 0: the problem is infeasible"
    )


def starting_duals(x0, n, m, rows, cols):
    """The starting duals of the kept rows and columns, alpha then beta,
    moved to the gauge where both halves have the same mean. `x0` is
    alpha followed by beta (n + m values) or an (alpha, beta) pair; entries
    of zero-weight rows and columns are ignored."""
    if x0 is None:
        return None
    if isinstance(x0, (tuple, list)) and len(x0) == 2:
        alpha, beta = host_float64(x0[0], "x0[0]"), host_float64(x0[1], "x0[1]")
        if alpha.shape != (n,) or beta.shape != (m,):
            raise ValueError(f"x0 as a pair must be alpha ({n},) and beta ({m},), got {alpha.shape} and {beta.shape}")
    else:
        x0 = host_float64(x0, "x0")
        if x0.shape != (n + m,):
            raise ValueError(
                f"x0 must have shape ({n + m},): alpha (n) followed by beta (m), or be an "
                f"(alpha, beta) pair, got {x0.shape}"
            )
        alpha, beta = x0[:n], x0[n:]
    alpha, beta = alpha[rows], beta[cols]
    if not (np.isfinite(alpha).all() and np.isfinite(beta).all()):
        raise ValueError("x0 must be finite on the rows and columns of positive weight")
    # The plan depends on alpha_i + beta_j only; a warm start far off in
    # (alpha + c, beta - c) would lose those sums to rounding at every step.
    shift = 0.5 * (alpha.mean() - beta.mean())
    return np.concatenate([alpha - shift, beta + shift])
