#include "api/python_entry_hooks.h"

#include <stdexcept>
#include <string>
#include <utility>

#include "api/python_interrupt.h"

namespace quelm {

namespace py = pybind11;

HostWeights read_weights(const py::object& a, const py::object& b, const py::object& x0, int n, int m,
                         const char* lines) {
  HostWeights weights{contiguous(a), contiguous(b), std::nullopt};
  if (weights.a.ndim() != 1 || weights.a.shape(0) != n || weights.b.ndim() != 1 || weights.b.shape(0) != m) {
    throw std::invalid_argument(std::string("a and b must have an entry per ") + lines);
  }
  if (!x0.is_none()) {
    weights.x0 = contiguous(x0);
    if (weights.x0->ndim() != 1 || weights.x0->shape(0) != static_cast<py::ssize_t>(n) + m) {
      throw std::invalid_argument("x0 must have n + m entries");
    }
  }
  return weights;
}

HostPlan host_plan(bool return_plan, int n, int m) {
  if (!return_plan) return HostPlan{py::none()};
  py::array_t<double> array({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(m)});
  double* data = array.mutable_data();
  return HostPlan{std::move(array), data};
}

SolveControl python_control(const ProgressCallback& progress, std::vector<double>& errors) {
  SolveControl control;
  control.check_interrupt = check_python_signals;
  py::object callback = progress;
  control.progress = [callback, &errors](const SolveProgress& line) {
    errors.push_back(line.marginal_error);
    if (callback.is_none()) return;
    py::gil_scoped_acquire gil;
    // Callers see the entropic dual objective, the quantity that
    // quelm.solve returns as `value`.
    callback(line.iteration, line.marginal_error, -line.objective);
  };
  return control;
}

py::dict result_dict(const SolveOutcome& outcome, py::object plan, py::array_t<double> dual,
                     const std::vector<double>& errors) {
  py::dict result;
  result["niter"] = outcome.niter;
  result["converged"] = outcome.converged;
  result["marginal_error"] = outcome.marginal_error;
  result["finite"] = outcome.finite;
  result["plan"] = std::move(plan);
  result["dual"] = std::move(dual);
  result["row_sums"] =
      py::array_t<double>(static_cast<py::ssize_t>(outcome.plan.row_sums.size()), outcome.plan.row_sums.data());
  result["column_sums"] =
      py::array_t<double>(static_cast<py::ssize_t>(outcome.plan.column_sums.size()), outcome.plan.column_sums.data());
  result["cost"] = outcome.plan.cost;
  result["errors"] = py::array_t<double>(static_cast<py::ssize_t>(errors.size()), errors.data());
  result["run_starts"] =
      py::array_t<int>(static_cast<py::ssize_t>(outcome.run_starts.size()), outcome.run_starts.data());
  return result;
}

}  // namespace quelm
