// The user entry of the SPLR solver against an independent log-domain
// Sinkhorn on the host: plans and marginal errors for both sparsification
// rules and every candidate mode, the Sinkhorn opening and its handover, the
// caller's hooks, the finite-domain guard, argument checks and device
// failures. Tests of the quasi-Newton driver itself turn the opening off:
// on their small problems Sinkhorn would finish the solve alone.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "device_test_support.h"
#include "sinkhorn/one_pass_half_steps.h"
#include "sinkhorn/sinkhorn_accelerated.h"
#include "sinkhorn_bcd_kernel.h"
#include "sinkhorn_splr_kernel.h"
#include "sinkhorn_splr_kernel_line_search.h"
#include "splr/splr_solve.h"
#include "transport_problem.h"

namespace quelm {

namespace {

using test_support::HostLayerTest;
using test_support::marginal_error;
using test_support::Problem;

// Squared distances between random points of the unit square (scaled to max
// 1), random weights; `repeat` > 1 repeats every point that many times, which
// gives equal rows and columns of M.
Problem point_problem(int n, int m, double reg, unsigned seed, int repeat = 1) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<double> x(2 * n), y(2 * m);
  for (int i = 0; i < n; ++i)
    for (int d = 0; d < 2; ++d) x[2 * i + d] = (i % repeat == 0) ? unit(rng) : x[2 * (i - i % repeat) + d];
  for (int j = 0; j < m; ++j)
    for (int d = 0; d < 2; ++d) y[2 * j + d] = (j % repeat == 0) ? unit(rng) : y[2 * (j - j % repeat) + d];
  Problem p{
      n, m, reg, std::vector<double>(static_cast<std::size_t>(n) * m), std::vector<double>(n), std::vector<double>(m)};
  double largest = 0.0;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < m; ++j) {
      const double dx = x[2 * i] - y[2 * j], dy = x[2 * i + 1] - y[2 * j + 1];
      largest = std::max(largest, p.M[i * m + j] = dx * dx + dy * dy);
    }
  for (double& c : p.M) c /= largest;
  test_support::draw_weights(p, rng, 0.2);
  return p;
}

double log_sum_exp(const std::vector<double>& v) {
  double top = -std::numeric_limits<double>::infinity();
  for (double e : v) top = std::max(top, e);
  double s = 0.0;
  for (double e : v) s += std::exp(e - top);
  return top + std::log(s);
}

// Log-domain Sinkhorn until the row error is below 1e-14: the reference plan.
std::vector<double> reference_plan(const Problem& p) {
  std::vector<double> f(p.n, 0.0), g(p.m, 0.0), row(p.m), column(p.n);
  for (int sweep = 0; sweep < 200000; ++sweep) {
    for (int i = 0; i < p.n; ++i) {
      for (int j = 0; j < p.m; ++j) row[j] = (g[j] - p.M[i * p.m + j]) / p.reg;
      f[i] = p.reg * (std::log(p.a[i]) - log_sum_exp(row));
    }
    for (int j = 0; j < p.m; ++j) {
      for (int i = 0; i < p.n; ++i) column[i] = (f[i] - p.M[i * p.m + j]) / p.reg;
      g[j] = p.reg * (std::log(p.b[j]) - log_sum_exp(column));
    }
    double error = 0.0;
    for (int i = 0; i < p.n; ++i) {
      double s = 0.0;
      for (int j = 0; j < p.m; ++j) s += std::exp((f[i] + g[j] - p.M[i * p.m + j]) / p.reg);
      error += (s - p.a[i]) * (s - p.a[i]);
    }
    if (std::sqrt(error) < 1e-14) break;
  }
  std::vector<double> P(p.M.size());
  for (int i = 0; i < p.n; ++i)
    for (int j = 0; j < p.m; ++j) P[i * p.m + j] = std::exp((f[i] + g[j] - p.M[i * p.m + j]) / p.reg);
  return P;
}

struct SolveRun {
  SolveOutcome outcome;
  std::vector<double> plan, dual;
};

SolveRun solve(const Problem& p, const SplrSolveOptions& options, const SolveControl& control = {},
               const std::vector<double>* x0 = nullptr) {
  SolveRun run{{}, std::vector<double>(p.M.size(), std::nan("")), std::vector<double>(p.n + p.m, std::nan(""))};
  run.outcome = solve_splr(p.M.data(), p.a.data(), p.b.data(), p.n, p.m, p.reg, options, control,
                           x0 ? x0->data() : nullptr, run.dual.data(), run.plan.data(), false);
  return run;
}

struct Case {
  const char* name;
  SparsificationRule rule;
  int candidate_sinkhorn_iter;
  int n, m, repeat;
  double reg;
};

class SolveSplrCases : public HostLayerTest, public ::testing::WithParamInterface<Case> {};

// Converged to the stop rule on the full marginal error, measured again here
// from the returned plan, and the plan is the reference's.
TEST_P(SolveSplrCases, MeetsTheFullMarginalStopRuleAndMatchesTheReferencePlan) {
  const Case c = GetParam();
  const Problem p = point_problem(c.n, c.m, c.reg, 7, c.repeat);
  SplrSolveOptions options;
  options.tol = 1e-10;
  options.rule = c.rule;
  options.candidate_sinkhorn_iter = c.candidate_sinkhorn_iter;
  options.sparsity_pattern_cycle = 5;
  options.sinkhorn_opening = false;
  const SolveRun run = solve(p, options);
  EXPECT_TRUE(run.outcome.converged);
  EXPECT_TRUE(run.outcome.finite);
  const double measured = marginal_error(p, run.plan);
  EXPECT_LE(run.outcome.marginal_error, options.tol);
  EXPECT_NEAR(run.outcome.marginal_error, measured, 1e-13);
  const std::vector<double> reference = reference_plan(p);
  for (std::size_t k = 0; k < reference.size(); ++k) ASSERT_NEAR(run.plan[k], reference[k], 1e-9) << "entry " << k;
  // The dual vector reproduces the plan.
  for (int i = 0; i < p.n; ++i)
    for (int j = 0; j < p.m; ++j) {
      const double T = std::exp((run.dual[i] + run.dual[p.n + j] - p.M[i * p.m + j]) / p.reg);
      ASSERT_NEAR(T, run.plan[i * p.m + j], 1e-12 + 1e-9 * T);
    }
}

INSTANTIATE_TEST_SUITE_P(
    RulesAndCandidates, SolveSplrCases,
    ::testing::Values(Case{"adaptive_fixed_candidate", SparsificationRule::adaptive, 3, 30, 24, 1, 0.01},
                      Case{"adaptive_signal_candidate", SparsificationRule::adaptive, -1, 30, 24, 1, 0.01},
                      Case{"adaptive_no_candidate", SparsificationRule::adaptive, 0, 30, 24, 1, 0.01},
                      Case{"adaptive_small_reg", SparsificationRule::adaptive, 3, 40, 30, 1, 0.002},
                      Case{"adaptive_repeated_points", SparsificationRule::adaptive, 3, 32, 24, 4, 0.01},
                      Case{"adaptive_one_column", SparsificationRule::adaptive, 3, 7, 1, 1, 0.1},
                      Case{"fixed_schedule", SparsificationRule::fixed_schedule, 3, 30, 24, 1, 0.01},
                      Case{"fixed_schedule_signal", SparsificationRule::fixed_schedule, -1, 30, 24, 1, 0.01}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// A signal-mode candidate sweeps for as long as the driver's direction takes,
// so each run adopts at different points. Near the optimum the objectives
// differ by rounding: a candidate taken on an ulp of f, with the rank-two pair
// that spans its move, once left the line search at its smallest step for
// every remaining iteration (about one run in twenty).
TEST_F(HostLayerTest, SignalModeCandidateConvergesWhateverItsTiming) {
  const Problem p = point_problem(30, 24, 0.01, 7);
  SplrSolveOptions options;
  options.tol = 1e-10;
  options.rule = SparsificationRule::fixed_schedule;
  options.candidate_sinkhorn_iter = -1;
  options.sparsity_pattern_cycle = 5;
  options.sinkhorn_opening = false;
  for (int run = 0; run < 20; ++run) {
    const SolveRun result = solve(p, options);
    ASSERT_TRUE(result.outcome.converged)
        << "run " << run << ": " << result.outcome.niter << " iterations, error " << result.outcome.marginal_error;
    ASSERT_LT(result.outcome.niter, 400) << "run " << run;
  }
}

TEST_F(HostLayerTest, HooksRunOnTheCallingThreadOncePerIterationAndPerTrial) {
  const Problem p = point_problem(25, 20, 0.01, 3);
  const std::thread::id caller = std::this_thread::get_id();
  std::vector<SolveProgress> lines;
  int polls = 0;
  bool foreign_thread = false;
  SolveControl control;
  control.check_interrupt = [&] {
    ++polls;
    foreign_thread |= std::this_thread::get_id() != caller;
  };
  control.progress = [&](const SolveProgress& line) {
    lines.push_back(line);
    foreign_thread |= std::this_thread::get_id() != caller;
  };
  SplrSolveOptions options;
  options.candidate_sinkhorn_iter = -1;  // a candidate thread runs beside the driver
  options.sinkhorn_opening = false;
  const SolveRun run = solve(p, options, control);
  ASSERT_TRUE(run.outcome.converged);
  EXPECT_FALSE(foreign_thread);
  ASSERT_EQ(static_cast<int>(lines.size()), run.outcome.niter);
  for (std::size_t k = 0; k < lines.size(); ++k) {
    EXPECT_EQ(lines[k].iteration, static_cast<int>(k) + 1);
    EXPECT_TRUE(std::isfinite(lines[k].objective));
  }
  // The outcome is measured again on the written plan: the same up to the
  // rounding of sums of mass 1.
  EXPECT_NEAR(lines.back().marginal_error, run.outcome.marginal_error, 1e-15);
  // One poll at the top of every iteration (and of the final check), and at
  // least one line-search trial per iteration.
  EXPECT_GE(polls, 2 * run.outcome.niter + 1);
}

// An iteration on a kept pattern whose line search ends at its first trial
// costs at most 8 launches: the direction's rank-two correction (2), the
// trial (3) and the matrix's new values (1). cuDSS's factorization and solve
// are phases of its own, no launches of the device layer.
TEST_F(HostLayerTest, AnIterationWithOneTrialOnAKeptPatternTakesAtMostEightLaunches) {
  const Problem p = point_problem(40, 30, 0.002, 11);
  const auto trials = [] {
    return hostcuda_launch_count(reinterpret_cast<const void*>(&line_search_trial_point_kernel));
  };
  struct Mark {
    long long launches, trials;
  };
  std::vector<Mark> marks;
  SolveControl control;
  control.progress = [&](const SolveProgress&) { marks.push_back({hostcuda_total_launches(), trials()}); };
  SplrSolveOptions options;
  options.tol = 1e-10;
  options.rule = SparsificationRule::fixed_schedule;
  options.sparsity_pattern_cycle = 1000;  // the first pattern for the whole run
  options.candidate_sinkhorn_iter = 0;    // the driver's launches alone
  options.sinkhorn_opening = false;
  ASSERT_TRUE(solve(p, options, control).outcome.converged);
  // From the second iteration on, which is preceded by a progress line.
  int one_trial = 0;
  for (std::size_t k = 1; k < marks.size(); ++k) {
    if (marks[k].trials - marks[k - 1].trials != 1) continue;
    ++one_trial;
    EXPECT_LE(marks[k].launches - marks[k - 1].launches, 8) << "iteration " << k + 1;
  }
  EXPECT_GE(one_trial, 3);
}

TEST_F(HostLayerTest, AnInterruptLeavesThroughTheEntryAndReleasesEverything) {
  const Problem p = point_problem(25, 20, 0.01, 3);
  const std::size_t live = test_support::live_allocations();
  for (int stop_at : {1, 2, 7}) {
    int polls = 0;
    SolveControl control;
    control.check_interrupt = [&] {
      if (++polls == stop_at) throw std::runtime_error("interrupted");
    };
    SplrSolveOptions options;
    options.candidate_sinkhorn_iter = -1;
    EXPECT_THROW(solve(p, options, control), std::runtime_error) << "poll " << stop_at;
    EXPECT_EQ(test_support::live_allocations(), live);
  }
}

TEST_F(HostLayerTest, DeviceFailuresLeaveThroughTheEntryAndTheNextCallWorks) {
  // Small enough a reg that the opening hands over: both phases fail.
  const Problem p = point_problem(20, 15, 0.0005, 5);
  const std::size_t live = test_support::live_allocations();
  SplrSolveOptions options;
  struct Fault {
    int kind;
    long long nth;
  };
  // The first and a late allocation, launches in the first and a later
  // iteration, the first analysis and a later factorization.
  for (const Fault fault : {Fault{HOSTCUDA_CALL_MALLOC, 1}, Fault{HOSTCUDA_CALL_MALLOC, 12},
                            Fault{HOSTCUDA_CALL_LAUNCH, 1}, Fault{HOSTCUDA_CALL_LAUNCH, 60},
                            Fault{HOSTCUDA_CALL_CUDSS_EXECUTE, 1}, Fault{HOSTCUDA_CALL_CUDSS_EXECUTE, 8}}) {
    hostcuda_fail_nth_call(fault.kind, fault.nth, fault.kind == HOSTCUDA_CALL_CUDSS_EXECUTE ? 3 : 2);
    EXPECT_THROW(solve(p, options), std::runtime_error) << "kind " << fault.kind << " call " << fault.nth;
    hostcuda_reset_faults();
    EXPECT_EQ(test_support::live_allocations(), live);
  }
  EXPECT_TRUE(solve(p, options).outcome.converged);
}

TEST_F(HostLayerTest, AStartOutsideTheFiniteDomainIsReportedNotConverged) {
  const Problem p = point_problem(12, 10, 0.01, 2);
  std::vector<double> x0(p.n + p.m, 0.0);
  x0[0] = 50.0;  // exp(5000): the plan overflows
  SplrSolveOptions options;
  options.sinkhorn_opening = false;
  const SolveRun run = solve(p, options, {}, &x0);
  EXPECT_FALSE(run.outcome.finite);
  EXPECT_FALSE(run.outcome.converged);
  EXPECT_EQ(run.outcome.niter, 0);

  // The opening's first half-step recomputes the rows' potentials from the
  // columns': it leaves the overflow behind and the solve converges.
  const SolveRun opened = solve(p, SplrSolveOptions{}, {}, &x0);
  EXPECT_TRUE(opened.outcome.finite);
  EXPECT_TRUE(opened.outcome.converged);
}

// Costs that dwarf reg (1e301 or 1e20 times it): the sweeps' own measures
// read 0 there, while the plan the outputs hold overflows (after the gauge
// shift) or misses its marginals by whole units. Each entry judges what it
// returns: never a success, and never a plan that is not finite reported as
// finite.
TEST_F(HostLayerTest, TheOutcomeDescribesThePlanAsReturnedWhereCostsDwarfReg) {
  struct Range {
    double scale, offset, reg;
  };
  for (const Range range : {Range{1e300, 0.0, 0.1}, Range{1e20, -0.5, 1.0}}) {
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    Problem p{6, 5, range.reg, std::vector<double>(30), std::vector<double>(6, 1.0 / 6), std::vector<double>(5, 0.2)};
    for (double& c : p.M) c = (unit(rng) + range.offset) * range.scale;
    const auto check = [&](const char* entry, const SolveOutcome& outcome, const std::vector<double>& plan) {
      SCOPED_TRACE(std::string(entry) + " at scale " + std::to_string(range.scale));
      bool finite_plan = true;
      for (const double T : plan) finite_plan = finite_plan && std::isfinite(T);
      EXPECT_FALSE(outcome.converged);
      // A run that left the finite domain and returned its best finite
      // iterate says so, whatever that iterate's plan is.
      if (!finite_plan) EXPECT_FALSE(outcome.finite);
      if (finite_plan) EXPECT_NEAR(outcome.marginal_error, marginal_error(p, plan), 1e-12);
      EXPECT_GT(outcome.marginal_error, 1e-3);
    };
    const SolveRun splr = solve(p, SplrSolveOptions{});
    check("solve_splr", splr.outcome, splr.plan);
    std::vector<double> plan(p.M.size()), dual(p.n + p.m);
    const SolveOutcome sinkhorn = solve_sinkhorn(p.M.data(), p.a.data(), p.b.data(), p.n, p.m, p.reg,
                                                 SinkhornSolveOptions{}, {}, nullptr, dual.data(), plan.data(), false);
    check("solve_sinkhorn", sinkhorn, plan);
  }
}

// The sums and the price an entry reports are those of the plan it returns,
// also where a +inf cost forbids a pair, and also when no plan is asked for
// (then of the plan its duals stand for).
TEST_F(HostLayerTest, TheOutcomeSumsAndPricesThePlanItReturns) {
  Problem p = point_problem(12, 10, 0.05, 5);
  p.M[3 * p.m + 4] = std::numeric_limits<double>::infinity();
  using Entry = std::function<SolveOutcome(double* dual, double* P)>;
  const std::vector<std::pair<const char*, Entry>> entries = {
      {"solve_splr",
       [&](double* dual, double* P) {
         return solve_splr(p.M.data(), p.a.data(), p.b.data(), p.n, p.m, p.reg, SplrSolveOptions{}, {}, nullptr, dual,
                           P, false);
       }},
      {"solve_sinkhorn", [&](double* dual, double* P) {
         return solve_sinkhorn(p.M.data(), p.a.data(), p.b.data(), p.n, p.m, p.reg, SinkhornSolveOptions{}, {}, nullptr,
                               dual, P, false);
       }}};
  for (const auto& [name, entry] : entries) {
    for (const bool with_plan : {true, false}) {
      SCOPED_TRACE(std::string(name) + (with_plan ? " with the plan" : " without the plan"));
      std::vector<double> dual(p.n + p.m), written(p.M.size(), std::nan(""));
      const SolveOutcome outcome = entry(dual.data(), with_plan ? written.data() : nullptr);
      std::vector<double> rows(p.n, 0.0), columns(p.m, 0.0);
      double cost = 0.0;
      for (int i = 0; i < p.n; ++i)
        for (int j = 0; j < p.m; ++j) {
          const double T = std::exp((dual[i] + dual[p.n + j] - p.M[i * p.m + j]) / p.reg);
          if (with_plan) ASSERT_EQ(written[i * p.m + j], T) << "entry " << i << ", " << j;
          rows[i] += T;
          columns[j] += T;
          if (T > 0.0) cost += T * p.M[i * p.m + j];
        }
      ASSERT_TRUE(outcome.converged);
      ASSERT_EQ(outcome.plan.row_sums.size(), rows.size());
      ASSERT_EQ(outcome.plan.column_sums.size(), columns.size());
      for (int i = 0; i < p.n; ++i) EXPECT_NEAR(outcome.plan.row_sums[i], rows[i], 1e-15);
      for (int j = 0; j < p.m; ++j) EXPECT_NEAR(outcome.plan.column_sums[j], columns[j], 1e-15);
      EXPECT_NEAR(outcome.plan.cost, cost, 1e-14);
      EXPECT_TRUE(std::isfinite(outcome.plan.cost));
    }
  }
}

// Sinkhorn finishes where it is cheap (large reg) and hands over where SPLR
// is (small reg); either way the progress lines count every sweep and
// iteration once, in order, and the result meets the stop rule and matches
// the reference.
TEST_F(HostLayerTest, TheOpeningFinishesWhereSinkhornIsCheapAndHandsOverWhereNot) {
  struct Opening {
    double reg;
    bool splr_runs;
  };
  for (const Opening c : {Opening{0.1, false}, Opening{0.002, true}}) {
    const Problem p = point_problem(40, 30, c.reg, 11);
    std::vector<int> iterations;
    SolveControl control;
    control.progress = [&](const SolveProgress& line) { iterations.push_back(line.iteration); };
    SplrSolveOptions options;
    options.tol = 1e-10;
    hostcuda_reset_launch_counts();
    const SolveRun run = solve(p, options, control);
    const auto count = [](auto kernel) { return hostcuda_launch_count(reinterpret_cast<const void*>(kernel)); };
    EXPECT_GT(count(one_pass_alpha_kernel), 0) << "reg " << c.reg;
    EXPECT_EQ(count(objective_gradient_kernel) > 0, c.splr_runs) << "reg " << c.reg;
    ASSERT_TRUE(run.outcome.converged) << "reg " << c.reg;
    EXPECT_NEAR(run.outcome.marginal_error, marginal_error(p, run.plan), 1e-13);
    ASSERT_EQ(static_cast<int>(iterations.size()), run.outcome.niter);
    for (std::size_t k = 0; k < iterations.size(); ++k) EXPECT_EQ(iterations[k], static_cast<int>(k) + 1);
    const std::vector<double> reference = reference_plan(p);
    for (std::size_t k = 0; k < reference.size(); ++k) ASSERT_NEAR(run.plan[k], reference[k], 1e-9) << "entry " << k;
    // The duals reproduce the plan, in SPLR's gauge (last entry 0).
    EXPECT_EQ(run.dual[p.n + p.m - 1], 0.0);
    for (int i = 0; i < p.n; ++i)
      for (int j = 0; j < p.m; ++j) {
        const double T = std::exp((run.dual[i] + run.dual[p.n + j] - p.M[i * p.m + j]) / p.reg);
        ASSERT_NEAR(T, run.plan[i * p.m + j], 1e-12 + 1e-9 * T);
      }
  }
}

// Unless told, the concurrent Sinkhorn candidate runs except where the
// adaptive rule starts from the opening's Sinkhorn iterate (at a reg solved
// without a continuation, whose later stages start elsewhere).
TEST_F(HostLayerTest, TheCandidateRunsByDefaultUnlessTheAdaptiveRuleStartsFromTheOpening) {
  const Problem p = point_problem(30, 20, 0.005, 4);
  struct Mode {
    SparsificationRule rule;
    bool opening;
  };
  for (const Mode mode : {Mode{SparsificationRule::fixed_schedule, false}, Mode{SparsificationRule::adaptive, false},
                          Mode{SparsificationRule::fixed_schedule, true}, Mode{SparsificationRule::adaptive, true}}) {
    SplrSolveOptions options;
    options.rule = mode.rule;
    options.sinkhorn_opening = mode.opening;
    hostcuda_reset_launch_counts();
    ASSERT_TRUE(solve(p, options).outcome.converged);
    // The driver starts with an alpha half-step of its own, and the opening
    // sweeps with one-pass half-steps: two-pass beta half-steps are the
    // candidate's.
    const long long candidate_half_steps = hostcuda_launch_count(reinterpret_cast<const void*>(&optimal_beta_kernel));
    const bool expected = !(mode.rule == SparsificationRule::adaptive && mode.opening);
    EXPECT_EQ(candidate_half_steps > 0, expected) << "opening " << mode.opening << ", " << candidate_half_steps;
  }
}

TEST_F(HostLayerTest, ZeroIterationsReportTheStartingPoint) {
  const Problem p = point_problem(12, 10, 0.01, 2);
  SplrSolveOptions options;
  options.max_iter = 0;
  const SolveRun run = solve(p, options);
  EXPECT_EQ(run.outcome.niter, 0);
  EXPECT_FALSE(run.outcome.converged);
  EXPECT_TRUE(run.outcome.finite);
  EXPECT_NEAR(run.outcome.marginal_error, marginal_error(p, run.plan), 1e-13);
}

TEST(SolveSplrArguments, RejectsWhatItCannotTakeWithAClearMessage) {
  const Problem p = point_problem(4, 3, 0.1, 1);
  const auto with = [](auto change) {
    SplrSolveOptions options;
    change(options);
    return options;
  };
  struct Bad {
    const char* fragment;
    SplrSolveOptions options;
    double reg = 0.1;
    int n = 4;
  };
  const Bad cases[] = {
      {"tol", with([](SplrSolveOptions& o) { o.tol = -1.0; })},
      {"tol", with([](SplrSolveOptions& o) { o.tol = std::nan(""); })},
      {"max_iter", with([](SplrSolveOptions& o) { o.max_iter = -1; })},
      {"density", with([](SplrSolveOptions& o) { o.density = 0.0; })},
      {"density", with([](SplrSolveOptions& o) { o.density = 1.5; })},
      {"shift", with([](SplrSolveOptions& o) { o.shift = -1e-3; })},
      {"sparsity_pattern_cycle", with([](SplrSolveOptions& o) { o.sparsity_pattern_cycle = 0; })},
      {"rule", with([](SplrSolveOptions& o) { o.rule = static_cast<SparsificationRule>(7); })},
      {"reg", SplrSolveOptions{}, 0.0},
      {"reg", SplrSolveOptions{}, std::numeric_limits<double>::infinity()},
      {"at least one row", SplrSolveOptions{}, 0.1, 0},
  };
  for (const Bad& bad : cases) {
    try {
      solve_splr(p.M.data(), p.a.data(), p.b.data(), bad.n, p.m, bad.reg, bad.options, {}, nullptr, nullptr, nullptr,
                 false);
      ADD_FAILURE() << "accepted a bad " << bad.fragment;
    } catch (const std::invalid_argument& error) {
      EXPECT_NE(std::string(error.what()).find(bad.fragment), std::string::npos) << error.what();
    }
  }
}

}  // namespace

}  // namespace quelm
