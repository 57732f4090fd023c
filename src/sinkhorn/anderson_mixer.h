// Anderson mixing for accelerated Sinkhorn.
//
// Plain C++: its device work is queued through the acceleration kernels.
#pragma once

#include <cstddef>
#include <limits>
#include <vector>

#include "device/device_buffer.h"
#include "device/device_runtime.h"
#include "sinkhorn/sinkhorn_acceleration_kernels.h"

namespace quelm {

// Anderson mixing of the beta potentials, the fixed point of
// beta -> argmin_beta f(argmin_alpha f(., beta), .), over the last `memory`
// sweeps: minimise |sum_s c_s r_s| subject to sum_s c_s = 1 over the
// residuals r_s = G(beta_s) - beta_s with a ridge of kRidge times the mean
// squared residual norm, and take sum_s c_s G(beta_s).
//
// Safeguards: plain Sinkhorn never increases f, so a mix after which f (of
// the judged iterate) has increased is rejected. The next beta is then the
// plain step from the last accepted point, the history is cleared, and
// mixing waits 1, 3, 7, ... sweeps after each rejection, so that a problem
// where mixing keeps failing costs at most a few sweeps more than plain
// Sinkhorn.
class AndersonMixer {
 public:
  AndersonMixer(int memory, int len, cudaStream_t stream)
      : memory_(memory),
        len_(len),
        stream_(stream),
        images_(static_cast<std::size_t>(memory) * len, stream),
        residuals_(static_cast<std::size_t>(memory) * len, stream),
        coefficients_(memory, stream),
        gram_(static_cast<std::size_t>(memory) * memory, 0.0),
        coefficients_host_(memory, 0.0) {}

  // Where the next beta half-step writes its result (the next image G).
  double* next_image() const { return slot(next_slot()); }

  // After a sweep whose judged iterate has `beta` and objective
  // `measure.objective`, with G(beta) at next_image(): writes the next beta
  // into `out`.
  void advance(const double* beta, const IterateMeasure& measure, double* partials, double* out);

 private:
  static constexpr double kRidge = 1e-3;
  static constexpr double kMaxCoefficientSum = 1e4;

  int next_slot() const { return (newest_ + 1) % memory_; }
  int live_slot(int age) const { return (newest_ - age + memory_) % memory_; }
  double* slot(int s) const { return images_.data() + static_cast<std::size_t>(s) * len_; }
  std::size_t bytes() const { return static_cast<std::size_t>(len_) * sizeof(double); }

  // Coefficients of the live slots (0 elsewhere: the mix skips them, so the
  // unused images are never read). False when the system gives no usable
  // mix.
  bool solve_coefficients();

  // The Gram matrix of the live residuals by age, row-major, with the ridge
  // added to its diagonal; empty when their squared norms do not add up to
  // a positive finite trace.
  std::vector<double> ridged_gram() const;

  int memory_;
  int len_;
  cudaStream_t stream_;
  DeviceBuffer<double> images_;
  DeviceBuffer<double> residuals_;
  DeviceBuffer<double> coefficients_;
  std::vector<double> gram_;  // memory x memory, by slot
  std::vector<double> coefficients_host_;
  int newest_ = -1;
  int count_ = 0;
  int cooldown_ = 0;
  int wait_ = 0;
  double accepted_objective_ = std::numeric_limits<double>::infinity();
};

}  // namespace quelm
