// The solvers' stream and working memory: a solve runs on the stream it is
// given, non-blocking ones included, with its inputs written and its outputs
// read on that stream and no host wait around the call; its working memory
// is stream-ordered memory of that stream, freed without a host wait; and
// its iteration loops allocate nothing. Each test runs in both work modes:
// deferred streams run work only as CUDA's ordering edges allow, so a read
// on the wrong stream sees unwritten memory and a use of the working memory
// outside its stream order faults the device.
#include <gtest/gtest.h>

#include <vector>

#include "api/solvers_on_stream.h"
#include "device_test_support.h"
#include "sinkhorn/sinkhorn_accelerated.h"
#include "solvers.h"
#include "transport_problem.h"

namespace quelm {

namespace {

using test_support::HostLayerTest;
using test_support::marginal_error;
using test_support::Problem;
using test_support::random_problem;

// The fixed entries, and the accelerated Sinkhorn of the user entry.
enum class Method { bcd, splr, accelerated };
constexpr Method kMethods[] = {Method::bcd, Method::splr, Method::accelerated};

SinkhornSolveOptions sinkhorn_options(int max_iter, double tol) {
  SinkhornSolveOptions options;
  options.max_iter = max_iter;
  options.tol = tol;
  return options;
}

class SolverStreams : public HostLayerTest, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    HostLayerTest::SetUp();
    hostcuda_set_deferred(GetParam());
  }
  void TearDown() override {
    hostcuda_set_deferred(process_mode_);
    HostLayerTest::TearDown();
  }
  int process_mode_ = hostcuda_deferred();
};

// Host arrays in and out, through the fixed entries; returns iterations.
int solve_from_host(Method method, const Problem& p, int max_iter, double tol, std::vector<double>& P) {
  P.assign(static_cast<std::size_t>(p.n) * p.m, 0.0);
  int niter = 0;
  if (method == Method::bcd) {
    cuda_sinkhorn_bcd(p.M.data(), p.a.data(), p.b.data(), P.data(), p.reg, max_iter, tol, p.n, p.m, &niter, nullptr,
                      nullptr, false, false);
  } else if (method == Method::accelerated) {
    niter = solve_sinkhorn(p.M.data(), p.a.data(), p.b.data(), p.n, p.m, p.reg, sinkhorn_options(max_iter, tol), {},
                           nullptr, nullptr, P.data(), false)
                .niter;
  } else {
    cuda_sinkhorn_splr(p.M.data(), p.a.data(), p.b.data(), P.data(), p.reg, max_iter, tol, p.n, p.m, &niter, 1.0, 1e-3,
                       2, 2, 0, nullptr, nullptr, false, false);
  }
  return niter;
}

// The inputs reach the device, the solve runs and the plan comes back, all
// on one non-blocking stream that nothing else orders, and the host waits
// only at the end: the solver must do all of its reading and writing of the
// caller's arrays there, and keep its own streams in order with it.
TEST_P(SolverStreams, SolveOnANonBlockingStreamIsOrderedWithTheCallersWorkThere) {
  const Problem p = random_problem(9, 7, 11, 0.1);
  const std::size_t cells = static_cast<std::size_t>(p.n) * p.m;
  for (const Method method : kMethods) {
    cudaStream_t stream = nullptr;
    ASSERT_EQ(cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking), cudaSuccess);
    {
      const DeviceBuffer<double> M(cells, stream), a(p.n, stream), b(p.m, stream), P(cells, stream);
      CUDA_CHECK(cudaMemcpyAsync(M.data(), p.M.data(), cells * sizeof(double), cudaMemcpyHostToDevice, stream));
      CUDA_CHECK(cudaMemcpyAsync(a.data(), p.a.data(), p.n * sizeof(double), cudaMemcpyHostToDevice, stream));
      CUDA_CHECK(cudaMemcpyAsync(b.data(), p.b.data(), p.m * sizeof(double), cudaMemcpyHostToDevice, stream));
      int niter = 0;
      if (method == Method::bcd) {
        sinkhorn_bcd_on_stream(M.data(), a.data(), b.data(), P.data(), p.reg, 1000, 1e-11, p.n, p.m, &niter, nullptr,
                               nullptr, true, true, stream);
      } else if (method == Method::accelerated) {
        niter = solve_sinkhorn_on_stream(M.data(), a.data(), b.data(), p.n, p.m, p.reg, sinkhorn_options(1000, 1e-11),
                                         {}, nullptr, nullptr, P.data(), true, stream)
                    .niter;
      } else {
        sinkhorn_splr_on_stream(M.data(), a.data(), b.data(), P.data(), p.reg, 100, 1e-11, p.n, p.m, &niter, 1.0, 1e-3,
                                2, 2, 0, nullptr, nullptr, true, true, stream);
      }
      std::vector<double> plan(cells);
      double* pinned = nullptr;
      CUDA_CHECK(cudaMallocHost(&pinned, cells * sizeof(double)));
      CUDA_CHECK(cudaMemcpyAsync(pinned, P.data(), cells * sizeof(double), cudaMemcpyDeviceToHost, stream));
      CUDA_CHECK(cudaStreamSynchronize(stream));
      plan.assign(pinned, pinned + cells);
      CUDA_CHECK(cudaFreeHost(pinned));
      EXPECT_LT(marginal_error(p, plan), 1e-9)
          << "method " << static_cast<int>(method) << ", " << niter << " iterations";
    }
    EXPECT_EQ(cudaStreamDestroy(stream), cudaSuccess);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess) << hostcuda_last_failure_detail();
  }
}

// The working memory goes back in stream order: the solve leaves no live
// allocation, no fault when the frees run, and the fixed entries give the
// same iterations and plan in both work modes (a problem this small runs
// each launch's blocks on one thread, so even the atomic sums agree).
TEST_P(SolverStreams, WorkingMemoryFreedInStreamOrderLeavesTheResultAsItIs) {
  const Problem p = random_problem(8, 6, 5, 0.1);
  for (const Method method : kMethods) {
    const std::size_t live = test_support::live_allocations();
    std::vector<double> P;
    const int niter = solve_from_host(method, p, 1000, 1e-11, P);
    EXPECT_EQ(test_support::live_allocations(), live);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess) << hostcuda_last_failure_detail();
    EXPECT_LT(marginal_error(p, P), 1e-9);

    hostcuda_set_deferred(1 - GetParam());
    std::vector<double> other_mode;
    EXPECT_EQ(solve_from_host(method, p, 1000, 1e-11, other_mode), niter);
    hostcuda_set_deferred(GetParam());
    EXPECT_EQ(other_mode, P);
  }
}

// Allocations do not grow with the iterations: a run of many iterations
// makes as many as a run of two.
TEST_P(SolverStreams, IterationLoopsAllocateNothing) {
  const Problem p = random_problem(12, 10, 3, 0.1);
  for (const Method method : kMethods) {
    long long allocations[2] = {};
    const int iterations[2] = {2, 9};
    for (int k = 0; k < 2; ++k) {
      std::vector<double> P;
      const long long before = hostcuda_call_count(HOSTCUDA_CALL_MALLOC);
      // tol 0: every iteration runs.
      EXPECT_EQ(solve_from_host(method, p, iterations[k], 0.0, P), iterations[k]);
      allocations[k] = hostcuda_call_count(HOSTCUDA_CALL_MALLOC) - before;
    }
    EXPECT_GT(allocations[0], 0);
    EXPECT_EQ(allocations[1], allocations[0]) << "method " << static_cast<int>(method);
  }
}

INSTANTIATE_TEST_SUITE_P(WorkModes, SolverStreams, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return info.param != 0 ? "Deferred" : "Immediate";
                         });

}  // namespace

}  // namespace quelm
