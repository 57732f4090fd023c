// The device-algorithm seam against plain references: the top-K selection
// (both its loop form and its kernel form) against a full sort by the IEEE
// total order, the pair sort and the scan against std:: algorithms.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <compare>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "device/device_algorithms.h"
#include "device/device_stream.h"
#include "device_test_support.h"

namespace quelm {

namespace {

using test_support::HostLayerTest;
using test_support::to_device;
using test_support::to_host;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kDenormal = std::numeric_limits<double>::denorm_min();

bool same_bits(double x, double y) { return std::memcmp(&x, &y, sizeof x) == 0; }

// The positions of the k largest keys by the IEEE total order, equal keys
// ranked by lower position, listed in increasing position.
std::vector<int> reference_top_k(const std::vector<double>& keys, int k) {
  std::vector<int> order(keys.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](int p, int q) { return std::strong_order(keys[p], keys[q]) == std::strong_ordering::greater; });
  order.resize(static_cast<std::size_t>(std::clamp(k, 0, static_cast<int>(keys.size()))));
  std::sort(order.begin(), order.end());
  return order;
}

using TopK = void (*)(const double*, const std::int64_t*, double*, std::int64_t*, std::int64_t, int, cudaStream_t);

struct Form {
  const char* name;
  TopK select;
};
const Form kForms[] = {{"top_k_pairs", top_k_pairs}, {"top_k_pairs_kernels", top_k_pairs_kernels}};

// Runs both forms on `keys` (values: a distinct label per position, beyond
// 32 bits as Hessian keys are) and compares with the reference, including
// that nothing past k is written.
void expect_selects_reference(const std::vector<double>& keys, int k) {
  const int count = static_cast<int>(keys.size());
  std::vector<std::int64_t> labels(keys.size());
  for (int p = 0; p < count; ++p) labels[p] = (std::int64_t{1} << 40) + 3 * p;
  const std::vector<int> expected = reference_top_k(keys, k);
  const DeviceBuffer<double> keys_in = to_device(keys);
  const DeviceBuffer<std::int64_t> values_in = to_device(labels);
  for (const Form& form : kForms) {
    SCOPED_TRACE(std::string(form.name) + ", count " + std::to_string(count) + ", k " + std::to_string(k));
    const std::size_t room = keys.size() + 2;
    DeviceBuffer<double> keys_out = to_device(std::vector<double>(room, -7.5));
    DeviceBuffer<std::int64_t> values_out = to_device(std::vector<std::int64_t>(room, -1));
    form.select(keys_in.data(), values_in.data(), keys_out.data(), values_out.data(), count, k, cudaStreamPerThread);
    const std::vector<double> got_keys = to_host(keys_out);
    const std::vector<std::int64_t> got_values = to_host(values_out);
    for (std::size_t t = 0; t < expected.size(); ++t) {
      ASSERT_EQ(got_values[t], labels[expected[t]]) << "entry " << t;
      ASSERT_TRUE(same_bits(got_keys[t], keys[expected[t]])) << "entry " << t;
    }
    for (std::size_t t = expected.size(); t < room; ++t) {
      ASSERT_EQ(got_values[t], -1) << "written past the selection at " << t;
      ASSERT_EQ(got_keys[t], -7.5) << "written past the selection at " << t;
    }
  }
}

std::vector<double> uniform_keys(int count, unsigned seed, double low, double high) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> dist(low, high);
  std::vector<double> keys(count);
  for (double& key : keys) key = dist(rng);
  return keys;
}

std::vector<double> keys_from(const std::vector<double>& pool, int count, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<std::size_t> pick(0, pool.size() - 1);
  std::vector<double> keys(count);
  for (double& key : keys) key = pool[pick(rng)];
  return keys;
}

class TopKPairs : public HostLayerTest {};

TEST_F(TopKPairs, DistinctKeys) {
  const std::vector<double> keys = uniform_keys(1000, 1, -1.0, 1.0);
  for (int k : {1, 7, 500, 999}) expect_selects_reference(keys, k);
}

// Plan-like values: positive, spread over many binades, so the selection
// runs through the exponent and deep into the mantissa digits.
TEST_F(TopKPairs, PlanLikeValues) {
  std::vector<double> keys = uniform_keys(20000, 2, -40.0, 0.0);
  for (double& key : keys) key = std::exp(key);
  for (int k : {1, 200, 19999}) expect_selects_reference(keys, k);
}

TEST_F(TopKPairs, TiesAtTheCutGoToTheLowestPositions) {
  // Three values only: every cut falls inside a run of equal keys.
  const std::vector<double> keys = keys_from({0.0, 0.5, 1.0}, 1000, 3);
  for (int k : {1, 333, 700}) expect_selects_reference(keys, k);
  // All equal: the first k positions, also when the rank needs 3 bytes.
  for (int count : {10, 70000}) {
    const std::vector<double> same(count, 0.25);
    for (int k : {1, count / 2 + 1, count - 1}) expect_selects_reference(same, k);
  }
}

TEST_F(TopKPairs, SignsZerosDenormalsInfinitiesAndNaN) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<double> special = {-kInf,         -1e308, -1.0, -kDenormal, -0.0, 0.0, kDenormal,
                                       4 * kDenormal, 1e-310, 1.0,  1e308,      kInf, nan, -nan};
  // Each special value once, in a scrambled order, then as a pool with ties.
  std::vector<double> keys = special;
  std::shuffle(keys.begin(), keys.end(), std::mt19937_64(4));
  for (int k = 1; k < static_cast<int>(keys.size()); ++k) expect_selects_reference(keys, k);
  const std::vector<double> pooled = keys_from(special, 5000, 5);
  for (int k : {1, 100, 2500, 4999}) expect_selects_reference(pooled, k);
  // The total order: +0 above -0, a positive NaN above +inf.
  expect_selects_reference({-0.0, 0.0}, 1);
  expect_selects_reference({kInf, nan, 1.0}, 1);
}

TEST_F(TopKPairs, NothingAllOrMore) {
  const std::vector<double> keys = keys_from({1.0, 2.0, 3.0}, 100, 6);
  for (int k : {std::numeric_limits<int>::min(), -1, 0, 100, 101, std::numeric_limits<int>::max()}) {
    expect_selects_reference(keys, k);
  }
  expect_selects_reference({}, 3);
  expect_selects_reference({5.0}, 1);
}

// Many blocks of the histogram kernel and a grid-stride loop over the rest,
// in every thread order of the host layer.
TEST_F(TopKPairs, LargeInputEveryThreadOrder) {
  const std::vector<double> keys = keys_from({0.125, 0.25, 0.375, 0.5, 0.625}, 300001, 7);
  for (int order : {0, 1, 2}) {
    hostcuda_set_thread_order(order, 11);
    expect_selects_reference(keys, 123457);
  }
}

TEST_F(TopKPairs, RunsOnTheGivenStream) {
  DeviceStream stream;
  const std::vector<double> keys = uniform_keys(3000, 8, 0.0, 1.0);
  const std::vector<int> expected = reference_top_k(keys, 30);
  const DeviceBuffer<double> keys_in = to_device(keys);
  std::vector<std::int64_t> labels(keys.size());
  std::iota(labels.begin(), labels.end(), 0);
  const DeviceBuffer<std::int64_t> values_in = to_device(labels);
  for (const Form& form : kForms) {
    DeviceBuffer<double> keys_out(30);
    DeviceBuffer<std::int64_t> values_out(30);
    form.select(keys_in.data(), values_in.data(), keys_out.data(), values_out.data(), 3000, 30, stream.get());
    EXPECT_EQ(to_host(values_out), std::vector<std::int64_t>(expected.begin(), expected.end())) << form.name;
  }
}

TEST_F(HostLayerTest, SortPairsByKey) {
  std::mt19937 rng(9);
  // Keys spread past 32 bits either way, as Hessian keys of large problems
  // are.
  std::vector<std::int64_t> keys(5000);
  for (std::size_t t = 0; t < keys.size(); ++t)
    keys[t] = (static_cast<std::int64_t>(t) - 2500) * (std::int64_t{1} << 33);
  std::shuffle(keys.begin(), keys.end(), rng);
  std::vector<double> values(keys.size());
  for (std::size_t t = 0; t < keys.size(); ++t) values[t] = 0.5 * static_cast<double>(keys[t]);
  DeviceBuffer<std::int64_t> dkeys = to_device(keys);
  DeviceBuffer<double> dvalues = to_device(values);
  sort_pairs_by_key(dkeys.data(), dvalues.data(), static_cast<int>(keys.size()), cudaStreamPerThread);
  const std::vector<std::int64_t> sorted_keys = to_host(dkeys);
  const std::vector<double> sorted_values = to_host(dvalues);
  ASSERT_TRUE(std::is_sorted(sorted_keys.begin(), sorted_keys.end()));
  for (std::size_t t = 0; t < keys.size(); ++t) EXPECT_EQ(sorted_values[t], 0.5 * static_cast<double>(sorted_keys[t]));
  sort_pairs_by_key(nullptr, nullptr, 0, cudaStreamPerThread);
}

TEST_F(HostLayerTest, InclusiveSum) {
  std::vector<int> counts(4099);
  for (std::size_t t = 0; t < counts.size(); ++t) counts[t] = static_cast<int>(t % 5);
  std::vector<int> expected(counts.size());
  std::inclusive_scan(counts.begin(), counts.end(), expected.begin());
  const DeviceBuffer<int> in = to_device(counts);
  DeviceBuffer<int> out(counts.size());
  inclusive_sum(in.data(), out.data(), static_cast<int>(counts.size()), cudaStreamPerThread);
  CUDA_CHECK(cudaStreamSynchronize(cudaStreamPerThread));
  EXPECT_EQ(to_host(out), expected);
  inclusive_sum(nullptr, nullptr, 0, cudaStreamPerThread);
}

// A failing step of the kernel form raises DeviceError and leaks nothing.
TEST_F(HostLayerTest, KernelFormReleasesScratchOnFailure) {
  const std::vector<double> keys = uniform_keys(1000, 10, 0.0, 1.0);
  const DeviceBuffer<double> keys_in = to_device(keys);
  const DeviceBuffer<std::int64_t> values_in = to_device(std::vector<std::int64_t>(keys.size(), 0));
  DeviceBuffer<double> keys_out(keys.size());
  DeviceBuffer<std::int64_t> values_out(keys.size());
  const std::size_t live = hostcuda_live_allocations();
  for (int kind : {HOSTCUDA_CALL_MALLOC, HOSTCUDA_CALL_MEMSET, HOSTCUDA_CALL_LAUNCH, HOSTCUDA_CALL_MEMCPY}) {
    hostcuda_fail_nth_call(kind, 1, kind == HOSTCUDA_CALL_MALLOC ? 2 : 999);
    EXPECT_THROW(top_k_pairs_kernels(keys_in.data(), values_in.data(), keys_out.data(), values_out.data(), 1000, 10,
                                     cudaStreamPerThread),
                 DeviceError)
        << "call kind " << kind;
    hostcuda_reset_faults();
    EXPECT_EQ(hostcuda_live_allocations(), live);
  }
  // The next call works normally.
  top_k_pairs_kernels(keys_in.data(), values_in.data(), keys_out.data(), values_out.data(), 1000, 10,
                      cudaStreamPerThread);
  std::vector<double> got = to_host(keys_out);
  got.resize(10);
  std::vector<double> expected;
  for (int p : reference_top_k(keys, 10)) expected.push_back(keys[p]);
  EXPECT_EQ(got, expected);
}

}  // namespace

}  // namespace quelm
