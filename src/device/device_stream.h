// Move-only owner of a CUDA stream. Only a created stream can be owned, so a
// literal 0 never becomes one by accident.
#pragma once

#include <utility>

#include "device/device_check.h"

namespace quelm {

class DeviceStream {
 public:
  explicit DeviceStream(unsigned int flags = cudaStreamDefault) {
    CUDA_CHECK(cudaStreamCreateWithFlags(&stream_, flags));
  }
  DeviceStream(const DeviceStream&) = delete;
  DeviceStream& operator=(const DeviceStream&) = delete;
  DeviceStream(DeviceStream&& other) noexcept : stream_(std::exchange(other.stream_, nullptr)) {}
  DeviceStream& operator=(DeviceStream&& other) noexcept {
    if (this != &other) {
      release();
      stream_ = std::exchange(other.stream_, nullptr);
    }
    return *this;
  }
  ~DeviceStream() { release(); }

  cudaStream_t get() const { return stream_; }

 private:
  void release() noexcept {
    if (stream_ != nullptr) (void)cudaStreamDestroy(stream_);
    stream_ = nullptr;
  }
  cudaStream_t stream_ = nullptr;
};

}  // namespace quelm
