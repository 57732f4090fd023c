// The accelerated Sinkhorn entry: its stop rule and reported error against
// the marginals of the returned plan summed here, the objective it reports,
// the hooks, the limits of the iteration and leaving the finite domain. The
// optimum against an independent reference, the sweeps next to plain
// Sinkhorn on a table of problems, zero weights and device failures are
// tested from Python (tests/python/test_sinkhorn_accelerated.py).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "device_test_support.h"
#include "sinkhorn/measure_batches.h"
#include "sinkhorn/one_pass_half_steps.h"
#include "sinkhorn/sinkhorn_accelerated.h"

namespace quelm {

namespace {

using test_support::HostLayerTest;
using test_support::to_device;
using test_support::to_host;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr SinkhornAcceleration kAccelerations[] = {SinkhornAcceleration::none, SinkhornAcceleration::momentum,
                                                   SinkhornAcceleration::anderson};

struct Problem {
  int n = 0, m = 0;
  std::vector<double> M, a, b;
};

void normalise(std::vector<double>& w) {
  double sum = 0;
  for (double v : w) sum += v;
  for (double& v : w) v /= sum;
}

// Squared distances between clouds in the unit square, scaled to max 1;
// the first `zero_rows` weights of a are 0.
Problem cloud_problem(int n, int m, unsigned seed, int zero_rows = 0) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0), weight(0.5, 1.5);
  std::vector<std::pair<double, double>> x(n), y(m);
  for (auto& p : x) p = {unit(rng), unit(rng)};
  for (auto& p : y) p = {unit(rng), unit(rng)};
  Problem p{n, m, std::vector<double>(static_cast<std::size_t>(n) * m), std::vector<double>(n), std::vector<double>(m)};
  double largest = 0;
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < m; ++j) {
      const double dx = x[i].first - y[j].first, dy = x[i].second - y[j].second;
      largest = std::max(largest, p.M[i * m + j] = dx * dx + dy * dy);
    }
  }
  for (double& v : p.M) v /= largest;
  for (double& v : p.a) v = weight(rng);
  for (double& v : p.b) v = weight(rng);
  for (int i = 0; i < zero_rows; ++i) p.a[i] = 0.0;
  normalise(p.a);
  normalise(p.b);
  return p;
}

std::vector<double> plan_of(const Problem& p, const std::vector<double>& dual, double reg) {
  std::vector<double> P(p.M.size());
  for (int i = 0; i < p.n; ++i) {
    for (int j = 0; j < p.m; ++j) P[i * p.m + j] = std::exp((dual[i] + dual[p.n + j] - p.M[i * p.m + j]) / reg);
  }
  return P;
}

double marginal_error(const Problem& p, const std::vector<double>& P) {
  std::vector<long double> rows(p.n, 0.0L), cols(p.m, 0.0L);
  for (int i = 0; i < p.n; ++i) {
    for (int j = 0; j < p.m; ++j) {
      rows[i] += P[i * p.m + j];
      cols[j] += P[i * p.m + j];
    }
  }
  long double sum = 0;
  for (int i = 0; i < p.n; ++i) sum += (rows[i] - p.a[i]) * (rows[i] - p.a[i]);
  for (int j = 0; j < p.m; ++j) sum += (cols[j] - p.b[j]) * (cols[j] - p.b[j]);
  return static_cast<double>(std::sqrt(sum));
}

// reg * sum P - <a, alpha> - <b, beta>, zero weights left out.
double objective_of(const Problem& p, const std::vector<double>& dual, double reg) {
  long double value = 0;
  for (double v : plan_of(p, dual, reg)) value += reg * v;
  for (int i = 0; i < p.n; ++i) {
    if (p.a[i] > 0) value -= p.a[i] * dual[i];
  }
  for (int j = 0; j < p.m; ++j) {
    if (p.b[j] > 0) value -= p.b[j] * dual[p.n + j];
  }
  return static_cast<double>(value);
}

struct Result {
  SolveOutcome outcome;
  std::vector<double> dual, plan;
  std::vector<SolveProgress> lines;
};

Result run(const Problem& p, double reg, SinkhornAcceleration acceleration, double tol, int max_iter = 20000,
           const std::vector<double>* x0 = nullptr) {
  SinkhornSolveOptions options;
  options.tol = tol;
  options.max_iter = max_iter;
  options.acceleration = acceleration;
  Result r;
  SolveControl control;
  control.progress = [&](const SolveProgress& line) { r.lines.push_back(line); };
  r.dual.assign(p.n + p.m, std::nan(""));
  r.plan.assign(p.M.size(), std::nan(""));
  r.outcome = solve_sinkhorn(p.M.data(), p.a.data(), p.b.data(), p.n, p.m, reg, options, control,
                             x0 ? x0->data() : nullptr, r.dual.data(), r.plan.data(), false);
  return r;
}

TEST_F(HostLayerTest, AccelerationNeedsFarFewerSweepsAtSmallReg) {
  const Problem p = cloud_problem(20, 15, 5u);
  const int plain = run(p, 0.003, SinkhornAcceleration::none, 1e-9).outcome.niter;
  for (SinkhornAcceleration acceleration : {SinkhornAcceleration::momentum, SinkhornAcceleration::anderson}) {
    const Result r = run(p, 0.003, acceleration, 1e-9);
    EXPECT_TRUE(r.outcome.converged);
    EXPECT_LT(2 * r.outcome.niter, plain)
        << "acceleration " << static_cast<int>(acceleration) << ": " << r.outcome.niter << " sweeps, plain " << plain;
  }
}

// One progress line per sweep with the error and objective of the iterate
// judged then, though plain and relaxed sweeps read their measures in
// batches, with far fewer waits than sweeps; they never increase the
// objective.
TEST_F(HostLayerTest, ProgressReportsEverySweepAndTheObjectiveNeverIncreases) {
  const Problem p = cloud_problem(20, 15, 6u);
  const double reg = 0.005;
  for (SinkhornAcceleration acceleration : kAccelerations) {
    const long long waits_before = hostcuda_host_waits();
    const Result r = run(p, reg, acceleration, 1e-9);
    const long long waits = hostcuda_host_waits() - waits_before;
    // Plain sweeps batch from the first steady rate on; the momentum reads
    // its measures one by one until its first factor is known.
    if (acceleration == SinkhornAcceleration::none) EXPECT_LT(4 * waits, r.outcome.niter) << waits << " waits";
    if (acceleration == SinkhornAcceleration::momentum) EXPECT_LT(waits, r.outcome.niter) << waits << " waits";
    ASSERT_EQ(static_cast<int>(r.lines.size()), r.outcome.niter);
    for (int k = 0; k < r.outcome.niter; ++k) EXPECT_EQ(r.lines[k].iteration, k + 1);
    const SolveProgress& last = r.lines.back();
    // The outcome is measured again on the written plan: the same up to the
    // rounding of sums of mass 1.
    EXPECT_NEAR(last.marginal_error, r.outcome.marginal_error, 1e-15);
    EXPECT_NEAR(last.objective, objective_of(p, r.dual, reg), 1e-13);
    if (acceleration == SinkhornAcceleration::anderson) continue;  // a rejected mix may raise it once
    for (int k = 1; k < r.outcome.niter; ++k) {
      EXPECT_LE(r.lines[k].objective, r.lines[k - 1].objective + 1e-15) << "sweep " << k + 1;
    }
  }
}

// Limits: no sweep returns the start with its own measured error; the
// last sweep's iterate is returned unconverged; a converged start stops at
// once; an iteration that leaves the finite domain returns the last finite
// iterate.
TEST_F(HostLayerTest, StartLimitsAndLeavingTheFiniteDomain) {
  const Problem p = cloud_problem(12, 9, 7u, 1);
  const double reg = 0.05;
  for (SinkhornAcceleration acceleration : kAccelerations) {
    std::vector<double> x0(p.n + p.m);
    for (int k = 0; k < p.n + p.m; ++k) x0[k] = 0.01 * (k % 5);
    const Result none = run(p, reg, acceleration, 1e-9, 0, &x0);
    EXPECT_EQ(none.outcome.niter, 0);
    EXPECT_FALSE(none.outcome.converged);
    EXPECT_TRUE(none.outcome.finite);
    EXPECT_TRUE(none.lines.empty());
    std::vector<double> start = x0;
    start[0] = -kInf;  // the zero weight's row
    EXPECT_EQ(none.dual, start);
    EXPECT_NEAR(none.outcome.marginal_error, marginal_error(p, none.plan), 1e-12);

    const Result three = run(p, reg, acceleration, 1e-14, 3, &x0);
    EXPECT_EQ(three.outcome.niter, 3);
    EXPECT_FALSE(three.outcome.converged);
    EXPECT_NEAR(three.outcome.marginal_error, marginal_error(p, three.plan), 1e-12);

    const Result solved = run(p, reg, acceleration, 1e-11);
    const Result again = run(p, reg, acceleration, 1e-9, 100, &solved.dual);
    EXPECT_TRUE(again.outcome.converged);
    EXPECT_EQ(again.outcome.niter, 1);

    std::vector<double> broken = x0;
    broken[p.n + 4] = std::nan("");  // poisons the first alpha half-step
    const Result left = run(p, reg, acceleration, 1e-9, 100, &broken);
    EXPECT_FALSE(left.outcome.finite);
    EXPECT_FALSE(left.outcome.converged);
    EXPECT_EQ(left.outcome.niter, 1);
    EXPECT_TRUE(std::isnan(left.dual[p.n + 4]));
    EXPECT_EQ(left.dual[1], broken[1]);
  }
}

// A sweep is the three kernels of its half-steps (the relaxations and the
// measure ride on them), and the sweeps queued between two waits are one
// launch: a graph, captured once per shape of batch. Counted as what K more
// sweeps add to a run, over sweeps whose momentum factor stays put: a launch
// per wait, and each kernel once per sweep inside the graphs.
TEST_F(HostLayerTest, LaunchesPerSweep) {
  const Problem p = cloud_problem(40, 30, 12u);
  const double reg = 0.002;
  constexpr int kMore = 12;
  const void* const sweep_kernels[] = {reinterpret_cast<const void*>(one_pass_alpha_kernel),
                                       reinterpret_cast<const void*>(one_pass_beta_partials_kernel),
                                       reinterpret_cast<const void*>(one_pass_beta_combine_kernel)};
  for (const SinkhornAcceleration acceleration : {SinkhornAcceleration::none, SinkhornAcceleration::momentum}) {
    SCOPED_TRACE(static_cast<int>(acceleration));
    SinkhornSolveOptions options;
    options.acceleration = acceleration;
    options.tol = 0.0;
    options.summarise_plan = false;
    std::vector<double> factors;
    options.sweeps_to_keep = [&](int, double, double relaxation) {
      factors.push_back(relaxation);
      return 1 << 20;
    };
    struct Counts {
      long long launches, waits;
      std::vector<long long> kernel_runs;
    };
    const auto count = [&] {
      Counts c{hostcuda_total_launches(), hostcuda_host_waits(), {}};
      for (const void* kernel : sweep_kernels) c.kernel_runs.push_back(hostcuda_launch_count(kernel));
      return c;
    };
    const auto added = [&](int sweeps) {
      options.max_iter = sweeps;
      factors.clear();
      const Counts before = count();
      const SolveOutcome outcome = solve_sinkhorn(p.M.data(), p.a.data(), p.b.data(), p.n, p.m, reg, options, {},
                                                  nullptr, nullptr, nullptr, false);
      EXPECT_EQ(outcome.niter, sweeps);
      Counts after = count();
      after.launches -= before.launches;
      after.waits -= before.waits;
      for (std::size_t k = 0; k < after.kernel_runs.size(); ++k) after.kernel_runs[k] -= before.kernel_runs[k];
      return after;
    };
    // The sweeps counted start once the factor has settled for good; the
    // hook hears every sweep's factor but the last's, hence the longer run.
    const int sweeps = 150;
    (void)added(sweeps + kMore + 1);
    ASSERT_EQ(static_cast<int>(factors.size()), sweeps + kMore);
    const double settled = factors[sweeps - 1];
    for (int k = sweeps - 1; k < sweeps + kMore; ++k) ASSERT_EQ(factors[k], settled) << "sweep " << k + 1;
    if (acceleration == SinkhornAcceleration::momentum) ASSERT_GT(settled, 1.0);
    const Counts fewer = added(sweeps);
    const Counts more = added(sweeps + kMore);
    const long long launches = more.launches - fewer.launches;
    EXPECT_EQ(launches, more.waits - fewer.waits);
    // Batches of up to kMaxBatch sweeps; the shorter run's last one may be cut.
    EXPECT_GE(launches, 1);
    EXPECT_LE(launches, kMore / kMaxBatch + 1);
    for (std::size_t k = 0; k < fewer.kernel_runs.size(); ++k)
      EXPECT_EQ(more.kernel_runs[k] - fewer.kernel_runs[k], kMore) << "kernel " << k;
  }
}

// A cost of +inf forbids a pair without leaving the finite domain.
TEST_F(HostLayerTest, InfiniteCostsAreForbiddenPairs) {
  Problem p = cloud_problem(15, 12, 8u);
  for (int k = 0; k < 12; ++k) p.M[k * 13] = kInf;
  for (SinkhornAcceleration acceleration : kAccelerations) {
    const Result r = run(p, 0.02, acceleration, 1e-10);
    EXPECT_TRUE(r.outcome.converged);
    EXPECT_TRUE(r.outcome.finite);
    for (int k = 0; k < 12; ++k) EXPECT_EQ(r.plan[k * 13], 0.0);
    EXPECT_LT(marginal_error(p, r.plan), 1e-10);
  }
}

TEST_F(HostLayerTest, DevicePointersGiveTheSameResultAndNullOutputsAreAllowed) {
  const Problem p = cloud_problem(20, 16, 9u);
  const double reg = 0.05;
  for (SinkhornAcceleration acceleration : kAccelerations) {
    const Result host = run(p, reg, acceleration, 1e-9);
    SinkhornSolveOptions options;
    options.acceleration = acceleration;
    options.tol = 1e-9;
    const DeviceBuffer<double> dM = to_device(p.M), da = to_device(p.a), db = to_device(p.b);
    DeviceBuffer<double> dual(p.n + p.m), plan(p.M.size());
    const SolveOutcome device = solve_sinkhorn(dM.data(), da.data(), db.data(), p.n, p.m, reg, options, {}, nullptr,
                                               dual.data(), plan.data(), true);
    EXPECT_EQ(device.niter, host.outcome.niter);
    EXPECT_EQ(to_host(dual), host.dual);
    EXPECT_EQ(to_host(plan), host.plan);
    const SolveOutcome bare = solve_sinkhorn(p.M.data(), p.a.data(), p.b.data(), p.n, p.m, reg, options, {}, nullptr,
                                             nullptr, nullptr, false);
    EXPECT_EQ(bare.niter, host.outcome.niter);
    EXPECT_EQ(bare.marginal_error, host.outcome.marginal_error);
  }
}

TEST_F(HostLayerTest, RefusedArguments) {
  const Problem p = cloud_problem(4, 3, 10u);
  auto solve = [&](int n, int m, double reg, int max_iter, int memory) {
    SinkhornSolveOptions options;
    options.max_iter = max_iter;
    options.acceleration = SinkhornAcceleration::anderson;
    options.anderson_memory = memory;
    (void)solve_sinkhorn(p.M.data(), p.a.data(), p.b.data(), n, m, reg, options, {}, nullptr, nullptr, nullptr, false);
  };
  EXPECT_THROW(solve(0, 3, 0.1, 10, 5), std::invalid_argument);
  EXPECT_THROW(solve(4, 0, 0.1, 10, 5), std::invalid_argument);
  EXPECT_THROW(solve(4, 3, 0.0, 10, 5), std::invalid_argument);
  EXPECT_THROW(solve(4, 3, kInf, 10, 5), std::invalid_argument);
  EXPECT_THROW(solve(4, 3, 0.1, -1, 5), std::invalid_argument);
  EXPECT_THROW(solve(4, 3, 0.1, 10, 0), std::invalid_argument);
  EXPECT_NO_THROW(solve(4, 3, 0.1, 10, 1));
}

// The interrupt hook runs before every sweep; what it throws leaves the
// entry with every device resource released.
TEST_F(HostLayerTest, AnInterruptAbandonsTheSolveAndReleasesEverything) {
  const Problem p = cloud_problem(20, 16, 11u);
  const std::size_t live = test_support::live_allocations();
  const std::size_t graphs = hostcuda_live_graphs();
  const std::size_t streams = hostcuda_live_streams();
  for (SinkhornAcceleration acceleration : kAccelerations) {
    SinkhornSolveOptions options;
    options.acceleration = acceleration;
    int polls = 0;
    SolveControl control;
    control.check_interrupt = [&] {
      if (++polls == 30) throw std::runtime_error("interrupted");
    };
    EXPECT_THROW((void)solve_sinkhorn(p.M.data(), p.a.data(), p.b.data(), p.n, p.m, 0.002, options, control, nullptr,
                                      nullptr, nullptr, false),
                 std::runtime_error);
    EXPECT_EQ(polls, 30);
    EXPECT_EQ(test_support::live_allocations(), live);
    EXPECT_EQ(hostcuda_live_graphs(), graphs);
    EXPECT_EQ(hostcuda_live_streams(), streams);
    // The sweeps queued behind the interrupted one still write the measures'
    // mapped block: it may go back only after them.
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess) << hostcuda_last_failure_detail();
  }
}

// A launch that fails ends the solve with an error, whether it is a
// kernel's while a batch is captured or a graph's that replays one; the
// graphs and the stream that captured them go with the solve, and the next
// solve, which captures again, sweeps as if nothing had happened.
TEST_F(HostLayerTest, AFailedLaunchReleasesTheGraphs) {
  const Problem p = cloud_problem(20, 16, 11u);
  for (const SinkhornAcceleration acceleration : {SinkhornAcceleration::none, SinkhornAcceleration::momentum}) {
    SCOPED_TRACE(static_cast<int>(acceleration));
    SinkhornSolveOptions options;
    options.acceleration = acceleration;
    options.tol = 1e-10;
    const auto solve = [&] {
      return solve_sinkhorn(p.M.data(), p.a.data(), p.b.data(), p.n, p.m, 0.002, options, {}, nullptr, nullptr, nullptr,
                            false);
    };
    const SolveOutcome clean = solve();
    const std::size_t live = test_support::live_allocations();
    const std::size_t graphs = hostcuda_live_graphs();
    const std::size_t streams = hostcuda_live_streams();
    for (const long long nth : {6, 9, 20, 40}) {
      SCOPED_TRACE(nth);
      hostcuda_fail_nth_call(HOSTCUDA_CALL_LAUNCH, nth, cudaErrorLaunchFailure);
      EXPECT_THROW((void)solve(), DeviceError);
      hostcuda_reset_faults();
      EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess) << hostcuda_last_failure_detail();
      EXPECT_EQ(test_support::live_allocations(), live);
      EXPECT_EQ(hostcuda_live_graphs(), graphs);
      EXPECT_EQ(hostcuda_live_streams(), streams);
      const SolveOutcome again = solve();
      EXPECT_EQ(again.niter, clean.niter);
      EXPECT_EQ(again.marginal_error, clean.marginal_error);
    }
  }
}

}  // namespace

}  // namespace quelm
