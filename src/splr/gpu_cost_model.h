// The GPU cost model the solvers decide with, priced on the reference
// data-centre GPU of the benchmarks (README "GPU cost model"): a modelled
// time from counted work, never from timings. The constants are the
// benchmarks' too: quelm._core.gpu_cost_model hands them to
// bench/gpu_cost_model.py.
//
// Plain C++, no device code.
#pragma once

namespace quelm::cost_model {

constexpr double kBandwidth = 1.5e12;  // bytes per second
constexpr double kFp64Rate = 9.7e12;   // float64 operations per second
constexpr double kHostWait = 10e-6;    // seconds per wait of the host for the device

// A pass over the n x m float64 cost matrix.
inline double pass_seconds(int n, int m) { return 8.0 * static_cast<double>(n) * static_cast<double>(m) / kBandwidth; }

}  // namespace quelm::cost_model
