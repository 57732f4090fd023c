#include "solvers_numpy.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/device_memory_budget.h"
#include "api/problem_size_limits.h"
#include "api/python_interrupt.h"
#include "api/solve_control.h"
#include "solvers.h"

namespace py = pybind11;

namespace quelm {
namespace frontend {
namespace {

// Numbers in messages: six significant digits, so that a tiny reg reads
// -1e-10 and not -0.000000.
std::string short_number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

// The shortest text that reads back as the same double: masses that differ
// in the ninth digit must not print alike.
std::string exact_number(double value) {
  char text[32];
  const auto end = std::to_chars(text, text + sizeof text, value).ptr;
  return std::string(text, end);
}

// Index of the first of `count` values for which `is_bad` holds, or -1. The
// values are scanned in blocks without an early exit inside, which keeps the
// common all-good pass over a large M vectorised.
template <typename Predicate>
std::int64_t first_index_where(const double* values, std::int64_t count, Predicate is_bad) {
  constexpr std::int64_t kBlock = 4096;
  for (std::int64_t start = 0; start < count; start += kBlock) {
    const std::int64_t end = std::min(count, start + kBlock);
    bool any = false;
    for (std::int64_t i = start; i < end; ++i) any |= is_bad(values[i]);
    if (!any) continue;
    for (std::int64_t i = start; i < end; ++i) {
      if (is_bad(values[i])) return i;
    }
  }
  return -1;
}

// The relative bound of Masses::differ: above the rounding of float32 weights.
constexpr double kMassTolerance = 1e-6;

bool is_bad_cost(double value) { return !(value > -std::numeric_limits<double>::infinity()); }

bool is_non_finite(double value) { return !(std::fabs(value) <= std::numeric_limits<double>::max()); }

// Sum of the weights, after checking each one.
double checked_mass(const double* w, int length, const char* name) {
  double mass = 0.0;
  for (int i = 0; i < length; ++i) {
    if (!(w[i] >= 0.0) || std::isinf(w[i])) {
      throw std::runtime_error(std::string(name) + " must hold finite non-negative weights, got " + short_number(w[i]) +
                               " at index " + std::to_string(i));
    }
    mass += w[i];
  }
  if (mass == 0.0) {
    throw std::runtime_error(std::string(name) + " must have positive total mass, but all its " +
                             std::to_string(length) + " weights are 0");
  }
  return mass;
}

void refuse_zero_weights(const double* w, int length, const char* name) {
  for (int i = 0; i < length; ++i) {
    if (w[i] == 0.0) {
      throw std::runtime_error(std::string("sinkhorn_splr needs positive weights, but ") + name + "[" +
                               std::to_string(i) + "] is 0 (its dual would be -inf and the objective NaN); drop that " +
                               (name[0] == 'a' ? "row" : "column") + " or use sinkhorn_bcd");
    }
  }
}

}  // namespace

Extents extents_of(const py::array& array) {
  const auto ndim = static_cast<std::int64_t>(array.ndim());
  return {ndim, ndim > 0 ? static_cast<std::int64_t>(array.shape(0)) : 0,
          ndim > 1 ? static_cast<std::int64_t>(array.shape(1)) : 0};
}

ProblemShape check_shapes(const Extents& M, const Extents& a, const Extents& b, const char* noun) {
  if (M.ndim != 2) throw std::runtime_error(std::string("M must be a 2D ") + noun);
  if (a.ndim != 1 || b.ndim != 1) throw std::runtime_error(std::string("a and b must be 1D ") + noun + "s");
  ProblemShape shape{M.size0, M.size1, static_cast<int>(M.size0), static_cast<int>(M.size1)};
  if (a.size0 != shape.rows || b.size0 != shape.cols) {
    throw std::runtime_error("Shape mismatch: M is [n x m], a should be length n, b should be length m");
  }
  return shape;
}

int check_x0_extents(const Extents& x0, const ProblemShape& shape, const char* noun) {
  const int length = static_cast<int>(static_cast<std::int64_t>(shape.n) + shape.m);
  if (x0.ndim != 1 || x0.size0 != length) {
    throw std::runtime_error(std::string("x0 must be a 1D ") + noun + " of length n + m");
  }
  return length;
}

const double* read_x0(const py::kwargs& kwargs, const ProblemShape& shape, std::vector<double>& storage) {
  if (!kwargs.contains("x0")) return nullptr;
  // NumPy's own conversion, so that its errors reach the caller unchanged.
  py::module_ numpy = py::module_::import("numpy");
  py::array converted = numpy.attr("asarray")(kwargs["x0"], py::arg("dtype") = numpy.attr("float64"));
  const int length = check_x0_extents(extents_of(converted), shape, "array");
  const DoubleArray contiguous = DoubleArray::ensure(converted);
  if (!contiguous) throw py::error_already_set();
  storage.assign(contiguous.data(), contiguous.data() + length);
  return storage.data();
}

void check_problem_size(const ProblemShape& shape, bool copies_costs) {
  const std::string violation = problem_size_violation(shape.rows, shape.cols);
  if (!violation.empty()) throw std::runtime_error(violation);
  // Before any conversion of the arrays: the plan, and M when copied, are on
  // the device with either solver (which checks its own full need).
  check_device_memory(sinkhorn_device_bytes(shape.rows, shape.cols, copies_costs, true));
}

void check_reg(double reg) {
  if (!(std::isfinite(reg) && reg > 0.0)) {
    throw std::runtime_error("reg must be a finite positive number, got " + short_number(reg));
  }
}

bool Masses::differ() const { return std::fabs(a - b) > kMassTolerance * std::max(a, b); }

Masses check_problem_values(Solver solver, const ProblemShape& shape, double reg, const double* a, const double* b) {
  check_reg(reg);
  const Masses masses{checked_mass(a, shape.n, "a"), checked_mass(b, shape.m, "b")};
  if (solver == Solver::splr) {
    refuse_zero_weights(a, shape.n, "a");
    refuse_zero_weights(b, shape.m, "b");
    if (masses.differ()) {
      throw std::runtime_error(
          "sinkhorn_splr needs a and b of equal total mass, but sum(a) = " + exact_number(masses.a) +
          " and sum(b) = " + exact_number(masses.b) + " (relative difference " +
          short_number(std::fabs(masses.a - masses.b) / std::max(masses.a, masses.b)) + ", above " +
          short_number(kMassTolerance) + "); rescale one of them or use sinkhorn_bcd");
    }
  }
  return masses;
}

void throw_bad_cost(std::int64_t flat_index, const ProblemShape& shape, double value) {
  throw std::runtime_error("M must not hold NaN or -inf (+inf forbids a pair), got " + short_number(value) + " at [" +
                           std::to_string(flat_index / shape.cols) + ", " + std::to_string(flat_index % shape.cols) +
                           "]");
}

void throw_bad_x0(std::int64_t index, double value) {
  throw std::runtime_error("x0 must hold finite values, got " + short_number(value) + " at index " +
                           std::to_string(index));
}

void check_costs(const double* M, const ProblemShape& shape) {
  const std::int64_t bad = first_index_where(M, shape.rows * shape.cols, is_bad_cost);
  if (bad >= 0) throw_bad_cost(bad, shape, M[bad]);
}

void check_x0_values(const double* x0, std::int64_t length) {
  const std::int64_t bad = first_index_where(x0, length, is_non_finite);
  if (bad >= 0) throw_bad_x0(bad, x0[bad]);
}

bool plan_meets_stop_test(Solver solver, const double* row_sums, const double* col_sums, const double* a,
                          const double* b, int n, int m, double tol) {
  double squares = 0.0;
  for (int i = 0; i < n; ++i) squares += (row_sums[i] - a[i]) * (row_sums[i] - a[i]);
  if (solver == Solver::splr) {
    for (int j = 0; j + 1 < m; ++j) squares += (col_sums[j] - b[j]) * (col_sums[j] - b[j]);
  }
  return std::sqrt(squares) < tol;
}

SplrOptions read_splr_options(const py::kwargs& kwargs, const ProblemShape& shape) {
  SplrOptions options;
  // The clamps replace a value only when a strict comparison holds, so a NaN
  // passes through unchanged.
  if (kwargs.contains("density")) {
    options.density = kwargs["density"].cast<double>();
    if (options.density > 1.0) options.density = 1.0;
    if (options.density < 0.0) options.density = 0.0;
  } else {
    const double d = static_cast<double>(std::min(shape.n, shape.m));
    options.density = d > 10.0 ? 10.0 / d : 1.0;
  }
  if (kwargs.contains("shift")) {
    options.shift = kwargs["shift"].cast<double>();
    if (options.shift < 0.0) options.shift = 0.0;
  }
  if (kwargs.contains("sparsity_pattern_cycle")) {
    options.sparsity_pattern_cycle = kwargs["sparsity_pattern_cycle"].cast<int>();
  }
  if (kwargs.contains("candidate_sinkhorn_iter")) {
    options.candidate_sinkhorn_iter = kwargs["candidate_sinkhorn_iter"].cast<int>();
  }
  return options;
}

py::dict make_result(int niter, py::object plan, py::object dual) {
  py::dict result;
  result["niter"] = niter;
  result["plan"] = std::move(plan);
  result["dual"] = std::move(dual);
  return result;
}

void print_report(const std::string& label, int n, int m, double reg, double tol, int max_iter, int niter,
                  bool unconverged, const Masses& masses) {
  std::cout << label << " (CUDA implementation) completed" << std::endl;
  std::cout << "Input shape: [" << n << " x " << m << "]" << std::endl;
  std::cout << "Regularization parameter: " << reg << std::endl;
  std::cout << "Tolerance: " << tol << std::endl;
  std::cout << "Max iterations: " << max_iter << std::endl;
  std::cout << "Actual iterations: " << niter << std::endl;
  if (unconverged) std::cout << "Warning: Maximum iterations reached without convergence" << std::endl;
  if (masses.differ()) {
    std::cout << "Warning: a and b have different total masses (" << exact_number(masses.a) << " and "
              << exact_number(masses.b) << "): the column sums of the plan are b, its row sums cannot all be a"
              << std::endl;
  }
}

}  // namespace frontend

namespace {

using frontend::Solver;

// Whether the plan just returned passes its solver's stop test; one pass over
// it, made only for the report of a solve that used all its iterations.
bool host_plan_meets_stop_test(Solver solver, const double* P, const double* a, const double* b, int n, int m,
                               double tol) {
  std::vector<double> row_sums(static_cast<std::size_t>(n), 0.0);
  std::vector<double> col_sums(static_cast<std::size_t>(m), 0.0);
  for (int i = 0; i < n; ++i) {
    const double* row = P + static_cast<std::size_t>(i) * m;
    for (int j = 0; j < m; ++j) {
      row_sums[i] += row[j];
      col_sums[j] += row[j];
    }
  }
  return frontend::plan_meets_stop_test(solver, row_sums.data(), col_sums.data(), a, b, n, m, tol);
}

// The steps both NumPy front-ends share. The arrays arrive float64 but in
// their own layout, so that the shape and size checks run before anything
// is copied (a broadcast view of 2^31 elements is refused, not expanded);
// then they are made row-major contiguous, a copy only for other layouts.
py::dict solve(Solver solver, const StridedDoubleArray& M_in, const StridedDoubleArray& a_in,
               const StridedDoubleArray& b_in, double reg, double tol, int max_iter, int verbose,
               const py::kwargs& kwargs) {
  const frontend::ProblemShape shape = frontend::check_shapes(frontend::extents_of(M_in), frontend::extents_of(a_in),
                                                              frontend::extents_of(b_in), "array");
  std::vector<double> x0_storage;
  const double* x0 = frontend::read_x0(kwargs, shape, x0_storage);
  const frontend::SplrOptions options =
      solver == Solver::splr ? frontend::read_splr_options(kwargs, shape) : frontend::SplrOptions{};
  frontend::check_problem_size(shape, true);
  const DoubleArray M = DoubleArray::ensure(M_in);
  const DoubleArray a = DoubleArray::ensure(a_in);
  const DoubleArray b = DoubleArray::ensure(b_in);
  if (!M || !a || !b) throw py::error_already_set();
  const frontend::Masses masses = frontend::check_problem_values(solver, shape, reg, a.data(), b.data());
  frontend::check_costs(M.data(), shape);
  if (x0 != nullptr) frontend::check_x0_values(x0, static_cast<std::int64_t>(x0_storage.size()));

  const int n = shape.n;
  const int m = shape.m;
  py::array_t<double> P({shape.rows, shape.cols});
  py::array_t<double> dual(static_cast<py::ssize_t>(n) + m);
  int niter = 0;
  // Ctrl-C stops the solve between two iterations.
  const InterruptScope interrupt(check_python_signals);
  if (solver == Solver::bcd) {
    cuda_sinkhorn_bcd(M.data(), a.data(), b.data(), P.mutable_data(), reg, max_iter, tol, n, m, &niter, x0,
                      dual.mutable_data(), false, false);
  } else {
    cuda_sinkhorn_splr(M.data(), a.data(), b.data(), P.mutable_data(), reg, max_iter, tol, n, m, &niter,
                       options.density, options.shift, options.sparsity_pattern_cycle, options.candidate_sinkhorn_iter,
                       verbose, x0, dual.mutable_data(), false, false);
  }

  py::dict result = frontend::make_result(niter, P, dual);
  if (verbose > 0) {
    const bool unconverged =
        niter == max_iter && !host_plan_meets_stop_test(solver, P.data(), a.data(), b.data(), n, m, tol);
    frontend::print_report(solver == Solver::bcd ? "sinkhorn_bcd" : "sinkhorn_splr", n, m, reg, tol, max_iter, niter,
                           unconverged, masses);
  }
  return result;
}

}  // namespace

py::dict sinkhorn_bcd_numpy(const StridedDoubleArray& M, const StridedDoubleArray& a, const StridedDoubleArray& b,
                            double reg, double tol, int max_iter, int verbose, const py::kwargs& kwargs) {
  return solve(Solver::bcd, M, a, b, reg, tol, max_iter, verbose, kwargs);
}

py::dict sinkhorn_splr_numpy(const StridedDoubleArray& M, const StridedDoubleArray& a, const StridedDoubleArray& b,
                             double reg, double tol, int max_iter, int verbose, const py::kwargs& kwargs) {
  return solve(Solver::splr, M, a, b, reg, tol, max_iter, verbose, kwargs);
}

}  // namespace quelm
