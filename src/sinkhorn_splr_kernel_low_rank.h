// Device work of the rank-two (BFGS) correction of the SPLR search direction.
//
// With s = x - x_prev, y = grad - grad_prev, u = A^-1 grad and v = A^-1 y
// (A the sparsified Hessian, the inverse Hessian model reg * A^-1), the BFGS
// update of the inverse model applied to grad is reg * (u + c0 s - c1 v) with
//   c1 = (s.g) / (y.s),  c0 = (1/reg + (y.v)/(y.s)) (s.g)/(y.s) - (y.u)/(y.s).
//
// Vectors have N entries in device memory. Kernels run min(ceil(N/256), 256)
// blocks of 256 threads; each block writes its partial sums into 256-slot
// areas of a mapped pinned buffer (`host_partials`, host address), which the
// launcher adds on the host in block order after synchronising its stream, so
// the scalars are deterministic for given inputs.
#pragma once

#include "device_runtime.h"

// y = grad - grad_prev, s = x - x_prev; per-block partials of y.s and y.y.
__global__ void low_rank_fused_kernel(const double* grad, const double* grad_prev, const double* x,
                                      const double* x_prev, double* y, double* s, double* ys_parts,
                                      double* yy_parts, int N);
// Per-block partials of s.g, y.v and y.u, in that order.
__global__ void search_direc_dot_kernel(const double* s, const double* g, const double* y, const double* v,
                                        const double* u, double* sg_parts, double* yv_parts, double* yu_parts,
                                        int N);
// u_k = (s_k c0 - v_k c1) + u_k.
__global__ void update_direc_kernel(const double* s, const double* v, double c0, double c1, double* u, int N);

// Writes y and s and returns ys = y.s and yy = y.y. Uses slots 0..511 of
// host_partials; returns after `stream` has drained.
void launch_low_rank(const double* grad, const double* grad_prev, const double* x, const double* x_prev, double* y,
                     double* s, double& ys, double& yy, int N, double* host_partials, cudaStream_t stream);

// Replaces u by u + c0 s - c1 v, `ys` being y.s of launch_low_rank. Uses slots
// 0..767 of host_partials and synchronises `stream` once for the three dot
// products; the final update is left queued on `stream`.
void launch_low_rank_search_direc(double* u, const double* v, const double* grad, const double* y, const double* s,
                                  double ys, double reg, int N, double* host_partials, cudaStream_t stream);
