// Log-domain Sinkhorn by block-coordinate descent on the dual: half-step,
// marginal and plan kernels, the launchers that the quasi-Newton solver
// reuses, and the shift-invariant distance between two dual iterates.
//
// M is n x m row-major (element (i, j) at i * m + j); rows belong to alpha
// and a, columns to beta and b. The plan of duals (alpha, beta) is
// P_ij = exp((alpha_i + beta_j - M_ij) / reg).
#pragma once

#include "device/device_runtime.h"

namespace quelm {

// Exact dual maximiser in alpha for fixed beta, one block per row
// (grid-stride over rows) of a power-of-two number of threads, one double of
// dynamic shared memory per thread; the launchers take 32 to 256 threads (32
// in the host build), the fewest that give each entry of a row its own thread:
// alpha_i = reg * (log_a_i - logsumexp_j((beta_j - M_ij) / reg)).
__global__ void optimal_alpha_kernel(const double* M, const double* beta, const double* log_a, double* alpha,
                                     double reg, int n, int m);
// The column counterpart: one block per column, a strided walk down it.
__global__ void optimal_beta_kernel(const double* M, const double* alpha, const double* log_b, double* beta, double reg,
                                    int n, int m);
// r_i = sum_j P_ij in increasing j, one thread per row, no max subtracted.
__global__ void compute_marginal_a_kernel(const double* M, const double* alpha, const double* beta, double* r,
                                          double reg, int n, int m);
// P_ij for every (i, j), 16 x 16 blocks over a 2-D grid-stride loop.
__global__ void compute_transport_plan_kernel(const double* M, const double* alpha, const double* beta, double* P,
                                              double reg, int n, int m);

// Queue one alpha (beta) half-step on `stream`; no synchronisation. The grid
// is min(rows, 32 * max(multiprocessors, 10)), the device queried per call.
void compute_optimal_alpha(const double* M, const double* beta, const double* log_a, double* alpha, double reg, int n,
                           int m, cudaStream_t stream);
void compute_optimal_beta(const double* M, const double* alpha, const double* log_b, double* beta, double reg, int n,
                          int m, cudaStream_t stream);

// Queue the plan of (alpha, beta) into P on the default stream; no wait.
void compute_transport_plan(const double* M, const double* alpha, const double* beta, double* P, double reg, int n,
                            int m);
// The same on `stream`.
void queue_transport_plan(const double* M, const double* alpha, const double* beta, double* P, double reg, int n, int m,
                          cudaStream_t stream);

}  // namespace quelm
