// Faults that only a real GPU would show, reproduced by the host layer's
// strict rules: a solver thread on the wrong device, cuDSS objects that
// outlive the stream they work on, and device-wide synchronisations (pinning
// host memory) in every solve.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "device_test_support.h"
#include "linsolve.h"
#include "sinkhorn/sinkhorn_accelerated.h"
#include "solvers.h"
#include "splr/splr_solve.h"
#include "transport_problem.h"

namespace quelm {

namespace {

using test_support::HostLayerTest;

// Runs the test body with device 1 current and gives device 0 back.
class SecondDevice : public HostLayerTest {
 protected:
  void SetUp() override {
    HostLayerTest::SetUp();
    hostcuda_set_device_count(2);
    ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  }
  void TearDown() override {
    (void)cudaSetDevice(0);
    hostcuda_set_device_count(1);
    HostLayerTest::TearDown();
  }
};

// The Sinkhorn candidate runs on a thread of its own, which starts on
// device 0; its launches go to a stream of the caller's device.
TEST_F(SecondDevice, SplrSolvesWithDeviceOneCurrentInBothCandidateModes) {
  const int n = 8, m = 7;
  std::mt19937 random(3);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  std::vector<double> M(n * m), a(n), b(m);
  for (double& v : M) v = uniform(random);
  for (double& v : a) v = 0.5 + uniform(random);
  for (double& v : b) v = 0.5 + uniform(random);
  double sa = 0.0, sb = 0.0;
  for (double v : a) sa += v;
  for (double v : b) sb += v;
  for (double& v : a) v /= sa;
  for (double& v : b) v /= sb;
  for (const int candidate : {2, -1}) {
    std::vector<double> P(n * m), dual(n + m);
    int niter = 0;
    cuda_sinkhorn_splr(M.data(), a.data(), b.data(), P.data(), 0.1, 50, 1e-10, n, m, &niter, 1.0, 1e-3, 2, candidate, 0,
                       nullptr, dual.data(), false, false);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "candidate " << candidate;
    // The plan's marginals, summed here, are the problem's weights.
    for (int i = 0; i < n; ++i) {
      double row = 0.0;
      for (int j = 0; j < m; ++j) row += P[i * m + j];
      EXPECT_NEAR(row, a[i], 1e-8) << "candidate " << candidate << ", row " << i;
    }
    for (int j = 0; j < m; ++j) {
      double column = 0.0;
      for (int i = 0; i < n; ++i) column += P[i * m + j];
      EXPECT_NEAR(column, b[j], 1e-8) << "candidate " << candidate << ", column " << j;
    }
  }
}

// cuDSS may free memory on the stream bound to its handle, so the solver's
// objects must go before that stream; the host layer refuses to release
// them after it, and they would stay behind.
TEST_F(HostLayerTest, CholeskySolverReleasesItsCudssObjectsBeforeTheirStream) {
  const std::size_t objects = hostcuda_live_cudss_objects();
  const std::size_t streams = hostcuda_live_streams();
  const std::vector<double> values = {4.0, 1.0, 3.0};
  const std::vector<int> colind = {0, 0, 1}, rowptr = {0, 1, 3};
  const std::vector<double> rhs = {1.0, 2.0};
  std::vector<double> x(2);
  sparse_cholesky_solve_host(values.data(), colind.data(), rowptr.data(), rhs.data(), x.data(), 2, 3);
  // [[4, 1], [1, 3]] x = [1, 2]
  EXPECT_NEAR(x[0], 1.0 / 11.0, 1e-14);
  EXPECT_NEAR(x[1], 7.0 / 11.0, 1e-14);
  { SparseCholeskySolver unused; }
  EXPECT_EQ(hostcuda_live_cudss_objects(), objects);
  EXPECT_EQ(hostcuda_live_streams(), streams);
}

// cudaHostAlloc and cudaFreeHost synchronise a GPU device-wide, stalling
// other libraries' streams: a thread pins its mapped scratch in its first
// solve and keeps it, so that the next solve of the same sizes pins and
// unpins nothing; the thread's exit unpins it.
TEST_F(HostLayerTest, OnlyTheFirstSolveOfAThreadPinsHostMemory) {
  const test_support::Problem p = test_support::random_problem(20, 16, 5, 0.05);
  SplrSolveOptions splr_options;
  splr_options.sinkhorn_opening = false;  // so that SPLR's workspace is used
  SinkhornSolveOptions sinkhorn_options;
  sinkhorn_options.acceleration = SinkhornAcceleration::momentum;
  const auto splr = [&] {
    (void)solve_splr(p.M.data(), p.a.data(), p.b.data(), p.n, p.m, p.reg, splr_options, {}, nullptr, nullptr, nullptr,
                     false);
  };
  const auto sinkhorn = [&] {
    (void)solve_sinkhorn(p.M.data(), p.a.data(), p.b.data(), p.n, p.m, p.reg, sinkhorn_options, {}, nullptr, nullptr,
                         nullptr, false);
  };
  const auto bcd = [&] {
    std::vector<double> P(p.M.size());
    int niter = 0;
    cuda_sinkhorn_bcd(p.M.data(), p.a.data(), p.b.data(), P.data(), p.reg, 50, 1e-9, p.n, p.m, &niter, nullptr, nullptr,
                      false, false);
  };
  const std::size_t live = hostcuda_live_allocations();
  for (const auto& [name, solve] :
       {std::pair<const char*, std::function<void()>>{"splr", splr}, {"sinkhorn", sinkhorn}, {"bcd", bcd}}) {
    long long first_pins = 0, second_pins = 0;
    std::size_t live_after_first = 0, live_after_second = 0;
    std::thread([&] {
      long long pins = hostcuda_call_count(HOSTCUDA_CALL_HOST_ALLOC);
      solve();
      first_pins = hostcuda_call_count(HOSTCUDA_CALL_HOST_ALLOC) - pins;
      live_after_first = hostcuda_live_allocations();
      pins = hostcuda_call_count(HOSTCUDA_CALL_HOST_ALLOC);
      solve();
      second_pins = hostcuda_call_count(HOSTCUDA_CALL_HOST_ALLOC) - pins;
      live_after_second = hostcuda_live_allocations();
    }).join();
    EXPECT_GT(first_pins, 0) << name;
    EXPECT_EQ(second_pins, 0) << name;
    EXPECT_EQ(live_after_second, live_after_first) << name << ": unpinned nothing either";
    EXPECT_EQ(hostcuda_live_allocations(), live) << name << ": the thread's exit unpins its blocks";
  }
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess) << hostcuda_last_failure_detail();
}

}  // namespace

}  // namespace quelm
