// DLPack, the exchange format of array libraries (PyTorch, JAX, CuPy,
// NumPy), for handing a DeviceArray to any of them without a copy: the
// structures as the DLPack standard lays them out (ABI version 0.x, the
// "dltensor" capsule every consumer accepts), and the capsule of an array.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <vector>

namespace quelm::dlpack {

enum DeviceType : std::int32_t { kCPU = 1, kCUDA = 2 };
enum TypeCode : std::uint8_t { kFloat = 2 };

struct Device {
  std::int32_t device_type;
  std::int32_t device_id;
};

struct DataType {
  std::uint8_t code;
  std::uint8_t bits;
  std::uint16_t lanes;
};

struct Tensor {
  void* data;
  Device device;
  std::int32_t ndim;
  DataType dtype;
  std::int64_t* shape;
  std::int64_t* strides;  // null: C-contiguous
  std::uint64_t byte_offset;
};

struct ManagedTensor {
  Tensor dl_tensor;
  void* manager_ctx;
  void (*deleter)(ManagedTensor* self);
};

// A "dltensor" capsule over `owner`'s float64 C-contiguous device memory,
// which keeps `owner` alive until the consumer (or, unconsumed, the
// capsule) lets it go.
pybind11::capsule float64_capsule(const pybind11::object& owner, double* data, const std::vector<std::int64_t>& shape,
                                  int device);

}  // namespace quelm::dlpack
