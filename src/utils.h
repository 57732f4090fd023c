// Vector operations on device memory: element-wise kernels (scaling, axpy,
// logarithm) and reductions (squared norm, squared distance, dot product).
//
// Geometry, shared by every kernel here: the vector grid of block_reduce.h
// (blocks of kVectorBlock threads, at most kMaxVectorBlocks of them, a
// grid-stride loop over the rest). n <= 0 launches nothing.
//
// Reductions come in two forms (device_reduction.h):
//  - device scalar: blocks store their sums in device slots, copied back on
//    `stream` and added on the host in block order, so the result is the
//    same every run. A caller that reduces in a loop passes a
//    DeviceAccumulator it owns; the forms without one take slots of
//    stream-ordered memory on `stream` per call, for one-off use.
//  - partial sums: block k writes its sum to partials[k] of a caller-owned
//    mapped pinned buffer (at least reduction_slots(1) doubles); the
//    launcher synchronises `stream` and adds the partials on the host in
//    block order. No device allocation, no copy, and the result is
//    deterministic. Two calls in flight at once need two buffers.
//
// Element-wise launchers queue their kernel on `stream` and return at once.
// Reduction launchers return the value on the host, after the device work is
// done. Failing runtime calls throw DeviceError.
#pragma once

#include "device/device_reduction.h"
#include "device/device_runtime.h"

namespace quelm {

__global__ void compute_scaling_inplace_kernel(double alpha, double* x, int n);
__global__ void compute_axpy_kernel(const double* x, const double* y, double alpha, double* out, int n);
__global__ void compute_log_vector_kernel(const double* x, double* out, int n);
__global__ void compute_squared_l2_norm_kernel(const double* x, double* slots, int n);
__global__ void compute_block_squared_l2_norm_kernel(const double* x, double* partials, int n);
__global__ void compute_squared_l2_distance_kernel(const double* x, const double* y, double* slots, int n);
__global__ void compute_dot_prod_kernel(const double* x, const double* y, double* slots, int n);
__global__ void compute_block_dot_prod_kernel(const double* x, const double* y, double* partials, int n);

// x_i <- x_i * alpha.
void compute_scaling_inplace_cuda(double alpha, double* x, int n, cudaStream_t stream);
// out_i = fma(x_i, alpha, y_i); `out` may alias `x` or `y`.
void compute_axpy_cuda(const double* x, const double* y, double alpha, double* out, int n, cudaStream_t stream);
// out_i = log(x_i): -inf for 0, NaN for negative entries.
void compute_log_vector_cuda(const double* x, double* out, int n, cudaStream_t stream);

// sqrt(sum x_i^2), device-scalar form.
double compute_l2_norm_cuda(const double* x, int n, cudaStream_t stream);
// sqrt(sum x_i^2), partial-sums form; `partials` is the host address of a
// mapped pinned buffer.
double compute_l2_norm_cuda(const double* x, double* partials, int n, cudaStream_t stream);
// sqrt(sum (x_i - y_i)^2), device-scalar form.
double compute_l2_distance_cuda(const double* x, const double* y, int n, cudaStream_t stream);
double compute_l2_distance_cuda(const double* x, const double* y, int n, DeviceAccumulator& accumulator,
                                cudaStream_t stream);
// sum x_i * y_i, device-scalar form.
double compute_dot_prod_cuda(const double* x, const double* y, int n, cudaStream_t stream);
// sum x_i * y_i, partial-sums form.
double compute_dot_prod_cuda(const double* x, const double* y, double* partials, int n, cudaStream_t stream);

}  // namespace quelm
