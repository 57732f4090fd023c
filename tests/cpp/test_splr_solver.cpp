// The SPLR solver object against dense host references: the search
// direction (plain and with the rank-two correction), the Sinkhorn candidate
// in both modes, failures inside the candidate thread, and the entry point's
// argument checks and device/host pointer paths.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "dense_linear_solve.h"
#include "device_test_support.h"
#include "sinkhorn_bcd_kernel.h"
#include "sinkhorn_splr.h"
#include "sinkhorn_splr_kernel.h"
#include "solvers.h"
#include "splr/gpu_cost_model.h"
#include "splr/splr_adaptive_sparsification.h"
#include "transport_problem.h"

namespace quelm {

namespace {

using test_support::HostLayerTest;
using test_support::Matrix;
using test_support::Problem;
using test_support::random_problem;
using test_support::solve_dense;
using test_support::to_device;
using test_support::to_host;

// The symmetric matrix whose lower triangle the solver's CSR arrays hold.
Matrix dense_from_csr(const SplrWorkspace& w, std::size_t nnz) {
  const int h = static_cast<int>(w.size.Hsize);
  const std::vector<double> val = to_host(w.newton.val, nnz);
  std::vector<int> colind(nnz), rowptr(h + 1);
  CUDA_CHECK(cudaMemcpy(colind.data(), w.newton.colind, nnz * sizeof(int), cudaMemcpyDeviceToHost));
  CUDA_CHECK(cudaMemcpy(rowptr.data(), w.newton.rowptr, (h + 1) * sizeof(int), cudaMemcpyDeviceToHost));
  Matrix A(h, std::vector<double>(h, 0.0));
  for (int r = 0; r < h; ++r)
    for (int t = rowptr[r]; t < rowptr[r + 1]; ++t) A[r][colind[t]] = A[colind[t]][r] = val[t];
  return A;
}

// -reg A^-1 grad from the solver's CSR arrays and gradient, read with a
// host wait for the device.
std::vector<double> plain_direction(const SplrWorkspace& w, std::size_t nnz) {
  std::vector<double> direction = solve_dense(dense_from_csr(w, nnz), to_host(w.iterate.grad, w.size.Hsize));
  for (double& v : direction) v *= -w.reg;
  return direction;
}

void expect_vectors_near(const std::vector<double>& actual, const std::vector<double>& expected, double rel) {
  ASSERT_EQ(actual.size(), expected.size());
  double scale = 0;
  for (double v : expected) scale = std::max(scale, std::fabs(v));
  for (std::size_t k = 0; k < actual.size(); ++k) EXPECT_NEAR(actual[k], expected[k], rel * scale) << "k = " << k;
}

// The sparsified Hessian of K off-diagonal entries at the workspace's x,
// a new pattern or new values at the kept one.
void sparsify(const SplrWorkspace& w, const Problem& p, int K, bool reuse_pattern) {
  launch_sphess(w.iterate.x, w.problem.M, w.plan.Tdata, w.plan.Tflatind, p.reg, 1e-3, p.n, p.m, K, w.newton.val,
                w.newton.Hflatind, w.newton.colind, w.newton.rowptr, w.newton.rowcounts, reuse_pattern,
                cudaStreamPerThread);
}

// A solver at a given dual vector, with its gradient and a rebuilt
// sparsified Hessian of K off-diagonal entries: what the driver has in hand
// when it asks for a direction.
struct PreparedSolver {
  SPLRSolver solver;
  const SplrWorkspace& w;
  std::size_t nnz = 0;
  double objfn = 0, gnorm = 0;

  PreparedSolver(const Problem& p, const std::vector<double>& x, int K)
      : solver(p.M.data(), p.a.data(), p.b.data(), p.reg, p.n, p.m, static_cast<std::size_t>(K), false,
               cudaStreamPerThread),
        w(solver.workspace()) {
    CUDA_CHECK(cudaMemcpy(w.iterate.x, x.data(), x.size() * sizeof(double), cudaMemcpyHostToDevice));
    evaluate(true);
    sparsify(w, p, K, false);
    nnz = static_cast<std::size_t>(K) + w.size.Hsize;
  }
  void evaluate(bool store) {
    launch_T_objfn_grad(w.iterate.x, w.problem.M, w.problem.ab, w.reg, w.size.n, w.size.m, store, true, w.iterate.grad,
                        objfn, gnorm, w.plan.Tdata, w.plan.Tflatind, w.partials.evaluation, cudaStreamPerThread);
  }
  std::vector<double> direction() {
    CUDA_CHECK(cudaDeviceSynchronize());
    return to_host(w.newton.direc, w.size.Hsize);
  }
};

std::vector<double> dual_near_optimum(const Problem& p, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  std::vector<double> x(p.n + p.m);
  for (double& v : x) v = 0.3 * p.reg * unit(rng);
  x.back() = 0.0;
  return x;
}

TEST_F(HostLayerTest, SearchDirectionSolvesTheSparsifiedNewtonSystem) {
  const Problem p = random_problem(6, 5, 1, 0.2);
  const int K = 9;  // of Te = 24: a genuinely sparse pattern
  PreparedSolver prepared(p, dual_near_optimum(p, 2), K);
  SPLRSolver& s = prepared.solver;
  const SplrWorkspace& w = prepared.w;

  s.compute_search_direc(prepared.nnz, 0.0, false, true, 0);
  expect_vectors_near(prepared.direction(), plain_direction(w, prepared.nnz), 1e-12);

  // A new point, new values at the kept pattern: no new analysis needed.
  std::vector<double> x2 = dual_near_optimum(p, 3);
  CUDA_CHECK(cudaMemcpy(w.iterate.x, x2.data(), x2.size() * sizeof(double), cudaMemcpyHostToDevice));
  prepared.evaluate(false);
  sparsify(w, p, K, true);
  const long long analyses = hostcuda_cudss_phase_count(1);
  s.compute_search_direc(prepared.nnz, 0.0, false, false, 0);
  EXPECT_EQ(hostcuda_cudss_phase_count(1), analyses);
  expect_vectors_near(prepared.direction(), plain_direction(w, prepared.nnz), 1e-12);
}

// The CSR structure (rowptr, then colind) of the solver's matrix.
std::vector<int> csr_structure(const SplrWorkspace& w, std::size_t nnz) {
  std::vector<int> structure(w.size.Hsize + 1 + nnz);
  CUDA_CHECK(cudaMemcpy(structure.data(), w.newton.rowptr, (w.size.Hsize + 1) * sizeof(int), cudaMemcpyDeviceToHost));
  CUDA_CHECK(
      cudaMemcpy(structure.data() + w.size.Hsize + 1, w.newton.colind, nnz * sizeof(int), cudaMemcpyDeviceToHost));
  return structure;
}

// Every stored entry of the solver's matrix is the Hessian's at x: plan
// entries off the diagonal, plan sums plus the shift on it, all from x and M
// on the host.
void expect_hessian_entries_at(const SplrWorkspace& w, const Problem& p, const std::vector<double>& x, double shift,
                               std::size_t nnz) {
  const Matrix A = dense_from_csr(w, nnz);
  const auto plan = [&](int i, int j) { return std::exp((x[i] + x[p.n + j] - p.M[i * p.m + j]) / p.reg); };
  for (int r = 0; r < static_cast<int>(w.size.Hsize); ++r) {
    double sum = 0.0;
    if (r < p.n) {
      for (int j = 0; j < p.m; ++j) sum += plan(r, j);
    } else {
      for (int i = 0; i < p.n; ++i) sum += plan(i, r - p.n);
    }
    EXPECT_NEAR(A[r][r], sum + shift, 1e-12 * (sum + shift)) << "diagonal " << r;
    for (int c = 0; c < std::min(r, p.n); ++c) {
      if (r >= p.n && A[r][c] != 0.0) EXPECT_NEAR(A[r][c], plan(c, r - p.n), 1e-12 * A[r][c]) << r << ", " << c;
    }
  }
}

// The adaptive rule's later patterns are factorized on the structure it
// analysed while they fit there (no new analysis; every entry of the
// structure valued at the new point); a pattern that leaves it brings a new
// structure, valued alike, and a new analysis. Each direction solves its
// system.
//
// How far below the rule's threshold the structure reaches is priced:
// where an analysis costs little next to a factorization, a tenth of it, so
// that the threshold's floor leaves it; where it costs as much as many
// factorizations (a data-centre GPU), far enough that the floor's pattern
// still fits, and kept for the next run.
struct StructureHeadroom {
  const char* name;
  cost_model::Prices prices;
  bool floor_pattern_leaves_structure;
};

constexpr cost_model::Prices kFreeAnalyses{8.0 / 30e-9, 0.88e9, 1.0, 28e-6, 0.0, 0.0};

class AdaptiveStructureReuse : public HostLayerTest, public ::testing::WithParamInterface<StructureHeadroom> {};

INSTANTIATE_TEST_SUITE_P(Prices, AdaptiveStructureReuse,
                         ::testing::Values(StructureHeadroom{"FreeAnalyses", kFreeAnalyses, true},
                                           StructureHeadroom{"DataCentreGpu", cost_model::kDataCentreGpu, false}),
                         [](const ::testing::TestParamInfo<StructureHeadroom>& info) { return info.param.name; });

TEST_P(AdaptiveStructureReuse, PatternsReuseTheAnalysedStructureUntilOneLeavesIt) {
  // At reg 0.01 the scaled plan entries spread over many orders, so that
  // the threshold keeps a part of them.
  const Problem p = random_problem(8, 7, 21, 0.01);
  const double shift = 1e-3;
  AdaptiveSparsification rule(p.n, p.m, GetParam().prices);
  SPLRSolver solver(p.M.data(), p.a.data(), p.b.data(), p.reg, p.n, p.m, rule.capacity(), false, cudaStreamPerThread);
  const SplrWorkspace& w = solver.workspace();
  SplrDriverState state;
  double objfn = 0.0;
  const auto evaluate_at = [&](const std::vector<double>& x) {
    CUDA_CHECK(cudaMemcpy(w.iterate.x, x.data(), x.size() * sizeof(double), cudaMemcpyHostToDevice));
    launch_T_objfn_grad(w.iterate.x, w.problem.M, w.problem.ab, w.reg, p.n, p.m, true, true, w.iterate.grad, objfn,
                        state.gnorm, w.plan.Tdata, w.plan.Tflatind, w.partials.evaluation, cudaStreamPerThread);
  };
  const auto direction_solves_the_system = [&](const SplrPattern& pattern) {
    solver.compute_search_direc(pattern.nnz, 0.0, false, pattern.needs_analysis, 0);
    CUDA_CHECK(cudaDeviceSynchronize());
    expect_vectors_near(to_host(w.newton.direc, w.size.Hsize), plain_direction(w, pattern.nnz), 1e-10);
  };

  const std::vector<double> x1 = dual_near_optimum(p, 22);
  evaluate_at(x1);
  state.marginal_error = 1.0;
  const SplrPattern first = rule.sparsify(w, state, shift, false);
  ASSERT_TRUE(first.needs_analysis);
  ASSERT_LT(first.nnz, w.size.Te + w.size.Hsize);  // the threshold left entries out
  const long long analyses = hostcuda_cudss_analyses();
  direction_solves_the_system(first);
  EXPECT_EQ(hostcuda_cudss_analyses(), analyses + 1);
  const std::vector<int> analysed = csr_structure(w, first.nnz);

  // A nearby point and a tighter threshold, still inside the structure.
  std::vector<double> x2 = x1;
  for (int i = 0; i < p.n; ++i) x2[i] += 1e-3 * p.reg * (i % 3);
  evaluate_at(x2);
  state.marginal_error = 1.0 / 50.0;
  const SplrPattern second = rule.sparsify(w, state, shift, false);
  EXPECT_FALSE(second.needs_analysis);
  ASSERT_EQ(second.nnz, first.nnz);
  EXPECT_EQ(csr_structure(w, second.nnz), analysed);
  expect_hessian_entries_at(w, p, x2, shift, second.nnz);
  direction_solves_the_system(second);
  EXPECT_EQ(hostcuda_cudss_analyses(), analyses + 1);

  // The threshold at its floor, a ten-thousandth of the first pattern's:
  // with free analyses the pattern takes entries the structure left out. (The
  // refresh above used the stored plan's flat indices as scratch: a new
  // pattern needs a new evaluation.)
  evaluate_at(x2);
  state.marginal_error = 1e-8;
  const SplrPattern third = rule.sparsify(w, state, shift, false);
  const bool leaves = GetParam().floor_pattern_leaves_structure;
  EXPECT_EQ(third.needs_analysis, leaves);
  EXPECT_EQ(csr_structure(w, third.nnz) != analysed, leaves);
  EXPECT_EQ(third.nnz > first.nnz, leaves);
  expect_hessian_entries_at(w, p, x2, shift, third.nnz);
  direction_solves_the_system(third);
  EXPECT_EQ(hostcuda_cudss_analyses(), analyses + (leaves ? 2 : 1));

  // A new run (a continuation's next stage) keeps the deep structure and
  // forgets the shallow one.
  rule.start_run();
  evaluate_at(x2);
  EXPECT_EQ(rule.sparsify(w, state, shift, false).needs_analysis, leaves);
}

// Each stream's work waits until the host waits for it, and then runs after
// what CUDA orders it after and nothing more; the process's mode comes back.
class DeferredWork : public HostLayerTest {
 protected:
  void SetUp() override {
    HostLayerTest::SetUp();
    process_mode_ = hostcuda_deferred();
    hostcuda_set_deferred(1);
  }
  void TearDown() override {
    hostcuda_set_deferred(process_mode_);
    HostLayerTest::TearDown();
  }

 private:
  int process_mode_ = 0;
};

// The driver builds the matrix on its stream, the Cholesky solver reads it on
// its own and leaves the direction there, and the line search reads that on
// the driver's stream again. Read there with no host wait for the Cholesky
// stream, the direction is right only if the solver ordered both handovers.
TEST_F(DeferredWork, DirectionIsOrderedBetweenTheDriverAndCholeskyStreams) {
  const Problem p = random_problem(6, 5, 11, 0.2);
  const int K = 9;
  PreparedSolver prepared(p, dual_near_optimum(p, 12), K);
  const SplrWorkspace& w = prepared.w;
  const int h = static_cast<int>(w.size.Hsize);

  prepared.solver.compute_search_direc(prepared.nnz, 0.0, false, true, 0);
  // Into pageable memory: the host waits for this copy and what it is
  // ordered after, not for the device.
  std::vector<double> direction(h);
  CUDA_CHECK(cudaMemcpyAsync(direction.data(), w.newton.direc, h * sizeof(double), cudaMemcpyDeviceToHost,
                             cudaStreamPerThread));

  expect_vectors_near(direction, plain_direction(w, prepared.nnz), 1e-12);
}

TEST_F(HostLayerTest, SearchDirectionWithRankTwoCorrectionIsMinusTheBfgsModelTimesTheGradient) {
  const Problem p = random_problem(5, 7, 4, 0.1);
  const int K = 12;
  PreparedSolver prepared(p, dual_near_optimum(p, 5), K);
  const SplrWorkspace& ws = prepared.w;
  const int h = static_cast<int>(ws.size.Hsize);

  std::mt19937_64 rng(6);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  std::vector<double> sv(h), yv(h);
  double ys = 0;
  for (int k = 0; k < h; ++k) {
    sv[k] = 0.01 * unit(rng);
    yv[k] = 3.0 * sv[k] + 0.002 * unit(rng);  // y.s > 0
    ys += yv[k] * sv[k];
  }
  CUDA_CHECK(cudaMemcpy(ws.iterate.s, sv.data(), h * sizeof(double), cudaMemcpyHostToDevice));
  CUDA_CHECK(cudaMemcpy(ws.iterate.y, yv.data(), h * sizeof(double), cudaMemcpyHostToDevice));
  prepared.solver.compute_search_direc(prepared.nnz, ys, true, true, 0);

  // -(I - rho s y^T)(reg A^-1)(I - rho y s^T) g - rho s s^T g, from the matrix.
  const Matrix A = dense_from_csr(ws, prepared.nnz);
  const std::vector<double> g = to_host(ws.iterate.grad, h);
  const double rho = 1.0 / ys;
  double sg = 0;
  for (int k = 0; k < h; ++k) sg += sv[k] * g[k];
  std::vector<double> w(h);
  for (int k = 0; k < h; ++k) w[k] = g[k] - rho * yv[k] * sg;
  std::vector<double> z = solve_dense(A, w);
  double yz = 0;
  for (int k = 0; k < h; ++k) yz += yv[k] * (z[k] *= p.reg);
  std::vector<double> expected(h);
  for (int k = 0; k < h; ++k) expected[k] = -(z[k] - rho * sv[k] * yz + rho * sv[k] * sg);
  expect_vectors_near(prepared.direction(), expected, 1e-10);
}

// reg * (log w_k - logsumexp_l((u_l - cost(k, l)) / reg)), in long double.
template <class Cost>
std::vector<double> half_step(int lines, int len, Cost cost, const std::vector<double>& u, const std::vector<double>& w,
                              double reg) {
  std::vector<double> out(lines);
  for (int k = 0; k < lines; ++k) {
    long double mu = -INFINITY;
    for (int l = 0; l < len; ++l) mu = std::max<long double>(mu, (u[l] - cost(k, l)) / reg);
    long double sum = 0;
    for (int l = 0; l < len; ++l) sum += std::exp((u[l] - cost(k, l)) / reg - mu);
    out[k] = static_cast<double>(reg * (std::log(static_cast<long double>(w[k])) - (mu + std::log(sum))));
  }
  return out;
}

// The driver writes its iterate and reads the candidate on its own stream,
// as the driver loop does: in deferred mode the candidate is right only if
// the solver orders its stream after the driver's (beta), and the read only
// if the join leaves the candidate's work complete.
void check_fixed_mode_candidate() {
  const Problem p = random_problem(9, 6, 7, 0.05);
  const int n = p.n, m = p.m;
  const std::size_t bytes = static_cast<std::size_t>(n + m) * sizeof(double);
  SPLRSolver s(p.M.data(), p.a.data(), p.b.data(), p.reg, n, m, 10, false, cudaStreamPerThread);
  std::vector<double> x = dual_near_optimum(p, 8);
  const SplrWorkspace& w = s.workspace();
  CUDA_CHECK(cudaMemcpyAsync(w.iterate.x, x.data(), bytes, cudaMemcpyHostToDevice, cudaStreamPerThread));

  const auto row_cost = [&](int i, int j) { return p.M[i * m + j]; };
  const auto col_cost = [&](int j, int i) { return p.M[i * m + j]; };
  for (const int sweeps : {1, 4}) {
    std::vector<double> alpha = half_step(n, m, row_cost, std::vector<double>(x.begin() + n, x.end()), p.a, p.reg);
    std::vector<double> beta;
    for (int k = 0; k < sweeps; ++k) {
      beta = half_step(m, n, col_cost, alpha, p.b, p.reg);
      alpha = half_step(n, m, row_cost, beta, p.a, p.reg);
    }
    const double c = beta.back();
    for (double& v : alpha) v += c;
    for (double& v : beta) v -= c;
    // Objective and gradient norm at the normalised candidate.
    long double mass = 0, dot = 0, gsq = 0;
    std::vector<long double> cols(m, 0.0L);
    for (int i = 0; i < n; ++i) {
      long double row = 0;
      for (int j = 0; j < m; ++j) {
        const long double T = std::exp((alpha[i] + beta[j] - p.M[i * m + j]) / p.reg);
        row += T;
        cols[j] += T;
      }
      mass += row;
      gsq += (row - p.a[i]) * (row - p.a[i]);
      dot += static_cast<long double>(p.a[i]) * alpha[i];
    }
    for (int j = 0; j < m; ++j) {
      dot += static_cast<long double>(p.b[j]) * beta[j];
      if (j < m - 1) gsq += (cols[j] - p.b[j]) * (cols[j] - p.b[j]);
    }

    s.candidate().start(sweeps);
    s.candidate().join();
    std::vector<double> candidate(n + m);
    CUDA_CHECK(cudaMemcpyAsync(candidate.data(), w.candidate.x, bytes, cudaMemcpyDeviceToHost, cudaStreamPerThread));
    std::vector<double> expected = alpha;
    expected.insert(expected.end(), beta.begin(), beta.end());
    expect_vectors_near(candidate, expected, 1e-12);
    EXPECT_EQ(candidate.back(), 0.0);
    EXPECT_NEAR(s.candidate().objfn(), static_cast<double>(p.reg * mass - dot), 1e-13);
    EXPECT_NEAR(s.candidate().gnorm(), static_cast<double>(std::sqrt(gsq)), 1e-13);
    // The driver's iterate is untouched.
    EXPECT_EQ(to_host(w.iterate.x, n + m), x);
  }
}

TEST_F(HostLayerTest, FixedModeCandidateIsAnAlphaUpdateThenKSweepsNormalised) { check_fixed_mode_candidate(); }

TEST_F(DeferredWork, FixedModeCandidateIsOrderedBetweenTheDriverAndCandidateStreams) { check_fixed_mode_candidate(); }

TEST_F(HostLayerTest, SignalModeCandidateSweepsUntilStoppedAndAtMost1000Times) {
  // The smallest problem with a column to sweep: 2000 launches stay cheap.
  const Problem p = random_problem(1, 2, 9, 0.5);
  SPLRSolver s(p.M.data(), p.a.data(), p.b.data(), p.reg, p.n, p.m, 1, false, cudaStreamPerThread);
  CUDA_CHECK(cudaMemset(s.workspace().iterate.x, 0, (p.n + p.m) * sizeof(double)));
  const void* beta_kernel = reinterpret_cast<const void*>(&optimal_beta_kernel);

  // Never stopped: the thread ends by itself after 1000 sweeps.
  long long before = hostcuda_launch_count(beta_kernel);
  s.candidate().start(-1);
  EXPECT_FALSE(s.candidate().stop_requested());
  s.candidate().join();
  EXPECT_EQ(hostcuda_launch_count(beta_kernel) - before, 1000);

  // Stopped right away, on a fresh solver whose candidate buffer holds NaN:
  // at most the sweep in progress completes, and even with no sweep at all
  // the candidate is a finite point (its beta starts as the driver's).
  SPLRSolver fresh(p.M.data(), p.a.data(), p.b.data(), p.reg, p.n, p.m, 1, false, cudaStreamPerThread);
  CUDA_CHECK(cudaMemset(fresh.workspace().iterate.x, 0, (p.n + p.m) * sizeof(double)));
  CUDA_CHECK(cudaMemset(fresh.workspace().candidate.x, 0xff, (p.n + p.m) * sizeof(double)));
  // Counted after the stop: this thread may be descheduled between the start
  // and the stop, and the sweeps the candidate makes meanwhile are its right.
  fresh.candidate().start(-1);
  fresh.candidate().request_stop();
  before = hostcuda_launch_count(beta_kernel);
  fresh.candidate().join();
  EXPECT_LE(hostcuda_launch_count(beta_kernel) - before, 1);
  EXPECT_TRUE(std::isfinite(fresh.candidate().objfn()));
  EXPECT_TRUE(std::isfinite(fresh.candidate().gnorm()));
  EXPECT_EQ(to_host(fresh.workspace().candidate.x, p.n + p.m).back(), 0.0);
}

TEST_F(HostLayerTest, FailureInsideTheCandidateThreadIsRethrownByTheJoin) {
  const Problem p = random_problem(8, 8, 10, 0.5);
  const std::size_t live = test_support::live_allocations();
  {
    SPLRSolver s(p.M.data(), p.a.data(), p.b.data(), p.reg, p.n, p.m, 4, false, cudaStreamPerThread);
    CUDA_CHECK(cudaMemset(s.workspace().iterate.x, 0, (p.n + p.m) * sizeof(double)));
    // In signal mode the thread synchronises its stream after every sweep;
    // this thread makes no device call until the join, so the next
    // synchronisation of the process is the candidate's.
    s.candidate().start(-1);
    hostcuda_fail_nth_call(HOSTCUDA_CALL_SYNCHRONIZE, 1, 999);
    s.candidate().request_stop();
    try {
      s.candidate().join();
      ADD_FAILURE() << "the candidate's failure was lost";
    } catch (const DeviceError& error) {
      EXPECT_NE(std::string(error.what()).find("CUDA Error at"), std::string::npos) << error.what();
    }
    EXPECT_FALSE(s.candidate().joinable());
    // Reported once: a second join has nothing to rethrow.
    EXPECT_NO_THROW(s.candidate().join());
  }
  EXPECT_EQ(test_support::live_allocations(), live);
}

TEST_F(HostLayerTest, DestroyingTheSolverStopsAndJoinsARunningCandidate) {
  const Problem p = random_problem(8, 8, 11, 0.5);
  const std::size_t live = test_support::live_allocations();
  const std::size_t streams = hostcuda_live_streams();
  try {
    SPLRSolver s(p.M.data(), p.a.data(), p.b.data(), p.reg, p.n, p.m, 4, false, cudaStreamPerThread);
    CUDA_CHECK(cudaMemset(s.workspace().iterate.x, 0, (p.n + p.m) * sizeof(double)));
    s.candidate().start(-1);  // would sweep up to 1000 times
    throw std::runtime_error("driver failure");
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "driver failure");
  }
  EXPECT_EQ(test_support::live_allocations(), live);
  EXPECT_EQ(hostcuda_live_streams(), streams);
}

// The working memory is freed on the driver's stream when the solver goes.
// An exception can leave work that reads it queued on the solver's other
// streams: the Cholesky solver's (a failure after the factorization and the
// solve are queued and before the driver's stream is ordered after them) and
// the candidate's (a failing candidate whose last sweep never completed).
// The frees must follow both, or that work reads freed memory.
TEST_F(HostLayerTest, FreesOfTheWorkingMemoryFollowWorkAFailureLeftOnTheOtherStreams) {
  const Problem p = random_problem(8, 7, 14, 0.3);
  const std::size_t live = test_support::live_allocations();
  {
    PreparedSolver prepared(p, dual_near_optimum(p, 4), 12);
    // The first launch of the direction, the scaling after the solve phase.
    hostcuda_fail_nth_call(HOSTCUDA_CALL_LAUNCH, 1, cudaErrorLaunchFailure);
    EXPECT_THROW(prepared.solver.compute_search_direc(prepared.nnz, 0.0, false, true, 0), DeviceError);
    hostcuda_reset_faults();
  }
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess) << "Cholesky stream: " << hostcuda_last_failure_detail();
  EXPECT_EQ(test_support::live_allocations(), live);
  {
    SPLRSolver s(p.M.data(), p.a.data(), p.b.data(), p.reg, p.n, p.m, 4, false, cudaStreamPerThread);
    CUDA_CHECK(cudaMemset(s.workspace().iterate.x, 0, (p.n + p.m) * sizeof(double)));
    // The candidate's first wait fails (this thread makes no device call
    // until the join): the sweeps before it stay queued on its stream.
    s.candidate().start(-1);
    hostcuda_fail_nth_call(HOSTCUDA_CALL_SYNCHRONIZE, 1, cudaErrorLaunchFailure);
    s.candidate().request_stop();
    EXPECT_THROW(s.candidate().join(), DeviceError);
    hostcuda_reset_faults();
  }
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess) << "candidate stream: " << hostcuda_last_failure_detail();
  EXPECT_EQ(test_support::live_allocations(), live);
}

TEST_F(HostLayerTest, EntryPointRejectsAPatternCycleBelowOneBeforeAnyDeviceWork) {
  const Problem p = random_problem(3, 4, 12, 0.1);
  std::vector<double> P(12, -1.0), dual(7, -1.0);
  int niter = -5;
  const long long launches = hostcuda_total_launches();
  const std::size_t live = test_support::live_allocations();
  for (const int cycle : {0, -3}) {
    try {
      cuda_sinkhorn_splr(p.M.data(), p.a.data(), p.b.data(), P.data(), p.reg, 10, 1e-9, p.n, p.m, &niter, 1.0, 1e-3,
                         cycle, 3, 0, nullptr, dual.data(), false, false);
      ADD_FAILURE() << "cycle " << cycle << " accepted";
    } catch (const std::runtime_error& error) {
      EXPECT_NE(std::string(error.what()).find("sparsity_pattern_cycle"), std::string::npos);
    }
  }
  EXPECT_EQ(hostcuda_total_launches(), launches);
  EXPECT_EQ(test_support::live_allocations(), live);
  EXPECT_EQ(niter, -5);
  EXPECT_EQ(P, std::vector<double>(12, -1.0));
}

TEST_F(HostLayerTest, DevicePointersGiveTheResultsOfHostPointers) {
  const Problem p = random_problem(12, 9, 13, 0.05);
  const int n = p.n, m = p.m;
  std::vector<double> x0(n + m);
  for (int k = 0; k < n + m; ++k) x0[k] = 0.01 * (k % 5);
  std::vector<double> P_host(n * m), dual_host(n + m);
  int niter_host = 0;
  cuda_sinkhorn_splr(p.M.data(), p.a.data(), p.b.data(), P_host.data(), p.reg, 40, 1e-10, n, m, &niter_host, 1.0, 1e-3,
                     5, 2, 0, x0.data(), dual_host.data(), false, false);

  const DeviceBuffer<double> dM = to_device(p.M), da = to_device(p.a), db = to_device(p.b), dx0 = to_device(x0);
  DeviceBuffer<double> dP(n * m), ddual(n + m);
  const std::size_t live = test_support::live_allocations();
  int niter_device = 0;
  cuda_sinkhorn_splr(dM.data(), da.data(), db.data(), dP.data(), p.reg, 40, 1e-10, n, m, &niter_device, 1.0, 1e-3, 5, 2,
                     0, dx0.data(), ddual.data(), true, true);
  EXPECT_EQ(test_support::live_allocations(), live);
  EXPECT_EQ(niter_device, niter_host);
  // Atomic sums may round differently from run to run; nothing more.
  expect_vectors_near(to_host(ddual), dual_host, 1e-9);
  expect_vectors_near(to_host(dP), P_host, 1e-9);
}

}  // namespace

}  // namespace quelm
