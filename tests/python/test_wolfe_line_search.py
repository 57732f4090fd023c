"""The Wolfe line search of the SPLR solver on its own, through test entry
points of the extension module, with one-dimensional functions in place of the
device evaluation: what it promises (the strong Wolfe conditions on the
returned step or a documented fallback, a bracket that keeps a minimiser,
exact interpolation on the functions it models), and, trial by trial, the
rules it applies, against a Python transcription of them."""

import collections
import ctypes
import math

import numpy as np
import pytest

from quelm import _backend_numpy as backend

EVAL = ctypes.CFUNCTYPE(None, ctypes.c_double, ctypes.POINTER(ctypes.c_double), ctypes.POINTER(ctypes.c_double))


# Why the search stopped: the values of WolfeStop.
STOPS = (
    "no descent",
    "strong wolfe",
    "within rounding",
    "at smallest step",
    "at largest step",
    "exhausted, last trial",
    "exhausted, lower end",
    "exhausted, first step",
)


@pytest.fixture(scope="module")
def library():
    lib = ctypes.CDLL(backend.__file__)
    lib.quelm_splr_test_cubic_minimizer.restype = ctypes.c_double
    lib.quelm_splr_test_cubic_minimizer.argtypes = [ctypes.c_double] * 6 + [ctypes.POINTER(ctypes.c_int)]
    lib.quelm_splr_test_wolfe_line_search.restype = ctypes.c_int
    lib.quelm_splr_test_wolfe_line_search.argtypes = [ctypes.c_double] * 4 + [
        EVAL,
        ctypes.POINTER(ctypes.c_double),
        ctypes.POINTER(ctypes.c_int),
        ctypes.POINTER(ctypes.c_int),
    ]
    return lib


@pytest.fixture(scope="module")
def search(library):
    """The search with its stop reason: (trials, step, recompute, stop)."""

    def run(f0, dg0, step_prev, f_tol, phi):
        trials = []

        def evaluate(step, f, dg):
            trials.append(step)
            f[0], dg[0] = phi(step)

        callback = EVAL(evaluate)
        step, recompute, stop = ctypes.c_double(), ctypes.c_int(), ctypes.c_int(-1)
        count = library.quelm_splr_test_wolfe_line_search(
            f0, dg0, step_prev, f_tol, callback, ctypes.byref(step), ctypes.byref(recompute), ctypes.byref(stop)
        )
        assert count == len(trials)
        return trials, step.value, bool(recompute.value), STOPS[stop.value]

    return run


@pytest.fixture(scope="module")
def rules(library, search):
    def cubic(*args):
        exists = ctypes.c_int(-1)
        value = library.quelm_splr_test_cubic_minimizer(*args, ctypes.byref(exists))
        return value, bool(exists.value)

    def wolfe(f0, dg0, step_prev, f_tol, phi):
        return search(f0, dg0, step_prev, f_tol, phi)[:3]

    return cubic, wolfe


# ---------------------------------------------------------------------------
# What the search promises
# ---------------------------------------------------------------------------

C1, C2 = 1e-4, 0.9
STEP_MIN, STEP_MAX, MAX_TRIALS = 1e-10, 2.0, 20


def more_thuente_function(number):
    """Test functions 1 to 6 of Moré and Thuente (1994), as (f(t), f'(t))."""
    if number == 1:
        return lambda t: (-t / (t * t + 2.0), (t * t - 2.0) / (t * t + 2.0) ** 2)
    if number == 2:
        b = 0.004
        return lambda t: ((t + b) ** 5 - 2.0 * (t + b) ** 4, 5.0 * (t + b) ** 4 - 8.0 * (t + b) ** 3)
    if number == 3:
        b, waves = 0.01, 39

        def phi(t):
            if t <= 1.0 - b:
                f, g = 1.0 - t, -1.0
            elif t >= 1.0 + b:
                f, g = t - 1.0, 1.0
            else:
                f, g = (t - 1.0) ** 2 / (2.0 * b) + b / 2.0, (t - 1.0) / b
            ripple = 2.0 * (1.0 - b) / (waves * math.pi)
            return (
                f + ripple * math.sin(waves * math.pi * t / 2.0),
                g + (1.0 - b) * math.cos(waves * math.pi * t / 2.0),
            )

        return phi
    b1, b2 = {4: (0.001, 0.001), 5: (0.01, 0.001), 6: (0.001, 0.01)}[number]
    gamma = lambda b: math.sqrt(1.0 + b * b) - b  # noqa: E731

    def phi(t):
        s1, s2 = math.hypot(1.0 - t, b2), math.hypot(t, b1)
        return gamma(b1) * s1 + gamma(b2) * s2, -gamma(b1) * (1.0 - t) / s1 + gamma(b2) * t / s2

    return phi


def beyond(limit, value, phi):
    """phi up to `limit`, `value` (an infinity or NaN) for f and f' beyond."""
    return lambda t: phi(t) if t < limit else (value, value)


QUADRATIC = lambda t: ((t - 0.3) ** 2, 2.0 * (t - 0.3))  # noqa: E731

# Smooth functions, each with a strong-Wolfe step in the step range.
SMOOTH = {
    "quadratic": QUADRATIC,
    "steep quadratic": lambda t: (40.0 * (t - 0.05) ** 2, 80.0 * (t - 0.05)),
    **{f"more-thuente {k}": more_thuente_function(k) for k in range(1, 7)},
    "+inf beyond 0.5": beyond(0.5, math.inf, QUADRATIC),
    "NaN beyond 0.4": beyond(0.4, math.nan, QUADRATIC),
}
# Awkward ones: a kink where |f'| never falls to 0.9 |f'(0)|, so that only a
# fallback can end the search.
AWKWARD = {"kink at 0.7": lambda t: (abs(t - 0.7), math.copysign(1.0, t - 0.7))}


def psi_and_slope(phi, t):
    """psi(t) = f(t) - f(0) - c1 t f'(0) and psi'(t)."""
    f0, dg0 = phi(0.0)
    f, g = phi(t)
    return (f - f0) - C1 * dg0 * t, g - C1 * dg0


def meets_strong_wolfe(phi, t):
    f0, dg0 = phi(0.0)
    f, g = phi(t)
    return f <= f0 + C1 * t * dg0 and abs(g) <= C2 * abs(dg0)


def least_psi(phi, trials):
    return min(psi_and_slope(phi, t)[0] for t in trials)


@pytest.mark.parametrize("step_prev", [1.0, 0.1, 1e-3])
@pytest.mark.parametrize("name", list(SMOOTH) + list(AWKWARD))
def test_the_step_meets_strong_wolfe_or_a_documented_fallback(rules, name, step_prev):
    _, wolfe = rules
    phi = {**SMOOTH, **AWKWARD}[name]
    f0, dg0 = phi(0.0)
    trials, step, recompute = wolfe(f0, dg0, step_prev, -1.0, phi)
    assert all(STEP_MIN <= t <= STEP_MAX for t in trials)
    psi, dpsi = psi_and_slope(phi, step)
    if recompute or len(trials) == MAX_TRIALS and not meets_strong_wolfe(phi, step):
        # Exhausted: the best trial, to be evaluated again unless it is the
        # last one (no trial below psi(0) = 0 would mean the first step).
        assert len(trials) == MAX_TRIALS
        assert psi == least_psi(phi, trials) < 0.0
        assert recompute == (step != trials[-1])
    else:
        assert step == trials[-1]
        at_bound = (step <= STEP_MIN and (psi > 0 or dpsi >= 0)) or (step >= STEP_MAX and psi <= 0 > dpsi)
        assert meets_strong_wolfe(phi, step) or at_bound
    if step_prev >= 0.1:
        # Started within reach of the minimiser, the search meets both
        # conditions well before its trials run out, or closes in on the kink.
        if name in SMOOTH:
            assert meets_strong_wolfe(phi, step) and len(trials) < MAX_TRIALS, trials
        else:
            assert len(trials) == MAX_TRIALS and abs(step - 0.7) < 1e-2


@pytest.mark.parametrize("step_prev", [1.0, 0.1, 1e-3])
@pytest.mark.parametrize("name", list(SMOOTH) + list(AWKWARD))
def test_the_bracket_keeps_a_minimiser(rules, name, step_prev):
    """The lower end l (the trial of least psi) and the upper end u, moved by
    the updating cases U1-U3 of Moré and Thuente, satisfy
    psi(l) <= psi(u) and psi'(l) (u - l) <= 0 after every trial: a minimiser
    of psi lies between them. That holds only while every trial falls on the
    right side of l, and inside [l, u] when it replaces l by descending."""
    _, wolfe = rules
    phi = {**SMOOTH, **AWKWARD}[name]
    f0, dg0 = phi(0.0)
    trials, _, _ = wolfe(f0, dg0, step_prev, -1.0, phi)
    lo, hi = (0.0, 0.0, (1.0 - C1) * dg0), None
    for t in trials:
        trial = (t, *psi_and_slope(phi, t))
        if trial[1] > lo[1] or math.isnan(trial[1]):
            hi = trial  # U1
        elif trial[2] * (lo[0] - t) > 0:
            lo = trial  # U2
        else:
            lo, hi = trial, lo  # U3
        if hi is not None:
            assert not lo[1] > hi[1], (t, lo, hi)
            assert lo[2] * (hi[0] - lo[0]) <= 0.0, (t, lo, hi)


def quadratic_with_minimum_at(m):
    return lambda t: ((t - m) ** 2, 2.0 * (t - m))


@pytest.mark.parametrize("m, case", [(0.2, "case 1: the trial is higher"), (0.51, "case 2: slopes of opposite sign")])
def test_interpolation_is_exact_on_a_quadratic(rules, m, case):
    """On a quadratic the cubic, quadratic and secant steps all land on the
    minimiser of psi, m + c1 f'(0) / 2: the second trial is there and meets
    both conditions."""
    _, wolfe = rules
    phi = quadratic_with_minimum_at(m)
    f0, dg0 = phi(0.0)
    trials, step, recompute = wolfe(f0, dg0, 1.0, -1.0, phi)
    assert not meets_strong_wolfe(phi, 1.0)
    assert len(trials) == 2 and not recompute
    assert step == pytest.approx(m + C1 * dg0 / 2.0, rel=1e-12), case


def test_exhaustion_without_any_decrease_returns_the_first_step(rules):
    """A kink at 0: f falls by its slope there and rises at every trial. All
    trials lie above psi(0), the interpolation halves the step without reaching
    the smallest, and after 20 trials the search returns the first step to be
    evaluated again."""
    _, wolfe = rules
    trials, step, recompute = wolfe(0.0, -1.0, 1.0, -1.0, lambda t: (1e-3 * t, 1.0))
    assert len(trials) == MAX_TRIALS and trials[-1] > STEP_MIN
    assert (step, recompute) == (1.0, True)


# (line function, f'(0) as the search is told, f_tolerance, why the search
# stops, the step it returns): cases whose end follows from the function
# alone, searched from step_prev 1.
STOP_CASES = {
    # The first trial is the exact minimiser: slope 0, f at its minimum.
    "quadratic, minimiser at the unit step": (
        lambda t: ((t - 1.0) ** 2 - 1.0, 2 * (t - 1.0)),
        -2.0,
        -1.0,
        "strong wolfe",
        1.0,
    ),
    # f'(0) > 0: no step decreases f.
    "ascent": (lambda t: ((t + 1.0) ** 2, 2 * (t + 1.0)), 2.0, -1.0, "no descent", 1.0),
    # Slope -1 everywhere: no step meets the curvature test, every step
    # decreases f, so only the largest step can end the search.
    "linear descent": (lambda t: (-t, -1.0), -1.0, -1.0, "at largest step", 2.0),
    # f rises while its reported slope says descent: no step decreases f.
    "never decreases": (lambda t: (1.0 + t, -1.0), -1.0, -1.0, "at smallest step", 1e-10),
    # f constant at 0.17, slope 0 at t = 1: the sufficient decrease
    # c1 t |dg0| = 2.5e-21 is below the rounding of f, the allowance takes it.
    "flat at rounding": (lambda t: (0.17, -2.5e-17 * (1 - t)), -2.5e-17, 1e-12 * 0.17, "within rounding", 1.0),
    # A kink at 0: f falls by its slope there and rises at every trial, so
    # no trial ever becomes the lower end.
    "kink at 0": (lambda t: (1e-3 * t, 1.0), -1.0, -1.0, "exhausted, first step", 1.0),
}


@pytest.mark.parametrize("name", STOP_CASES)
def test_search_reports_why_it_stopped(name, search):
    phi, dg0, f_tol, stop, step = STOP_CASES[name]
    trials, got_step, recompute, got_stop = search(phi(0.0)[0], dg0, 1.0, f_tol, phi)
    assert (got_stop, got_step) == (stop, step)
    # Only the fallbacks return a step other than the last trial.
    assert recompute == (not trials or trials[-1] != got_step)


def test_line_search_edge_rules(rules):
    _, wolfe = rules
    quad = lambda t: ((t - 1.0) ** 2, 2 * (t - 1.0))  # noqa: E731
    # The first trial meets both conditions: one evaluation, kept as is.
    assert wolfe(1.0, -2.0, 1.0, -1.0, quad) == ([1.0], 1.0, False)
    # The previous step seeds the first trial: 1.5 times it, at most 1.
    assert wolfe(1.0, -2.0, 0.1, -1.0, quad)[0][0] == 0.15000000000000002
    assert wolfe(1.0, -2.0, 1e-20, -1.0, quad)[0][0] == 1e-10
    # No descent: no trial, the first step, evaluate again.
    assert wolfe(1.0, 0.5, 0.1, -1.0, quad) == ([], 0.15000000000000002, True)
    # Still descending at the upper limit: accepted there.
    far = lambda t: ((t - 50.0) ** 2, 2 * (t - 50.0))  # noqa: E731
    trials, step, recompute = wolfe(2500.0, -100.0, 1.0, -1.0, far)
    assert step == 2.0 and not recompute and trials[-1] == 2.0
    # Never a decrease: the trials shrink to the smallest step, which is
    # kept as it is.
    trials, step, recompute = wolfe(1.0, -1.0, 1.0, -1.0, lambda t: (1.0 + t, -1.0))
    assert (step, recompute) == (1e-10, False) and trials[-1] == 1e-10
    # Decrease below rounding, slope flattening: accepted only with the
    # rounding allowance.
    flat = lambda t: (0.17, -2.5e-17 * (1 - t))  # noqa: E731
    assert wolfe(0.17, -2.5e-17, 1.0, 1e-12 * 0.17, flat) == ([1.0], 1.0, False)
    assert wolfe(0.17, -2.5e-17, 1.0, -1.0, flat)[1] < 1.0


# ---------------------------------------------------------------------------
# The rules trial by trial, against a transcription
# ---------------------------------------------------------------------------
# A transcription of the rules in Python, run side by side with the search on
# synthetic one-dimensional functions: both must choose the same trials, bit
# for bit, and the same outcome. What the search promises is checked above,
# independently of how; this pins how: the interpolant each case takes, the
# safeguard and extrapolation factors, the backtracking cap and the bisection,
# none of which the outcome shows (a wrong factor costs trials, not Wolfe).

EPS = 2.220446049250313e-16
# Which rules the transcription has applied, so that a test can tell that
# the side-by-side runs reached each of them.
BRANCHES = collections.Counter()


def div(x, y):
    """IEEE division, as the solver's C++ does it: x / 0 is an infinity or
    NaN, not an exception."""
    with np.errstate(all="ignore"):
        return float(np.float64(x) / np.float64(y))


def py_cubic_minimizer(a, b, fa, fb, ga, gb):
    ba, apb, fba, gba = b - a, a + b, fb - fa, gb - ga
    z3 = (ga + gb) * ba - 2.0 * fba
    z2 = 0.5 * (gba * ba * ba - 3.0 * apb * z3)
    z1 = fba * ba * ba - apb * z2 - (a * apb + b * b) * z3
    if abs(z3) < EPS * abs(z2) or abs(z3) < EPS * abs(z1):
        exists = z2 * ba > 0.0
        return (div(-0.5 * z1, z2) if exists else b), exists
    u = div(z2, 3.0 * z3)
    v = div(z1, z2)
    if not (div(v, u) <= 1.0):
        return b, False
    if abs(u) >= abs(v):
        w = 1.0 + math.sqrt(1.0 - div(v, u))
        r1, r2 = -u * w, div(-v, w)
    else:
        d = math.sqrt(abs(u)) * math.sqrt(abs(v)) * math.sqrt(1.0 - div(u, v))
        r1, r2 = -u - d, -u + d
    return (max(r1, r2) if z3 * ba > 0.0 else min(r1, r2)), True


def isfinite(x):
    return not (math.isnan(x) or math.isinf(x))


def py_wolfe(f0, dg0, step_prev, f_tol, phi):
    """Returns (trial steps, chosen step, recompute, why it stopped)."""
    step0 = min(2.0, max(1e-10, min(1.5 * step_prev, 1.0)))
    if dg0 > 0:
        BRANCHES["no descent"] += 1
        return [], step0, True, "no descent"
    test_decr, test_curv = 1e-4 * dg0, -0.9 * dg0
    inf = math.inf
    t_lo, psi_lo, dpsi_lo = 0.0, 0.0, 0.9999 * dg0
    t_hi = psi_hi = dpsi_hi = width_prev = inf
    strike = bracketed = False
    backtracking = True
    step, trials = step0, []
    psi_last = None
    for _ in range(20):
        f, dg = phi(step)
        trials.append(step)
        psi = (f - f0) - test_decr * step
        dpsi = dg - test_decr
        psi_last = psi
        if (psi <= 0 or f - f0 <= f_tol) and abs(dg) <= test_curv:
            BRANCHES["wolfe" if psi <= 0 else "wolfe within rounding"] += 1
            return trials, step, False, "strong wolfe" if psi <= 0 else "within rounding"
        if step <= 1e-10 and (psi > 0 or dpsi >= 0):
            BRANCHES["smallest step"] += 1
            return trials, step, False, "at smallest step"
        if step >= 2 and psi <= 0 and dpsi < 0:
            BRANCHES["largest step"] += 1
            return trials, step, False, "at largest step"
        if psi <= 0 and dpsi < 0:
            backtracking = False
        if psi > psi_lo or math.isnan(psi):
            case = 1
        elif dpsi * (t_lo - step) > 0:
            case = 2
        else:
            case = 3

        def width_check(new):
            nonlocal bracketed, strike, width_prev
            w = abs(t_hi - t_lo)  # noqa: B023
            bracketed = True
            if math.isinf(width_prev) or w <= 0.66 * width_prev:
                strike = False
            elif strike:
                BRANCHES["bisection"] += 1
                new = (t_hi + t_lo) / 2  # noqa: B023
                strike = False
            else:
                strike = True
            width_prev = w
            return new

        BRANCHES[f"case {case}"] += 1
        if case == 2:
            new = min(step + 1.1 * (step - t_lo), 2.0)
            t_lo, psi_lo, dpsi_lo = step, psi, dpsi
            if bracketed:
                new = width_check(new)
        else:
            a, fa, ga, t, ft, gt = t_lo, psi_lo, dpsi_lo, step, psi, dpsi
            if t_lo == t_hi:
                new = t_lo
            elif not (isfinite(ft) and isfinite(gt)):
                BRANCHES["not finite"] += 1
                new = (t + a) / 2
            else:
                ac, exists = py_cubic_minimizer(a, t, fa, ft, ga, gt)
                if not exists:
                    ac = t
                if case == 1:
                    aq = a + div(0.5 * (t - a) * ga, (fa - ft) + ga * (t - a)) * (t - a)
                    if not exists:
                        new = aq
                    else:
                        new = ac if abs(ac - a) < abs(aq - a) else (aq + ac) / 2
                else:
                    as_ = a + div(ga, ga - gt) * (t - a)
                    safeguard = True
                    if ga * gt < 0:
                        BRANCHES["case 3 slopes of opposite sign"] += 1
                        new = ac if abs(ac - t) >= abs(as_ - t) else as_
                        safeguard = False
                    elif abs(ga) > abs(gt):
                        BRANCHES["case 3 slope shrinking"] += 1
                        new = ac if exists and (ac - t) * (t - a) > 0 and abs(ac - t) < abs(as_ - t) else as_
                    elif isfinite(t_hi) and isfinite(psi_hi) and isfinite(dpsi_hi):
                        BRANCHES["case 3 cubic to the upper end"] += 1
                        new, _ = py_cubic_minimizer(t, t_hi, ft, psi_hi, gt, dpsi_hi)
                    else:
                        BRANCHES["case 3 extrapolation"] += 1
                        new = t + 1.1 * (t - a)
                        safeguard = False
                    if safeguard:
                        bound = t + 0.66 * (t_hi - t)
                        new = min(new, bound) if t > t_lo else max(new, bound)
            if math.isnan(new):  # interpolation through coinciding points
                BRANCHES["interpolation NaN"] += 1
                new = (step + t_lo) / 2
            new = min(max(new, 1e-10), 2.0)
            if backtracking and new > max(7 / 12 * step, 1e-10):
                BRANCHES["backtracking cap"] += 1
            if backtracking:
                new = min(new, max(7 / 12 * step, 1e-10))
            if case == 1:
                t_hi, psi_hi, dpsi_hi = step, psi, dpsi
            else:
                t_hi, psi_hi, dpsi_hi = t_lo, psi_lo, dpsi_lo
                t_lo, psi_lo, dpsi_lo = step, psi, dpsi
            if bracketed or (1e-10 <= t_lo <= 2 and 1e-10 <= t_hi <= 2):
                new = width_check(new)
        step = new
    if psi_lo >= psi_last:
        BRANCHES["exhausted, last trial"] += 1
        return trials, trials[-1], False, "exhausted, last trial"
    if t_lo <= 0:
        BRANCHES["exhausted, first step"] += 1
        return trials, step0, True, "exhausted, first step"
    BRANCHES["exhausted, lower end"] += 1
    return trials, t_lo, True, "exhausted, lower end"


def same(x, y):
    return x == y or (math.isnan(x) and math.isnan(y))


def test_cubic_minimizer_matches_the_transcription(rules):
    cubic, _ = rules
    # The symmetric example, a cubic with no minimiser, a quadratic in
    # disguise, and random ones.
    assert cubic(0.0, 1.0, 0.0, 0.0, -1.0, 1.0) == (0.5, True)
    assert cubic(0.0, 1.0, 0.0, 1.0, 1.0, 1.0) == py_cubic_minimizer(0.0, 1.0, 0.0, 1.0, 1.0, 1.0)
    assert not cubic(0.0, 1.0, 0.0, 1.0, 1.0, 1.0)[1]
    assert cubic(1.0, 3.0, 1.0, 1.0, -2.0, 2.0) == (2.0, True)
    rng = np.random.default_rng(13)
    for _ in range(2000):
        a, b = rng.uniform(-2, 2, 2)
        fa, fb, ga, gb = rng.normal(size=4) * 10.0 ** rng.uniform(-8, 2)
        got, expected = cubic(a, b, fa, fb, ga, gb), py_cubic_minimizer(a, b, fa, fb, ga, gb)
        assert same(got[0], expected[0]) and got[1] == expected[1], (a, b, fa, fb, ga, gb)
        if got[1] and abs(b - a) > 0.1:
            # Independently: a critical point of the Hermite cubic through
            # (a, fa, ga) and (b, fb, gb), where its curvature is >= 0.
            slope, curvature = hermite_derivatives(a, b, fa, fb, ga, gb, got[0])
            scale = abs(ga) + abs(gb) + abs(fb - fa) / abs(b - a)
            assert abs(slope) <= 1e-6 * scale * max(1.0, abs(got[0] - a) / abs(b - a)) ** 2
            assert curvature >= -1e-6 * scale / abs(b - a)


def hermite_derivatives(a, b, fa, fb, ga, gb, t):
    """First and second derivative at t of the cubic with values fa, fb and
    slopes ga, gb at a and b."""
    h = b - a
    s = (t - a) / h
    d1 = (6 * s * s - 6 * s) * (fa - fb) / h + (3 * s * s - 4 * s + 1) * ga + (3 * s * s - 2 * s) * gb
    d2 = (12 * s - 6) * (fa - fb) / h**2 + ((6 * s - 4) * ga + (6 * s - 2) * gb) / h
    return d1, d2


def pseudo_noise(t, seed):
    """A deterministic function of t in [-1, 1) that looks like noise."""
    x = math.sin(t * 12.9898 * (seed + 1) + seed * 78.233) * 43758.5453
    return 2 * (x - math.floor(x)) - 1


def random_line_function(kind, rng):
    """(f(t), f'(t)) with f'(0) < 0, of three kinds: several local minima,
    a quadratic whose values and slopes carry independent noise (so that
    they disagree, as rounded evaluations do), and a kinked power."""
    s = float(rng.uniform(0.1, 3))
    if kind == "multimodal":
        amp, om, ph = (rng.uniform(0, 1, 3), rng.uniform(1, 30, 3), rng.uniform(0, 6.3, 3))
        q = float(rng.uniform(0, 3))
        terms = [(float(x), float(y), float(z)) for x, y, z in zip(amp, om, ph)]
        # A linear drift that keeps f'(0) <= -s < 0 whatever the waves do there.
        drift = max(0.0, sum(x * y * math.cos(z) for x, y, z in terms))

        def phi(t):
            f = -s * t + q * t * t + sum(x * math.sin(y * t + z) - x * math.sin(z) for x, y, z in terms) - drift * t
            g = -s + 2 * q * t + sum(x * y * math.cos(y * t + z) for x, y, z in terms) - drift
            return f, g

        return phi
    if kind == "noisy":
        tm, c = float(rng.uniform(0.01, 3)), float(rng.uniform(0.1, 10))
        ef, eg, seed = float(10 ** rng.uniform(-6, 0)), float(10 ** rng.uniform(-6, 0)), int(rng.integers(1000))
        return lambda t: (
            c * (t - tm) ** 2 - c * tm * tm + (ef * pseudo_noise(t, seed) if t > 0 else 0.0),
            2 * c * (t - tm) + (eg * pseudo_noise(t, seed + 7) if t > 0 else 0.0),
        )
    tm, c, p = float(rng.uniform(0.01, 1.5)), float(rng.uniform(0.1, 10)), float(rng.choice([1.5, 3.0, 4.0]))
    return lambda t: (c * abs(t - tm) ** p - c * tm**p, c * p * abs(t - tm) ** (p - 1) * math.copysign(1, t - tm))


def phi_cases():
    """Synthetic line functions (f(t), f'(t)); the search starts from f(0),
    f'(0)."""
    cases = {
        "quadratic_min_at_1": lambda t: ((t - 1.0) ** 2 - 1.0, 2 * (t - 1.0)),
        "quadratic_min_at_5": lambda t: ((t - 5.0) ** 2, 2 * (t - 5.0)),
        "ascent": lambda t: ((t + 1.0) ** 2, 2 * (t + 1.0)),
        "overflow": lambda t: (-t, -1.0) if t < 0.5 else (math.inf, math.inf),
        "nan_beyond": lambda t: (-t + t * t, -1 + 2 * t) if t < 0.05 else (math.nan, math.nan),
        "flat_at_rounding": lambda t: (0.17, -2.5e-17 * (1 - t)),
        "never_decreases": lambda t: (1.0 + t, -1.0),
    }
    kinds = ("multimodal", "noisy", "kinked")
    for seed in list(range(300)) + RARE_BRANCH_SEEDS:
        kind = kinds[seed % 3]
        cases[f"{kind}_{seed}"] = random_line_function(kind, np.random.default_rng(seed))
    return cases


# Seeds whose functions reach rules that the first few hundred rarely do.
RARE_BRANCH_SEEDS = [1132, 28752]


# Rules the side-by-side runs must reach. Two fallbacks stay out: a NaN out
# of the interpolation formulas and the extrapolation of case 3 need an upper
# end with infinite values met again in case 3, which no function here
# produces.
REQUIRED_BRANCHES = {
    "no descent",
    "wolfe",
    "wolfe within rounding",
    "smallest step",
    "largest step",
    "case 1",
    "case 2",
    "case 3",
    "case 3 slopes of opposite sign",
    "case 3 slope shrinking",
    "case 3 cubic to the upper end",
    "not finite",
    "backtracking cap",
    "bisection",
    "exhausted, last trial",
    "exhausted, lower end",
    "exhausted, first step",
}


def test_line_search_matches_the_transcription(search):
    before = collections.Counter(BRANCHES)
    for step_prev in (1.0, 0.1, 1e-12, 3.0):
        for f_tol in (-1.0, 1e-12):
            for name, phi in phi_cases().items():
                f0, dg0 = phi(0.0)
                got = search(f0, dg0, step_prev, f_tol, phi)
                expected = py_wolfe(f0, dg0, step_prev, f_tol, phi)
                assert got == expected, (name, step_prev, f_tol)
    reached = {name for name, count in BRANCHES.items() if count > before[name]}
    assert REQUIRED_BRANCHES <= reached, REQUIRED_BRANCHES - reached
