// Arrays in device memory at the Python boundary: the caller's, read through
// the CUDA array interface (PyTorch CUDA tensors, CuPy, JAX and Numba arrays
// present it), and Quelm's own DeviceArray, which the results of such inputs
// come back in when their library cannot allocate them, and which presents
// the same interface (and DLPack) to whatever consumes them.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "api/kept_device_costs.h"
#include "device/device_runtime.h"

namespace quelm {

// The caller's array as its __cuda_array_interface__ describes it.
struct CudaArrayView {
  std::uintptr_t data = 0;
  std::vector<std::int64_t> shape;
  bool float64_c_contiguous = false;
};

// Reads `value.__cuda_array_interface__`; TypeError when it has none.
CudaArrayView cuda_array_view(const pybind11::handle& value, const char* name);

// The current device for the length of a scope.
class CurrentDevice {
 public:
  explicit CurrentDevice(int device);
  ~CurrentDevice();
  CurrentDevice(const CurrentDevice&) = delete;
  CurrentDevice& operator=(const CurrentDevice&) = delete;

 private:
  int previous_ = 0;
};

// Float64 device memory of a shape, owned; the results of a device solve.
// A view (one entry along the first axis of another, such as one problem
// of a batch's results) owns nothing: whoever makes it keeps the whole alive.
class DeviceArray {
 public:
  DeviceArray(std::vector<std::int64_t> shape, int device);
  DeviceArray(const DeviceArray& whole, std::int64_t index);
  ~DeviceArray();
  DeviceArray(const DeviceArray&) = delete;
  DeviceArray& operator=(const DeviceArray&) = delete;

  double* data() const { return data_; }
  const std::vector<std::int64_t>& shape() const { return shape_; }
  std::size_t size() const;
  int device() const { return device_; }

 private:
  std::vector<std::int64_t> shape_;
  int device_;
  double* data_ = nullptr;
  bool owns_ = true;
};

// Where a device solve writes its plan of `shape`: into `plan_out`, the
// caller's C-contiguous float64 device array of that shape (allocated by
// its library), or, when that is None, into a new DeviceArray on `device`.
struct DevicePlan {
  pybind11::object array;
  double* data;
};
DevicePlan device_plan(const pybind11::object& plan_out, const std::vector<std::int64_t>& shape, int device);

// A device cost matrix prepared for the solver entries (kept lines,
// inspected) on the stream and device the caller's library works on. Holds
// the caller's array alive while it reads it.
struct DeviceCosts {
  pybind11::object source;
  int device;
  std::unique_ptr<KeptDeviceCosts> kept;
};

void register_device_arrays(pybind11::module_& module);

}  // namespace quelm
