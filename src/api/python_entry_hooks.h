// What the user entries of quelm._core share around a solve: the weights and
// the start they read, the caller's hooks into the solve, the plan it writes
// to the host, and the dict a result goes back to Python as.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <optional>
#include <vector>

#include "api/entry_options.h"
#include "api/solve_control.h"

namespace quelm {

// None, or a callable taking (iteration, marginal_error, dual objective).
using ProgressCallback = pybind11::object;

// The weights a (n) and b (m) and the start x0 (n + m, or None) as float64
// host arrays; std::invalid_argument naming `lines` (what a and b cover)
// when their sizes differ.
struct HostWeights {
  HostArray a, b;
  std::optional<HostArray> x0;
};
HostWeights read_weights(const pybind11::object& a, const pybind11::object& b, const pybind11::object& x0, int n, int m,
                         const char* lines);

// A new n x m host array for the plan when it is asked for, else None and a
// null pointer: a cost-only solve allocates no n x m array at all.
struct HostPlan {
  pybind11::object array;
  double* data = nullptr;
};
HostPlan host_plan(bool return_plan, int n, int m);

// The hooks of one solve: Python's pending signals and the caller's progress
// callback, each under the interpreter lock, and the record of every
// iteration's marginal error into `errors`, which needs no lock (a solve
// without a callback never calls into Python per iteration). A Python
// exception leaves the solver as error_already_set, unwinding it like any
// other failure, and reaches the caller unchanged.
SolveControl python_control(const ProgressCallback& progress, std::vector<double>& errors);

// What every entry returns besides the plan and the duals.
pybind11::dict result_dict(const SolveOutcome& outcome, pybind11::object plan, pybind11::array_t<double> dual,
                           const std::vector<double>& errors);

}  // namespace quelm
