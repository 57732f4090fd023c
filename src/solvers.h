// The two solver entry points. Both take host pointers (inputs_on_device /
// outputs_on_device false: the solver makes device copies of its own and
// copies the results back) or device pointers (true: used in place), own
// every device resource they allocate for the length of one call, and throw
// DeviceError (a std::runtime_error) when a device call fails.
//
// This header is plain C++ on purpose: front-ends compiled by the host
// compiler include it in both device builds.
#pragma once

namespace quelm {

// Log-domain Sinkhorn by block-coordinate descent on the dual. M is n x m
// row-major; x0 (alpha then beta, n + m values) may be null for zero duals;
// dual may be null. *niter is written after every completed iteration and
// left untouched when none runs.
void cuda_sinkhorn_bcd(const double* M, const double* a, const double* b, double* P, double reg, int max_iter,
                       double tol, int n, int m, int* niter, const double* x0, double* dual, bool inputs_on_device,
                       bool outputs_on_device);

// Quasi-Newton solver on the dual with a sparsified Hessian model.
void cuda_sinkhorn_splr(const double* M, const double* a, const double* b, double* P, double reg, int max_iter,
                        double tol, int n, int m, int* niter, double density_max, double shift_max,
                        int sparsity_pattern_cycle, int candidate_sinkhorn_iter, int verbose, const double* x0,
                        double* dual, bool inputs_on_device, bool outputs_on_device);

}  // namespace quelm
