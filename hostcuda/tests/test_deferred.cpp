// Deferred mode: each stream's work waits until the host waits for it, and
// runs after exactly what CUDA orders it after. A read with no ordering edge
// to its writer sees the value from before the write.
#include <gtest/gtest.h>

#include <vector>

#include "device/device_runtime.h"
#include "hostcuda/control.h"

namespace {

constexpr int kN = 256;
constexpr double kBefore = -1.0;
constexpr double kWritten = 7.0;

__global__ void fill_kernel(double* x, int n, double value) {
  for (int i = blockIdx.x * blockDim.x + threadIdx.x; i < n; i += blockDim.x * gridDim.x) x[i] = value;
}

__global__ void throwing_kernel(double*) { throw 1; }

class Deferred : public ::testing::Test {
 protected:
  void SetUp() override {
    hostcuda_set_deferred(1);
    (void)cudaGetLastError();
    ASSERT_EQ(cudaMalloc(&x_, kN * sizeof(double)), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&y_, kN * sizeof(double)), cudaSuccess);
    write_before();
  }
  void TearDown() override {
    cudaFree(x_);
    cudaFree(y_);
    x_ = y_ = nullptr;
    hostcuda_set_deferred(process_mode_);
  }
  // Both buffers back to their value from before any write.
  void write_before() {
    const std::vector<double> before(kN, kBefore);
    ASSERT_EQ(cudaMemcpy(x_, before.data(), kN * sizeof(double), cudaMemcpyHostToDevice), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(y_, before.data(), kN * sizeof(double), cudaMemcpyHostToDevice), cudaSuccess);
  }
  double read(const double* device) {
    double value = 0.0;
    EXPECT_EQ(cudaMemcpy(&value, device + kN - 1, sizeof value, cudaMemcpyDeviceToHost), cudaSuccess);
    return value;
  }
  double* x_ = nullptr;
  double* y_ = nullptr;
  int process_mode_ = hostcuda_deferred();
};

TEST_F(Deferred, MappedMemoryShowsKernelWritesOnlyAfterSynchronisation) {
  double* host = nullptr;
  double* alias = nullptr;
  ASSERT_EQ(cudaHostAlloc(&host, kN * sizeof(double), cudaHostAllocMapped), cudaSuccess);
  ASSERT_EQ(cudaHostGetDevicePointer(&alias, host, 0), cudaSuccess);
  host[kN - 1] = kBefore;
  cudaStream_t stream = nullptr;
  ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
  launch(fill_kernel, 2, 64, 0, stream, alias, kN, kWritten);
  EXPECT_EQ(host[kN - 1], kBefore) << "nothing has waited for the kernel";
  ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
  EXPECT_EQ(host[kN - 1], kWritten);
  ASSERT_EQ(cudaStreamDestroy(stream), cudaSuccess);
  ASSERT_EQ(cudaFreeHost(host), cudaSuccess);
}

// A kernel writes x on one stream; a copy x -> y on another stream then
// reads it, ordered by one of CUDA's rules or by none.
TEST_F(Deferred, CrossStreamReadsSeeTheWriteOnlyThroughAnOrderingEdge) {
  enum class Edge {
    none_between_non_blocking,
    event,
    legacy_after_blocking,
    legacy_after_per_thread,
    blocking_after_legacy
  };
  struct Case {
    Edge edge;
    double expected;
  };
  for (const Case c : {Case{Edge::none_between_non_blocking, kBefore}, Case{Edge::event, kWritten},
                       Case{Edge::legacy_after_blocking, kWritten}, Case{Edge::legacy_after_per_thread, kWritten},
                       Case{Edge::blocking_after_legacy, kWritten}}) {
    write_before();
    cudaStream_t writer = nullptr, reader = nullptr;
    cudaEvent_t written = nullptr;
    const unsigned flags = c.edge == Edge::legacy_after_blocking || c.edge == Edge::blocking_after_legacy
                               ? cudaStreamDefault
                               : cudaStreamNonBlocking;
    ASSERT_EQ(cudaStreamCreateWithFlags(&writer, flags), cudaSuccess);
    ASSERT_EQ(cudaStreamCreateWithFlags(&reader, flags), cudaSuccess);
    ASSERT_EQ(cudaEventCreate(&written), cudaSuccess);
    switch (c.edge) {
      case Edge::none_between_non_blocking:
      case Edge::event:
        launch(fill_kernel, 2, 64, 0, writer, x_, kN, kWritten);
        if (c.edge == Edge::event) {
          ASSERT_EQ(cudaEventRecord(written, writer), cudaSuccess);
          ASSERT_EQ(cudaStreamWaitEvent(reader, written, 0), cudaSuccess);
        }
        ASSERT_EQ(cudaMemcpyAsync(y_, x_, kN * sizeof(double), cudaMemcpyDeviceToDevice, reader), cudaSuccess);
        break;
      case Edge::legacy_after_blocking:
      case Edge::legacy_after_per_thread:
        launch(fill_kernel, 2, 64, 0, c.edge == Edge::legacy_after_blocking ? writer : cudaStreamPerThread, x_, kN,
               kWritten);
        ASSERT_EQ(cudaMemcpyAsync(y_, x_, kN * sizeof(double), cudaMemcpyDeviceToDevice, nullptr), cudaSuccess);
        break;
      case Edge::blocking_after_legacy:
        launch(fill_kernel, 2, 64, 0, nullptr, x_, kN, kWritten);
        ASSERT_EQ(cudaMemcpyAsync(y_, x_, kN * sizeof(double), cudaMemcpyDeviceToDevice, reader), cudaSuccess);
        break;
    }
    ASSERT_EQ(cudaStreamSynchronize(reader), cudaSuccess);
    if (c.edge == Edge::legacy_after_blocking || c.edge == Edge::legacy_after_per_thread)
      ASSERT_EQ(cudaStreamSynchronize(nullptr), cudaSuccess);
    // Reading y through the legacy stream waits only for blocking streams:
    // the non-blocking writer's kernel has still not run.
    EXPECT_EQ(read(y_), c.expected) << static_cast<int>(c.edge);
    ASSERT_EQ(cudaEventDestroy(written), cudaSuccess);
    ASSERT_EQ(cudaStreamDestroy(writer), cudaSuccess);
    ASSERT_EQ(cudaStreamDestroy(reader), cudaSuccess);
  }
}

// cudaMemcpy waits for the host except between device buffers, and a copy
// from pageable host memory reads it when it is issued.
TEST_F(Deferred, CopiesKeepTheHostSynchronisationOfTheRuntime) {
  cudaStream_t stream = nullptr;
  ASSERT_EQ(cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking), cudaSuccess);
  std::vector<double> host(kN, kWritten);
  ASSERT_EQ(cudaMemcpyAsync(x_, host.data(), kN * sizeof(double), cudaMemcpyHostToDevice, stream), cudaSuccess);
  host.assign(kN, 0.0);
  ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
  EXPECT_EQ(read(x_), kWritten) << "the copy took the host values as they were when it was issued";

  launch(fill_kernel, 2, 64, 0, nullptr, x_, kN, 3.0);
  ASSERT_EQ(cudaMemcpy(y_, x_, kN * sizeof(double), cudaMemcpyDeviceToDevice), cudaSuccess);
  double* pinned = nullptr;
  ASSERT_EQ(cudaHostAlloc(&pinned, sizeof(double), cudaHostAllocMapped), cudaSuccess);
  *pinned = kBefore;
  ASSERT_EQ(cudaMemcpyAsync(pinned, y_, sizeof(double), cudaMemcpyDeviceToHost, nullptr), cudaSuccess);
  EXPECT_EQ(*pinned, kBefore) << "an asynchronous copy into pinned memory does not wait";
  double pageable = kBefore;
  ASSERT_EQ(cudaMemcpyAsync(&pageable, y_, sizeof(double), cudaMemcpyDeviceToHost, nullptr), cudaSuccess);
  EXPECT_EQ(pageable, 3.0) << "one into pageable memory returns once complete";
  EXPECT_EQ(*pinned, 3.0);
  ASSERT_EQ(cudaFreeHost(pinned), cudaSuccess);
  ASSERT_EQ(cudaStreamDestroy(stream), cudaSuccess);
}

// Work issued on a stream that is then destroyed still runs, and a kernel
// that faults while queued poisons the device when it runs.
TEST_F(Deferred, DestroyedStreamsFinishTheirWorkAndQueuedFaultsAreSticky) {
  cudaStream_t stream = nullptr;
  ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
  launch(fill_kernel, 2, 64, 0, stream, x_, kN, kWritten);
  ASSERT_EQ(cudaStreamDestroy(stream), cudaSuccess);
  EXPECT_EQ(read(x_), kWritten);

  launch(throwing_kernel, 1, 1, 0, cudaStreamPerThread, y_);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "the fault has not happened yet";
  EXPECT_EQ(cudaStreamSynchronize(cudaStreamPerThread), cudaErrorLaunchFailure);
  TearDown();
  ASSERT_EQ(cudaDeviceReset(), cudaSuccess);
}

}  // namespace
