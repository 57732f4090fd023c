#include "sinkhorn_splr_kernel_line_search.h"

#include <cmath>

#include "device/block_reduce.h"
#include "device/device_check.h"
#include "device/device_reduction.h"
#include "sinkhorn_splr_kernel.h"
#include "splr/splr_gradient_pass.h"
#include "splr/splr_step_measure_sums.h"

namespace quelm {

__global__ void line_search_trial_point_kernel(const double* direc, double step, int n, int m, bool saves_start,
                                               double* x, const double* grad, double* x_prev, double* grad_prev,
                                               double* Tdata) {
  const unsigned N = static_cast<unsigned>(n + m);
  for (unsigned k = device::grid_start(); k < N; k += device::grid_stride()) {
    const bool reduced = k + 1 < N;
    double start;
    if (saves_start) {
      start = x[k];
      if (reduced) {
        x_prev[k] = start;
        grad_prev[k] = grad[k];
      }
    } else {
      start = x_prev[k];
    }
    // The same fused multiply-add as the driver's axpy, so that a trial and a
    // re-evaluation at the same step meet the same point.
    x[k] = reduced ? fma(direc[k], step, start) : 0.0;
    Tdata[k] = 0.0;
  }
}

__global__ void line_search_gradient_measures_kernel(PlanSumsToFinish plan, const double* ab, const double* x,
                                                     const double* direc, double* Trowsums, double* Tcolsums,
                                                     double reg, int n, int m, double* grad, double* obj_parts,
                                                     double* slope_parts, StepMeasureArrays measures) {
  __shared__ double slots[32];
  splr_detail::StepMeasureSums step;
  const auto slope_and_measures = [&](double slope, unsigned k, double g) {
    step.add(measures, k, g);
    return fma(g, direc[k], slope);
  };
  splr_detail::objective_gradient_pass(plan, ab, x, Trowsums, Tcolsums, reg, n, m, grad, obj_parts, true,
                                       slope_and_measures, slope_parts);
  step.store(measures, slots);
  // The last column's sum is final in the thread that visited it.
  const unsigned last = static_cast<unsigned>(n + m - 1);
  if (last >= device::grid_start() && (last - device::grid_start()) % device::grid_stride() == 0) {
    splr_detail::store_last_column_error(measures, Tcolsums[m - 1] - ab[last]);
  }
}

void queue_line_search_trial(const double* direc, double step, bool saves_start, const double* M, const double* ab,
                             double reg, int n, int m, double* x, double* grad, const TrialStepArrays& history,
                             double* Tdata, HessianKey* Tflatind, double* host_partials, bool store_T,
                             cudaStream_t stream) {
  device::launch_on_vector_grid(line_search_trial_point_kernel, n + m, stream, direc, step, n, m, saves_start, x, grad,
                                history.x_prev, history.grad_prev, Tdata);
  double* parts = mapped_device_address(host_partials);
  const StepMeasureArrays measures{
      history.grad_prev, x, history.x_prev, direc, history.y, history.s, mapped_device_address(history.host_partials)};
  // The full evaluation's pass, so that an accepted trial and a later
  // evaluation at the same point see the same plan entries; the gradient
  // pass finishes its sums.
  launch_plan_sums_finished_by(x, M, reg, n, m, store_T, Tdata, Tflatind, stream, [&](const PlanSumsToFinish& plan) {
    device::launch_on_vector_grid(line_search_gradient_measures_kernel, n + m, stream, plan, ab, x, direc, Tdata,
                                  Tdata + n, reg, n, m, grad, parts, parts + reduction_slots(1), measures);
  });
}

LineSearchTrialValues sum_line_search_trial(const double* host_partials, int n, int m) {
  const unsigned blocks = device::vector_blocks(n + m);
  return {partials_total(host_partials, 0, blocks), partials_total(host_partials, 1, blocks)};
}

LineSearchTrialValues launch_line_search_computation(const double* direc, double step, const double* M,
                                                     const double* ab, double reg, int n, int m, double* x,
                                                     double* grad, const TrialStepArrays& history, double* Tdata,
                                                     HessianKey* Tflatind, double* host_partials, bool store_T,
                                                     cudaStream_t stream) {
  queue_line_search_trial(direc, step, false, M, ab, reg, n, m, x, grad, history, Tdata, Tflatind, host_partials,
                          store_T, stream);
  CUDA_CHECK(cudaStreamSynchronize(stream));
  return sum_line_search_trial(host_partials, n, m);
}

}  // namespace quelm
