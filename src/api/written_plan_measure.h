// The marginal error of the plan as the outputs write it.
//
// The solvers measure their iterates through their own passes: Sinkhorn from
// the change of its half-steps, SPLR before the gauge shift that fixes its
// last potential. Both agree with the written plan exp(((alpha_i + beta_j) -
// M_ij) / reg) up to rounding of the size eps max|alpha_i + beta_j - M_ij| /
// reg. When the potentials dwarf reg that rounding is no longer small: the
// measure can read 0 while the written plan overflows or misses its
// marginals entirely. A user entry therefore judges its result on the plan
// itself, at the price of one pass over M.
//
// Plain C++: the user entries include it in both device builds.
#pragma once

#include "device/device_runtime.h"

namespace quelm {

// L2 norm of [P 1 - a; P^T 1 - b] for P as queue_transport_plan writes it from
// alpha (n) and beta (m); +inf when a sum of P overflows, NaN when one is NaN.
// Every pointer is device memory. Waits for `stream`.
double written_plan_marginal_error(const double* M, const double* alpha, const double* beta, const double* a,
                                   const double* b, double reg, int n, int m, cudaStream_t stream);

}  // namespace quelm
