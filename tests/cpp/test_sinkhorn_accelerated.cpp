// The accelerated Sinkhorn entry against a plain host Sinkhorn in long
// double: optimum, stop rule, hooks, zero weights, leaving the finite
// domain, and every failing runtime call.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "device_test_support.h"
#include "sinkhorn_accelerated.h"

namespace {

using quelm::DeviceBuffer;
using quelm::SinkhornAcceleration;
using quelm::SinkhornSolveOptions;
using quelm::SolveControl;
using quelm::SolveOutcome;
using quelm::SolveProgress;
using quelm::testing::HostLayerTest;
using quelm::testing::to_device;
using quelm::testing::to_host;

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

// Squared distances between clouds in the unit square, scaled to max 1.
// `distinct` > 0 draws the points from that many grid points, so that rows
// and columns repeat; zero_rows / zero_cols zero the first weights.
Problem cloud_problem(int n, int m, unsigned seed, int distinct = 0, int zero_rows = 0, int zero_cols = 0) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0), weight(0.5, 1.5);
  auto point = [&](double scale) {
    if (distinct > 0) {
      const int g = static_cast<int>(std::ceil(std::sqrt(distinct)));
      const int k = static_cast<int>(unit(rng) * distinct) % distinct;
      return std::pair{scale * (k % g) / g, scale * (k / g) / g};
    }
    return std::pair{unit(rng), unit(rng)};
  };
  std::vector<std::pair<double, double>> x(n), y(m);
  for (auto& p : x) p = point(1.0);
  for (auto& p : y) p = point(0.9);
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
  for (int j = 0; j < zero_cols; ++j) p.b[j] = 0.0;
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

// Plain alternating log-domain half-steps in long double until the plan's
// full marginal error is below 1e-13: the optimum the solver must reach.
std::vector<double> reference_plan(const Problem& p, double reg) {
  std::vector<double> dual(p.n + p.m, 0.0);
  auto half_step = [&](bool rows) {
    const int lines = rows ? p.n : p.m, len = rows ? p.m : p.n;
    for (int k = 0; k < lines; ++k) {
      const double w = rows ? p.a[k] : p.b[k];
      long double mu = -kInf;
      auto exponent = [&](int l) -> long double {
        const double opposite = rows ? dual[p.n + l] : dual[l];
        return (static_cast<long double>(opposite) - (rows ? p.M[k * p.m + l] : p.M[l * p.m + k])) / reg;
      };
      for (int l = 0; l < len; ++l) mu = std::max(mu, exponent(l));
      long double sum = 0;
      for (int l = 0; l < len; ++l) sum += std::exp(exponent(l) - mu);
      dual[rows ? k : p.n + k] = static_cast<double>(reg * (std::log(static_cast<long double>(w)) - mu - std::log(sum)));
    }
  };
  for (int sweep = 0; sweep < 200000; ++sweep) {
    half_step(true);
    half_step(false);
    if (marginal_error(p, plan_of(p, dual, reg)) < 1e-13) break;
  }
  return plan_of(p, dual, reg);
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
  r.outcome = quelm::solve_sinkhorn(p.M.data(), p.a.data(), p.b.data(), p.n, p.m, reg, options, control,
                                    x0 ? x0->data() : nullptr, r.dual.data(), r.plan.data(), false);
  return r;
}

double max_abs_difference(const std::vector<double>& x, const std::vector<double>& y) {
  double d = 0;
  for (std::size_t k = 0; k < x.size(); ++k) d = std::max(d, std::fabs(x[k] - y[k]));
  return d;
}

struct Case {
  const char* name;
  Problem problem;
  double reg;
};

std::vector<Case> problem_table() {
  return {
      {"clouds", cloud_problem(40, 30, 1u), 0.02},
      {"clouds_small_reg", cloud_problem(30, 40, 2u), 0.005},
      {"repeated_rows_and_columns", cloud_problem(40, 30, 3u, 9), 0.01},
      {"zero_weights", cloud_problem(25, 20, 4u, 0, 3, 2), 0.02},
  };
}

// Every acceleration reaches the reference optimum, stops on the full
// marginal error of what it returns (measured here from the returned plan),
// reports that error, and needs at most a few sweeps more than plain.
TEST_F(HostLayerTest, EveryAccelerationReachesTheOptimumAndNeverLagsPlain) {
  constexpr double tol = 1e-10;
  for (const Case& c : problem_table()) {
    const std::vector<double> reference = reference_plan(c.problem, c.reg);
    int plain_sweeps = 0;
    for (SinkhornAcceleration acceleration : kAccelerations) {
      SCOPED_TRACE(std::string(c.name) + ", acceleration " + std::to_string(static_cast<int>(acceleration)));
      const Result r = run(c.problem, c.reg, acceleration, tol);
      ASSERT_TRUE(r.outcome.converged);
      EXPECT_TRUE(r.outcome.finite);
      EXPECT_EQ(r.plan, plan_of(c.problem, r.dual, c.reg));
      const double error = marginal_error(c.problem, r.plan);
      EXPECT_LT(error, tol);
      EXPECT_NEAR(r.outcome.marginal_error, error, 1e-14 + 1e-6 * error);
      EXPECT_LT(max_abs_difference(r.plan, reference), 1e-8);
      if (acceleration == SinkhornAcceleration::none) {
        plain_sweeps = r.outcome.niter;
      } else {
        EXPECT_LE(r.outcome.niter, plain_sweeps + 5);
      }
      if (c.problem.a[0] == 0.0) {
        for (int i = 0; i < 3; ++i) EXPECT_EQ(r.dual[i], -kInf);
        for (int j = 0; j < 2; ++j) EXPECT_EQ(r.dual[c.problem.n + j], -kInf);
      }
    }
  }
}

TEST_F(HostLayerTest, AccelerationNeedsFarFewerSweepsAtSmallReg) {
  const Problem p = cloud_problem(40, 30, 5u);
  const int plain = run(p, 0.002, SinkhornAcceleration::none, 1e-9).outcome.niter;
  for (SinkhornAcceleration acceleration : {SinkhornAcceleration::momentum, SinkhornAcceleration::anderson}) {
    const Result r = run(p, 0.002, acceleration, 1e-9);
    EXPECT_TRUE(r.outcome.converged);
    EXPECT_LT(2 * r.outcome.niter, plain) << "acceleration " << static_cast<int>(acceleration) << ": "
                                          << r.outcome.niter << " sweeps, plain " << plain;
  }
}

// One progress line per sweep with the error and objective of the iterate
// judged then; plain and relaxed sweeps never increase the objective.
TEST_F(HostLayerTest, ProgressReportsEverySweepAndTheObjectiveNeverIncreases) {
  const Problem p = cloud_problem(40, 30, 6u);
  const double reg = 0.005;
  for (SinkhornAcceleration acceleration : kAccelerations) {
    const Result r = run(p, reg, acceleration, 1e-9);
    ASSERT_EQ(static_cast<int>(r.lines.size()), r.outcome.niter);
    for (int k = 0; k < r.outcome.niter; ++k) EXPECT_EQ(r.lines[k].iteration, k + 1);
    const SolveProgress& last = r.lines.back();
    EXPECT_EQ(last.marginal_error, r.outcome.marginal_error);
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
  const Problem p = cloud_problem(12, 9, 7u, 0, 1, 0);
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
  const double reg = 0.01;
  for (SinkhornAcceleration acceleration : kAccelerations) {
    const Result host = run(p, reg, acceleration, 1e-9);
    SinkhornSolveOptions options;
    options.acceleration = acceleration;
    options.tol = 1e-9;
    const DeviceBuffer<double> dM = to_device(p.M), da = to_device(p.a), db = to_device(p.b);
    DeviceBuffer<double> dual(p.n + p.m), plan(p.M.size());
    const SolveOutcome device = quelm::solve_sinkhorn(dM.data(), da.data(), db.data(), p.n, p.m, reg, options, {},
                                                      nullptr, dual.data(), plan.data(), true);
    EXPECT_EQ(device.niter, host.outcome.niter);
    EXPECT_EQ(to_host(dual), host.dual);
    EXPECT_EQ(to_host(plan), host.plan);
    const SolveOutcome bare = quelm::solve_sinkhorn(p.M.data(), p.a.data(), p.b.data(), p.n, p.m, reg, options, {},
                                                    nullptr, nullptr, nullptr, false);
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
    (void)quelm::solve_sinkhorn(p.M.data(), p.a.data(), p.b.data(), n, m, reg, options, {}, nullptr, nullptr,
                                nullptr, false);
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
  const std::size_t live = hostcuda_live_allocations();
  for (SinkhornAcceleration acceleration : kAccelerations) {
    SinkhornSolveOptions options;
    options.acceleration = acceleration;
    int polls = 0;
    SolveControl control;
    control.check_interrupt = [&] {
      if (++polls == 30) throw std::runtime_error("interrupted");
    };
    EXPECT_THROW((void)quelm::solve_sinkhorn(p.M.data(), p.a.data(), p.b.data(), p.n, p.m, 0.002, options, control,
                                             nullptr, nullptr, nullptr, false),
                 std::runtime_error);
    EXPECT_EQ(polls, 30);
    EXPECT_EQ(hostcuda_live_allocations(), live);
  }
}

// Every checked runtime call of the entry made to fail in turn, with each
// acceleration on a problem where it relaxes (or mixes) and converges: the
// error carries the runtime's text, nothing stays allocated, and the next
// solve is whole.
TEST_F(HostLayerTest, EveryFailingRuntimeCallThrowsAndReleasesEverything) {
  const Problem p = cloud_problem(8, 6, 12u);
  const double reg = 0.01;
  const std::size_t live = hostcuda_live_allocations();
  for (SinkhornAcceleration acceleration : kAccelerations) {
    const Result clean = run(p, reg, acceleration, 1e-9);
    ASSERT_TRUE(clean.outcome.converged);
    for (int kind : {HOSTCUDA_CALL_MALLOC, HOSTCUDA_CALL_HOST_ALLOC, HOSTCUDA_CALL_MEMCPY, HOSTCUDA_CALL_MEMSET,
                     HOSTCUDA_CALL_LAUNCH, HOSTCUDA_CALL_SYNCHRONIZE}) {
      int failures = 0;
      for (long long nth = 1; nth < 100000; ++nth) {
        hostcuda_fail_nth_call(kind, nth, cudaErrorMemoryAllocation);
        bool failed = false;
        try {
          (void)run(p, reg, acceleration, 1e-9);
        } catch (const quelm::DeviceError& error) {
          failed = true;
          EXPECT_EQ(std::string(error.what()).rfind("CUDA Error at ", 0), 0u) << error.what();
        }
        hostcuda_reset_faults();
        EXPECT_EQ(hostcuda_live_allocations(), live) << "kind " << kind << ", call " << nth;
        if (!failed) break;
        ++failures;
      }
      EXPECT_GT(failures, 0) << "no call of kind " << kind;
    }
    const Result again = run(p, reg, acceleration, 1e-9);
    EXPECT_EQ(again.outcome.niter, clean.outcome.niter);
    EXPECT_EQ(again.dual, clean.dual);
  }
}

}  // namespace
