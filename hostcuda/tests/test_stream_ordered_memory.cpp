// Stream-ordered memory (cudaMallocAsync / cudaFreeAsync): it belongs to the
// device of its stream, freeing it is not a host wait, and device work that
// reaches it outside the span between its allocation and its free in stream
// order faults, in both work modes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device/device_runtime.h"
#include "hostcuda/control.h"

namespace {

constexpr int kN = 256;
constexpr double kWritten = 7.0;

__global__ void fill_kernel(double* x, int n, double value) {
  for (int i = blockIdx.x * blockDim.x + threadIdx.x; i < n; i += blockDim.x * gridDim.x) x[i] = value;
}

class StreamOrderedMemory : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    hostcuda_set_deferred(GetParam());
    (void)cudaGetLastError();
    ASSERT_EQ(cudaStreamCreateWithFlags(&first_, cudaStreamNonBlocking), cudaSuccess);
    ASSERT_EQ(cudaStreamCreateWithFlags(&second_, cudaStreamNonBlocking), cudaSuccess);
  }
  void TearDown() override {
    (void)cudaStreamDestroy(first_);
    (void)cudaStreamDestroy(second_);
    // Heals the device of a test that faulted it, and frees what it left.
    (void)cudaDeviceReset();
    hostcuda_set_deferred(process_mode_);
    hostcuda_set_capacity(0);
  }
  std::string fault_after_synchronising(cudaStream_t stream) {
    const cudaError_t error = cudaStreamSynchronize(stream);
    return error == cudaSuccess ? std::string() : std::string(hostcuda_last_failure_detail());
  }
  cudaStream_t first_ = nullptr;
  cudaStream_t second_ = nullptr;
  int process_mode_ = hostcuda_deferred();
};

// Written, read back and freed on one stream: the free waits in the
// stream's order for the work issued before it, never the host.
TEST_P(StreamOrderedMemory, WorkBeforeTheFreeOnItsStreamSeesTheMemory) {
  double* x = nullptr;
  ASSERT_EQ(cudaMallocAsync(&x, kN * sizeof(double), first_), cudaSuccess);
  launch(fill_kernel, 2, 64, 0, first_, x, kN, kWritten);
  std::vector<double> out(kN, 0.0);
  double* pinned = nullptr;
  ASSERT_EQ(cudaMallocHost(&pinned, kN * sizeof(double)), cudaSuccess);
  ASSERT_EQ(cudaMemcpyAsync(pinned, x, kN * sizeof(double), cudaMemcpyDeviceToHost, first_), cudaSuccess);
  const long long waits = hostcuda_host_waits();
  ASSERT_EQ(cudaFreeAsync(x, first_), cudaSuccess);
  EXPECT_EQ(hostcuda_host_waits(), waits) << "cudaFreeAsync made the host wait";
  EXPECT_EQ(fault_after_synchronising(first_), "");
  EXPECT_EQ(pinned[kN - 1], kWritten);
  EXPECT_EQ(cudaFreeHost(pinned), cudaSuccess);
}

// The other stream's kernel is ordered after the allocation, and the free
// after the kernel, by events, or by nothing.
TEST_P(StreamOrderedMemory, UseOnAnotherStreamNeedsEdgesToTheAllocationAndTheFree) {
  struct Case {
    bool edge_from_allocation;
    bool edge_to_free;
    const char* fault;  // part of the expected detail, empty for none
  };
  const bool deferred = GetParam() != 0;
  // Issued in program order, a use is always inside the span; only deferred
  // streams can run it before the allocation or after the free.
  const Case cases[] = {
      {true, true, ""},
      {false, true, deferred ? "before its allocation" : ""},
      {true, false, deferred ? "after its free" : ""},
  };
  cudaEvent_t event = nullptr;
  ASSERT_EQ(cudaEventCreateWithFlags(&event, cudaEventDisableTiming), cudaSuccess);
  for (const Case& c : cases) {
    double* x = nullptr;
    ASSERT_EQ(cudaMallocAsync(&x, kN * sizeof(double), first_), cudaSuccess);
    if (c.edge_from_allocation) {
      ASSERT_EQ(cudaEventRecord(event, first_), cudaSuccess);
      ASSERT_EQ(cudaStreamWaitEvent(second_, event, 0), cudaSuccess);
    }
    launch(fill_kernel, 2, 64, 0, second_, x, kN, kWritten);
    if (c.edge_to_free) {
      ASSERT_EQ(cudaEventRecord(event, second_), cudaSuccess);
      ASSERT_EQ(cudaStreamWaitEvent(first_, event, 0), cudaSuccess);
    }
    ASSERT_EQ(cudaFreeAsync(x, first_), cudaSuccess);
    // Deferred streams run when waited for: the kernel's stream first runs
    // it before the allocation unless an edge holds it back; the free's
    // stream first runs the free before it unless an edge does.
    const cudaStream_t sooner = c.edge_to_free ? second_ : first_;
    const cudaStream_t later = c.edge_to_free ? first_ : second_;
    std::string fault = fault_after_synchronising(sooner);
    if (fault.empty()) fault = fault_after_synchronising(later);
    if (*c.fault == '\0') {
      EXPECT_EQ(fault, "") << c.edge_from_allocation << c.edge_to_free;
    } else {
      EXPECT_NE(fault.find(c.fault), std::string::npos) << fault;
      ASSERT_EQ(cudaDeviceReset(), cudaSuccess);
      ASSERT_EQ(cudaStreamCreateWithFlags(&first_, cudaStreamNonBlocking), cudaSuccess);
      ASSERT_EQ(cudaStreamCreateWithFlags(&second_, cudaStreamNonBlocking), cudaSuccess);
      ASSERT_EQ(cudaEventCreateWithFlags(&event, cudaEventDisableTiming), cudaSuccess);
    }
  }
  EXPECT_EQ(cudaEventDestroy(event), cudaSuccess);
}

TEST_P(StreamOrderedMemory, CopyIntoFreedMemoryFaults) {
  double* x = nullptr;
  ASSERT_EQ(cudaMallocAsync(&x, kN * sizeof(double), first_), cudaSuccess);
  ASSERT_EQ(cudaFreeAsync(x, first_), cudaSuccess);
  ASSERT_EQ(cudaMemsetAsync(x, 0, kN * sizeof(double), first_), cudaSuccess);
  EXPECT_EQ(cudaStreamSynchronize(first_), cudaErrorIllegalAddress);
  EXPECT_NE(std::string(hostcuda_last_failure_detail()).find("after its free"), std::string::npos);
}

// cudaFreeHost does not wait for queued work: a kernel still queued on the
// mapped memory when it is freed faults its device, as the GPU would on
// memory no longer mapped, unless the host waited for the kernel first.
TEST_P(StreamOrderedMemory, MappedHostMemoryFreedUnderQueuedWorkFaultsThatWork) {
  const bool deferred = GetParam() != 0;
  for (const bool waited : {true, false}) {
    double* host = nullptr;
    double* alias = nullptr;
    ASSERT_EQ(cudaHostAlloc(&host, kN * sizeof(double), cudaHostAllocMapped), cudaSuccess);
    ASSERT_EQ(cudaHostGetDevicePointer(&alias, host, 0), cudaSuccess);
    const std::size_t live = hostcuda_live_allocations();
    launch(fill_kernel, 2, 64, 0, first_, alias, kN, kWritten);
    if (waited) {
      ASSERT_EQ(cudaStreamSynchronize(first_), cudaSuccess);
      EXPECT_EQ(host[kN - 1], kWritten);
    }
    ASSERT_EQ(cudaFreeHost(host), cudaSuccess);
    EXPECT_EQ(hostcuda_live_allocations(), live - 1) << "the free is the program's last word on it";
    EXPECT_EQ(cudaFreeHost(host), cudaErrorInvalidValue) << "freed twice";
    const std::string fault = fault_after_synchronising(first_);
    if (waited || !deferred) {
      EXPECT_EQ(fault, "");
    } else {
      EXPECT_NE(fault.find("reaches mapped host memory after its free"), std::string::npos) << fault;
      ASSERT_EQ(cudaDeviceReset(), cudaSuccess);
      ASSERT_EQ(cudaStreamCreateWithFlags(&first_, cudaStreamNonBlocking), cudaSuccess);
      ASSERT_EQ(cudaStreamCreateWithFlags(&second_, cudaStreamNonBlocking), cudaSuccess);
    }
  }
}

// Pinning and unpinning synchronise a GPU: after device work each is a wait.
TEST_P(StreamOrderedMemory, PinningAndUnpinningHostMemoryAreHostWaits) {
  const auto some_work = [&] { launch(fill_kernel, 1, 32, 0, first_, static_cast<double*>(nullptr), 0, kWritten); };
  double* host = nullptr;
  some_work();
  const long long waits = hostcuda_host_waits();
  ASSERT_EQ(cudaHostAlloc(&host, kN * sizeof(double), cudaHostAllocMapped), cudaSuccess);
  EXPECT_EQ(hostcuda_host_waits(), waits + 1);
  some_work();
  ASSERT_EQ(cudaStreamSynchronize(first_), cudaSuccess);
  ASSERT_EQ(cudaFreeHost(host), cudaSuccess);
  ASSERT_EQ(cudaMallocHost(&host, kN * sizeof(double)), cudaSuccess);
  EXPECT_EQ(hostcuda_host_waits(), waits + 2) << "nothing issued since the synchronisation: no new wait";
  some_work();
  ASSERT_EQ(cudaStreamSynchronize(first_), cudaSuccess);
  some_work();
  ASSERT_EQ(cudaFreeHost(host), cudaSuccess);
  EXPECT_EQ(hostcuda_host_waits(), waits + 4);
  EXPECT_EQ(cudaStreamSynchronize(first_), cudaSuccess);
}

// The program owns it until it issues the free; the device's memory is
// taken until the free runs.
TEST_P(StreamOrderedMemory, OwnershipEndsAtTheFreeAndTheMemoryReturnsWhenItRuns) {
  // Under a capacity the free memory is the layer's own count (without one
  // it is the machine's, which a small allocation need not move).
  hostcuda_set_capacity(std::size_t{1} << 30);
  std::size_t free_before = 0;
  std::size_t total = 0;
  ASSERT_EQ(cudaMemGetInfo(&free_before, &total), cudaSuccess);
  const std::size_t live = hostcuda_live_allocations();
  const long long allocations = hostcuda_call_count(HOSTCUDA_CALL_MALLOC);
  double* x = nullptr;
  ASSERT_EQ(cudaMallocAsync(&x, kN * sizeof(double), first_), cudaSuccess);
  EXPECT_EQ(hostcuda_call_count(HOSTCUDA_CALL_MALLOC), allocations + 1);
  EXPECT_EQ(hostcuda_live_allocations(), live + 1);
  launch(fill_kernel, 2, 64, 0, first_, x, kN, kWritten);
  ASSERT_EQ(cudaFreeAsync(x, first_), cudaSuccess);
  EXPECT_EQ(hostcuda_live_allocations(), live);
  std::size_t free_now = 0;
  ASSERT_EQ(cudaMemGetInfo(&free_now, &total), cudaSuccess);
  EXPECT_EQ(free_now == free_before, GetParam() == 0) << "deferred: the free has not run yet";
  ASSERT_EQ(cudaStreamSynchronize(first_), cudaSuccess);
  ASSERT_EQ(cudaMemGetInfo(&free_now, &total), cudaSuccess);
  EXPECT_EQ(free_now, free_before);
}

TEST_P(StreamOrderedMemory, RefusesWhatTheRuntimeRefuses) {
  double* x = nullptr;
  cudaStream_t destroyed = nullptr;
  ASSERT_EQ(cudaStreamCreate(&destroyed), cudaSuccess);
  ASSERT_EQ(cudaStreamDestroy(destroyed), cudaSuccess);
  EXPECT_EQ(cudaMallocAsync(&x, 8, destroyed), cudaErrorInvalidResourceHandle);
  EXPECT_EQ(cudaMallocAsync(static_cast<double**>(nullptr), 8, first_), cudaErrorInvalidValue);
  ASSERT_EQ(cudaMallocAsync(&x, 0, first_), cudaSuccess);
  EXPECT_EQ(x, nullptr);
  EXPECT_EQ(cudaFreeAsync(nullptr, first_), cudaSuccess);

  double* plain = nullptr;
  ASSERT_EQ(cudaMalloc(&plain, 8), cudaSuccess);
  EXPECT_EQ(cudaFreeAsync(plain, first_), cudaErrorInvalidValue) << "cudaMalloc memory";
  EXPECT_EQ(cudaFree(plain), cudaSuccess);

  ASSERT_EQ(cudaMallocAsync(&x, 8, first_), cudaSuccess);
  EXPECT_EQ(cudaFreeAsync(x, destroyed), cudaErrorInvalidResourceHandle);
  ASSERT_EQ(cudaFreeAsync(x, first_), cudaSuccess);
  EXPECT_EQ(cudaFreeAsync(x, first_), cudaErrorInvalidValue) << "freed twice";
  EXPECT_EQ(cudaFree(x), cudaErrorInvalidDevicePointer) << "freed twice";

  hostcuda_fail_nth_call(HOSTCUDA_CALL_MALLOC, 1, cudaErrorMemoryAllocation);
  EXPECT_EQ(cudaMallocAsync(&x, 8, first_), cudaErrorMemoryAllocation);
  hostcuda_set_capacity(1024);
  EXPECT_EQ(cudaMallocAsync(&x, 2048, first_), cudaErrorMemoryAllocation);
  hostcuda_reset_faults();
  (void)cudaGetLastError();
  EXPECT_EQ(cudaStreamSynchronize(first_), cudaSuccess) << "none of these is sticky";
}

// Memory of a stream of device 1 is device 1's, whichever device is current
// when it is allocated: a kernel of device 0 faults on it.
TEST_P(StreamOrderedMemory, BelongsToTheDeviceOfItsStream) {
  hostcuda_set_device_count(2);
  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  cudaStream_t stream1 = nullptr;
  ASSERT_EQ(cudaStreamCreate(&stream1), cudaSuccess);
  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
  double* x = nullptr;
  ASSERT_EQ(cudaMallocAsync(&x, kN * sizeof(double), stream1), cudaSuccess);
  ASSERT_EQ(cudaStreamSynchronize(stream1), cudaSuccess);
  launch(fill_kernel, 2, 64, 0, first_, x, kN, kWritten);
  EXPECT_EQ(cudaStreamSynchronize(first_), cudaErrorIllegalAddress);
  EXPECT_NE(std::string(hostcuda_last_failure_detail()).find("memory of device 1"), std::string::npos);
  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  EXPECT_EQ(cudaFreeAsync(x, stream1), cudaSuccess);
  EXPECT_EQ(cudaStreamDestroy(stream1), cudaSuccess);
  EXPECT_EQ(cudaStreamSynchronize(nullptr), cudaSuccess) << "device 1 is healthy";
  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
  hostcuda_set_device_count(1);
}

INSTANTIATE_TEST_SUITE_P(WorkModes, StreamOrderedMemory, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return info.param != 0 ? "Deferred" : "Immediate";
                         });

}  // namespace
