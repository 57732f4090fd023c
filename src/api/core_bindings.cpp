// The module quelm._core: the user entries (solve_splr, solve_sinkhorn) for
// the Python layer in python/quelm, which checks and converts the arguments
// first, and the GPU cost model's constants for the benchmarks. The
// interpreter lock is released while a solve runs; the caller's interrupt
// check and progress callback take it back for their moment.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "api/batch_bindings.h"
#include "api/device_arrays.h"
#include "api/device_cost_stack.h"
#include "api/device_memory_budget.h"
#include "api/entry_options.h"
#include "api/kept_device_costs.h"
#include "api/point_cloud_bindings.h"
#include "api/problem_size_limits.h"
#include "api/python_entry_hooks.h"
#include "api/sharded_bindings.h"
#include "device/device_buffer.h"
#include "device/device_check.h"
#include "sinkhorn/sinkhorn_accelerated.h"
#include "splr/gpu_cost_model.h"
#include "splr/splr_solve.h"

namespace py = pybind11;
using namespace pybind11::literals;

namespace quelm {
namespace {

// The problem as the entries take it: contiguous float64 host arrays with
// consistent shapes (the Python layer checked the values).
struct HostProblem {
  HostArray M, a, b;
  std::optional<HostArray> x0;
  int n = 0;
  int m = 0;
};

HostProblem read_problem(const py::object& M, const py::object& a, const py::object& b, const py::object& x0) {
  HostProblem problem{contiguous(M), contiguous(a), contiguous(b), std::nullopt};
  if (problem.M.ndim() != 2 || problem.a.ndim() != 1 || problem.b.ndim() != 1) {
    throw std::invalid_argument("M must be 2-D, a and b 1-D");
  }
  const py::ssize_t n = problem.M.shape(0);
  const py::ssize_t m = problem.M.shape(1);
  if (problem.a.shape(0) != n || problem.b.shape(0) != m) {
    throw std::invalid_argument("a must have M.shape[0] entries and b M.shape[1]");
  }
  if (const std::string violation = quelm::problem_size_violation(n, m); !violation.empty()) {
    throw std::invalid_argument(violation);
  }
  problem.n = static_cast<int>(n);
  problem.m = static_cast<int>(m);
  if (!x0.is_none()) {
    problem.x0 = contiguous(x0);
    if (problem.x0->ndim() != 1 || problem.x0->shape(0) != n + m) {
      throw std::invalid_argument("x0 must have n + m entries");
    }
  }
  return problem;
}

// A user solver entry of the core (solve_splr, solve_sinkhorn), on host arrays.
template <typename Options>
using SolverEntry = SolveOutcome (*)(const double* M, const double* a, const double* b, int n, int m, double reg,
                                     const Options& options, const SolveControl& control, const double* x0,
                                     double* dual, double* P, bool on_device);

// The same on a stream, with device pointers (on_device true).
template <typename Options>
using SolverEntryOnStream = SolveOutcome (*)(const double* M, const double* a, const double* b, int n, int m,
                                             double reg, const Options& options, const SolveControl& control,
                                             const double* x0, double* dual, double* P, bool on_device,
                                             cudaStream_t stream);

// Options whose value the prepared device costs already know.
void use_inspection(SplrSolveOptions& options, const CostInspection& inspection) {
  options.cost_spread = inspection.spread();
}
void use_inspection(SinkhornSolveOptions&, const CostInspection&) {}

// A solve on device costs: the weights and x0 (host arrays of the kept
// lines) go to the device, the plan is written on the device into
// `plan_out` (a C-contiguous float64 n x m device array of the caller's
// library) or a new DeviceArray, scaled by `plan_scale` and with zeros on
// the left-out lines; only the duals and the sums come back to the host.
template <typename Options>
py::dict run_on_device(SolverEntryOnStream<Options> entry, Options options, const DeviceCosts& costs,
                       const py::object& a, const py::object& b, double reg, const py::object& x0,
                       const ProgressCallback& progress, bool return_plan, double plan_scale,
                       const py::object& plan_out) {
  const KeptDeviceCosts& kept = *costs.kept;
  const int n = kept.kept_n();
  const int m = kept.kept_m();
  const auto [a_host, b_host, x0_host] = read_weights(a, b, x0, n, m, "kept row and column of M");
  py::object plan = py::none();
  double* plan_data = nullptr;
  if (return_plan) {
    DevicePlan placed = device_plan(plan_out, {kept.n(), kept.m()}, costs.device);
    plan = std::move(placed.array);
    plan_data = placed.data;
  }
  use_inspection(options, kept.inspection());
  py::array_t<double> dual(static_cast<py::ssize_t>(n) + m);
  std::vector<double> errors;
  SolveControl control = python_control(progress, errors);
  SolveOutcome outcome;
  {
    py::gil_scoped_release release;
    const CurrentDevice current(costs.device);
    const cudaStream_t stream = kept.stream();
    DeviceBuffer<double> weights(static_cast<std::size_t>(n) + m, stream);
    CUDA_CHECK(cudaMemcpyAsync(weights.data(), a_host.data(), n * sizeof(double), cudaMemcpyHostToDevice, stream));
    CUDA_CHECK(cudaMemcpyAsync(weights.data() + n, b_host.data(), m * sizeof(double), cudaMemcpyHostToDevice, stream));
    DeviceBuffer<double> start;
    if (x0_host) {
      start = DeviceBuffer<double>(weights.size(), stream);
      CUDA_CHECK(cudaMemcpyAsync(start.data(), x0_host->data(), start.size() * sizeof(double), cudaMemcpyHostToDevice,
                                 stream));
    }
    DeviceBuffer<double> duals(weights.size(), stream);
    // The solvers write the kept lines' plan at the kept mass; the caller's
    // array takes it directly when that is all it holds.
    const bool placed = plan_data != nullptr && (!kept.keeps_every_line() || plan_scale != 1.0);
    DeviceBuffer<double> kept_plan;
    if (placed) kept_plan = DeviceBuffer<double>(static_cast<std::size_t>(n) * m, stream);
    outcome =
        entry(kept.costs(), weights.data(), weights.data() + n, n, m, reg, options, control,
              x0_host ? start.data() : nullptr, duals.data(), placed ? kept_plan.data() : plan_data, true, stream);
    if (placed) kept.place_plan(kept_plan.data(), plan_scale, plan_data);
    CUDA_CHECK(cudaMemcpyAsync(dual.mutable_data(), duals.data(), duals.size() * sizeof(double), cudaMemcpyDeviceToHost,
                               stream));
    CUDA_CHECK(cudaStreamSynchronize(stream));
  }
  control = SolveControl{};
  return result_dict(outcome, std::move(plan), std::move(dual), errors);
}

// Reads the problem, runs `entry` at `options` with the lock released and
// returns the result dict.
template <typename Options>
py::dict run(SolverEntry<Options> entry, const Options& options, const py::object& M, const py::object& a,
             const py::object& b, double reg, const py::object& x0, const ProgressCallback& progress,
             bool return_plan) {
  const HostProblem problem = read_problem(M, a, b, x0);
  const int n = problem.n;
  const int m = problem.m;
  auto [plan, plan_data] = host_plan(return_plan, n, m);
  py::array_t<double> dual(static_cast<py::ssize_t>(n) + m);
  const double* x0_data = problem.x0 ? problem.x0->data() : nullptr;
  double* dual_data = dual.mutable_data();
  std::vector<double> errors;
  SolveControl control = python_control(progress, errors);
  SolveOutcome outcome;
  {
    py::gil_scoped_release release;
    outcome = entry(problem.M.data(), problem.a.data(), problem.b.data(), n, m, reg, options, control, x0_data,
                    dual_data, plan_data, false);
  }
  // The Python callables die here, under the lock.
  control = SolveControl{};
  return result_dict(outcome, std::move(plan), std::move(dual), errors);
}

// A user entry of the module: its keyword options read, the solve run.
template <typename Options>
struct UserEntry {
  const char* name;
  SolverEntry<Options> solve;
  SolverEntryOnStream<Options> solve_on_stream;
  OptionTable<Options> options;

  py::dict operator()(const py::object& M, const py::object& a, const py::object& b, double reg, const py::object& x0,
                      const ProgressCallback& progress, bool return_plan, double plan_scale, const py::object& plan_out,
                      const py::kwargs& kwargs) const {
    if (py::isinstance<DeviceCosts>(M)) {
      return run_on_device(solve_on_stream, options.read(kwargs, name), M.cast<const DeviceCosts&>(), a, b, reg, x0,
                           progress, return_plan, plan_scale, plan_out);
    }
    if (plan_scale != 1.0 || !plan_out.is_none()) {
      throw std::invalid_argument("plan_scale and plan_out are for device costs");
    }
    return run(solve, options.read(kwargs, name), M, a, b, reg, x0, progress, return_plan);
  }
};

UserEntry<SplrSolveOptions> splr_entry() { return {"solve_splr", solve_splr, solve_splr_on_stream, splr_options()}; }

UserEntry<SinkhornSolveOptions> sinkhorn_entry() {
  return {"solve_sinkhorn", solve_sinkhorn, solve_sinkhorn_on_stream, sinkhorn_options()};
}

// The cost model's prices (splr/gpu_cost_model.h), read-only, so that the
// benchmarks' modelled times price the devices the solvers decide with:
// {"data_centre": prices, "host": prices, "decides_with": the build's}.
py::object gpu_cost_model_constants() {
  const py::object read_only = py::module_::import("types").attr("MappingProxyType");
  const auto prices = [&](const cost_model::Prices& p) {
    py::dict d;
    d["bandwidth"] = p.bandwidth;
    d["fp64_rate"] = p.fp64_rate;
    d["factorization_efficiency"] = p.factorization_efficiency;
    d["launch"] = p.launch;
    d["host_wait"] = p.host_wait;
    d["analysis"] = p.analysis;
    return read_only(d);
  };
  py::dict constants;
  constants["data_centre"] = prices(cost_model::kDataCentreGpu);
  constants["host"] = prices(cost_model::kHostLayer);
  constants["decides_with"] = cost_model::kBuildPricesAreHost ? "host" : "data_centre";
  return read_only(constants);
}

}  // namespace
}  // namespace quelm

PYBIND11_MODULE(_core, module) {
  quelm::register_device_arrays(module);
  quelm::register_device_cost_stack(module);
  module.doc() =
      "Quelm's user solver entries, called by quelm.solve, and the GPU cost model's constants; not a "
      "public interface.";
  const auto splr = quelm::splr_entry();
  module.def(splr.name, splr,
             "SPLR with the stop rule on the full L2 marginal error. Options (keywords; defaults in the "
             "solver): tol, max_iter, rule ('adaptive' or 'fixed_schedule'), density, shift, "
             "sparsity_pattern_cycle, candidate_sinkhorn_iter, sinkhorn_opening, priced_for, deterministic. "
             "Returns a "
             "dict of niter, converged, marginal_error, finite, plan (None unless return_plan), dual, and the "
             "plan's row_sums, column_sums and cost, errors (the marginal error of every iteration), and "
             "run_starts (the iterations before each SPLR stage or handed-back sweeps began).",
             "M"_a, "a"_a, "b"_a, "reg"_a, py::kw_only(), "x0"_a = py::none(), "progress"_a = py::none(),
             "return_plan"_a = true, "plan_scale"_a = 1.0, "plan_out"_a = py::none());
  const auto sinkhorn = quelm::sinkhorn_entry();
  module.def(sinkhorn.name, sinkhorn,
             "Log-domain Sinkhorn with the stop rule on the full L2 marginal error. Options (keywords; "
             "defaults in the solver): tol, max_iter, acceleration ('none', 'momentum' or 'anderson'), "
             "anderson_memory, deterministic. Returns the same dict as solve_splr.",
             "M"_a, "a"_a, "b"_a, "reg"_a, py::kw_only(), "x0"_a = py::none(), "progress"_a = py::none(),
             "return_plan"_a = true, "plan_scale"_a = 1.0, "plan_out"_a = py::none());
  module.def(
      "problem_size_violation", [](std::int64_t n, std::int64_t m) { return quelm::problem_size_violation(n, m); },
      "Empty when the solvers take an n x m problem, else the reason. Checked before any copy of M; device "
      "memory is checked by the solve itself.",
      "n"_a, "m"_a);
  module.def(
      "device_memory_violation",
      [](std::int64_t n, std::int64_t m, bool copies_costs, bool writes_plan) {
        return quelm::device_memory_violation(quelm::sinkhorn_device_bytes(n, m, copies_costs, writes_plan));
      },
      "Empty when the current device has the memory that an n x m solve takes at least (M when copied, the plan "
      "when written; the solvers check their full need), else the reason with the bytes needed and free.",
      "n"_a, "m"_a, "copies_costs"_a, "writes_plan"_a);
  module.attr("gpu_cost_model") = quelm::gpu_cost_model_constants();
  quelm::register_batch_entries(module);
  quelm::register_point_cloud_entries(module);
  quelm::register_sharded_entries(module);
}
