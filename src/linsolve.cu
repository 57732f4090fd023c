#include "linsolve.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

#include "api/problem_size_limits.h"
#include "device/device_buffer.h"
#include "device/device_check.h"

namespace quelm {

SparseCholeskySolver::SparseCholeskySolver() {
  try {
    CUDSS_CHECK(cudssCreate(&handle));
    CUDSS_CHECK(cudssConfigCreate(&config));
    int reordering = CUDSS_REORDERING_ALG_DEFAULT;
    CUDSS_CHECK(cudssConfigSet(config, CUDSS_CONFIG_REORDERING_ALG, &reordering, sizeof(int)));
    CUDSS_CHECK(cudssDataCreate(handle, &data));
    CUDA_CHECK(cudaStreamCreate(&stream));
    CUDSS_CHECK(cudssSetStream(handle, stream));
  } catch (...) {
    release();
    throw;
  }
}

SparseCholeskySolver::~SparseCholeskySolver() { release(); }

// The destructor's order, each object only if it exists. The stream goes
// last: cuDSS may free its memory on the stream bound to the handle. Statuses
// are ignored: a release that fails while an error is on its way out must not
// replace that error, and there is nothing better to do with it here.
void SparseCholeskySolver::release() noexcept {
  if (A != nullptr) (void)cudssMatrixDestroy(std::exchange(A, nullptr));
  if (x != nullptr) (void)cudssMatrixDestroy(std::exchange(x, nullptr));
  if (b != nullptr) (void)cudssMatrixDestroy(std::exchange(b, nullptr));
  if (data != nullptr) (void)cudssDataDestroy(handle, std::exchange(data, nullptr));
  if (config != nullptr) (void)cudssConfigDestroy(std::exchange(config, nullptr));
  if (handle != nullptr) (void)cudssDestroy(std::exchange(handle, nullptr));
  if (stream != nullptr) (void)cudaStreamDestroy(std::exchange(stream, nullptr));
}

// In the set_ methods the member is cleared before the old descriptor is
// destroyed, so that a failure leaves no dangling descriptor behind.
void SparseCholeskySolver::set_A(double* values, int* colind, int* rowptr, int n, unsigned long nnz) {
  // 32-bit row offsets and column indices alike, which hold while nnz < 2^31
  // (the solvers keep their patterns within that). A negative count passed
  // through the unsigned parameter reads as negative again and is cuDSS's to
  // refuse.
  if (const std::string violation = stored_hessian_violation(static_cast<std::int64_t>(nnz)); !violation.empty()) {
    throw std::invalid_argument(violation);
  }
  if (A != nullptr) CUDSS_CHECK(cudssMatrixDestroy(std::exchange(A, nullptr)));
  CUDSS_CHECK(cudssMatrixCreateCsr(&A, n, n, static_cast<std::int64_t>(nnz), rowptr, nullptr, colind, values,
                                   CUDA_R_32I, CUDA_R_32I, CUDA_R_64F, CUDSS_MTYPE_SPD, CUDSS_MVIEW_LOWER,
                                   CUDSS_BASE_ZERO));
}

void SparseCholeskySolver::set_b(double* values, int nrows, int ncols) {
  if (b != nullptr) CUDSS_CHECK(cudssMatrixDestroy(std::exchange(b, nullptr)));
  CUDSS_CHECK(cudssMatrixCreateDn(&b, nrows, ncols, nrows, values, CUDA_R_64F, CUDSS_LAYOUT_COL_MAJOR));
}

void SparseCholeskySolver::set_x(double* values, int nrows, int ncols) {
  if (x != nullptr) CUDSS_CHECK(cudssMatrixDestroy(std::exchange(x, nullptr)));
  CUDSS_CHECK(cudssMatrixCreateDn(&x, nrows, ncols, nrows, values, CUDA_R_64F, CUDSS_LAYOUT_COL_MAJOR));
}

void SparseCholeskySolver::reorder() {
  CUDSS_CHECK(cudssExecute(handle, CUDSS_PHASE_REORDERING, config, data, A, x, b));
}

void SparseCholeskySolver::symfac() {
  CUDSS_CHECK(cudssExecute(handle, CUDSS_PHASE_SYMBOLIC_FACTORIZATION, config, data, A, x, b));
}

void SparseCholeskySolver::analyze() { CUDSS_CHECK(cudssExecute(handle, CUDSS_PHASE_ANALYSIS, config, data, A, x, b)); }

void SparseCholeskySolver::factorize() {
  CUDSS_CHECK(cudssExecute(handle, CUDSS_PHASE_FACTORIZATION, config, data, A, x, b));
}

void SparseCholeskySolver::solve() { CUDSS_CHECK(cudssExecute(handle, CUDSS_PHASE_SOLVE, config, data, A, x, b)); }

void sparse_cholesky_solve(double* values, int* colind, int* rowptr, double* rhs, double* x, int n, int nnz) {
  // An empty system has its (empty) solution already; cuDSS is not asked to
  // describe a 0 x 0 matrix.
  if (n == 0) return;
  SparseCholeskySolver solver;
  // A negative nnz keeps its sign through the unsigned parameter and reaches
  // cuDSS as the negative count it is.
  solver.set_A(values, colind, rowptr, n, static_cast<unsigned long>(nnz));
  solver.set_b(rhs, n, 1);
  solver.set_x(x, n, 1);
  solver.analyze();
  solver.factorize();
  solver.solve();
}

void sparse_cholesky_solve_host(const double* values, const int* colind, const int* rowptr, const double* rhs,
                                double* x, int n, int nnz) {
  // Sizes become allocation counts below: a negative one must not turn into
  // a huge request.
  if (n < 0 || nnz < 0) throw std::invalid_argument("sparse_cholesky_solve_host: n and nnz must be non-negative");
  const auto un = static_cast<std::size_t>(n);
  const auto unnz = static_cast<std::size_t>(nnz);
  // Stream-ordered on the legacy default stream, where the copies run; the
  // solver's blocking stream is ordered with it both ways.
  const cudaStream_t stream = cudaStreamLegacy;
  DeviceBuffer<double> d_values(unnz, stream);
  DeviceBuffer<double> d_rhs(un, stream);
  DeviceBuffer<double> d_x(un, stream);
  DeviceBuffer<int> d_colind(unnz, stream);
  DeviceBuffer<int> d_rowptr(un + 1, stream);
  CUDA_CHECK(cudaMemcpy(d_values.data(), values, unnz * sizeof(double), cudaMemcpyHostToDevice));
  CUDA_CHECK(cudaMemcpy(d_rhs.data(), rhs, un * sizeof(double), cudaMemcpyHostToDevice));
  CUDA_CHECK(cudaMemcpy(d_colind.data(), colind, unnz * sizeof(int), cudaMemcpyHostToDevice));
  CUDA_CHECK(cudaMemcpy(d_rowptr.data(), rowptr, (un + 1) * sizeof(int), cudaMemcpyHostToDevice));
  sparse_cholesky_solve(d_values.data(), d_colind.data(), d_rowptr.data(), d_rhs.data(), d_x.data(), n, nnz);
  // The solver's stream is a blocking stream, so this copy on the legacy
  // default stream waits for the solve.
  CUDA_CHECK(cudaMemcpy(x, d_x.data(), un * sizeof(double), cudaMemcpyDeviceToHost));
}

}  // namespace quelm
