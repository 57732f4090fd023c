// The `tests` submodule of _backend_numpy: two internal operations of the
// SPLR solver on NumPy arrays, so that Python can check them against its own
// references. Both stage their inputs on the device through a host wrapper
// and return new arrays; neither releases the interpreter lock.
//
// Argument errors raise RuntimeError with fixed texts; device failures raise
// RuntimeError with the device error's text.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <cstdint>

#include "solvers_numpy.h"

namespace quelm {

// Index arrays, converted like DoubleArray (cast, contiguous copy of views)
// to 64-bit integers, which are range-checked before they become int32.
using IndexArray = pybind11::array_t<std::int64_t, pybind11::array::c_style | pybind11::array::forcecast>;

// Plan sums, objective, gradient and its norm at [alpha; beta], the stored
// plan entries with their Hessian keys, and the sparsified Hessian with K
// off-diagonal entries (K_actual = min(n (m - 1), max(K, 1))) in CSR form,
// after nrun evaluations. Returns a dict with the keys "Trowsums",
// "Tcolsums", "objfn", "grad", "gnorm", "Tvalues", "Tflatind", "csr_val",
// "csr_rowptr", "csr_colind", "K_actual", in that order. nrun runs from 1 to
// 10^6 and reg must be finite and positive; a Ctrl-C between two runs stops
// the series with KeyboardInterrupt.
pybind11::dict test_T_computation_sparsify(const DoubleArray& alpha, const DoubleArray& beta, const DoubleArray& M,
                                           const DoubleArray& a, const DoubleArray& b, double reg, double shift, int K,
                                           int nrun);

// Solves A x = rhs for the symmetric positive-definite A given by the CSR
// arrays of its lower triangle. The CSR arrays are validated first, since a
// bad index would read outside them.
pybind11::array_t<double> test_sparse_cholesky_solve(const DoubleArray& values, const IndexArray& colind,
                                                     const IndexArray& rowptr, const DoubleArray& rhs);

// Adds both functions, with their docstrings and argument names, to the
// submodule `tests` (created by the module definition).
void register_test_functions(pybind11::module_& tests);

}  // namespace quelm
