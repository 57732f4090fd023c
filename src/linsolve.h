// Sparse symmetric positive-definite solves A X = B over cuDSS, in double
// precision with 32-bit indices.
//
// A is given by the CSR arrays of its lower triangle (entries on and below
// the diagonal; 0-based; row i ends where row i + 1 starts). A block of k
// right-hand sides is an n x k column-major array with leading dimension n,
// and so is its solution. Nothing is copied: the descriptors point at the
// caller's device arrays, which must stay allocated, with the same shape, for
// as long as a phase may read them.
//
// Calling order: set_A, set_b, set_x; an analysis (analyze, or reorder then
// symfac); factorize; solve. For a later system with the same pattern (same
// rowptr and colind contents) but new values or right-hand sides, set the
// descriptors again and factorize and solve only: the analysis kept in
// `data` is reused. A new pattern needs a new analysis. The class does not
// check this order.
//
// Streams: all cuDSS work runs on `stream`, a blocking stream of the
// solver's own, and no method synchronises. The work that writes the matrix
// and the right-hand sides must be ordered before the phases on `stream` (a
// host wait, or an event that `stream` waits for: the analysis reads the
// pattern as soon as `stream` reaches it); work that uses the solution must
// be ordered after solve() on `stream`.
//
// Errors: a failing CUDA or cuDSS call throws DeviceError. Whether the
// factorization found the matrix positive definite is not queried: for a
// matrix that is not, the solution is whatever cuDSS returns.
#pragma once

#include "device/device_runtime.h"

namespace quelm {

class SparseCholeskySolver {
 public:
  cudaStream_t stream = nullptr;
  cudssHandle_t handle = nullptr;
  cudssConfig_t config = nullptr;
  cudssData_t data = nullptr;
  cudssMatrix_t A = nullptr;
  cudssMatrix_t b = nullptr;
  cudssMatrix_t x = nullptr;

  // Creates the handle, the configuration (default reordering), the solver
  // data and the stream, and binds the stream to the handle. If a step fails,
  // what was made is released before the error leaves.
  SparseCholeskySolver();
  // Releases every cuDSS object that exists, then the stream bound to them;
  // never throws.
  ~SparseCholeskySolver();
  SparseCholeskySolver(const SparseCholeskySolver&) = delete;
  SparseCholeskySolver& operator=(const SparseCholeskySolver&) = delete;

  // Each replaces the descriptor it sets (the old one is destroyed first).
  void set_A(double* values, int* colind, int* rowptr, int n, unsigned long nnz);
  void set_b(double* b, int nrows, int ncols);
  void set_x(double* x, int nrows, int ncols);

  void reorder();
  void symfac();
  // reorder() and symfac() in one call.
  void analyze();
  void factorize();
  // All right-hand-side columns in one call.
  void solve();

 private:
  void release() noexcept;
};

// One complete solve of A x = rhs for one right-hand side; all pointers are
// device pointers. Queues the work on a solver stream of its own and returns
// without synchronising: the solution is complete for any work ordered after
// that stream, for example a later cudaMemcpy on the legacy default stream.
void sparse_cholesky_solve(double* values, int* colind, int* rowptr, double* rhs, double* x, int n, int nnz);

// The same from host arrays: stages them in device memory, solves and copies
// the n solution entries into `x`. The device buffers are freed on every
// path. Throws std::invalid_argument for a negative n or nnz.
void sparse_cholesky_solve_host(const double* values, const int* colind, const int* rowptr, const double* rhs,
                                double* x, int n, int nnz);

}  // namespace quelm
