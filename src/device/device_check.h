// Checked device calls. A failing CUDA or cuDSS call throws DeviceError with
// the text "CUDA Error at FILE:LINE: MESSAGE" (or "cuDSS Error at FILE:LINE:
// STATUS") instead of ending the process: the caller's Python session must
// survive a device failure. The front-ends turn it into RuntimeError.
#pragma once

#include <stdexcept>
#include <string>

#include "device/device_runtime.h"

namespace quelm {

class DeviceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

[[noreturn]] inline void throw_cuda_error(cudaError_t error, const char* file, int line) {
  throw DeviceError(std::string("CUDA Error at ") + file + ":" + std::to_string(line) + ": " +
                    cudaGetErrorString(error));
}

[[noreturn]] inline void throw_cudss_error(int status, const char* file, int line) {
  throw DeviceError(std::string("cuDSS Error at ") + file + ":" + std::to_string(line) + ": " + std::to_string(status));
}

}  // namespace quelm

#define CUDA_CHECK(call)                                            \
  do {                                                              \
    const cudaError_t quelm_status_ = (call);                       \
    if (quelm_status_ != cudaSuccess) {                             \
      (void)cudaGetLastError();                                     \
      ::quelm::throw_cuda_error(quelm_status_, __FILE__, __LINE__); \
    }                                                               \
  } while (0)

#define CUDSS_CHECK(call)                                                                  \
  do {                                                                                     \
    const int quelm_status_ = static_cast<int>(call);                                      \
    if (quelm_status_ != 0) ::quelm::throw_cudss_error(quelm_status_, __FILE__, __LINE__); \
  } while (0)

// Launches are asynchronous: a bad configuration only shows in the runtime's
// last error, which this reads and clears.
#define CUDA_CHECK_LAUNCH() CUDA_CHECK(cudaGetLastError())
