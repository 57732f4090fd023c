// Semantics of kernels run by the host device layer: barriers, warp
// shuffles, shared memory, atomics, grid-stride loops and the failures of a
// stuck block. The kernels are written as plain CUDA behind the project's
// portability header, as the solver kernels are.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <random>
#include <stdexcept>
#include <vector>

#include "device/block_reduce.h"
#include "device/device_runtime.h"
#include "hostcuda/control.h"

namespace {

// --- kernels -----------------------------------------------------------

__global__ void block_tree_sum_kernel(const double* x, double* block_sums, int n) {
  __shared__ double slot[256];
  const int t = threadIdx.x;
  double acc = 0.0;
  for (int i = blockIdx.x * blockDim.x + t; i < n; i += blockDim.x * gridDim.x) acc += x[i];
  slot[t] = acc;
  __syncthreads();
  for (int s = blockDim.x / 2; s > 0; s >>= 1) {
    if (t < s) slot[t] += slot[t + s];
    __syncthreads();
  }
  if (t == 0) block_sums[blockIdx.x] = slot[0];
}

// Warp sums, then the first warp reduces them: the shuffles inside
// `if (warp == 0)` must meet without the rest of the block.
__global__ void warp_reduce_sum_kernel(const double* x, double* result, int n) {
  __shared__ double warp_sums[32];
  const int t = threadIdx.x + threadIdx.y * blockDim.x;
  const int threads = blockDim.x * blockDim.y;
  double acc = 0.0;
  for (int i = blockIdx.x * threads + t; i < n; i += threads * gridDim.x) acc += x[i];
  for (int offset = 16; offset > 0; offset >>= 1) acc += __shfl_down_sync(0xffffffffu, acc, offset);
  if (t % 32 == 0) warp_sums[t / 32] = acc;
  __syncthreads();
  if (t / 32 == 0) {
    acc = t < (threads + 31) / 32 ? warp_sums[t] : 0.0;
    for (int offset = 16; offset > 0; offset >>= 1) acc += __shfl_down_sync(0xffffffffu, acc, offset);
    if (t == 0) atomicAdd(result, acc);
  }
}

__global__ void neighbour_after_barrier_kernel(int* out) {
  __shared__ int slot[1024];
  const int t = threadIdx.x;
  slot[t] = t * 7 + 1;
  __syncthreads();
  out[t] = slot[(t + 1) % blockDim.x];
}

enum ShuffleKind { kDown, kUp, kXor, kIndex };

__global__ void shuffle_kernel(int kind, int delta, int width, int* out) {
  const int t = threadIdx.x;
  const int value = 1000 + t;
  int got = 0;
  switch (kind) {
    case kDown: got = __shfl_down_sync(0xffffffffu, value, delta, width); break;
    case kUp: got = __shfl_up_sync(0xffffffffu, value, delta, width); break;
    case kXor: got = __shfl_xor_sync(0xffffffffu, value, delta, width); break;
    case kIndex: got = __shfl_sync(0xffffffffu, value, delta, width); break;
  }
  out[t] = got;
}

__global__ void shared_per_block_kernel(int* seen_other_block) {
  __shared__ int owner;
  if (threadIdx.x == 0) owner = blockIdx.x;
  __syncthreads();
  if (owner != static_cast<int>(blockIdx.x)) atomicAdd(seen_other_block, 1);
  __syncthreads();
}

__global__ void dynamic_shared_kernel(double* out) {
  QUELM_DYNAMIC_SHARED(double, buffer);
  buffer[threadIdx.x] = 2.0 * threadIdx.x;
  __syncthreads();
  out[threadIdx.x] = buffer[blockDim.x - 1 - threadIdx.x];
}

__global__ void atomic_count_kernel(double* total, int* itotal, int per_thread) {
  for (int k = 0; k < per_thread; ++k) {
    atomicAdd(total, 1.0);
    atomicAdd(itotal, 1);
  }
}

__global__ void grid_stride_1d_kernel(int* hits, int n) {
  for (int i = blockIdx.x * blockDim.x + threadIdx.x; i < n; i += blockDim.x * gridDim.x) atomicAdd(&hits[i], 1);
}

__global__ void grid_stride_2d_kernel(int* hits, int rows, int cols) {
  for (int i = blockIdx.y * blockDim.y + threadIdx.y; i < rows; i += blockDim.y * gridDim.y)
    for (int j = blockIdx.x * blockDim.x + threadIdx.x; j < cols; j += blockDim.x * gridDim.x)
      atomicAdd(&hits[i * cols + j], 1);
}

// Lane 0 waits at a shuffle that the other lanes never reach, because they
// wait at a barrier that lane 0 never reaches.
__global__ void stuck_kernel(int* out) {
  if (threadIdx.x == 0) {
    out[0] = __shfl_down_sync(0xffffffffu, 1, 1);
  } else {
    __syncthreads();
  }
}

__global__ void write_index_kernel(int* out) { out[threadIdx.x] = threadIdx.x; }

struct Add {
  __device__ double operator()(double x, double y) const { return x + y; }
};
struct Max {
  __device__ double operator()(double x, double y) const { return fmax(x, y); }
};

// The block reductions as the layer serves them: block_sum's result (thread
// 0) in out[0]; the tree sum and maximum as every thread receives them in
// out[1 + 2 t] and out[2 + 2 t].
__global__ void served_reductions_kernel(const double* x, double* out) {
  __shared__ double slots[1024];
  const unsigned t = threadIdx.x;
  const double sum = quelm::device::block_sum(x[t], slots);
  if (t == 0) out[0] = sum;
  out[1 + 2 * t] = quelm::device::block_tree_reduce(x[t], slots, Add{});
  out[2 + 2 * t] = quelm::device::block_tree_reduce(x[t], slots, Max{});
}

// The same reductions written out with shuffles and barriers, as a GPU runs
// them, for the layer to run fiber by fiber: the reference, bit for bit.
__global__ void stepwise_reductions_kernel(const double* x, double* out) {
  __shared__ double warp_sums[32];
  __shared__ double slots[1024];
  const unsigned t = threadIdx.x;
  double value = x[t];
  for (int offset = 16; offset > 0; offset /= 2) value += __shfl_down_sync(0xffffffffu, value, offset);
  if (t % 32 == 0) warp_sums[t / 32] = value;
  __syncthreads();
  if (t < 32) {
    value = t < (blockDim.x + 31) / 32 ? warp_sums[t] : 0.0;
    for (int offset = 16; offset > 0; offset /= 2) value += __shfl_down_sync(0xffffffffu, value, offset);
    if (t == 0) out[0] = value;
  }
  for (int op = 0; op < 2; ++op) {
    __syncthreads();
    slots[t] = x[t];
    __syncthreads();
    for (unsigned s = blockDim.x / 2; s > 0; s /= 2) {
      if (t < s) slots[t] = op == 0 ? slots[t] + slots[t + s] : fmax(slots[t], slots[t + s]);
      __syncthreads();
    }
    out[1 + 2 * t + op] = slots[0];
  }
}

// Thread 0 leaves before the others reach a block reduction.
__global__ void reduction_without_thread_zero_kernel(double* out) {
  __shared__ double slots[32];
  if (threadIdx.x == 0) return;
  out[threadIdx.x] = quelm::device::block_sum(1.0, slots);
}

// Half of the block waits at a barrier, the other half at a reduction.
__global__ void reduction_beside_barrier_kernel(double* out) {
  __shared__ double slots[32];
  if (threadIdx.x < 32) {
    __syncthreads();
  } else {
    out[threadIdx.x] = quelm::device::block_sum(1.0, slots);
  }
}

// --- helpers -----------------------------------------------------------

template <class T>
struct Device {
  explicit Device(std::size_t count, int fill_byte = 0) : count(count) {
    EXPECT_EQ(cudaMalloc(&ptr, count * sizeof(T)), cudaSuccess);
    EXPECT_EQ(cudaMemset(ptr, fill_byte, count * sizeof(T)), cudaSuccess);
  }
  explicit Device(const std::vector<T>& host) : Device(host.size()) {
    EXPECT_EQ(cudaMemcpy(ptr, host.data(), count * sizeof(T), cudaMemcpyHostToDevice), cudaSuccess);
  }
  ~Device() { cudaFree(ptr); }
  std::vector<T> read() const {
    std::vector<T> host(count);
    EXPECT_EQ(cudaMemcpy(host.data(), ptr, count * sizeof(T), cudaMemcpyDeviceToHost), cudaSuccess);
    return host;
  }
  T* ptr = nullptr;
  std::size_t count;
};

class ThreadOrders : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override { hostcuda_set_thread_order(GetParam(), 12345u); }
  void TearDown() override { hostcuda_set_thread_order(0, 0); }
};

INSTANTIATE_TEST_SUITE_P(ForwardReverseShuffled, ThreadOrders, ::testing::Values(0, 1, 2));

// --- tests -------------------------------------------------------------

TEST_P(ThreadOrders, BlockTreeReductionIsExact) {
  const int n = 100003;
  std::vector<double> x(n);
  std::iota(x.begin(), x.end(), 1.0);  // integers: every partial sum is exact
  Device<double> dx(x);
  Device<double> sums(7);
  launch(block_tree_sum_kernel, 7, 256, 0, nullptr, dx.ptr, sums.ptr, n);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  const std::vector<double> partial = sums.read();
  EXPECT_EQ(std::accumulate(partial.begin(), partial.end(), 0.0), 0.5 * n * (n + 1.0));
}

TEST_P(ThreadOrders, WarpReductionInsideFirstWarpOnly) {
  const int n = 2000 * 3 + 5;
  std::vector<double> x(n);
  std::iota(x.begin(), x.end(), 0.0);
  Device<double> dx(x);
  Device<double> result(1);
  launch(warp_reduce_sum_kernel, 5, dim3(32, 8), 0, nullptr, dx.ptr, result.ptr, n);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(result.read()[0], 0.5 * (n - 1.0) * n);
}

TEST_P(ThreadOrders, WritesBeforeBarrierVisibleAfter) {
  for (int threads : {1, 33, 256, 1024}) {
    Device<int> out(threads);
    launch(neighbour_after_barrier_kernel, 1, threads, 0, nullptr, out.ptr);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    const std::vector<int> got = out.read();
    for (int t = 0; t < threads; ++t) ASSERT_EQ(got[t], ((t + 1) % threads) * 7 + 1) << threads << " " << t;
  }
}

TEST_P(ThreadOrders, SharedMemoryIsPrivateToBlockAndSharedByItsThreads) {
  Device<int> seen(1);
  launch(shared_per_block_kernel, 64, 128, 0, nullptr, seen.ptr);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(seen.read()[0], 0);
}

// Expected values from the documented rules: a lane reads the source lane
// within its segment of `width` lanes, or keeps its own value when the source
// falls outside (down/up) or in a later segment (xor).
int expected_shuffle(int kind, int lane, int delta, int width) {
  const int segment = lane / width * width;
  int src = lane;
  switch (kind) {
    case kDown: src = lane % width + delta < width ? lane + delta : lane; break;
    case kUp: src = lane % width >= delta ? lane - delta : lane; break;
    case kXor: src = (lane ^ delta) < segment + width ? (lane ^ delta) : lane; break;
    case kIndex: src = segment + delta % width; break;
  }
  return 1000 + src;
}

TEST_P(ThreadOrders, ShufflesWithEveryOffsetAndWidth) {
  Device<int> out(64);
  for (int kind : {kDown, kUp, kXor, kIndex})
    for (int width : {32, 16, 8, 4, 2})
      for (int delta : {16, 8, 4, 2, 1}) {
        launch(shuffle_kernel, 1, 64, 0, nullptr, kind, delta, width, out.ptr);
        ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        const std::vector<int> got = out.read();
        for (int t = 0; t < 64; ++t)
          ASSERT_EQ(got[t], (t / 32) * 32 + expected_shuffle(kind, t % 32, delta, width))
              << "kind " << kind << " width " << width << " delta " << delta << " thread " << t;
      }
}

// Values of mixed magnitude and sign, so that any change in the order of the
// additions shows in the last bits. 96 threads: block_sum over a block that
// is not a power of two (the tree then drops entries, on both sides alike).
TEST_P(ThreadOrders, BlockReductionsRoundAsTheGpuTreeDoes) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  for (int threads : {32, 96, 256, 1024}) {
    std::vector<double> x(threads);
    for (double& v : x) v = unit(rng) * std::pow(10.0, 8.0 * unit(rng));
    Device<double> dx(x);
    Device<double> served(1 + 2 * threads), stepwise(1 + 2 * threads);
    launch(served_reductions_kernel, 1, threads, 0, nullptr, dx.ptr, served.ptr);
    launch(stepwise_reductions_kernel, 1, threads, 0, nullptr, dx.ptr, stepwise.ptr);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    const std::vector<double> got = served.read(), want = stepwise.read();
    for (int k = 0; k < 1 + 2 * threads; ++k) ASSERT_EQ(got[k], want[k]) << threads << " threads, entry " << k;
  }
}

// The point of serving them: one meeting per reduction, about one switch per
// thread, where the stepwise form needs one per thread and level.
TEST(Kernels, BlockReductionIsOneMeeting) {
  hostcuda_set_block_workers(0);
  Device<double> x(std::vector<double>(256, 1.0));
  Device<double> out(1 + 2 * 256);
  const long long before = hostcuda_fiber_switches();
  // Each kernel has run once the host has waited for it.
  launch(served_reductions_kernel, 1, 256, 0, nullptr, x.ptr, out.ptr);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  const long long served = hostcuda_fiber_switches() - before;
  launch(stepwise_reductions_kernel, 1, 256, 0, nullptr, x.ptr, out.ptr);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  const long long stepwise = hostcuda_fiber_switches() - before - served;
  EXPECT_LE(served, (3 + 1) * 256);  // three meetings, then the returns
  EXPECT_GT(stepwise, 5 * served);
  EXPECT_EQ(out.read()[0], 256.0);
  hostcuda_set_block_workers(1);
}

TEST(Kernels, BlockReductionWithoutEveryThreadFails) {
  for (auto kernel : {reduction_without_thread_zero_kernel, reduction_beside_barrier_kernel}) {
    {
      Device<double> out(64);
      launch(kernel, 2, 64, 0, nullptr, out.ptr);
      EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorLaunchFailure);
      EXPECT_NE(std::string(hostcuda_last_failure_detail()).find("without all of its threads"), std::string::npos);
    }
    ASSERT_EQ(cudaDeviceReset(), cudaSuccess);
  }
  Device<double> ones(std::vector<double>(32, 1.0));
  Device<double> sums(1 + 2 * 32);
  launch(served_reductions_kernel, 1, 32, 0, nullptr, ones.ptr, sums.ptr);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(sums.read()[0], 32.0);
}

TEST(Kernels, DynamicSharedMemory) {
  Device<double> out(96);
  launch(dynamic_shared_kernel, 1, 96, 96 * sizeof(double), nullptr, out.ptr);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  const std::vector<double> got = out.read();
  for (int t = 0; t < 96; ++t) EXPECT_EQ(got[t], 2.0 * (95 - t));
}

TEST(Kernels, AtomicAddFromManyBlocksIsExactOnIntegers) {
  Device<double> total(1);
  Device<int> itotal(1);
  launch(atomic_count_kernel, 300, 128, 0, nullptr, total.ptr, itotal.ptr, 3);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(total.read()[0], 300.0 * 128 * 3);
  EXPECT_EQ(itotal.read()[0], 300 * 128 * 3);
}

TEST(Kernels, GridStrideLoopsCoverEveryElementOnce) {
  const int n = 70001;
  Device<int> hits(n);
  launch(grid_stride_1d_kernel, 17, 256, 0, nullptr, hits.ptr, n);
  const int rows = 123, cols = 77;
  Device<int> hits2(rows * cols);
  launch(grid_stride_2d_kernel, dim3(3, 2), dim3(16, 16), 0, nullptr, hits2.ptr, rows, cols);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  for (int h : hits.read()) ASSERT_EQ(h, 1);
  for (int h : hits2.read()) ASSERT_EQ(h, 1);
}

TEST(Kernels, StuckBlockIsReportedNotHung) {
  {
    Device<int> out(1);
    launch(stuck_kernel, 2, 64, 0, nullptr, out.ptr);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorLaunchTimeout);
    EXPECT_NE(std::string(hostcuda_last_failure_detail()).find("stuck"), std::string::npos);
  }
  ASSERT_EQ(cudaDeviceReset(), cudaSuccess);
  Device<int> ok(32);
  launch(write_index_kernel, 1, 32, 0, nullptr, ok.ptr);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(ok.read()[31], 31);
}

__global__ void throwing_kernel(int* out) {
  if (threadIdx.x == 3) throw std::runtime_error("no exceptions on a GPU");
  out[threadIdx.x] = 1;
}

// As a GPU fault poisons the CUDA context: every later call on the device
// reports the fault, reading it does not clear it, other devices work on, and
// only a reset makes the device usable again, with its memory and streams
// gone.
TEST(Kernels, KernelFaultPoisonsItsDeviceUntilReset) {
  hostcuda_set_device_count(2);
  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  int* out = nullptr;
  ASSERT_EQ(cudaMalloc(&out, 32 * sizeof(int)), cudaSuccess);
  cudaStream_t stream = nullptr;
  ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
  launch(throwing_kernel, 1, 32, 0, stream, out);
  EXPECT_EQ(cudaStreamSynchronize(stream), cudaErrorLaunchFailure);
  EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure);
  EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure) << "reading a sticky error does not clear it";
  void* p = nullptr;
  EXPECT_EQ(cudaMalloc(&p, 16), cudaErrorLaunchFailure);
  int host[32] = {};
  EXPECT_EQ(cudaMemcpy(host, out, sizeof host, cudaMemcpyDeviceToHost), cudaErrorLaunchFailure);
  launch(write_index_kernel, 1, 32, 0, nullptr, out);
  EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure);

  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "device 0 is healthy";
  {
    Device<int> other(32);
    launch(write_index_kernel, 1, 32, 0, nullptr, other.ptr);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  }

  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  const std::size_t live = hostcuda_live_allocations();
  ASSERT_EQ(cudaDeviceReset(), cudaSuccess);
  EXPECT_EQ(hostcuda_live_allocations(), live - 1) << "the reset frees the device's memory";
  EXPECT_EQ(cudaStreamDestroy(stream), cudaErrorInvalidResourceHandle) << "and its streams";
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  {
    Device<int> fresh(32);
    launch(write_index_kernel, 1, 32, 0, nullptr, fresh.ptr);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(fresh.read()[31], 31);
  }
  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
  hostcuda_set_device_count(1);
}

TEST(Kernels, InvalidLaunchConfigurationsFailAsTheRuntimeDoes) {
  Device<int> out(32);
  const struct {
    dim3 grid, block;
    std::size_t shared;
    cudaError_t error;
  } cases[] = {
      {1, 2048, 0, cudaErrorInvalidConfiguration}, {1, dim3(32, 32, 2), 0, cudaErrorInvalidConfiguration},
      {0, 32, 0, cudaErrorInvalidConfiguration},   {dim3(1, 70000), 32, 0, cudaErrorInvalidConfiguration},
      {1, 32, 1 << 20, cudaErrorInvalidValue},
  };
  const long long launches = hostcuda_total_launches();
  for (const auto& c : cases) {
    launch(write_index_kernel, c.grid, c.block, c.shared, nullptr, out.ptr);
    EXPECT_EQ(cudaPeekAtLastError(), c.error);
    EXPECT_EQ(cudaGetLastError(), c.error);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);  // not sticky
  }
  EXPECT_EQ(hostcuda_total_launches(), launches);
  EXPECT_EQ(out.read()[5], 0);  // nothing ran
}

// Large launches share their blocks with worker threads: every block still
// sees its own shared memory, atomics stay exact, and a stuck block anywhere
// in the grid fails the launch.
TEST(Kernels, LargeLaunchesSharedWithWorkersKeepBlockSemantics) {
  // The stuck launch at the end poisons the device; the reset comes after
  // the buffers are gone.
  struct ResetAtEnd {
    ~ResetAtEnd() { (void)cudaDeviceReset(); }
  } reset_at_end;
  hostcuda_set_block_workers(3);
  const int blocks = 256;
  Device<int> seen(1);
  launch(shared_per_block_kernel, blocks, 256, 0, nullptr, seen.ptr);
  Device<double> total(1);
  Device<int> itotal(1);
  launch(atomic_count_kernel, blocks, 256, 0, nullptr, total.ptr, itotal.ptr, 2);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(seen.read()[0], 0);
  EXPECT_EQ(total.read()[0], blocks * 256.0 * 2);
  EXPECT_EQ(itotal.read()[0], blocks * 256 * 2);
  launch(stuck_kernel, blocks, 64, 0, nullptr, seen.ptr);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorLaunchTimeout);
  hostcuda_set_block_workers(1);
}

TEST(Kernels, LaunchCountsAndSwitches) {
  Device<int> out(256);
  const long long before = hostcuda_launch_count(reinterpret_cast<const void*>(&neighbour_after_barrier_kernel));
  const long long switches = hostcuda_fiber_switches();
  launch(neighbour_after_barrier_kernel, 1, 256, 0, nullptr, out.ptr);
  EXPECT_EQ(hostcuda_launch_count(reinterpret_cast<const void*>(&neighbour_after_barrier_kernel)), before + 1);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_GE(hostcuda_fiber_switches() - switches, 2 * 256 - 1);
  // Threads that meet no barrier run as plain calls: two switches a block.
  hostcuda_set_block_workers(0);
  Device<int> hits(4096);
  const long long before_plain = hostcuda_fiber_switches();
  launch(grid_stride_1d_kernel, 16, 256, 0, nullptr, hits.ptr, 4096);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_LE(hostcuda_fiber_switches() - before_plain, 2 * 16);
  for (int h : hits.read()) ASSERT_EQ(h, 1);
  hostcuda_set_block_workers(1);
}

}  // namespace
