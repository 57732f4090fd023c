// Device work of the rank-two (BFGS) correction of the SPLR search direction.
//
// With s = x - x_prev, y = grad - grad_prev, u = A^-1 grad and v = A^-1 y
// (A the sparsified Hessian, the inverse Hessian model reg * A^-1), the BFGS
// update of the inverse model applied to grad is reg * (u + c0 s - c1 v) with
//   c1 = (s.g) / (y.s),  c0 = (1/reg + (y.v)/(y.s)) (s.g)/(y.s) - (y.u)/(y.s).
// y, s and y.s come from the step measures (splr_step_measures.h).
//
// The three dot products are reduced per block into device scratch and
// finished on the device, in block order, by one thread that also forms c0
// and c1, which the update reads from device memory: the correction is
// queued whole on the stream, with no wait of the host.
#pragma once

#include "block_reduce.h"
#include "device_runtime.h"

// Doubles of device scratch the correction needs: three partials areas and
// the two coefficients.
constexpr unsigned kLowRankScratch = 3 * quelm::device::kMaxVectorBlocks + 2;

// Per-block partials of s.g, y.v and y.u, in that order.
__global__ void search_direc_dot_kernel(const double* s, const double* g, const double* y, const double* v,
                                        const double* u, double* sg_parts, double* yv_parts, double* yu_parts,
                                        int N);
// c0 and c1 into coefficients[0..1], from `blocks` partials of each product.
__global__ void low_rank_coefficients_kernel(const double* sg_parts, const double* yv_parts, const double* yu_parts,
                                             unsigned blocks, double ys, double reg, double* coefficients);
// u_k = (s_k c0 - v_k c1) + u_k.
__global__ void update_direc_kernel(const double* s, const double* v, const double* coefficients, double* u, int N);

// Replaces u by u + c0 s - c1 v, `ys` being y.s; `scratch` holds
// kLowRankScratch doubles of device memory. Queued on `stream`.
void launch_low_rank_search_direc(double* u, const double* v, const double* grad, const double* y, const double* s,
                                  double ys, double reg, int N, double* scratch, cudaStream_t stream);
