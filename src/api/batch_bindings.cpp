// The batched user entries for quelm.solve with a 3-D M (python/quelm/_batch.py,
// which checks and converts the arguments first): B problems of one shape
// and one reg in one call, with the interpreter lock released for the whole
// batch; the interrupt check and the progress callback take it back for
// their moment, as in the one-problem entries.
#include "api/batch_bindings.h"

#include <pybind11/numpy.h>

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "api/batch_solve_control.h"
#include "api/device_arrays.h"
#include "api/device_cost_stack.h"
#include "api/entry_options.h"
#include "api/problem_size_limits.h"
#include "api/python_interrupt.h"
#include "device/device_buffer.h"
#include "device/device_check.h"
#include "sinkhorn/sinkhorn_batch.h"
#include "splr/splr_batch.h"

namespace py = pybind11;
using namespace pybind11::literals;

namespace quelm {
namespace {

// None, or a callable taking (problem, iteration, marginal_error, dual objective).
using BatchProgressCallback = py::object;

// The weights and starting duals of a batch as the entries take them:
// contiguous float64 host arrays of shapes consistent with M's (the Python
// layer checked the values).
struct BatchVectors {
  HostArray a, b;
  std::optional<HostArray> x0_alpha, x0_beta;

  const double* x0_alpha_data() const { return x0_alpha ? x0_alpha->data() : nullptr; }
  const double* x0_beta_data() const { return x0_beta ? x0_beta->data() : nullptr; }
};

BatchVectors read_vectors(const py::object& a, const py::object& b, const py::object& x0_alpha,
                          const py::object& x0_beta, py::ssize_t batch, py::ssize_t n, py::ssize_t m) {
  BatchVectors vectors{contiguous(a), contiguous(b), std::nullopt, std::nullopt};
  if (vectors.a.ndim() != 2 || vectors.b.ndim() != 2 || vectors.a.shape(0) != batch || vectors.a.shape(1) != n ||
      vectors.b.shape(0) != batch || vectors.b.shape(1) != m) {
    throw std::invalid_argument("a must have shape M.shape[:2] and b M.shape[0], M.shape[2]");
  }
  if (x0_alpha.is_none() != x0_beta.is_none()) throw std::invalid_argument("x0_alpha and x0_beta go together");
  if (!x0_alpha.is_none()) {
    vectors.x0_alpha = contiguous(x0_alpha);
    vectors.x0_beta = contiguous(x0_beta);
    if (vectors.x0_alpha->size() != batch * n || vectors.x0_beta->size() != batch * m) {
      throw std::invalid_argument("x0_alpha must have B n entries and x0_beta B m");
    }
  }
  return vectors;
}

// M of a host batch, checked against the sizes the entries take.
HostArray read_host_costs(const py::object& M) {
  HostArray costs = contiguous(M);
  if (costs.ndim() != 3) throw std::invalid_argument("M must be 3-D");
  check_batch_shape(costs.shape(0), costs.shape(1), costs.shape(2));
  return costs;
}

// The hooks of one batch: Python's pending signals and the caller's progress
// callback under the interpreter lock, and each problem's record of its
// iterations' marginal errors, which needs no lock.
BatchSolveControl python_batch_control(const BatchProgressCallback& progress,
                                       std::vector<std::vector<double>>& errors) {
  BatchSolveControl control;
  control.check_interrupt = check_python_signals;
  py::object callback = progress;
  control.progress = [callback, &errors](int problem, const SolveProgress& line) {
    errors[static_cast<std::size_t>(problem)].push_back(line.marginal_error);
    if (callback.is_none()) return;
    py::gil_scoped_acquire gil;
    // The entropic dual objective, which quelm.solve returns as `value`.
    callback(problem, line.iteration, line.marginal_error, -line.objective);
  };
  return control;
}

template <typename Options>
using BatchEntry = std::vector<SolveOutcome> (*)(const double* M, const double* a, const double* b, int batch, int n,
                                                 int m, double reg, const Options& options,
                                                 const BatchSolveControl& control, const double* x0_alpha,
                                                 const double* x0_beta, double* alpha, double* beta, double* P,
                                                 bool on_device);

template <typename T>
py::array_t<T> per_problem(const std::vector<SolveOutcome>& outcomes, T (*field)(const SolveOutcome&)) {
  py::array_t<T> values(static_cast<py::ssize_t>(outcomes.size()));
  for (std::size_t p = 0; p < outcomes.size(); ++p) values.mutable_at(p) = field(outcomes[p]);
  return values;
}

// The plan sums of every problem as one (B, len) array.
py::array_t<double> stacked_sums(const std::vector<SolveOutcome>& outcomes, std::vector<double> PlanSummary::*sums,
                                 int len) {
  py::array_t<double> values({static_cast<py::ssize_t>(outcomes.size()), static_cast<py::ssize_t>(len)});
  double* out = values.mutable_data();
  for (const SolveOutcome& outcome : outcomes) {
    const std::vector<double>& row = outcome.plan.*sums;
    std::copy(row.begin(), row.end(), out);
    out += len;
  }
  return values;
}

// The result dict of a batch, every entry stacked along it.
py::dict batch_result(const std::vector<SolveOutcome>& outcomes, py::object plan, py::array_t<double> alpha,
                      py::array_t<double> beta, const std::vector<std::vector<double>>& errors, int n, int m) {
  py::dict result;
  result["niter"] = per_problem<int>(outcomes, [](const SolveOutcome& o) { return o.niter; });
  result["converged"] = per_problem<bool>(outcomes, [](const SolveOutcome& o) { return o.converged; });
  result["marginal_error"] = per_problem<double>(outcomes, [](const SolveOutcome& o) { return o.marginal_error; });
  result["finite"] = per_problem<bool>(outcomes, [](const SolveOutcome& o) { return o.finite; });
  result["cost"] = per_problem<double>(outcomes, [](const SolveOutcome& o) { return o.plan.cost; });
  result["plan"] = std::move(plan);
  result["alpha"] = std::move(alpha);
  result["beta"] = std::move(beta);
  result["row_sums"] = stacked_sums(outcomes, &PlanSummary::row_sums, n);
  result["column_sums"] = stacked_sums(outcomes, &PlanSummary::column_sums, m);
  py::list error_lists;
  for (const std::vector<double>& record : errors) {
    error_lists.append(py::array_t<double>(static_cast<py::ssize_t>(record.size()), record.data()));
  }
  result["errors"] = error_lists;
  return result;
}

// Reads the host batch, runs `entry` at `options` with the lock released
// and returns the result dict.
template <typename Options>
py::dict run_batch(BatchEntry<Options> entry, const Options& options, const py::object& M, const py::object& a,
                   const py::object& b, double reg, const py::object& x0_alpha, const py::object& x0_beta,
                   const BatchProgressCallback& progress, bool return_plan) {
  const HostArray costs = read_host_costs(M);
  const py::ssize_t batch = costs.shape(0);
  const py::ssize_t n = costs.shape(1);
  const py::ssize_t m = costs.shape(2);
  const BatchVectors vectors = read_vectors(a, b, x0_alpha, x0_beta, batch, n, m);
  py::object plan = py::none();
  double* plan_data = nullptr;
  if (return_plan) {
    py::array_t<double> array({batch, n, m});
    plan_data = array.mutable_data();
    plan = std::move(array);
  }
  py::array_t<double> alpha({batch, n});
  py::array_t<double> beta({batch, m});
  double* alpha_data = alpha.mutable_data();
  double* beta_data = beta.mutable_data();
  std::vector<std::vector<double>> errors(static_cast<std::size_t>(batch));
  BatchSolveControl control = python_batch_control(progress, errors);
  std::vector<SolveOutcome> outcomes;
  {
    py::gil_scoped_release release;
    outcomes = entry(costs.data(), vectors.a.data(), vectors.b.data(), static_cast<int>(batch), static_cast<int>(n),
                     static_cast<int>(m), reg, options, control, vectors.x0_alpha_data(), vectors.x0_beta_data(),
                     alpha_data, beta_data, plan_data, false);
  }
  // The Python callables die here, under the lock.
  control = BatchSolveControl{};
  return batch_result(outcomes, std::move(plan), std::move(alpha), std::move(beta), errors, static_cast<int>(n),
                      static_cast<int>(m));
}

// A batch on a device stack: the weights and x0 go to the device, the plan
// is written on the device into `plan_out` (a C-contiguous float64 (B, n, m)
// device array of the caller's library) or a new DeviceArray; only the
// duals and the sums come back to the host.
template <typename Options>
py::dict run_batch_on_device(BatchEntry<Options> entry, const Options& options, const DeviceCostStack& costs,
                             const py::object& a, const py::object& b, double reg, const py::object& x0_alpha,
                             const py::object& x0_beta, const BatchProgressCallback& progress, bool return_plan,
                             const py::object& plan_out) {
  const int n = costs.n;
  const int m = costs.m;
  const BatchVectors vectors = read_vectors(a, b, x0_alpha, x0_beta, costs.batch, n, m);
  py::object plan = py::none();
  double* plan_data = nullptr;
  if (return_plan) {
    DevicePlan placed = device_plan(plan_out, {costs.batch, n, m}, costs.device);
    plan = std::move(placed.array);
    plan_data = placed.data;
  }
  const std::size_t rows = static_cast<std::size_t>(costs.batch) * static_cast<std::size_t>(n);
  const std::size_t columns = static_cast<std::size_t>(costs.batch) * static_cast<std::size_t>(m);
  py::array_t<double> alpha({costs.batch, n});
  py::array_t<double> beta({costs.batch, m});
  // Taken under the lock, as the arrays' other accessors are.
  double* alpha_data = alpha.mutable_data();
  double* beta_data = beta.mutable_data();
  std::vector<std::vector<double>> errors(static_cast<std::size_t>(costs.batch));
  BatchSolveControl control = python_batch_control(progress, errors);
  std::vector<SolveOutcome> outcomes;
  {
    py::gil_scoped_release release;
    const CurrentDevice current(costs.device);
    const cudaStream_t stream = costs.stream;
    // Plain allocations: the entries use them on streams of their own, and
    // freeing them waits for the device, also after a failure that left
    // work of theirs queued.
    const DeviceBuffer<double> weights(rows + columns);
    CUDA_CHECK(
        cudaMemcpyAsync(weights.data(), vectors.a.data(), rows * sizeof(double), cudaMemcpyHostToDevice, stream));
    CUDA_CHECK(cudaMemcpyAsync(weights.data() + rows, vectors.b.data(), columns * sizeof(double),
                               cudaMemcpyHostToDevice, stream));
    DeviceBuffer<double> start;
    if (vectors.x0_alpha) {
      start = DeviceBuffer<double>(rows + columns);
      CUDA_CHECK(cudaMemcpyAsync(start.data(), vectors.x0_alpha_data(), rows * sizeof(double), cudaMemcpyHostToDevice,
                                 stream));
      CUDA_CHECK(cudaMemcpyAsync(start.data() + rows, vectors.x0_beta_data(), columns * sizeof(double),
                                 cudaMemcpyHostToDevice, stream));
    }
    const DeviceBuffer<double> duals(rows + columns);
    // The batch entries take no stream: they run on streams of their own and
    // wait for them before they return. Waiting here for the caller's stream
    // orders them after its producer work (and the copies above), and their
    // results before anything the caller queues next.
    CUDA_CHECK(cudaStreamSynchronize(stream));
    outcomes = entry(costs.costs, weights.data(), weights.data() + rows, costs.batch, n, m, reg, options, control,
                     vectors.x0_alpha ? start.data() : nullptr, vectors.x0_alpha ? start.data() + rows : nullptr,
                     duals.data(), duals.data() + rows, plan_data, true);
    CUDA_CHECK(cudaMemcpyAsync(alpha_data, duals.data(), rows * sizeof(double), cudaMemcpyDeviceToHost, stream));
    CUDA_CHECK(
        cudaMemcpyAsync(beta_data, duals.data() + rows, columns * sizeof(double), cudaMemcpyDeviceToHost, stream));
    CUDA_CHECK(cudaStreamSynchronize(stream));
  }
  control = BatchSolveControl{};
  return batch_result(outcomes, std::move(plan), std::move(alpha), std::move(beta), errors, n, m);
}

template <typename Options>
struct BatchUserEntry {
  const char* name;
  BatchEntry<Options> solve;
  OptionTable<Options> options;

  py::dict operator()(const py::object& M, const py::object& a, const py::object& b, double reg,
                      const py::object& x0_alpha, const py::object& x0_beta, const BatchProgressCallback& progress,
                      bool return_plan, const py::object& plan_out, const py::kwargs& kwargs) const {
    if (py::isinstance<DeviceCostStack>(M)) {
      return run_batch_on_device(solve, options.read(kwargs, name), M.cast<const DeviceCostStack&>(), a, b, reg,
                                 x0_alpha, x0_beta, progress, return_plan, plan_out);
    }
    if (!plan_out.is_none()) throw std::invalid_argument("plan_out is for device costs");
    return run_batch(solve, options.read(kwargs, name), M, a, b, reg, x0_alpha, x0_beta, progress, return_plan);
  }
};

template <typename Options>
void define(py::module_& module, BatchUserEntry<Options> entry, const char* doc) {
  module.def(entry.name, std::move(entry), doc, "M"_a, "a"_a, "b"_a, "reg"_a, py::kw_only(), "x0_alpha"_a = py::none(),
             "x0_beta"_a = py::none(), "progress"_a = py::none(), "return_plan"_a = true, "plan_out"_a = py::none());
}

}  // namespace

void check_batch_shape(std::int64_t batch, std::int64_t n, std::int64_t m) {
  if (batch < 1 || batch > kMaxBatchProblems) throw std::invalid_argument("the batch must hold 1 to 65535 problems");
  if (const std::string violation = problem_size_violation(n, m); !violation.empty()) {
    throw std::invalid_argument(violation);
  }
}

void register_batch_entries(py::module_& module) {
  define(module, BatchUserEntry<SinkhornSolveOptions>{"solve_sinkhorn_batch", solve_sinkhorn_batch, sinkhorn_options()},
         "solve_sinkhorn over a batch: M (B, n, m), host or a DeviceCostStack, a (B, n), b (B, m) (zero weights "
         "give -inf duals); options as "
         "solve_sinkhorn ('anderson' refused). One launch per step of a sweep for every problem still "
         "sweeping. plan_out: the (B, n, m) device array a DeviceCostStack's plan goes into (default a new "
         "DeviceArray). Returns a dict of per-problem arrays: niter, converged, marginal_error, finite, cost (B), "
         "plan (B, n, m) or None, alpha (B, n), beta (B, m), row_sums, column_sums, and errors (a list of B "
         "arrays). progress(problem, iteration, marginal_error, objective).");
  define(module, BatchUserEntry<SplrSolveOptions>{"solve_splr_batch", solve_splr_batch, splr_options()},
         "solve_splr over a batch, the problems solved one after another in one call (its launches grow "
         "with B); arguments and result as solve_sinkhorn_batch.");
}

}  // namespace quelm
