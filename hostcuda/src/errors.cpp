// Error codes, their texts, and the per-thread error state.
#include <mutex>
#include <string>

#include "internal.h"

namespace hostcuda::detail {
namespace {

thread_local cudaError_t last_error = cudaSuccess;
thread_local cudaError_t pending_failure = cudaSuccess;

std::mutex detail_mutex;
std::string last_failure_detail;

}  // namespace

cudaError_t fail(cudaError_t error) {
  if (error != cudaSuccess) last_error = error;
  return error;
}

void set_pending_failure(cudaError_t error, const char* detail) {
  pending_failure = error;
  last_error = error;
  std::lock_guard<std::mutex> lock(detail_mutex);
  last_failure_detail = detail;
}

cudaError_t take_pending_failure() {
  const cudaError_t error = pending_failure;
  pending_failure = cudaSuccess;
  return error;
}

}  // namespace hostcuda::detail

extern "C" const char* hostcuda_last_failure_detail(void) {
  using namespace hostcuda::detail;
  thread_local std::string copy;
  std::lock_guard<std::mutex> lock(detail_mutex);
  copy = last_failure_detail;
  return copy.c_str();
}

const char* cudaGetErrorString(cudaError_t error) {
  switch (error) {
    case cudaSuccess: return "no error";
    case cudaErrorInvalidValue: return "invalid argument";
    case cudaErrorMemoryAllocation: return "out of memory";
    case cudaErrorInitializationError: return "initialization error";
    case cudaErrorInvalidConfiguration: return "invalid configuration argument";
    case cudaErrorInvalidDevicePointer: return "invalid device pointer";
    case cudaErrorInvalidMemcpyDirection: return "invalid copy direction for memcpy";
    case cudaErrorInvalidDevice: return "invalid device ordinal";
    case cudaErrorInvalidResourceHandle: return "invalid resource handle";
    case cudaErrorIllegalAddress: return "an illegal memory access was encountered";
    case cudaErrorLaunchTimeout: return "the launch timed out and was terminated";
    case cudaErrorLaunchFailure: return "unspecified launch failure";
    case cudaErrorUnknown: return "unknown error";
  }
  return "unrecognized error code";
}

const char* cudaGetErrorName(cudaError_t error) {
  switch (error) {
    case cudaSuccess: return "cudaSuccess";
    case cudaErrorInvalidValue: return "cudaErrorInvalidValue";
    case cudaErrorMemoryAllocation: return "cudaErrorMemoryAllocation";
    case cudaErrorInitializationError: return "cudaErrorInitializationError";
    case cudaErrorInvalidConfiguration: return "cudaErrorInvalidConfiguration";
    case cudaErrorInvalidDevicePointer: return "cudaErrorInvalidDevicePointer";
    case cudaErrorInvalidMemcpyDirection: return "cudaErrorInvalidMemcpyDirection";
    case cudaErrorInvalidDevice: return "cudaErrorInvalidDevice";
    case cudaErrorInvalidResourceHandle: return "cudaErrorInvalidResourceHandle";
    case cudaErrorIllegalAddress: return "cudaErrorIllegalAddress";
    case cudaErrorLaunchTimeout: return "cudaErrorLaunchTimeout";
    case cudaErrorLaunchFailure: return "cudaErrorLaunchFailure";
    case cudaErrorUnknown: return "cudaErrorUnknown";
  }
  return "unrecognized error code";
}

// Reading the last error also consumes a pending kernel failure: the caller
// has been told, and the next call must not report it a second time.
cudaError_t cudaGetLastError() {
  using namespace hostcuda::detail;
  const cudaError_t error = last_error;
  last_error = cudaSuccess;
  pending_failure = cudaSuccess;
  return error;
}

cudaError_t cudaPeekAtLastError() { return hostcuda::detail::last_error; }
