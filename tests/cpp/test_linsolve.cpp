// The sparse Cholesky solver against a dense Cholesky solve written here:
// random SPD systems of several sizes and densities, the smallest systems,
// several right-hand sides in one solve, the two ways to analyse, new values
// on a kept analysis and a new pattern with a new one, and device faults,
// which must raise DeviceError and leave nothing allocated.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "device/device_buffer.h"
#include "device/device_check.h"
#include "device_test_support.h"
#include "hostcuda/control.h"
#include "linsolve.h"

namespace quelm {

namespace {

struct System {
  int n = 0;
  std::vector<double> dense;  // row-major, both triangles
  std::vector<int> rowptr;
  std::vector<int> colind;
  std::vector<double> values;
  int nnz() const { return static_cast<int>(colind.size()); }
};

// Diagonally dominant (hence positive definite) with about `density` of the
// off-diagonal entries set; each CSR row holds the lower triangle, in
// increasing column order or shuffled.
System random_spd(int n, double density, unsigned seed, bool shuffle_rows = false) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> value(-1.0, 1.0), coin(0.0, 1.0);
  System s;
  s.n = n;
  s.dense.assign(static_cast<std::size_t>(n) * n, 0.0);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < i; ++j)
      if (coin(rng) < density) s.dense[i * n + j] = s.dense[j * n + i] = value(rng);
  for (int i = 0; i < n; ++i) {
    double row = 0.0;
    for (int j = 0; j < n; ++j) row += std::fabs(s.dense[i * n + j]);
    s.dense[i * n + i] = row + 0.1 + coin(rng);
  }
  s.rowptr.push_back(0);
  for (int i = 0; i < n; ++i) {
    std::vector<int> cols;
    for (int j = 0; j <= i; ++j)
      if (s.dense[i * n + j] != 0.0) cols.push_back(j);
    if (shuffle_rows) std::shuffle(cols.begin(), cols.end(), rng);
    for (int j : cols) {
      s.colind.push_back(j);
      s.values.push_back(s.dense[i * n + j]);
    }
    s.rowptr.push_back(static_cast<int>(s.colind.size()));
  }
  return s;
}

// Solves with a dense Cholesky factorization of the full matrix.
std::vector<double> dense_solve(const System& s, std::vector<double> b) {
  const int n = s.n;
  std::vector<double> l(static_cast<std::size_t>(n) * n, 0.0);
  for (int j = 0; j < n; ++j) {
    double d = s.dense[j * n + j];
    for (int k = 0; k < j; ++k) d -= l[j * n + k] * l[j * n + k];
    if (!(d > 0.0)) throw std::runtime_error("reference: matrix is not positive definite");
    l[j * n + j] = std::sqrt(d);
    for (int i = j + 1; i < n; ++i) {
      double v = s.dense[i * n + j];
      for (int k = 0; k < j; ++k) v -= l[i * n + k] * l[j * n + k];
      l[i * n + j] = v / l[j * n + j];
    }
  }
  for (int i = 0; i < n; ++i) {
    for (int k = 0; k < i; ++k) b[i] -= l[i * n + k] * b[k];
    b[i] /= l[i * n + i];
  }
  for (int i = n - 1; i >= 0; --i) {
    for (int k = i + 1; k < n; ++k) b[i] -= l[k * n + i] * b[k];
    b[i] /= l[i * n + i];
  }
  return b;
}

double max_relative_error(const std::vector<double>& x, const std::vector<double>& ref) {
  double err = 0.0, scale = 0.0;
  for (std::size_t i = 0; i < ref.size(); ++i) {
    err = std::max(err, std::fabs(x[i] - ref[i]));
    scale = std::max(scale, std::fabs(ref[i]));
  }
  return err / scale;
}

std::vector<double> random_vector(int n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> value(-1.0, 1.0);
  std::vector<double> v(static_cast<std::size_t>(n));
  for (double& e : v) e = value(rng);
  return v;
}

// A system's CSR arrays in device memory.
struct DeviceSystem {
  DeviceBuffer<double> values;
  DeviceBuffer<int> colind;
  DeviceBuffer<int> rowptr;
  explicit DeviceSystem(const System& s)
      : values(test_support::to_device(s.values)),
        colind(test_support::to_device(s.colind)),
        rowptr(test_support::to_device(s.rowptr)) {}
  void set_on(SparseCholeskySolver& solver, const System& s) const {
    solver.set_A(values.data(), colind.data(), rowptr.data(), s.n, static_cast<unsigned long>(s.nnz()));
  }
};

long long phase_count(int phase) { return hostcuda_cudss_phase_count(phase); }

class Linsolve : public ::testing::Test {
 protected:
  void SetUp() override {
    hostcuda_reset_faults();
    allocations_ = hostcuda_live_allocations();
    streams_ = hostcuda_live_streams();
    cudss_objects_ = hostcuda_live_cudss_objects();
  }
  void TearDown() override {
    hostcuda_reset_faults();
    expect_nothing_left("at the end of the test");
  }
  void expect_nothing_left(const std::string& when) const {
    EXPECT_EQ(hostcuda_live_allocations(), allocations_) << "device memory left " << when;
    EXPECT_EQ(hostcuda_live_streams(), streams_) << "streams left " << when;
    EXPECT_EQ(hostcuda_live_cudss_objects(), cudss_objects_) << "cuDSS objects left " << when;
  }
  std::size_t allocations_ = 0, streams_ = 0, cudss_objects_ = 0;
};

TEST_F(Linsolve, RandomSpdSystemsMatchDenseSolve) {
  struct Case {
    int n;
    double density;
    bool shuffle_rows;
  };
  // From nearly dense to very sparse; CSR rows in order and shuffled.
  for (const Case& c : {Case{3, 1.0, false}, Case{25, 0.3, true}, Case{150, 0.05, false}, Case{400, 0.01, true},
                        Case{500, 0.2, false}, Case{800, 0.002, false}}) {
    const System s = random_spd(c.n, c.density, 100u + c.n, c.shuffle_rows);
    const std::vector<double> rhs = random_vector(c.n, c.n);
    std::vector<double> x(c.n, 0.0);
    sparse_cholesky_solve_host(s.values.data(), s.colind.data(), s.rowptr.data(), rhs.data(), x.data(), s.n, s.nnz());
    EXPECT_LT(max_relative_error(x, dense_solve(s, rhs)), 1e-12)
        << "n = " << c.n << ", density = " << c.density << ", nnz = " << s.nnz();
  }
}

TEST_F(Linsolve, SmallestSystemsGivenByTheirLowerTriangle) {
  double x1 = 0.0;
  const double value = 4.0, rhs1 = 2.0;
  const int rowptr1[2] = {0, 1}, colind1[1] = {0};
  sparse_cholesky_solve_host(&value, colind1, rowptr1, &rhs1, &x1, 1, 1);
  EXPECT_DOUBLE_EQ(x1, 0.5);

  // [[4, 1], [1, 3]] from its lower triangle: the inverse is
  // [[3, -1], [-1, 4]] / 11.
  const double values2[3] = {4.0, 1.0, 3.0}, rhs2[2] = {1.0, 2.0};
  const int rowptr2[3] = {0, 1, 3}, colind2[3] = {0, 0, 1};
  double x2[2] = {0.0, 0.0};
  sparse_cholesky_solve_host(values2, colind2, rowptr2, rhs2, x2, 2, 3);
  EXPECT_NEAR(x2[0], 1.0 / 11.0, 1e-15);
  EXPECT_NEAR(x2[1], 7.0 / 11.0, 1e-15);

  const int rowptr0[1] = {0};
  EXPECT_NO_THROW(sparse_cholesky_solve_host(nullptr, nullptr, rowptr0, nullptr, nullptr, 0, 0));
  EXPECT_THROW(sparse_cholesky_solve_host(values2, colind2, rowptr2, rhs2, x2, -1, 3), std::invalid_argument);
  EXPECT_THROW(sparse_cholesky_solve_host(values2, colind2, rowptr2, rhs2, x2, 2, -3), std::invalid_argument);
}

TEST_F(Linsolve, TwoColumnsInOneSolveEqualTwoOneColumnSolves) {
  const int n = 120;
  const System s = random_spd(n, 0.05, 7);
  const std::vector<double> b1 = random_vector(n, 1), b2 = random_vector(n, 2);
  std::vector<double> both(b1);
  both.insert(both.end(), b2.begin(), b2.end());
  const DeviceSystem d(s);
  const auto d_both = test_support::to_device(both);
  const auto d_b1 = test_support::to_device(b1);
  const auto d_b2 = test_support::to_device(b2);
  DeviceBuffer<double> d_x_both(2 * n), d_x1(n), d_x2(n);

  SparseCholeskySolver solver;
  d.set_on(solver, s);
  solver.set_b(d_both.data(), n, 2);
  solver.set_x(d_x_both.data(), n, 2);
  solver.analyze();
  solver.factorize();
  const long long solves = phase_count(CUDSS_PHASE_SOLVE);
  solver.solve();
  // The solve runs in its stream's order: counted once the host has waited.
  ASSERT_EQ(cudaStreamSynchronize(solver.stream), cudaSuccess);
  EXPECT_EQ(phase_count(CUDSS_PHASE_SOLVE), solves + 1) << "both columns in one solve";
  for (const auto& [b, x] : {std::pair{&d_b1, &d_x1}, std::pair{&d_b2, &d_x2}}) {
    solver.set_b(b->data(), n, 1);
    solver.set_x(x->data(), n, 1);
    solver.solve();
  }
  const std::vector<double> x_both = test_support::to_host(d_x_both.data(), 2 * n);
  const std::vector<double> x1 = test_support::to_host(d_x1.data(), n), x2 = test_support::to_host(d_x2.data(), n);
  EXPECT_LT(max_relative_error(std::vector<double>(x_both.begin(), x_both.begin() + n), x1), 1e-14);
  EXPECT_LT(max_relative_error(std::vector<double>(x_both.begin() + n, x_both.end()), x2), 1e-14);
  EXPECT_LT(max_relative_error(x1, dense_solve(s, b1)), 1e-12);
  EXPECT_LT(max_relative_error(x2, dense_solve(s, b2)), 1e-12);
}

TEST_F(Linsolve, AnalyzeEqualsReorderThenSymfac) {
  const int n = 200;
  const System s = random_spd(n, 0.03, 9);
  const std::vector<double> b = random_vector(n, 3);
  const DeviceSystem d(s);
  const auto d_b = test_support::to_device(b);
  DeviceBuffer<double> d_x_one(n), d_x_two(n);

  SparseCholeskySolver one_call, two_calls;
  for (auto [solver, x] : {std::pair{&one_call, &d_x_one}, std::pair{&two_calls, &d_x_two}}) {
    d.set_on(*solver, s);
    solver->set_b(d_b.data(), n, 1);
    solver->set_x(x->data(), n, 1);
  }
  one_call.analyze();
  const long long reorders = phase_count(CUDSS_PHASE_REORDERING);
  const long long symbolics = phase_count(CUDSS_PHASE_SYMBOLIC_FACTORIZATION);
  two_calls.reorder();
  EXPECT_EQ(phase_count(CUDSS_PHASE_REORDERING), reorders + 1);
  EXPECT_EQ(phase_count(CUDSS_PHASE_SYMBOLIC_FACTORIZATION), symbolics);
  two_calls.symfac();
  EXPECT_EQ(phase_count(CUDSS_PHASE_SYMBOLIC_FACTORIZATION), symbolics + 1);
  for (SparseCholeskySolver* solver : {&one_call, &two_calls}) {
    solver->factorize();
    solver->solve();
  }
  const std::vector<double> x_one = test_support::to_host(d_x_one.data(), n);
  EXPECT_EQ(x_one, test_support::to_host(d_x_two.data(), n)) << "the same ordering and factor, to the bit";
  EXPECT_LT(max_relative_error(x_one, dense_solve(s, b)), 1e-12);
}

TEST_F(Linsolve, NewValuesReuseTheAnalysisAndANewPatternGetsItsOwn) {
  const int n = 80;
  const System first = random_spd(n, 0.08, 21);
  // Same pattern, other values: scaled off-diagonal entries, a new diagonal.
  System second = first;
  for (int i = 0; i < n; ++i) {
    for (int p = second.rowptr[i]; p < second.rowptr[i + 1]; ++p) {
      const int j = second.colind[p];
      const double v = j == i ? second.values[p] * 1.5 + 2.0 : -0.5 * second.values[p];
      second.values[p] = v;
      second.dense[i * n + j] = second.dense[j * n + i] = v;
    }
  }
  const System other_pattern = random_spd(60, 0.15, 22);
  const std::vector<double> b = random_vector(n, 4), b_other = random_vector(60, 5);

  SparseCholeskySolver solver;
  const auto d_b = test_support::to_device(b);
  const auto d_b_other = test_support::to_device(b_other);
  DeviceBuffer<double> d_x(n), d_x_other(60);
  const DeviceSystem d_first(first);
  d_first.set_on(solver, first);
  solver.set_b(d_b.data(), n, 1);
  solver.set_x(d_x.data(), n, 1);
  solver.analyze();
  solver.factorize();
  solver.solve();
  EXPECT_LT(max_relative_error(test_support::to_host(d_x.data(), n), dense_solve(first, b)), 1e-12);

  const long long reorders = phase_count(CUDSS_PHASE_REORDERING);
  const long long symbolics = phase_count(CUDSS_PHASE_SYMBOLIC_FACTORIZATION);
  const long long factors = phase_count(CUDSS_PHASE_FACTORIZATION);
  // New arrays with the same pattern contents, as the solver's owner has
  // them each iteration.
  const DeviceSystem d_second(second);
  d_second.set_on(solver, second);
  solver.set_b(d_b.data(), n, 1);
  solver.set_x(d_x.data(), n, 1);
  solver.factorize();
  solver.solve();
  EXPECT_LT(max_relative_error(test_support::to_host(d_x.data(), n), dense_solve(second, b)), 1e-12);
  EXPECT_EQ(phase_count(CUDSS_PHASE_REORDERING), reorders) << "no new ordering";
  EXPECT_EQ(phase_count(CUDSS_PHASE_SYMBOLIC_FACTORIZATION), symbolics) << "no new symbolic factorization";
  EXPECT_EQ(phase_count(CUDSS_PHASE_FACTORIZATION), factors + 1);

  const DeviceSystem d_other(other_pattern);
  d_other.set_on(solver, other_pattern);
  solver.set_b(d_b_other.data(), 60, 1);
  solver.set_x(d_x_other.data(), 60, 1);
  solver.reorder();
  solver.symfac();
  solver.factorize();
  solver.solve();
  EXPECT_LT(max_relative_error(test_support::to_host(d_x_other.data(), 60), dense_solve(other_pattern, b_other)),
            1e-12);
  EXPECT_EQ(phase_count(CUDSS_PHASE_REORDERING), reorders + 1);
  EXPECT_EQ(phase_count(CUDSS_PHASE_SYMBOLIC_FACTORIZATION), symbolics + 1);
}

TEST_F(Linsolve, DescriptorsAreReplacedAndOnlyWhatExistsIsReleased) {
  const System s = random_spd(10, 0.3, 1);
  const DeviceSystem d(s);
  DeviceBuffer<double> v(10);
  {
    SparseCholeskySolver never_set;
    EXPECT_EQ(hostcuda_live_cudss_objects(), cudss_objects_ + 3) << "handle, configuration, data";
    EXPECT_EQ(hostcuda_live_streams(), streams_ + 1);
  }
  EXPECT_EQ(hostcuda_live_cudss_objects(), cudss_objects_);
  EXPECT_EQ(hostcuda_live_streams(), streams_);
  {
    SparseCholeskySolver solver;
    d.set_on(solver, s);
    d.set_on(solver, s);
    EXPECT_EQ(hostcuda_live_cudss_objects(), cudss_objects_ + 4);
    solver.set_b(v.data(), 10, 1);
    solver.set_x(v.data(), 10, 1);
    solver.set_b(v.data(), 10, 1);
    solver.set_x(v.data(), 10, 1);
    EXPECT_EQ(hostcuda_live_cudss_objects(), cudss_objects_ + 6);
  }
}

TEST_F(Linsolve, DeviceFaultsRaiseDeviceErrorAndLeaveNothingBehind) {
  struct Case {
    hostcuda_call_kind kind;
    int nth;
    int error;
    const char* message;  // the start of the error text
  };
  // Every allocation, every copy, the solver's stream and each of the three
  // phases of a host-array solve.
  std::vector<Case> cases;
  for (int k = 1; k <= 5; ++k) cases.push_back({HOSTCUDA_CALL_MALLOC, k, cudaErrorMemoryAllocation, "CUDA Error at "});
  for (int k = 1; k <= 5; ++k) cases.push_back({HOSTCUDA_CALL_MEMCPY, k, cudaErrorIllegalAddress, "CUDA Error at "});
  cases.push_back({HOSTCUDA_CALL_STREAM_CREATE, 1, cudaErrorUnknown, "CUDA Error at "});
  for (int k = 1; k <= 3; ++k)
    cases.push_back({HOSTCUDA_CALL_CUDSS_EXECUTE, k, CUDSS_STATUS_EXECUTION_FAILED, "cuDSS Error at "});

  const System s = random_spd(30, 0.2, 5);
  const std::vector<double> rhs = random_vector(30, 6), reference = dense_solve(s, rhs);
  for (const Case& c : cases) {
    const std::string where = "fault of kind " + std::to_string(c.kind) + " at call " + std::to_string(c.nth);
    std::vector<double> x(30, 0.0);
    hostcuda_fail_nth_call(c.kind, c.nth, c.error);
    try {
      sparse_cholesky_solve_host(s.values.data(), s.colind.data(), s.rowptr.data(), rhs.data(), x.data(), 30, s.nnz());
      ADD_FAILURE() << where << ": no error";
    } catch (const DeviceError& e) {
      const std::string text = e.what();
      EXPECT_EQ(text.rfind(c.message, 0), 0u) << where << ": " << text;
      // Allocations are checked by the buffer owner, every other call here.
      const char* file = c.kind == HOSTCUDA_CALL_MALLOC ? "device_buffer.h:" : "linsolve.cu:";
      EXPECT_NE(text.find(file), std::string::npos) << where << ": " << text;
      if (c.kind == HOSTCUDA_CALL_CUDSS_EXECUTE) {
        EXPECT_EQ(text.substr(text.size() - 3), ": 5") << text;
      }
    }
    hostcuda_reset_faults();
    (void)cudaGetLastError();
    expect_nothing_left("after " + where);
    // The next call works normally.
    sparse_cholesky_solve_host(s.values.data(), s.colind.data(), s.rowptr.data(), rhs.data(), x.data(), 30, s.nnz());
    EXPECT_LT(max_relative_error(x, reference), 1e-12) << "after " << where;
  }
}

TEST_F(Linsolve, RefusedDescriptorRaisesDeviceErrorAndReleasesTheSolver) {
  // A negative nnz keeps its sign on its way to cuDSS, which refuses it
  // (CUDSS_STATUS_INVALID_VALUE): the error leaves set_A, and the local
  // solver is released on the way out.
  const System s = random_spd(4, 0.5, 3);
  const DeviceSystem d(s);
  DeviceBuffer<double> b(4), x(4);
  try {
    sparse_cholesky_solve(d.values.data(), d.colind.data(), d.rowptr.data(), b.data(), x.data(), 4, -1);
    ADD_FAILURE() << "no error";
  } catch (const DeviceError& e) {
    const std::string text = e.what();
    EXPECT_EQ(text.rfind("cuDSS Error at ", 0), 0u) << text;
    EXPECT_EQ(text.substr(text.size() - 3), ": 3") << text;
  }
}

}  // namespace

}  // namespace quelm
