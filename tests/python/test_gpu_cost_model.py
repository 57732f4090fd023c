"""The benchmarks' GPU cost model takes the solvers' constants from the built
module; nothing else in the suite imports it, so a renamed or mismatched
constant would only show when a benchmark runs."""

import importlib.util
import os

BENCH_COST_MODEL = os.path.join(os.path.dirname(__file__), "..", "..", "bench", "gpu_cost_model.py")


def test_benchmarks_price_the_documented_data_centre_gpu():
    spec = importlib.util.spec_from_file_location("gpu_cost_model", BENCH_COST_MODEL)
    cost = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(cost)
    # README, GPU cost model: 1.5 TB/s, 9.7 TFLOP/s, 10 us per wait.
    assert (cost.DATA_CENTRE.bandwidth, cost.DATA_CENTRE.fp64_rate, cost.SYNC_SECONDS) == (1.5e12, 9.7e12, 10e-6)
