#include "solvers_numpy.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "solvers.h"

namespace py = pybind11;

namespace quelm {
namespace frontend {

Extents extents_of(const py::array& array) {
  const auto ndim = static_cast<std::int64_t>(array.ndim());
  return {ndim, ndim > 0 ? static_cast<std::int64_t>(array.shape(0)) : 0,
          ndim > 1 ? static_cast<std::int64_t>(array.shape(1)) : 0};
}

ProblemShape check_shapes(const Extents& M, const Extents& a, const Extents& b, const char* noun) {
  if (M.ndim != 2) throw std::runtime_error(std::string("M must be a 2D ") + noun);
  if (a.ndim != 1 || b.ndim != 1) throw std::runtime_error(std::string("a and b must be 1D ") + noun + "s");
  ProblemShape shape{M.size0, M.size1, static_cast<int>(M.size0), static_cast<int>(M.size1)};
  if (a.size0 != shape.n || b.size0 != shape.m) {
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

void check_problem_size(const ProblemShape& shape) {
  if (shape.rows == 0 || shape.cols == 0) {
    throw std::runtime_error("Empty problem: M is [" + std::to_string(shape.rows) + " x " +
                             std::to_string(shape.cols) + "], it needs at least one row and one column");
  }
  constexpr std::int64_t kLimit = std::int64_t{1} << 31;
  if (shape.rows >= kLimit || shape.cols >= kLimit || shape.rows > (kLimit - 1) / shape.cols ||
      shape.rows + shape.cols >= kLimit) {
    throw std::runtime_error("Problem too large: M is [" + std::to_string(shape.rows) + " x " +
                             std::to_string(shape.cols) + "], n * m and n + m must be below 2^31");
  }
}

void check_problem_values(const ProblemShape& shape, double reg, const double* a, const double* b,
                          bool zero_weights_allowed) {
  if (!(std::isfinite(reg) && reg > 0.0)) {
    throw std::runtime_error("reg must be a finite positive number, got " + std::to_string(reg));
  }
  const auto check_weights = [&](const double* w, int length, const char* name) {
    for (int i = 0; i < length; ++i) {
      if (!(w[i] >= 0.0) || std::isinf(w[i])) {
        throw std::runtime_error(std::string(name) + " must hold finite non-negative weights, got " +
                                 std::to_string(w[i]) + " at index " + std::to_string(i));
      }
      if (w[i] == 0.0 && !zero_weights_allowed) {
        throw std::runtime_error(std::string("sinkhorn_splr needs positive weights, but ") + name + "[" +
                                 std::to_string(i) +
                                 "] is 0 (its dual would be -inf and the objective NaN); drop that " +
                                 (name[0] == 'a' ? "row" : "column") + " or use sinkhorn_bcd");
      }
    }
  };
  check_weights(a, shape.n, "a");
  check_weights(b, shape.m, "b");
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

void print_report(const std::string& solver, int n, int m, double reg, double tol, int max_iter, int niter) {
  std::cout << solver << " (CUDA implementation) completed" << std::endl;
  std::cout << "Input shape: [" << n << " x " << m << "]" << std::endl;
  std::cout << "Regularization parameter: " << reg << std::endl;
  std::cout << "Tolerance: " << tol << std::endl;
  std::cout << "Max iterations: " << max_iter << std::endl;
  std::cout << "Actual iterations: " << niter << std::endl;
  if (niter == max_iter) std::cout << "Warning: Maximum iterations reached without convergence" << std::endl;
}

}  // namespace frontend

namespace {

enum class Solver { bcd, splr };

// The steps both NumPy front-ends share. The arrays arrive float64 but in
// their own layout, so that the shape and size checks run before anything
// is copied (a broadcast view of 2^31 elements is refused, not expanded);
// then they are made row-major contiguous, a copy only for other layouts.
py::dict solve(Solver solver, const StridedDoubleArray& M_in, const StridedDoubleArray& a_in,
               const StridedDoubleArray& b_in, double reg, double tol, int max_iter, int verbose,
               const py::kwargs& kwargs) {
  const frontend::ProblemShape shape = frontend::check_shapes(
      frontend::extents_of(M_in), frontend::extents_of(a_in), frontend::extents_of(b_in), "array");
  std::vector<double> x0_storage;
  const double* x0 = frontend::read_x0(kwargs, shape, x0_storage);
  const frontend::SplrOptions options =
      solver == Solver::splr ? frontend::read_splr_options(kwargs, shape) : frontend::SplrOptions{};
  frontend::check_problem_size(shape);
  const DoubleArray M = DoubleArray::ensure(M_in);
  const DoubleArray a = DoubleArray::ensure(a_in);
  const DoubleArray b = DoubleArray::ensure(b_in);
  if (!M || !a || !b) throw py::error_already_set();
  frontend::check_problem_values(shape, reg, a.data(), b.data(), solver == Solver::bcd);

  const int n = shape.n;
  const int m = shape.m;
  py::array_t<double> P({shape.rows, shape.cols});
  py::array_t<double> dual(static_cast<py::ssize_t>(n) + m);
  int niter = 0;
  if (solver == Solver::bcd) {
    cuda_sinkhorn_bcd(M.data(), a.data(), b.data(), P.mutable_data(), reg, max_iter, tol, n, m, &niter, x0,
                      dual.mutable_data(), false, false);
  } else {
    cuda_sinkhorn_splr(M.data(), a.data(), b.data(), P.mutable_data(), reg, max_iter, tol, n, m, &niter,
                       options.density, options.shift, options.sparsity_pattern_cycle,
                       options.candidate_sinkhorn_iter, verbose, x0, dual.mutable_data(), false, false);
  }

  py::dict result = frontend::make_result(niter, P, dual);
  if (verbose > 0) {
    frontend::print_report(solver == Solver::bcd ? "sinkhorn_bcd" : "sinkhorn_splr", n, m, reg, tol, max_iter, niter);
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
