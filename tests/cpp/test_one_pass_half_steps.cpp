// The one-pass half-steps against a log-sum-exp summed here in long double
// with the maximum taken first: wide and narrow lines, columns split into
// several row chunks, costs spread far beyond exp's range, a zero weight's
// -inf potential (a line of nothing but -inf entries gives +inf), and a NaN
// cost; and the same half-steps computing the costs of two point clouds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "device_test_support.h"
#include "sinkhorn/one_pass_half_steps.h"

namespace quelm {

namespace {

using test_support::HostLayerTest;
using test_support::to_device;
using test_support::to_host;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// reg * (log_w - logsumexp_k((u_k - cost(k)) / reg)) over a line.
template <class Cost>
double reference_half_step(int len, const std::vector<double>& u, Cost cost, double log_w, double reg) {
  long double mu = -INFINITY;
  for (int k = 0; k < len; ++k) {
    const long double x = (static_cast<long double>(u[k]) - cost(k)) / reg;
    if (std::isnan(x)) return kNaN;
    mu = std::max(mu, x);
  }
  long double sum = 0;
  for (int k = 0; k < len; ++k) {
    const long double x = (static_cast<long double>(u[k]) - cost(k)) / reg;
    if (x != -INFINITY) sum += std::exp(x - mu);
  }
  return static_cast<double>(reg * (log_w - (mu + std::log(sum))));
}

void expect_matches(const std::vector<double>& got, const std::vector<double>& want, const char* side) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t k = 0; k < want.size(); ++k) {
    if (std::isnan(want[k])) {
      EXPECT_TRUE(std::isnan(got[k])) << side << " " << k;
    } else if (std::isinf(want[k])) {
      EXPECT_EQ(got[k], want[k]) << side << " " << k;
    } else {
      EXPECT_NEAR(got[k], want[k], 1e-12 * (1.0 + std::fabs(want[k]))) << side << " " << k;
    }
  }
}

struct Shape {
  int n, m;
  double reg;
};

// n = 700 splits each column into several row chunks; m = 300 is wider than
// a block of the host build; 1 x 1 and a single column are the edges.
TEST_F(HostLayerTest, OnePassHalfStepsMatchTheTwoPassLogSumExp) {
  for (const Shape s : {Shape{700, 45, 1e-2}, Shape{33, 300, 1e-3}, Shape{1, 1, 0.5}, Shape{130, 1, 1e-4}}) {
    std::mt19937_64 rng(static_cast<unsigned>(s.n * 1000 + s.m));
    std::uniform_real_distribution<double> cost(0.0, 1.0), potential(-0.5, 0.5), weight(0.1, 1.0);
    std::vector<double> M(static_cast<std::size_t>(s.n) * s.m), alpha(s.n), beta(s.m), log_a(s.n), log_b(s.m);
    for (double& v : M) v = cost(rng);
    for (double& v : alpha) v = potential(rng);
    for (double& v : beta) v = potential(rng);
    for (double& v : log_a) v = std::log(weight(rng));
    for (double& v : log_b) v = std::log(weight(rng));
    // A zero weight's potential: its entries leave every sum.
    alpha[0] = -kInf;
    if (s.m > 1) beta[s.m - 1] = -kInf;

    const auto dM = to_device(M);
    const auto dalpha = to_device(alpha), dbeta = to_device(beta), dlog_a = to_device(log_a), dlog_b = to_device(log_b);
    auto out_alpha = to_device(std::vector<double>(s.n)), out_beta = to_device(std::vector<double>(s.m));
    const OnePassHalfSteps half_steps(s.n, s.m, cudaStreamPerThread);
    half_steps.alpha(DenseCosts{dM.data(), s.m}, dbeta.data(), dlog_a.data(), out_alpha.data(), s.reg);
    half_steps.beta(DenseCosts{dM.data(), s.m}, dalpha.data(), dlog_b.data(), out_beta.data(), s.reg);

    std::vector<double> want_alpha(s.n), want_beta(s.m);
    for (int i = 0; i < s.n; ++i) {
      want_alpha[i] = reference_half_step(
          s.m, beta, [&](int j) { return M[i * s.m + j]; }, log_a[i], s.reg);
    }
    for (int j = 0; j < s.m; ++j) {
      want_beta[j] = reference_half_step(
          s.n, alpha, [&](int i) { return M[i * s.m + j]; }, log_b[j], s.reg);
    }
    SCOPED_TRACE(testing::Message() << s.n << " x " << s.m);
    expect_matches(to_host(out_alpha), want_alpha, "alpha");
    expect_matches(to_host(out_beta), want_beta, "beta");
  }
}

// A NaN cost poisons its row and its column only; an entry whose exponent
// underflows to 0 next to the line's maximum changes nothing.
TEST_F(HostLayerTest, OnePassHalfStepsKeepANaNCostInItsLines) {
  const int n = 200, m = 70;
  const double reg = 1e-3;
  std::vector<double> M(static_cast<std::size_t>(n) * m, 0.5), alpha(n, 0.0), beta(m, 0.0), log_w(std::max(n, m), 0.0);
  M[150 * m + 20] = kNaN;
  M[10 * m + 5] = 0.0;  // exponent 500 above the rest of its row and column
  const auto dM = to_device(M), dalpha = to_device(alpha), dbeta = to_device(beta), dlog = to_device(log_w);
  auto out_alpha = to_device(std::vector<double>(n)), out_beta = to_device(std::vector<double>(m));
  const OnePassHalfSteps half_steps(n, m, cudaStreamPerThread);
  half_steps.alpha(DenseCosts{dM.data(), m}, dbeta.data(), dlog.data(), out_alpha.data(), reg);
  half_steps.beta(DenseCosts{dM.data(), m}, dalpha.data(), dlog.data(), out_beta.data(), reg);
  const std::vector<double> got_alpha = to_host(out_alpha), got_beta = to_host(out_beta);
  for (int i = 0; i < n; ++i) {
    if (i == 150) {
      EXPECT_TRUE(std::isnan(got_alpha[i]));
    } else {
      const double expected = i == 10 ? 0.0 : -reg * (std::log(static_cast<double>(m)) - 500.0);
      EXPECT_NEAR(got_alpha[i], expected, 1e-12) << "row " << i;
    }
  }
  for (int j = 0; j < m; ++j) {
    if (j == 20) {
      EXPECT_TRUE(std::isnan(got_beta[j]));
    } else {
      const double expected = j == 5 ? 0.0 : -reg * (std::log(static_cast<double>(n)) - 500.0);
      EXPECT_NEAR(got_beta[j], expected, 1e-12) << "column " << j;
    }
  }
}

// The launch geometry at the extreme shapes the size limits let through
// (n m and n + m below 2^31), worked out in 64-bit arithmetic and without a
// matrix: the row chunks partition the rows, none empty, by the kernel's own
// range function; the tiles cover the columns; every grid fits CUDA's limits;
// and no unsigned loop counter of the kernels wraps on its last step, which
// is at most the largest index plus the loop's stride.
TEST(OnePassGeometry, ExtremeShapesCoverEveryLineOnceWithoutWrapping) {
  constexpr std::int64_t kUnsignedEnd = std::int64_t{1} << 32;
  struct Extreme {
    int n, m;
  };
  const Extreme shapes[] = {{2147483548, 1}, {2147483646, 1}, {1, 2147483548}, {1, 2147483646}, {46341, 46340},
                            {46340, 46341},  {1073741823, 2}, {65, 1},         {64, 1},         {1, 1}};
  // The host build's floor, an 80-multiprocessor and a 132-multiprocessor
  // device.
  for (const unsigned budget : {320u, 2560u, 4224u}) {
    for (const Extreme shape : shapes) {
      SCOPED_TRACE(testing::Message() << shape.n << " x " << shape.m << ", budget " << budget);
      const std::int64_t n = shape.n, m = shape.m;
      const OnePassGeometry g = one_pass_geometry(shape.n, shape.m, budget);

      // Rows: one block at a time each, the grid striding over them.
      EXPECT_GE(g.alpha_grid, 1u);
      EXPECT_LE(g.alpha_grid, std::min<std::int64_t>(n, budget));
      EXPECT_LT(n - 1 + g.alpha_grid, kUnsignedEnd);
      EXPECT_TRUE(g.alpha_block >= 32 && g.alpha_block <= 1024 && (g.alpha_block & (g.alpha_block - 1)) == 0);
      EXPECT_LT(m - 1 + g.alpha_block, kUnsignedEnd);

      // Columns: tiles of kColumnTile, the grid striding over the tiles.
      const std::int64_t tiles = g.column_tiles;
      EXPECT_GE(tiles * kColumnTile, m);
      EXPECT_LT((tiles - 1) * kColumnTile, m);
      EXPECT_GE(g.beta_grid, 1u);
      EXPECT_LE(g.beta_grid, std::min<std::int64_t>(tiles, budget));
      EXPECT_LT((tiles - 1 + g.beta_grid) * kColumnTile, kUnsignedEnd);
      EXPECT_GE(g.combine_grid, 1u);
      EXPECT_LT(m - 1 + std::int64_t{g.combine_grid} * 256, kUnsignedEnd);

      // Row chunks: blockIdx.y, so at most 65535 of them.
      const ColumnChunks chunks = g.chunks;
      ASSERT_GE(chunks.count, 1);
      ASSERT_LE(chunks.count, 65535);
      ASSERT_GE(chunks.rows, 1);
      EXPECT_GE(std::int64_t{chunks.count} * chunks.rows, n);
      EXPECT_LT(std::int64_t{chunks.count - 1} * chunks.rows, n);
      std::int64_t next = 0;
      for (int chunk = 0; chunk < chunks.count; ++chunk) {
        const RowRange range = chunk_row_range(static_cast<unsigned>(chunk), chunks.rows, shape.n);
        ASSERT_EQ(range.first, next) << "chunk " << chunk;
        ASSERT_GT(range.end, range.first) << "chunk " << chunk;
        ASSERT_LE(std::int64_t{range.end} - range.first, chunks.rows) << "chunk " << chunk;
        ASSERT_LT(std::int64_t{range.end} - 1 + kColumnLanes, kUnsignedEnd) << "chunk " << chunk;
        next = range.end;
      }
      EXPECT_EQ(next, n);
    }
  }
}

}  // namespace

}  // namespace quelm

namespace quelm {
namespace {

// The costs of two point clouds summed here in long double, for both costs,
// a scale, one and several coordinates, and columns split into row chunks.
struct CloudCase {
  int n, m, d;
  PointCost kind;
  double scale, reg;
};

long double reference_cost(const std::vector<double>& x, const std::vector<double>& y, int i, int j, int d,
                           PointCost kind, double scale) {
  long double squares = 0;
  for (int k = 0; k < d; ++k) {
    const long double t = static_cast<long double>(x[i * d + k]) - y[j * d + k];
    squares += t * t;
  }
  return scale * (kind == PointCost::euclidean ? std::sqrt(squares) : squares);
}

TEST_F(HostLayerTest, PointCloudHalfStepsMatchTheLogSumExpOfTheirCosts) {
  for (const CloudCase c :
       {CloudCase{700, 45, 5, PointCost::sqeuclidean, 0.3, 1e-2},
        CloudCase{33, 300, 1, PointCost::euclidean, 2.0, 1e-3}, CloudCase{90, 70, 3, PointCost::euclidean, 1.0, 1e-2},
        CloudCase{1, 1, 2, PointCost::sqeuclidean, 1.0, 0.5}}) {
    std::mt19937_64 rng(static_cast<unsigned>(c.n * 1000 + c.m + c.d));
    std::normal_distribution<double> coordinate(0.0, 1.0);
    std::uniform_real_distribution<double> potential(-0.5, 0.5), weight(0.1, 1.0);
    std::vector<double> x(static_cast<std::size_t>(c.n) * c.d), y(static_cast<std::size_t>(c.m) * c.d), alpha(c.n),
        beta(c.m), log_a(c.n), log_b(c.m);
    for (double& v : x) v = coordinate(rng);
    for (double& v : y) v = coordinate(rng);
    for (double& v : alpha) v = potential(rng);
    for (double& v : beta) v = potential(rng);
    for (double& v : log_a) v = std::log(weight(rng));
    for (double& v : log_b) v = std::log(weight(rng));
    // A point of y on a point of x: the Euclidean cost's kink at 0.
    if (c.n > 1) std::copy_n(x.begin() + c.d, c.d, y.begin());

    const auto dx = to_device(x), dy = to_device(y);
    const auto dalpha = to_device(alpha), dbeta = to_device(beta), dlog_a = to_device(log_a), dlog_b = to_device(log_b);
    auto out_alpha = to_device(std::vector<double>(c.n)), out_beta = to_device(std::vector<double>(c.m));
    const PointCloudCosts costs{dx.data(), dy.data(), c.d, c.kind, c.scale};
    const OnePassHalfSteps half_steps(c.n, c.m, cudaStreamPerThread);
    half_steps.alpha(costs, dbeta.data(), dlog_a.data(), out_alpha.data(), c.reg);
    half_steps.beta(costs, dalpha.data(), dlog_b.data(), out_beta.data(), c.reg);

    std::vector<double> want_alpha(c.n), want_beta(c.m);
    for (int i = 0; i < c.n; ++i) {
      want_alpha[i] = reference_half_step(
          c.m, beta, [&](int j) { return reference_cost(x, y, i, j, c.d, c.kind, c.scale); }, log_a[i], c.reg);
    }
    for (int j = 0; j < c.m; ++j) {
      want_beta[j] = reference_half_step(
          c.n, alpha, [&](int i) { return reference_cost(x, y, i, j, c.d, c.kind, c.scale); }, log_b[j], c.reg);
    }
    SCOPED_TRACE(testing::Message() << c.n << " x " << c.m << " in " << c.d);
    expect_matches(to_host(out_alpha), want_alpha, "alpha");
    expect_matches(to_host(out_beta), want_beta, "beta");
  }
}

}  // namespace
}  // namespace quelm
