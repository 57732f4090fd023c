// Speed of the SPLR device operations at n = m = 2000, side by side in one
// run: one evaluation (launch_T_objfn_grad) next to one BCD half-step pair,
// and a rebuild of the sparsified Hessian next to a reuse of its pattern at
// density 1 % (K = floor(0.01 n (m - 1))). The top-K selection is also timed
// on its own, in its loop and kernel forms, next to a full sort of the same
// candidates, the cost it avoids.
//
// Each figure is the median of several repetitions. In the host build the
// fiber switches of one evaluation and one half-step pair are counted too:
// unlike times, they do not depend on the load of the machine. Usage:
//   splr_kernels_bench [n [m [repetitions [evaluation]]]]
// where `evaluation` stops after the evaluation and the half-step pair.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "device/device_algorithms.h"
#include "device/device_buffer.h"
#include "device/device_check.h"
#include "linsolve.h"
#include "sinkhorn_bcd_kernel.h"
#include "sinkhorn_splr_kernel.h"
#include "utils.h"
#if !defined(__CUDACC__)
#include "hostcuda/control.h"

namespace quelm {

#endif

namespace {

double median_seconds(int repetitions, const std::function<void()>& prepare, const std::function<void()>& body) {
  std::vector<double> times;
  for (int r = 0; r < repetitions; ++r) {
    prepare();
    const auto start = std::chrono::steady_clock::now();
    body();
    times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

template <class T>
DeviceBuffer<T> device_copy(const std::vector<T>& host) {
  DeviceBuffer<T> device(host.size());
  CUDA_CHECK(cudaMemcpy(device.data(), host.data(), host.size() * sizeof(T), cudaMemcpyHostToDevice));
  return device;
}

}  // namespace

int run_benchmark(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int m = argc > 2 ? std::atoi(argv[2]) : n;
  const int repetitions = argc > 3 ? std::atoi(argv[3]) : 5;
  const bool evaluation_only = argc > 4 && std::string(argv[4]) == "evaluation";
  const double reg = 0.05;
  const int te = n * (m - 1);
  const int hsize = n + m - 1;
  const int K = static_cast<int>(std::floor(0.01 * te));
  const cudaStream_t stream = cudaStreamPerThread;

  // Squared distances between two random point clouds, uniform weights, and
  // the duals of a few Sinkhorn half-steps, so that the plan has the spread
  // of a real solve.
  std::mt19937_64 rng(1);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<double> px(2 * n), py(2 * m);
  for (double& v : px) v = unit(rng);
  for (double& v : py) v = unit(rng);
  std::vector<double> M(static_cast<std::size_t>(n) * m);
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < m; ++j) {
      const double dx = px[2 * i] - py[2 * j], dy = px[2 * i + 1] - py[2 * j + 1];
      M[static_cast<std::size_t>(i) * m + j] = dx * dx + dy * dy;
    }
  }
  std::vector<double> ab(n + m);
  std::fill(ab.begin(), ab.begin() + n, 1.0 / n);
  std::fill(ab.begin() + n, ab.end(), 1.0 / m);

  DeviceBuffer<double> dM = device_copy(M);
  DeviceBuffer<double> dab = device_copy(ab);
  DeviceBuffer<double> x(n + m), log_ab(n + m);
  CUDA_CHECK(cudaMemset(x.data(), 0, (n + m) * sizeof(double)));
  compute_log_vector_cuda(dab.data(), log_ab.data(), n + m, stream);
  double* alpha = x.data();
  double* beta = x.data() + n;
  const auto half_step_pair = [&] {
    compute_optimal_alpha(dM.data(), beta, log_ab.data(), alpha, reg, n, m, stream);
    compute_optimal_beta(dM.data(), alpha, log_ab.data() + n, beta, reg, n, m, stream);
    CUDA_CHECK(cudaStreamSynchronize(stream));
  };
  for (int s = 0; s < 3; ++s) half_step_pair();

  DeviceBuffer<double> Tdata(n + m + te), grad(hsize), val(K + hsize);
  DeviceBuffer<int> Tflatind(std::max(te, hsize)), Hflatind(K + hsize), colind(K + hsize), rowptr(hsize + 1);
  MappedHostBuffer<double> partials(512);
  double objfn = 0.0, gnorm = 0.0;
  const auto evaluate = [&](bool store_T) {
    launch_T_objfn_grad(x.data(), dM.data(), dab.data(), reg, n, m, store_T, true, grad.data(), objfn, gnorm,
                        Tdata.data(), Tflatind.data(), partials.host_data(), stream);
  };
  const auto sphess = [&](bool reuse) {
    launch_sphess(x.data(), dM.data(), Tdata.data(), Tflatind.data(), reg, 1e-3, n, m, K, val.data(),
                  Hflatind.data(), colind.data(), rowptr.data(), reuse, stream);
    CUDA_CHECK(cudaStreamSynchronize(stream));
  };
  const auto nothing = [] {};

  evaluate(true);  // warm-up
  const double t_eval = median_seconds(repetitions, nothing, [&] { evaluate(false); });
  const double t_eval_store = median_seconds(repetitions, nothing, [&] { evaluate(true); });
  const double t_pair = median_seconds(repetitions, nothing, half_step_pair);

#if !defined(__CUDACC__)
  long long switches = hostcuda_fiber_switches();
  evaluate(false);
  const long long eval_switches = hostcuda_fiber_switches() - switches;
  switches = hostcuda_fiber_switches();
  half_step_pair();
  const long long pair_switches = hostcuda_fiber_switches() - switches;
#endif
#if defined(__CUDACC__)
  const char* build = "cuda";
#else
  const char* build = "host";
#endif
  std::printf("SPLR device operations, %s build, n = %d, m = %d, reg = %g, median of %d\n", build, n, m, reg,
              repetitions);
  std::printf("  launch_T_objfn_grad                 %9.2f ms\n", 1e3 * t_eval);
  std::printf("  launch_T_objfn_grad, store_T        %9.2f ms\n", 1e3 * t_eval_store);
  std::printf("  BCD half-step pair (alpha, beta)    %9.2f ms\n", 1e3 * t_pair);
  std::printf("  evaluation / half-step pair         %9.3f\n", t_eval / t_pair);
#if !defined(__CUDACC__)
  std::printf("  fiber switches: evaluation %lld, half-step pair %lld\n", eval_switches, pair_switches);
#endif
  if (evaluation_only) return 0;

  // A rebuild consumes the stored entries (the head of Tflatind becomes the
  // row counts), so each one gets a fresh evaluation, outside the timing.
  const double t_rebuild = median_seconds(repetitions, [&] { evaluate(true); }, [&] { sphess(false); });
  const double t_reuse = median_seconds(repetitions, nothing, [&] { sphess(true); });

  // The sparse Cholesky of the rebuilt Hessian: the analysis (ordering and
  // symbolic factor, once per pattern), then the numeric factorization and
  // the solve that every iteration pays.
  evaluate(true);
  sphess(false);
  DeviceBuffer<double> rhs = device_copy(std::vector<double>(hsize, 1.0)), solution(hsize);
  SparseCholeskySolver cholesky;
  cholesky.set_A(val.data(), colind.data(), rowptr.data(), hsize, static_cast<unsigned long>(K + hsize));
  cholesky.set_b(rhs.data(), hsize, 1);
  cholesky.set_x(solution.data(), hsize, 1);
  const auto on_solver_stream = [&](void (SparseCholeskySolver::*phase)()) {
    return [&, phase] {
      (cholesky.*phase)();
      CUDA_CHECK(cudaStreamSynchronize(cholesky.stream));
    };
  };
  const double t_analysis = median_seconds(repetitions, nothing, on_solver_stream(&SparseCholeskySolver::analyze));
  const double t_factor = median_seconds(repetitions, nothing, on_solver_stream(&SparseCholeskySolver::factorize));
  const double t_solve = median_seconds(repetitions, nothing, on_solver_stream(&SparseCholeskySolver::solve));

  // The selection alone, and a full sort of the candidates for scale.
  evaluate(true);
  DeviceBuffer<double> keys_out(K);
  DeviceBuffer<int> values_out(K);
  const double* Tvalues = Tdata.data() + n + m;
  const double t_loops = median_seconds(repetitions, nothing, [&] {
    top_k_pairs(Tvalues, Tflatind.data(), keys_out.data(), values_out.data(), te, K, stream);
  });
  const double t_kernels = median_seconds(repetitions, nothing, [&] {
    top_k_pairs_kernels(Tvalues, Tflatind.data(), keys_out.data(), values_out.data(), te, K, stream);
  });
  std::vector<double> host_T(te);
  CUDA_CHECK(cudaMemcpy(host_T.data(), Tvalues, te * sizeof(double), cudaMemcpyDeviceToHost));
  std::vector<int> order(te);
  const double t_sort = median_seconds(
      repetitions, [&] { std::iota(order.begin(), order.end(), 0); },
      [&] { std::stable_sort(order.begin(), order.end(), [&](int p, int q) { return host_T[p] > host_T[q]; }); });

  std::printf("  sparsified Hessian, K = %d (1 %%), nnz = %d\n", K, K + hsize);
  std::printf("    rebuild (select, diagonal, sort, CSR) %9.2f ms\n", 1e3 * t_rebuild);
  std::printf("    reuse (recompute values, CSR)         %9.2f ms\n", 1e3 * t_reuse);
  std::printf("    rebuild / reuse                       %9.1f\n", t_rebuild / t_reuse);
  std::printf("  sparse Cholesky of that Hessian (%d unknowns)\n", hsize);
  std::printf("    analysis (reorder + symbolic)         %9.2f ms\n", 1e3 * t_analysis);
  std::printf("    numeric factorization                 %9.2f ms\n", 1e3 * t_factor);
  std::printf("    solve, one column                     %9.2f ms\n", 1e3 * t_solve);
  std::printf("  top-K of %d candidates\n", te);
  std::printf("    top_k_pairs                           %9.2f ms\n", 1e3 * t_loops);
  std::printf("    top_k_pairs_kernels                   %9.2f ms\n", 1e3 * t_kernels);
  std::printf("    full std::stable_sort, for scale      %9.2f ms\n", 1e3 * t_sort);
  std::printf("  (objective %.6e, gradient norm %.3e)\n", objfn, gnorm);
  return 0;
}

}  // namespace quelm

int main(int argc, char** argv) { return quelm::run_benchmark(argc, argv); }
