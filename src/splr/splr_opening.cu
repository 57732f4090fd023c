#include "splr/splr_opening.h"

#include <algorithm>
#include <cmath>

#include "splr/gpu_cost_model.h"

namespace quelm {

namespace {

using namespace cost_model;

// Sweeps over which the rate is read: before the momentum, the sweeps of a
// momentum estimate, so that the decision sees the rate the momentum will
// act on; while relaxing, twice as many, since the safeguard makes the
// error bounce from sweep to sweep (up to threefold on 32 x 32 images at
// reg 1e-3, where a window of 5 read a rate above 1 from sweeps that went
// on to converge in a hundred).
constexpr int kRateWindow = 5;
constexpr int kRelaxedRateWindow = 10;
// Relaxed sweeps past the error's peak before their own rate is read.
constexpr int kSettlingSweeps = 3;
// Relaxed sweeps the error may take to peak: as a momentum factor sets in,
// the error climbs for a few sweeps (five, fivefold, on uniform clouds
// 1000 x 1000 with Dirichlet weights at reg 1e-3, which then converge in
// 140 more; again, 1.4-fold, as the factor is refined on 32 x 32 images at
// 1e-3) before the relaxed rate shows. A momentum still climbing after this
// many has failed, and SPLR takes over.
constexpr int kMaxRisingSweeps = 12;
// How far short of the successive over-relaxation rate the momentum falls:
// on point clouds it converged 1.25 to 2.5 times slower than that rate
// foretells. With sweeps of two passes and one wait, 2 still keeps every
// problem where Sinkhorn wins (reg 1e-1 everywhere, 1e-2 on point clouds)
// and hands uniform clouds at 1e-3 over after a dozen sweeps, not forty.
constexpr double kPlainForecastSlack = 2.0;
// Sweeps run before the forecast is judged again, at most: beyond that the
// waits they save are few.
constexpr int kMaxSweepsUnjudged = 8;
// What a sweep of the momentum Sinkhorn does: two one-pass half-steps, and
// a share of a wait (for the measure; the relaxations' safeguards are
// decided on the device) and of a launch: the sweeps between two waits are
// one captured graph (3 kernels a sweep: the relaxations, their safeguards
// and the measure ride on the half-steps). Once the rate is steady the
// measures are read in batches of up to 8 sweeps: over the long runs where
// the forecast matters, 0.15 waits a sweep (899 sweeps on Gaussian clouds
// 1000 x 1000 with Dirichlet weights at reg 1e-4) to 0.4 (100 sweeps at
// 1e-3). The graphs' instantiations, about ten a solve, are not priced.
constexpr double kSweepPasses = 2.0;
constexpr double kSweepWaits = 0.25;
constexpr double kSweepLaunches = 0.25;
// An SPLR run (one stage of a reg continuation), as the benchmarks count it
// on point clouds 1000 x 1000 at reg 1e-3: 10 to 21 iterations, of under two passes over M each (the
// trial, a refresh of the kept values, now and then a new pattern's
// selection) and two or so waits (the trial's, which also brings the step's
// measures and the search's start slope back, and a new pattern's), and a
// factorization of the kept Hessian (adaptive_factorization_flops). Priced
// at the slow end, 20 iterations, each
// of 13 launches (the median per iteration of bench/host_prices.py's solves,
// new patterns, longer searches and the candidate's sweeps included; an
// iteration on a kept pattern whose search ends at its first trial is 6),
// and 3 analyses of new patterns: with its own first structure, a stage of
// the continuation analyses 2 to 3 (bench/splr_never_loses_bench.py: 5 in
// two stages at reg 1e-3, 7 to 8 in three at 1e-4, on clouds with Dirichlet
// weights and on images, 1000 x 1000). Each stage is priced as a run: the
// continuation's three stages at reg 1e-4 cost 10.5 to 12.5 ms there in the
// data-centre model, three runs 14.6.
constexpr double kSplrIterations = 20.0;
constexpr double kSplrPasses = 2.0;
constexpr double kSplrWaits = 2.25;
constexpr double kSplrLaunches = 13.0;
constexpr double kSplrAnalyses = 3.0;

}  // namespace

SinkhornOpening::SinkhornOpening(int n, int m, double tol, const Prices& prices, int splr_stages, int max_iter)
    : n_(n), m_(m), tol_(tol), prices_(prices), splr_stages_(splr_stages), max_iter_(max_iter) {}

double SinkhornOpening::sweep_seconds() const {
  return kSweepPasses * pass_seconds(prices_, n_, m_) + kSweepWaits * prices_.host_wait +
         kSweepLaunches * prices_.launch;
}

double SinkhornOpening::splr_iteration_seconds() const {
  const double factorization = factorization_seconds(prices_, adaptive_factorization_flops(n_, m_));
  return kSplrPasses * pass_seconds(prices_, n_, m_) + kSplrWaits * prices_.host_wait + kSplrLaunches * prices_.launch +
         factorization;
}

double SinkhornOpening::promised_splr_iterations() { return kSplrIterations; }

double SinkhornOpening::splr_run_seconds() const {
  return kSplrIterations * splr_iteration_seconds() + kSplrAnalyses * prices_.analysis;
}

double SinkhornOpening::splr_seconds() const { return splr_stages_ * splr_run_seconds(); }

void SinkhornOpening::record_sweep(int sweeps, double marginal_error, double relaxation) {
  errors_.push_back(marginal_error);
  sweeps_ = sweeps;
  // Each new momentum factor sets in with a climb of its own, and has a rate
  // of its own.
  if (relaxation > 1.0 && relaxation != relaxation_) {
    relaxed_from_ = sweeps;
    relaxed_peak_ = -1;
  }
  relaxation_ = relaxation;
  if (relaxed() && (relaxed_peak_ < 0 || !(marginal_error < peak_error_))) {
    relaxed_peak_ = sweeps;
    peak_error_ = marginal_error;
  }
}

int SinkhornOpening::rate_window() const {
  // The sweeps of the current kind (plain, then relaxed) there are, up to a
  // window: a window across the change would mix two rates. The relaxed
  // sweeps' rate is read from the error's peak on, past the climb of the
  // change itself.
  return relaxed() ? std::min(sweeps_ - relaxed_peak_, kRelaxedRateWindow) : std::min(sweeps_ - 1, kRateWindow);
}

double SinkhornOpening::sweeps_left(double marginal_error) const {
  const int window = rate_window();
  if (window < 1) return HUGE_VAL;
  const double earlier = errors_[errors_.size() - 1 - static_cast<std::size_t>(window)];
  const double rate = std::pow(errors_.back() / earlier, 1.0 / window);
  if (!(rate < 1.0)) return HUGE_VAL;
  // Before the momentum acts, the plain rate rho foretells the relaxed one
  // through w - 1, w = 2 / (1 + sqrt(1 - rho)), which the momentum reaches
  // only in part (its factor is estimated, capped and safeguarded): the
  // forecast sweeps are stretched by kPlainForecastSlack. The first sweeps
  // also converge faster than the asymptotic rate, so an early forecast errs
  // towards Sinkhorn, and a sweep it keeps is judged again.
  const double relaxed_rate = relaxed() ? rate : (1.0 - std::sqrt(1.0 - rate)) / (1.0 + std::sqrt(1.0 - rate));
  const double slack = relaxed() ? 1.0 : kPlainForecastSlack;
  return slack * std::log(tol_ / marginal_error) / std::log(relaxed_rate);
}

double SinkhornOpening::sweeps_forecast(double marginal_error) const {
  if (errors_.empty()) return HUGE_VAL;
  return sweeps_left(marginal_error) * sweep_seconds();
}

int SinkhornOpening::sweeps_to_keep() const {
  const double marginal_error = errors_.back();
  if (!(marginal_error > 0.0)) return 0;
  // The error may rise for a few sweeps as the momentum sets in (the
  // objective never does): the plain forecast that kept the sweeps holds
  // until the relaxed rate can be read, unless the climb lasts.
  if (rate_window() < (relaxed() ? kSettlingSweeps : 1)) {
    return relaxed() && sweeps_ - relaxed_from_ >= kMaxRisingSweeps ? 0 : 1;
  }
  // Sweeps that stopped contracting give no forecast: SPLR takes over.
  const double sweeping = sweeps_forecast(marginal_error);
  if (!(sweeping <= splr_seconds())) return 0;
  // Nor are sweeps kept that would leave SPLR less than its promised
  // iterations should the forecast prove short: the solve would end at
  // max_iter unconverged where SPLR converges.
  const double reserve = splr_stages_ * kSplrIterations;
  if (!(sweeps_ + sweeps_left(marginal_error) <= max_iter_ - reserve)) return 0;
  // The forecast can only turn against Sinkhorn by the sweeps its margin
  // buys; half of them run before it is judged again.
  const double margin = (splr_seconds() - sweeping) / sweep_seconds();
  return static_cast<int>(std::max(1.0, std::min(margin / 2.0, static_cast<double>(kMaxSweepsUnjudged))));
}

}  // namespace quelm
