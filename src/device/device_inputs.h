// The caller's problem on the device, for the solvers that take host or
// device pointers alike.
#pragma once

#include <cstddef>

#include "device/device_buffer.h"
#include "device/device_check.h"
#include "device/device_runtime.h"

namespace quelm {

// The caller's M, a and b where the kernels can read them: the arrays
// themselves when they are device memory, else device copies. Copies from
// host memory are staged when issued, so the caller's arrays may change as
// soon as the entry returns.
class DeviceInputs {
 public:
  DeviceInputs(const double* M, const double* a, const double* b, std::size_t rows, std::size_t cols, bool on_device,
               cudaStream_t stream)
      : DeviceInputs(M, a, b, Counts{rows * cols, rows, cols}, on_device, stream) {}

  // Arrays of any lengths: those of a batch of problems, one after another.
  struct Counts {
    std::size_t M, a, b;
  };
  DeviceInputs(const double* M, const double* a, const double* b, Counts counts, bool on_device, cudaStream_t stream)
      : M_(M), a_(a), b_(b) {
    if (on_device) return;
    M_copy_ = DeviceBuffer<double>(counts.M, stream);
    CUDA_CHECK(cudaMemcpyAsync(M_copy_.data(), M, counts.M * sizeof(double), cudaMemcpyHostToDevice, stream));
    a_copy_ = DeviceBuffer<double>(counts.a, stream);
    CUDA_CHECK(cudaMemcpyAsync(a_copy_.data(), a, counts.a * sizeof(double), cudaMemcpyHostToDevice, stream));
    b_copy_ = DeviceBuffer<double>(counts.b, stream);
    CUDA_CHECK(cudaMemcpyAsync(b_copy_.data(), b, counts.b * sizeof(double), cudaMemcpyHostToDevice, stream));
    M_ = M_copy_.data();
    a_ = a_copy_.data();
    b_ = b_copy_.data();
  }

  const double* M() const { return M_; }
  const double* a() const { return a_; }
  const double* b() const { return b_; }

 private:
  DeviceBuffer<double> M_copy_;
  DeviceBuffer<double> a_copy_;
  DeviceBuffer<double> b_copy_;
  const double* M_;
  const double* a_;
  const double* b_;
};

}  // namespace quelm
