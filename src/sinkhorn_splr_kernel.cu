#include "sinkhorn_splr_kernel.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <string>

#include "api/problem_size_limits.h"
#include "device/block_budget.h"
#include "device/block_reduce.h"
#include "device/device_algorithms.h"
#include "device/device_buffer.h"
#include "device/device_check.h"
#include "device/device_reduction.h"
#include "device/device_scratch.h"
#include "splr/splr_gradient_pass.h"
#include "splr/splr_plan_pass.h"

namespace quelm {

using splr_detail::kPlanTileX;
using splr_detail::kPlanTileY;
using splr_detail::objective_gradient_pass;
using splr_detail::plan_entry;
using splr_detail::plan_sums_pass;

namespace {

// Blocks of device::kVectorBlock threads for `items` entries, one entry per thread
// up to `cap` blocks; 0 when there is nothing to do.
unsigned capped_blocks(long long items, unsigned cap) {
  if (items <= 0) return 0;
  return static_cast<unsigned>(std::min<long long>((items + device::kVectorBlock - 1) / device::kVectorBlock, cap));
}

template <class T>
void copy_to_device(T* device, const T* host, std::size_t count) {
  if (count > 0) CUDA_CHECK(cudaMemcpy(device, host, count * sizeof(T), cudaMemcpyHostToDevice));
}

template <class T>
void copy_to_host(T* host, const T* device, std::size_t count) {
  if (count > 0) CUDA_CHECK(cudaMemcpy(host, device, count * sizeof(T), cudaMemcpyDeviceToHost));
}

}  // namespace

// ---------------------------------------------------------------------------
// Kernels
// ---------------------------------------------------------------------------

__global__ void __launch_bounds__(1024)
    plan_sums_kernel(const double* alpha, const double* beta, const double* M, double reg, int n, int m, bool store_T,
                     double* Trowsums, double* Tcolsums, double* Tvalues, HessianKey* Tflatind, double* partials) {
  plan_sums_pass(alpha, beta, M, reg, n, m, store_T, Trowsums, Tcolsums, Tvalues, Tflatind, partials);
}

__global__ void finish_plan_sums_kernel(const double* partials, unsigned gx, unsigned gy, int n, int m,
                                        double* Trowsums, double* Tcolsums, double* total) {
  const long long items = static_cast<long long>(n) + m + (total != nullptr ? 1 : 0);
  for (long long k = device::grid_start(); k < items; k += device::grid_stride())
    splr_detail::finish_plan_sums_item(partials, gx, gy, n, m, k, Trowsums, Tcolsums, total);
}

__global__ void objective_gradient_kernel(PlanSumsToFinish plan, const double* ab, const double* x, double* Trowsums,
                                          double* Tcolsums, double reg, int n, int m, bool compute_gnorm, double* grad,
                                          double* partial_obj, double* partial_gnorm) {
  const auto square = [](double squares, unsigned, double g) { return fma(g, g, squares); };
  objective_gradient_pass(plan, ab, x, Trowsums, Tcolsums, reg, n, m, grad, partial_obj, compute_gnorm, square,
                          partial_gnorm);
}

__global__ void shift_gamma_kernel(double* gamma, int n, int m) {
  const unsigned last = static_cast<unsigned>(n + m - 1);
  const unsigned rows = static_cast<unsigned>(n);
  const double c = gamma[last];
  for (unsigned k = device::grid_start(); k < last; k += device::grid_stride()) gamma[k] += k < rows ? c : -c;
}

__global__ void write_diagonal_kernel(const double* Trowsums, const double* Tcolsums, double shift, int n, int m,
                                      double* val, HessianKey* Hflatind) {
  const unsigned hsize = static_cast<unsigned>(n + m - 1);
  const unsigned rows = static_cast<unsigned>(n);
  for (unsigned k = device::grid_start(); k < hsize; k += device::grid_stride()) {
    val[k] = (k < rows ? Trowsums[k] : Tcolsums[k - rows]) + shift;
    Hflatind[k] = static_cast<HessianKey>(k) * (hsize + 1);
  }
}

// nnz < 2^31 and every key below Hsize^2, so row and column fit an int.
__global__ void extract_columns_and_count_kernel(const HessianKey* Hflatind, int* colind, int* rowcounts, int nnz,
                                                 int Hsize) {
  for (unsigned t = device::grid_start(); t < static_cast<unsigned>(nnz); t += device::grid_stride()) {
    const HessianKey flat = Hflatind[t];
    const int r = static_cast<int>(flat / Hsize);
    colind[t] = static_cast<int>(flat - static_cast<HessianKey>(r) * Hsize);
    atomicAdd(&rowcounts[r], 1);
  }
}

__global__ void recompute_nonzero_values_kernel(const HessianKey* Hflatind, const double* Trowsums,
                                                const double* Tcolsums, const double* alpha, const double* beta,
                                                const double* M, double reg, double shift, int n, int m, int K_actual,
                                                double* val) {
  const int hsize = n + m - 1;
  const unsigned nnz = static_cast<unsigned>(K_actual + hsize);
  for (unsigned t = device::grid_start(); t < nnz; t += device::grid_stride()) {
    const HessianKey flat = Hflatind[t];
    const int r = static_cast<int>(flat / hsize);
    const int c = static_cast<int>(flat - static_cast<HessianKey>(r) * hsize);
    // The layout decides the case: rows below n hold only their diagonal,
    // and the one entry of a lower row at a column >= n is its diagonal.
    if (r < n) {
      val[t] = Trowsums[r] + shift;
    } else if (c >= n) {
      val[t] = Tcolsums[c - n] + shift;
    } else {
      const int j = r - n;
      val[t] = plan_entry(alpha[c], beta[j], M[static_cast<std::int64_t>(c) * m + j], reg);
    }
  }
}

// ---------------------------------------------------------------------------
// Objective, gradient and plan sums
// ---------------------------------------------------------------------------

dim3 plan_pass_grid(int n, int m) {
  const unsigned column_blocks = (static_cast<unsigned>(m) + kPlanTileX - 1) / kPlanTileX;
  const unsigned row_blocks = (static_cast<unsigned>(n) + kPlanTileY - 1) / kPlanTileY;
  if (column_blocks == 0 || row_blocks == 0) return dim3(0, 0);
  // Rows beyond the budget's share are covered by the pass's grid-stride loop.
  return dim3(column_blocks, std::min(row_blocks, std::max(1u, block_budget() / column_blocks)));
}

std::size_t plan_sum_partial_slots(dim3 grid, int n, int m) {
  return splr_detail::PlanSumPartials::slots(grid.x, grid.y, n, m);
}

void finish_plan_sums(const double* partials, dim3 grid, int n, int m, double* Trowsums, double* Tcolsums,
                      double* total, cudaStream_t stream) {
  const long long items = static_cast<long long>(n) + m + (total != nullptr ? 1 : 0);
  device::launch_on_vector_grid(finish_plan_sums_kernel, static_cast<int>(items), stream, partials, grid.x, grid.y, n,
                                m, Trowsums, Tcolsums, total);
}

void queue_plan_sums_kernel(const double* x, const double* M, double reg, int n, int m, bool store_T, double* Tdata,
                            HessianKey* Tflatind, double* partials, dim3 grid, cudaStream_t stream) {
  if (grid.x == 0) return;
  launch(plan_sums_kernel, grid, dim3(kPlanTileX, kPlanTileY), 0, stream, x, x + n, M, reg, n, m, store_T, Tdata,
         Tdata + n, Tdata + n + m, Tflatind, partials);
  CUDA_CHECK_LAUNCH();
}

void launch_T_objfn_grad(const double* x, const double* M, const double* ab, double reg, int n, int m, bool store_T,
                         bool compute_gnorm, double* grad, double& objfn, double& gnorm, double* Tdata,
                         HessianKey* Tflatind, double* host_partials, cudaStream_t stream) {
  const unsigned total = static_cast<unsigned>(n + m);
  CUDA_CHECK(cudaMemsetAsync(Tdata, 0, total * sizeof(double), stream));
  double* partials = mapped_device_address(host_partials);
  unsigned blocks = 0;
  launch_plan_sums_finished_by(x, M, reg, n, m, store_T, Tdata, Tflatind, stream, [&](const PlanSumsToFinish& plan) {
    blocks = device::launch_on_vector_grid(objective_gradient_kernel, n + m, stream, plan, ab, x, Tdata, Tdata + n, reg,
                                           n, m, compute_gnorm, grad, partials, partials + reduction_slots(1));
  });
  const std::array<double, kEvaluationSums> totals = wait_for_totals<kEvaluationSums>(host_partials, blocks, stream);
  objfn = totals[0];
  if (compute_gnorm) gnorm = std::sqrt(totals[1]);
}

void shift_gamma(double* gamma, int n, int m, cudaStream_t stream) {
  const long long total = static_cast<long long>(n) + m;
  if (total <= 0) return;
  device::launch_on_vector_grid(shift_gamma_kernel, static_cast<int>(total - 1), stream, gamma, n, m);
  // Exactly 0, whatever rounding would have left.
  CUDA_CHECK(cudaMemsetAsync(gamma + (total - 1), 0, sizeof(double), stream));
}

// ---------------------------------------------------------------------------
// Sparsified Hessian
// ---------------------------------------------------------------------------

int sparsified_offdiagonal_count(int K, int n, int m) {
  const long long te = static_cast<long long>(n) * (static_cast<long long>(m) - 1);
  if (te <= 0) return 0;
  return static_cast<int>(std::min<long long>(te, std::max(K, 1)));
}

void launch_hessian_diagonal(const double* Trowsums, const double* Tcolsums, double shift, int n, int m, double* val,
                             HessianKey* Hflatind, cudaStream_t stream) {
  const int hsize = n + m - 1;
  if (hsize <= 0) return;
  const unsigned blocks = (static_cast<unsigned>(hsize) + device::kVectorBlock - 1) / device::kVectorBlock;
  launch(write_diagonal_kernel, dim3(blocks), dim3(device::kVectorBlock), 0, stream, Trowsums, Tcolsums, shift, n, m,
         val, Hflatind);
  CUDA_CHECK_LAUNCH();
}

void launch_H_sparsification(const double* Tvalues, const HessianKey* Tflatind, const double* Trowsums,
                             const double* Tcolsums, int n, int m, int K, double shift, double* val,
                             HessianKey* Hflatind, cudaStream_t stream) {
  const int k_actual = sparsified_offdiagonal_count(K, n, m);
  const std::int64_t te = static_cast<std::int64_t>(n) * (m - 1);
  const int hsize = n + m - 1;
  // The kept entries come out in increasing position; the sort below puts
  // them in CSR order.
  top_k_pairs(Tvalues, Tflatind, val, Hflatind, te, k_actual, stream);
  launch_hessian_diagonal(Trowsums, Tcolsums, shift, n, m, val + k_actual, Hflatind + k_actual, stream);
  // Off-diagonal keys have c < n <= r and diagonal ones c = r: all distinct,
  // so the order is fully determined.
  sort_pairs_by_key(Hflatind, val, k_actual + hsize, stream);
}

void launch_csr_conversion(const HessianKey* Hflatind, int* colind, int* rowptr, int* rowcounts, int K, int n, int m,
                           cudaStream_t stream) {
  const int hsize = n + m - 1;
  if (hsize <= 0) return;
  const int nnz = K + hsize;
  CUDA_CHECK(cudaMemsetAsync(rowcounts, 0, static_cast<std::size_t>(hsize) * sizeof(int), stream));
  const unsigned blocks = capped_blocks(nnz, block_budget());
  if (blocks > 0) {
    launch(extract_columns_and_count_kernel, dim3(blocks), dim3(device::kVectorBlock), 0, stream, Hflatind, colind,
           rowcounts, nnz, hsize);
    CUDA_CHECK_LAUNCH();
  }
  CUDA_CHECK(cudaMemsetAsync(rowptr, 0, sizeof(int), stream));
  inclusive_sum(rowcounts, rowptr + 1, hsize, stream);
}

void launch_sphess(const double* x, const double* M, const double* Tdata, const HessianKey* Tflatind, double reg,
                   double shift, int n, int m, int K, double* val, HessianKey* Hflatind, int* colind, int* rowptr,
                   int* rowcounts, bool reuse_pattern, cudaStream_t stream) {
  const int k_actual = sparsified_offdiagonal_count(K, n, m);
  if (reuse_pattern) {
    // The pattern's colind and rowptr stand: only the values move.
    const unsigned blocks = capped_blocks(static_cast<long long>(k_actual) + n + m - 1, block_budget());
    if (blocks > 0) {
      launch(recompute_nonzero_values_kernel, dim3(blocks), dim3(device::kVectorBlock), 0, stream, Hflatind, Tdata,
             Tdata + n, x, x + n, M, reg, shift, n, m, k_actual, val);
      CUDA_CHECK_LAUNCH();
    }
    return;
  }
  launch_H_sparsification(Tdata + n + m, Tflatind, Tdata, Tdata + n, n, m, k_actual, shift, val, Hflatind, stream);
  launch_csr_conversion(Hflatind, colind, rowptr, rowcounts, k_actual, n, m, stream);
}

// ---------------------------------------------------------------------------
// Host-array wrapper
// ---------------------------------------------------------------------------

void check_sparsify_problem(std::int64_t n, std::int64_t m, int nrun) {
  const std::string violation = problem_size_violation(n, m);
  if (!violation.empty()) throw std::runtime_error(violation);
  if (nrun < 1) throw std::runtime_error("nrun must be at least 1 (got " + std::to_string(nrun) + ")");
}

void T_computation_sparsify_host(int nrun, const double* alpha, const double* beta, const double* M, const double* a,
                                 const double* b, double reg, double shift, int n, int m, int K, double* Trowsums,
                                 double* Tcolsums, double* objfn, double* grad, double* gnorm, double* Tvalues,
                                 HessianKey* Tflatind, double* val, int* rowptr, int* colind) {
  check_sparsify_problem(n, m, nrun);
  const std::size_t rows = static_cast<std::size_t>(n);
  const std::size_t cols = static_cast<std::size_t>(m);
  const std::size_t te = rows * (cols - 1);
  const std::size_t hsize = rows + cols - 1;
  const int k_actual = sparsified_offdiagonal_count(K, n, m);
  const std::size_t nnz = static_cast<std::size_t>(k_actual) + hsize;
  const cudaStream_t stream = cudaStreamPerThread;

  DeviceBuffer<double> x(rows + cols, stream);
  DeviceBuffer<double> M_device(rows * cols, stream);
  DeviceBuffer<double> ab(rows + cols, stream);
  DeviceBuffer<double> Tdata(rows + cols + te, stream);
  DeviceBuffer<double> grad_device(hsize, stream);
  DeviceBuffer<double> val_device(nnz, stream);
  DeviceBuffer<HessianKey> Tflatind_device(te, stream);
  DeviceBuffer<HessianKey> Hflatind(nnz, stream);
  DeviceBuffer<int> colind_device(nnz, stream);
  DeviceBuffer<int> rowptr_device(hsize + 1, stream);
  DeviceBuffer<int> rowcounts(hsize, stream);
  MappedHostBuffer<double> partials(reduction_slots(kEvaluationSums));

  copy_to_device(x.data(), alpha, rows);
  copy_to_device(x.data() + rows, beta, cols);
  copy_to_device(M_device.data(), M, rows * cols);
  copy_to_device(ab.data(), a, rows);
  copy_to_device(ab.data() + rows, b, cols);

  for (int run = 0; run < nrun; ++run) {
    launch_T_objfn_grad(x.data(), M_device.data(), ab.data(), reg, n, m, true, true, grad_device.data(), *objfn, *gnorm,
                        Tdata.data(), Tflatind_device.data(), partials.host_data(), stream);
    launch_H_sparsification(Tdata.data() + rows + cols, Tflatind_device.data(), Tdata.data(), Tdata.data() + rows, n, m,
                            k_actual, shift, val_device.data(), Hflatind.data(), stream);
    CUDA_CHECK(cudaDeviceSynchronize());
    CUDA_CHECK(cudaGetLastError());
  }
  launch_csr_conversion(Hflatind.data(), colind_device.data(), rowptr_device.data(), rowcounts.data(), k_actual, n, m,
                        stream);
  CUDA_CHECK(cudaStreamSynchronize(stream));

  copy_to_host(Trowsums, Tdata.data(), rows);
  copy_to_host(Tcolsums, Tdata.data() + rows, cols);
  copy_to_host(grad, grad_device.data(), hsize);
  copy_to_host(Tvalues, Tdata.data() + rows + cols, te);
  copy_to_host(Tflatind, Tflatind_device.data(), te);
  copy_to_host(val, val_device.data(), nnz);
  copy_to_host(colind, colind_device.data(), nnz);
  copy_to_host(rowptr, rowptr_device.data(), hsize + 1);
}

}  // namespace quelm
