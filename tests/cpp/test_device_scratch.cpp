// The device algorithms' scratch: leases of one stream-ordered arena, a
// block of its own for a lease that does not fit while others are out, and
// an arena grown to the largest need once they are back, so that rounds of
// the same sizes stop allocating; and the scope that hands a solve's scratch
// to the algorithms on its stream only.
#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "device/device_algorithms.h"
#include "device/device_scratch.h"
#include "device_test_support.h"

namespace quelm {

namespace {

using test_support::HostLayerTest;
using test_support::to_device;

long long allocations() { return hostcuda_call_count(HOSTCUDA_CALL_MALLOC); }

TEST_F(HostLayerTest, ScratchRoundsOfTheSameSizesStopAllocating) {
  DeviceScratch scratch(cudaStreamPerThread);
  long long made[3] = {};
  for (long long& round : made) {
    const long long before = allocations();
    const ScratchLease<double> first(scratch, 100);
    const ScratchLease<char> second(scratch, 3000);
    // Distinct, aligned as CUDA's allocations are, and usable on the stream.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(first.data()) % 256, 0u);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(second.data()) % 256, 0u);
    const char* first_end = reinterpret_cast<const char*>(first.data() + 100);
    EXPECT_TRUE(second.data() >= first_end || second.data() + 3000 <= reinterpret_cast<const char*>(first.data()));
    CUDA_CHECK(cudaMemsetAsync(first.data(), 0, 100 * sizeof(double), cudaStreamPerThread));
    CUDA_CHECK(cudaMemsetAsync(second.data(), 0, 3000, cudaStreamPerThread));
    round = allocations() - before;
  }
  // The arena and a block for the lease that did not fit; then the arena
  // grown to hold both; then nothing.
  EXPECT_EQ(made[0], 2);
  EXPECT_EQ(made[1], 1);
  EXPECT_EQ(made[2], 0);
  CUDA_CHECK(cudaStreamSynchronize(cudaStreamPerThread));
}

TEST_F(HostLayerTest, ScopeHandsItsScratchToCallsOnItsStreamOnly) {
  DeviceScratch scratch(cudaStreamPerThread);
  EXPECT_NE(&ScratchForCall(cudaStreamPerThread).get(), &scratch);
  {
    const DeviceScratchScope scope(scratch);
    EXPECT_EQ(&ScratchForCall(cudaStreamPerThread).get(), &scratch);
    EXPECT_NE(&ScratchForCall(cudaStreamLegacy).get(), &scratch);
    // The installed scratch belongs to the thread that installed it.
    const DeviceScratch* seen = &scratch;
    std::thread([&] { seen = &ScratchForCall(cudaStreamPerThread).get(); }).join();
    EXPECT_NE(seen, &scratch);
  }
  EXPECT_NE(&ScratchForCall(cudaStreamPerThread).get(), &scratch);
}

// The selection's histogram comes from the installed scratch: repeated
// selections of one size allocate once.
TEST_F(HostLayerTest, RepeatedSelectionsTakeTheInstalledScratch) {
  const std::vector<double> keys = {0.5, 3.0, -1.0, 2.0, 2.0, 7.0, 0.0, 1.5};
  const std::vector<int> values = {0, 1, 2, 3, 4, 5, 6, 7};
  const auto keys_in = to_device(keys);
  const auto values_in = to_device<int>(values);
  const auto keys_out = to_device(std::vector<double>(3));
  const auto values_out = to_device<int>(std::vector<int>(3));
  DeviceScratch scratch(cudaStreamPerThread);
  const DeviceScratchScope scope(scratch);
  long long made[2] = {};
  for (long long& round : made) {
    const long long before = allocations();
    top_k_pairs_kernels(keys_in.data(), values_in.data(), keys_out.data(), values_out.data(), 8, 3,
                        cudaStreamPerThread);
    round = allocations() - before;
    EXPECT_EQ(test_support::to_host(values_out), (std::vector<int>{1, 3, 5}));
  }
  EXPECT_EQ(made[0], 1);
  EXPECT_EQ(made[1], 0);
}

}  // namespace

}  // namespace quelm
