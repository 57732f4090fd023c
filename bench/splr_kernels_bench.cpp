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
#endif

namespace quelm {
namespace {

struct BenchOptions {
  int n;
  int m;
  int repetitions;
  bool evaluation_only;
};

BenchOptions parse_options(int argc, char** argv) {
  BenchOptions options;
  options.n = argc > 1 ? std::atoi(argv[1]) : 2000;
  options.m = argc > 2 ? std::atoi(argv[2]) : options.n;
  options.repetitions = argc > 3 ? std::atoi(argv[3]) : 5;
  options.evaluation_only = argc > 4 && std::string(argv[4]) == "evaluation";
  return options;
}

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

void nothing() {}

template <class T>
DeviceBuffer<T> device_copy(const std::vector<T>& host) {
  DeviceBuffer<T> device(host.size());
  CUDA_CHECK(cudaMemcpy(device.data(), host.data(), host.size() * sizeof(T), cudaMemcpyHostToDevice));
  return device;
}

// Squared distances between two random point clouds in the unit square.
std::vector<double> point_cloud_costs(int n, int m) {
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
  return M;
}

// [a; b], both uniform.
std::vector<double> uniform_weights(int n, int m) {
  std::vector<double> ab(n + m);
  std::fill(ab.begin(), ab.begin() + n, 1.0 / n);
  std::fill(ab.begin() + n, ab.end(), 1.0 / m);
  return ab;
}

// The device state of an SPLR solve at the benchmark's sizes: the problem,
// duals after a few Sinkhorn half-steps (so that the plan has the spread of
// a real solve), and the storage of the evaluation and of the sparsified
// Hessian at density 1 %.
struct SplrBenchState {
  SplrBenchState(int n_, int m_)
      : n(n_),
        m(m_),
        te(n_ * (m_ - 1)),
        hsize(n_ + m_ - 1),
        K(static_cast<int>(std::floor(0.01 * te))),
        M(device_copy(point_cloud_costs(n_, m_))),
        ab(device_copy(uniform_weights(n_, m_))),
        x(n_ + m_),
        log_ab(n_ + m_) {
    CUDA_CHECK(cudaMemset(x.data(), 0, (n + m) * sizeof(double)));
    compute_log_vector_cuda(ab.data(), log_ab.data(), n + m, stream);
    for (int s = 0; s < 3; ++s) half_step_pair();
  }

  void half_step_pair() {
    double* alpha = x.data();
    double* beta = x.data() + n;
    compute_optimal_alpha(M.data(), beta, log_ab.data(), alpha, reg, n, m, stream);
    compute_optimal_beta(M.data(), alpha, log_ab.data() + n, beta, reg, n, m, stream);
    CUDA_CHECK(cudaStreamSynchronize(stream));
  }

  void evaluate(bool store_T) {
    launch_T_objfn_grad(x.data(), M.data(), ab.data(), reg, n, m, store_T, true, grad.data(), objfn, gnorm,
                        Tdata.data(), Tflatind.data(), partials.host_data(), stream);
  }

  void sphess(bool reuse) {
    launch_sphess(x.data(), M.data(), Tdata.data(), Tflatind.data(), reg, 1e-3, n, m, K, val.data(), Hflatind.data(),
                  colind.data(), rowptr.data(), rowcounts.data(), reuse, stream);
    CUDA_CHECK(cudaStreamSynchronize(stream));
  }

  const int n, m, te, hsize, K;
  const double reg = 0.05;
  const cudaStream_t stream = cudaStreamPerThread;
  DeviceBuffer<double> M, ab, x, log_ab;
  DeviceBuffer<double> Tdata{static_cast<std::size_t>(n + m + te)}, grad{static_cast<std::size_t>(hsize)},
      val{static_cast<std::size_t>(K + hsize)};
  DeviceBuffer<HessianKey> Tflatind{static_cast<std::size_t>(te)}, Hflatind{static_cast<std::size_t>(K + hsize)};
  DeviceBuffer<int> colind{static_cast<std::size_t>(K + hsize)}, rowptr{static_cast<std::size_t>(hsize + 1)},
      rowcounts{static_cast<std::size_t>(hsize)};
  MappedHostBuffer<double> partials{512};
  double objfn = 0.0, gnorm = 0.0;
};

// One evaluation next to one BCD half-step pair; in the host build also
// their fiber switches.
struct EvaluationFigures {
  double evaluation, evaluation_store_T, half_step_pair;
  long long evaluation_switches = 0, half_step_pair_switches = 0;
};

EvaluationFigures measure_evaluation(SplrBenchState& state, int repetitions) {
  EvaluationFigures figures;
  state.evaluate(true);  // warm-up
  figures.evaluation = median_seconds(repetitions, nothing, [&] { state.evaluate(false); });
  figures.evaluation_store_T = median_seconds(repetitions, nothing, [&] { state.evaluate(true); });
  figures.half_step_pair = median_seconds(repetitions, nothing, [&] { state.half_step_pair(); });
#if !defined(__CUDACC__)
  long long switches = hostcuda_fiber_switches();
  state.evaluate(false);
  figures.evaluation_switches = hostcuda_fiber_switches() - switches;
  switches = hostcuda_fiber_switches();
  state.half_step_pair();
  figures.half_step_pair_switches = hostcuda_fiber_switches() - switches;
#endif
  return figures;
}

void report_evaluation(const SplrBenchState& state, const EvaluationFigures& figures, int repetitions) {
#if defined(__CUDACC__)
  const char* build = "cuda";
#else
  const char* build = "host";
#endif
  std::printf("SPLR device operations, %s build, n = %d, m = %d, reg = %g, median of %d\n", build, state.n, state.m,
              state.reg, repetitions);
  std::printf("  launch_T_objfn_grad                 %9.2f ms\n", 1e3 * figures.evaluation);
  std::printf("  launch_T_objfn_grad, store_T        %9.2f ms\n", 1e3 * figures.evaluation_store_T);
  std::printf("  BCD half-step pair (alpha, beta)    %9.2f ms\n", 1e3 * figures.half_step_pair);
  std::printf("  evaluation / half-step pair         %9.3f\n", figures.evaluation / figures.half_step_pair);
#if !defined(__CUDACC__)
  std::printf("  fiber switches: evaluation %lld, half-step pair %lld\n", figures.evaluation_switches,
              figures.half_step_pair_switches);
#endif
}

struct HessianTimes {
  double rebuild, reuse;
};

HessianTimes time_hessian(SplrBenchState& state, int repetitions) {
  HessianTimes times;
  // Each rebuild gets a fresh evaluation, outside the timing, as in a solve.
  times.rebuild = median_seconds(
      repetitions, [&] { state.evaluate(true); }, [&] { state.sphess(false); });
  times.reuse = median_seconds(repetitions, nothing, [&] { state.sphess(true); });
  return times;
}

// The sparse Cholesky of the rebuilt Hessian: the analysis (ordering and
// symbolic factor, once per pattern), then the numeric factorization and the
// solve that every iteration pays.
struct CholeskyTimes {
  double analysis, factorization, solve;
};

CholeskyTimes time_cholesky(SplrBenchState& state, int repetitions) {
  state.evaluate(true);
  state.sphess(false);
  DeviceBuffer<double> rhs = device_copy(std::vector<double>(state.hsize, 1.0)), solution(state.hsize);
  SparseCholeskySolver cholesky;
  cholesky.set_A(state.val.data(), state.colind.data(), state.rowptr.data(), state.hsize,
                 static_cast<unsigned long>(state.K + state.hsize));
  cholesky.set_b(rhs.data(), state.hsize, 1);
  cholesky.set_x(solution.data(), state.hsize, 1);
  const auto on_solver_stream = [&](void (SparseCholeskySolver::*phase)()) {
    return [&, phase] {
      (cholesky.*phase)();
      CUDA_CHECK(cudaStreamSynchronize(cholesky.stream));
    };
  };
  CholeskyTimes times;
  times.analysis = median_seconds(repetitions, nothing, on_solver_stream(&SparseCholeskySolver::analyze));
  times.factorization = median_seconds(repetitions, nothing, on_solver_stream(&SparseCholeskySolver::factorize));
  times.solve = median_seconds(repetitions, nothing, on_solver_stream(&SparseCholeskySolver::solve));
  return times;
}

// The top-K selection alone, in its loop and kernel forms, and a full sort
// of the candidates for scale.
struct SelectionTimes {
  double loops, kernels, full_sort;
};

SelectionTimes time_selection(SplrBenchState& state, int repetitions) {
  const int te = state.te, K = state.K;
  state.evaluate(true);
  DeviceBuffer<double> keys_out(K);
  DeviceBuffer<HessianKey> values_out(K);
  const double* Tvalues = state.Tdata.data() + state.n + state.m;
  const HessianKey* Tflatind = state.Tflatind.data();
  SelectionTimes times;
  times.loops = median_seconds(repetitions, nothing, [&] {
    top_k_pairs(Tvalues, Tflatind, keys_out.data(), values_out.data(), te, K, state.stream);
  });
  times.kernels = median_seconds(repetitions, nothing, [&] {
    top_k_pairs_kernels(Tvalues, Tflatind, keys_out.data(), values_out.data(), te, K, state.stream);
  });
  std::vector<double> host_T(te);
  CUDA_CHECK(cudaMemcpy(host_T.data(), Tvalues, te * sizeof(double), cudaMemcpyDeviceToHost));
  std::vector<int> order(te);
  times.full_sort = median_seconds(
      repetitions, [&] { std::iota(order.begin(), order.end(), 0); },
      [&] { std::stable_sort(order.begin(), order.end(), [&](int p, int q) { return host_T[p] > host_T[q]; }); });
  return times;
}

void report_hessian(const SplrBenchState& state, const HessianTimes& hessian, const CholeskyTimes& cholesky,
                    const SelectionTimes& selection) {
  std::printf("  sparsified Hessian, K = %d (1 %%), nnz = %d\n", state.K, state.K + state.hsize);
  std::printf("    rebuild (select, diagonal, sort, CSR) %9.2f ms\n", 1e3 * hessian.rebuild);
  std::printf("    reuse (recompute values)              %9.2f ms\n", 1e3 * hessian.reuse);
  std::printf("    rebuild / reuse                       %9.1f\n", hessian.rebuild / hessian.reuse);
  std::printf("  sparse Cholesky of that Hessian (%d unknowns)\n", state.hsize);
  std::printf("    analysis (reorder + symbolic)         %9.2f ms\n", 1e3 * cholesky.analysis);
  std::printf("    numeric factorization                 %9.2f ms\n", 1e3 * cholesky.factorization);
  std::printf("    solve, one column                     %9.2f ms\n", 1e3 * cholesky.solve);
  std::printf("  top-K of %d candidates\n", state.te);
  std::printf("    top_k_pairs                           %9.2f ms\n", 1e3 * selection.loops);
  std::printf("    top_k_pairs_kernels                   %9.2f ms\n", 1e3 * selection.kernels);
  std::printf("    full std::stable_sort, for scale      %9.2f ms\n", 1e3 * selection.full_sort);
  std::printf("  (objective %.6e, gradient norm %.3e)\n", state.objfn, state.gnorm);
}

}  // namespace

int run_benchmark(int argc, char** argv) {
  const BenchOptions options = parse_options(argc, argv);
  SplrBenchState state(options.n, options.m);
  report_evaluation(state, measure_evaluation(state, options.repetitions), options.repetitions);
  if (options.evaluation_only) return 0;
  const HessianTimes hessian = time_hessian(state, options.repetitions);
  const CholeskyTimes cholesky = time_cholesky(state, options.repetitions);
  const SelectionTimes selection = time_selection(state, options.repetitions);
  report_hessian(state, hessian, cholesky, selection);
  return 0;
}

}  // namespace quelm

int main(int argc, char** argv) { return quelm::run_benchmark(argc, argv); }
