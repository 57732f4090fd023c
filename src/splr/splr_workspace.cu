#include "splr/splr_workspace.h"

#include <algorithm>

#include "device/device_check.h"
#include "device/nvtx_range.h"
#include "sinkhorn_splr_kernel.h"
#include "sinkhorn_splr_kernel_line_search.h"
#include "sinkhorn_splr_kernel_low_rank.h"
#include "splr/splr_step_measures.h"
#include "utils.h"

namespace quelm {

namespace {

SplrSizes sizes_of(int n, int m, std::size_t K_max) {
  const auto rows = static_cast<std::size_t>(n);
  const auto cols = static_cast<std::size_t>(m);
  return {n, m, rows * cols, rows * (cols - 1), rows + cols, rows + cols - 1, K_max};
}

DeviceBuffer<double> device_copy(const double* host, std::size_t count, cudaStream_t stream) {
  DeviceBuffer<double> copy(count, stream);
  CUDA_CHECK(cudaMemcpyAsync(copy.data(), host, count * sizeof(double), cudaMemcpyHostToDevice, stream));
  return copy;
}

}  // namespace

SplrWorkspace::SplrWorkspace(const double* M, const double* a, const double* b, double reg_in, int n, int m,
                             std::size_t K_max, bool inputs_on_device, cudaStream_t driver_stream)
    : stream(driver_stream),
      size(sizes_of(n, m, K_max)),
      reg(reg_in),
      partials_mem_(reduction_slots(std::max(kEvaluationSums, kLineSearchTrialSums)), stream),
      measures_partials_mem_(kStepMeasuresSlots, stream),
      partials_bcd_mem_(reduction_slots(kEvaluationSums), stream),
      M_mem_(inputs_on_device ? DeviceBuffer<double>() : device_copy(M, size.nm, stream)),
      ab_mem_(size.duals, stream),
      log_ab_mem_(size.duals, stream),
      x_mem_(size.duals, stream),
      x_prev_mem_(size.duals, stream),
      x_bcd_mem_(size.duals, stream),
      grad_bcd_mem_(size.Hsize, stream),
      grad_prev_mem_(size.Hsize, stream),
      rhs_mem_(2 * size.Hsize, stream),
      sol_mem_(2 * size.Hsize, stream),
      s_mem_(size.Hsize, stream),
      val_mem_(K_max + size.Hsize, stream),
      Hflatind_mem_(K_max + size.Hsize, stream),
      colind_mem_(K_max + size.Hsize, stream),
      rowptr_mem_(size.Hsize + 1, stream),
      rowcounts_mem_(size.Hsize, stream),
      // Te + n + m = n m + m doubles: the output plan is staged here at the end.
      Tdata_mem_(size.Te + size.duals, stream),
      Tflatind_mem_(size.Te, stream),
      low_rank_scratch_mem_(kLowRankScratch, stream),
      Tsums_bcd_mem_(size.duals, stream),
      problem{inputs_on_device ? M : M_mem_.data(), ab_mem_.data(), log_ab_mem_.data()},
      iterate{x_mem_.data(),
              x_mem_.data(),
              x_mem_.data() + n,
              x_prev_mem_.data(),
              rhs_mem_.data(),
              grad_prev_mem_.data(),
              rhs_mem_.data() + size.Hsize,
              s_mem_.data()},
      plan{Tdata_mem_.data(), Tflatind_mem_.data()},
      newton{val_mem_.data(),
             Hflatind_mem_.data(),
             colind_mem_.data(),
             rowptr_mem_.data(),
             rowcounts_mem_.data(),
             rhs_mem_.data(),
             sol_mem_.data(),
             sol_mem_.data(),
             sol_mem_.data() + size.Hsize,
             low_rank_scratch_mem_.data()},
      partials{partials_mem_.host_data(), measures_partials_mem_.host_data()},
      candidate{x_bcd_mem_.data(), grad_bcd_mem_.data(), Tsums_bcd_mem_.data(), partials_bcd_mem_.host_data()},
      scratch(driver_stream) {
  NvtxRange range("SplrWorkspace");
  const cudaMemcpyKind kind = inputs_on_device ? cudaMemcpyDeviceToDevice : cudaMemcpyHostToDevice;
  CUDA_CHECK(cudaMemcpyAsync(problem.ab, a, static_cast<std::size_t>(n) * sizeof(double), kind, stream));
  CUDA_CHECK(cudaMemcpyAsync(problem.ab + n, b, static_cast<std::size_t>(m) * sizeof(double), kind, stream));
  compute_log_vector_cuda(problem.ab, problem.log_ab, n + m, stream);
  CUDA_CHECK(cudaMemsetAsync(iterate.grad_prev, 0, size.Hsize * sizeof(double), stream));
}

}  // namespace quelm
