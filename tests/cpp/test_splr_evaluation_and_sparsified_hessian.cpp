// The SPLR evaluation and the sparsified Hessian against plain host
// references: sums in long double, the kept entries chosen by a full sort,
// the CSR matrix assembled from a map of its lower triangle.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <numeric>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "device_test_support.h"
#include "sinkhorn_splr_kernel.h"
#include "splr/sinkhorn_splr_kernel_threshold.h"

namespace quelm {

namespace {

using test_support::HostLayerTest;
using test_support::to_device;
using test_support::to_host;

bool same_bits(double x, double y) { return std::memcmp(&x, &y, sizeof x) == 0; }

struct Problem {
  int n = 0, m = 0;
  double reg = 0.1;
  std::vector<double> M, ab, x;  // cost, [a; b], [alpha; beta]
  int hsize() const { return n + m - 1; }
  int te() const { return n * (m - 1); }
};

// Random costs in [0, 1), positive weights and duals of the size of reg, so
// that the plan entries spread over a few orders of magnitude.
Problem random_problem(int n, int m, unsigned seed, double reg = 0.1) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  Problem p;
  p.n = n;
  p.m = m;
  p.reg = reg;
  p.M.resize(static_cast<std::size_t>(n) * m);
  for (double& c : p.M) c = unit(rng);
  p.ab.resize(n + m);
  for (double& w : p.ab) w = 0.5 + unit(rng);
  p.x.resize(n + m);
  for (double& v : p.x) v = reg * (unit(rng) - 0.5);
  return p;
}

double plan(const Problem& p, const std::vector<double>& x, int i, int j) {
  return std::exp(((x[i] + x[p.n + j]) - p.M[static_cast<std::size_t>(i) * p.m + j]) / p.reg);
}

struct Evaluation {
  std::vector<double> rows, cols, grad;
  double objfn = 0.0, gnorm = 0.0;
};

Evaluation reference_evaluation(const Problem& p, const std::vector<double>& x) {
  std::vector<long double> rows(p.n, 0.0L), cols(p.m, 0.0L);
  for (int i = 0; i < p.n; ++i) {
    for (int j = 0; j < p.m; ++j) {
      const double t = plan(p, x, i, j);
      rows[i] += t;
      cols[j] += t;
    }
  }
  Evaluation e;
  e.rows.assign(rows.begin(), rows.end());
  e.cols.assign(cols.begin(), cols.end());
  long double mass = 0.0L, dot = 0.0L, squares = 0.0L;
  for (int i = 0; i < p.n; ++i) mass += rows[i];
  for (int k = 0; k < p.n + p.m; ++k) dot += static_cast<long double>(p.ab[k]) * x[k];
  for (int k = 0; k < p.hsize(); ++k) {
    const long double s = k < p.n ? rows[k] : cols[k - p.n];
    e.grad.push_back(static_cast<double>(s - p.ab[k]));
    squares += (s - p.ab[k]) * (s - p.ab[k]);
  }
  e.objfn = static_cast<double>(p.reg * mass - dot);
  e.gnorm = static_cast<double>(std::sqrt(squares));
  return e;
}

// Everything one evaluation and one Hessian need on the device.
struct DeviceProblem {
  explicit DeviceProblem(const Problem& p)
      : n(p.n),
        m(p.m),
        hsize(p.hsize()),
        te(p.te()),
        x(to_device(p.x)),
        M(to_device(p.M)),
        ab(to_device(p.ab)),
        Tdata(to_device(std::vector<double>(p.n + p.m + p.te(), -3.0))),
        Tflatind(to_device(std::vector<HessianKey>(p.te(), -5))),
        grad(to_device(std::vector<double>(p.hsize(), -1.0))),
        val(p.te() + p.hsize()),
        Hflatind(p.te() + p.hsize()),
        colind(p.te() + p.hsize()),
        rowptr(p.hsize() + 1),
        rowcounts(p.hsize()),
        partials(512) {}

  void set_x(const std::vector<double>& host) {
    CUDA_CHECK(cudaMemcpy(x.data(), host.data(), host.size() * sizeof(double), cudaMemcpyHostToDevice));
  }
  void evaluate(double reg, bool store_T, bool compute_gnorm, double& objfn, double& gnorm) {
    launch_T_objfn_grad(x.data(), M.data(), ab.data(), reg, n, m, store_T, compute_gnorm, grad.data(), objfn, gnorm,
                        Tdata.data(), Tflatind.data(), partials.host_data(), cudaStreamPerThread);
  }
  void sphess(double reg, double shift, int K, bool reuse) {
    launch_sphess(x.data(), M.data(), Tdata.data(), Tflatind.data(), reg, shift, n, m, K, val.data(), Hflatind.data(),
                  colind.data(), rowptr.data(), rowcounts.data(), reuse, cudaStreamPerThread);
    CUDA_CHECK(cudaStreamSynchronize(cudaStreamPerThread));
  }
  std::vector<double> rows() const { return to_host(Tdata.data(), n); }
  std::vector<double> cols() const { return to_host(Tdata.data() + n, m); }
  std::vector<double> tvalues() const { return to_host(Tdata.data() + n + m, te); }
  std::vector<HessianKey> tflatind() const { return to_host(Tflatind.data(), te); }
  std::vector<double> gradient() const { return to_host(grad.data(), hsize); }

  int n, m, hsize, te;
  DeviceBuffer<double> x, M, ab, Tdata;
  DeviceBuffer<HessianKey> Tflatind;
  DeviceBuffer<double> grad, val;
  DeviceBuffer<HessianKey> Hflatind;
  DeviceBuffer<int> colind, rowptr, rowcounts;
  MappedHostBuffer<double> partials;
};

struct Csr {
  std::vector<int> rowptr, colind;
  std::vector<double> val;
};

Csr device_csr(const DeviceProblem& d, int nnz) {
  return Csr{to_host(d.rowptr.data(), d.hsize + 1), to_host(d.colind.data(), nnz), to_host(d.val.data(), nnz)};
}

// The sparsified Hessian from the definition: the K largest T_ij (j < m - 1;
// ties to the lower position i (m - 1) + j) below the diagonal, the sums plus
// shift on it, assembled row by row from a map keyed by (row, column).
Csr reference_csr(const Problem& p, const std::vector<double>& rows, const std::vector<double>& cols,
                  const std::vector<double>& T, int K, double shift) {
  const int k_actual = std::min(p.te(), std::max(K, 1));
  std::vector<int> order(p.te());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return T[a] > T[b]; });
  std::map<std::pair<int, int>, double> lower;
  for (int t = 0; t < k_actual; ++t) {
    const int i = order[t] / (p.m - 1), j = order[t] % (p.m - 1);
    lower[{p.n + j, i}] = T[order[t]];
  }
  for (int k = 0; k < p.hsize(); ++k) lower[{k, k}] = (k < p.n ? rows[k] : cols[k - p.n]) + shift;
  Csr csr;
  csr.rowptr.assign(p.hsize() + 1, 0);
  for (const auto& [rc, v] : lower) {
    ++csr.rowptr[rc.first + 1];
    csr.colind.push_back(rc.second);
    csr.val.push_back(v);
  }
  std::partial_sum(csr.rowptr.begin(), csr.rowptr.end(), csr.rowptr.begin());
  return csr;
}

void expect_near_rel(const std::vector<double>& got, const std::vector<double>& want, double rel, const char* what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t k = 0; k < got.size(); ++k) {
    EXPECT_NEAR(got[k], want[k], rel * std::max(1.0, std::abs(want[k]))) << what << "[" << k << "]";
  }
}

// ---------------------------------------------------------------------------
// Evaluation
// ---------------------------------------------------------------------------

struct Shape {
  int n, m;
};

class Evaluate : public HostLayerTest, public ::testing::WithParamInterface<Shape> {};

// 150 x 10241 has more column blocks than the block budget (one block row,
// three row batches per warp); 300 x 70 many row blocks; m = 1 stores nothing.
INSTANTIATE_TEST_SUITE_P(Shapes, Evaluate,
                         ::testing::Values(Shape{1, 1}, Shape{2, 3}, Shape{5, 1}, Shape{1, 40}, Shape{37, 53},
                                           Shape{300, 70}, Shape{150, 10241}),
                         [](const auto& info) {
                           return std::to_string(info.param.n) + "x" + std::to_string(info.param.m);
                         });

TEST_P(Evaluate, MatchesReference) {
  const auto [n, m] = GetParam();
  const Problem p = random_problem(n, m, 100 + n + m);
  const Evaluation want = reference_evaluation(p, p.x);
  DeviceProblem d(p);
  double objfn = 0.0, gnorm = 0.0;
  d.evaluate(p.reg, true, true, objfn, gnorm);

  expect_near_rel(d.rows(), want.rows, 1e-13, "Trowsums");
  expect_near_rel(d.cols(), want.cols, 1e-13, "Tcolsums");
  expect_near_rel(d.gradient(), want.grad, 1e-13, "grad");
  EXPECT_NEAR(objfn, want.objfn, 1e-12 * std::max(1.0, std::abs(want.objfn)));
  EXPECT_NEAR(gnorm, want.gnorm, 1e-12 * std::max(1.0, want.gnorm));
  const std::vector<double> rows = d.rows(), cols = d.cols();
  EXPECT_NEAR(std::accumulate(rows.begin(), rows.end(), 0.0), std::accumulate(cols.begin(), cols.end(), 0.0),
              1e-12 * std::accumulate(rows.begin(), rows.end(), 0.0));

  // Stored entries: position i (m - 1) + j, key (n + j) Hsize + i.
  const std::vector<double> tvalues = d.tvalues();
  const std::vector<HessianKey> tflatind = d.tflatind();
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j + 1 < m; ++j) {
      const int pos = i * (m - 1) + j;
      ASSERT_TRUE(same_bits(tvalues[pos], plan(p, p.x, i, j))) << i << "," << j;
      ASSERT_EQ(tflatind[pos], (n + j) * p.hsize() + i) << i << "," << j;
    }
  }
}

TEST_F(HostLayerTest, ExampleFlatIndices) {
  const Problem p = random_problem(2, 3, 1);
  DeviceProblem d(p);
  double objfn = 0.0, gnorm = 0.0;
  d.evaluate(p.reg, true, true, objfn, gnorm);
  EXPECT_EQ(d.tflatind(), (std::vector<HessianKey>{8, 12, 9, 13}));
}

// n + m = 65536 is covered by 256 blocks of one entry per thread; 65537 by
// 256 blocks and the grid-stride loop.
TEST_F(HostLayerTest, ObjectiveAcrossTheBlockLimit) {
  for (const Shape shape : {Shape{65535, 1}, Shape{65536, 1}, Shape{65534, 3}}) {
    const Problem p = random_problem(shape.n, shape.m, 7);
    const Evaluation want = reference_evaluation(p, p.x);
    DeviceProblem d(p);
    double objfn = 0.0, gnorm = 0.0;
    d.evaluate(p.reg, false, true, objfn, gnorm);
    SCOPED_TRACE(std::to_string(shape.n) + " x " + std::to_string(shape.m));
    expect_near_rel(d.gradient(), want.grad, 1e-13, "grad");
    EXPECT_NEAR(objfn, want.objfn, 1e-12 * std::abs(want.objfn));
    EXPECT_NEAR(gnorm, want.gnorm, 1e-12 * want.gnorm);
  }
}

TEST_F(HostLayerTest, FlagsLeaveTheirOutputsAlone) {
  const Problem p = random_problem(9, 14, 3);
  DeviceProblem d(p);
  double* slots = d.partials.host_data();
  std::fill(slots, slots + 512, 42.0);
  double objfn = 0.0, gnorm = -1.0;
  d.evaluate(p.reg, false, false, objfn, gnorm);
  EXPECT_EQ(gnorm, -1.0);
  for (int s = 256; s < 512; ++s) ASSERT_EQ(slots[s], 42.0) << "slot " << s;
  for (double t : d.tvalues()) ASSERT_EQ(t, -3.0);
  for (HessianKey f : d.tflatind()) ASSERT_EQ(f, -5);
  // The sums and the objective were computed all the same.
  const Evaluation want = reference_evaluation(p, p.x);
  expect_near_rel(d.rows(), want.rows, 1e-13, "Trowsums");
  EXPECT_NEAR(objfn, want.objfn, 1e-12 * std::max(1.0, std::abs(want.objfn)));
}

// A missing barrier shows as a thread order that changes the results.
TEST_F(HostLayerTest, EvaluationIndependentOfThreadOrder) {
  const Problem p = random_problem(45, 70, 5);
  DeviceProblem d(p);
  double objfn0 = 0.0, gnorm0 = 0.0;
  d.evaluate(p.reg, true, true, objfn0, gnorm0);
  const std::vector<double> rows0 = d.rows(), cols0 = d.cols(), tvalues0 = d.tvalues();
  for (int order : {1, 2}) {
    hostcuda_set_thread_order(order, 17);
    double objfn = 0.0, gnorm = 0.0;
    d.evaluate(p.reg, true, true, objfn, gnorm);
    expect_near_rel(d.rows(), rows0, 1e-14, "Trowsums");
    expect_near_rel(d.cols(), cols0, 1e-14, "Tcolsums");
    EXPECT_EQ(d.tvalues(), tvalues0);
    EXPECT_NEAR(objfn, objfn0, 1e-13 * std::abs(objfn0));
  }
}

TEST_F(HostLayerTest, OverflowAndUnderflowFlowIntoTheSums) {
  Problem p = random_problem(3, 4, 9, 1e-3);
  p.x[0] = 2.0;    // row 0: exponents near 1000 overflow to +inf
  p.x[1] = -10.0;  // row 1: underflows to 0
  const Evaluation want = reference_evaluation(p, p.x);
  DeviceProblem d(p);
  double objfn = 0.0, gnorm = 0.0;
  d.evaluate(p.reg, true, true, objfn, gnorm);
  const std::vector<double> rows = d.rows();
  EXPECT_EQ(rows[0], std::numeric_limits<double>::infinity());
  EXPECT_EQ(rows[1], 0.0);
  EXPECT_EQ(rows[2], want.rows[2]);
  EXPECT_EQ(objfn, std::numeric_limits<double>::infinity());
}

TEST_F(HostLayerTest, ShiftGamma) {
  const Problem p = random_problem(20, 31, 11);
  DeviceProblem d(p);
  double objfn0 = 0.0, gnorm0 = 0.0;
  d.evaluate(p.reg, false, true, objfn0, gnorm0);
  const std::vector<double> rows0 = d.rows(), cols0 = d.cols(), grad0 = d.gradient();

  shift_gamma(d.x.data(), p.n, p.m, cudaStreamPerThread);
  const std::vector<double> shifted = to_host(d.x.data(), p.n + p.m);
  const double c = p.x.back();
  for (int k = 0; k + 1 < p.n + p.m; ++k) ASSERT_EQ(shifted[k], k < p.n ? p.x[k] + c : p.x[k] - c) << k;
  EXPECT_TRUE(same_bits(shifted.back(), 0.0));
  double objfn = 0.0, gnorm = 0.0;
  d.evaluate(p.reg, false, true, objfn, gnorm);
  expect_near_rel(d.rows(), rows0, 1e-13, "Trowsums");
  expect_near_rel(d.cols(), cols0, 1e-13, "Tcolsums");
  expect_near_rel(d.gradient(), grad0, 1e-13, "grad");

  // With its last entry already 0 the vector stays as it is.
  shift_gamma(d.x.data(), p.n, p.m, cudaStreamPerThread);
  EXPECT_EQ(to_host(d.x.data(), p.n + p.m), shifted);

  // A single entry is only zeroed; no entries, nothing happens.
  DeviceBuffer<double> one = to_device(std::vector<double>{-2.5});
  shift_gamma(one.data(), 1, 0, cudaStreamPerThread);
  EXPECT_TRUE(same_bits(to_host(one.data(), 1)[0], 0.0));
  shift_gamma(nullptr, 0, 0, cudaStreamPerThread);
  CUDA_CHECK(cudaStreamSynchronize(cudaStreamPerThread));
}

// ---------------------------------------------------------------------------
// Sparsified Hessian
// ---------------------------------------------------------------------------

TEST_F(HostLayerTest, CsrExample) {
  // alpha = beta = 0 and reg = 1: T = exp(-M), with T_01 and T_10 the two
  // largest entries of the first m - 1 columns.
  Problem p;
  p.n = 2;
  p.m = 3;
  p.reg = 1.0;
  p.M = {3.0, 1.0, 0.5, 2.0, 4.0, 0.7};
  p.ab = {0.5, 0.5, 0.3, 0.3, 0.4};
  p.x.assign(5, 0.0);
  DeviceProblem d(p);
  double objfn = 0.0, gnorm = 0.0;
  d.evaluate(p.reg, true, true, objfn, gnorm);
  const double shift = 0.25;
  d.sphess(p.reg, shift, 2, false);
  const Csr csr = device_csr(d, 6);
  EXPECT_EQ(csr.rowptr, (std::vector<int>{0, 1, 2, 4, 6}));
  EXPECT_EQ(csr.colind, (std::vector<int>{0, 1, 1, 2, 0, 3}));
  const std::vector<double> rows = d.rows(), cols = d.cols();
  EXPECT_EQ(csr.val, (std::vector<double>{rows[0] + shift, rows[1] + shift, std::exp(-2.0), cols[0] + shift,
                                          std::exp(-1.0), cols[1] + shift}));
}

struct HessianCase {
  int n, m, K;
};

class Rebuild : public HostLayerTest, public ::testing::WithParamInterface<HessianCase> {};

// K <= 0 keeps one entry; K >= Te keeps them all; m = 1 leaves the diagonal.
INSTANTIATE_TEST_SUITE_P(Cases, Rebuild,
                         ::testing::Values(HessianCase{7, 9, 5}, HessianCase{7, 9, 0}, HessianCase{7, 9, -3},
                                           HessianCase{7, 9, 56}, HessianCase{7, 9, 1000}, HessianCase{6, 1, 4},
                                           HessianCase{1, 1, 3}, HessianCase{1, 6, 2}, HessianCase{40, 61, 300},
                                           HessianCase{250, 180, 447}),
                         [](const auto& info) {
                           const auto& c = info.param;
                           return std::to_string(c.n) + "x" + std::to_string(c.m) + "_K" +
                                  (c.K < 0 ? "minus" + std::to_string(-c.K) : std::to_string(c.K));
                         });

TEST_P(Rebuild, MatchesReference) {
  const auto [n, m, K] = GetParam();
  const Problem p = random_problem(n, m, 1000 + n * m);
  DeviceProblem d(p);
  double objfn = 0.0, gnorm = 0.0;
  d.evaluate(p.reg, true, true, objfn, gnorm);
  const std::vector<double> rows = d.rows(), cols = d.cols(), tvalues = d.tvalues();
  const double shift = 1e-3;
  d.sphess(p.reg, shift, K, false);

  const int k_actual = sparsified_offdiagonal_count(K, n, m);
  EXPECT_EQ(k_actual, std::min(p.te(), std::max(K, 1)));
  const Csr want = reference_csr(p, rows, cols, tvalues, K, shift);
  const Csr got = device_csr(d, k_actual + p.hsize());
  EXPECT_EQ(got.rowptr, want.rowptr);
  EXPECT_EQ(got.colind, want.colind);
  EXPECT_EQ(got.val, want.val);
  // Rows below n hold only their diagonal.
  for (int r = 0; r < n; ++r) EXPECT_EQ(got.rowptr[r + 1] - got.rowptr[r], 1) << "row " << r;
  // Hflatind agrees with the CSR arrays and increases strictly.
  const std::vector<HessianKey> flat = to_host(d.Hflatind.data(), k_actual + p.hsize());
  for (int r = 0; r < p.hsize(); ++r) {
    for (int t = got.rowptr[r]; t < got.rowptr[r + 1]; ++t) ASSERT_EQ(flat[t], r * p.hsize() + got.colind[t]);
  }
  EXPECT_TRUE(std::adjacent_find(flat.begin(), flat.end(), std::greater_equal<HessianKey>()) == flat.end());

  if (K >= p.te()) {
    // Everything kept: the full lower triangle of reg times the Hessian of
    // f (restricted to the reduced variable) plus shift on the diagonal.
    for (int i = 0; i < n; ++i) {
      for (int j = 0; j + 1 < m; ++j) {
        const int r = n + j;
        const auto first = got.colind.begin() + got.rowptr[r], last = got.colind.begin() + got.rowptr[r + 1];
        const auto at = std::find(first, last, i);
        ASSERT_NE(at, last) << i << "," << j;
        EXPECT_EQ(got.val[at - got.colind.begin()], plan(p, p.x, i, j));
      }
    }
  }
}

TEST_F(HostLayerTest, TiesKeepTheLowestPositions) {
  // alpha = beta = 0 and constant costs: every T_ij is the same.
  Problem p = random_problem(4, 5, 2);
  std::fill(p.M.begin(), p.M.end(), 0.5);
  std::fill(p.x.begin(), p.x.end(), 0.0);
  DeviceProblem d(p);
  double objfn = 0.0, gnorm = 0.0;
  d.evaluate(p.reg, true, true, objfn, gnorm);
  d.sphess(p.reg, 0.0, 6, false);
  const Csr first = device_csr(d, 6 + p.hsize());
  // Positions 0..5: (0, 0..3), (1, 0), (1, 1); so columns 0 and 1 of T keep
  // rows 0 and 1, columns 2 and 3 row 0.
  const std::vector<int> want_rowptr = {0, 1, 2, 3, 4, 7, 10, 12, 14};
  const std::vector<int> want_colind = {0, 1, 2, 3, 0, 1, 4, 0, 1, 5, 0, 6, 0, 7};
  EXPECT_EQ(first.rowptr, want_rowptr);
  EXPECT_EQ(first.colind, want_colind);
  // The same pattern every run.
  d.evaluate(p.reg, true, true, objfn, gnorm);
  d.sphess(p.reg, 0.0, 6, false);
  EXPECT_EQ(device_csr(d, 6 + p.hsize()).colind, want_colind);
}

TEST_F(HostLayerTest, ReuseReproducesTheRebuildAndKeepsThePattern) {
  const Problem p = random_problem(30, 45, 21);
  const int K = 60;
  const double shift = 0.01;
  const int nnz = K + p.hsize();
  DeviceProblem d(p);
  double objfn = 0.0, gnorm = 0.0;
  d.evaluate(p.reg, true, true, objfn, gnorm);
  d.sphess(p.reg, shift, K, false);
  const Csr rebuilt = device_csr(d, nnz);

  // Same dual vector, same sums: every value bit for bit.
  d.sphess(p.reg, shift, K, true);
  const Csr reused = device_csr(d, nnz);
  EXPECT_EQ(reused.rowptr, rebuilt.rowptr);
  EXPECT_EQ(reused.colind, rebuilt.colind);
  for (int t = 0; t < nnz; ++t) ASSERT_TRUE(same_bits(reused.val[t], rebuilt.val[t])) << "entry " << t;

  // A new dual vector: the pattern stays, the values are those of the new
  // plan, bit for bit the entries the evaluation computes there.
  std::vector<double> x1 = p.x;
  for (std::size_t k = 0; k < x1.size(); ++k) x1[k] += 0.02 * std::sin(static_cast<double>(k));
  d.set_x(x1);
  d.evaluate(p.reg, true, true, objfn, gnorm);
  const std::vector<double> rows1 = d.rows(), cols1 = d.cols(), tvalues1 = d.tvalues();
  d.sphess(p.reg, shift, K, true);
  const Csr moved = device_csr(d, nnz);
  EXPECT_EQ(moved.rowptr, rebuilt.rowptr);
  EXPECT_EQ(moved.colind, rebuilt.colind);
  int changed = 0;
  for (int r = 0; r < p.hsize(); ++r) {
    for (int t = moved.rowptr[r]; t < moved.rowptr[r + 1]; ++t) {
      const int c = moved.colind[t];
      double want = 0.0;
      if (c == r) {
        want = (r < p.n ? rows1[r] : cols1[r - p.n]) + shift;
      } else {
        want = tvalues1[c * (p.m - 1) + (r - p.n)];
      }
      ASSERT_TRUE(same_bits(moved.val[t], want)) << "row " << r << ", column " << c;
      changed += moved.val[t] != rebuilt.val[t];
    }
  }
  EXPECT_EQ(changed, nnz);
}

// The scaled threshold against a plain selection over the stored plan:
// entry (i, j) is kept when T_ij >= theta sqrt(rows_i cols_j). 300 x 401
// stores 120000 entries over some sixty blocks; each theta lies midway
// between two scaled values, so rounding cannot move an entry across it.
TEST_F(HostLayerTest, ThresholdSelectionMatchesReference) {
  const Problem p = random_problem(300, 401, 23);
  DeviceProblem d(p);
  double objfn = 0.0, gnorm = 0.0;
  d.evaluate(p.reg, true, true, objfn, gnorm);
  const std::vector<double> rows = d.rows(), cols = d.cols(), tvalues = d.tvalues();
  const std::vector<HessianKey> tflatind = d.tflatind();
  const int columns = p.m - 1;
  std::vector<double> scaled(p.te());
  for (int t = 0; t < p.te(); ++t) scaled[t] = tvalues[t] / std::sqrt(rows[t / columns] * cols[t % columns]);
  std::vector<double> sorted = scaled;
  std::sort(sorted.begin(), sorted.end());
  const double shift = 0.125;
  MappedHostBuffer<unsigned long long> counter(1);
  const double sentinel = -7.0;

  // Kept fractions: nearly all, half, a few, none.
  for (const double fraction : {0.97, 0.5, 0.01, 0.0}) {
    SCOPED_TRACE("fraction " + std::to_string(fraction));
    const std::size_t cut = static_cast<std::size_t>((1.0 - fraction) * p.te());
    const double theta = cut >= sorted.size() ? 2.0 * sorted.back() : 0.5 * (sorted[cut - 1] + sorted[cut]);
    // The reference: kept (key, value) pairs, then the diagonal, by key.
    std::map<HessianKey, double> want;
    for (int t = 0; t < p.te(); ++t) {
      if (tvalues[t] > 0.0 && tvalues[t] >= theta * std::sqrt(rows[t / columns] * cols[t % columns])) {
        want[tflatind[t]] = tvalues[t];
      }
    }
    const int kept = static_cast<int>(want.size());
    std::map<HessianKey, double> want_offdiagonal = want;
    for (int k = 0; k < p.hsize(); ++k) want[k * p.hsize() + k] = (k < p.n ? rows[k] : cols[k - p.n]) + shift;

    // Enough room: the whole matrix, sorted by key.
    ASSERT_EQ(
        launch_threshold_sparsification(d.Tdata.data(), d.Tflatind.data(), p.n, p.m, theta, shift, p.te(), d.val.data(),
                                        d.Hflatind.data(), counter.host_data(), cudaStreamPerThread),
        kept);
    const std::vector<HessianKey> keys = to_host(d.Hflatind.data(), kept + p.hsize());
    const std::vector<double> values = to_host(d.val.data(), kept + p.hsize());
    std::size_t t = 0;
    for (const auto& [key, value] : want) {
      ASSERT_EQ(keys[t], key) << "slot " << t;
      ASSERT_TRUE(same_bits(values[t], value)) << "slot " << t;
      ++t;
    }
    if (kept < 2) continue;

    // Room for fewer than are kept: the full count, and the slots below the
    // capacity filled with distinct kept entries, none beyond it.
    const int capacity = kept / 2;
    CUDA_CHECK(cudaMemcpy(d.val.data(), std::vector<double>(p.te() + p.hsize(), sentinel).data(),
                          (p.te() + p.hsize()) * sizeof(double), cudaMemcpyHostToDevice));
    ASSERT_EQ(
        launch_threshold_sparsification(d.Tdata.data(), d.Tflatind.data(), p.n, p.m, theta, shift, capacity,
                                        d.val.data(), d.Hflatind.data(), counter.host_data(), cudaStreamPerThread),
        kept);
    const std::vector<HessianKey> partial_keys = to_host(d.Hflatind.data(), capacity);
    const std::vector<double> partial_values = to_host(d.val.data(), p.te() + p.hsize());
    std::set<HessianKey> seen;
    for (int s = 0; s < capacity; ++s) {
      const auto at = want_offdiagonal.find(partial_keys[s]);
      ASSERT_TRUE(at != want_offdiagonal.end()) << "slot " << s;
      ASSERT_TRUE(same_bits(partial_values[s], at->second)) << "slot " << s;
      ASSERT_TRUE(seen.insert(partial_keys[s]).second) << "slot " << s;
    }
    for (std::size_t s = capacity; s < partial_values.size(); ++s) ASSERT_EQ(partial_values[s], sentinel) << s;

    // The kernel alone on a grid of three blocks, each taking slots over
    // many passes, in every thread order: the count, and slots 0 to count - 1
    // holding the kept entries once each.
    if (fraction != 0.5) continue;
    DeviceBuffer<unsigned long long> device_count(1);
    for (const int order : {0, 1, 2}) {
      SCOPED_TRACE("thread order " + std::to_string(order));
      hostcuda_set_thread_order(order, 29);
      CUDA_CHECK(cudaMemset(device_count.data(), 0, sizeof(unsigned long long)));
      CUDA_CHECK(cudaMemset(d.Hflatind.data(), 0xff, (p.te() + p.hsize()) * sizeof(HessianKey)));
      launch(threshold_select_kernel, dim3(3), dim3(256), 0, cudaStreamPerThread, d.Tdata.data() + p.n + p.m,
             d.Tflatind.data(), d.Tdata.data(), d.Tdata.data() + p.n, theta, p.n, p.m, p.te(), d.val.data(),
             d.Hflatind.data(), device_count.data());
      CUDA_CHECK(cudaStreamSynchronize(cudaStreamPerThread));
      ASSERT_EQ(to_host(device_count)[0], static_cast<unsigned long long>(kept));
      const std::vector<HessianKey> slot_keys = to_host(d.Hflatind.data(), p.te());
      const std::vector<double> slot_values = to_host(d.val.data(), kept);
      std::map<HessianKey, double> got;
      for (int s = 0; s < kept; ++s) got[slot_keys[s]] = slot_values[s];
      EXPECT_EQ(got, want_offdiagonal);
      for (int s = kept; s < p.te(); ++s) ASSERT_EQ(slot_keys[s], -1) << "slot " << s;
    }
  }
}

// ---------------------------------------------------------------------------
// Host-array wrapper
// ---------------------------------------------------------------------------

struct HostResult {
  std::vector<double> rows, cols, grad, tvalues, val;
  std::vector<HessianKey> tflatind;
  std::vector<int> rowptr, colind;
  double objfn = 0.0, gnorm = 0.0;
};

HostResult run_host_wrapper(const Problem& p, int K, double shift, int nrun) {
  const int k_actual = sparsified_offdiagonal_count(K, p.n, p.m);
  const int nnz = k_actual + p.hsize();
  HostResult r;
  r.rows.resize(p.n);
  r.cols.resize(p.m);
  r.grad.resize(p.hsize());
  r.tvalues.resize(p.te());
  r.tflatind.resize(p.te());
  r.val.resize(nnz);
  r.rowptr.resize(p.hsize() + 1);
  r.colind.resize(nnz);
  T_computation_sparsify_host(nrun, p.x.data(), p.x.data() + p.n, p.M.data(), p.ab.data(), p.ab.data() + p.n, p.reg,
                              shift, p.n, p.m, k_actual, r.rows.data(), r.cols.data(), &r.objfn, r.grad.data(),
                              &r.gnorm, r.tvalues.data(), r.tflatind.data(), r.val.data(), r.rowptr.data(),
                              r.colind.data());
  return r;
}

TEST_F(HostLayerTest, HostWrapperRepeatsGiveTheSameMatrix) {
  const Problem p = random_problem(25, 33, 31);
  const HostResult once = run_host_wrapper(p, 40, 0.5, 1);
  const HostResult thrice = run_host_wrapper(p, 40, 0.5, 3);
  EXPECT_EQ(thrice.rowptr, once.rowptr);
  EXPECT_EQ(thrice.colind, once.colind);
  EXPECT_EQ(thrice.tvalues, once.tvalues);
  EXPECT_EQ(thrice.tflatind, once.tflatind);
  for (int r = p.n; r < p.hsize(); ++r) {
    for (int t = once.rowptr[r]; t + 1 < once.rowptr[r + 1]; ++t) EXPECT_EQ(thrice.val[t], once.val[t]);
  }
  expect_near_rel(thrice.val, once.val, 1e-14, "val");
  const Evaluation want = reference_evaluation(p, p.x);
  EXPECT_NEAR(thrice.objfn, want.objfn, 1e-12 * std::abs(want.objfn));
  EXPECT_NEAR(thrice.gnorm, want.gnorm, 1e-12 * want.gnorm);
}

TEST_F(HostLayerTest, SizeChecksComeBeforeAnyDeviceWork) {
  struct Bad {
    std::int64_t n, m;
    int nrun;
    const char* message;
  };
  const Bad cases[] = {
      {0, 4, 1, "Empty problem: M is [0 x 4]"},
      {4, 0, 1, "Empty problem: M is [4 x 0]"},
      {std::int64_t{1} << 30, std::int64_t{1} << 30, 1, "M is [1073741824 x 1073741824], n + m must be below 2^31"},
      {3, 4, 0, "nrun must be at least 1 (got 0)"},
      {3, 4, -2, "nrun must be at least 1 (got -2)"},
  };
  for (const Bad& bad : cases) {
    try {
      check_sparsify_problem(bad.n, bad.m, bad.nrun);
      ADD_FAILURE() << "no error for n = " << bad.n << ", m = " << bad.m << ", nrun = " << bad.nrun;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(bad.message), std::string::npos) << e.what();
    }
  }
  // Past the former 32-bit limits of n m and of the Hessian keys.
  EXPECT_NO_THROW(check_sparsify_problem(46341, 1, 1));
  EXPECT_NO_THROW(check_sparsify_problem(65536, 32768, 1));

  // The wrapper refuses before it allocates or launches anything.
  const Problem p = random_problem(3, 4, 1);
  const std::size_t live = test_support::live_allocations();
  const long long launches = hostcuda_total_launches();
  // An armed allocation fault would turn any allocation into DeviceError.
  hostcuda_fail_nth_call(HOSTCUDA_CALL_MALLOC, 1, cudaErrorMemoryAllocation);
  try {
    run_host_wrapper(p, 2, 0.0, 0);
    ADD_FAILURE() << "nrun = 0 accepted";
  } catch (const DeviceError& e) {
    ADD_FAILURE() << "device work before the nrun check: " << e.what();
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("nrun must be at least 1"), std::string::npos) << e.what();
  }
  EXPECT_EQ(test_support::live_allocations(), live);
  EXPECT_EQ(hostcuda_total_launches(), launches);
}

// Any failing device call of the wrapper raises DeviceError and releases
// every buffer; the next call works.
TEST_F(HostLayerTest, HostWrapperReleasesEverythingOnDeviceErrors) {
  const Problem p = random_problem(6, 8, 41);
  const HostResult good = run_host_wrapper(p, 5, 0.1, 1);
  const std::size_t live = test_support::live_allocations();
  struct Fault {
    int kind;
    long long nth;
  };
  const Fault faults[] = {{HOSTCUDA_CALL_MALLOC, 1},     {HOSTCUDA_CALL_MALLOC, 11}, {HOSTCUDA_CALL_HOST_ALLOC, 1},
                          {HOSTCUDA_CALL_MEMCPY, 3},     {HOSTCUDA_CALL_MEMCPY, 9},  {HOSTCUDA_CALL_MEMSET, 1},
                          {HOSTCUDA_CALL_LAUNCH, 1},     {HOSTCUDA_CALL_LAUNCH, 3},  {HOSTCUDA_CALL_LAUNCH, 4},
                          {HOSTCUDA_CALL_SYNCHRONIZE, 2}};
  for (const Fault& f : faults) {
    hostcuda_fail_nth_call(f.kind, f.nth, f.kind == HOSTCUDA_CALL_MALLOC ? 2 : 999);
    EXPECT_THROW(run_host_wrapper(p, 5, 0.1, 1), DeviceError) << "kind " << f.kind << ", call " << f.nth;
    hostcuda_reset_faults();
    EXPECT_EQ(test_support::live_allocations(), live) << "kind " << f.kind << ", call " << f.nth;
  }
  const HostResult again = run_host_wrapper(p, 5, 0.1, 1);
  EXPECT_EQ(again.colind, good.colind);
  EXPECT_EQ(again.tvalues, good.tvalues);
}

// Past n m = 2^31 without materializing M: the refresh of a kept pattern
// reads only the costs of its entries, so M can be a reservation of
// untouched zero pages with a few costs written where 32-bit offsets
// i m + j would have wrapped, and the keys (n + j) Hsize + i pass 2^31 too.
TEST_F(HostLayerTest, KeptValuesPastTwoToTheThirtyOneEntries) {
  const int n = 65536;
  const int m = 32769;
  const std::int64_t hsize = n + m - 1;
  const std::size_t bytes = static_cast<std::size_t>(n) * m * sizeof(double);
  void* reserved = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(reserved, MAP_FAILED);
  double* M = static_cast<double*>(reserved);
  struct Entry {
    int i, j;
    double cost;
  };
  const Entry kept[] = {{n - 1, 7, 0.25}, {n - 2, m - 2, 0.5}, {n - 1, 30000, 0.125}};
  std::vector<HessianKey> keys;
  for (const Entry& e : kept) {
    const std::int64_t offset = static_cast<std::int64_t>(e.i) * m + e.j;
    ASSERT_GT(offset, std::int64_t{1} << 31);
    M[offset] = e.cost;
    keys.push_back((n + e.j) * hsize + e.i);
  }
  for (std::int64_t k = 0; k < hsize; ++k) keys.push_back(k * (hsize + 1));
  const double reg = 0.5;
  std::vector<double> x(static_cast<std::size_t>(n) + m);
  for (std::size_t k = 0; k < x.size(); ++k) x[k] = 1e-6 * static_cast<double>(k % 1000);
  const std::vector<double> sums(static_cast<std::size_t>(n) + m, 2.0);
  const DeviceBuffer<double> dx = to_device(x);
  const DeviceBuffer<double> dsums = to_device(sums);
  const DeviceBuffer<HessianKey> dkeys = to_device(keys);
  DeviceBuffer<double> val(keys.size());
  const int K = static_cast<int>(std::size(kept));
  launch_sphess(dx.data(), M, dsums.data(), nullptr, reg, 0.75, n, m, K, val.data(), dkeys.data(), nullptr, nullptr,
                nullptr, true, cudaStreamPerThread);
  CUDA_CHECK(cudaStreamSynchronize(cudaStreamPerThread));
  const std::vector<double> got = to_host(val);
  for (int t = 0; t < K; ++t) {
    const Entry& e = kept[t];
    EXPECT_EQ(got[t], std::exp(((x[e.i] + x[n + e.j]) - e.cost) / reg)) << "entry " << t;
  }
  for (std::size_t t = K; t < got.size(); ++t) ASSERT_EQ(got[t], 2.75) << "diagonal " << t - K;
  munmap(reserved, bytes);
}

}  // namespace

}  // namespace quelm
