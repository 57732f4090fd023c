// Speed of the host device layer on the shape of the solver's evaluation
// kernels: blocks of 32 x 8 threads sum the rows of a 2000 x 2000 matrix,
// each warp reducing with shuffles and adding into the row sum atomically.
// A second kernel does nothing but meet at barriers, to price one fiber
// switch on its own.
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "device/device_runtime.h"
#include "hostcuda/control.h"

namespace {

__global__ void row_sum_kernel(const double* M, double* row_sums, int n, int m) {
  // threadIdx.y picks a row of the block's 8, the warp's 32 lanes stride its columns.
  for (int i = blockIdx.x * blockDim.y + threadIdx.y; i < n; i += blockDim.y * gridDim.x) {
    double acc = 0.0;
    for (int j = threadIdx.x; j < m; j += 32) acc += M[i * m + j];
    for (int offset = 16; offset > 0; offset >>= 1) acc += __shfl_down_sync(0xffffffffu, acc, offset);
    if (threadIdx.x == 0) atomicAdd(&row_sums[i], acc);
  }
}

__global__ void barrier_kernel(int rounds) {
  for (int r = 0; r < rounds; ++r) __syncthreads();
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
  const int n = 2000, m = 2000, repeats = 5;
  const int workers = static_cast<int>(std::thread::hardware_concurrency()) - 1;
  std::vector<double> host(static_cast<std::size_t>(n) * m, 1.0);
  double* M = nullptr;
  double* sums = nullptr;
  cudaMalloc(&M, host.size() * sizeof(double));
  cudaMalloc(&sums, n * sizeof(double));
  cudaMemcpy(M, host.data(), host.size() * sizeof(double), cudaMemcpyHostToDevice);

  const int blocks = 320;  // the solvers' block budget: 32 * max(SMs, 10)
  cudaMemset(sums, 0, n * sizeof(double));
  launch(row_sum_kernel, blocks, dim3(32, 8), 0, nullptr, M, sums, n, m);  // warm-up
  // Blocks on the launching thread alone, then with the block workers.
  double row_time[2] = {0, 0};
  long long switches = hostcuda_fiber_switches();
  for (int pass = 0; pass < 2; ++pass) {
    hostcuda_set_block_workers(pass == 0 ? 0 : workers);
    const auto start = std::chrono::steady_clock::now();
    for (int r = 0; r < repeats; ++r) launch(row_sum_kernel, blocks, dim3(32, 8), 0, nullptr, M, sums, n, m);
    cudaDeviceSynchronize();
    row_time[pass] = seconds_since(start) / repeats;
  }
  const double row_switches = static_cast<double>(hostcuda_fiber_switches() - switches) / (2 * repeats);
  double check = 0.0;
  cudaMemcpy(&check, sums, sizeof(double), cudaMemcpyDeviceToHost);

  const int rounds = 2000;
  switches = hostcuda_fiber_switches();
  hostcuda_set_block_workers(0);
  const auto start = std::chrono::steady_clock::now();
  launch(barrier_kernel, 1, 256, 0, nullptr, rounds);
  cudaDeviceSynchronize();
  const double barrier_time = seconds_since(start);
  const double barrier_switches = static_cast<double>(hostcuda_fiber_switches() - switches);

  std::printf("row sums, %d x %d, %d blocks of 32 x 8 threads\n", n, m, blocks);
  for (int pass = 0; pass < 2; ++pass) {
    std::printf("  %s\n", pass == 0 ? "launching thread only" : "with block workers");
    std::printf("    time per launch        %10.3f ms\n", row_time[pass] * 1e3);
    std::printf("    elements per second    %10.3e\n", n * static_cast<double>(m) / row_time[pass]);
    std::printf("    fiber switches/second  %10.3e\n", row_switches / row_time[pass]);
  }
  std::printf("  speed-up with %d block worker(s) %.2fx\n", workers, row_time[0] / row_time[1]);
  std::printf("  fiber switches/launch  %10.0f\n", row_switches);
  std::printf("  row 0 sum              %10.1f (expected %d)\n", check, (2 * repeats + 1) * m);
  std::printf("barriers only, 256 threads x %d rounds\n", rounds);
  std::printf("  fiber switches         %10.0f\n", barrier_switches);
  std::printf("  ns per fiber switch    %10.2f\n", barrier_time * 1e9 / barrier_switches);
  cudaFree(M);
  cudaFree(sums);
  return 0;
}
