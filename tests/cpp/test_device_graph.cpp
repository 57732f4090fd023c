// Graphs of repeated work: a capture whose queueing throws leaves its
// stream as it was; a cache captures each shape once, replays it with the
// host state it left, and past its limit queues the work as it is.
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
  CUDA_CHECK(cudaMemset(x.data(), 0, kN * sizeof(double)));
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
// whatever the shape queues, until the cache is full.
TEST_F(HostLayerTest, AGraphCacheCapturesEachShapeOnceAndReplaysItsState) {
  DeviceBuffer<double> x(kN);
  CUDA_CHECK(cudaMemset(x.data(), 0, kN * sizeof(double)));
  GraphCache<int, int> cache;
  int state = -1;
  double added = 0.0;
  const auto run = [&](int shape) {
    const long long before = hostcuda_total_launches();
    state = -1;
    cache.run(
        shape, cudaStreamPerThread,
        [&](cudaStream_t s) {
          // Two launches, so that a plain queueing shows in the count.
          launch(add_kernel, 1, 32, 0, s, x.data(), kN, 0.5 * shape);
          launch(add_kernel, 1, 32, 0, s, x.data(), kN, 0.5 * shape);
          state = shape;
        },
        [&] { return state; }, [&](int after) { state = after; });
    added += shape;
    EXPECT_EQ(state, shape);
    return hostcuda_total_launches() - before;
  };
  const std::size_t graphs = hostcuda_live_graphs();
  for (int shape = 1; shape <= 3; ++shape) EXPECT_EQ(run(shape), 1) << "capture of " << shape;
  for (int shape = 3; shape >= 1; --shape) EXPECT_EQ(run(shape), 1) << "replay of " << shape;
  EXPECT_EQ(hostcuda_live_graphs(), graphs + 3);
  for (int shape = 4; shape <= static_cast<int>(GraphCache<int, int>::kMaxGraphs); ++shape) run(shape);
  EXPECT_EQ(run(1000), 2) << "past the limit, the work is queued as it is";
  EXPECT_EQ(run(1000), 2);
  EXPECT_EQ(run(2), 1);
  CUDA_CHECK(cudaStreamSynchronize(cudaStreamPerThread));
  EXPECT_EQ(to_host(x), std::vector<double>(kN, added));
}

}  // namespace

}  // namespace quelm
