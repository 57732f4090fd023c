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
#include "api/entry_options.h"
#include "api/problem_size_limits.h"
#include "api/python_interrupt.h"
#include "sinkhorn/sinkhorn_batch.h"
#include "splr/splr_batch.h"

namespace py = pybind11;
using namespace pybind11::literals;

namespace quelm {
namespace {

// None, or a callable taking (problem, iteration, marginal_error, dual objective).
using BatchProgressCallback = py::object;

// The batch as the entries take it: contiguous float64 host arrays of
// consistent shapes (the Python layer checked the values).
struct HostBatch {
  HostArray M, a, b;
  std::optional<HostArray> x0_alpha, x0_beta;
  int batch = 0;
  int n = 0;
  int m = 0;
};

HostBatch read_batch(const py::object& M, const py::object& a, const py::object& b, const py::object& x0_alpha,
                     const py::object& x0_beta) {
  HostBatch problem{contiguous(M), contiguous(a), contiguous(b), std::nullopt, std::nullopt};
  if (problem.M.ndim() != 3 || problem.a.ndim() != 2 || problem.b.ndim() != 2) {
    throw std::invalid_argument("M must be 3-D, a and b 2-D");
  }
  const py::ssize_t batch = problem.M.shape(0);
  const py::ssize_t n = problem.M.shape(1);
  const py::ssize_t m = problem.M.shape(2);
  if (problem.a.shape(0) != batch || problem.a.shape(1) != n || problem.b.shape(0) != batch ||
      problem.b.shape(1) != m) {
    throw std::invalid_argument("a must have shape M.shape[:2] and b M.shape[0], M.shape[2]");
  }
  if (batch < 1 || batch > kMaxBatchProblems) throw std::invalid_argument("the batch must hold 1 to 65535 problems");
  if (const std::string violation = problem_size_violation(n, m); !violation.empty()) {
    throw std::invalid_argument(violation);
  }
  problem.batch = static_cast<int>(batch);
  problem.n = static_cast<int>(n);
  problem.m = static_cast<int>(m);
  if (x0_alpha.is_none() != x0_beta.is_none()) throw std::invalid_argument("x0_alpha and x0_beta go together");
  if (!x0_alpha.is_none()) {
    problem.x0_alpha = contiguous(x0_alpha);
    problem.x0_beta = contiguous(x0_beta);
    if (problem.x0_alpha->size() != batch * n || problem.x0_beta->size() != batch * m) {
      throw std::invalid_argument("x0_alpha must have B n entries and x0_beta B m");
    }
  }
  return problem;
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

// Reads the batch, runs `entry` at `options` with the lock released and
// returns the result dict, every entry stacked along the batch.
template <typename Options>
py::dict run_batch(BatchEntry<Options> entry, const Options& options, const py::object& M, const py::object& a,
                   const py::object& b, double reg, const py::object& x0_alpha, const py::object& x0_beta,
                   const BatchProgressCallback& progress, bool return_plan) {
  const HostBatch problem = read_batch(M, a, b, x0_alpha, x0_beta);
  const py::ssize_t batch = problem.batch;
  const py::ssize_t n = problem.n;
  const py::ssize_t m = problem.m;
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
  const double* x0_alpha_data = problem.x0_alpha ? problem.x0_alpha->data() : nullptr;
  const double* x0_beta_data = problem.x0_beta ? problem.x0_beta->data() : nullptr;
  std::vector<std::vector<double>> errors(static_cast<std::size_t>(batch));
  BatchSolveControl control = python_batch_control(progress, errors);
  std::vector<SolveOutcome> outcomes;
  {
    py::gil_scoped_release release;
    outcomes = entry(problem.M.data(), problem.a.data(), problem.b.data(), problem.batch, problem.n, problem.m, reg,
                     options, control, x0_alpha_data, x0_beta_data, alpha_data, beta_data, plan_data, false);
  }
  // The Python callables die here, under the lock.
  control = BatchSolveControl{};
  py::dict result;
  result["niter"] = per_problem<int>(outcomes, [](const SolveOutcome& o) { return o.niter; });
  result["converged"] = per_problem<bool>(outcomes, [](const SolveOutcome& o) { return o.converged; });
  result["marginal_error"] = per_problem<double>(outcomes, [](const SolveOutcome& o) { return o.marginal_error; });
  result["finite"] = per_problem<bool>(outcomes, [](const SolveOutcome& o) { return o.finite; });
  result["cost"] = per_problem<double>(outcomes, [](const SolveOutcome& o) { return o.plan.cost; });
  result["plan"] = plan;
  result["alpha"] = alpha;
  result["beta"] = beta;
  result["row_sums"] = stacked_sums(outcomes, &PlanSummary::row_sums, problem.n);
  result["column_sums"] = stacked_sums(outcomes, &PlanSummary::column_sums, problem.m);
  py::list error_lists;
  for (const std::vector<double>& record : errors) {
    error_lists.append(py::array_t<double>(static_cast<py::ssize_t>(record.size()), record.data()));
  }
  result["errors"] = error_lists;
  return result;
}

template <typename Options>
struct BatchUserEntry {
  const char* name;
  BatchEntry<Options> solve;
  OptionTable<Options> options;

  py::dict operator()(const py::object& M, const py::object& a, const py::object& b, double reg,
                      const py::object& x0_alpha, const py::object& x0_beta, const BatchProgressCallback& progress,
                      bool return_plan, const py::kwargs& kwargs) const {
    return run_batch(solve, options.read(kwargs, name), M, a, b, reg, x0_alpha, x0_beta, progress, return_plan);
  }
};

template <typename Options>
void define(py::module_& module, BatchUserEntry<Options> entry, const char* doc) {
  module.def(entry.name, std::move(entry), doc, "M"_a, "a"_a, "b"_a, "reg"_a, py::kw_only(), "x0_alpha"_a = py::none(),
             "x0_beta"_a = py::none(), "progress"_a = py::none(), "return_plan"_a = true);
}

}  // namespace

void register_batch_entries(py::module_& module) {
  define(module, BatchUserEntry<SinkhornSolveOptions>{"solve_sinkhorn_batch", solve_sinkhorn_batch, sinkhorn_options()},
         "solve_sinkhorn over a batch: M (B, n, m), a (B, n), b (B, m) (zero weights give -inf duals); options as "
         "solve_sinkhorn ('anderson' refused). One launch per step of a sweep for every problem still "
         "sweeping. Returns a dict of per-problem arrays: niter, converged, marginal_error, finite, cost (B), "
         "plan (B, n, m) or None, alpha (B, n), beta (B, m), row_sums, column_sums, and errors (a list of B "
         "arrays). progress(problem, iteration, marginal_error, objective).");
  define(module, BatchUserEntry<SplrSolveOptions>{"solve_splr_batch", solve_splr_batch, splr_options()},
         "solve_splr over a batch, the problems solved one after another in one call (its launches grow "
         "with B); arguments and result as solve_sinkhorn_batch.");
}

}  // namespace quelm
