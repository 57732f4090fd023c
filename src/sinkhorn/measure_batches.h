// How many sweeps of accelerated Sinkhorn to queue before one wait.
//
// Plain C++.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace quelm {

// Sweeps queued between two waits for their measures, at most. Every sweep
// is still measured (the stop rule, the momentum and the caller's hook see
// each error); only reading the measures waits once per batch. While the
// error falls at a steady rate the batch is half the sweeps that rate
// forecasts to the tolerance, so that a run overshoots its last needed sweep
// by at most a sweep or two and waits about log2 of the forecast times
// instead of once per sweep (a wait costs as much as two passes over a
// 1000 x 1000 M on a data-centre GPU).
constexpr int kMaxBatch = 8;

class MeasureBatches {
 public:
  explicit MeasureBatches(double tol) : tol_(tol) {}

  void observe(double error) {
    errors_.push_back(error);
    if (errors_.size() > kRateSweeps + 1) errors_.erase(errors_.begin());
  }

  // The next batch, at most `limit` (>= 1) sweeps.
  int next(int limit) const {
    if (errors_.size() <= kRateSweeps) return 1;
    const double last = errors_.back();
    const double rate = std::pow(last / errors_.front(), 1.0 / kRateSweeps);
    // A rising or erratic error (the momentum setting in) or one already
    // below tol: one sweep at a time.
    if (!(rate < 1.0) || !(last > tol_)) return 1;
    const double forecast = std::log(tol_ / last) / std::log(rate);
    return static_cast<int>(std::max(1.0, std::min(static_cast<double>(limit), std::floor(forecast / 2.0))));
  }

 private:
  static constexpr std::size_t kRateSweeps = 3;
  double tol_;
  std::vector<double> errors_;  // the last kRateSweeps + 1
};

}  // namespace quelm
