// The device algorithms' scratch: leases of one stream-ordered arena, a
// block of its own for a lease that does not fit while others are out, and
// an arena grown to the largest need once they are back, so that rounds of
// the same sizes stop allocating; the scope that hands a solve's scratch to
// the algorithms on its stream only; and the solves whose iterations take
// their scratch, or their reduction targets, from memory made once.
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <thread>
#include <vector>

#include "device/device_algorithms.h"
#include "device/device_scratch.h"
#include "device_test_support.h"
#include "solvers.h"
#include "transport_problem.h"

namespace quelm {

namespace {

using test_support::HostLayerTest;
using test_support::Problem;
using test_support::random_problem;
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
  const std::vector<std::int64_t> values = {0, 1, 2, 3, 4, 5, 6, 7};
  const auto keys_in = to_device(keys);
  const auto values_in = to_device<std::int64_t>(values);
  const auto keys_out = to_device(std::vector<double>(3));
  const auto values_out = to_device<std::int64_t>(std::vector<std::int64_t>(3));
  DeviceScratch scratch(cudaStreamPerThread);
  const DeviceScratchScope scope(scratch);
  long long made[2] = {};
  for (long long& round : made) {
    const long long before = allocations();
    top_k_pairs_kernels(keys_in.data(), values_in.data(), keys_out.data(), values_out.data(), 8, 3,
                        cudaStreamPerThread);
    round = allocations() - before;
    EXPECT_EQ(test_support::to_host(values_out), (std::vector<std::int64_t>{1, 3, 5}));
  }
  EXPECT_EQ(made[0], 1);
  EXPECT_EQ(made[1], 0);
}

// The allocations of `solve(max_iter)` for two iteration counts; each run
// must do every iteration it is allowed.
template <class Solve>
std::vector<long long> allocations_of_runs(const Solve& solve, std::initializer_list<int> iteration_counts) {
  std::vector<long long> made;
  for (const int max_iter : iteration_counts) {
    const long long before = allocations();
    EXPECT_EQ(solve(max_iter), max_iter);
    made.push_back(allocations() - before);
  }
  return made;
}

// A sparse pattern, rebuilt every iteration: each one selects, sorts and
// scans through the device algorithms, which find the solve's scratch
// installed for its stream and allocate nothing of their own.
TEST_F(HostLayerTest, SplrIterationsTakeTheSolvesScratch) {
  const Problem p = random_problem(24, 20, 17, 0.1);
  std::vector<double> P(p.M.size());
  const auto solve = [&](int max_iter) {
    int niter = 0;
    cuda_sinkhorn_splr(p.M.data(), p.a.data(), p.b.data(), P.data(), p.reg, max_iter, 0.0, p.n, p.m, &niter, 0.2, 1e-3,
                       1, 2, 0, nullptr, nullptr, false, false);
    return niter;
  };
  const std::vector<long long> made = allocations_of_runs(solve, {2, 8});
  EXPECT_EQ(made[1], made[0]);
}

// Heavy weights make the row-marginal error large while the dual change is
// already small, so that most iterations run the marginal check of the stop
// test (tol 0 would never start it); the check reduces into memory the run
// made once.
TEST_F(HostLayerTest, BcdMarginalChecksAllocateNothing) {
  Problem p = random_problem(24, 20, 19, 0.02);
  for (double& w : p.a) w *= 1e6;
  for (double& w : p.b) w *= 1e6;
  std::vector<double> P(p.M.size());
  const auto solve = [&](int max_iter) {
    int niter = 0;
    cuda_sinkhorn_bcd(p.M.data(), p.a.data(), p.b.data(), P.data(), p.reg, max_iter, 1e-2, p.n, p.m, &niter, nullptr,
                      nullptr, false, false);
    return niter;
  };
  const std::vector<long long> made = allocations_of_runs(solve, {3, 12});
  EXPECT_EQ(made[1], made[0]);
}

}  // namespace

}  // namespace quelm
