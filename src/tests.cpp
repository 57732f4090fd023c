#include "tests.h"

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/problem_size_limits.h"
#include "api/python_interrupt.h"
#include "linsolve.h"
#include "sinkhorn_splr_kernel.h"

namespace py = pybind11;

namespace quelm {
namespace {

constexpr const char* kSparsifyDoc = "Test T computation and sparsification (CUDA implementation)";
constexpr const char* kCholeskyDoc = "Test sparse Cholesky solver using cuDSS (CUDA implementation)";

// Far more evaluations than any timing needs; 2^31 - 1 of them would run for
// months.
constexpr int kMaxRuns = 1000000;

// The solver reads colind and values at every position that rowptr names, so
// rowptr must run from 0 to nnz without going back, and every column must
// index the matrix on or below the diagonal (the triangle the solver reads).
void check_csr(const int* rowptr, const int* colind, int n, int nnz) {
  const auto fail = [](const std::string& what) { throw std::runtime_error("Invalid CSR matrix: " + what); };
  if (rowptr[0] != 0) fail("rowptr[0] must be 0, got " + std::to_string(rowptr[0]));
  if (rowptr[n] != nnz) {
    fail("rowptr[" + std::to_string(n) + "] (the last entry) must equal nnz = len(values) = " + std::to_string(nnz) +
         ", got " + std::to_string(rowptr[n]));
  }
  for (int r = 0; r < n; ++r) {
    if (rowptr[r + 1] < rowptr[r]) {
      fail("rowptr must be non-decreasing, but rowptr[" + std::to_string(r + 1) + "] = " +
           std::to_string(rowptr[r + 1]) + " < rowptr[" + std::to_string(r) + "] = " + std::to_string(rowptr[r]));
    }
  }
  std::vector<int> row_of_last_use(static_cast<std::size_t>(n), -1);  // finds a column given twice in a row
  for (int r = 0; r < n; ++r) {
    for (int t = rowptr[r]; t < rowptr[r + 1]; ++t) {
      const int c = colind[t];
      if (c < 0 || c >= n) {
        fail("colind[" + std::to_string(t) + "] = " + std::to_string(c) + " is outside [0, " + std::to_string(n) + ")");
      }
      if (c > r) {
        fail("colind[" + std::to_string(t) + "] = " + std::to_string(c) + " lies above the diagonal of row " +
             std::to_string(r) + "; give the lower triangle");
      }
      if (row_of_last_use[c] == r) {
        fail("column " + std::to_string(c) + " appears twice in row " + std::to_string(r));
      }
      row_of_last_use[c] = r;
    }
  }
}

// Indices arrive as 64-bit integers so that one outside the 32-bit range is
// refused instead of wrapping around to a valid-looking index.
std::vector<int> to_int32_indices(const IndexArray& indices, const char* name) {
  std::vector<int> narrow(static_cast<std::size_t>(indices.shape(0)));
  for (std::size_t t = 0; t < narrow.size(); ++t) {
    const std::int64_t v = indices.data()[t];
    if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) {
      throw std::runtime_error(std::string("Invalid CSR matrix: ") + name + "[" + std::to_string(t) +
                               "] = " + std::to_string(v) + " does not fit a 32-bit index");
    }
    narrow[t] = static_cast<int>(v);
  }
  return narrow;
}

}  // namespace

py::dict test_T_computation_sparsify(const DoubleArray& alpha, const DoubleArray& beta, const DoubleArray& M,
                                     const DoubleArray& a, const DoubleArray& b, double reg, double shift, int K,
                                     int nrun) {
  if (alpha.ndim() != 1 || beta.ndim() != 1 || a.ndim() != 1 || b.ndim() != 1) {
    throw std::runtime_error("alpha, beta, a, and b must be 1D arrays");
  }
  if (M.ndim() != 2) throw std::runtime_error("M must be a 2D array");
  // Lengths compared as given: a truncated one could match a wrong shape.
  const py::ssize_t rows = alpha.shape(0);
  const py::ssize_t cols = beta.shape(0);
  if (M.shape(0) != rows || M.shape(1) != cols) {
    throw std::runtime_error("Shape mismatch: M should be [n x m], where n=len(alpha) and m=len(beta)");
  }
  if (a.shape(0) != rows || b.shape(0) != cols) {
    throw std::runtime_error(
        "Shape mismatch: a should be [n], and b should be [m], where n=len(alpha) and m=len(beta)");
  }
  // Sizes whose 32-bit indices would overflow, empty inputs and nrun < 1 are
  // refused here, before any array or device memory is made for them.
  check_sparsify_problem(rows, cols, nrun);
  if (nrun > kMaxRuns) {
    throw std::runtime_error("nrun must be at most " + std::to_string(kMaxRuns) + " (got " + std::to_string(nrun) +
                             ")");
  }
  frontend::check_reg(reg);
  const int n = static_cast<int>(rows);
  const int m = static_cast<int>(cols);

  const int hsize = n + m - 1;
  const std::int64_t te = static_cast<std::int64_t>(n) * (m - 1);
  const int k_actual = sparsified_offdiagonal_count(K, n, m);
  const std::int64_t nnz = static_cast<std::int64_t>(hsize) + k_actual;
  if (const std::string violation = stored_hessian_violation(nnz); !violation.empty()) {
    throw std::runtime_error(violation);
  }

  py::array_t<double> Trowsums(n), Tcolsums(m), grad(hsize), Tvalues(te), val(nnz);
  py::array_t<std::int64_t> Tflatind(te);
  py::array_t<int> rowptr(hsize + 1), colind(nnz);
  double objfn = 0.0;
  double gnorm = 0.0;
  // One run per call, so that a Ctrl-C can stop a long series between runs:
  // the interpreter lock is held throughout, and only this loop can see a
  // pending signal. Every run evaluates the same point, so the last call's
  // results are those of the series.
  for (int run = 0; run < nrun; ++run) {
    if (run > 0) check_python_signals();
    T_computation_sparsify_host(1, alpha.data(), beta.data(), M.data(), a.data(), b.data(), reg, shift, n, m, k_actual,
                                Trowsums.mutable_data(), Tcolsums.mutable_data(), &objfn, grad.mutable_data(), &gnorm,
                                Tvalues.mutable_data(), Tflatind.mutable_data(), val.mutable_data(),
                                rowptr.mutable_data(), colind.mutable_data());
  }

  py::dict result;
  result["Trowsums"] = Trowsums;
  result["Tcolsums"] = Tcolsums;
  result["objfn"] = py::float_(objfn);
  result["grad"] = grad;
  result["gnorm"] = py::float_(gnorm);
  result["Tvalues"] = Tvalues;
  result["Tflatind"] = Tflatind;
  result["csr_val"] = val;
  result["csr_rowptr"] = rowptr;
  result["csr_colind"] = colind;
  result["K_actual"] = py::int_(k_actual);
  return result;
}

py::array_t<double> test_sparse_cholesky_solve(const DoubleArray& values, const IndexArray& colind_in,
                                               const IndexArray& rowptr_in, const DoubleArray& rhs) {
  if (values.ndim() != 1 || colind_in.ndim() != 1 || rowptr_in.ndim() != 1 || rhs.ndim() != 1) {
    throw std::runtime_error("All inputs must be 1D arrays");
  }
  const int nnz = static_cast<int>(values.shape(0));
  if (colind_in.shape(0) != nnz) throw std::runtime_error("values and colind must have the same length");
  const int n = static_cast<int>(rowptr_in.shape(0)) - 1;
  if (rhs.shape(0) != n) throw std::runtime_error("rhs length must equal matrix dimension (rowptr length - 1)");
  const std::vector<int> rowptr = to_int32_indices(rowptr_in, "rowptr");
  const std::vector<int> colind = to_int32_indices(colind_in, "colind");
  check_csr(rowptr.data(), colind.data(), n, nnz);

  py::array_t<double> x(n);
  // An empty system has the empty solution; the solver is not asked.
  if (n > 0) {
    sparse_cholesky_solve_host(values.data(), colind.data(), rowptr.data(), rhs.data(), x.mutable_data(), n, nnz);
  }
  return x;
}

void register_test_functions(py::module_& tests) {
  tests.def("test_T_computation_sparsify", &test_T_computation_sparsify, kSparsifyDoc, py::arg("alpha"),
            py::arg("beta"), py::arg("M"), py::arg("a"), py::arg("b"), py::arg("reg"), py::arg("shift"), py::arg("K"),
            py::arg("nrun") = 1);
  tests.def("test_sparse_cholesky_solve", &test_sparse_cholesky_solve, kCholeskyDoc, py::arg("values"),
            py::arg("colind"), py::arg("rowptr"), py::arg("rhs"));
}

}  // namespace quelm
