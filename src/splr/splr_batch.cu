#include "splr/splr_batch.h"

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <vector>

#include "device/device_buffer.h"
#include "device/device_check.h"
#include "device/nvtx_range.h"

namespace quelm {
namespace {

// One problem's dual vector (alpha then beta), as solve_splr takes and
// gives it, from and to the batch's separate alpha and beta arrays: host
// memory, or device memory when on_device.
class DualStaging {
 public:
  DualStaging(int n, int m, bool on_device)
      : n_(static_cast<std::size_t>(n)),
        m_(static_cast<std::size_t>(m)),
        on_device_(on_device),
        host_(on_device ? 0 : n_ + m_),
        device_(on_device ? n_ + m_ : 0) {}

  double* data() { return on_device_ ? device_.data() : host_.data(); }

  void gather(const double* alpha, const double* beta) {
    copy(data(), alpha, n_);
    copy(data() + n_, beta, m_);
  }

  void scatter(double* alpha, double* beta) {
    if (alpha != nullptr) copy(alpha, data(), n_);
    if (beta != nullptr) copy(beta, data() + n_, m_);
  }

 private:
  void copy(double* to, const double* from, std::size_t count) {
    if (on_device_) {
      CUDA_CHECK(cudaMemcpy(to, from, count * sizeof(double), cudaMemcpyDeviceToDevice));
    } else {
      std::copy_n(from, count, to);
    }
  }

  std::size_t n_;
  std::size_t m_;
  bool on_device_;
  std::vector<double> host_;
  DeviceBuffer<double> device_;
};

}  // namespace

std::vector<SolveOutcome> solve_splr_batch(const double* M, const double* a, const double* b, int batch, int n, int m,
                                           double reg, const SplrSolveOptions& options,
                                           const BatchSolveControl& control, const double* x0_alpha,
                                           const double* x0_beta, double* alpha, double* beta, double* P,
                                           bool on_device) {
  NvtxRange range("solve_splr_batch");
  if (batch < 1) throw std::invalid_argument("solve_splr_batch: the batch must hold at least one problem");
  const std::size_t rows = static_cast<std::size_t>(n);
  const std::size_t cols = static_cast<std::size_t>(m);
  DualStaging start(n, m, on_device);
  DualStaging dual(n, m, on_device);
  std::vector<SolveOutcome> outcomes;
  outcomes.reserve(static_cast<std::size_t>(batch));
  for (int p = 0; p < batch; ++p) {
    const std::size_t index = static_cast<std::size_t>(p);
    if (x0_alpha != nullptr) start.gather(x0_alpha + index * rows, x0_beta + index * cols);
    const SolveControl problem_control = control.for_problem(p);
    outcomes.push_back(solve_splr(M + index * rows * cols, a + index * rows, b + index * cols, n, m, reg, options,
                                  problem_control, x0_alpha != nullptr ? start.data() : nullptr, dual.data(),
                                  P == nullptr ? nullptr : P + index * rows * cols, on_device));
    dual.scatter(alpha == nullptr ? nullptr : alpha + index * rows, beta == nullptr ? nullptr : beta + index * cols);
  }
  return outcomes;
}

}  // namespace quelm
