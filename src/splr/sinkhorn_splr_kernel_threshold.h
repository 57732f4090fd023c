// The kept part of the SPLR Hessian chosen by a scaled threshold instead of
// a fixed count: entry (n + j, i) is kept when
//   T_ij >= theta * sqrt(Trowsums_i * Tcolsums_j),
// i.e. when its entry in the diagonally scaled Hessian D^-1/2 H D^-1/2 is at
// least theta. Dropping every scaled entry below theta perturbs each row of
// the scaled matrix by at most theta times its dropped count, so a smaller
// theta brings the quasi-Newton step closer to the Newton step, row by row
// and column by column alike, whatever the weights.
//
// Layout and preconditions as in sinkhorn_splr_kernel.h: Tdata holds
// Trowsums (n), Tcolsums (m), Tvalues (n (m - 1)), Tflatind the Hessian keys
// of the stored entries; the result is the CSR input of launch_csr_conversion
// (val and Hflatind, off-diagonal entries then the diagonal, sorted by key).
#pragma once

#include "device/device_runtime.h"
#include "sinkhorn_splr_kernel.h"

namespace quelm {

// Writes each kept entry (value, key) to its slot when that is below
// `capacity`, and counts all kept entries, also those beyond the capacity,
// into *kept, a counter of device memory that starts at 0 (64-bit: up to
// n (m - 1) entries may pass). Each block takes the
// slots of its kept entries as one run from *kept, with one atomic per pass
// of the block over the entries, so the slots are distinct and consecutive
// from 0 but their order depends on the order the blocks run in.
__global__ void __launch_bounds__(1024)
    threshold_select_kernel(const double* Tvalues, const HessianKey* Tflatind, const double* Trowsums,
                            const double* Tcolsums, double theta, int n, int m, int capacity, double* val,
                            HessianKey* Hflatind, unsigned long long* kept);

// Selects the entries at or above `theta` and, when they fit into `capacity`
// off-diagonal slots, completes the matrix: the diagonal (sums plus shift)
// after them, then everything sorted by key, so that the result is the same
// in every run whatever order the slots were taken in. Returns the number of
// kept entries; when it exceeds `capacity`, val and Hflatind hold no valid
// matrix and the caller must choose again. `host_counter` is a counter of
// pinned host memory that receives the count (one copy from the device).
// Returns after `stream` has drained.
long long launch_threshold_sparsification(const double* Tdata, const HessianKey* Tflatind, int n, int m, double theta,
                                          double shift, int capacity, double* val, HessianKey* Hflatind,
                                          unsigned long long* host_counter, cudaStream_t stream);

}  // namespace quelm
