"""quelm.solve whatever the units of M: (s M, s reg) and M plus a constant
pose the same problem, and both methods must run the same iterates on it;
and a run that stops short returns the best iterate it passed, not the last."""

import numpy as np
import pytest

import quelm
from reference import histogram_problem, point_cloud_problem

FAMILIES = {
    # Random (Dirichlet) row weights: the weights a user's histograms have.
    "cloud": lambda: (point_cloud_problem(60, 45, seed=3)[0], *_weights(60, 45)),
    "histogram": lambda: histogram_problem(80, 70, seed=2),
}


def _weights(n, m):
    rng = np.random.default_rng(5)
    return rng.dirichlet(np.ones(n)), rng.dirichlet(np.ones(m))


@pytest.mark.parametrize("method", ["splr", "sinkhorn"])
@pytest.mark.parametrize("family", FAMILIES)
def test_the_units_of_the_costs_change_nothing_but_the_duals_units(method, family):
    M, a, b = FAMILIES[family]()
    reg = 1e-3
    base = quelm.solve(M, a, b, reg, method=method, tol=1e-10)
    assert base.converged
    for scale, offset in [(1e-4, 0.0), (1e-2, 0.0), (1e2, 0.0), (1e4, 0.0), (1.0, 7.0), (1e3, 0.25)]:
        result = quelm.solve(scale * (M + offset), a, b, scale * reg, method=method, tol=1e-10)
        where = f"scale {scale:g}, offset {offset:g}"
        assert result.niter == base.niter, where
        # An offset of 7 at reg 1e-3 puts exponents near 7000 into the plan's
        # rounding: a relative 1e-12 of each entry.
        np.testing.assert_allclose(result.errors, base.errors, rtol=1e-5, atol=1e-12, err_msg=where)
        np.testing.assert_allclose(result.plan, base.plan, rtol=0, atol=1e-12, err_msg=where)


def test_a_run_that_stops_short_returns_the_best_iterate_it_passed():
    # On these histograms at reg 1e-3, from zero duals and without the
    # opening (or a continuation, which a warm start skips), the quasi-Newton
    # error first climbs (from 0.12 to 0.53) before it falls.
    M, a, b = histogram_problem(200, 200, seed=0)
    cold = dict(x0=np.zeros(400), sinkhorn_opening=False)
    full = quelm.solve(M, a, b, 1e-3, **cold)
    climb = int(np.argmax(full.errors[:20]))
    assert full.errors[climb] > 2 * full.errors[:climb].min()
    stopped = quelm.solve(M, a, b, 1e-3, max_iter=climb + 1, **cold)
    assert stopped.status == "max_iter"
    assert stopped.marginal_error.total == pytest.approx(full.errors[: climb + 1].min(), rel=1e-9)
    P = stopped.plan
    rows, cols = np.linalg.norm(P.sum(axis=1) - a), np.linalg.norm(P.sum(axis=0) - b)
    assert stopped.marginal_error.total == pytest.approx(np.hypot(rows, cols), rel=1e-9)
