#include "sinkhorn_splr_kernel_line_search.h"

#include <cmath>

#include "device/block_reduce.h"
#include "device/device_check.h"
#include "device/device_reduction.h"
#include "sinkhorn_splr_kernel.h"
#include "splr/splr_gradient_pass.h"

namespace quelm {

__global__ void line_search_trial_point_kernel(const double* x, const double* direc, double step, int n, int m,
                                               double* x_new, double* Tdata) {
  const unsigned N = static_cast<unsigned>(n + m);
  for (unsigned k = device::grid_start(); k < N; k += device::grid_stride()) {
    // The same fused multiply-add as the driver's axpy, so that a trial and a
    // re-evaluation at the same step meet the same point.
    x_new[k] = k + 1 < N ? fma(direc[k], step, x[k]) : 0.0;
    Tdata[k] = 0.0;
  }
}

__global__ void line_search_objective_gradient_kernel(const double* ab, const double* x_new, const double* direc,
                                                      const double* Trowsums, const double* Tcolsums, double reg, int n,
                                                      int m, double* grad, double* obj_parts, double* slope_parts) {
  const auto slope = [direc](double sum, unsigned k, double g) { return fma(g, direc[k], sum); };
  splr_detail::objective_gradient_pass(ab, x_new, Trowsums, Tcolsums, reg, n, m, grad, obj_parts, true, slope,
                                       slope_parts);
}

void queue_line_search_trial(const double* x, const double* direc, double step, const double* M, const double* ab,
                             double reg, int n, int m, double* x_new, double* grad, double* Tdata, int* Tflatind,
                             double* host_partials, bool store_T, cudaStream_t stream) {
  device::launch_on_vector_grid(line_search_trial_point_kernel, n + m, stream, x, direc, step, n, m, x_new, Tdata);

  // The full evaluation's pass, so that an accepted trial and a later
  // evaluation at the same point see the same plan entries.
  launch_plan_sums(x_new, M, reg, n, m, store_T, Tdata, Tflatind, stream);

  double* parts = mapped_device_address(host_partials);
  device::launch_on_vector_grid(line_search_objective_gradient_kernel, n + m, stream, ab, x_new, direc, Tdata,
                                Tdata + n, reg, n, m, grad, parts, parts + reduction_slots(1));
}

LineSearchTrialValues sum_line_search_trial(const double* host_partials, int n, int m) {
  const unsigned blocks = device::vector_blocks(n + m);
  return {partials_total(host_partials, 0, blocks), partials_total(host_partials, 1, blocks)};
}

void launch_line_search_computation(const double* x, const double* direc, double step, const double* M,
                                    const double* ab, double reg, int n, int m, double* x_new, double* grad,
                                    double& objfn, double& dirderiv, double* Tdata, int* Tflatind,
                                    double* host_partials, bool store_T, cudaStream_t stream) {
  queue_line_search_trial(x, direc, step, M, ab, reg, n, m, x_new, grad, Tdata, Tflatind, host_partials, store_T,
                          stream);
  CUDA_CHECK(cudaStreamSynchronize(stream));
  const LineSearchTrialValues values = sum_line_search_trial(host_partials, n, m);
  objfn = values.objfn;
  dirderiv = values.dirderiv;
}

}  // namespace quelm
