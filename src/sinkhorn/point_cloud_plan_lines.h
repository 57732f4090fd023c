// Passes over two point clouds that read the plan P_ij = exp(((alpha_i +
// beta_j) - c_ij) / reg) line by line without storing it: its sums and
// price (the result's summary), and the gradient of the entropic value with
// respect to the points, sum_j P_ij dc(x_i, y_j)/dx_i, which is P y folded
// with the cost's slope, never P itself.
//
// One block per line, its threads along the other cloud; each line's values
// are added up by the block's tree, so the same bits come out every run and
// no line waits on another. A column is a row of the transposed clouds
// (PointCloudCosts::transposed), the plan entry being symmetric in its
// potentials: the same kernels serve both sides.
#pragma once

#include "device/device_runtime.h"
#include "sinkhorn/cost_source.h"

namespace quelm {

// For each of the `lines` rows i of `costs`, against its `others` columns at
// potentials f (lines) and g (others): sums[i] = sum_j P_ij, and unless null
// prices[i] = sum over P_ij > 0 of P_ij c_ij and P's row i written to
// P + i * others. Device pointers; queued on `stream`.
void queue_point_cloud_plan_lines(const PointCloudCosts& costs, const double* f, const double* g, double reg, int lines,
                                  int others, double* sums, double* prices, double* P, cudaStream_t stream);

// gradient (lines x d, row-major) = sum_j P_ij dc(p_i, q_j)/dp_i for the rows
// p_i of `costs`, as above. Device pointers; queued on `stream`.
void queue_point_cloud_gradient_lines(const PointCloudCosts& costs, const double* f, const double* g, double reg,
                                      int lines, int others, double* gradient, cudaStream_t stream);

}  // namespace quelm
