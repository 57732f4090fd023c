// Device work of the rank-two (BFGS) correction of the SPLR search direction.
//
// With s = x - x_prev, y = grad - grad_prev, u = A^-1 grad and v = A^-1 y
// (A the sparsified Hessian, the inverse Hessian model reg * A^-1), the BFGS
// update of the inverse model applied to grad is reg * (u + c0 s - c1 v) with
//   c1 = (s.g) / (y.s),  c0 = (1/reg + (y.v)/(y.s)) (s.g)/(y.s) - (y.u)/(y.s).
// y, s and y.s come from the step measures (splr_step_measures.h).
//
// The three dot products are reduced into device storage (device_reduction.h);
// the update totals them, forms c0 and c1 and writes the search direction,
// the negated update, in the same pass: the correction is two launches on the
// stream, with no wait of the host.
#pragma once

#include <cstddef>

#include "device/device_reduction.h"
#include "device/device_runtime.h"

namespace quelm {

// The dot products s.g, y.v and y.u, in that order.
constexpr unsigned kLowRankSums = 3;
// Doubles of device scratch the correction needs.
constexpr std::size_t kLowRankScratch = reduction_slots(kLowRankSums);

// Per-block partials of s.g, y.v and y.u, in that order.
__global__ void low_rank_dot_products_kernel(const double* s, const double* g, const double* y, const double* v,
                                             const double* u, double* sg_parts, double* yv_parts, double* yu_parts,
                                             int N);
// u_k = -reg ((s_k c0 - v_k c1) + u_k), c0 and c1 from the totals of the
// three products (`dot_blocks` partials each, in block order).
__global__ void apply_low_rank_correction_kernel(const double* s, const double* v, const double* dot_partials,
                                                 unsigned dot_blocks, double ys, double reg, double* u, int N);

// Replaces u by the search direction -reg (u + c0 s - c1 v), `ys` being y.s;
// `scratch` holds kLowRankScratch doubles of device memory. Queued on
// `stream`.
void launch_low_rank_search_direc(double* u, const double* v, const double* grad, const double* y, const double* s,
                                  double ys, double reg, int N, double* scratch, cudaStream_t stream);

}  // namespace quelm
