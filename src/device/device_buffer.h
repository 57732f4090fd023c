// Move-only owners of device memory and of mapped pinned host memory. The
// destructors never throw: a failing free during unwinding must not replace
// the error that is already on its way to the caller.
#pragma once

#include <cstddef>
#include <utility>

#include "device/device_check.h"

namespace quelm {

// Device memory, in one of two forms:
// - plain (cudaMalloc / cudaFree): usable by any stream; freeing it waits
//   for the whole device, the streams of other libraries included;
// - stream-ordered (cudaMallocAsync / cudaFreeAsync on `stream`, the
//   device's memory pool): usable by work ordered after the allocation on
//   `stream`, and freed in `stream`'s order without a host wait. Work of
//   another stream needs an ordering edge from `stream` before it uses the
//   memory and one back to `stream` before the owner goes; `stream` must
//   outlive the owner. A solve's working memory takes this form on the
//   stream its work runs on.
template <class T>
class DeviceBuffer {
 public:
  DeviceBuffer() = default;
  explicit DeviceBuffer(std::size_t count) : count_(count) {
    if (count > 0) CUDA_CHECK(cudaMalloc(reinterpret_cast<void**>(&data_), count * sizeof(T)));
  }
  DeviceBuffer(std::size_t count, cudaStream_t stream) : count_(count), stream_(stream), stream_ordered_(true) {
    if (count > 0) CUDA_CHECK(cudaMallocAsync(reinterpret_cast<void**>(&data_), count * sizeof(T), stream));
  }
  // A literal 0 is the legacy default stream to the runtime, but here it
  // is far more likely a count typed in the wrong place: name the stream.
  DeviceBuffer(std::size_t, int) = delete;
  DeviceBuffer(std::size_t, std::nullptr_t) = delete;
  DeviceBuffer(const DeviceBuffer&) = delete;
  DeviceBuffer& operator=(const DeviceBuffer&) = delete;
  DeviceBuffer(DeviceBuffer&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        count_(std::exchange(other.count_, 0)),
        stream_(other.stream_),
        stream_ordered_(other.stream_ordered_) {}
  DeviceBuffer& operator=(DeviceBuffer&& other) noexcept {
    if (this != &other) {
      release();
      data_ = std::exchange(other.data_, nullptr);
      count_ = std::exchange(other.count_, 0);
      stream_ = other.stream_;
      stream_ordered_ = other.stream_ordered_;
    }
    return *this;
  }
  ~DeviceBuffer() { release(); }

  T* data() const { return data_; }
  std::size_t size() const { return count_; }

 private:
  void release() noexcept {
    if (data_ != nullptr) (void)(stream_ordered_ ? cudaFreeAsync(data_, stream_) : cudaFree(data_));
    data_ = nullptr;
    count_ = 0;
  }
  T* data_ = nullptr;
  std::size_t count_ = 0;
  cudaStream_t stream_ = nullptr;
  bool stream_ordered_ = false;
};

// Pinned host memory mapped into the device address space: kernels write
// through device_data(), the host reads through host_data() after a
// synchronisation.
template <class T>
class MappedHostBuffer {
 public:
  MappedHostBuffer() = default;
  explicit MappedHostBuffer(std::size_t count) : count_(count) {
    CUDA_CHECK(cudaHostAlloc(reinterpret_cast<void**>(&host_), count * sizeof(T), cudaHostAllocMapped));
    try {
      CUDA_CHECK(cudaHostGetDevicePointer(reinterpret_cast<void**>(&device_), host_, 0));
    } catch (...) {
      release();
      throw;
    }
  }
  MappedHostBuffer(const MappedHostBuffer&) = delete;
  MappedHostBuffer& operator=(const MappedHostBuffer&) = delete;
  MappedHostBuffer(MappedHostBuffer&& other) noexcept
      : host_(std::exchange(other.host_, nullptr)),
        device_(std::exchange(other.device_, nullptr)),
        count_(std::exchange(other.count_, 0)) {}
  MappedHostBuffer& operator=(MappedHostBuffer&& other) noexcept {
    if (this != &other) {
      release();
      host_ = std::exchange(other.host_, nullptr);
      device_ = std::exchange(other.device_, nullptr);
      count_ = std::exchange(other.count_, 0);
    }
    return *this;
  }
  ~MappedHostBuffer() { release(); }

  T* host_data() const { return host_; }
  T* device_data() const { return device_; }
  std::size_t size() const { return count_; }

 private:
  void release() noexcept {
    if (host_ != nullptr) (void)cudaFreeHost(host_);
    host_ = nullptr;
    device_ = nullptr;
    count_ = 0;
  }
  T* host_ = nullptr;
  T* device_ = nullptr;
  std::size_t count_ = 0;
};

}  // namespace quelm
