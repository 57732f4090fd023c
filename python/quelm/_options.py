"""The solver options of quelm.solve: each one's type and range, checked
before any work so that a mistake names the option instead of surfacing as
a conversion error of the binding layer, a device failure or a solve that
never ends."""

from __future__ import annotations

import math
import numbers

INT_MAX = 2**31 - 1
# Anderson mixing solves a least-squares problem over its memory every sweep;
# beyond a few dozen sweeps the problem is rank-deficient and only slows
# each sweep down (OTT-JAX's default is 2).
MAX_ANDERSON_MEMORY = 100


def _choice(*choices):
    def check(name, value):
        if not isinstance(value, str) or value not in choices:
            listed = ", ".join(repr(choice) for choice in choices)
            raise ValueError(f"{name} must be one of {listed}, got {value!r}")
        return value

    return check


def _flag(name, value):
    if not isinstance(value, bool):
        raise TypeError(f"{name} must be True or False, got {value!r}")
    return value


def _integer(low, high):
    def check(name, value):
        if isinstance(value, bool) or not isinstance(value, numbers.Integral):
            raise TypeError(f"{name} must be an integer from {low} to {high}, got {value!r}")
        if not low <= value <= high:
            raise ValueError(f"{name} must be an integer from {low} to {high}, got {value!r}")
        return int(value)

    return check


def _real(valid, description):
    def check(name, value):
        if isinstance(value, bool) or not isinstance(value, numbers.Real):
            raise TypeError(f"{name} must be {description}, got {value!r}")
        try:
            value = float(value)
        except OverflowError:
            value = math.inf
        if not valid(value):
            raise ValueError(f"{name} must be {description}, got {value!r}")
        return value

    return check


OPTIONS = {
    "splr": {
        "rule": _choice("adaptive", "fixed_schedule"),
        "density": _real(lambda x: 0.0 < x <= 1.0, "a number in (0, 1]"),
        "shift": _real(lambda x: math.isfinite(x) and x >= 0.0, "a finite number >= 0"),
        "sparsity_pattern_cycle": _integer(1, INT_MAX),
        "candidate_sinkhorn_iter": _integer(0, INT_MAX),
        "sinkhorn_opening": _flag,
        "priced_for": _choice("build", "data_centre", "host"),
        "deterministic": _flag,
    },
    "sinkhorn": {
        "acceleration": _choice("momentum", "anderson", "none"),
        "anderson_memory": _integer(1, MAX_ANDERSON_MEMORY),
        "deterministic": _flag,
    },
}

# Names POT and OTT-JAX users reach for, and what quelm.solve calls them.
ALIASES = {
    "stopThr": "tol",
    "numItermax": "max_iter",
    "threshold": "tol",
    "max_iterations": "max_iter",
    "potentials_init": "x0",
    "init": "x0",
}


def checked_options(method, options):
    """`options` with every value checked and converted; TypeError for an
    unknown name, saying which method takes it or what quelm.solve calls it."""
    known = OPTIONS[method]
    checked = {}
    for name, value in options.items():
        if name in known:
            checked[name] = known[name](name, value)
            continue
        others = [other for other, names in OPTIONS.items() if other != method and name in names]
        if others:
            hint = f"it is an option of method={others[0]!r}"
        elif name in ALIASES:
            hint = f"quelm.solve calls it {ALIASES[name]!r}"
        else:
            hint = "valid options of this method: " + ", ".join(known)
        raise TypeError(f"quelm.solve(method={method!r}) got an unexpected keyword argument {name!r}; {hint}")
    return checked
