// The two norms of the SPLR stop rules from one reduction: the reduced
// gradient (rows and the first m - 1 columns, what the legacy solver stops
// on) and the full L2 marginal error over all rows and columns.
//
// The last column's error is not in the reduced gradient, but its plan sum
// is already in Tcolsums from the same evaluation, so the full error costs no
// pass over M and no synchronisation beyond the one of the reduction.
#pragma once

#include "device_runtime.h"

struct MarginalNorms {
  double reduced;  // |grad|, grad of Hsize = n + m - 1 entries
  double full;     // sqrt(|P 1 - a|^2 + |P^T 1 - b|^2)
};

// `grad` (n + m - 1) and `Tcolsums` (m) from the same evaluation, `b` (m) the
// column weights. Uses slots 0..256 of the mapped buffer host_partials (host
// address); returns after `stream` has drained.
MarginalNorms launch_marginal_norms(const double* grad, const double* Tcolsums, const double* b, int n, int m,
                                    double* host_partials, cudaStream_t stream);
