#include "sinkhorn_bcd_kernel.h"
#include "api/solve_control.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "api/device_memory_budget.h"
#include "api/solvers_on_stream.h"
#include "device/block_budget.h"
#include "device/block_reduce.h"
#include "device/device_buffer.h"
#include "device/device_check.h"
#include "device/device_inputs.h"
#include "sinkhorn/dual_change.h"
#include "sinkhorn/half_step_block.h"
#include "solvers.h"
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
// `len` entries: line_M[k * step] are the costs (k * step in 64 bits: a
// column's last offset is about n m), u[k] the opposite potentials. Returns reg * (log_w - logsumexp_k((u_k - M_k) /
// reg)) in every thread. M is read twice (max pass and sum pass): nothing is cached, the slot per thread is the only
// on-chip storage.
__device__ __forceinline__ double half_step_line(const double* line_M, int step, const double* u, int len, double log_w,
                                                 double reg, double* slots) {
  const unsigned t = threadIdx.x;
  double mu = -INFINITY;
  for (unsigned k = t; k < static_cast<unsigned>(len); k += blockDim.x) {
    mu = fmax(mu, (u[k] - line_M[static_cast<std::int64_t>(k) * step]) / reg);
  }
  mu = device::block_tree_reduce(mu, slots, device::MaxIgnoringNaN{});

  double sum = 0.0;
  for (unsigned k = t; k < static_cast<unsigned>(len); k += blockDim.x) {
    sum += exp((u[k] - line_M[static_cast<std::int64_t>(k) * step]) / reg - mu);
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
  launch(kernel, dim3(std::min(lines, cap)), dim3(block), block * sizeof(double), stream, M, u, log_w, out, reg, n, m);
  CUDA_CHECK_LAUNCH();
}

}  // namespace

__global__ void optimal_alpha_kernel(const double* M, const double* beta, const double* log_a, double* alpha,
                                     double reg, int n, int m) {
  QUELM_DYNAMIC_SHARED(double, slots);
  for (unsigned i = blockIdx.x; i < static_cast<unsigned>(n); i += gridDim.x) {
    const double value = half_step_line(M + static_cast<std::int64_t>(i) * m, 1, beta, m, log_a[i], reg, slots);
    if (threadIdx.x == 0) alpha[i] = value;
  }
}

__global__ void optimal_beta_kernel(const double* M, const double* alpha, const double* log_b, double* beta, double reg,
                                    int n, int m) {
  QUELM_DYNAMIC_SHARED(double, slots);
  for (unsigned j = blockIdx.x; j < static_cast<unsigned>(m); j += gridDim.x) {
    const double value = half_step_line(M + j, m, alpha, n, log_b[j], reg, slots);
    if (threadIdx.x == 0) beta[j] = value;
  }
}

__global__ void compute_marginal_a_kernel(const double* M, const double* alpha, const double* beta, double* r,
                                          double reg, int n, int m) {
  for (unsigned i = blockIdx.x * blockDim.x + threadIdx.x; i < static_cast<unsigned>(n); i += blockDim.x * gridDim.x) {
    const double* row = M + static_cast<std::int64_t>(i) * m;
    const double alpha_i = alpha[i];
    double sum = 0.0;
    for (int j = 0; j < m; ++j) sum += exp((alpha_i + beta[j] - row[j]) / reg);
    r[i] = sum;
  }
}

__global__ void compute_transport_plan_kernel(const double* M, const double* alpha, const double* beta, double* P,
                                              double reg, int n, int m) {
  for (unsigned i = blockIdx.y * blockDim.y + threadIdx.y; i < static_cast<unsigned>(n); i += blockDim.y * gridDim.y) {
    for (unsigned j = blockIdx.x * blockDim.x + threadIdx.x; j < static_cast<unsigned>(m);
         j += blockDim.x * gridDim.x) {
      const std::int64_t index = static_cast<std::int64_t>(i) * m + j;
      P[index] = exp((alpha[i] + beta[j] - M[index]) / reg);
    }
  }
}

void compute_optimal_alpha(const double* M, const double* beta, const double* log_a, double* alpha, double reg, int n,
                           int m, cudaStream_t stream) {
  if (n <= 0) return;
  launch_half_step(optimal_alpha_kernel, static_cast<unsigned>(n), m, block_budget(), M, beta, log_a, alpha, reg, n, m,
                   stream);
}

void compute_optimal_beta(const double* M, const double* alpha, const double* log_b, double* beta, double reg, int n,
                          int m, cudaStream_t stream) {
  if (m <= 0) return;
  launch_half_step(optimal_beta_kernel, static_cast<unsigned>(m), n, block_budget(), M, alpha, log_b, beta, reg, n, m,
                   stream);
}

void queue_transport_plan(const double* M, const double* alpha, const double* beta, double* P, double reg, int n, int m,
                          cudaStream_t stream) {
  if (n <= 0 || m <= 0) return;
  launch(compute_transport_plan_kernel, plan_grid(n, m), dim3(kPlanTile, kPlanTile), 0, stream, M, alpha, beta, P, reg,
         n, m);
  CUDA_CHECK_LAUNCH();
}

void compute_transport_plan(const double* M, const double* alpha, const double* beta, double* P, double reg, int n,
                            int m) {
  queue_transport_plan(M, alpha, beta, P, reg, n, m, kDefaultStream);
}

namespace {

// One run of block-coordinate descent and its working memory, owned here
// and released on every way out, including a device error or a
// reduction-library exception.
//
// The stop test has two phases: the cheap iterate difference is watched
// until it falls below 10 * tol; from then on only the row-marginal error
// (against tol itself) can stop the run. Column marginals need no test:
// after the beta half-step they equal b up to rounding.
class BlockCoordinateDescent {
 public:
  BlockCoordinateDescent(const double* M, const double* a, const double* b, double* P, double reg, double tol, int n,
                         int m, bool inputs_on_device, bool outputs_on_device, cudaStream_t stream)
      : n_(n),
        m_(m),
        reg_(reg),
        tol_(tol),
        inputs_on_device_(inputs_on_device),
        outputs_on_device_(outputs_on_device),
        stream_(stream),
        inputs_(M, a, b, rows(), cols(), inputs_on_device, stream),
        plan_buffer_(outputs_on_device ? DeviceBuffer<double>() : DeviceBuffer<double>(rows() * cols(), stream)),
        plan_(outputs_on_device ? P : plan_buffer_.data()),
        alpha_(rows(), stream),
        beta_(cols(), stream),
        log_a_(rows(), stream),
        log_b_(cols(), stream),
        alpha_prev_(rows(), stream),
        beta_prev_(cols(), stream),
        row_marginal_(rows(), stream),
        dual_change_(n, m, stream),
        marginal_error_sum_(stream),
        block_cap_(block_budget()),
        marginal_grid_(
            std::min((static_cast<unsigned>(rows()) + kMarginalBlock - 1) / kMarginalBlock, kMarginalMaxBlocks)) {}

  // The log weights, and the start: x0, or zero potentials.
  void initialise(const double* x0) {
    compute_log_vector_cuda(inputs_.a(), log_a_.data(), n_, stream_);
    compute_log_vector_cuda(inputs_.b(), log_b_.data(), m_, stream_);
    if (x0 != nullptr) {
      const cudaMemcpyKind kind = inputs_on_device_ ? cudaMemcpyDeviceToDevice : cudaMemcpyHostToDevice;
      CUDA_CHECK(cudaMemcpyAsync(alpha_.data(), x0, rows() * sizeof(double), kind, stream_));
      CUDA_CHECK(cudaMemcpyAsync(beta_.data(), x0 + rows(), cols() * sizeof(double), kind, stream_));
    } else {
      CUDA_CHECK(cudaMemsetAsync(alpha_.data(), 0, rows() * sizeof(double), stream_));
      CUDA_CHECK(cudaMemsetAsync(beta_.data(), 0, cols() * sizeof(double), stream_));
    }
  }

  // The two exact half-steps, after keeping the iterate they start from for
  // the phase that watches the change.
  void iterate() {
    poll_interrupt_scope();
    CUDA_CHECK(
        cudaMemcpyAsync(alpha_prev_.data(), alpha_.data(), rows() * sizeof(double), cudaMemcpyDeviceToDevice, stream_));
    CUDA_CHECK(
        cudaMemcpyAsync(beta_prev_.data(), beta_.data(), cols() * sizeof(double), cudaMemcpyDeviceToDevice, stream_));
    launch_half_step(optimal_alpha_kernel, static_cast<unsigned>(rows()), m_, block_cap_, inputs_.M(), beta_.data(),
                     log_a_.data(), alpha_.data(), reg_, n_, m_, stream_);
    launch_half_step(optimal_beta_kernel, static_cast<unsigned>(cols()), n_, block_cap_, inputs_.M(), alpha_.data(),
                     log_b_.data(), beta_.data(), reg_, n_, m_, stream_);
  }

  // The stop test of the iterate just reached, in its current phase.
  void judge() {
    if (watching_marginal_) {
      converged_ = measure_row_marginal_error() < tol_;
    } else {
      watching_marginal_ = dual_change_.measure(alpha_.data(), beta_.data(), alpha_prev_.data(), beta_prev_.data(),
                                                stream_) < 10.0 * tol_;
    }
  }

  bool converged() const { return converged_; }

  // The plan into P and, unless null, the dual into `dual`; no wait.
  void write_outputs(double* P, double* dual) const {
    queue_transport_plan(inputs_.M(), alpha_.data(), beta_.data(), plan_, reg_, n_, m_, stream_);
    if (!outputs_on_device_) {
      CUDA_CHECK(cudaMemcpyAsync(P, plan_, rows() * cols() * sizeof(double), cudaMemcpyDeviceToHost, stream_));
    }
    if (dual != nullptr) {
      const cudaMemcpyKind kind = outputs_on_device_ ? cudaMemcpyDeviceToDevice : cudaMemcpyDeviceToHost;
      CUDA_CHECK(cudaMemcpyAsync(dual, alpha_.data(), rows() * sizeof(double), kind, stream_));
      CUDA_CHECK(cudaMemcpyAsync(dual + rows(), beta_.data(), cols() * sizeof(double), kind, stream_));
    }
  }

 private:
  std::size_t rows() const { return n_ > 0 ? static_cast<std::size_t>(n_) : 0; }
  std::size_t cols() const { return m_ > 0 ? static_cast<std::size_t>(m_) : 0; }

  // |P 1 - a|, queued on the stream and waited for.
  double measure_row_marginal_error() {
    if (marginal_grid_ > 0) {
      launch(compute_marginal_a_kernel, dim3(marginal_grid_), dim3(kMarginalBlock), 0, stream_, inputs_.M(),
             alpha_.data(), beta_.data(), row_marginal_.data(), reg_, n_, m_);
      CUDA_CHECK_LAUNCH();
    }
    return compute_l2_distance_cuda(row_marginal_.data(), inputs_.a(), n_, marginal_error_sum_, stream_);
  }

  int n_;
  int m_;
  double reg_;
  double tol_;
  bool inputs_on_device_;
  bool outputs_on_device_;
  cudaStream_t stream_;
  DeviceInputs inputs_;
  DeviceBuffer<double> plan_buffer_;
  double* plan_;
  DeviceBuffer<double> alpha_;
  DeviceBuffer<double> beta_;
  DeviceBuffer<double> log_a_;
  DeviceBuffer<double> log_b_;
  DeviceBuffer<double> alpha_prev_;
  DeviceBuffer<double> beta_prev_;
  DeviceBuffer<double> row_marginal_;
  DualChange dual_change_;
  DeviceAccumulator marginal_error_sum_;
  const unsigned block_cap_;
  const unsigned marginal_grid_;
  bool watching_marginal_ = false;
  bool converged_ = false;
};

}  // namespace

void cuda_sinkhorn_bcd(const double* M, const double* a, const double* b, double* P, double reg, int max_iter,
                       double tol, int n, int m, int* niter, const double* x0, double* dual, bool inputs_on_device,
                       bool outputs_on_device) {
  sinkhorn_bcd_on_stream(M, a, b, P, reg, max_iter, tol, n, m, niter, x0, dual, inputs_on_device, outputs_on_device,
                         kDefaultStream);
}

void sinkhorn_bcd_on_stream(const double* M, const double* a, const double* b, double* P, double reg, int max_iter,
                            double tol, int n, int m, int* niter, const double* x0, double* dual, bool inputs_on_device,
                            bool outputs_on_device, cudaStream_t stream) {
  check_device_memory(sinkhorn_device_bytes(n, m, !inputs_on_device, !outputs_on_device));
  BlockCoordinateDescent run(M, a, b, P, reg, tol, n, m, inputs_on_device, outputs_on_device, stream);
  run.initialise(x0);
  for (int k = 1; k <= max_iter && !run.converged(); ++k) {
    run.iterate();
    run.judge();
    if (niter != nullptr) *niter = k;
  }
  run.write_outputs(P, dual);
  // Device-to-device copies and the plan kernel may still be queued when the
  // outputs live on the device: return only once they are in place.
  CUDA_CHECK(cudaStreamSynchronize(stream));
}

}  // namespace quelm
