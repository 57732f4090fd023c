// The change between two dual iterates of the Sinkhorn loop, up to the
// invariance (alpha + c, beta - c):
//   sqrt(min_t sum_i (dalpha_i + t)^2 + sum_j (dbeta_j - t)^2),
// d = current minus previous, t = (sum dbeta - sum dalpha) / (n + m). An
// entry equal in both iterates (-inf for a zero weight included) has changed
// by 0.
//
// Two passes (the sums that give t, then the squares around it), because
// the one-pass expansion cancels catastrophically when a common shift
// dominates the change. The sums stay on the device between them, so a
// measurement waits for the device once; the scratch is owned, so the loop
// that measures allocates nothing.
#pragma once

#include "device/device_buffer.h"
#include "device/device_runtime.h"

namespace quelm {

class DualChange {
 public:
  // Vectors of n and m entries; both at least 1. The scratch is stream-
  // ordered memory of `stream`, where the measurements run.
  DualChange(int n, int m, cudaStream_t stream);
  // Queued on `stream`, then waited for.
  double measure(const double* alpha, const double* beta, const double* alpha_prev, const double* beta_prev,
                 cudaStream_t stream);

 private:
  int n_;
  int m_;
  DeviceBuffer<double> sums_;         // sum dalpha and sum dbeta, left on the device
  MappedHostBuffer<double> squares_;  // partials of the squares
};

}  // namespace quelm
