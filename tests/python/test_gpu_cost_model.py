"""The benchmarks' GPU cost model takes the solvers' constants from the built
module; nothing else in the suite imports it, so a renamed or mismatched
constant would only show when a benchmark runs."""

import os
import runpy

BENCH_COST_MODEL = os.path.join(os.path.dirname(__file__), "..", "..", "bench", "gpu_cost_model.py")


def test_benchmarks_price_the_documented_data_centre_gpu():
    cost = runpy.run_path(BENCH_COST_MODEL)
    # README, GPU cost model: 1.5 TB/s, 9.7 TFLOP/s, 10 us per wait.
    gpu = cost["DATA_CENTRE"]
    assert (gpu.bandwidth, gpu.fp64_rate, cost["SYNC_SECONDS"]) == (1.5e12, 9.7e12, 10e-6)
