"""The benchmarks' cost model takes the solvers' prices from the built
module; nothing else in the suite imports it, so a renamed or mismatched
constant would only show when a benchmark runs."""

import os
import runpy

import pytest

import quelm
from quelm import _core

BENCH_COST_MODEL = os.path.join(os.path.dirname(__file__), "..", "..", "bench", "gpu_cost_model.py")


def test_benchmarks_price_the_documented_devices():
    cost = runpy.run_path(BENCH_COST_MODEL)
    # README, GPU cost model: an H100 SXM, 3.35 TB/s, 67 TFLOP/s at 10% in
    # factorizations, 3 us per launch, 10 us per wait, 1 ms per analysis.
    gpu = cost["DATA_CENTRE"]
    assert (gpu.bandwidth, gpu.fp64_rate, gpu.factorization_efficiency) == (3.35e12, 67e12, 0.1)
    assert (gpu.launch, gpu.host_wait, gpu.analysis) == (3e-6, 10e-6, 1e-3)
    # The host layer's fitted prices: 30 ns per entry of a pass, 0.88 GFLOP/s
    # in factorizations, 28 us per launch, no wait, 2.2 ms per analysis.
    host = cost["HOST_LAYER"]
    assert (host.bandwidth, host.fp64_rate, host.factorization_efficiency) == (8.0 / 30e-9, 0.88e9, 1.0)
    assert (host.launch, host.host_wait, host.analysis) == (28e-6, 0.0, 2.2e-3)
    # The old model, printed beside the new one.
    old = cost["OLD_MODEL"]
    assert (old.bandwidth, old.fp64_rate, old.launch, old.host_wait, old.analysis) == (1.5e12, 9.7e12, 0, 10e-6, 0)


def test_the_build_decides_with_its_own_devices_prices():
    host_build = os.path.exists(os.path.join(os.path.dirname(quelm.__file__), "libhostcuda.so"))
    assert _core.gpu_cost_model["decides_with"] == ("host" if host_build else "data_centre")


def test_a_pass_over_point_clouds_is_priced_by_its_arithmetic():
    # README, GPU cost model: 3 d operations an entry for the squared
    # distance, one more for the Euclidean root, 23 for the log-sum-exp, at
    # the vector units' 34 TFLOP/s; the points read once, 8 (n + m) d bytes.
    n = m = 10**5
    model = _core.point_cloud_pass_model(n, m, 3)
    assert model["entry_flops"] == 32
    assert _core.point_cloud_pass_model(n, m, 3, "euclidean")["entry_flops"] == 33
    assert model["bytes"] == 8 * (n + m) * 3
    gpu = model["data_centre"]
    assert gpu["points"] == pytest.approx(n * m * 32 / 34e12, rel=1e-12)
    assert gpu["stored"] == pytest.approx(8 * n * m / 3.35e12, rel=1e-12)
    # Compute-bound: the reads alone would take a thousandth of that.
    assert model["bytes"] / 3.35e12 < gpu["points"] / 1000
