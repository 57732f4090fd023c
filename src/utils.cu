#include "utils.h"

#include <cmath>

#include "block_reduce.h"
#include "device_buffer.h"
#include "device_check.h"

namespace {

using quelm::device::block_sum;
using quelm::device::grid_start;
using quelm::device::grid_stride;
using quelm::device::vector_blocks;

constexpr unsigned kBlockSize = 256;

// Atomic-form reduction: kernel(args..., result, n) adds into a fresh device
// scalar on `stream`. The copy back is asynchronous on `stream` and followed
// by a synchronisation of it, which orders correctly on any stream.
template <class... Params, class... Args>
double reduce_into_scalar(void (*kernel)(Params...), int n, cudaStream_t stream, Args... args) {
  if (n <= 0) return 0.0;
  quelm::DeviceBuffer<double> result(1);
  CUDA_CHECK(cudaMemsetAsync(result.data(), 0, sizeof(double), stream));
  launch(kernel, dim3(vector_blocks(n)), dim3(kBlockSize), 0, stream, args..., result.data(), n);
  CUDA_CHECK_LAUNCH();
  double value = 0.0;
  CUDA_CHECK(cudaMemcpyAsync(&value, result.data(), sizeof(double), cudaMemcpyDeviceToHost, stream));
  CUDA_CHECK(cudaStreamSynchronize(stream));
  return value;
}

// Partial-sums-form reduction: kernel(args..., partials_device, n) writes one
// value per block into the mapped buffer; the host adds them in block order.
// The translation and the synchronisation are checked: an unchecked failure
// would return whatever the buffer held before.
template <class... Params, class... Args>
double reduce_into_partials(void (*kernel)(Params...), double* partials, int n, cudaStream_t stream,
                            Args... args) {
  if (n <= 0) return 0.0;
  double* partials_device = nullptr;
  CUDA_CHECK(cudaHostGetDevicePointer(reinterpret_cast<void**>(&partials_device), partials, 0));
  const unsigned grid = vector_blocks(n);
  launch(kernel, dim3(grid), dim3(kBlockSize), 0, stream, args..., partials_device, n);
  CUDA_CHECK_LAUNCH();
  CUDA_CHECK(cudaStreamSynchronize(stream));
  double sum = 0.0;
  for (unsigned k = 0; k < grid; ++k) sum += partials[k];
  return sum;
}

template <class... Params, class... Args>
void launch_elementwise(void (*kernel)(Params...), int n, cudaStream_t stream, Args... args) {
  if (n <= 0) return;
  launch(kernel, dim3(vector_blocks(n)), dim3(kBlockSize), 0, stream, args...);
  CUDA_CHECK_LAUNCH();
}

}  // namespace

__global__ void compute_scaling_inplace_kernel(double alpha, double* x, int n) {
  for (unsigned i = grid_start(); i < static_cast<unsigned>(n); i += grid_stride()) x[i] = x[i] * alpha;
}

__global__ void compute_axpy_kernel(const double* x, const double* y, double alpha, double* out, int n) {
  for (unsigned i = grid_start(); i < static_cast<unsigned>(n); i += grid_stride()) out[i] = fma(x[i], alpha, y[i]);
}

__global__ void compute_log_vector_kernel(const double* x, double* out, int n) {
  for (unsigned i = grid_start(); i < static_cast<unsigned>(n); i += grid_stride()) out[i] = log(x[i]);
}

__global__ void compute_squared_l2_norm_kernel(const double* x, double* result, int n) {
  double acc = 0.0;
  for (unsigned i = grid_start(); i < static_cast<unsigned>(n); i += grid_stride()) acc = fma(x[i], x[i], acc);
  acc = block_sum(acc);
  if (threadIdx.x == 0) atomicAdd(result, acc);
}

__global__ void compute_block_squared_l2_norm_kernel(const double* x, double* partials, int n) {
  double acc = 0.0;
  for (unsigned i = grid_start(); i < static_cast<unsigned>(n); i += grid_stride()) acc = fma(x[i], x[i], acc);
  acc = block_sum(acc);
  if (threadIdx.x == 0) partials[blockIdx.x] = acc;
}

__global__ void compute_squared_l2_distance_kernel(const double* x, const double* y, double* result, int n) {
  double acc = 0.0;
  for (unsigned i = grid_start(); i < static_cast<unsigned>(n); i += grid_stride()) {
    const double d = x[i] - y[i];
    acc = fma(d, d, acc);
  }
  acc = block_sum(acc);
  if (threadIdx.x == 0) atomicAdd(result, acc);
}

__global__ void compute_dot_prod_kernel(const double* x, const double* y, double* result, int n) {
  double acc = 0.0;
  for (unsigned i = grid_start(); i < static_cast<unsigned>(n); i += grid_stride()) acc = fma(x[i], y[i], acc);
  acc = block_sum(acc);
  if (threadIdx.x == 0) atomicAdd(result, acc);
}

__global__ void compute_block_dot_prod_kernel(const double* x, const double* y, double* partials, int n) {
  double acc = 0.0;
  for (unsigned i = grid_start(); i < static_cast<unsigned>(n); i += grid_stride()) acc = fma(x[i], y[i], acc);
  acc = block_sum(acc);
  if (threadIdx.x == 0) partials[blockIdx.x] = acc;
}

void compute_scaling_inplace_cuda(double alpha, double* x, int n, cudaStream_t stream) {
  launch_elementwise(compute_scaling_inplace_kernel, n, stream, alpha, x, n);
}

void compute_axpy_cuda(const double* x, const double* y, double alpha, double* out, int n,
                       cudaStream_t stream) {
  launch_elementwise(compute_axpy_kernel, n, stream, x, y, alpha, out, n);
}

void compute_log_vector_cuda(const double* x, double* out, int n, cudaStream_t stream) {
  launch_elementwise(compute_log_vector_kernel, n, stream, x, out, n);
}

double compute_l2_norm_cuda(const double* x, int n, cudaStream_t stream) {
  return std::sqrt(reduce_into_scalar(compute_squared_l2_norm_kernel, n, stream, x));
}

double compute_l2_norm_cuda(const double* x, double* partials, int n, cudaStream_t stream) {
  return std::sqrt(reduce_into_partials(compute_block_squared_l2_norm_kernel, partials, n, stream, x));
}

double compute_l2_distance_cuda(const double* x, const double* y, int n, cudaStream_t stream) {
  return std::sqrt(reduce_into_scalar(compute_squared_l2_distance_kernel, n, stream, x, y));
}

double compute_dot_prod_cuda(const double* x, const double* y, int n, cudaStream_t stream) {
  return reduce_into_scalar(compute_dot_prod_kernel, n, stream, x, y);
}

double compute_dot_prod_cuda(const double* x, const double* y, double* partials, int n,
                             cudaStream_t stream) {
  return reduce_into_partials(compute_block_dot_prod_kernel, partials, n, stream, x, y);
}
