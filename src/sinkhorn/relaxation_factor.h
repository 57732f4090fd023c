// The momentum factor of accelerated Sinkhorn, from the observed rates.
//
// Plain C++.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace quelm {

// The over-relaxation factor of Lehmann, von Renesse, Sambale and Uschmajew
// ("A note on overrelaxation in the Sinkhorn algorithm", 2022):
// w = 2 / (1 + sqrt(1 - rho)), rho the linear rate of plain Sinkhorn. rho is
// read from the marginal errors once their rate has settled (two windows of
// kWindow sweeps agree); while relaxing with w, an observed rate lambda that
// is slower than the w - 1 of a well-chosen w gives the plain rate back
// through the successive over-relaxation relation
// (lambda + w - 1)^2 = lambda w^2 rho, and w only grows from it. A rate
// faster than that tells nothing (w is at or past the optimum, whose rate is
// w - 1), so w stays.
class RelaxationFactor {
 public:
  double value() const { return omega_; }

  // Errors to observe before the factor may change, at least 1: a batch of
  // sweeps that ends there gives the next sweep the new factor at once.
  int observations_before_change() const {
    const int history = 2 * kWindow + 1 - static_cast<int>(errors_.size());
    const int spacing = 2 * kWindow - sweeps_since_estimate_;
    return std::max({1, history, spacing});
  }

  void observe(double error) {
    errors_.push_back(error);
    if (errors_.size() > static_cast<std::size_t>(2 * kWindow + 1)) errors_.erase(errors_.begin());
    ++sweeps_since_estimate_;
    if (errors_.size() < static_cast<std::size_t>(2 * kWindow + 1) || sweeps_since_estimate_ < 2 * kWindow) return;
    const double earlier = rate(errors_[0], errors_[kWindow]);
    const double recent = rate(errors_[kWindow], errors_[2 * kWindow]);
    if (!(recent < 1.0) || !(std::fabs(recent - earlier) < 0.1 * (1.0 - recent))) return;
    sweeps_since_estimate_ = 0;
    double plain_rate = recent;
    if (omega_ > 1.0) {
      if (!(recent > 1.1 * (omega_ - 1.0))) return;
      plain_rate = (recent + omega_ - 1.0) * (recent + omega_ - 1.0) / (recent * omega_ * omega_);
    }
    // The rate estimate is noisy close to 1, where the factor is most
    // sensitive; the cap keeps w <= 1.82.
    plain_rate = std::min(plain_rate, kMaxPlainRate);
    omega_ = std::max(omega_, 2.0 / (1.0 + std::sqrt(1.0 - plain_rate)));
  }

 private:
  static constexpr int kWindow = 5;
  static constexpr double kMaxPlainRate = 0.99;

  static double rate(double from, double to) { return std::pow(to / from, 1.0 / kWindow); }

  std::vector<double> errors_;
  int sweeps_since_estimate_ = 0;
  double omega_ = 1.0;
};

}  // namespace quelm
