// Half-step, marginal and plan kernels, the iterate difference and the BCD
// driver against plain host loops.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "device_test_support.h"
#include "sinkhorn/dual_change.h"
#include "sinkhorn_bcd_kernel.h"
#include "solvers.h"
#include "utils.h"

namespace quelm {

namespace {

using test_support::HostLayerTest;
using test_support::to_device;
using test_support::to_host;

constexpr double kInf = std::numeric_limits<double>::infinity();

struct Problem {
  int n = 0, m = 0;
  std::vector<double> M, a, b;
};

Problem random_problem(int n, int m, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> cost(0.0, 2.0), weight(0.5, 1.5);
  Problem p{n, m, std::vector<double>(static_cast<std::size_t>(n) * m), std::vector<double>(n), std::vector<double>(m)};
  for (double& v : p.M) v = cost(rng);
  double sa = 0, sb = 0;
  for (double& v : p.a) sa += (v = weight(rng));
  for (double& v : p.b) sb += (v = weight(rng));
  for (double& v : p.a) v /= sa;
  for (double& v : p.b) v /= sb;
  return p;
}

std::vector<double> random_vector(int n, double lo, double hi, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> dist(lo, hi);
  std::vector<double> v(n);
  for (double& x : v) x = dist(rng);
  return v;
}

// reg * (log w_k - logsumexp_l((u_l - cost(k, l)) / reg)) in long double.
template <class Cost>
std::vector<double> reference_half_step(int lines, int len, Cost cost, const std::vector<double>& u,
                                        const std::vector<double>& w, double reg) {
  std::vector<double> out(lines);
  for (int k = 0; k < lines; ++k) {
    long double mu = -kInf;
    for (int l = 0; l < len; ++l) mu = std::max<long double>(mu, (u[l] - cost(k, l)) / reg);
    long double sum = 0;
    for (int l = 0; l < len; ++l) sum += std::exp(static_cast<long double>((u[l] - cost(k, l)) / reg) - mu);
    out[k] = static_cast<double>(reg * (std::log(static_cast<long double>(w[k])) - (mu + std::log(sum))));
  }
  return out;
}

// Sizes around the block (256 threads) and the block cap (320 blocks on this
// host): lines beyond the cap reuse blocks, lines longer than 256 loop.
class HalfSteps : public HostLayerTest, public ::testing::WithParamInterface<std::pair<int, int>> {};

INSTANTIATE_TEST_SUITE_P(Shapes, HalfSteps,
                         ::testing::Values(std::pair{1, 1}, std::pair{7, 5}, std::pair{700, 300}, std::pair{3, 1000},
                                           std::pair{330, 2}));

TEST_P(HalfSteps, AlphaAndBetaAreTheExactMaximisers) {
  const auto [n, m] = GetParam();
  const Problem p = random_problem(n, m, 17u + n);
  for (double reg : {1e-1, 1e-3}) {
    std::vector<double> beta = random_vector(m, -1.0, 1.0, 5u);
    std::vector<double> alpha = random_vector(n, -1.0, 1.0, 6u);
    if (m > 1) beta[m / 2] = -kInf;  // a zero column weight: that column drops out
    if (n > 1) alpha[n - 1] = -kInf;
    std::vector<double> log_a(n), log_b(m);
    for (int i = 0; i < n; ++i) log_a[i] = std::log(p.a[i]);
    for (int j = 0; j < m; ++j) log_b[j] = std::log(p.b[j]);

    const DeviceBuffer<double> dM = to_device(p.M), dalpha_in = to_device(alpha), dbeta_in = to_device(beta);
    const DeviceBuffer<double> dlog_a = to_device(log_a), dlog_b = to_device(log_b);
    DeviceBuffer<double> dalpha(n), dbeta(m);
    compute_optimal_alpha(dM.data(), dbeta_in.data(), dlog_a.data(), dalpha.data(), reg, n, m, cudaStreamPerThread);
    compute_optimal_beta(dM.data(), dalpha_in.data(), dlog_b.data(), dbeta.data(), reg, n, m, nullptr);
    CUDA_CHECK(cudaDeviceSynchronize());

    const auto row_cost = [&](int i, int j) { return p.M[static_cast<std::size_t>(i) * m + j]; };
    const auto col_cost = [&](int j, int i) { return p.M[static_cast<std::size_t>(i) * m + j]; };
    const std::vector<double> want_alpha = reference_half_step(n, m, row_cost, beta, p.a, reg);
    const std::vector<double> want_beta = reference_half_step(m, n, col_cost, alpha, p.b, reg);
    const std::vector<double> got_alpha = to_host(dalpha), got_beta = to_host(dbeta);
    for (int i = 0; i < n; ++i) {
      ASSERT_NEAR(got_alpha[i], want_alpha[i], 1e-13 * (1.0 + std::abs(want_alpha[i])))
          << "row " << i << ", reg " << reg;
    }
    for (int j = 0; j < m; ++j) {
      ASSERT_NEAR(got_beta[j], want_beta[j], 1e-13 * (1.0 + std::abs(want_beta[j])))
          << "column " << j << ", reg " << reg;
    }
  }
}

TEST_F(HostLayerTest, HalfStepsDoNotDependOnTheOrderOfThreads) {
  const int n = 40, m = 300;
  const Problem p = random_problem(n, m, 3u);
  const DeviceBuffer<double> dM = to_device(p.M), dbeta = to_device(random_vector(m, -1, 1, 9u));
  std::vector<double> log_a(n);
  for (int i = 0; i < n; ++i) log_a[i] = std::log(p.a[i]);
  const DeviceBuffer<double> dlog_a = to_device(log_a);
  DeviceBuffer<double> dalpha(n);
  std::vector<std::vector<double>> results;
  for (int order : {0, 1, 2}) {
    hostcuda_set_thread_order(order, 99u);
    compute_optimal_alpha(dM.data(), dbeta.data(), dlog_a.data(), dalpha.data(), 1e-2, n, m, nullptr);
    results.push_back(to_host(dalpha));
  }
  EXPECT_EQ(results[0], results[1]);
  EXPECT_EQ(results[0], results[2]);
}

TEST_F(HostLayerTest, PlanAndRowMarginalsCoverEveryEntry) {
  // Beyond 64 blocks of 16 in either direction the 2-D grid-stride loop
  // takes over; beyond 256 x 256 rows the marginal kernel's loop does.
  for (auto [n, m] : {std::pair{1030, 17}, std::pair{5, 1100}, std::pair{66000, 2}}) {
    const Problem p = random_problem(n, m, 11u);
    const std::vector<double> alpha = random_vector(n, -0.5, 0.5, 1u), beta = random_vector(m, -0.5, 0.5, 2u);
    const double reg = 0.05;
    const DeviceBuffer<double> dM = to_device(p.M), dalpha = to_device(alpha), dbeta = to_device(beta);
    DeviceBuffer<double> dP = to_device(std::vector<double>(p.M.size(), std::nan("")));
    DeviceBuffer<double> dr = to_device(std::vector<double>(n, std::nan("")));

    compute_transport_plan(dM.data(), dalpha.data(), dbeta.data(), dP.data(), reg, n, m);
    const unsigned grid = std::min((static_cast<unsigned>(n) + 255u) / 256u, 256u);
    launch(compute_marginal_a_kernel, dim3(grid), dim3(256), 0, nullptr, dM.data(), dalpha.data(), dbeta.data(),
           dr.data(), reg, n, m);
    CUDA_CHECK_LAUNCH();

    const std::vector<double> P = to_host(dP), r = to_host(dr);
    for (int i = 0; i < n; ++i) {
      double row = 0.0;
      for (int j = 0; j < m; ++j) {
        const std::size_t k = static_cast<std::size_t>(i) * m + j;
        const double want = std::exp((alpha[i] + beta[j] - p.M[k]) / reg);
        ASSERT_DOUBLE_EQ(P[k], want) << n << " x " << m << " at (" << i << ", " << j << ")";
        row += want;
      }
      ASSERT_DOUBLE_EQ(r[i], row) << n << " x " << m << ", row " << i;
    }
  }
}

TEST_F(HostLayerTest, DualChangeIsTheShiftInvariantDistance) {
  const int n = 300, m = 123;
  const std::vector<double> alpha_prev = random_vector(n, -1, 1, 21u), beta_prev = random_vector(m, -1, 1, 22u);
  std::vector<double> alpha = random_vector(n, -1, 1, 23u), beta = random_vector(m, -1, 1, 24u);
  const DeviceBuffer<double> dap = to_device(alpha_prev), dbp = to_device(beta_prev);

  // min over t of sum (da + t)^2 + sum (db - t)^2, t from the normal equation.
  long double sum_da = 0, sum_db = 0;
  for (int i = 0; i < n; ++i) sum_da += static_cast<long double>(alpha[i]) - alpha_prev[i];
  for (int j = 0; j < m; ++j) sum_db += static_cast<long double>(beta[j]) - beta_prev[j];
  const long double t = (sum_db - sum_da) / (n + m);
  long double d = 0;
  for (int i = 0; i < n; ++i) d += std::pow(static_cast<long double>(alpha[i]) - alpha_prev[i] + t, 2);
  for (int j = 0; j < m; ++j) d += std::pow(static_cast<long double>(beta[j]) - beta_prev[j] - t, 2);
  const double want = static_cast<double>(std::sqrt(d));
  DualChange change(n, m, cudaStreamPerThread);
  EXPECT_NEAR(
      change.measure(to_device(alpha).data(), to_device(beta).data(), dap.data(), dbp.data(), cudaStreamPerThread),
      want, 1e-13 * want);

  // (alpha + c, beta - c) is the same point of the dual: distance zero.
  for (int i = 0; i < n; ++i) alpha[i] = alpha_prev[i] + 3.25;
  for (int j = 0; j < m; ++j) beta[j] = beta_prev[j] - 3.25;
  EXPECT_NEAR(
      change.measure(to_device(alpha).data(), to_device(beta).data(), dap.data(), dbp.data(), cudaStreamPerThread), 0.0,
      1e-12);
}

struct Solve {
  int niter = -7;
  std::vector<double> plan, dual;
};

Solve solve(const Problem& p, double reg, int max_iter, double tol, const std::vector<double>* x0 = nullptr) {
  Solve s;
  s.plan.assign(p.M.size(), std::nan(""));
  s.dual.assign(p.n + p.m, std::nan(""));
  cuda_sinkhorn_bcd(p.M.data(), p.a.data(), p.b.data(), s.plan.data(), reg, max_iter, tol, p.n, p.m, &s.niter,
                    x0 ? x0->data() : nullptr, s.dual.data(), false, false);
  return s;
}

// One iteration reads M four times (two passes per half-step) and a fifth
// time in the row-marginal phase; nothing else may touch all of M. Counted
// by kernel launches: the only kernels launched are these and the vector
// kernels, which never see M.
TEST_F(HostLayerTest, EachIterationLaunchesTheHalfStepsAndOnlyThePhaseMarginal) {
  const Problem p = random_problem(30, 20, 5u);
  hostcuda_reset_launch_counts();
  const Solve s = solve(p, 0.1, 500, 1e-9);
  ASSERT_GT(s.niter, 2);
  ASSERT_LT(s.niter, 500);
  const auto count = [](auto kernel) { return hostcuda_launch_count(reinterpret_cast<const void*>(kernel)); };
  const long long marginal = count(compute_marginal_a_kernel);
  EXPECT_EQ(count(optimal_alpha_kernel), s.niter);
  EXPECT_EQ(count(optimal_beta_kernel), s.niter);
  EXPECT_GE(marginal, 1);
  EXPECT_LT(marginal, s.niter);
  EXPECT_EQ(count(compute_transport_plan_kernel), 1);
  EXPECT_EQ(count(compute_log_vector_kernel), 2);
  EXPECT_EQ(count(compute_squared_l2_distance_kernel), marginal);
  // Every other iteration measures the dual change: three launches.
  EXPECT_EQ(hostcuda_total_launches(), 2 * s.niter + 2 * marginal + 3 + 3 * (s.niter - marginal));
}

TEST_F(HostLayerTest, NoIterationLeavesTheCountUnwrittenAndReturnsTheStart) {
  const Problem p = random_problem(4, 6, 8u);
  const std::vector<double> x0 = random_vector(10, -1, 1, 3u);
  for (int max_iter : {0, -3}) {
    const Solve s = solve(p, 0.5, max_iter, 1e-6, &x0);
    EXPECT_EQ(s.niter, -7);
    EXPECT_EQ(s.dual, x0);
    for (int i = 0; i < 4; ++i) {
      for (int j = 0; j < 6; ++j) {
        EXPECT_DOUBLE_EQ(s.plan[i * 6 + j], std::exp((x0[i] + x0[4 + j] - p.M[i * 6 + j]) / 0.5));
      }
    }
  }
}

TEST_F(HostLayerTest, DevicePointersGiveTheSameResultInPlace) {
  const Problem p = random_problem(50, 40, 12u);
  const std::vector<double> x0 = random_vector(90, -0.1, 0.1, 4u);
  const Solve host = solve(p, 0.05, 40, 1e-7, &x0);

  const DeviceBuffer<double> dM = to_device(p.M), da = to_device(p.a), db = to_device(p.b), dx0 = to_device(x0);
  DeviceBuffer<double> dP(p.M.size()), ddual(90);
  int niter = 0;
  const std::size_t live = test_support::live_allocations();
  cuda_sinkhorn_bcd(dM.data(), da.data(), db.data(), dP.data(), 0.05, 40, 1e-7, 50, 40, &niter, dx0.data(),
                    ddual.data(), true, true);
  EXPECT_EQ(test_support::live_allocations(), live);
  EXPECT_EQ(niter, host.niter);
  EXPECT_EQ(to_host(dP), host.plan);
  EXPECT_EQ(to_host(ddual), host.dual);

  // A null dual is allowed and changes nothing else.
  std::vector<double> plan(p.M.size());
  int niter2 = 0;
  cuda_sinkhorn_bcd(p.M.data(), p.a.data(), p.b.data(), plan.data(), 0.05, 40, 1e-7, 50, 40, &niter2, x0.data(),
                    nullptr, false, false);
  EXPECT_EQ(plan, host.plan);
}

// Every checked call of the driver, made to fail in turn: the error carries
// the runtime's text, nothing stays allocated and the next solve is whole.
TEST_F(HostLayerTest, EveryFailingRuntimeCallThrowsAndReleasesEverything) {
  const Problem p = random_problem(6, 5, 2u);
  const Solve clean = solve(p, 0.5, 200, 1e-6);
  ASSERT_LT(clean.niter, 200);  // both phases run
  const std::size_t live = test_support::live_allocations();
  for (int kind : {HOSTCUDA_CALL_MALLOC, HOSTCUDA_CALL_MEMCPY, HOSTCUDA_CALL_MEMSET, HOSTCUDA_CALL_LAUNCH,
                   HOSTCUDA_CALL_SYNCHRONIZE}) {
    int failures = 0;
    for (long long nth = 1; nth < 1000; ++nth) {
      hostcuda_fail_nth_call(kind, nth, cudaErrorMemoryAllocation);
      bool failed = false;
      try {
        (void)solve(p, 0.5, 200, 1e-6);
      } catch (const DeviceError& error) {
        failed = true;
        EXPECT_EQ(std::string(error.what()).rfind("CUDA Error at ", 0), 0u) << error.what();
        EXPECT_NE(std::string(error.what()).find(": out of memory"), std::string::npos) << error.what();
      }
      hostcuda_reset_faults();
      EXPECT_EQ(test_support::live_allocations(), live) << "kind " << kind << ", call " << nth;
      // A failure between the queueing of a measurement and its wait leaves
      // it writing the mapped block: the block may go back only after it.
      EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess)
          << hostcuda_last_failure_detail() << " kind " << kind << ", call " << nth;
      if (!failed) break;
      ++failures;
    }
    EXPECT_GT(failures, 0) << "no call of kind " << kind;
    const Solve again = solve(p, 0.5, 200, 1e-6);
    EXPECT_EQ(again.niter, clean.niter);
    EXPECT_EQ(again.dual, clean.dual);
  }
}

}  // namespace

}  // namespace quelm
