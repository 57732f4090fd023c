// The device's inspection of a cost matrix and the kept lines' gather and
// plan placement, against plain loops over the same values.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "api/kept_device_costs.h"
#include "device_test_support.h"

namespace quelm {

namespace {

using test_support::HostLayerTest;
using test_support::to_device;
using test_support::to_host;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// n x m costs i + 0.1 j with the given entries replaced.
std::vector<double> costs(int n, int m, const std::vector<std::pair<int, double>>& replaced = {}) {
  std::vector<double> M(static_cast<std::size_t>(n) * m);
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < m; ++j) M[static_cast<std::size_t>(i) * m + j] = i + 0.1 * j;
  }
  for (const auto& [index, value] : replaced) M[static_cast<std::size_t>(index)] = value;
  return M;
}

TEST_F(HostLayerTest, InspectionFindsTheFirstInvalidEntryTheForbiddenPairsAndTheSpread) {
  // Large enough for many blocks and grid-stride loops: an invalid entry
  // seen late by one thread must still win over a later one seen early.
  const int n = 700;
  const int m = 900;
  struct Case {
    std::vector<std::pair<int, double>> replaced;
    std::optional<std::int64_t> first_invalid;
    bool forbids;
  };
  const std::vector<Case> cases = {
      {{}, std::nullopt, false},
      {{{5, kInf}}, std::nullopt, true},
      {{{600000, -kInf}, {300001, kNaN}, {17, kInf}}, 300001, true},
      {{{n * m - 1, kNaN}}, n * m - 1, false},
  };
  for (const Case& c : cases) {
    const std::vector<double> M = costs(n, m, c.replaced);
    double lowest = kInf;
    double highest = -kInf;
    for (const double value : M) {
      if (std::isfinite(value)) lowest = std::min(lowest, value), highest = std::max(highest, value);
    }
    const DeviceBuffer<double> device = to_device(M);
    const CostInspection found = inspect_costs(device.data(), n, m, cudaStreamPerThread);
    EXPECT_EQ(found.first_invalid, c.first_invalid);
    if (c.first_invalid) EXPECT_TRUE(std::isnan(found.invalid_value) || found.invalid_value == -kInf);
    EXPECT_EQ(found.forbids_pairs, c.forbids);
    EXPECT_EQ(found.finite_min, lowest);
    EXPECT_EQ(found.finite_max, highest);
    EXPECT_EQ(found.spread(), highest - lowest);
  }
}

TEST_F(HostLayerTest, KeptLinesAreGatheredInspectedAndPutBackIntoTheCallersPlan) {
  const int n = 5;
  const int m = 4;
  // Row 2 is all +inf among the kept columns except column 1, which is left out.
  std::vector<double> M = costs(n, m, {{2 * m + 0, kInf}, {2 * m + 2, kInf}, {2 * m + 3, kInf}, {4 * m + 3, kNaN}});
  const std::vector<int> rows = {0, 2, 3};
  const std::vector<int> columns = {0, 2, 3};
  const DeviceBuffer<double> device = to_device(M);
  const KeptDeviceCosts kept(device.data(), n, m, rows, columns, cudaStreamPerThread);

  ASSERT_EQ(kept.kept_n(), 3);
  ASSERT_EQ(kept.kept_m(), 3);
  const std::vector<double> gathered = to_host(kept.costs(), 9);
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) EXPECT_EQ(gathered[r * 3 + c], M[rows[r] * m + columns[c]]);
  }
  // The NaN sits in left-out row 4: not the kept problem's concern.
  EXPECT_FALSE(kept.inspection().first_invalid);
  EXPECT_TRUE(kept.inspection().forbids_pairs);
  const StrandedLines stranded = kept.stranded_lines();
  EXPECT_EQ(stranded.row, 2);
  EXPECT_EQ(stranded.column, -1);

  const DeviceBuffer<double> kept_plan = to_device<double>({1, 2, 3, 4, 5, 6, 7, 8, 9});
  DeviceBuffer<double> plan(static_cast<std::size_t>(n) * m);
  kept.place_plan(kept_plan.data(), 0.5, plan.data());
  const std::vector<double> placed = to_host(plan);
  std::vector<double> expected(static_cast<std::size_t>(n) * m, 0.0);
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) expected[rows[r] * m + columns[c]] = 0.5 * (r * 3 + c + 1);
  }
  EXPECT_EQ(placed, expected);
}

TEST_F(HostLayerTest, StrandedLinesAreFoundInEachMatrixOfAStack) {
  // Many blocks over the stack: a matrix's columns must not take marks from
  // the same columns of its neighbours.
  const int batch = 4;
  const int n = 300;
  const int m = 200;
  std::vector<double> M;
  for (int p = 0; p < batch; ++p) {
    const std::vector<double> one = costs(n, m);
    M.insert(M.end(), one.begin(), one.end());
  }
  const auto at = [&](int p, int i, int j) -> double& {
    return M[(static_cast<std::size_t>(p) * n + i) * m + static_cast<std::size_t>(j)];
  };
  for (int j = 0; j < m; ++j) at(1, 7, j) = kInf;                        // row 7 of matrix 1
  for (int i = 0; i < n; ++i) at(2, i, 150) = kInf, at(2, i, 3) = kInf;  // columns 3 and 150 of matrix 2
  // Matrix 3 with weights: row 10 has none and only +inf costs, row 20 has
  // finite costs only towards column 5, which has no weight.
  for (int j = 0; j < m; ++j) at(3, 10, j) = kInf, at(3, 20, j) = j == 5 ? 1.0 : kInf;
  std::vector<double> a(static_cast<std::size_t>(batch) * n, 1.0), b(static_cast<std::size_t>(batch) * m, 1.0);
  a[3 * n + 10] = 0.0;
  b[3 * m + 5] = 0.0;
  const DeviceBuffer<double> device = to_device(M);
  const DeviceBuffer<double> a_device = to_device(a);
  const DeviceBuffer<double> b_device = to_device(b);
  using Lines = std::vector<std::pair<std::int64_t, std::int64_t>>;
  const struct {
    const double* a;
    const double* b;
    Lines expected;
  } cases[] = {{nullptr, nullptr, {{-1, -1}, {7, -1}, {-1, 3}, {10, -1}}},
               {a_device.data(), b_device.data(), {{-1, -1}, {7, -1}, {-1, 3}, {20, -1}}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a == nullptr ? "every weight positive" : "with weights");
    const std::vector<StrandedLines> stranded =
        find_stranded_lines(device.data(), batch, n, m, c.a, c.b, cudaStreamPerThread);
    ASSERT_EQ(stranded.size(), 4u);
    for (int p = 0; p < batch; ++p) {
      EXPECT_EQ(stranded[p].row, c.expected[p].first) << "matrix " << p;
      EXPECT_EQ(stranded[p].column, c.expected[p].second) << "matrix " << p;
    }
  }
}

TEST_F(HostLayerTest, AMatrixWithEveryLineKeptIsReadInPlace) {
  const std::vector<double> M = costs(3, 2);
  const DeviceBuffer<double> device = to_device(M);
  const KeptDeviceCosts kept(device.data(), 3, 2, {0, 1, 2}, {0, 1}, cudaStreamPerThread);
  EXPECT_EQ(kept.costs(), device.data());
  EXPECT_EQ(kept.inspection().spread(), 2.1);
}

}  // namespace

}  // namespace quelm
