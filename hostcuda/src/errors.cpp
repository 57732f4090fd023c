// Error codes, their texts, the per-thread last error and the sticky error
// of each device.
#include <array>
#include <atomic>
#include <mutex>
#include <string>

#include "internal.h"

namespace hostcuda::detail {
namespace {

// Set only through fail() and cleared only by cudaGetLastError(), so an error in one host thread
// does not show up in another.
thread_local cudaError_t last_error = cudaSuccess;

// One slot per possible device, so raising the device count at run time needs no resizing. Value
// initialisation leaves each slot at cudaSuccess, which is zero; callers rely on that when they
// test a code directly in an if.
std::array<std::atomic<cudaError_t>, kMaxDevices> sticky{};

// Guards the text below, which is shared by all devices and host threads.
std::mutex detail_mutex;
std::string last_failure_detail;

}  // namespace

// Hands its argument back so that callers can record and return in one statement. Success is not
// stored: fail(sticky_error(device)) on a healthy device leaves an earlier error of this thread
// readable.
cudaError_t fail(cudaError_t error) {
  if (error != cudaSuccess) last_error = error;
  return error;
}

// The index is not checked here; it must lie in 0 to kMaxDevices - 1. The calling thread's
// last_error is left alone.
void poison_device(int device, cudaError_t error, const std::string& detail) {
  // The first fault is the one the program sees; later ones are its echoes.
  cudaError_t healthy = cudaSuccess;
  // Stores only if the slot still holds cudaSuccess. After cudaErrorIllegalAddress, a later
  // cudaErrorLaunchTimeout fails the exchange and the slot keeps the first code.
  sticky[device].compare_exchange_strong(healthy, error);
  std::lock_guard<std::mutex> lock(detail_mutex);
  last_failure_detail = detail;
}

cudaError_t sticky_error(int device) { return sticky[device].load(std::memory_order_relaxed); }

// Clears the device's code only; last_error in each thread and the failure text stay as they were.
void heal_device(int device) { sticky[device].store(cudaSuccess); }

}  // namespace hostcuda::detail

extern "C" const char* hostcuda_last_failure_detail(void) {
  using namespace hostcuda::detail;
  // The returned pointer refers to this thread's own copy, so a failure recorded by another thread
  // cannot change it. It holds until the same thread calls again or ends.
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
    case cudaErrorIllegalState: return "the operation cannot be performed in the present state";
    case cudaErrorNotReady: return "device not ready";
    case cudaErrorIllegalAddress: return "an illegal memory access was encountered";
    case cudaErrorLaunchTimeout: return "the launch timed out and was terminated";
    case cudaErrorLaunchFailure: return "unspecified launch failure";
    case cudaErrorStreamCaptureUnsupported: return "operation not permitted when stream is capturing";
    case cudaErrorStreamCaptureInvalidated: return "operation failed due to a previous error during capture";
    case cudaErrorStreamCaptureWrongThread:
      return "attempt to terminate a thread-local capture sequence from another thread";
    case cudaErrorUnknown: return "unknown error";
  }
  // Reached only by a value that has no case above, such as an integer cast to the enum.
  return "unrecognized error code";
}

// A new error code needs a case here and in cudaGetErrorString().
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
    case cudaErrorIllegalState: return "cudaErrorIllegalState";
    case cudaErrorNotReady: return "cudaErrorNotReady";
    case cudaErrorIllegalAddress: return "cudaErrorIllegalAddress";
    case cudaErrorLaunchTimeout: return "cudaErrorLaunchTimeout";
    case cudaErrorLaunchFailure: return "cudaErrorLaunchFailure";
    case cudaErrorStreamCaptureUnsupported: return "cudaErrorStreamCaptureUnsupported";
    case cudaErrorStreamCaptureInvalidated: return "cudaErrorStreamCaptureInvalidated";
    case cudaErrorStreamCaptureWrongThread: return "cudaErrorStreamCaptureWrongThread";
    case cudaErrorUnknown: return "cudaErrorUnknown";
  }
  return "unrecognized error code";
}

// A sticky error outlives the read: the device stays poisoned until it is
// reset, as a faulted CUDA context does.
cudaError_t cudaGetLastError() {
  using namespace hostcuda::detail;
  const cudaError_t error = last_error;
  // Cleared even when the sticky error is returned instead: with cudaErrorInvalidValue pending on
  // a poisoned device, the caller gets the sticky code and the pending one is dropped.
  last_error = cudaSuccess;
  const cudaError_t poisoned = sticky_error(current_device());
  return poisoned != cudaSuccess ? poisoned : error;
}

// Same precedence as cudaGetLastError(), but last_error is kept, so repeated calls can give the
// same answer.
cudaError_t cudaPeekAtLastError() {
  using namespace hostcuda::detail;
  const cudaError_t poisoned = sticky_error(current_device());
  return poisoned != cudaSuccess ? poisoned : last_error;
}
