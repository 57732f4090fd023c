// The opening's choice between more sweeps and SPLR, on the cost model's
// prices: latency (launches, waits, analyses) makes sweeps the cheaper way on
// small problems and passes over M make SPLR the cheaper way on large ones,
// and the build's prices are the ones a default opening decides with.
#include <gtest/gtest.h>

#include <cmath>

#include "splr/gpu_cost_model.h"
#include "splr/splr_opening.h"

namespace quelm {
namespace {

constexpr double kRate = 0.9;

// The opening's answer after a plain sweep and seven relaxed ones whose error
// falls at kRate, `sweeps_left` relaxed sweeps short of tol.
int answer(int n, int m, double sweeps_left, const cost_model::Prices& prices) {
  const double last_error = 1e-3;
  SinkhornOpening opening(n, m, last_error * std::pow(kRate, sweeps_left), prices);
  opening.record_sweep(1, 1.0, 1.0);
  for (int sweep = 2; sweep <= 8; ++sweep) {
    opening.record_sweep(sweep, last_error * std::pow(kRate, sweep - 8), 1.5);
  }
  return opening.sweeps_to_keep();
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

}  // namespace
}  // namespace quelm
