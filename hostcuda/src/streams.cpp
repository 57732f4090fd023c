// Streams and the device. Work is executed when it is issued, in issue order,
// so a stream is only a handle to check; synchronisation reports the kernel
// failures that are pending.
#include <mutex>
#include <thread>
#include <unordered_set>

#include "internal.h"

struct CUstream_st {
  unsigned int flags;
};

namespace hostcuda::detail {
namespace {

std::mutex stream_mutex;
std::unordered_set<cudaStream_t> live_streams;

// One multiprocessor per hardware thread: grids sized from it match what the
// executor can run in parallel.
int multiprocessor_count() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : static_cast<int>(n);
}

}  // namespace

bool is_valid_stream(cudaStream_t stream) {
  if (stream == nullptr || stream == cudaStreamLegacy || stream == cudaStreamPerThread) return true;
  std::lock_guard<std::mutex> lock(stream_mutex);
  return live_streams.count(stream) != 0;
}

}  // namespace hostcuda::detail

using namespace hostcuda::detail;

cudaError_t cudaStreamCreateWithFlags(cudaStream_t* stream, unsigned int flags) {
  if (stream == nullptr || (flags & ~cudaStreamNonBlocking) != 0) return fail(cudaErrorInvalidValue);
  if (const cudaError_t error = enter(HOSTCUDA_CALL_STREAM_CREATE)) return fail(error);
  auto* created = new CUstream_st{flags};
  std::lock_guard<std::mutex> lock(stream_mutex);
  live_streams.insert(created);
  *stream = created;
  return cudaSuccess;
}

cudaError_t cudaStreamCreate(cudaStream_t* stream) {
  return cudaStreamCreateWithFlags(stream, cudaStreamDefault);
}

cudaError_t cudaStreamDestroy(cudaStream_t stream) {
  {
    std::lock_guard<std::mutex> lock(stream_mutex);
    if (live_streams.erase(stream) == 0) return fail(cudaErrorInvalidResourceHandle);
  }
  delete stream;
  return cudaSuccess;
}

cudaError_t cudaStreamSynchronize(cudaStream_t stream) {
  if (!is_valid_stream(stream)) return fail(cudaErrorInvalidResourceHandle);
  note_host_wait();
  return fail(enter(HOSTCUDA_CALL_SYNCHRONIZE));
}

cudaError_t cudaStreamQuery(cudaStream_t stream) {
  if (!is_valid_stream(stream)) return fail(cudaErrorInvalidResourceHandle);
  return fail(take_pending_failure());
}

cudaError_t cudaDeviceSynchronize() {
  note_host_wait();
  return fail(enter(HOSTCUDA_CALL_SYNCHRONIZE));
}

cudaError_t cudaGetDeviceCount(int* count) {
  if (count == nullptr) return fail(cudaErrorInvalidValue);
  *count = 1;
  return cudaSuccess;
}

cudaError_t cudaGetDevice(int* device) {
  if (device == nullptr) return fail(cudaErrorInvalidValue);
  *device = 0;
  return cudaSuccess;
}

cudaError_t cudaSetDevice(int device) {
  return device == 0 ? cudaSuccess : fail(cudaErrorInvalidDevice);
}

cudaError_t cudaDeviceGetAttribute(int* value, cudaDeviceAttr attr, int device) {
  if (value == nullptr) return fail(cudaErrorInvalidValue);
  if (device != 0) return fail(cudaErrorInvalidDevice);
  switch (attr) {
    case cudaDevAttrMaxThreadsPerBlock: *value = 1024; return cudaSuccess;
    case cudaDevAttrMaxBlockDimX: *value = 1024; return cudaSuccess;
    case cudaDevAttrMaxBlockDimY: *value = 1024; return cudaSuccess;
    case cudaDevAttrMaxBlockDimZ: *value = 64; return cudaSuccess;
    case cudaDevAttrMaxGridDimX: *value = 2147483647; return cudaSuccess;
    case cudaDevAttrMaxGridDimY: *value = 65535; return cudaSuccess;
    case cudaDevAttrMaxGridDimZ: *value = 65535; return cudaSuccess;
    case cudaDevAttrMaxSharedMemoryPerBlock: *value = 48 * 1024; return cudaSuccess;
    case cudaDevAttrWarpSize: *value = 32; return cudaSuccess;
    case cudaDevAttrMultiProcessorCount: *value = multiprocessor_count(); return cudaSuccess;
  }
  return fail(cudaErrorInvalidValue);
}

extern "C" size_t hostcuda_live_streams(void) {
  std::lock_guard<std::mutex> lock(stream_mutex);
  return live_streams.size();
}
