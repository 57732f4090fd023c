#include "utils.h"

#include <cmath>

#include "device/block_reduce.h"
#include "device/device_check.h"

namespace quelm {

namespace {

// Device-scalar form: each block stores its value in its slot of the
// caller's accumulator on `stream`; the slots come back in one asynchronous
// copy, followed by a wait of `stream` (which orders correctly on any
// stream), and are added on the host in block order from 0.0: the order in
// which atomic additions into a cleared scalar would go were the blocks run
// one after another, but the same bits every run.
template <class... Params, class... Args>
double reduce_into_accumulator(void (*kernel)(Params...), int n, DeviceAccumulator& accumulator, cudaStream_t stream,
                               Args... args) {
  if (n <= 0) return 0.0;
  const unsigned blocks = device::launch_on_vector_grid(kernel, n, stream, args..., accumulator.data(), n);
  double values[device::kMaxVectorBlocks];
  CUDA_CHECK(cudaMemcpyAsync(values, accumulator.data(), blocks * sizeof(double), cudaMemcpyDeviceToHost, stream));
  CUDA_CHECK(cudaStreamSynchronize(stream));
  return partials_total(values, 0, blocks);
}

// Partial-sums form: one area of the caller's mapped partials, added on the
// host once `stream` has drained.
template <class... Params, class... Args>
double reduce_into_partials(void (*kernel)(Params...), double* partials, int n, cudaStream_t stream, Args... args) {
  if (n <= 0) return 0.0;
  const unsigned blocks = device::launch_on_vector_grid(kernel, n, stream, args..., mapped_device_address(partials), n);
  return wait_for_totals<1>(partials, blocks, stream)[0];
}

}  // namespace

__global__ void compute_scaling_inplace_kernel(double alpha, double* x, int n) {
  for (unsigned i = device::grid_start(); i < static_cast<unsigned>(n); i += device::grid_stride()) x[i] = x[i] * alpha;
}

__global__ void compute_axpy_kernel(const double* x, const double* y, double alpha, double* out, int n) {
  for (unsigned i = device::grid_start(); i < static_cast<unsigned>(n); i += device::grid_stride())
    out[i] = fma(x[i], alpha, y[i]);
}

__global__ void compute_log_vector_kernel(const double* x, double* out, int n) {
  for (unsigned i = device::grid_start(); i < static_cast<unsigned>(n); i += device::grid_stride()) out[i] = log(x[i]);
}

__global__ void compute_squared_l2_norm_kernel(const double* x, double* result, int n) {
  double acc = 0.0;
  for (unsigned i = device::grid_start(); i < static_cast<unsigned>(n); i += device::grid_stride())
    acc = fma(x[i], x[i], acc);
  acc = device::block_sum(acc);
  if (threadIdx.x == 0) store_block_partial(result, 0, acc);
}

__global__ void compute_block_squared_l2_norm_kernel(const double* x, double* partials, int n) {
  double acc = 0.0;
  for (unsigned i = device::grid_start(); i < static_cast<unsigned>(n); i += device::grid_stride())
    acc = fma(x[i], x[i], acc);
  acc = device::block_sum(acc);
  if (threadIdx.x == 0) store_block_partial(partials, 0, acc);
}

__global__ void compute_squared_l2_distance_kernel(const double* x, const double* y, double* result, int n) {
  double acc = 0.0;
  for (unsigned i = device::grid_start(); i < static_cast<unsigned>(n); i += device::grid_stride()) {
    const double d = x[i] - y[i];
    acc = fma(d, d, acc);
  }
  acc = device::block_sum(acc);
  if (threadIdx.x == 0) store_block_partial(result, 0, acc);
}

__global__ void compute_dot_prod_kernel(const double* x, const double* y, double* result, int n) {
  double acc = 0.0;
  for (unsigned i = device::grid_start(); i < static_cast<unsigned>(n); i += device::grid_stride())
    acc = fma(x[i], y[i], acc);
  acc = device::block_sum(acc);
  if (threadIdx.x == 0) store_block_partial(result, 0, acc);
}

__global__ void compute_block_dot_prod_kernel(const double* x, const double* y, double* partials, int n) {
  double acc = 0.0;
  for (unsigned i = device::grid_start(); i < static_cast<unsigned>(n); i += device::grid_stride())
    acc = fma(x[i], y[i], acc);
  acc = device::block_sum(acc);
  if (threadIdx.x == 0) store_block_partial(partials, 0, acc);
}

void compute_scaling_inplace_cuda(double alpha, double* x, int n, cudaStream_t stream) {
  device::launch_on_vector_grid(compute_scaling_inplace_kernel, n, stream, alpha, x, n);
}

void compute_axpy_cuda(const double* x, const double* y, double alpha, double* out, int n, cudaStream_t stream) {
  device::launch_on_vector_grid(compute_axpy_kernel, n, stream, x, y, alpha, out, n);
}

void compute_log_vector_cuda(const double* x, double* out, int n, cudaStream_t stream) {
  device::launch_on_vector_grid(compute_log_vector_kernel, n, stream, x, out, n);
}

double compute_l2_norm_cuda(const double* x, int n, cudaStream_t stream) {
  DeviceAccumulator accumulator(stream);
  return std::sqrt(reduce_into_accumulator(compute_squared_l2_norm_kernel, n, accumulator, stream, x));
}

double compute_l2_norm_cuda(const double* x, double* partials, int n, cudaStream_t stream) {
  return std::sqrt(reduce_into_partials(compute_block_squared_l2_norm_kernel, partials, n, stream, x));
}

double compute_l2_distance_cuda(const double* x, const double* y, int n, cudaStream_t stream) {
  DeviceAccumulator accumulator(stream);
  return compute_l2_distance_cuda(x, y, n, accumulator, stream);
}

double compute_l2_distance_cuda(const double* x, const double* y, int n, DeviceAccumulator& accumulator,
                                cudaStream_t stream) {
  return std::sqrt(reduce_into_accumulator(compute_squared_l2_distance_kernel, n, accumulator, stream, x, y));
}

double compute_dot_prod_cuda(const double* x, const double* y, int n, cudaStream_t stream) {
  DeviceAccumulator accumulator(stream);
  return reduce_into_accumulator(compute_dot_prod_kernel, n, accumulator, stream, x, y);
}

double compute_dot_prod_cuda(const double* x, const double* y, double* partials, int n, cudaStream_t stream) {
  return reduce_into_partials(compute_block_dot_prod_kernel, partials, n, stream, x, y);
}

}  // namespace quelm
