#include "sinkhorn/anderson_mixer.h"

#include <algorithm>
#include <cmath>

#include "device/device_check.h"
#include "utils.h"

namespace quelm {

namespace {

// Solves system * x = rhs for a symmetric positive definite k x k system
// (row-major, k = rhs.size()): its Cholesky factor overwrites the lower
// triangle, then two triangular solves turn rhs into x. False, with both
// left part-way, when the system is not numerically positive definite.
bool cholesky_solve(std::vector<double>& system, std::vector<double>& rhs) {
  const int k = static_cast<int>(rhs.size());
  for (int j = 0; j < k; ++j) {
    double diagonal = system[j * k + j];
    for (int l = 0; l < j; ++l) diagonal -= system[j * k + l] * system[j * k + l];
    if (!(diagonal > 0.0)) return false;
    system[j * k + j] = std::sqrt(diagonal);
    for (int i = j + 1; i < k; ++i) {
      double value = system[i * k + j];
      for (int l = 0; l < j; ++l) value -= system[i * k + l] * system[j * k + l];
      system[i * k + j] = value / system[j * k + j];
    }
  }
  for (int i = 0; i < k; ++i) {
    for (int l = 0; l < i; ++l) rhs[i] -= system[i * k + l] * rhs[l];
    rhs[i] /= system[i * k + i];
  }
  for (int i = k - 1; i >= 0; --i) {
    for (int l = i + 1; l < k; ++l) rhs[i] -= system[l * k + i] * rhs[l];
    rhs[i] /= system[i * k + i];
  }
  return true;
}

}  // namespace

void AndersonMixer::advance(const double* beta, const IterateMeasure& measure, double* partials, double* out) {
  const double rounding = 1e-13 * measure.objective_magnitude;
  if (count_ > 0 && measure.objective > accepted_objective_ + rounding) {
    CUDA_CHECK(cudaMemcpyAsync(out, slot(newest_), bytes(), cudaMemcpyDeviceToDevice, stream_));
    count_ = 0;
    cooldown_ = 2 * cooldown_ + 1;
    wait_ = cooldown_;
    return;
  }
  accepted_objective_ = measure.objective;
  newest_ = next_slot();
  count_ = std::min(count_ + 1, memory_);
  double* residual = residuals_.data() + static_cast<std::size_t>(newest_) * len_;
  anderson_residual(beta, slot(newest_), residual, len_, stream_);
  for (int age = 0; age < count_; ++age) {
    const int s = live_slot(age);
    const double dot = compute_dot_prod_cuda(residuals_.data() + static_cast<std::size_t>(s) * len_, residual, partials,
                                             len_, stream_);
    gram_[s * memory_ + newest_] = gram_[newest_ * memory_ + s] = dot;
  }
  if (wait_ > 0 || count_ < 2 || !solve_coefficients()) {
    wait_ = std::max(wait_ - 1, 0);
    CUDA_CHECK(cudaMemcpyAsync(out, slot(newest_), bytes(), cudaMemcpyDeviceToDevice, stream_));
    return;
  }
  CUDA_CHECK(cudaMemcpyAsync(coefficients_.data(), coefficients_host_.data(), memory_ * sizeof(double),
                             cudaMemcpyHostToDevice, stream_));
  anderson_mix(images_.data(), coefficients_.data(), memory_, newest_, out, len_, stream_);
}

bool AndersonMixer::solve_coefficients() {
  std::vector<double> system = ridged_gram();
  std::vector<double> c(count_, 1.0);
  if (system.empty() || !cholesky_solve(system, c)) return false;
  double sum = 0.0;
  for (double value : c) sum += value;
  double absolute = 0.0;
  for (double& value : c) absolute += std::fabs(value /= sum);
  if (!std::isfinite(absolute) || absolute > kMaxCoefficientSum) return false;
  std::fill(coefficients_host_.begin(), coefficients_host_.end(), 0.0);
  for (int age = 0; age < count_; ++age) coefficients_host_[live_slot(age)] = c[age];
  return true;
}

std::vector<double> AndersonMixer::ridged_gram() const {
  const int k = count_;
  double trace = 0.0;
  for (int p = 0; p < k; ++p) trace += gram_[live_slot(p) * memory_ + live_slot(p)];
  if (!(trace > 0.0) || !std::isfinite(trace)) return {};
  const double ridge = kRidge * trace / k;
  std::vector<double> system(static_cast<std::size_t>(k) * k);
  for (int p = 0; p < k; ++p) {
    for (int q = 0; q < k; ++q) system[p * k + q] = gram_[live_slot(p) * memory_ + live_slot(q)];
    system[p * k + p] += ridge;
  }
  return system;
}

}  // namespace quelm
