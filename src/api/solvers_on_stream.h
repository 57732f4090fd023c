// The two solvers with the stream their work runs on: the entry points of
// solvers.h call them with the streams they have always used (the legacy
// default stream for BCD, the per-thread default stream for SPLR), and the
// torch front-end with PyTorch's current stream, so that a solve is ordered
// like any PyTorch operation after the work that made its inputs and before
// the work that reads its outputs.
//
// Arguments and results are those of solvers.h. `stream` may be any stream
// of the current device, non-blocking ones included: every device read and
// write of the caller's arrays, and the working memory (stream-ordered, on
// `stream`), is ordered on it; the solver's own streams are ordered after it
// by events. Both return once their work on `stream` is done.
#pragma once

#include "device/device_runtime.h"

namespace quelm {

void sinkhorn_bcd_on_stream(const double* M, const double* a, const double* b, double* P, double reg, int max_iter,
                            double tol, int n, int m, int* niter, const double* x0, double* dual, bool inputs_on_device,
                            bool outputs_on_device, cudaStream_t stream);

void sinkhorn_splr_on_stream(const double* M, const double* a, const double* b, double* P, double reg, int max_iter,
                             double tol, int n, int m, int* niter, double density_max, double shift_max,
                             int sparsity_pattern_cycle, int candidate_sinkhorn_iter, int verbose, const double* x0,
                             double* dual, bool inputs_on_device, bool outputs_on_device, cudaStream_t stream);

}  // namespace quelm
