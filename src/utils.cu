#include "utils.h"

#include <algorithm>
#include <cmath>

#include "device_buffer.h"
#include "device_check.h"

namespace {

constexpr unsigned kBlockSize = 256;
constexpr unsigned kMaxBlocks = 256;
constexpr unsigned kFullMask = 0xffffffffu;

// Blocks for n > 0 elements: enough for one element per thread, capped so
// that a reduction's host-side sum stays short; the grid-stride loops cover
// the rest.
unsigned vector_grid(int n) {
  return std::min((static_cast<unsigned>(n) + kBlockSize - 1) / kBlockSize, kMaxBlocks);
}

__device__ __forceinline__ double warp_sum(double value) {
  for (int offset = 16; offset > 0; offset /= 2) value += __shfl_down_sync(kFullMask, value, offset);
  return value;
}

// Sum of `value` over the block, valid in thread 0: warp sums through one
// shared slot per warp, then warp 0 adds the slots.
__device__ __forceinline__ double block_sum(double value) {
  __shared__ double warp_sums[32];
  const unsigned lane = threadIdx.x % 32;
  const unsigned warp = threadIdx.x / 32;
  value = warp_sum(value);
  if (lane == 0) warp_sums[warp] = value;
  __syncthreads();
  double total = 0.0;
  if (warp == 0) {
    const unsigned warps = (blockDim.x + 31) / 32;
    total = warp_sum(lane < warps ? warp_sums[lane] : 0.0);
  }
  return total;
}

// Unsigned counters: i + stride stays below 2^32 for any int n.
__device__ __forceinline__ unsigned grid_start() { return blockIdx.x * blockDim.x + threadIdx.x; }
__device__ __forceinline__ unsigned grid_stride() { return blockDim.x * gridDim.x; }

// Atomic-form reduction: kernel(args..., result, n) adds into a fresh device
// scalar on `stream`. The copy back is asynchronous on `stream` and followed
// by a synchronisation of it, which orders correctly on any stream.
template <class... Params, class... Args>
double reduce_into_scalar(void (*kernel)(Params...), int n, cudaStream_t stream, Args... args) {
  if (n <= 0) return 0.0;
  quelm::DeviceBuffer<double> result(1);
  CUDA_CHECK(cudaMemsetAsync(result.data(), 0, sizeof(double), stream));
  launch(kernel, dim3(vector_grid(n)), dim3(kBlockSize), 0, stream, args..., result.data(), n);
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
  const unsigned grid = vector_grid(n);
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
  launch(kernel, dim3(vector_grid(n)), dim3(kBlockSize), 0, stream, args...);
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
