// The module quelm._core: the user entries (solve_splr, solve_sinkhorn) for
// the Python layer in python/quelm, which checks and converts the arguments
// first. The interpreter lock is released while a solve runs; the caller's
// interrupt check and progress callback take it back for their moment.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "api/problem_size_limits.h"
#include "api/python_interrupt.h"
#include "sinkhorn/sinkhorn_accelerated.h"
#include "splr/splr_solve.h"

namespace py = pybind11;
using namespace pybind11::literals;

namespace quelm {
namespace {

using HostArray = py::array_t<double, py::array::c_style | py::array::forcecast>;
// None, or a callable taking (iteration, marginal_error, dual objective).
using ProgressCallback = py::object;

// The problem as the entries take it: contiguous float64 host arrays with
// consistent shapes (the Python layer checked the values).
struct HostProblem {
  HostArray M, a, b;
  std::optional<HostArray> x0;
  int n = 0;
  int m = 0;
};

HostArray contiguous(const py::object& value) {
  HostArray array = HostArray::ensure(value);
  if (!array) throw py::error_already_set();
  return array;
}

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

// The hooks of one solve: Python's pending signals and the caller's progress
// callback, each under the interpreter lock. A Python exception leaves the
// solver as error_already_set, unwinding it like any other failure, and
// reaches the caller unchanged.
SolveControl python_control(const ProgressCallback& progress) {
  SolveControl control;
  control.check_interrupt = check_python_signals;
  if (!progress.is_none()) {
    py::object callback = progress;
    control.progress = [callback](const SolveProgress& line) {
      py::gil_scoped_acquire gil;
      // Callers see the entropic dual objective, the quantity that
      // quelm.solve returns as `value`.
      callback(line.iteration, line.marginal_error, -line.objective);
    };
  }
  return control;
}

// A user solver entry of the core (solve_splr, solve_sinkhorn), on host arrays.
template <typename Options>
using SolverEntry = SolveOutcome (*)(const double* M, const double* a, const double* b, int n, int m, double reg,
                                     const Options& options, const SolveControl& control, const double* x0,
                                     double* dual, double* P, bool on_device);

// Reads the problem, runs `entry` at `options` with the lock released and
// returns the result dict.
template <typename Options>
py::dict run(SolverEntry<Options> entry, const Options& options, const py::object& M, const py::object& a,
             const py::object& b, double reg, const py::object& x0, const ProgressCallback& progress) {
  const HostProblem problem = read_problem(M, a, b, x0);
  const int n = problem.n;
  const int m = problem.m;
  py::array_t<double> plan({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(m)});
  py::array_t<double> dual(static_cast<py::ssize_t>(n) + m);
  const double* x0_data = problem.x0 ? problem.x0->data() : nullptr;
  double* plan_data = plan.mutable_data();
  double* dual_data = dual.mutable_data();
  SolveControl control = python_control(progress);
  SolveOutcome outcome;
  {
    py::gil_scoped_release release;
    outcome = entry(problem.M.data(), problem.a.data(), problem.b.data(), n, m, reg, options, control, x0_data,
                    dual_data, plan_data, false);
  }
  // The Python callables die here, under the lock.
  control = SolveControl{};
  py::dict result;
  result["niter"] = outcome.niter;
  result["converged"] = outcome.converged;
  result["marginal_error"] = outcome.marginal_error;
  result["finite"] = outcome.finite;
  result["plan"] = plan;
  result["dual"] = dual;
  return result;
}

// Keyword options of one call: each known name sets its field of the
// options struct, whose initialisers are the only defaults; unknown names
// raise TypeError naming them and the valid ones.
class OptionReader {
 public:
  OptionReader(const py::kwargs& kwargs, const char* entry) : kwargs_(kwargs), entry_(entry) {}

  template <typename T>
  OptionReader& read(const char* name, T& field) {
    known_.emplace_back(name);
    if (kwargs_.contains(name)) field = kwargs_[name].cast<T>();
    return *this;
  }

  // An option whose default depends on others: left unset unless given.
  template <typename T>
  OptionReader& read(const char* name, std::optional<T>& field) {
    known_.emplace_back(name);
    if (kwargs_.contains(name)) field = kwargs_[name].cast<T>();
    return *this;
  }

  void finish() const {
    std::string unknown;
    for (const auto& item : kwargs_) {
      const std::string name = py::str(item.first);
      if (std::find(known_.begin(), known_.end(), name) == known_.end()) {
        unknown += (unknown.empty() ? "'" : ", '") + name + "'";
      }
    }
    if (unknown.empty()) return;
    std::string valid;
    for (const std::string& name : known_) valid += (valid.empty() ? "" : ", ") + name;
    throw py::type_error(std::string(entry_) + "() got unexpected keyword argument(s) " + unknown +
                         "; valid options: " + valid);
  }

 private:
  const py::kwargs& kwargs_;
  const char* entry_;
  std::vector<std::string> known_;
};

// The value that `name` stands for among `choices`; std::invalid_argument
// listing them otherwise.
template <typename Enum>
Enum parse_choice(const char* option, const std::string& name,
                  std::initializer_list<std::pair<const char*, Enum>> choices) {
  std::string listed;
  std::size_t index = 0;
  for (const auto& [choice, value] : choices) {
    if (name == choice) return value;
    listed += std::string(index == 0 ? "" : index + 1 == choices.size() ? " or " : ", ") + "'" + choice + "'";
    ++index;
  }
  throw std::invalid_argument(std::string(option) + " must be " + listed + ", got '" + name + "'");
}

py::dict solve_splr_binding(const py::object& M, const py::object& a, const py::object& b, double reg,
                            const py::object& x0, const ProgressCallback& progress, const py::kwargs& kwargs) {
  SplrSolveOptions options;
  std::string rule = "adaptive";
  OptionReader(kwargs, "solve_splr")
      .read("tol", options.tol)
      .read("max_iter", options.max_iter)
      .read("rule", rule)
      .read("density", options.density)
      .read("shift", options.shift)
      .read("sparsity_pattern_cycle", options.sparsity_pattern_cycle)
      .read("candidate_sinkhorn_iter", options.candidate_sinkhorn_iter)
      .read("sinkhorn_opening", options.sinkhorn_opening)
      .finish();
  options.rule = parse_choice("rule", rule, {std::pair{"adaptive", SparsificationRule::adaptive},
                                              std::pair{"fixed_schedule", SparsificationRule::fixed_schedule}});
  return run(solve_splr, options, M, a, b, reg, x0, progress);
}

py::dict solve_sinkhorn_binding(const py::object& M, const py::object& a, const py::object& b, double reg,
                                const py::object& x0, const ProgressCallback& progress, const py::kwargs& kwargs) {
  SinkhornSolveOptions options;
  std::string acceleration = "momentum";
  OptionReader(kwargs, "solve_sinkhorn")
      .read("tol", options.tol)
      .read("max_iter", options.max_iter)
      .read("acceleration", acceleration)
      .read("anderson_memory", options.anderson_memory)
      .finish();
  options.acceleration = parse_choice("acceleration", acceleration,
                                      {std::pair{"none", SinkhornAcceleration::none},
                                       std::pair{"momentum", SinkhornAcceleration::momentum},
                                       std::pair{"anderson", SinkhornAcceleration::anderson}});
  return run(solve_sinkhorn, options, M, a, b, reg, x0, progress);
}

}  // namespace
}  // namespace quelm

PYBIND11_MODULE(_core, module) {
  module.doc() = "Quelm's user solver entries, called by quelm.solve; not a public interface.";
  module.def("solve_splr", &quelm::solve_splr_binding,
             "SPLR with the stop rule on the full L2 marginal error. Options (keywords; defaults in the "
             "solver): tol, max_iter, rule ('adaptive' or 'fixed_schedule'), density, shift, "
             "sparsity_pattern_cycle, candidate_sinkhorn_iter. Returns a dict of niter, converged, "
             "marginal_error, finite, plan and dual.",
             "M"_a, "a"_a, "b"_a, "reg"_a, py::kw_only(), "x0"_a = py::none(), "progress"_a = py::none());
  module.def("solve_sinkhorn", &quelm::solve_sinkhorn_binding,
             "Log-domain Sinkhorn with the stop rule on the full L2 marginal error. Options (keywords; "
             "defaults in the solver): tol, max_iter, acceleration ('none', 'momentum' or 'anderson'), "
             "anderson_memory. Returns a dict of niter, converged, marginal_error, finite, plan and dual.",
             "M"_a, "a"_a, "b"_a, "reg"_a, py::kw_only(), "x0"_a = py::none(), "progress"_a = py::none());
  module.def(
      "problem_size_violation",
      [](std::int64_t n, std::int64_t m, bool splr) {
        return splr ? quelm::splr_problem_size_violation(n, m) : quelm::problem_size_violation(n, m);
      },
      "Empty when the solvers take an n x m problem (SPLR's limits when splr), else the reason. Checked "
      "before any copy of M.",
      "n"_a, "m"_a, "splr"_a);
}
