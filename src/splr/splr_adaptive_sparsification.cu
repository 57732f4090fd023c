#include "splr/splr_adaptive_sparsification.h"

#include <algorithm>
#include <cmath>

#include "device/nvtx_range.h"
#include "sinkhorn_splr_kernel.h"
#include "splr/sinkhorn_splr_kernel_threshold.h"

namespace quelm {

namespace {

// Scaled threshold far from the optimum and its floor near it. Below about
// 1e-4 the step is close enough to Newton's that the iterations stop
// falling much; the floor keeps the last digits of the error converging
// superlinearly at small reg, where most plan entries are far below it
// anyway.
constexpr double kThetaFar = 1e-6;
constexpr double kThetaNear = 1e-10;
// Cap on the kept entries, per unknown: at small reg the entries above the
// threshold stay well below it; at large reg, where nearly every entry is
// above it, the largest of them are kept instead. Half of it (32) costs
// several times the iterations at reg 1e-2 on point clouds.
constexpr double kKeptPerUnknown = 64.0;
// A new pattern once the error has fallen this much since the last one:
// the plan, and so the entries that matter, have moved by then.
constexpr double kRefreshFactor = 1e-2;
// Or once the error has not halved over the last kStallWindow iterations:
// the kept entries no longer give a step that converges fast, which on
// Gaussian clouds at reg 1e-3 otherwise costs some fifteen iterations of
// slow, linear progress before the error has fallen far enough.
constexpr std::size_t kStallWindow = 3;
constexpr double kStallFactor = 0.5;

}  // namespace

AdaptiveSparsification::AdaptiveSparsification(int n, int m) {
  const double te = static_cast<double>(n) * static_cast<double>(m - 1);
  const double cap = std::min(te, kKeptPerUnknown * static_cast<double>(n + m - 1));
  capacity_ = std::max<std::size_t>(1, static_cast<std::size_t>(cap));
}

double AdaptiveSparsification::threshold(double marginal_error, double initial_error) {
  const double progress = initial_error > 0.0 ? marginal_error / initial_error : 1.0;
  // NaN progress (an error that is not finite) keeps the coarse threshold.
  const double theta = kThetaFar * std::sqrt(std::min(1.0, progress));
  return std::isnan(theta) ? kThetaFar : std::max(kThetaNear, theta);
}

void AdaptiveSparsification::record_progress(const SplrDriverState& state) {
  errors_since_pattern_.push_back(state.marginal_error);
}

bool AdaptiveSparsification::new_pattern_due(const SplrDriverState& state) const {
  if (state.marginal_error < kRefreshFactor * pattern_error_) return true;
  const std::size_t seen = errors_since_pattern_.size();
  return seen > kStallWindow && !(state.marginal_error < kStallFactor * errors_since_pattern_[seen - 1 - kStallWindow]);
}

std::size_t AdaptiveSparsification::sparsify(const SplrWorkspace& work, const SplrDriverState& state, double shift,
                                             bool reuse_pattern) {
  NvtxRange range("dual_sphess");
  const int n = work.size.n;
  const int m = work.size.m;
  const SplrNewtonArrays& newton = work.newton;
  const SplrPlanArrays& plan = work.plan;
  if (reuse_pattern) {
    launch_sphess(work.iterate.x, work.problem.M, plan.Tdata, plan.Tflatind, work.reg, shift, n, m,
                  static_cast<int>(kept_), newton.val, newton.Hflatind, newton.colind, newton.rowptr, true,
                  work.stream);
    return kept_ + work.size.Hsize;
  }
  if (initial_error_ < 0.0) initial_error_ = state.marginal_error;
  pattern_error_ = state.marginal_error;
  errors_since_pattern_.clear();
  const double theta = threshold(state.marginal_error, initial_error_);
  // Taken on the first pattern, when the stream that writes it is known.
  if (counter_.host_data() == nullptr) counter_ = MappedHostBuffer<int>(1, work.stream);
  const int capacity = static_cast<int>(capacity_);
  const int above = launch_threshold_sparsification(plan.Tdata, plan.Tflatind, n, m, theta, shift, capacity, newton.val,
                                                    newton.Hflatind, counter_.host_data(), work.stream);
  int kept = above;
  // Too many above the threshold: the largest up to the cap. None at all
  // (only with m = 1 or a plan that underflows): the largest one, so that
  // the pattern is the fixed schedule's smallest and a refresh can find it.
  if (above > capacity || above == 0) {
    kept = sparsified_offdiagonal_count(above == 0 ? 1 : capacity, n, m);
    launch_H_sparsification(plan.Tdata + n + m, plan.Tflatind, plan.Tdata, plan.Tdata + n, n, m, kept, shift,
                            newton.val, newton.Hflatind, work.stream);
  }
  launch_csr_conversion(newton.Hflatind, newton.colind, newton.rowptr, plan.Tflatind, kept, n, m, work.stream);
  kept_ = static_cast<std::size_t>(kept);
  return kept_ + work.size.Hsize;
}

}  // namespace quelm
