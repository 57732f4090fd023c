// NumPy front-ends: argument checks, keyword options, result dictionaries and
// the report. They do no device work themselves; the solver entry points copy
// host data to the device and back.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quelm {

// A row-major contiguous float64 array: other dtypes and sequences are cast,
// strided, transposed and negatively strided views are copied, float64
// C-contiguous arrays are used in place.
using DoubleArray = pybind11::array_t<double, pybind11::array::c_style | pybind11::array::forcecast>;
// A float64 array in any layout: the solvers' arguments, checked before they
// are made contiguous (DoubleArray::ensure).
using StridedDoubleArray = pybind11::array_t<double, pybind11::array::forcecast>;

pybind11::dict sinkhorn_bcd_numpy(const StridedDoubleArray& M, const StridedDoubleArray& a, const StridedDoubleArray& b,
                                  double reg, double tol, int max_iter, int verbose, const pybind11::kwargs& kwargs);

pybind11::dict sinkhorn_splr_numpy(const StridedDoubleArray& M, const StridedDoubleArray& a,
                                   const StridedDoubleArray& b, double reg, double tol, int max_iter, int verbose,
                                   const pybind11::kwargs& kwargs);

namespace frontend {

// Helpers shared by the NumPy and the PyTorch front-ends (both modules are
// built from this source), so that both check, read and report alike. They
// run in the order they are listed; `noun` ("array" or "tensor") names what
// the front-end takes in its messages.

enum class Solver { bcd, splr };

// What the checks see of an argument: its number of dimensions and its first
// two sizes (0 where it has fewer).
struct Extents {
  std::int64_t ndim;
  std::int64_t size0;
  std::int64_t size1;
};
Extents extents_of(const pybind11::array& array);

// n and m as 32-bit ints plus the shape checks; throws the fixed messages.
// The lengths are compared as given, so that a dimension of 2^32 or more is
// not mistaken for its truncation.
struct ProblemShape {
  std::int64_t rows;  // M's first size as given
  std::int64_t cols;  // M's second size as given
  int n;              // rows truncated to int
  int m;              // cols truncated to int
};
ProblemShape check_shapes(const Extents& M, const Extents& a, const Extents& b, const char* noun);

// Throws "x0 must be a 1D <noun> of length n + m" unless x0 has that extent;
// returns n + m.
int check_x0_extents(const Extents& x0, const ProblemShape& shape, const char* noun);

// Keyword x0 of the NumPy front-ends: null when absent, else its n + m values
// copied into `storage`.
const double* read_x0(const pybind11::kwargs& kwargs, const ProblemShape& shape, std::vector<double>& storage);

// Keyword options of sinkhorn_splr after their defaults and clamps; a value
// of the wrong type raises the binding layer's cast error.
struct SplrOptions {
  double density = 1.0;
  double shift = 0.001;
  int sparsity_pattern_cycle = 30;
  int candidate_sinkhorn_iter = 3;
};
SplrOptions read_splr_options(const pybind11::kwargs& kwargs, const ProblemShape& shape);

// The total weights of a and b.
struct Masses {
  double a;
  double b;
  // Whether they differ by more than rounding: a relative 1e-6. Weights
  // normalised in float32 miss an equal mass by up to about 1.2e-7 (n from
  // 10^3 to 10^7), and a uniform float32 vector misses 1 by more than 1e-8
  // for three lengths in four; a tighter bound would refuse most float32
  // problems, whose solves are as exact as their weights.
  bool differ() const;
};

// What no solver can handle, rejected before any device work. The size
// (an empty problem, n + m of 2^31 or more) and the device memory that the
// plan and, when `copies_costs`, M take are checked apart, before anything
// is converted or copied (a shortage raises std::invalid_argument); then the values,
// read from host memory: a reg that is not a finite positive number;
// negative, NaN or infinite weights; an a or b whose weights are all zero
// (there is no plan to find). Zero weights remove a row or column of the
// plan in sinkhorn_bcd; sinkhorn_splr's objective has no finite value with
// them, so it refuses them, and it refuses masses that differ, since its
// gradient leaves out the last column and would report a solve that misses
// that column's weight as converged. Returns the masses, which the
// sinkhorn_bcd report names when they differ.
void check_problem_size(const ProblemShape& shape, bool copies_costs);
void check_reg(double reg);
Masses check_problem_values(Solver solver, const ProblemShape& shape, double reg, const double* a, const double* b);

// The costs and the starting duals, on host memory, after the weights. A NaN
// or -inf cost and a non-finite start make every plan entry they reach NaN;
// +inf is a cost that forbids the pair. Each throws naming the first bad
// entry (the throw_* functions also serve front-ends that find it elsewhere).
void check_costs(const double* M, const ProblemShape& shape);
void check_x0_values(const double* x0, std::int64_t length);
[[noreturn]] void throw_bad_cost(std::int64_t flat_index, const ProblemShape& shape, double value);
[[noreturn]] void throw_bad_x0(std::int64_t index, double value);

// Whether a returned plan, given by its row and column sums, passes the stop
// test of the solver that made it: for sinkhorn_bcd the L2 error of the row
// sums, for sinkhorn_splr the L2 norm of its reduced gradient (every row and
// every column but the last), below tol. The report reads it when the solve
// used all its iterations, since the last one may have been the converging one.
bool plan_meets_stop_test(Solver solver, const double* row_sums, const double* col_sums, const double* a,
                          const double* b, int n, int m, double tol);

pybind11::dict make_result(int niter, pybind11::object plan, pybind11::object dual);

// The report printed after a solve when verbose > 0; `label` is the name on
// its first line. `unconverged` adds the warning that the iteration limit
// stopped the solve; masses that differ add a line naming them.
void print_report(const std::string& label, int n, int m, double reg, double tol, int max_iter, int niter,
                  bool unconverged, const Masses& masses);

}  // namespace frontend
}  // namespace quelm
