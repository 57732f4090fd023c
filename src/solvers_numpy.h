// NumPy front-ends: argument checks, keyword options, result dictionaries and
// the report. They do no device work themselves; the solver entry points copy
// host data to the device and back.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

namespace quelm {

// Every array argument is converted by the binding layer to a row-major
// contiguous float64 array: other dtypes and sequences are cast, strided,
// transposed and negatively strided views are copied, float64 C-contiguous
// arrays are used in place.
using DoubleArray = pybind11::array_t<double, pybind11::array::c_style | pybind11::array::forcecast>;

pybind11::dict sinkhorn_bcd_numpy(const DoubleArray& M, const DoubleArray& a, const DoubleArray& b, double reg,
                                  double tol, int max_iter, int verbose, const pybind11::kwargs& kwargs);

pybind11::dict sinkhorn_splr_numpy(const DoubleArray& M, const DoubleArray& a, const DoubleArray& b, double reg,
                                   double tol, int max_iter, int verbose, const pybind11::kwargs& kwargs);

namespace frontend {

// Checks shared by the front-ends, in the order they run.

// n and m as 32-bit ints plus the shape checks; throws the fixed messages.
struct ProblemShape {
  pybind11::ssize_t rows;  // M.shape[0] as given
  pybind11::ssize_t cols;  // M.shape[1] as given
  int n;                   // rows truncated to int
  int m;                   // cols truncated to int
};
ProblemShape check_shapes(const DoubleArray& M, const DoubleArray& a, const DoubleArray& b);

// Keyword x0: null when absent, else its n + m values copied into `storage`.
const double* read_x0(const pybind11::kwargs& kwargs, const ProblemShape& shape, std::vector<double>& storage);

// What no solver can handle, rejected before any device work: an empty
// problem, n * m or n + m of 2^31 or more (32-bit indices), a reg that is not
// a finite positive number, and negative, NaN or infinite weights.
void check_problem(const ProblemShape& shape, double reg, const double* a, const double* b);

// Keyword options of sinkhorn_splr after their defaults and clamps; a value
// of the wrong type raises the binding layer's cast error.
struct SplrOptions {
  double density = 1.0;
  double shift = 0.001;
  int sparsity_pattern_cycle = 30;
  int candidate_sinkhorn_iter = 3;
};
SplrOptions read_splr_options(const pybind11::kwargs& kwargs, const ProblemShape& shape);

pybind11::dict make_result(int niter, pybind11::object plan, pybind11::object dual);

// The report printed after a solve when verbose > 0.
void print_report(const std::string& solver, int n, int m, double reg, double tol, int max_iter, int niter);

}  // namespace frontend
}  // namespace quelm
