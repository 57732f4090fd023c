// The batched Sinkhorn entry against the one-problem entry: the same
// iterates bit for bit (each problem sweeps as it would alone), launches per
// sweep that do not depend on the number of problems, converged problems
// that are no longer read, and the refused options and interrupts.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <vector>

#include "api/plan_summary.h"
#include "device_test_support.h"
#include "hostcuda/control.h"
#include "sinkhorn/sinkhorn_accelerated.h"
#include "sinkhorn/sinkhorn_batch.h"
#include "transport_problem.h"

namespace quelm {

namespace {

using test_support::HostLayerTest;
using test_support::Problem;
using test_support::random_problem;

// Problems of one shape laid out one after another, as the batch takes them.
struct Batch {
  int n = 0, m = 0;
  std::vector<double> M, a, b;
  int size() const { return static_cast<int>(a.size()) / n; }
};

Batch stack(const std::vector<Problem>& problems) {
  Batch batch{problems[0].n, problems[0].m, {}, {}, {}};
  for (const Problem& p : problems) {
    batch.M.insert(batch.M.end(), p.M.begin(), p.M.end());
    batch.a.insert(batch.a.end(), p.a.begin(), p.a.end());
    batch.b.insert(batch.b.end(), p.b.begin(), p.b.end());
  }
  return batch;
}

// Costs scaled by `spread`: a larger spread (relative to reg) needs more sweeps.
Problem scaled_problem(int n, int m, unsigned seed, double spread) {
  Problem p = random_problem(n, m, seed, 0.05);
  for (double& c : p.M) c *= spread;
  return p;
}

SinkhornSolveOptions options_with(SinkhornAcceleration acceleration, double tol = 1e-10) {
  SinkhornSolveOptions options;
  options.acceleration = acceleration;
  options.tol = tol;
  return options;
}

struct BatchResult {
  std::vector<SolveOutcome> outcomes;
  std::vector<double> alpha, beta, P;
};

BatchResult solve_batch(const Batch& batch, double reg, const SinkhornSolveOptions& options,
                        const BatchSolveControl& control = {}) {
  const std::size_t count = static_cast<std::size_t>(batch.size());
  BatchResult r;
  r.alpha.resize(count * batch.n);
  r.beta.resize(count * batch.m);
  r.P.resize(count * batch.n * batch.m);
  r.outcomes =
      solve_sinkhorn_batch(batch.M.data(), batch.a.data(), batch.b.data(), batch.size(), batch.n, batch.m, reg, options,
                           control, nullptr, nullptr, r.alpha.data(), r.beta.data(), r.P.data(), false);
  return r;
}

class SinkhornBatchTest : public HostLayerTest {};

TEST_F(SinkhornBatchTest, EachProblemSweepsAsItWouldAlone) {
  // Problems of different difficulty, so that they converge after different
  // numbers of sweeps and in different groups.
  std::vector<Problem> problems = {scaled_problem(37, 45, 1, 0.3), scaled_problem(37, 45, 2, 1.0),
                                   scaled_problem(37, 45, 3, 2.5), scaled_problem(37, 45, 4, 0.6)};
  // Lines of zero weight (an image's empty pixels) in one problem: their
  // potentials are -inf and their plan lines zero, as alone.
  Problem& sparse = problems[2];
  for (const int i : {0, 7, 8}) sparse.a[i] = 0.0;
  for (const int j : {3, 44}) sparse.b[j] = 0.0;
  for (std::vector<double>* side : {&sparse.a, &sparse.b}) {
    double total = 0.0;
    for (const double w : *side) total += w;
    for (double& w : *side) w /= total;
  }
  const Batch batch = stack(problems);
  for (const SinkhornAcceleration acceleration : {SinkhornAcceleration::none, SinkhornAcceleration::momentum}) {
    SCOPED_TRACE(static_cast<int>(acceleration));
    const SinkhornSolveOptions options = options_with(acceleration);
    const BatchResult batched = solve_batch(batch, 0.05, options);
    for (std::size_t p = 0; p < problems.size(); ++p) {
      const Problem& problem = problems[p];
      std::vector<double> dual(problem.n + problem.m), P(problem.M.size());
      const SolveOutcome alone = solve_sinkhorn(problem.M.data(), problem.a.data(), problem.b.data(), problem.n,
                                                problem.m, 0.05, options, {}, nullptr, dual.data(), P.data(), false);
      const SolveOutcome& outcome = batched.outcomes[p];
      EXPECT_TRUE(outcome.converged);
      EXPECT_EQ(outcome.niter, alone.niter) << "problem " << p;
      EXPECT_EQ(outcome.marginal_error, alone.marginal_error) << "problem " << p;
      EXPECT_EQ(outcome.plan.cost, alone.plan.cost) << "problem " << p;
      for (int i = 0; i < problem.n; ++i) ASSERT_EQ(batched.alpha[p * problem.n + i], dual[i]) << p << " row " << i;
      for (int j = 0; j < problem.m; ++j) {
        ASSERT_EQ(batched.beta[p * problem.m + j], dual[problem.n + j]) << p << " column " << j;
      }
      for (std::size_t k = 0; k < P.size(); ++k) ASSERT_EQ(batched.P[p * P.size() + k], P[k]) << p << " entry " << k;
      // The plan meets tol by the marginals summed here.
      const std::vector<double> plan(batched.P.begin() + p * P.size(), batched.P.begin() + (p + 1) * P.size());
      EXPECT_LT(test_support::marginal_error(problem, plan), options.tol);
    }
  }
}

// Launches of one problem's plan summary, which the batch makes per problem
// once its sweeps are done (all of them before one wait).
long long summary_launches(const Problem& problem) {
  DeviceBuffer<double> M = test_support::to_device(problem.M);
  DeviceBuffer<double> a = test_support::to_device(problem.a);
  DeviceBuffer<double> b = test_support::to_device(problem.b);
  DeviceBuffer<double> alpha = test_support::to_device(std::vector<double>(problem.n, 0.0));
  DeviceBuffer<double> beta = test_support::to_device(std::vector<double>(problem.m, 0.0));
  CUDA_CHECK(cudaDeviceSynchronize());
  const long long launches = hostcuda_total_launches();
  summarise_plan(M.data(), alpha.data(), beta.data(), a.data(), b.data(), 0.05, problem.n, problem.m, nullptr,
                 cudaStreamPerThread);
  return hostcuda_total_launches() - launches;
}

TEST_F(SinkhornBatchTest, LaunchesDoNotGrowWithTheProblems) {
  // Copies of one problem sweep alike: the sweeps launch and wait as often
  // for one copy as for five; only the final plan summaries' launches are
  // per problem.
  const Problem problem = scaled_problem(40, 33, 7, 1.0);
  const long long per_summary = summary_launches(problem);
  for (const SinkhornAcceleration acceleration : {SinkhornAcceleration::none, SinkhornAcceleration::momentum}) {
    SCOPED_TRACE(static_cast<int>(acceleration));
    long long launches[2] = {};
    long long waits[2] = {};
    int sweeps = 0;
    for (const int copies : {1, 5}) {
      const Batch batch = stack(std::vector<Problem>(copies, problem));
      // Pinned blocks of the mapped scratch are kept from one solve to the
      // next: a second solve of the same size pins nothing.
      solve_batch(batch, 0.05, options_with(acceleration));
      const long long launches_before = hostcuda_total_launches();
      const long long waits_before = hostcuda_host_waits();
      const BatchResult r = solve_batch(batch, 0.05, options_with(acceleration));
      launches[copies > 1] = hostcuda_total_launches() - launches_before - copies * per_summary;
      waits[copies > 1] = hostcuda_host_waits() - waits_before;
      for (const SolveOutcome& outcome : r.outcomes) EXPECT_EQ(outcome.niter, r.outcomes[0].niter);
      sweeps = r.outcomes[0].niter;
    }
    EXPECT_GT(sweeps, 20);
    EXPECT_EQ(launches[0], launches[1]);
    EXPECT_EQ(waits[0], waits[1]);
    // One wait per group of sweeps, not one per sweep.
    EXPECT_LT(waits[1], sweeps);
  }
}

TEST_F(SinkhornBatchTest, SweepsLaunchNoMoreThanOneProblemsOwn) {
  // The launches of a run's last 12 sweeps (150 sweeps less 138), for
  // five copies of a problem against the problem's own solve: a sweep of the
  // batch launches as one problem's does, its three half-step kernels.
  const Problem problem = scaled_problem(40, 33, 7, 1.0);
  const Batch batch = stack(std::vector<Problem>(5, problem));
  for (const SinkhornAcceleration acceleration : {SinkhornAcceleration::none, SinkhornAcceleration::momentum}) {
    SCOPED_TRACE(static_cast<int>(acceleration));
    SinkhornSolveOptions options = options_with(acceleration, 0.0);
    const auto last_sweeps = [&](const auto& solve) {
      options.max_iter = 138;
      long long before = hostcuda_total_launches();
      solve();
      const long long fewer = hostcuda_total_launches() - before;
      options.max_iter = 150;
      before = hostcuda_total_launches();
      solve();
      return hostcuda_total_launches() - before - fewer;
    };
    const long long batched = last_sweeps([&] { solve_batch(batch, 0.002, options); });
    const long long alone = last_sweeps([&] {
      solve_sinkhorn(problem.M.data(), problem.a.data(), problem.b.data(), problem.n, problem.m, 0.002, options, {},
                     nullptr, nullptr, nullptr, false);
    });
    EXPECT_LE(batched, alone);
    EXPECT_LE(batched, 12 * 3);
  }
}

TEST_F(SinkhornBatchTest, ConvergedProblemsAreNoLongerRead) {
  // Problem 0 converges long before problem 1. Once it has reported its
  // last sweep its costs are turned into NaN: a later half-step of it would
  // make its duals NaN.
  const std::vector<Problem> problems = {scaled_problem(30, 34, 11, 0.2), scaled_problem(30, 34, 12, 3.0)};
  const Batch batch = stack(problems);
  DeviceBuffer<double> M = test_support::to_device(batch.M);
  DeviceBuffer<double> a = test_support::to_device(batch.a);
  DeviceBuffer<double> b = test_support::to_device(batch.b);
  DeviceBuffer<double> alpha(batch.a.size()), beta(batch.b.size());
  const SinkhornSolveOptions options = options_with(SinkhornAcceleration::momentum);
  const std::size_t area = problems[0].M.size();
  int poisoned_at = 0;
  int last_sweep_of_1 = 0;
  BatchSolveControl control;
  control.progress = [&](int problem, const SolveProgress& line) {
    if (problem == 1) last_sweep_of_1 = line.iteration;
    if (problem != 0 || !(line.marginal_error < options.tol)) return;
    const std::vector<double> nan(area, std::nan(""));
    CUDA_CHECK(cudaMemcpy(M.data(), nan.data(), area * sizeof(double), cudaMemcpyHostToDevice));
    poisoned_at = line.iteration;
  };
  const std::vector<SolveOutcome> outcomes =
      solve_sinkhorn_batch(M.data(), a.data(), b.data(), 2, batch.n, batch.m, 0.05, options, control, nullptr, nullptr,
                           alpha.data(), beta.data(), nullptr, true);
  ASSERT_GT(poisoned_at, 0);
  EXPECT_GT(last_sweep_of_1, 2 * poisoned_at);
  EXPECT_EQ(outcomes[0].niter, poisoned_at);
  EXPECT_TRUE(outcomes[1].converged);
  const std::vector<double> alpha_host = test_support::to_host(alpha);
  for (int i = 0; i < batch.n; ++i) ASSERT_TRUE(std::isfinite(alpha_host[i])) << i;
}

TEST_F(SinkhornBatchTest, AProblemThatLeavesTheFiniteDomainEndsOnItsLastFiniteIterateAsAlone) {
  // Once problem 1 has reported sweep 10, a NaN enters a row of its costs:
  // the next batch of its sweeps leaves the finite domain, and the problem
  // ends on the iterate that batch started from, while problem 0 goes on.
  const std::vector<Problem> problems = {scaled_problem(26, 31, 21, 1.0), scaled_problem(26, 31, 22, 2.0)};
  const Batch batch = stack(problems);
  const std::size_t area = problems[1].M.size();
  const SinkhornSolveOptions options = options_with(SinkhornAcceleration::momentum);
  // Solves the problems of `costs` with the poisoning; the duals are
  // problem 1's.
  const auto poisoned_solve = [&](DeviceBuffer<double>& costs, bool batched) {
    DeviceBuffer<double> a = test_support::to_device(batched ? batch.a : problems[1].a);
    DeviceBuffer<double> b = test_support::to_device(batched ? batch.b : problems[1].b);
    double* problem_1 = costs.data() + (batched ? area : 0);
    bool poisoned = false;
    const auto poison = [&](const SolveProgress& line) {
      if (poisoned || line.iteration < 10) return;
      CUDA_CHECK(cudaMemcpy(problem_1 + 5 * batch.m, std::vector<double>(batch.m, std::nan("")).data(),
                            batch.m * sizeof(double), cudaMemcpyHostToDevice));
      poisoned = true;
    };
    DeviceBuffer<double> alpha(a.size()), beta(b.size());
    SolveOutcome outcome;
    if (batched) {
      BatchSolveControl control;
      control.progress = [&](int problem, const SolveProgress& line) {
        if (problem == 1) poison(line);
      };
      const std::vector<SolveOutcome> outcomes =
          solve_sinkhorn_batch(costs.data(), a.data(), b.data(), 2, batch.n, batch.m, 0.05, options, control, nullptr,
                               nullptr, alpha.data(), beta.data(), nullptr, true);
      EXPECT_TRUE(outcomes[0].converged);
      outcome = outcomes[1];
    } else {
      SolveControl control;
      control.progress = poison;
      DeviceBuffer<double> dual(a.size() + b.size());
      outcome = solve_sinkhorn(costs.data(), a.data(), b.data(), batch.n, batch.m, 0.05, options, control, nullptr,
                               dual.data(), nullptr, true);
      CUDA_CHECK(cudaMemcpy(alpha.data(), dual.data(), a.size() * sizeof(double), cudaMemcpyDeviceToDevice));
      CUDA_CHECK(cudaMemcpy(beta.data(), dual.data() + a.size(), b.size() * sizeof(double), cudaMemcpyDeviceToDevice));
    }
    EXPECT_TRUE(poisoned);
    std::vector<double> duals = test_support::to_host(alpha);
    const std::vector<double> betas = test_support::to_host(beta);
    duals.erase(duals.begin(), duals.end() - batch.n);
    duals.insert(duals.end(), betas.end() - batch.m, betas.end());
    return std::make_pair(outcome, duals);
  };
  DeviceBuffer<double> batch_costs = test_support::to_device(batch.M);
  DeviceBuffer<double> alone_costs = test_support::to_device(problems[1].M);
  const auto [batched, batched_duals] = poisoned_solve(batch_costs, true);
  const auto [alone, alone_duals] = poisoned_solve(alone_costs, false);
  EXPECT_FALSE(batched.finite);
  EXPECT_GT(batched.niter, 10);
  EXPECT_EQ(batched.niter, alone.niter);
  for (std::size_t k = 0; k < alone_duals.size(); ++k) {
    ASSERT_TRUE(std::isfinite(batched_duals[k])) << k;
    ASSERT_EQ(batched_duals[k], alone_duals[k]) << k;
  }
}

TEST_F(SinkhornBatchTest, RefusesWhatOnlyOneProblemTakesAndReleasesAllOnInterrupt) {
  const Batch batch = stack({scaled_problem(20, 24, 5, 1.0), scaled_problem(20, 24, 6, 1.0)});
  EXPECT_THROW(solve_batch(batch, 0.05, options_with(SinkhornAcceleration::anderson)), std::invalid_argument);
  SinkhornSolveOptions hooked = options_with(SinkhornAcceleration::none);
  hooked.sweeps_to_keep = [](int, double, double) { return 1; };
  EXPECT_THROW(solve_batch(batch, 0.05, hooked), std::invalid_argument);

  const std::size_t live = test_support::live_allocations();
  int polls = 0;
  BatchSolveControl control;
  control.check_interrupt = [&polls] {
    if (++polls == 5) throw std::runtime_error("interrupted");
  };
  EXPECT_THROW(solve_batch(batch, 0.05, options_with(SinkhornAcceleration::momentum), control), std::runtime_error);
  EXPECT_EQ(test_support::live_allocations(), live);
}

}  // namespace

}  // namespace quelm
