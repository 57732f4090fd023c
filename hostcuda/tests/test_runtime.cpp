// Runtime calls of the host device layer: memory, copies, streams and their
// ordering, errors, fault injection and the capacity limit.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "device/device_runtime.h"
#include "hostcuda/control.h"

namespace {

// Each thread starts at its own global index and steps by the total thread count, so every element
// below n is incremented exactly once whatever the grid shape. With 2 blocks of 64, thread 3 of
// block 1 takes 67, 195, 323 and so on; threads whose start is at or beyond n do nothing.
__global__ void add_one_kernel(double* x, int n) {
  for (int i = blockIdx.x * blockDim.x + threadIdx.x; i < n; i += blockDim.x * gridDim.x) x[i] += 1.0;
}

// Fixture that gives each test a clean fault and error state and checks that it frees what it
// allocates. A test must release its memory in its own body, since TearDown only compares counts
// and frees nothing.
class Runtime : public ::testing::Test {
 protected:
  void SetUp() override {
    hostcuda_reset_faults();
    (void)cudaGetLastError();
    // Taken as a baseline because the count covers the whole process; TearDown asks for the same
    // number again, not for zero.
    live_ = hostcuda_live_allocations();
  }
  void TearDown() override {
    hostcuda_reset_faults();
    EXPECT_EQ(hostcuda_live_allocations(), live_) << "a test leaked device memory";
  }
  std::size_t live_ = 0;
};

TEST_F(Runtime, MemoryRoundTripAndPoisonedFreshMemory) {
  double* d = nullptr;
  ASSERT_EQ(cudaMalloc(&d, 10 * sizeof(double)), cudaSuccess);
  // Allocations start on a 256-byte boundary.
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(d) % 256, 0u);
  double first;
  ASSERT_EQ(cudaMemcpy(&first, d, sizeof(double), cudaMemcpyDeviceToHost), cudaSuccess);
  // The read comes before any write to d, so the NaN can only come from the fill the layer gives
  // new memory. A kernel that reads uninitialised memory thus yields NaN, not a plausible zero.
  EXPECT_TRUE(std::isnan(first)) << "fresh device memory is poisoned";
  std::vector<double> host(10, 3.5), back(10);
  ASSERT_EQ(cudaMemcpy(d, host.data(), 80, cudaMemcpyHostToDevice), cudaSuccess);
  // The pointer may lie inside an allocation. This clears bytes 40 to 79, so element 4 is the last
  // to keep 3.5 and element 5 the first to read 0.0.
  ASSERT_EQ(cudaMemset(d + 5, 0, 5 * sizeof(double)), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(back.data(), d, 80, cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(back[4], 3.5);
  EXPECT_EQ(back[5], 0.0);
  EXPECT_EQ(cudaFree(d), cudaSuccess);
  EXPECT_EQ(cudaFree(d), cudaErrorInvalidDevicePointer) << "double free is detected";
  EXPECT_EQ(cudaFree(nullptr), cudaSuccess);
  // The value 7 names no copy direction, so the call is refused for its kind although both
  // pointers are valid host memory.
  EXPECT_EQ(cudaMemcpy(back.data(), host.data(), 8, static_cast<cudaMemcpyKind>(7)), cudaErrorInvalidMemcpyDirection);
}

// What crosses the bus, each way, by kind or, for cudaMemcpyDefault, by
// the pointers; copies on one side count nothing.
TEST_F(Runtime, BusBytesCountCopiesBetweenHostAndDevice) {
  double* d = nullptr;
  double* e = nullptr;
  ASSERT_EQ(cudaMalloc(&d, 10 * sizeof(double)), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&e, 10 * sizeof(double)), cudaSuccess);
  std::vector<double> host(10, 1.0), back(10);
  // The counters run on across tests, so only differences from these starting values are checked.
  const long long up = hostcuda_bus_bytes(0);
  const long long down = hostcuda_bus_bytes(1);
  ASSERT_EQ(cudaMemcpy(d, host.data(), 80, cudaMemcpyHostToDevice), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(e, host.data(), 24, cudaMemcpyDefault), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(e, d, 80, cudaMemcpyDeviceToDevice), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(e, d, 80, cudaMemcpyDefault), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(back.data(), host.data(), 80, cudaMemcpyHostToHost), cudaSuccess);
  ASSERT_EQ(cudaMemcpyAsync(back.data(), e, 40, cudaMemcpyDeviceToHost, cudaStreamPerThread), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(back.data(), d, 16, cudaMemcpyDefault), cudaSuccess);
  // Up: the explicit 80 bytes plus the 24 whose direction was deduced from the pointers. The two
  // device-to-device copies and the host-to-host copy add nothing.
  EXPECT_EQ(hostcuda_bus_bytes(0) - up, 80 + 24);
  // Down: 40 bytes from the asynchronous copy and 16 from the deduced one.
  EXPECT_EQ(hostcuda_bus_bytes(1) - down, 40 + 16);
  // Only 0 and 1 name a direction; this other index reads as zero.
  EXPECT_EQ(hostcuda_bus_bytes(2), 0);
  EXPECT_EQ(cudaFree(d), cudaSuccess);
  EXPECT_EQ(cudaFree(e), cudaSuccess);
}

TEST_F(Runtime, MappedPinnedMemoryIsSeenByKernels) {
  double* host = nullptr;
  double* device_alias = nullptr;
  ASSERT_EQ(cudaHostAlloc(&host, 4 * sizeof(double), cudaHostAllocMapped), cudaSuccess);
  ASSERT_EQ(cudaHostGetDevicePointer(&device_alias, host, 0), cudaSuccess);
  for (int i = 0; i < 4; ++i) host[i] = i;
  launch(add_one_kernel, 1, 32, 0, cudaStreamPerThread, device_alias, 4);
  // The launch may return before the kernel has run, so the host must wait here before reading its
  // own memory. Element 3 was set to 3 and becomes 4.
  ASSERT_EQ(cudaStreamSynchronize(cudaStreamPerThread), cudaSuccess);
  EXPECT_EQ(host[3], 4.0);
  // Only the start of the allocation is accepted here; a pointer to its second element is refused.
  EXPECT_EQ(cudaHostGetDevicePointer(&device_alias, &host[1], 0), cudaErrorInvalidValue);
  EXPECT_EQ(cudaFreeHost(host), cudaSuccess);
}

TEST_F(Runtime, StreamsOrderTheirWorkAndCheckHandles) {
  cudaStream_t s = nullptr;
  ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
  // Counted with s already alive, so destroying it must leave one fewer.
  const std::size_t streams = hostcuda_live_streams();
  double* d = nullptr;
  ASSERT_EQ(cudaMalloc(&d, 1000 * sizeof(double)), cudaSuccess);
  std::vector<double> host(1000, 1.0), back(1000);
  // copy in, two kernels, copy out on one stream; then the same on the
  // per-thread and the legacy default streams, which are ordered together.
  ASSERT_EQ(cudaMemcpyAsync(d, host.data(), 8000, cudaMemcpyHostToDevice, s), cudaSuccess);
  launch(add_one_kernel, 2, 64, 0, s, d, 1000);
  launch(add_one_kernel, 2, 64, 0, s, d, 1000);
  ASSERT_EQ(cudaMemcpyAsync(back.data(), d, 8000, cudaMemcpyDeviceToHost, s), cudaSuccess);
  ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
  // 1.0 copied in, plus one from each of two kernels. A copy that overtook either kernel would
  // give less.
  EXPECT_EQ(back[999], 3.0);
  launch(add_one_kernel, 2, 64, 0, cudaStreamPerThread, d, 1000);
  // No explicit synchronisation precedes this blocking copy; reading 4.0 shows that it waited for
  // the kernel on the per-thread stream.
  ASSERT_EQ(cudaMemcpy(back.data(), d, 8000, cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(back[0], 4.0);
  ASSERT_EQ(cudaStreamDestroy(s), cudaSuccess);
  EXPECT_EQ(hostcuda_live_streams(), streams - 1);
  // The stale handle is checked, not dereferenced: waiting, issuing work and destroying again all
  // report the same error.
  EXPECT_EQ(cudaStreamSynchronize(s), cudaErrorInvalidResourceHandle);
  EXPECT_EQ(cudaMemsetAsync(d, 0, 8, s), cudaErrorInvalidResourceHandle);
  EXPECT_EQ(cudaStreamDestroy(s), cudaErrorInvalidResourceHandle);
  ASSERT_EQ(cudaFree(d), cudaSuccess);
}

TEST_F(Runtime, DeviceAttributesAndErrorTexts) {
  int device = -1, sms = 0, warp = 0;
  ASSERT_EQ(cudaGetDevice(&device), cudaSuccess);
  ASSERT_EQ(cudaDeviceGetAttribute(&sms, cudaDevAttrMultiProcessorCount, device), cudaSuccess);
  ASSERT_EQ(cudaDeviceGetAttribute(&warp, cudaDevAttrWarpSize, device), cudaSuccess);
  EXPECT_GE(sms, 1);
  EXPECT_EQ(warp, 32);
  // Device 3 does not exist here, so the query fails even though the attribute is a valid one.
  EXPECT_EQ(cudaDeviceGetAttribute(&sms, cudaDevAttrWarpSize, 3), cudaErrorInvalidDevice);
  EXPECT_STREQ(cudaGetErrorString(cudaErrorMemoryAllocation), "out of memory");
  EXPECT_STREQ(cudaGetErrorString(cudaErrorInvalidValue), "invalid argument");
  EXPECT_STREQ(cudaGetErrorName(cudaErrorInvalidConfiguration), "cudaErrorInvalidConfiguration");
}

TEST_F(Runtime, FaultInjectionFailsTheNthCallOnly) {
  struct Case {
    hostcuda_call_kind kind;
    cudaError_t error;
  };
  double* d = nullptr;
  ASSERT_EQ(cudaMalloc(&d, 64), cudaSuccess);
  double host[8] = {};
  // Issues one call of the given kind and returns its error, cleaning up after itself so that
  // repeated runs leave no allocation or stream behind. The copy, memset and launch cases share
  // the 64 bytes of d, which are 8 doubles.
  const auto call = [&](hostcuda_call_kind kind) -> cudaError_t {
    switch (kind) {
      case HOSTCUDA_CALL_MALLOC: {
        void* p = nullptr;
        const cudaError_t e = cudaMalloc(&p, 16);
        cudaFree(p);
        return e;
      }
      case HOSTCUDA_CALL_HOST_ALLOC: {
        void* p = nullptr;
        const cudaError_t e = cudaHostAlloc(&p, 16, cudaHostAllocMapped);
        cudaFreeHost(p);
        return e;
      }
      case HOSTCUDA_CALL_MEMCPY: return cudaMemcpy(host, d, 64, cudaMemcpyDeviceToHost);
      case HOSTCUDA_CALL_MEMSET: return cudaMemset(d, 0, 64);
      // The launch's error is collected through cudaGetLastError, which also clears it, so the
      // next run does not see an old failure.
      case HOSTCUDA_CALL_LAUNCH: launch(add_one_kernel, 1, 8, 0, nullptr, d, 8); return cudaGetLastError();
      case HOSTCUDA_CALL_STREAM_CREATE: {
        cudaStream_t s = nullptr;
        const cudaError_t e = cudaStreamCreate(&s);
        // After a failure s is still null, which denotes the default stream, not one to destroy.
        if (e == cudaSuccess) cudaStreamDestroy(s);
        return e;
      }
      case HOSTCUDA_CALL_SYNCHRONIZE: return cudaDeviceSynchronize();
      default: return cudaErrorUnknown;
    }
  };
  for (const Case& c :
       {Case{HOSTCUDA_CALL_MALLOC, cudaErrorMemoryAllocation},
        Case{HOSTCUDA_CALL_HOST_ALLOC, cudaErrorMemoryAllocation}, Case{HOSTCUDA_CALL_MEMCPY, cudaErrorIllegalAddress},
        Case{HOSTCUDA_CALL_MEMSET, cudaErrorInvalidValue}, Case{HOSTCUDA_CALL_LAUNCH, cudaErrorLaunchFailure},
        Case{HOSTCUDA_CALL_STREAM_CREATE, cudaErrorUnknown}, Case{HOSTCUDA_CALL_SYNCHRONIZE, cudaErrorLaunchFailure}}) {
    // Counting starts when the fault is armed: calls one and two succeed, the third returns the
    // chosen error and the fourth succeeds again. Earlier calls of the same kind, such as the
    // cudaMalloc of d, do not count.
    hostcuda_fail_nth_call(c.kind, 3, c.error);
    EXPECT_EQ(call(c.kind), cudaSuccess) << c.kind;
    EXPECT_EQ(call(c.kind), cudaSuccess) << c.kind;
    EXPECT_EQ(call(c.kind), c.error) << c.kind;
    EXPECT_EQ(call(c.kind), cudaSuccess) << c.kind << ": a fault fires once";
    (void)cudaGetLastError();
  }
  ASSERT_EQ(cudaFree(d), cudaSuccess);
}

// Without a capacity the device has the machine's memory, of which the
// system's available part is free: what a solve's memory check compares with.
TEST_F(Runtime, MemoryInfoReportsTheMachineWithoutACapacity) {
  std::size_t free_bytes = 0, total = 0;
  ASSERT_EQ(cudaMemGetInfo(&free_bytes, &total), cudaSuccess);
  // Total is the number of physical pages times the page size.
  EXPECT_EQ(total,
            static_cast<std::size_t>(sysconf(_SC_PHYS_PAGES)) * static_cast<std::size_t>(sysconf(_SC_PAGE_SIZE)));
  EXPECT_GT(free_bytes, 0u);
  EXPECT_LE(free_bytes, total);
}

TEST_F(Runtime, CapacityLimitMakesLargeAllocationsFail) {
  // A capacity of 1 MiB, or 1024 KiB.
  hostcuda_set_capacity(1 << 20);
  void* a = nullptr;
  void* b = nullptr;
  ASSERT_EQ(cudaMalloc(&a, 768 << 10), cudaSuccess);
  // 768 + 512 = 1280 KiB exceeds the limit, and the failed call leaves b null.
  EXPECT_EQ(cudaMalloc(&b, 512 << 10), cudaErrorMemoryAllocation);
  EXPECT_EQ(b, nullptr);
  std::size_t free_bytes = 0, total = 0;
  ASSERT_EQ(cudaMemGetInfo(&free_bytes, &total), cudaSuccess);
  EXPECT_EQ(total, std::size_t{1} << 20);
  // 1024 - 768 = 256 KiB, so the refused request reserved nothing.
  EXPECT_EQ(free_bytes, std::size_t{256} << 10);
  ASSERT_EQ(cudaFree(a), cudaSuccess);
  // The size refused above now fits, because freeing a gave its 768 KiB back to the capacity.
  ASSERT_EQ(cudaMalloc(&b, 512 << 10), cudaSuccess);
  ASSERT_EQ(cudaFree(b), cudaSuccess);
}

}  // namespace
