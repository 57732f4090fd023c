// Several emulated devices: the current device of each host thread, what
// belongs to which device, and the calls that mix devices failing or
// working as they do with the CUDA runtime.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "device/device_runtime.h"
#include "hostcuda/control.h"

namespace {

__global__ void fill_kernel(double* x, int n, double value) {
  for (int i = blockIdx.x * blockDim.x + threadIdx.x; i < n; i += blockDim.x * gridDim.x) x[i] = value;
}

class Devices : public ::testing::Test {
 protected:
  void SetUp() override {
    hostcuda_set_device_count(2);
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    (void)cudaGetLastError();
  }
  void TearDown() override {
    (void)cudaSetDevice(0);
    hostcuda_set_device_count(1);
  }
};

TEST_F(Devices, CurrentDeviceIsPerThreadAndNewThreadsStartOnZero) {
  int count = 0;
  ASSERT_EQ(cudaGetDeviceCount(&count), cudaSuccess);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(cudaSetDevice(2), cudaErrorInvalidDevice);
  (void)cudaGetLastError();
  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  int seen_by_new_thread = -1;
  std::thread([&] { cudaGetDevice(&seen_by_new_thread); }).join();
  EXPECT_EQ(seen_by_new_thread, 0);
  int device = -1;
  ASSERT_EQ(cudaGetDevice(&device), cudaSuccess);
  EXPECT_EQ(device, 1);
  int sms = 0;
  EXPECT_EQ(cudaDeviceGetAttribute(&sms, cudaDevAttrMultiProcessorCount, 1), cudaSuccess);
  EXPECT_EQ(cudaDeviceGetAttribute(&sms, cudaDevAttrMultiProcessorCount, 2), cudaErrorInvalidDevice);
}

TEST_F(Devices, StreamsAndSpecialStreamsBelongToADevice) {
  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  cudaStream_t stream = nullptr;
  ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
  for (const auto& [handle, expected] : std::vector<std::pair<cudaStream_t, int>>{
           {stream, 1}, {nullptr, 0}, {cudaStreamLegacy, 0}, {cudaStreamPerThread, 0}}) {
    int device = -1;
    ASSERT_EQ(cudaStreamGetDevice(handle, &device), cudaSuccess);
    EXPECT_EQ(device, expected);
  }
  ASSERT_EQ(cudaStreamDestroy(stream), cudaSuccess);
}

// The runtime's multi-device rules: a launch into another device's stream
// and an event recorded on another device's stream fail; copies and stream
// waits across devices work.
TEST_F(Devices, LaunchesAndEventsMustNotMixDevicesCopiesAndWaitsMay) {
  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  cudaStream_t stream1 = nullptr;
  cudaEvent_t event1 = nullptr;
  double* x1 = nullptr;
  ASSERT_EQ(cudaStreamCreate(&stream1), cudaSuccess);
  ASSERT_EQ(cudaEventCreateWithFlags(&event1, cudaEventDisableTiming), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&x1, 64 * sizeof(double)), cudaSuccess);
  launch(fill_kernel, 1, 64, 0, stream1, x1, 64, 2.0);
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  ASSERT_EQ(cudaEventRecord(event1, stream1), cudaSuccess);

  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
  double* x0 = nullptr;
  ASSERT_EQ(cudaMalloc(&x0, 64 * sizeof(double)), cudaSuccess);
  const long long launches = hostcuda_total_launches();
  launch(fill_kernel, 1, 64, 0, stream1, x0, 64, 1.0);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidResourceHandle);
  EXPECT_EQ(hostcuda_total_launches(), launches) << "the refused launch never ran";
  EXPECT_EQ(cudaEventRecord(event1, nullptr), cudaErrorInvalidResourceHandle);
  (void)cudaGetLastError();

  EXPECT_EQ(cudaStreamWaitEvent(cudaStreamPerThread, event1, 0), cudaSuccess);
  EXPECT_EQ(cudaMemcpyAsync(x0, x1, 64 * sizeof(double), cudaMemcpyDeviceToDevice, cudaStreamPerThread), cudaSuccess);
  std::vector<double> back(64);
  ASSERT_EQ(cudaStreamSynchronize(cudaStreamPerThread), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(back.data(), x0, 64 * sizeof(double), cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(back[63], 2.0);

  EXPECT_EQ(cudaFree(x0), cudaSuccess);
  EXPECT_EQ(cudaFree(x1), cudaSuccess);
  EXPECT_EQ(cudaEventDestroy(event1), cudaSuccess);
  EXPECT_EQ(cudaStreamDestroy(stream1), cudaSuccess);
}

// A GPU without peer access faults on a pointer into another device's
// memory: the kernel does not run and the launching device is poisoned.
TEST_F(Devices, KernelReadingAnotherDevicesMemoryFaults) {
  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  double* x1 = nullptr;
  ASSERT_EQ(cudaMalloc(&x1, 64 * sizeof(double)), cudaSuccess);
  ASSERT_EQ(cudaMemset(x1, 0, 64 * sizeof(double)), cudaSuccess);
  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
  launch(fill_kernel, 1, 64, 0, nullptr, x1, 64, 5.0);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorIllegalAddress);
  EXPECT_NE(std::string(hostcuda_last_failure_detail()).find("memory of device 1"), std::string::npos);
  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  double first = -1.0;
  ASSERT_EQ(cudaMemcpy(&first, x1, sizeof first, cudaMemcpyDeviceToHost), cudaSuccess) << "device 1 is healthy";
  EXPECT_EQ(first, 0.0);
  EXPECT_EQ(cudaFree(x1), cudaSuccess);
  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
  ASSERT_EQ(cudaDeviceReset(), cudaSuccess);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
}

}  // namespace
