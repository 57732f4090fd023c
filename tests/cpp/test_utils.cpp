// Vector kernels against plain host loops. Integer-valued data keeps every
// partial sum exact, so results can be compared bit for bit whatever the
// order of the additions.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "device_test_support.h"
#include "utils.h"

namespace quelm {

namespace {

using test_support::HostLayerTest;
using test_support::to_device;
using test_support::to_host;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::vector<double> integer_vector(int n, int period, int offset) {
  std::vector<double> v(n);
  for (int i = 0; i < n; ++i) v[i] = static_cast<double>(i % period - offset);
  return v;
}

unsigned expected_grid(int n) { return n <= 0 ? 0u : std::min((static_cast<unsigned>(n) + 255u) / 256u, 256u); }

class Reductions : public HostLayerTest, public ::testing::WithParamInterface<int> {};

INSTANTIATE_TEST_SUITE_P(Sizes, Reductions, ::testing::Values(0, 1, 255, 257, 65536, 65537, 300001));

TEST_P(Reductions, BothFormsMatchExactHostSums) {
  const int n = GetParam();
  const std::vector<double> x = integer_vector(n, 7, 3);
  const std::vector<double> y = integer_vector(n, 5, 2);
  double squares = 0.0, dist = 0.0, dot = 0.0;
  for (int i = 0; i < n; ++i) {
    squares += x[i] * x[i];
    dist += (x[i] - y[i]) * (x[i] - y[i]);
    dot += x[i] * y[i];
  }
  const DeviceBuffer<double> dx = to_device(x);
  const DeviceBuffer<double> dy = to_device(y);
  MappedHostBuffer<double> partials(reduction_slots(1));
  DeviceAccumulator accumulator(cudaStreamPerThread);
  const std::size_t live = hostcuda_live_allocations();

  for (cudaStream_t stream : {cudaStream_t{}, cudaStreamPerThread}) {
    EXPECT_EQ(compute_l2_norm_cuda(dx.data(), n, stream), std::sqrt(squares));
    EXPECT_EQ(compute_l2_norm_cuda(dx.data(), partials.host_data(), n, stream), std::sqrt(squares));
    EXPECT_EQ(compute_l2_distance_cuda(dx.data(), dy.data(), n, stream), std::sqrt(dist));
    EXPECT_EQ(compute_dot_prod_cuda(dx.data(), dy.data(), n, stream), dot);
    EXPECT_EQ(compute_dot_prod_cuda(dx.data(), dy.data(), partials.host_data(), n, stream), dot);
  }
  // The atomic form's scalar is freed on return.
  EXPECT_EQ(hostcuda_live_allocations(), live);

  // With the caller's scalar, repeated calls allocate nothing and each one
  // starts from zero.
  const long long allocations = hostcuda_call_count(HOSTCUDA_CALL_MALLOC);
  for (int repeat = 0; repeat < 2; ++repeat) {
    EXPECT_EQ(compute_l2_distance_cuda(dx.data(), dy.data(), n, accumulator, cudaStreamPerThread), std::sqrt(dist));
  }
  EXPECT_EQ(hostcuda_call_count(HOSTCUDA_CALL_MALLOC), allocations);
}

TEST_F(HostLayerTest, PartialSumsHoldOneSumPerBlockOfTheGrid) {
  MappedHostBuffer<double> partials(256);
  for (int n : {1, 1000, 65536, 65537, 200000}) {
    const std::vector<double> x = integer_vector(n, 11, 5);
    const DeviceBuffer<double> dx = to_device(x);
    for (std::size_t k = 0; k < 256; ++k) partials.host_data()[k] = kNaN;

    const double dot = compute_dot_prod_cuda(dx.data(), dx.data(), partials.host_data(), n, cudaStreamPerThread);

    // Thread g of the grid takes elements g, g + 256 G, ...: block k owns the
    // elements whose position within each stretch of 256 G lies in its slice.
    const unsigned grid = expected_grid(n);
    std::vector<double> block_sums(grid, 0.0);
    for (int i = 0; i < n; ++i) block_sums[(static_cast<unsigned>(i) % (256u * grid)) / 256u] += x[i] * x[i];
    double total = 0.0;
    for (unsigned k = 0; k < 256; ++k) {
      if (k < grid) {
        EXPECT_EQ(partials.host_data()[k], block_sums[k]) << "n = " << n << ", block " << k;
        total += block_sums[k];
      } else {
        EXPECT_TRUE(std::isnan(partials.host_data()[k])) << "n = " << n << ": block " << k << " is beyond the grid";
      }
    }
    EXPECT_EQ(dot, total);
  }
}

TEST_F(HostLayerTest, ReductionsOfGeneralValuesAgreeWithHostReference) {
  const int n = 100003;
  std::vector<double> x(n), y(n);
  for (int i = 0; i < n; ++i) {
    x[i] = std::sin(0.37 * i) * 1e3;
    y[i] = std::cos(0.11 * i) - 0.25;
  }
  long double squares = 0, dist = 0, dot = 0;
  for (int i = 0; i < n; ++i) {
    squares += static_cast<long double>(x[i]) * x[i];
    dist += static_cast<long double>(x[i] - y[i]) * (x[i] - y[i]);
    dot += static_cast<long double>(x[i]) * y[i];
  }
  const DeviceBuffer<double> dx = to_device(x);
  const DeviceBuffer<double> dy = to_device(y);
  MappedHostBuffer<double> partials(256);
  const double norm = std::sqrt(static_cast<double>(squares));
  EXPECT_NEAR(compute_l2_norm_cuda(dx.data(), n, nullptr), norm, 1e-13 * norm);
  EXPECT_NEAR(compute_l2_norm_cuda(dx.data(), partials.host_data(), n, nullptr), norm, 1e-13 * norm);
  EXPECT_NEAR(compute_l2_distance_cuda(dx.data(), dy.data(), n, nullptr), std::sqrt(static_cast<double>(dist)),
              1e-13 * norm);
  EXPECT_NEAR(compute_dot_prod_cuda(dx.data(), dy.data(), n, nullptr), static_cast<double>(dot), 1e-12 * norm);
  EXPECT_NEAR(compute_dot_prod_cuda(dx.data(), dy.data(), partials.host_data(), n, nullptr), static_cast<double>(dot),
              1e-12 * norm);

  // distance(x, x) is exactly zero; dot(x, x) is the squared norm.
  EXPECT_EQ(compute_l2_distance_cuda(dx.data(), dx.data(), n, nullptr), 0.0);
  EXPECT_NEAR(compute_dot_prod_cuda(dx.data(), dx.data(), n, nullptr), norm * norm, 1e-13 * norm * norm);
}

TEST_F(HostLayerTest, ElementwiseOperationsTouchEveryElementOnce) {
  for (int n : {1, 257, 65536, 65537, 150001}) {
    const std::vector<double> x = integer_vector(n, 13, 6);
    const std::vector<double> y = integer_vector(n, 9, 4);

    DeviceBuffer<double> scaled = to_device(x);
    compute_scaling_inplace_cuda(-2.0, scaled.data(), n, nullptr);
    DeviceBuffer<double> out(n);
    compute_axpy_cuda(to_device(x).data(), to_device(y).data(), 0.5, out.data(), n, cudaStreamPerThread);
    // In place over either input.
    DeviceBuffer<double> over_y = to_device(y);
    const DeviceBuffer<double> dx = to_device(x);
    compute_axpy_cuda(dx.data(), over_y.data(), 3.0, over_y.data(), n, nullptr);
    DeviceBuffer<double> over_x = to_device(x);
    const DeviceBuffer<double> dy = to_device(y);
    compute_axpy_cuda(over_x.data(), dy.data(), -1.5, over_x.data(), n, nullptr);

    const std::vector<double> h_scaled = to_host(scaled);
    const std::vector<double> h_out = to_host(out);
    const std::vector<double> h_over_y = to_host(over_y);
    const std::vector<double> h_over_x = to_host(over_x);
    for (int i = 0; i < n; ++i) {
      ASSERT_EQ(h_scaled[i], x[i] * -2.0) << "n = " << n << ", i = " << i;
      ASSERT_EQ(h_out[i], std::fma(x[i], 0.5, y[i])) << "n = " << n << ", i = " << i;
      ASSERT_EQ(h_over_y[i], std::fma(x[i], 3.0, y[i])) << "n = " << n << ", i = " << i;
      ASSERT_EQ(h_over_x[i], std::fma(x[i], -1.5, y[i])) << "n = " << n << ", i = " << i;
    }
  }
}

TEST_F(HostLayerTest, LogVectorGivesMinusInfinityAtZeroAndNaNBelow) {
  const std::vector<double> x = {0.0, 1.0, 2.5, -1.0, 1e-300, 7.0};
  DeviceBuffer<double> out(x.size());
  compute_log_vector_cuda(to_device(x).data(), out.data(), static_cast<int>(x.size()), cudaStreamPerThread);
  const std::vector<double> h = to_host(out);
  EXPECT_EQ(h[0], -std::numeric_limits<double>::infinity());
  EXPECT_EQ(h[1], 0.0);
  EXPECT_EQ(h[2], std::log(2.5));
  EXPECT_TRUE(std::isnan(h[3]));
  EXPECT_EQ(h[4], std::log(1e-300));
  EXPECT_EQ(h[5], std::log(7.0));
}

TEST_F(HostLayerTest, EmptyVectorsLaunchNothingAndReturnZero) {
  DeviceBuffer<double> x = to_device({4.0, -3.0});
  MappedHostBuffer<double> partials(256);
  const std::size_t live = hostcuda_live_allocations();
  const long long launches = hostcuda_total_launches();
  compute_scaling_inplace_cuda(5.0, x.data(), 0, nullptr);
  compute_axpy_cuda(x.data(), x.data(), 5.0, x.data(), 0, nullptr);
  compute_log_vector_cuda(x.data(), x.data(), 0, nullptr);
  EXPECT_EQ(compute_l2_norm_cuda(x.data(), 0, nullptr), 0.0);
  EXPECT_EQ(compute_l2_norm_cuda(x.data(), partials.host_data(), 0, nullptr), 0.0);
  EXPECT_EQ(compute_l2_distance_cuda(x.data(), x.data(), 0, nullptr), 0.0);
  EXPECT_EQ(compute_dot_prod_cuda(x.data(), x.data(), 0, nullptr), 0.0);
  EXPECT_EQ(compute_dot_prod_cuda(x.data(), x.data(), partials.host_data(), 0, nullptr), 0.0);
  EXPECT_EQ(hostcuda_total_launches(), launches);
  EXPECT_EQ(hostcuda_live_allocations(), live);
  EXPECT_EQ(to_host(x), (std::vector<double>{4.0, -3.0}));

  // n = 1: one block, the single element.
  EXPECT_EQ(compute_l2_norm_cuda(x.data(), partials.host_data(), 1, nullptr), 4.0);
  EXPECT_EQ(compute_dot_prod_cuda(x.data(), x.data() + 1, partials.host_data(), 1, nullptr), -12.0);
}

TEST_F(HostLayerTest, KernelsDoNotDependOnTheOrderOfThreads) {
  const int n = 70001;
  std::vector<double> x(n);
  for (int i = 0; i < n; ++i) x[i] = std::sin(1.3 * i);
  const DeviceBuffer<double> dx = to_device(x);
  MappedHostBuffer<double> partials(256);
  hostcuda_set_thread_order(0, 0);
  const double forward = compute_l2_norm_cuda(dx.data(), partials.host_data(), n, nullptr);
  for (int order : {1, 2}) {
    hostcuda_set_thread_order(order, 1234u);
    EXPECT_EQ(compute_l2_norm_cuda(dx.data(), partials.host_data(), n, nullptr), forward) << "order " << order;
  }
}

TEST_F(HostLayerTest, FailingRuntimeCallsThrowAndReleaseTheScalar) {
  const DeviceBuffer<double> x = to_device({1.0, 2.0, 3.0});
  const std::size_t live = hostcuda_live_allocations();
  // The slots are written by every block, not cleared first: no memset.
  for (int kind : {HOSTCUDA_CALL_MALLOC, HOSTCUDA_CALL_LAUNCH, HOSTCUDA_CALL_MEMCPY, HOSTCUDA_CALL_SYNCHRONIZE}) {
    hostcuda_fail_nth_call(kind, 1, cudaErrorUnknown);
    try {
      (void)compute_l2_norm_cuda(x.data(), 3, nullptr);
      ADD_FAILURE() << "call kind " << kind << " did not fail";
    } catch (const DeviceError& error) {
      EXPECT_NE(std::string(error.what()).find("CUDA Error at "), std::string::npos) << error.what();
      EXPECT_NE(std::string(error.what()).find(": unknown error"), std::string::npos) << error.what();
    }
    hostcuda_reset_faults();
    EXPECT_EQ(hostcuda_live_allocations(), live) << "call kind " << kind;
    EXPECT_EQ(compute_l2_norm_cuda(x.data(), 3, nullptr), std::sqrt(14.0));
  }
}

}  // namespace

}  // namespace quelm
