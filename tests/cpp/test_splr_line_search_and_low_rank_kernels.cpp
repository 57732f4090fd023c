// Line-search and low-rank kernels of the SPLR solver against plain host
// loops (long double where sums are involved) and, for the rank-two
// correction, against the dense BFGS update of the inverse Hessian model.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "dense_linear_solve.h"
#include "device_test_support.h"
#include "sinkhorn_splr_kernel.h"
#include "sinkhorn_splr_kernel_line_search.h"
#include "sinkhorn_splr_kernel_low_rank.h"
#include "splr/splr_step_measures.h"

namespace quelm {

namespace {

using test_support::HostLayerTest;
using test_support::Matrix;
using test_support::solve_dense;
using test_support::to_device;
using test_support::to_host;

// Outputs are filled with this before a launch. An entry the kernel skips stays NaN, and a sum
// that reads one becomes NaN, so the comparison fails. NaN is unequal even to itself, so an entry
// meant to stay untouched is tested with isnan.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A fixed seed gives the same values on every run. The mapping from seed to values may differ
// between standard libraries, so the tests compare with references computed from the vectors, not
// with stored numbers.
std::vector<double> random_vector(std::size_t n, double lo, double hi, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> dist(lo, hi);
  std::vector<double> v(n);
  for (double& x : v) x = dist(rng);
  return v;
}

// Integer-valued entries keep every sum exact whatever the order of the
// additions, so reductions can be compared bit for bit.
std::vector<double> integer_vector(int n, int period, int offset) {
  // Subtracting period / 2 centres the values around zero, so sums stay far below the range where
  // doubles stop holding integers exactly. With period 13 and offset 3 the first entries are 3 - 6
  // = -3, 10 - 6 = 4 and 17 % 13 - 6 = -2.
  std::vector<double> v(n);
  for (int i = 0; i < n; ++i) v[i] = static_cast<double>((i * 7 + offset) % period - period / 2);
  return v;
}

// The tolerance is relative for expected values above one in size and absolute below. With rel =
// 1e-13, an expected 200 allows 2e-11, while an expected 0.01 still allows 1e-13. A NaN result
// fails.
void expect_near_rel(double actual, double expected, double rel, const char* what) {
  EXPECT_NEAR(actual, expected, rel * std::max(1.0, std::fabs(expected))) << what;
}

// The step measures' arrays of a gradient pass run on its own: a previous
// point and gradient of zeros, y, s and the partials.
struct StepMeasureBuffers {
  // N counts all n + m entries of the point. The gradient has no entry for the last column, hence
  // N - 1 for y and s. One array of zeros serves as both previous point and previous gradient,
  // which works because it is handed over as read-only input.
  explicit StepMeasureBuffers(int N)
      : zeros(to_device(std::vector<double>(N, 0.0))), y(N - 1), s(N - 1), partials(kStepMeasuresSlots) {}
  // The result holds raw pointers into this object, so the object must outlive the kernel that
  // uses them. The partials go in by their device address because the tests launch the kernel
  // directly with this struct.
  StepMeasureArrays arrays(const double* x, const double* direc) const {
    return {zeros.data(), x, zeros.data(), direc, y.data(), s.data(), partials.device_data()};
  }
  DeviceBuffer<double> zeros, y, s;
  MappedHostBuffer<double> partials;
};

// ---------------------------------------------------------------------------
// Line search evaluation
// ---------------------------------------------------------------------------

struct LineSearchCase {
  // n is the number of rows of the plan and m the number of columns.
  int n;
  int m;
};

class LineSearchComputation : public HostLayerTest, public ::testing::WithParamInterface<LineSearchCase> {};

// The shapes include the edges: {7, 1} has no stored entries, since n * (m - 1) = 0, and {1, 5}
// has a single row. {300, 70} has 370 entries in the point, more than the 256 threads of one
// block.
INSTANTIATE_TEST_SUITE_P(Shapes, LineSearchComputation,
                         ::testing::Values(LineSearchCase{2, 3}, LineSearchCase{1, 5}, LineSearchCase{7, 1},
                                           LineSearchCase{37, 45}, LineSearchCase{300, 70}));

// Builds the whole evaluation on the host, then launches the device version twice into the same
// buffers, first without and then with storing of the plan entries. Quantities formed by the same
// operations in the same order are compared bit for bit, and sums within a tolerance.
TEST_P(LineSearchComputation, MatchesHostEvaluationOfTheTrialPoint) {
  const auto [n, m] = GetParam();
  const int N = n + m;
  // Stored plan entries leave out the last column. They follow the n row sums and m column sums in
  // dT, so entry p sits at dT[n + m + p].
  const int Te = n * (m - 1);
  // Plan entries of order one, so that absolute and relative errors agree.
  const double reg = 0.5;
  const double step = 0.75;
  const std::vector<double> M = random_vector(static_cast<std::size_t>(n) * m, 0.0, 1.0, 1);
  const std::vector<double> x = random_vector(N, -0.3, 0.3, 2);
  const std::vector<double> direc = random_vector(N - 1, -0.1, 0.1, 3);
  std::vector<double> ab = random_vector(N, 0.5, 1.5, 4);

  // Host reference: the trial point (the device forms it with one fused
  // multiply-add), the plan, its sums, the gradient, f and the slope.
  std::vector<double> xp(N);
  // The reference needs std::fma too: a separate multiply and add rounds twice and could break the
  // exact comparison of dxp. direc has no entry for the last unknown, which is set to zero
  // whatever x holds there. Nothing is lost by that, as adding a constant to the row part and
  // subtracting it from the column part leaves the plan unchanged.
  for (int k = 0; k < N - 1; ++k) xp[k] = std::fma(direc[k], step, x[k]);
  xp[N - 1] = 0.0;
  std::vector<long double> rows(n, 0.0L), cols(m, 0.0L);
  std::vector<double> Tvalues_ref(Te);
  std::vector<HessianKey> Tflatind_ref(Te);
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < m; ++j) {
      // The grouping matters: the two potentials are added first, then the cost is subtracted,
      // then the result divided. Another order could round differently, and the stored entries are
      // compared for equal bits.
      const double T = std::exp(((xp[i] + xp[n + j]) - M[i * m + j]) / reg);
      rows[i] += T;
      cols[j] += T;
      if (j < m - 1) {
        Tvalues_ref[i * (m - 1) + j] = T;
        // The key is the flat index of row n + j, column i in a square matrix of side n + m - 1.
        // With n = 2 and m = 3, the entry i = 1, j = 0 goes to slot 1 * 2 + 0 = 2 with key 2 * 4 +
        // 1 = 9. Slots run row by row through the plan, so keys are not ascending.
        Tflatind_ref[i * (m - 1) + j] = (n + j) * (n + m - 1) + i;
      }
    }
  }
  long double mass = 0.0L, dot = 0.0L, slope = 0.0L;
  std::vector<double> grad_ref(N - 1);
  for (int k = 0; k < N; ++k) {
    // The dot product runs over all N entries, while the gradient and slope stop before the last
    // column. Here the last entry adds nothing, because xp is zero there.
    dot += static_cast<long double>(xp[k]) * ab[k];
    if (k < N - 1) {
      const long double r = k < n ? rows[k] : cols[k - n];
      grad_ref[k] = static_cast<double>(r - ab[k]);
      // The row sums alone give the total mass. Adding the column sums as well would count each
      // plan entry twice.
      if (k < n) mass += r;
      slope += (r - ab[k]) * direc[k];
    }
  }
  const double f_ref = static_cast<double>(reg * mass - dot);

  const std::vector<double> grad_prev = random_vector(N - 1, -0.5, 0.5, 5);
  const DeviceBuffer<double> dM = to_device(M), dx = to_device(x), ddirec = to_device(direc), dab = to_device(ab);
  const DeviceBuffer<double> dgrad_prev = to_device(grad_prev);
  DeviceBuffer<double> dxp(N), dgrad(N - 1), dT(static_cast<std::size_t>(N + Te)), dy(N - 1), ds(N - 1);
  // At least one element is allocated, so the case m = 1 with no stored entries still has a buffer
  // to pass.
  DeviceBuffer<HessianKey> dflat(static_cast<std::size_t>(std::max(Te, 1)));
  MappedHostBuffer<double> partials(1024), measure_partials(kStepMeasuresSlots);
  // The order is previous point, previous gradient, y, s and the partials. The launch fills the
  // last three, which are read back below to check the step's measures.
  const TrialStepArrays history{dx.data(), dgrad_prev.data(), dy.data(), ds.data(), measure_partials.host_data()};

  for (const bool store : {false, true}) {
    // Stale content everywhere: every output must be overwritten, and the
    // stored entries only when asked for.
    for (std::size_t k = 0; k < dT.size(); ++k) dT.data()[k] = kNaN;
    // A key is never negative, so -7 cannot be mistaken for one that the kernel wrote.
    for (std::size_t k = 0; k < dflat.size(); ++k) dflat.data()[k] = -7;
    for (int k = 0; k < 1024; ++k) partials.host_data()[k] = kNaN;
    // Partials are passed by host address here, unlike in the direct kernel launches further down.
    // The returned objective and slope are used at once, with no synchronisation in the test.
    const LineSearchTrialValues values = launch_line_search_computation(
        ddirec.data(), step, dM.data(), dab.data(), reg, n, m, dxp.data(), dgrad.data(), history, dT.data(),
        dflat.data(), partials.host_data(), store, cudaStreamPerThread);
    const double f = values.objfn, dirderiv = values.dirderiv;

    EXPECT_EQ(to_host(dxp), xp);
    const std::vector<double> T = to_host(dT);
    for (int i = 0; i < n; ++i) expect_near_rel(T[i], static_cast<double>(rows[i]), 1e-13, "row sum");
    for (int j = 0; j < m; ++j) expect_near_rel(T[n + j], static_cast<double>(cols[j]), 1e-13, "column sum");
    const std::vector<double> grad = to_host(dgrad);
    // An absolute tolerance fits here: a gradient entry is the difference of a sum and a marginal,
    // so it can be near zero while its error keeps the size of the sum's rounding.
    for (int k = 0; k < N - 1; ++k) EXPECT_NEAR(grad[k], grad_ref[k], 1e-12) << "k = " << k;
    expect_near_rel(f, f_ref, 1e-13, "objective");
    expect_near_rel(dirderiv, static_cast<double>(slope), 1e-12, "slope");
    // The slope is checked a second time against the gradient the device returned. That leaves out
    // the rounding of the device's row and column sums, so the bound can be ten times tighter than
    // against the host reference.
    long double returned_slope = 0.0L;
    for (int k = 0; k < N - 1; ++k) returned_slope += static_cast<long double>(grad[k]) * direc[k];
    expect_near_rel(dirderiv, static_cast<double>(returned_slope), 1e-13, "slope of the returned gradient");

    // The step's measures ride on the trial: bit for bit those taken again
    // from its outputs.
    const SplrStepMeasures trial = sum_step_measures(measure_partials.host_data(), n, m);
    const std::vector<double> trial_y = to_host(dy), trial_s = to_host(ds);
    DeviceBuffer<double> again_y(N - 1), again_s(N - 1);
    MappedHostBuffer<double> again_partials(kStepMeasuresSlots);
    // The column sums start at offset n in dT and the column marginals at offset n in dab. The
    // current gradient and point each come before their previous counterparts; swapping them would
    // flip the signs of y and s.
    const SplrStepMeasures again = launch_step_measures(
        dgrad.data(), dgrad_prev.data(), dxp.data(), dx.data(), ddirec.data(), dT.data() + n, dab.data() + n, n, m,
        again_y.data(), again_s.data(), again_partials.host_data(), cudaStreamPerThread);
    EXPECT_EQ(trial_y, to_host(again_y));
    EXPECT_EQ(trial_s, to_host(again_s));
    // s is the difference of the two rounded points, not step * direc, which can differ in the
    // last bits.
    for (int k = 0; k < N - 1; ++k) ASSERT_EQ(trial_s[k], xp[k] - x[k]) << "k = " << k;
    EXPECT_EQ(trial.reduced_gnorm, again.reduced_gnorm);
    EXPECT_EQ(trial.marginal_error, again.marginal_error);
    EXPECT_EQ(trial.ys, again.ys);
    EXPECT_EQ(trial.yy, again.yy);
    EXPECT_EQ(trial.start_slope, again.start_slope);
    long double squares = 0.0L;
    for (int k = 0; k < N - 1; ++k) squares += static_cast<long double>(grad_ref[k]) * grad_ref[k];
    // The reduced gradient omits the last column, so its residual is computed apart. The marginal
    // error is the root of the reduced squares plus this one squared.
    const long double last = cols[m - 1] - ab[N - 1];
    expect_near_rel(trial.reduced_gnorm, static_cast<double>(std::sqrt(squares)), 1e-12, "reduced gradient norm");
    expect_near_rel(trial.marginal_error, static_cast<double>(std::sqrt(squares + last * last)), 1e-12,
                    "marginal error");

    for (int p = 0; p < Te; ++p) {
      if (store) {
        // Same operations in the same order as the evaluation: the same bits.
        EXPECT_EQ(T[n + m + p], Tvalues_ref[p]) << "p = " << p;
        EXPECT_EQ(dflat.data()[p], Tflatind_ref[p]) << "p = " << p;
      } else {
        // Without store, the entries and keys must still hold the fill values from the top of the
        // loop, although the sums and the gradient have been computed.
        EXPECT_TRUE(std::isnan(T[n + m + p]));
        EXPECT_EQ(dflat.data()[p], -7);
      }
    }
  }
}

TEST_F(HostLayerTest, LineSearchAtStepZeroEvaluatesTheStartWithItsLastEntryZeroed) {
  const int n = 9, m = 11, N = n + m;
  const double reg = 0.1;
  const std::vector<double> M = random_vector(n * m, 0.0, 1.0, 5);
  std::vector<double> x = random_vector(N, -0.2, 0.2, 6);
  const std::vector<double> direc = random_vector(N - 1, -1.0, 1.0, 7);
  const std::vector<double> ab = random_vector(N, 0.5, 1.5, 8);
  const DeviceBuffer<double> dM = to_device(M), dx = to_device(x), ddirec = to_device(direc), dab = to_device(ab);
  DeviceBuffer<double> dxp(N), dgrad(N - 1), dT(N + n * (m - 1)), dgrad_prev(N - 1), dy(N - 1), ds(N - 1);
  DeviceBuffer<HessianKey> dflat(n * (m - 1));
  MappedHostBuffer<double> partials(512), measure_partials(kStepMeasuresSlots);
  const TrialStepArrays history{dx.data(), dgrad_prev.data(), dy.data(), ds.data(), measure_partials.host_data()};
  const double f =
      launch_line_search_computation(ddirec.data(), 0.0, dM.data(), dab.data(), reg, n, m, dxp.data(), dgrad.data(),
                                     history, dT.data(), dflat.data(), partials.host_data(), false, cudaStreamPerThread)
          .objfn;
  // dx was made from x while its last entry was still random, so the comparison shows that the
  // launch itself puts the zero there. All other entries must come back unchanged, since a step of
  // zero adds nothing.
  x[N - 1] = 0.0;
  EXPECT_EQ(to_host(dxp), x);
  long double mass = 0.0L, dot = 0.0L;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < m; ++j) mass += std::exp(((x[i] + x[n + j]) - M[i * m + j]) / reg);
  for (int k = 0; k < N; ++k) dot += static_cast<long double>(x[k]) * ab[k];
  expect_near_rel(f, static_cast<double>(reg * mass - dot), 1e-13, "objective at the start");
}

// An accepted trial stands for the evaluation at its point: on the same sums
// the trial's kernel and the evaluation's give the same gradient and the same
// objective parts, bit for bit. Random entries on a vector long enough for
// every thread to loop make any difference in their arithmetic show.
TEST_F(HostLayerTest, TrialAndEvaluationKernelsGiveTheSameObjectiveAndGradientBitForBit) {
  const int n = 40000, m = 30001, N = n + m;  // N > 65536
  // The kernels receive finished sums, so no plan is needed and random values will do. They need
  // not be the marginals of any matrix for this comparison.
  const std::vector<double> sums = random_vector(N, 0.0, 2.0, 31);
  const std::vector<double> ab = random_vector(N, 0.5, 1.5, 32);
  const std::vector<double> xp = random_vector(N, -1.0, 1.0, 33);
  const std::vector<double> direc = random_vector(N - 1, -1.0, 1.0, 34);
  const double reg = 0.3;
  const DeviceBuffer<double> dsums = to_device(sums), dab = to_device(ab), dxp = to_device(xp),
                             ddirec = to_device(direc);
  DeviceBuffer<double> trial_grad(N - 1), evaluation_grad(N - 1);
  MappedHostBuffer<double> trial_parts(512), evaluation_parts(512);
  const StepMeasureBuffers step(N);
  // The grid is 256 blocks of 256 threads. Objective parts go to the first 256 slots and slope
  // parts to the next 256.
  launch(line_search_gradient_measures_kernel, dim3(256), dim3(256), 0, cudaStreamPerThread,
         PlanSumsToFinish{nullptr, 0, 0}, dab.data(), dxp.data(), ddirec.data(), dsums.data(), dsums.data() + n, reg, n,
         m, trial_grad.data(), trial_parts.device_data(), trial_parts.device_data() + 256,
         step.arrays(dxp.data(), ddirec.data()));
  launch(objective_gradient_kernel, dim3(256), dim3(256), 0, cudaStreamPerThread, PlanSumsToFinish{nullptr, 0, 0},
         dab.data(), dxp.data(), dsums.data(), dsums.data() + n, reg, n, m, true, evaluation_grad.data(),
         evaluation_parts.device_data(), evaluation_parts.device_data() + 256);
  // The launches are asynchronous on this stream, so the mapped parts may be read only after it
  // has finished.
  ASSERT_EQ(cudaStreamSynchronize(cudaStreamPerThread), cudaSuccess);
  // Only the first 256 parts are compared. The trial's second half holds slope parts, and the
  // evaluation kernel is given no direction to form a slope from.
  for (int b = 0; b < 256; ++b) ASSERT_EQ(trial_parts.host_data()[b], evaluation_parts.host_data()[b]) << "b = " << b;
  EXPECT_EQ(to_host(trial_grad), to_host(evaluation_grad));
}

// A missing barrier shows as a result that depends on the order in which the
// threads of a block run.
TEST_F(HostLayerTest, LineSearchDoesNotDependOnThreadOrder) {
  const int n = 40, m = 70, N = n + m;
  const std::vector<double> M = random_vector(n * m, 0.0, 1.0, 9);
  const std::vector<double> x = random_vector(N, -0.2, 0.2, 10);
  const std::vector<double> direc = random_vector(N - 1, -1.0, 1.0, 11);
  const std::vector<double> ab = random_vector(N, 0.5, 1.5, 12);
  const DeviceBuffer<double> dM = to_device(M), dx = to_device(x), ddirec = to_device(direc), dab = to_device(ab);
  DeviceBuffer<double> dxp(N), dgrad(N - 1), dT(N + n * (m - 1)), dgrad_prev(N - 1), dy(N - 1), ds(N - 1);
  DeviceBuffer<HessianKey> dflat(n * (m - 1));
  MappedHostBuffer<double> partials(512), measure_partials(kStepMeasuresSlots);
  const TrialStepArrays history{dx.data(), dgrad_prev.data(), dy.data(), ds.data(), measure_partials.host_data()};
  std::vector<double> first_grad;
  double first_f = 0, first_dg = 0;
  // Order 0 runs first and supplies the reference for the other two. The input and the buffers
  // stay the same, so a difference beyond rounding comes from the order of the threads.
  for (int order : {0, 1, 2}) {
    hostcuda_set_thread_order(order, 1234);
    const LineSearchTrialValues values = launch_line_search_computation(
        ddirec.data(), 0.3, dM.data(), dab.data(), 0.5, n, m, dxp.data(), dgrad.data(), history, dT.data(),
        dflat.data(), partials.host_data(), true, cudaStreamPerThread);
    const double f = values.objfn, dg = values.dirderiv;
    const std::vector<double> grad = to_host(dgrad);
    if (order == 0) {
      first_grad = grad;
      first_f = f;
      first_dg = dg;
      continue;
    }
    // Atomic sums may differ in their last bits, nothing more.
    for (int k = 0; k < N - 1; ++k) EXPECT_NEAR(grad[k], first_grad[k], 1e-13) << "order " << order;
    expect_near_rel(f, first_f, 1e-14, "objective");
    expect_near_rel(dg, first_dg, 1e-13, "slope");
  }
}

// The objective and slope kernel alone on a vector longer than 256 blocks of 256 threads: every
// block loops, every element is counted once, one part per block.
TEST_F(HostLayerTest, ObjectiveAndSlopeKernelCoversLongVectorsWith256Blocks) {
  const int n = 40000, m = 30001, N = n + m;  // N > 65536
  const std::vector<double> sums = integer_vector(N, 13, 3);
  const std::vector<double> ab = integer_vector(N, 5, 1);
  const std::vector<double> xp = integer_vector(N, 7, 2);
  const std::vector<double> direc = integer_vector(N - 1, 3, 0);
  // A power of two keeps reg * mass exact, also when it is applied to each block's share. With
  // 0.3, as in the test above, the total could depend on where the rounding happens.
  const double reg = 0.5;
  long double mass = 0, dot = 0, slope = 0;
  for (int k = 0; k < N; ++k) {
    // The last entry counts here: xp[N - 1] is (70000 * 7 + 2) % 7 - 3 = -1, not zero as after a
    // trial step. A kernel that stopped one entry short in the dot product would be noticed
    // whenever ab is nonzero there.
    dot += xp[k] * ab[k];
    if (k < N - 1) {
      if (k < n) mass += sums[k];
      slope += (sums[k] - ab[k]) * direc[k];
    }
  }
  const DeviceBuffer<double> dsums = to_device(sums), dab = to_device(ab), dxp = to_device(xp),
                             ddirec = to_device(direc);
  DeviceBuffer<double> dgrad(N - 1);
  MappedHostBuffer<double> partials(512);
  // A block that leaves its part unwritten turns the total into NaN.
  for (int k = 0; k < 512; ++k) partials.host_data()[k] = kNaN;
  const StepMeasureBuffers step(N);
  launch(line_search_gradient_measures_kernel, dim3(256), dim3(256), 0, cudaStreamPerThread,
         PlanSumsToFinish{nullptr, 0, 0}, dab.data(), dxp.data(), ddirec.data(), dsums.data(), dsums.data() + n, reg, n,
         m, dgrad.data(), partials.device_data(), partials.device_data() + 256, step.arrays(dxp.data(), ddirec.data()));
  ASSERT_EQ(cudaStreamSynchronize(cudaStreamPerThread), cudaSuccess);
  double f = 0, dg = 0;
  // The 256 parts are added on the host. Since they are exact multiples of one half, the order of
  // adding does not matter and the totals can be compared with EXPECT_EQ.
  for (int b = 0; b < 256; ++b) {
    f += partials.host_data()[b];
    dg += partials.host_data()[256 + b];
  }
  EXPECT_EQ(f, static_cast<double>(reg * mass - dot));
  EXPECT_EQ(dg, static_cast<double>(slope));
  const std::vector<double> grad = to_host(dgrad);
  for (int k = 0; k < N - 1; ++k) ASSERT_EQ(grad[k], sums[k] - ab[k]) << "k = " << k;
}

// ---------------------------------------------------------------------------
// Low-rank kernels
// ---------------------------------------------------------------------------

class StepMeasureSizes : public HostLayerTest, public ::testing::WithParamInterface<int> {};

// The sizes are a single unknown, one just above the 256 threads of a block, exactly 256 * 256,
// and one beyond that.
INSTANTIATE_TEST_SUITE_P(Sizes, StepMeasureSizes, ::testing::Values(1, 300, 65536, 70001));

// Integer entries: every sum is exact, whatever the order of the additions.
TEST_P(StepMeasureSizes, DifferencesProductsAndNormsAreExact) {
  // N is the number of unknowns here, one less than n + m, unlike in the line-search tests. For N
  // = 300 this gives m = 7 and n = 294; for N = 1 both are 1, and the only column is also the last
  // one.
  const int N = GetParam();
  const int m = N > 1 ? 7 : 1;
  const int n = N + 1 - m;
  const std::vector<double> g = integer_vector(N, 11, 1), gp = integer_vector(N, 9, 4);
  const std::vector<double> x = integer_vector(N, 13, 2), xp = integer_vector(N, 5, 3);
  const std::vector<double> direc = integer_vector(N, 7, 7);
  const std::vector<double> colsums = integer_vector(m, 6, 5), b = integer_vector(m, 4, 6);
  std::vector<double> y_ref(N), s_ref(N);
  double ys_ref = 0, yy_ref = 0, gg_ref = 0, slope_ref = 0;
  for (int k = 0; k < N; ++k) {
    y_ref[k] = g[k] - gp[k];
    s_ref[k] = x[k] - xp[k];
    ys_ref += y_ref[k] * s_ref[k];
    yy_ref += y_ref[k] * y_ref[k];
    gg_ref += g[k] * g[k];
    // The start slope pairs the direction with the previous gradient gp, not with the current one.
    slope_ref += gp[k] * direc[k];
  }
  // For m = 7 this is 2 - (-2) = 4 and for m = 1 it is 2 - 0 = 2. It is nonzero in both cases, so
  // a marginal error that left out the last column would not match.
  const double last = colsums[m - 1] - b[m - 1];
  const DeviceBuffer<double> dg = to_device(g), dgp = to_device(gp), dx = to_device(x), dxp = to_device(xp);
  const DeviceBuffer<double> dcol = to_device(colsums), db = to_device(b), ddirec = to_device(direc);
  DeviceBuffer<double> dy(N), ds(N);
  MappedHostBuffer<double> partials(kStepMeasuresSlots);
  const SplrStepMeasures measures =
      launch_step_measures(dg.data(), dgp.data(), dx.data(), dxp.data(), ddirec.data(), dcol.data(), db.data(), n, m,
                           dy.data(), ds.data(), partials.host_data(), cudaStreamPerThread);
  EXPECT_EQ(to_host(dy), y_ref);
  EXPECT_EQ(to_host(ds), s_ref);
  EXPECT_EQ(measures.ys, ys_ref);
  EXPECT_EQ(measures.yy, yy_ref);
  EXPECT_EQ(measures.start_slope, slope_ref);
  // The square root is correctly rounded and its argument is an exact integer, so equality can be
  // asked for here too.
  EXPECT_EQ(measures.reduced_gnorm, std::sqrt(gg_ref));
  EXPECT_EQ(measures.marginal_error, std::sqrt(gg_ref + last * last));
}

// (I - rho s y^T) (reg A^-1) (I - rho y s^T) g + rho s s^T g, from the
// matrices themselves.
std::vector<double> bfgs_inverse_model_times(const Matrix& A, double reg, const std::vector<double>& s,
                                             const std::vector<double>& y, const std::vector<double>& g) {
  // The product is applied from right to left, one vector at a time, so a single solve with A is
  // enough and no inverse is formed. y.s must be nonzero, as rho is its reciprocal.
  const std::size_t n = g.size();
  double ys = 0, sg = 0;
  for (std::size_t k = 0; k < n; ++k) {
    ys += y[k] * s[k];
    sg += s[k] * g[k];
  }
  const double rho = 1.0 / ys;
  std::vector<double> w(n);  // (I - rho y s^T) g
  for (std::size_t k = 0; k < n; ++k) w[k] = g[k] - rho * y[k] * sg;
  std::vector<double> z = solve_dense(A, w);  // A^-1 w
  for (double& v : z) v *= reg;
  double yz = 0;
  for (std::size_t k = 0; k < n; ++k) yz += y[k] * z[k];
  std::vector<double> out(n);
  // z - rho s (y.z) applies the left factor, and the last term adds rho s s^T g, reusing the s.g
  // computed for the right factor.
  for (std::size_t k = 0; k < n; ++k) out[k] = z[k] - rho * s[k] * yz + rho * s[k] * sg;
  return out;
}

// The kernel starts from u = A^-1 g and v = A^-1 y, both without the factor reg, which it receives
// separately. The reference works from A itself, so the two sides share the solver but not the
// algebra of the correction.
void check_rank_two_correction(const Matrix& A, double reg, const std::vector<double>& s, const std::vector<double>& y,
                               const std::vector<double>& g) {
  const int N = static_cast<int>(g.size());
  const std::vector<double> u = solve_dense(A, g);
  const std::vector<double> v = solve_dense(A, y);
  double ys = 0;
  for (int k = 0; k < N; ++k) ys += y[k] * s[k];
  // This buffer is not const because the launch overwrites u with the search direction.
  DeviceBuffer<double> du = to_device(u);
  const DeviceBuffer<double> dv = to_device(v), dg = to_device(g), dy = to_device(y), ds = to_device(s);
  DeviceBuffer<double> scratch(kLowRankScratch);
  // The buffers, scratch included, must stay alive until the stream has been synchronised below.
  launch_low_rank_search_direc(du.data(), dv.data(), dg.data(), dy.data(), ds.data(), ys, reg, N, scratch.data(),
                               cudaStreamPerThread);
  ASSERT_EQ(cudaStreamSynchronize(cudaStreamPerThread), cudaSuccess);
  const std::vector<double> corrected = to_host(du);
  const std::vector<double> expected = bfgs_inverse_model_times(A, reg, s, y, g);
  for (int k = 0; k < N; ++k) {
    // The search direction: the update, negated.
    EXPECT_NEAR(-corrected[k], expected[k], 1e-11 * std::max(1.0, std::fabs(expected[k]))) << "k = " << k;
  }
}

TEST_F(HostLayerTest, RankTwoCorrectionIsTheBfgsUpdateOfTheInverseModel) {
  const int N = 7;
  // A random symmetric positive-definite matrix: B^T B + N I.
  const std::vector<double> B = random_vector(N * N, -1, 1, 30);
  Matrix A(N, std::vector<double>(N, 0.0));
  for (int r = 0; r < N; ++r)
    for (int c = 0; c < N; ++c) {
      // B is read row by row, so this adds up column r times column c of B. The N added on the
      // diagonal keeps all eigenvalues at 7 or more, so the solves are well conditioned.
      for (int k = 0; k < N; ++k) A[r][c] += B[k * N + r] * B[k * N + c];
      if (r == c) A[r][c] += N;
    }
  const std::vector<double> s = random_vector(N, -1, 1, 31), g = random_vector(N, -1, 1, 33);
  // y with y.s > 0, as the solver requires before it applies the correction.
  std::vector<double> y = random_vector(N, -1, 1, 32);
  // This raises y.s by 2 s.s.
  for (int k = 0; k < N; ++k) y[k] += 2.0 * s[k];
  check_rank_two_correction(A, 0.03, s, y, g);

  // With the identity, both solves return their right-hand sides, so u = g and v = y. A mismatch
  // here points to the correction, not to the solves.
  Matrix identity(N, std::vector<double>(N, 0.0));
  for (int k = 0; k < N; ++k) identity[k][k] = 1.0;
  check_rank_two_correction(identity, 0.5, s, y, g);
}

// With one unknown, 1 - rho s y is zero, so A and reg drop out and the model gives s g / y = 0.4 *
// (-0.7) / 1.5, about -0.187. The kernel must return about +0.187, which it reaches only if the
// terms with u and v cancel.
TEST_F(HostLayerTest, RankTwoCorrectionOfOneUnknownIsScalar) {
  check_rank_two_correction(Matrix{{2.5}}, 0.1, {0.4}, {1.5}, {-0.7});
}

}  // namespace

}  // namespace quelm
