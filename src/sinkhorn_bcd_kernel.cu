#include "sinkhorn_bcd_kernel.h"
#include "api/solve_control.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <functional>

#include "device/block_budget.h"
#include "device/block_reduce.h"
#include "device/device_buffer.h"
#include "device/device_check.h"
#include "sinkhorn/dual_change.h"
#include "sinkhorn/half_step_block.h"
#include "solvers.h"
#include "api/solvers_on_stream.h"
#include "utils.h"

namespace quelm {

namespace {

constexpr unsigned kMarginalBlock = 256;
constexpr unsigned kMarginalMaxBlocks = 256;
constexpr unsigned kPlanTile = 16;
constexpr unsigned kPlanMaxBlocks = 64;

// The legacy default stream: cuda_sinkhorn_bcd's stream, and the plan's of
// compute_transport_plan.
const cudaStream_t kDefaultStream = nullptr;

// One exact half-step for one line (a row for alpha, a column for beta) of
// `len` entries: line_M[k * step] are the costs, u[k] the opposite
// potentials. Returns reg * (log_w - logsumexp_k((u_k - M_k) / reg)) in
// every thread. M is read twice (max pass and sum pass): nothing is cached,
// the slot per thread is the only on-chip storage.
__device__ __forceinline__ double half_step_line(const double* line_M, int step, const double* u, int len,
                                                 double log_w, double reg, double* slots) {
  const unsigned t = threadIdx.x;
  double mu = -INFINITY;
  for (unsigned k = t; k < static_cast<unsigned>(len); k += blockDim.x) {
    mu = fmax(mu, (u[k] - line_M[static_cast<int>(k) * step]) / reg);
  }
  mu = device::block_tree_reduce(mu, slots, device::MaxIgnoringNaN{});

  double sum = 0.0;
  for (unsigned k = t; k < static_cast<unsigned>(len); k += blockDim.x) {
    sum += exp((u[k] - line_M[static_cast<int>(k) * step]) / reg - mu);
  }
  sum = device::block_tree_reduce(sum, slots, device::Sum{});
  return reg * (log_w - (mu + log(sum)));
}

dim3 plan_grid(int n, int m) {
  const unsigned gx = std::min((static_cast<unsigned>(m) + kPlanTile - 1) / kPlanTile, kPlanMaxBlocks);
  const unsigned gy = std::min((static_cast<unsigned>(n) + kPlanTile - 1) / kPlanTile, kPlanMaxBlocks);
  return dim3(gx, gy);
}

void launch_half_step(void (*kernel)(const double*, const double*, const double*, double*, double, int, int),
                      unsigned lines, int len, unsigned cap, const double* M, const double* u, const double* log_w,
                      double* out, double reg, int n, int m, cudaStream_t stream) {
  if (lines == 0) return;
  const unsigned block = half_step_block(len);
  launch(kernel, dim3(std::min(lines, cap)), dim3(block), block * sizeof(double), stream, M, u, log_w, out, reg,
         n, m);
  CUDA_CHECK_LAUNCH();
}

}  // namespace

__global__ void optimal_alpha_kernel(const double* M, const double* beta, const double* log_a, double* alpha,
                                     double reg, int n, int m) {
  QUELM_DYNAMIC_SHARED(double, slots);
  for (unsigned i = blockIdx.x; i < static_cast<unsigned>(n); i += gridDim.x) {
    const double value = half_step_line(M + static_cast<int>(i) * m, 1, beta, m, log_a[i], reg, slots);
    if (threadIdx.x == 0) alpha[i] = value;
  }
}

__global__ void optimal_beta_kernel(const double* M, const double* alpha, const double* log_b, double* beta,
                                    double reg, int n, int m) {
  QUELM_DYNAMIC_SHARED(double, slots);
  for (unsigned j = blockIdx.x; j < static_cast<unsigned>(m); j += gridDim.x) {
    const double value = half_step_line(M + j, m, alpha, n, log_b[j], reg, slots);
    if (threadIdx.x == 0) beta[j] = value;
  }
}

__global__ void compute_marginal_a_kernel(const double* M, const double* alpha, const double* beta, double* r,
                                          double reg, int n, int m) {
  for (unsigned i = blockIdx.x * blockDim.x + threadIdx.x; i < static_cast<unsigned>(n);
       i += blockDim.x * gridDim.x) {
    const double* row = M + static_cast<int>(i) * m;
    const double alpha_i = alpha[i];
    double sum = 0.0;
    for (int j = 0; j < m; ++j) sum += exp((alpha_i + beta[j] - row[j]) / reg);
    r[i] = sum;
  }
}

__global__ void compute_transport_plan_kernel(const double* M, const double* alpha, const double* beta, double* P,
                                              double reg, int n, int m) {
  for (unsigned i = blockIdx.y * blockDim.y + threadIdx.y; i < static_cast<unsigned>(n);
       i += blockDim.y * gridDim.y) {
    for (unsigned j = blockIdx.x * blockDim.x + threadIdx.x; j < static_cast<unsigned>(m);
         j += blockDim.x * gridDim.x) {
      const int index = static_cast<int>(i) * m + static_cast<int>(j);
      P[index] = exp((alpha[i] + beta[j] - M[index]) / reg);
    }
  }
}

void compute_optimal_alpha(const double* M, const double* beta, const double* log_a, double* alpha, double reg,
                           int n, int m, cudaStream_t stream) {
  if (n <= 0) return;
  launch_half_step(optimal_alpha_kernel, static_cast<unsigned>(n), m, block_budget(), M, beta, log_a,
                   alpha, reg, n, m, stream);
}

void compute_optimal_beta(const double* M, const double* alpha, const double* log_b, double* beta, double reg,
                          int n, int m, cudaStream_t stream) {
  if (m <= 0) return;
  launch_half_step(optimal_beta_kernel, static_cast<unsigned>(m), n, block_budget(), M, alpha, log_b,
                   beta, reg, n, m, stream);
}

void queue_transport_plan(const double* M, const double* alpha, const double* beta, double* P, double reg, int n,
                          int m, cudaStream_t stream) {
  if (n <= 0 || m <= 0) return;
  launch(compute_transport_plan_kernel, plan_grid(n, m), dim3(kPlanTile, kPlanTile), 0, stream, M, alpha, beta, P,
         reg, n, m);
  CUDA_CHECK_LAUNCH();
}

void compute_transport_plan(const double* M, const double* alpha, const double* beta, double* P, double reg,
                            int n, int m) {
  queue_transport_plan(M, alpha, beta, P, reg, n, m, kDefaultStream);
}

void cuda_sinkhorn_bcd(const double* M, const double* a, const double* b, double* P, double reg, int max_iter,
                       double tol, int n, int m, int* niter, const double* x0, double* dual, bool inputs_on_device,
                       bool outputs_on_device) {
  sinkhorn_bcd_on_stream(M, a, b, P, reg, max_iter, tol, n, m, niter, x0, dual, inputs_on_device, outputs_on_device,
                         kDefaultStream);
}

void sinkhorn_bcd_on_stream(const double* M, const double* a, const double* b, double* P, double reg, int max_iter,
                            double tol, int n, int m, int* niter, const double* x0, double* dual,
                            bool inputs_on_device, bool outputs_on_device, cudaStream_t stream) {
  const std::size_t rows = n > 0 ? static_cast<std::size_t>(n) : 0;
  const std::size_t cols = m > 0 ? static_cast<std::size_t>(m) : 0;
  const std::size_t cells = rows * cols;

  // Everything below is owned here and released on every way out,
  // including a device error or a reduction-library exception. Copies from
  // host memory are staged when issued, so the caller's arrays may change
  // as soon as this returns.
  DeviceBuffer<double> M_copy;
  DeviceBuffer<double> a_copy;
  DeviceBuffer<double> b_copy;
  if (!inputs_on_device) {
    M_copy = DeviceBuffer<double>(cells, stream);
    CUDA_CHECK(cudaMemcpyAsync(M_copy.data(), M, cells * sizeof(double), cudaMemcpyHostToDevice, stream));
    a_copy = DeviceBuffer<double>(rows, stream);
    CUDA_CHECK(cudaMemcpyAsync(a_copy.data(), a, rows * sizeof(double), cudaMemcpyHostToDevice, stream));
    b_copy = DeviceBuffer<double>(cols, stream);
    CUDA_CHECK(cudaMemcpyAsync(b_copy.data(), b, cols * sizeof(double), cudaMemcpyHostToDevice, stream));
    M = M_copy.data();
    a = a_copy.data();
    b = b_copy.data();
  }
  DeviceBuffer<double> plan_buffer;
  if (!outputs_on_device) plan_buffer = DeviceBuffer<double>(cells, stream);
  double* plan = outputs_on_device ? P : plan_buffer.data();

  DeviceBuffer<double> alpha(rows, stream);
  DeviceBuffer<double> beta(cols, stream);
  DeviceBuffer<double> log_a(rows, stream);
  DeviceBuffer<double> log_b(cols, stream);
  DeviceBuffer<double> alpha_prev(rows, stream);
  DeviceBuffer<double> beta_prev(cols, stream);
  DeviceBuffer<double> row_marginal(rows, stream);
  DualChange dual_change(n, m, stream);
  DeviceAccumulator marginal_error_sum(stream);

  compute_log_vector_cuda(a, log_a.data(), n, stream);
  compute_log_vector_cuda(b, log_b.data(), m, stream);

  if (x0 != nullptr) {
    const cudaMemcpyKind kind = inputs_on_device ? cudaMemcpyDeviceToDevice : cudaMemcpyHostToDevice;
    CUDA_CHECK(cudaMemcpyAsync(alpha.data(), x0, rows * sizeof(double), kind, stream));
    CUDA_CHECK(cudaMemcpyAsync(beta.data(), x0 + rows, cols * sizeof(double), kind, stream));
  } else {
    CUDA_CHECK(cudaMemsetAsync(alpha.data(), 0, rows * sizeof(double), stream));
    CUDA_CHECK(cudaMemsetAsync(beta.data(), 0, cols * sizeof(double), stream));
  }

  const unsigned cap = block_budget();
  const unsigned marginal_grid =
      std::min((static_cast<unsigned>(rows) + kMarginalBlock - 1) / kMarginalBlock, kMarginalMaxBlocks);

  // Two phases: the cheap iterate difference is watched until it falls
  // below 10 * tol; from then on only the row-marginal error (against tol
  // itself) can stop the loop. Column marginals need no test: after the
  // beta half-step they equal b up to rounding.
  int k = 0;
  bool check = false;
  while (k < max_iter) {
    poll_interrupt_scope();
    CUDA_CHECK(cudaMemcpyAsync(alpha_prev.data(), alpha.data(), rows * sizeof(double), cudaMemcpyDeviceToDevice,
                               stream));
    CUDA_CHECK(cudaMemcpyAsync(beta_prev.data(), beta.data(), cols * sizeof(double), cudaMemcpyDeviceToDevice,
                               stream));
    launch_half_step(optimal_alpha_kernel, static_cast<unsigned>(rows), m, cap, M, beta.data(), log_a.data(),
                     alpha.data(), reg, n, m, stream);
    launch_half_step(optimal_beta_kernel, static_cast<unsigned>(cols), n, cap, M, alpha.data(), log_b.data(),
                     beta.data(), reg, n, m, stream);
    if (check) {
      if (marginal_grid > 0) {
        launch(compute_marginal_a_kernel, dim3(marginal_grid), dim3(kMarginalBlock), 0, stream, M, alpha.data(),
               beta.data(), row_marginal.data(), reg, n, m);
        CUDA_CHECK_LAUNCH();
      }
      const double error = compute_l2_distance_cuda(row_marginal.data(), a, n, marginal_error_sum, stream);
      if (error < tol) {
        ++k;
        if (niter != nullptr) *niter = k;
        break;
      }
    } else {
      const double difference =
          dual_change.measure(alpha.data(), beta.data(), alpha_prev.data(), beta_prev.data(), stream);
      check = difference < 10.0 * tol;
    }
    ++k;
    if (niter != nullptr) *niter = k;
  }

  queue_transport_plan(M, alpha.data(), beta.data(), plan, reg, n, m, stream);
  if (!outputs_on_device) {
    CUDA_CHECK(cudaMemcpyAsync(P, plan, cells * sizeof(double), cudaMemcpyDeviceToHost, stream));
  }
  if (dual != nullptr) {
    const cudaMemcpyKind kind = outputs_on_device ? cudaMemcpyDeviceToDevice : cudaMemcpyDeviceToHost;
    CUDA_CHECK(cudaMemcpyAsync(dual, alpha.data(), rows * sizeof(double), kind, stream));
    CUDA_CHECK(cudaMemcpyAsync(dual + rows, beta.data(), cols * sizeof(double), kind, stream));
  }
  // Device-to-device copies and the plan kernel may still be queued when the
  // outputs live on the device: return only once they are in place.
  CUDA_CHECK(cudaStreamSynchronize(stream));
}

}  // namespace quelm
