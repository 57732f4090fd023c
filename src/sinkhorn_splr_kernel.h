// Device operations of the SPLR solver: the dual objective, its gradient and
// the plan sums in one pass over the cost matrix, the normalisation of a dual
// vector, and the sparsified Hessian in CSR form.
//
// Problem: M is n x m row-major (M_ij at i * m + j); x = [alpha; beta] has
// n + m entries and ab = [a; b]. The plan of x is
//   T_ij = exp(((alpha_i + beta_j) - M_ij) / reg)
// and the objective, minimised by the solver, is
//   f(x) = reg * sum_ij T_ij - sum_i a_i alpha_i - sum_j b_j beta_j.
// The solver holds beta_(m-1) at 0 and works on the first Hsize = n + m - 1
// entries ("reduced" vectors: gradient, Hessian). Te = n (m - 1).
//
// Tdata (n + m + Te doubles): Trowsums (n), Tcolsums (m), Tvalues (Te).
// Stored entry (i, j), j < m - 1, sits at p = i (m - 1) + j with
// Tvalues[p] = T_ij and Tflatind[p] = (n + j) Hsize + i, the row-major index
// of Hessian entry (row n + j, column i).
//
// Sparsified Hessian H (Hsize x Hsize, symmetric, lower triangle stored):
//   H[i][i] = Trowsums_i + shift,  H[n+j][n+j] = Tcolsums_j + shift,
//   H[n+j][i] = T_ij for the K_actual largest T_ij (i < n, j < m - 1),
// with K_actual = min(Te, max(K, 1)) and nnz = K_actual + Hsize. CSR arrays
// (0-based): rowptr (Hsize + 1), colind, val and Hflatind (nnz each,
// Hflatind = r Hsize + c, strictly increasing). Rows below n hold only their
// diagonal; row n + j holds its selected columns in increasing order, then
// its diagonal.
//
// Index widths: the Hessian keys (HessianKey) and every offset into M or the
// stored entries are 64-bit, since Hsize^2 and n m pass 2^31 long before a
// device fills up. The CSR arrays handed to the sparse Cholesky solver keep
// 32-bit indices, which holds while nnz < 2^31 (kMaxStoredHessianEntries);
// n >= 1, m >= 1, n + m < 2^31 and that bound are preconditions of every
// call here, and check_sparsify_problem tells them apart for callers that
// take sizes from outside.
//
// Errors: failing runtime calls and launches throw DeviceError, the
// device-algorithm library throws its own std::runtime_error. Nothing here
// keeps state between calls or locks: concurrent calls need their own
// buffers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quelm {

// Row-major index r Hsize + c of Hessian entry (r, c): up to Hsize^2 - 1.
using HessianKey = std::int64_t;

// ---------------------------------------------------------------------------
// Sizes and the host-array wrapper of the test entry point (plain C++)
// ---------------------------------------------------------------------------

// min(Te, max(K, 1)): the number of off-diagonal entries kept for a request K
// (0 when m = 1).
int sparsified_offdiagonal_count(int K, int n, int m);

// Throws std::runtime_error, with a message that names the limit, unless
// n >= 1, m >= 1, n + m < 2^31 and nrun >= 1.
void check_sparsify_problem(std::int64_t n, std::int64_t m, int nrun);

// Runs the evaluation (store_T and compute_gnorm set) and the rebuild nrun
// times from host arrays, then the CSR conversion once, and copies the
// results back; objfn and gnorm are those of the last run. The dual vector
// [alpha; beta] is used as given (no shift_gamma). Inputs: alpha (n), beta
// (m), M (n m), a (n), b (m); outputs: Trowsums (n), Tcolsums (m), objfn,
// grad (Hsize), gnorm, Tvalues (Te), Tflatind (Te), val (nnz), rowptr
// (Hsize + 1), colind (nnz), where nnz counts K_actual (the same rule
// applied to K; applying it twice changes nothing). Checks its sizes
// (check_sparsify_problem) before any device work; every device resource is
// released on every path.
void T_computation_sparsify_host(int nrun, const double* alpha, const double* beta, const double* M, const double* a,
                                 const double* b, double reg, double shift, int n, int m, int K, double* Trowsums,
                                 double* Tcolsums, double* objfn, double* grad, double* gnorm, double* Tvalues,
                                 HessianKey* Tflatind, double* val, int* rowptr, int* colind);

}  // namespace quelm

// The rest needs the device types. A source compiled by the host compiler in
// the cuda build (the Python front-ends) has neither the CUDA language nor
// the host device layer, and sees the plain declarations above only.
#if defined(__CUDACC__) || !defined(QUELM_DEVICE_CUDA)

#include "device/device_runtime.h"
#include "device/device_scratch.h"

namespace quelm {

// The partials of a plan pass (launch_plan_sums_finished_by) on a grid of
// gx x gy blocks, which the gradient pass finishes first, or null partials
// when the pass's sums are complete.
struct PlanSumsToFinish {
  const double* partials;
  unsigned gx;
  unsigned gy;
};

// ---------------------------------------------------------------------------
// Kernels (launched by the functions below only)
// ---------------------------------------------------------------------------

// Plan entries on the fly, their row and column sums (each block's values
// into `partials`, or with partials null added atomically into cleared
// arrays) and, with store_T, Tvalues and Tflatind. Blocks of 32 x 8: a warp
// covers 32 columns of one row at a time.
__global__ void __launch_bounds__(1024)
    plan_sums_kernel(const double* alpha, const double* beta, const double* M, double reg, int n, int m, bool store_T,
                     double* Trowsums, double* Tcolsums, double* Tvalues, HessianKey* Tflatind, double* partials);
// The row and column sums (and with total, the sum of the block values) from
// the partials of a pass on a gx x gy grid, each added in block order.
__global__ void finish_plan_sums_kernel(const double* partials, unsigned gx, unsigned gy, int n, int m,
                                        double* Trowsums, double* Tcolsums, double* total);
// The plan's sums from the pass's partials (with `plan`'s partials), then
// the gradient of the reduced variable, and per block: reg * (its row sums) -
// (its part of ab . x) into partial_obj, and (with compute_gnorm) its part of
// |grad|^2 into partial_gnorm.
__global__ void objective_gradient_kernel(PlanSumsToFinish plan, const double* ab, const double* x, double* Trowsums,
                                          double* Tcolsums, double reg, int n, int m, bool compute_gnorm, double* grad,
                                          double* partial_obj, double* partial_gnorm);
// gamma[k] += c for k < n, -= c for n <= k < n + m - 1, c = gamma[n + m - 1].
__global__ void shift_gamma_kernel(double* gamma, int n, int m);
// The Hsize diagonal entries (values with shift, flat indices k (Hsize + 1)).
__global__ void write_diagonal_kernel(const double* Trowsums, const double* Tcolsums, double shift, int n, int m,
                                      double* val, HessianKey* Hflatind);
// colind from the flat indices, and the entry count of every row.
__global__ void extract_columns_and_count_kernel(const HessianKey* Hflatind, int* colind, int* rowcounts, int nnz,
                                                 int Hsize);
// Values of the kept pattern at the current dual vector.
__global__ void recompute_nonzero_values_kernel(const HessianKey* Hflatind, const double* Trowsums,
                                                const double* Tcolsums, const double* alpha, const double* beta,
                                                const double* M, double reg, double shift, int n, int m, int K_actual,
                                                double* val);

// ---------------------------------------------------------------------------
// Objective, gradient and plan sums
// ---------------------------------------------------------------------------

// One evaluation at x: always writes Trowsums and Tcolsums (in Tdata), grad
// (Hsize entries) and objfn; with store_T also Tvalues and Tflatind (else
// they keep their contents); with compute_gnorm also gnorm = |grad| (else it
// is left alone). Per-block partials go to host_partials (host address of
// mapped pinned storage of reduction_slots(kEvaluationSums) doubles: the
// objective's area, then the squared gradient's) and are added on the host
// in block order, so objfn and gnorm are deterministic given the sums. The
// row and column sums are too, unless the scratch installed for `stream`
// (DeviceScratch::deterministic) asks for atomic additions, whose last bits
// may vary per run. Blocks the calling thread until `stream` has drained.
constexpr unsigned kEvaluationSums = 2;
void launch_T_objfn_grad(const double* x, const double* M, const double* ab, double reg, int n, int m, bool store_T,
                         bool compute_gnorm, double* grad, double& objfn, double& gnorm, double* Tdata,
                         HessianKey* Tflatind, double* host_partials, cudaStream_t stream);

// Queues plan_sums_kernel on `grid` (nothing when grid.x is 0); `partials`
// null: the atomic form.
void queue_plan_sums_kernel(const double* x, const double* M, double reg, int n, int m, bool store_T, double* Tdata,
                            HessianKey* Tflatind, double* partials, dim3 grid, cudaStream_t stream);

// Doubles of the partials of a pass built on plan_sums_pass on `grid`.
std::size_t plan_sum_partial_slots(dim3 grid, int n, int m);

// Queues finish_plan_sums_kernel on `stream` for a pass on `grid`.
void finish_plan_sums(const double* partials, dim3 grid, int n, int m, double* Trowsums, double* Tcolsums,
                      double* total, cudaStream_t stream);

// The grid of 32 x 8 blocks of a pass over M built on plan_sums_pass
// (splr_plan_pass.h); x = 0 when n or m is 0.
dim3 plan_pass_grid(int n, int m);

// The plan pass over M at x = [alpha; beta] (plan_sums_kernel on its grid of
// 32 x 8 blocks): the row and column sums into Tdata[0, n + m), and with
// store_T Tvalues and Tflatind. The full evaluation and the line-search trial
// share it, so that both see the same plan entries at the same point. The
// sums are left to the gradient pass that reads them, which `finish(plan)`
// queues on `stream` once the pass is queued, while its partials are leased.
// Deterministic form (the default): the blocks' values go to partials leased
// from the scratch of `stream` (ScratchForCall), which the gradient pass adds
// in block order (finish_plan_sums_item) before it reads the sums. Atomic
// form (the installed scratch is not deterministic): null partials, the
// blocks add into the sums, which the caller has cleared. No wait.
template <class Finish>
void launch_plan_sums_finished_by(const double* x, const double* M, double reg, int n, int m, bool store_T,
                                  double* Tdata, HessianKey* Tflatind, cudaStream_t stream, Finish&& finish) {
  const dim3 grid = plan_pass_grid(n, m);
  // The partials are leased in stream order: the next pass on the stream
  // may take the same memory once the finishing kernel is queued.
  const ScratchForCall scratch(stream);
  const bool ordered = grid.x != 0 && scratch.get().deterministic();
  const ScratchLease<double> partials(scratch.get(), ordered ? plan_sum_partial_slots(grid, n, m) : 0);
  double* slots = ordered ? partials.data() : nullptr;
  queue_plan_sums_kernel(x, M, reg, n, m, store_T, Tdata, Tflatind, slots, grid, stream);
  finish(PlanSumsToFinish{slots, grid.x, grid.y});
}

// Adds the last entry of gamma (n + m doubles) to every alpha_i, subtracts it
// from every other beta_j and sets it to exactly 0: the plan is unchanged up
// to rounding. Queued on `stream`, no wait.
void shift_gamma(double* gamma, int n, int m, cudaStream_t stream);

// ---------------------------------------------------------------------------
// Sparsified Hessian
// ---------------------------------------------------------------------------

// Builds (reuse_pattern false) or refreshes (true) the CSR matrix.
//  - Rebuild: needs Tvalues and Tflatind from a launch_T_objfn_grad with
//    store_T at the current x, with no launch_sphess since. Selects the
//    K_actual largest T_ij (ties: the lowest position p), adds the diagonal
//    and sorts into CSR order. Deterministic given Tdata.
//  - Reuse: needs a rebuild with the same n, m and K before it, Hflatind,
//    colind and rowptr unchanged since, and Trowsums/Tcolsums from a
//    launch_T_objfn_grad at the current x. Recomputes every value from x and
//    M (reg is used here only) in one launch; an off-diagonal value is bit
//    for bit the T_ij that launch_T_objfn_grad computes at the same x.
//    colind and rowptr are left alone.
// rowcounts (Hsize ints) is the rebuild's work space for the CSR conversion.
// Work is ordered on `stream`; a rebuild returns after the stream has
// drained, a reuse may return with its launch still queued.
void launch_sphess(const double* x, const double* M, const double* Tdata, const HessianKey* Tflatind, double reg,
                   double shift, int n, int m, int K, double* val, HessianKey* Hflatind, int* colind, int* rowptr,
                   int* rowcounts, bool reuse_pattern, cudaStream_t stream);

// The rebuild: fills val and Hflatind with all nnz entries in CSR order.
// Returns after `stream` has drained.
void launch_H_sparsification(const double* Tvalues, const HessianKey* Tflatind, const double* Trowsums,
                             const double* Tcolsums, int n, int m, int K, double shift, double* val,
                             HessianKey* Hflatind, cudaStream_t stream);

// The Hsize diagonal entries (write_diagonal_kernel) into val and Hflatind,
// which point at the slots after the off-diagonal ones. Queued on `stream`,
// no wait.
void launch_hessian_diagonal(const double* Trowsums, const double* Tcolsums, double shift, int n, int m, double* val,
                             HessianKey* Hflatind, cudaStream_t stream);

// colind and rowptr from Hflatind. K is the off-diagonal count (K_actual,
// used as given); rowcounts is a work space of Hsize ints. Queued on
// `stream`; may return before the work is done.
void launch_csr_conversion(const HessianKey* Hflatind, int* colind, int* rowptr, int* rowcounts, int K, int n, int m,
                           cudaStream_t stream);

}  // namespace quelm

#endif  // defined(__CUDACC__) || !defined(QUELM_DEVICE_CUDA)
