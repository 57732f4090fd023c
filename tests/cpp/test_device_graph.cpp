// Graphs of repeated work: a capture whose queueing throws leaves its
// stream as it was; a cache captures each shape once, replays it with the
// host state it left, and past its limit lets the shape run longest ago go.
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "device/device_graph.h"
#include "device_test_support.h"

namespace quelm {

namespace {

using test_support::HostLayerTest;
using test_support::to_host;

constexpr int kN = 64;

__global__ void add_kernel(double* x, int n, double value) {
  for (int i = blockIdx.x * blockDim.x + threadIdx.x; i < n; i += blockDim.x * gridDim.x) x[i] += value;
}

TEST_F(HostLayerTest, AThrowingCaptureEndsAndLeavesItsStreamUsable) {
  const DeviceStream stream(cudaStreamNonBlocking);
  DeviceBuffer<double> x(kN);
  CUDA_CHECK(cudaMemsetAsync(x.data(), 0, kN * sizeof(double), stream.get()));
  const std::size_t graphs = hostcuda_live_graphs();
  EXPECT_THROW(DeviceGraph(stream.get(),
                           [&](cudaStream_t s) {
                             launch(add_kernel, 1, 32, 0, s, x.data(), kN, 1.0);
                             throw std::runtime_error("queueing failed");
                           }),
               std::runtime_error);
  cudaStreamCaptureStatus status = cudaStreamCaptureStatusActive;
  ASSERT_EQ(cudaStreamIsCapturing(stream.get(), &status), cudaSuccess);
  EXPECT_EQ(status, cudaStreamCaptureStatusNone);
  EXPECT_EQ(hostcuda_live_graphs(), graphs);
  launch(add_kernel, 1, 32, 0, stream.get(), x.data(), kN, 2.0);
  CUDA_CHECK(cudaStreamSynchronize(stream.get()));
  EXPECT_EQ(to_host(x), std::vector<double>(kN, 2.0)) << "the captured launch ran, or the stream's did not";
}

// Shape k adds k to x and moves the host's state to k. A replay adds the
// same and restores the state its capture left; a launch is one launch
// whatever the shape queues. A full cache lets the shape run longest ago go.
TEST_F(HostLayerTest, AGraphCacheCapturesEachShapeOnceAndReplaysItsState) {
  DeviceBuffer<double> x(kN);
  CUDA_CHECK(cudaMemset(x.data(), 0, kN * sizeof(double)));
  GraphCache<int, int> cache;
  int state = -1;
  int captures = 0;
  double added = 0.0;
  const auto run = [&](int shape) {
    const long long before = hostcuda_total_launches();
    state = -1;
    cache.run(
        shape, cudaStreamPerThread,
        [&](cudaStream_t s) {
          launch(add_kernel, 1, 32, 0, s, x.data(), kN, 0.5 * shape);
          launch(add_kernel, 1, 32, 0, s, x.data(), kN, 0.5 * shape);
          state = shape;
          ++captures;
        },
        [&] { return state; }, [&](int after) { state = after; });
    added += shape;
    EXPECT_EQ(state, shape);
    EXPECT_EQ(hostcuda_total_launches() - before, 1);
  };
  const std::size_t graphs = hostcuda_live_graphs();
  for (int shape = 1; shape <= 3; ++shape) run(shape);
  for (int shape = 3; shape >= 1; --shape) run(shape);
  EXPECT_EQ(captures, 3);
  EXPECT_EQ(hostcuda_live_graphs(), graphs + 3);
  const int full = static_cast<int>(GraphCache<int, int>::kMaxGraphs);
  for (int shape = 4; shape <= full; ++shape) run(shape);
  run(1000);  // 3 was run longest ago
  EXPECT_EQ(hostcuda_live_graphs(), graphs + full);
  EXPECT_EQ(captures, full + 1);
  run(2);
  EXPECT_EQ(captures, full + 1);
  run(3);
  EXPECT_EQ(captures, full + 2);
  CUDA_CHECK(cudaStreamSynchronize(cudaStreamPerThread));
  EXPECT_EQ(to_host(x), std::vector<double>(kN, added));
}

}  // namespace

}  // namespace quelm
