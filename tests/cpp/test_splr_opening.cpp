// The opening's choice between more sweeps and SPLR, on the cost model's
// prices: latency (launches, waits, analyses) makes sweeps the cheaper way on
// small problems and passes over M make SPLR the cheaper way on large ones,
// and the build's prices are the ones a default opening decides with. And
// the way back: SPLR that falls behind its promise hands back to the sweeps.
#include <gtest/gtest.h>

#include <cmath>

#include "splr/gpu_cost_model.h"
#include "splr/splr_hand_back.h"
#include "splr/splr_opening.h"

namespace quelm {
namespace {

constexpr double kRate = 0.9;

// An opening after a plain sweep and seven relaxed ones whose error falls
// at kRate to 1e-3, `sweeps_left` relaxed sweeps short of tol.
SinkhornOpening opening_after_sweeps(int n, int m, double sweeps_left, const cost_model::Prices& prices) {
  const double last_error = 1e-3;
  SinkhornOpening opening(n, m, last_error * std::pow(kRate, sweeps_left), prices);
  opening.record_sweep(1, 1.0, 1.0);
  for (int sweep = 2; sweep <= 8; ++sweep) {
    opening.record_sweep(sweep, last_error * std::pow(kRate, sweep - 8), 1.5);
  }
  return opening;
}

int answer(int n, int m, double sweeps_left, const cost_model::Prices& prices) {
  return opening_after_sweeps(n, m, sweeps_left, prices).sweeps_to_keep();
}

// Bandwidth and float64 rate of the previous data-centre reference, with
// only its 10 us waits for latency: no launches, no analyses, the
// factorization at peak.
constexpr cost_model::Prices kBandwidthOnly{1.5e12, 9.7e12, 1.0, 0.0, 10e-6, 0.0};

TEST(SinkhornOpening, LatencyKeepsSweepsOnSmallProblemsAndPassesHandLargeOnesToSplr) {
  // 200 sweeps to go. On 50 x 50 a sweep is a few launches and a wait, an
  // SPLR run hundreds of launches and several analyses: the sweeps are
  // cheaper. On 20000 x 20000 both are passes over M, and SPLR's twenty
  // iterations of two passes and a factorization are cheaper.
  struct Case {
    int n;
    const cost_model::Prices* prices;
    bool sweeps_kept;
  };
  for (const Case c : {Case{50, &cost_model::kDataCentreGpu, true}, Case{20000, &cost_model::kDataCentreGpu, false},
                       Case{50, &kBandwidthOnly, false}}) {
    const int kept = answer(c.n, c.n, 200.0, *c.prices);
    EXPECT_EQ(kept > 0, c.sweeps_kept) << c.n << " x " << c.n << ", launch price " << c.prices->launch;
  }
  // Close to tol the sweeps win at every size; far from it SPLR does.
  EXPECT_GT(answer(20000, 20000, 20.0, cost_model::kDataCentreGpu), 0);
  EXPECT_EQ(answer(50, 50, 5000.0, cost_model::kDataCentreGpu), 0);
}

TEST(SinkhornOpening, SweepsThatWouldLeaveSplrShortOfItsIterationsHandOver) {
  // 50 x 50, 200 sweeps to go after 8: kept while max_iter leaves SPLR its
  // promised iterations beyond them, else handed over, however cheap.
  const auto kept = [](int max_iter) {
    const double last_error = 1e-3;
    SinkhornOpening opening(50, 50, last_error * std::pow(kRate, 200.0), cost_model::kDataCentreGpu, 1, max_iter);
    opening.record_sweep(1, 1.0, 1.0);
    for (int sweep = 2; sweep <= 8; ++sweep) opening.record_sweep(sweep, last_error * std::pow(kRate, sweep - 8), 1.5);
    return opening.sweeps_to_keep() > 0;
  };
  const int promised = static_cast<int>(SinkhornOpening::promised_splr_iterations());
  EXPECT_TRUE(kept(8 + 200 + promised + 1));
  EXPECT_FALSE(kept(8 + 200 + promised - 1));
}

TEST(SinkhornOpening, TheBuildsPricesDecide) {
  // 200 x 300, 150 sweeps to go: on the GPU a sweep is mostly latency and
  // they are kept; on the host layer a sweep is two passes over M at tens of
  // ns an entry and SPLR is cheaper.
  ASSERT_GT(answer(200, 300, 150.0, cost_model::kDataCentreGpu), 0);
  ASSERT_EQ(answer(200, 300, 150.0, cost_model::kHostLayer), 0);
  SinkhornOpening opening(200, 300, 1e-3 * std::pow(kRate, 150.0));
  opening.record_sweep(1, 1.0, 1.0);
  for (int sweep = 2; sweep <= 8; ++sweep) opening.record_sweep(sweep, 1e-3 * std::pow(kRate, sweep - 8), 1.5);
#if defined(QUELM_DEVICE_HOST)
  EXPECT_EQ(opening.sweeps_to_keep(), 0) << "the host build decides with the host layer's prices";
#else
  EXPECT_GT(opening.sweeps_to_keep(), 0) << "the cuda build decides with the data-centre GPU's prices";
#endif
}

// Each momentum factor sets in with a climb of the error (fivefold over
// five sweeps on uniform clouds at reg 1e-3, which then converge in 140
// more): the sweeps are kept through it and judged on the rate past its
// peak. A climb that lasts is a momentum that failed: SPLR takes over.
// Returns the sweep whose answer handed over, or 0.
int hand_over_sweep(int first_climb) {
  SinkhornOpening opening(1000, 1000, 1e-9, cost_model::kDataCentreGpu);
  double error = 1e-2;
  int sweep = 0;
  const auto sweeps = [&](int count, double factor, double relaxation) {
    for (int k = 0; k < count; ++k) {
      error *= factor;
      opening.record_sweep(++sweep, error, relaxation);
      if (opening.sweeps_to_keep() == 0) return false;
    }
    return true;
  };
  const bool kept = sweeps(10, 0.99, 1.0) && sweeps(first_climb, 1.4, 1.5) && sweeps(20, 0.9, 1.5) &&
                    sweeps(5, 1.2, 1.7) && sweeps(20, 0.9, 1.7);  // a refined factor climbs again
  return kept ? 0 : sweep;
}

TEST(SinkhornOpening, EachMomentumFactorIsJudgedPastItsClimb) {
  EXPECT_EQ(hand_over_sweep(5), 0);
  // The first factor set in at sweep 11: its 13th sweep still climbing.
  EXPECT_EQ(hand_over_sweep(14), 23);
}

// 2000 x 2000 on the data-centre GPU, 200 sweeps short of tol (7e-13) when
// SPLR takes over: the sweeps would take about 4.5 ms, an SPLR iteration
// about 0.2 ms. SPLR's error is `first` times `rate` to the iteration, up to tol,
// with `max_iter` iterations in all: the iteration that first hands the
// solve back, or 0.
int hand_back_iteration(double first, double rate, const SinkhornOpening& opening, int max_iter = 1000) {
  SplrHandBack hand_back(opening);
  for (int iteration = 1; iteration <= 80; ++iteration) {
    const double error = first * std::pow(rate, iteration);
    if (!(error > opening.tol())) return 0;
    if (hand_back.record_iteration(error, max_iter - iteration)) return iteration;
  }
  return 0;
}

TEST(SplrHandBack, SplrThatStallsPastItsPromiseHandsBackToTheSweeps) {
  const SinkhornOpening opening = opening_after_sweeps(2000, 2000, 200.0, cost_model::kDataCentreGpu);
  // SPLR runs on for twice its promise whatever its errors.
  const int judged_from = 2 * static_cast<int>(SinkhornOpening::promised_splr_iterations()) + 1;
  // No progress, or a climb, over the last ten iterations: the sweeps,
  // forecast at 4.5 ms, cost less than an SPLR run.
  EXPECT_EQ(hand_back_iteration(1e-3, 1.0, opening), judged_from);
  EXPECT_EQ(hand_back_iteration(1e-3, 1.01, opening), judged_from);
  // SPLR that still contracts keeps the solve, however slowly.
  EXPECT_EQ(hand_back_iteration(1e-3, 0.99, opening), 0);
  // Nor do sweeps forecast to need more iterations than max_iter leaves
  // (about 200 here) take it.
  EXPECT_EQ(hand_back_iteration(1e-3, 1.0, opening, 150), 0);
  // Sweeps that showed no rate of their own (a single plain sweep) have no
  // forecast to hand back to.
  SinkhornOpening rateless(2000, 2000, 1e-12, cost_model::kDataCentreGpu);
  rateless.record_sweep(1, 1e-3, 1.0);
  EXPECT_EQ(hand_back_iteration(1e-3, 1.0, rateless), 0);
}

}  // namespace
}  // namespace quelm
