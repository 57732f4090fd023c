// Move-only owners of device memory and of mapped pinned host memory. The
// destructors never throw: a failing free during unwinding must not replace
// the error that is already on its way to the caller.
#pragma once

#include <cstddef>
#include <utility>

#include "device/device_check.h"
#include "device/mapped_host_cache.h"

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
// synchronisation. Two forms:
// - plain: pinned by the constructor and unpinned by the destructor (both
//   synchronise the device on a GPU); the owner waits for every use of the
//   memory before it goes;
// - of `stream`: a block kept by the calling thread for its device
//   (device/mapped_host_cache.h), so that a solve that has run before pins
//   nothing. The owner goes after `stream`'s work, where the device work
//   that reaches the memory is queued (or ordered before), so that a solve
//   abandoned with such work queued (an exception, an interrupt) gives back
//   nothing that work still writes. `stream` must outlive the owner.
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
  MappedHostBuffer(std::size_t count, cudaStream_t stream) : count_(count), stream_(stream), kept_(true) {
    block_ = take_mapped_host_block(count * sizeof(T));
    host_ = static_cast<T*>(block_.host);
    device_ = static_cast<T*>(block_.device);
  }
  // As for DeviceBuffer: a literal 0 is more likely a misplaced count.
  MappedHostBuffer(std::size_t, int) = delete;
  MappedHostBuffer(std::size_t, std::nullptr_t) = delete;
  MappedHostBuffer(const MappedHostBuffer&) = delete;
  MappedHostBuffer& operator=(const MappedHostBuffer&) = delete;
  MappedHostBuffer(MappedHostBuffer&& other) noexcept { take(other); }
  MappedHostBuffer& operator=(MappedHostBuffer&& other) noexcept {
    if (this != &other) {
      release();
      take(other);
    }
    return *this;
  }
  ~MappedHostBuffer() { release(); }

  T* host_data() const { return host_; }
  T* device_data() const { return device_; }
  std::size_t size() const { return count_; }

 private:
  void take(MappedHostBuffer& other) noexcept {
    host_ = std::exchange(other.host_, nullptr);
    device_ = std::exchange(other.device_, nullptr);
    count_ = std::exchange(other.count_, 0);
    stream_ = other.stream_;
    kept_ = other.kept_;
    block_ = std::exchange(other.block_, MappedHostBlock{});
  }
  void release() noexcept {
    if (host_ != nullptr) {
      if (kept_) {
        // A query first: after a solve that ended with a wait the stream is
        // idle, and the owner goes without another wait. Errors are dropped:
        // on the way out of a failed solve the device's error is already on
        // its way to the caller. A synchronisation that failed on its own
        // (not a broken device) is tried once more, since the block is
        // reused at once.
        const cudaError_t idle = cudaStreamQuery(stream_);
        if (idle != cudaSuccess) (void)cudaGetLastError();
        if (idle == cudaErrorNotReady && cudaStreamSynchronize(stream_) != cudaSuccess) {
          (void)cudaGetLastError();
          if (cudaStreamSynchronize(stream_) != cudaSuccess) (void)cudaGetLastError();
        }
        give_back_mapped_host_block(block_);
      } else {
        (void)cudaFreeHost(host_);
      }
    }
    host_ = nullptr;
    device_ = nullptr;
    count_ = 0;
    block_ = MappedHostBlock{};
  }
  T* host_ = nullptr;
  T* device_ = nullptr;
  std::size_t count_ = 0;
  cudaStream_t stream_ = nullptr;
  bool kept_ = false;
  MappedHostBlock block_;
};

}  // namespace quelm
