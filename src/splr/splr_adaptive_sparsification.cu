#include "splr/splr_adaptive_sparsification.h"

#include <algorithm>
#include <cmath>

#include "api/problem_size_limits.h"
#include "device/nvtx_range.h"
#include "sinkhorn_splr_kernel.h"
#include "splr/sinkhorn_splr_kernel_threshold.h"
#include "splr/splr_pattern_inclusion.h"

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
// Headroom of an analysed structure: the entries at a tenth of the rule's
// threshold, up to one and a half times its cap (where the cap binds, as at
// small reg, the rule keeps the largest plan entries, and the structure half
// as many more). On Gaussian clouds 1000 x 800 at reg 1e-2 from zero duals
// one structure served the two patterns of each of the first and the last
// halves of the solve, at the same iterations or fewer; more headroom (a
// hundredth of the threshold, twice the cap) analysed no fewer structures
// and factorized up to 40% more flops. A pattern with an entry outside the
// structure brings a new one: factorizing without the entries that left
// (0.3% of the rule's, at reg 1e-3) made the last digits converge linearly.
constexpr double kHeadroomThreshold = 0.1;
constexpr double kHeadroomCapacity = 1.5;
// Where an analysis costs as much as this many factorizations or more (a
// data-centre GPU up to about 2000 x 2000: its millisecond of host work
// against tens of microseconds of factorization), the structure reaches
// down to 1e-4 of the rule's threshold, so that the rule's patterns fit in
// it while the threshold tightens towards its floor and the plan's support
// holds still, and it is kept from one run to the next (a continuation's
// stages), where the rule's patterns at a tenth of the reg fit in it too.
// On Gaussian clouds 1000 x 1000 with Dirichlet weights at reg 1e-4: 3
// analyses in place of 9, for 3.4 times the factorization flops, 9.0 ms in
// place of 11.5 in the data-centre model. On the host, where factorization
// flops are dear and an analysis is not, that trade loses.
constexpr double kDeepHeadroomFactorizations = 10.0;
constexpr double kDeepHeadroomThreshold = 1e-4;

}  // namespace

AdaptiveSparsification::AdaptiveSparsification(int n, int m, const cost_model::Prices& prices) {
  const double factorization =
      cost_model::factorization_seconds(prices, cost_model::adaptive_factorization_flops(n, m));
  deep_headroom_ = prices.analysis >= kDeepHeadroomFactorizations * factorization;
  const auto keepable = static_cast<double>(max_kept_offdiagonal(n, m));
  const double cap = std::min(keepable, kKeptPerUnknown * static_cast<double>(n + m - 1));
  rule_capacity_ = std::max<std::size_t>(1, static_cast<std::size_t>(cap));
  capacity_ = std::max<std::size_t>(1, static_cast<std::size_t>(std::min(keepable, kHeadroomCapacity * cap)));
}

double AdaptiveSparsification::threshold(double marginal_error, double initial_error) {
  const double progress = initial_error > 0.0 ? marginal_error / initial_error : 1.0;
  // NaN progress (an error that is not finite) keeps the coarse threshold.
  const double theta = kThetaFar * std::sqrt(std::min(1.0, progress));
  return std::isnan(theta) ? kThetaFar : std::max(kThetaNear, theta);
}

void AdaptiveSparsification::start_run() {
  initial_error_ = -1.0;
  if (!deep_headroom_) kept_ = 0;
}

void AdaptiveSparsification::record_progress(const SplrDriverState& state) {
  errors_since_pattern_.push_back(state.marginal_error);
}

bool AdaptiveSparsification::new_pattern_due(const SplrDriverState& state) const {
  if (state.marginal_error < kRefreshFactor * pattern_error_) return true;
  const std::size_t seen = errors_since_pattern_.size();
  return seen > kStallWindow && !(state.marginal_error < kStallFactor * errors_since_pattern_[seen - 1 - kStallWindow]);
}

int AdaptiveSparsification::choose(const SplrWorkspace& work, double theta, double shift, int capacity, double* val,
                                   HessianKey* keys) {
  const int n = work.size.n;
  const int m = work.size.m;
  const SplrPlanArrays& plan = work.plan;
  const long long above = launch_threshold_sparsification(plan.Tdata, plan.Tflatind, n, m, theta, shift, capacity, val,
                                                          keys, counter_.host_data(), work.stream);
  // Too many above the threshold: the largest up to the cap. None at all
  // (only with m = 1 or a plan that underflows): the largest one, so that
  // the pattern is the fixed schedule's smallest and a refresh can find it.
  if (above <= capacity && above > 0) return static_cast<int>(above);
  const int kept = sparsified_offdiagonal_count(above == 0 ? 1 : capacity, n, m);
  launch_H_sparsification(plan.Tdata + n + m, plan.Tflatind, plan.Tdata, plan.Tdata + n, n, m, kept, shift, val, keys,
                          work.stream);
  return kept;
}

SplrPattern AdaptiveSparsification::sparsify(const SplrWorkspace& work, const SplrDriverState& state, double shift,
                                             bool reuse_pattern) {
  NvtxRange range("dual_sphess");
  const int n = work.size.n;
  const int m = work.size.m;
  const int hsize = static_cast<int>(work.size.Hsize);
  const SplrNewtonArrays& newton = work.newton;
  const SplrPlanArrays& plan = work.plan;
  // The values of every entry of the analysed structure at the current x.
  const auto refresh = [&] {
    launch_sphess(work.iterate.x, work.problem.M, plan.Tdata, plan.Tflatind, work.reg, shift, n, m,
                  static_cast<int>(kept_), newton.val, newton.Hflatind, newton.colind, newton.rowptr, newton.rowcounts,
                  true, work.stream);
    return SplrPattern{kept_ + work.size.Hsize, false};
  };
  if (reuse_pattern) return refresh();
  if (initial_error_ < 0.0) initial_error_ = state.marginal_error;
  pattern_error_ = state.marginal_error;
  errors_since_pattern_.clear();
  const double theta = threshold(state.marginal_error, initial_error_);
  // Taken on the first pattern, when the stream that writes it is known.
  if (counter_.host_data() == nullptr) {
    counter_ = MappedHostBuffer<unsigned long long>(1, work.stream);
    chosen_val_ = DeviceBuffer<double>(rule_capacity_ + work.size.Hsize, work.stream);
    chosen_keys_ = DeviceBuffer<HessianKey>(rule_capacity_ + work.size.Hsize, work.stream);
  }
  if (kept_ > 0) {
    const int chosen =
        choose(work, theta, shift, static_cast<int>(rule_capacity_), chosen_val_.data(), chosen_keys_.data());
    const int outside = count_keys_outside(chosen_keys_.data(), chosen + hsize, newton.Hflatind,
                                           static_cast<int>(kept_) + hsize, counter_.host_data(), work.stream);
    if (outside == 0) return refresh();
  }
  const int kept = choose(work, (deep_headroom_ ? kDeepHeadroomThreshold : kHeadroomThreshold) * theta, shift,
                          static_cast<int>(capacity_), newton.val, newton.Hflatind);
  launch_csr_conversion(newton.Hflatind, newton.colind, newton.rowptr, newton.rowcounts, kept, n, m, work.stream);
  kept_ = static_cast<std::size_t>(kept);
  return {kept_ + work.size.Hsize, true};
}

}  // namespace quelm
