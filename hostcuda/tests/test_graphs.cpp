// Stream capture and graphs: captured work is recorded, not run, with the
// kernels' arguments as they were at capture; a launch replays it in order
// and counts as one launch; what a graph cannot hold invalidates the capture.
#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <vector>

#include "device/device_runtime.h"
#include "hostcuda/control.h"

namespace {

constexpr int kN = 300;

__global__ void add_kernel(double* x, int n, double value) {
  for (int i = blockIdx.x * blockDim.x + threadIdx.x; i < n; i += blockDim.x * gridDim.x) x[i] += value;
}

__global__ void scale_kernel(double* x, int n, double factor) {
  for (int i = blockIdx.x * blockDim.x + threadIdx.x; i < n; i += blockDim.x * gridDim.x) x[i] *= factor;
}

class Graphs : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)cudaGetLastError();
    ASSERT_EQ(cudaMalloc(&x_, kN * sizeof(double)), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&y_, kN * sizeof(double)), cudaSuccess);
    ASSERT_EQ(cudaStreamCreate(&stream_), cudaSuccess);
    fill(x_, -1.0);
    fill(y_, -1.0);
  }
  void TearDown() override {
    cudaStreamDestroy(stream_);
    cudaFree(x_);
    cudaFree(y_);
    hostcuda_set_deferred(process_mode_);
  }
  static void fill(double* device, double value) {
    const std::vector<double> host(kN, value);
    ASSERT_EQ(cudaMemcpy(device, host.data(), kN * sizeof(double), cudaMemcpyHostToDevice), cudaSuccess);
  }
  static std::vector<double> read(const double* device) {
    std::vector<double> host(kN);
    EXPECT_EQ(cudaMemcpy(host.data(), device, kN * sizeof(double), cudaMemcpyDeviceToHost), cudaSuccess);
    return host;
  }
  // A capture that can be ended cleanly: one kernel.
  void begin_capture(cudaStreamCaptureMode mode = cudaStreamCaptureModeThreadLocal) {
    ASSERT_EQ(cudaStreamBeginCapture(stream_, mode), cudaSuccess);
    launch(add_kernel, 1, 64, 0, stream_, x_, kN, 1.0);
  }
  cudaStreamCaptureStatus status() {
    cudaStreamCaptureStatus s = cudaStreamCaptureStatusNone;
    EXPECT_EQ(cudaStreamIsCapturing(stream_, &s), cudaSuccess);
    return s;
  }
  void expect_invalidated() {
    EXPECT_EQ(status(), cudaStreamCaptureStatusInvalidated);
    cudaGraph_t graph = reinterpret_cast<cudaGraph_t>(0x10);
    EXPECT_EQ(cudaStreamEndCapture(stream_, &graph), cudaErrorStreamCaptureInvalidated);
    EXPECT_EQ(graph, nullptr);
    EXPECT_EQ(status(), cudaStreamCaptureStatusNone);
    (void)cudaGetLastError();
  }

  double* x_ = nullptr;
  double* y_ = nullptr;
  cudaStream_t stream_ = nullptr;
  int process_mode_ = hostcuda_deferred();
};

// x = 0; x += 3; y = x; y *= 2, captured with the scalars of the moment:
// later changes of the host's variables do not reach the graph. Each launch
// is one launch in the total and one run of each kernel; the capture itself
// counts nothing and runs nothing.
TEST_F(Graphs, ALaunchReplaysTheCapturedWorkInOrderWithTheCapturedArguments) {
  for (const int deferred : {0, 1}) {
    SCOPED_TRACE(deferred);
    hostcuda_set_deferred(deferred);
    fill(x_, -1.0);
    fill(y_, -1.0);
    double added = 3.0;
    double factor = 2.0;
    const long long total_before = hostcuda_total_launches();
    const long long adds_before = hostcuda_launch_count(reinterpret_cast<const void*>(add_kernel));
    const long long scales_before = hostcuda_launch_count(reinterpret_cast<const void*>(scale_kernel));
    ASSERT_EQ(cudaStreamBeginCapture(stream_, cudaStreamCaptureModeThreadLocal), cudaSuccess);
    EXPECT_EQ(status(), cudaStreamCaptureStatusActive);
    ASSERT_EQ(cudaMemsetAsync(x_, 0, kN * sizeof(double), stream_), cudaSuccess);
    launch(add_kernel, 2, 64, 0, stream_, x_, kN, added);
    ASSERT_EQ(cudaMemcpyAsync(y_, x_, kN * sizeof(double), cudaMemcpyDeviceToDevice, stream_), cudaSuccess);
    launch(scale_kernel, 3, 32, 0, stream_, y_, kN, factor);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    cudaGraph_t graph = nullptr;
    ASSERT_EQ(cudaStreamEndCapture(stream_, &graph), cudaSuccess);
    ASSERT_NE(graph, nullptr);
    EXPECT_EQ(hostcuda_total_launches(), total_before);
    ASSERT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);
    EXPECT_EQ(read(x_), std::vector<double>(kN, -1.0)) << "captured work ran at capture";

    cudaGraphExec_t exec = nullptr;
    ASSERT_EQ(cudaGraphInstantiate(&exec, graph, 0), cudaSuccess);
    added = 100.0;
    factor = 100.0;
    for (int launches = 1; launches <= 2; ++launches) {
      fill(y_, -1.0);
      ASSERT_EQ(cudaGraphLaunch(exec, stream_), cudaSuccess);
      ASSERT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);
      EXPECT_EQ(read(x_), std::vector<double>(kN, 3.0));
      EXPECT_EQ(read(y_), std::vector<double>(kN, 6.0));
      EXPECT_EQ(hostcuda_total_launches() - total_before, launches);
      EXPECT_EQ(hostcuda_launch_count(reinterpret_cast<const void*>(add_kernel)) - adds_before, launches);
      EXPECT_EQ(hostcuda_launch_count(reinterpret_cast<const void*>(scale_kernel)) - scales_before, launches);
    }
    EXPECT_EQ(cudaGraphExecDestroy(exec), cudaSuccess);
    EXPECT_EQ(cudaGraphDestroy(graph), cudaSuccess);
  }
}

// Deferred mode: a launched graph is one operation of its stream, run when
// the host waits for it, after the work issued before it.
TEST_F(Graphs, AGraphLaunchWaitsInItsStreamsOrder) {
  hostcuda_set_deferred(1);
  ASSERT_EQ(cudaStreamBeginCapture(stream_, cudaStreamCaptureModeThreadLocal), cudaSuccess);
  launch(scale_kernel, 1, 64, 0, stream_, x_, kN, 10.0);
  cudaGraph_t graph = nullptr;
  ASSERT_EQ(cudaStreamEndCapture(stream_, &graph), cudaSuccess);
  cudaGraphExec_t exec = nullptr;
  ASSERT_EQ(cudaGraphInstantiate(&exec, graph), cudaSuccess);
  launch(add_kernel, 1, 64, 0, stream_, x_, kN, 3.0);  // -1 + 3, then * 10
  ASSERT_EQ(cudaGraphLaunch(exec, stream_), cudaSuccess);
  ASSERT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);
  EXPECT_EQ(read(x_), std::vector<double>(kN, 20.0));
  EXPECT_EQ(cudaGraphExecDestroy(exec), cudaSuccess);
  EXPECT_EQ(cudaGraphDestroy(graph), cudaSuccess);
}

// What a graph cannot hold, issued during a capture: the call fails, the
// capture is invalidated and ends without a graph, and the stream works on.
TEST_F(Graphs, WaitsHostCopiesAndAllocationsInvalidateACapture) {
  double host[kN] = {};
  double* allocated = nullptr;
  cudaEvent_t event = nullptr;
  ASSERT_EQ(cudaEventCreate(&event), cudaSuccess);
  const struct {
    const char* what;
    std::function<cudaError_t()> call;
  } cases[] = {
      {"synchronise the stream", [&] { return cudaStreamSynchronize(stream_); }},
      {"query the stream", [&] { return cudaStreamQuery(stream_); }},
      {"synchronise the device", [&] { return cudaDeviceSynchronize(); }},
      {"copy to the host", [&] { return cudaMemcpyAsync(host, x_, sizeof host, cudaMemcpyDeviceToHost, stream_); }},
      {"copy from the host", [&] { return cudaMemcpyAsync(x_, host, sizeof host, cudaMemcpyHostToDevice, stream_); }},
      {"blocking copy", [&] { return cudaMemcpy(host, x_, sizeof host, cudaMemcpyDeviceToHost); }},
      {"record an event", [&] { return cudaEventRecord(event, stream_); }},
      {"allocate on the stream", [&] { return cudaMallocAsync(&allocated, 64, stream_); }},
      {"allocate", [&] { return cudaMalloc(&allocated, 64); }},
      {"free", [&] { return cudaFree(y_); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    begin_capture();
    EXPECT_EQ(c.call(), cudaErrorStreamCaptureUnsupported);
    expect_invalidated();
    fill(x_, -1.0);
    launch(add_kernel, 1, 64, 0, stream_, x_, kN, 1.0);
    ASSERT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);
    EXPECT_EQ(read(x_)[kN - 1], 0.0);
  }
  EXPECT_EQ(allocated, nullptr);
  EXPECT_EQ(cudaEventDestroy(event), cudaSuccess);
}

// Waits and allocations away from the capturing stream: refused on the
// capturing thread unless the capture is relaxed; refused on other threads
// only by a global capture.
TEST_F(Graphs, TheCaptureModeDecidesWhoseUnsafeCallsAreRefused) {
  const auto other_thread_waits = [] {
    cudaError_t error = cudaSuccess;
    std::thread([&] { error = cudaDeviceSynchronize(); }).join();
    return error;
  };
  const struct {
    cudaStreamCaptureMode mode;
    cudaError_t own, other;
  } cases[] = {
      {cudaStreamCaptureModeGlobal, cudaErrorStreamCaptureUnsupported, cudaErrorStreamCaptureUnsupported},
      {cudaStreamCaptureModeThreadLocal, cudaErrorStreamCaptureUnsupported, cudaSuccess},
      {cudaStreamCaptureModeRelaxed, cudaSuccess, cudaSuccess},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    begin_capture(c.mode);
    EXPECT_EQ(other_thread_waits(), c.other);
    EXPECT_EQ(cudaDeviceSynchronize(), c.own);
    if (c.own != cudaSuccess || c.other != cudaSuccess) {
      expect_invalidated();
      continue;
    }
    EXPECT_EQ(status(), cudaStreamCaptureStatusActive);
    cudaGraph_t graph = nullptr;
    ASSERT_EQ(cudaStreamEndCapture(stream_, &graph), cudaSuccess);
    EXPECT_EQ(cudaGraphDestroy(graph), cudaSuccess);
  }
}

TEST_F(Graphs, CaptureCallsOutOfTurnFail) {
  EXPECT_EQ(cudaStreamBeginCapture(nullptr, cudaStreamCaptureModeThreadLocal), cudaErrorStreamCaptureUnsupported);
  EXPECT_EQ(cudaStreamBeginCapture(cudaStreamLegacy, cudaStreamCaptureModeThreadLocal),
            cudaErrorStreamCaptureUnsupported);
  EXPECT_EQ(cudaStreamBeginCapture(stream_, static_cast<cudaStreamCaptureMode>(7)), cudaErrorInvalidValue);
  cudaGraph_t graph = nullptr;
  EXPECT_EQ(cudaStreamEndCapture(stream_, &graph), cudaErrorIllegalState);

  begin_capture();
  EXPECT_EQ(cudaStreamBeginCapture(stream_, cudaStreamCaptureModeThreadLocal), cudaErrorIllegalState);
  cudaError_t from_other_thread = cudaSuccess;
  std::thread([&] { from_other_thread = cudaStreamEndCapture(stream_, &graph); }).join();
  EXPECT_EQ(from_other_thread, cudaErrorStreamCaptureWrongThread);
  EXPECT_EQ(status(), cudaStreamCaptureStatusActive);
  ASSERT_EQ(cudaStreamEndCapture(stream_, &graph), cudaSuccess);

  cudaGraphExec_t exec = nullptr;
  EXPECT_EQ(cudaGraphInstantiate(&exec, graph, 1), cudaErrorInvalidValue);
  ASSERT_EQ(cudaGraphInstantiate(&exec, graph), cudaSuccess);
  // A graph captured in a graph is not served here.
  ASSERT_EQ(cudaStreamBeginCapture(stream_, cudaStreamCaptureModeThreadLocal), cudaSuccess);
  EXPECT_EQ(cudaGraphLaunch(exec, stream_), cudaErrorStreamCaptureUnsupported);
  expect_invalidated();
  EXPECT_EQ(cudaGraphExecDestroy(exec), cudaSuccess);
  EXPECT_EQ(cudaGraphDestroy(graph), cudaSuccess);
  (void)cudaGetLastError();
}

// The executable graph outlives its graph; both count as live until
// destroyed, and a destroyed handle is refused.
TEST_F(Graphs, GraphsAreLiveResourcesUntilDestroyed) {
  const std::size_t live = hostcuda_live_graphs();
  begin_capture();
  cudaGraph_t graph = nullptr;
  ASSERT_EQ(cudaStreamEndCapture(stream_, &graph), cudaSuccess);
  cudaGraphExec_t exec = nullptr;
  ASSERT_EQ(cudaGraphInstantiate(&exec, graph), cudaSuccess);
  EXPECT_EQ(hostcuda_live_graphs(), live + 2);
  ASSERT_EQ(cudaGraphDestroy(graph), cudaSuccess);
  EXPECT_EQ(cudaGraphInstantiate(&exec, graph), cudaErrorInvalidResourceHandle);
  fill(x_, 0.0);
  ASSERT_EQ(cudaGraphLaunch(exec, stream_), cudaSuccess);
  ASSERT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);
  EXPECT_EQ(read(x_)[0], 1.0);
  ASSERT_EQ(cudaGraphExecDestroy(exec), cudaSuccess);
  EXPECT_EQ(hostcuda_live_graphs(), live);
  EXPECT_EQ(cudaGraphLaunch(exec, stream_), cudaErrorInvalidResourceHandle);
  EXPECT_EQ(cudaGraphExecDestroy(exec), cudaErrorInvalidResourceHandle);
  (void)cudaGetLastError();
}

}  // namespace
