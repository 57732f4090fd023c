// The emulated devices: how many there are, the current one of each host
// thread, their attributes, and the synchronisation and reset of one.
#include <atomic>
#include <cstdlib>
#include <thread>

#include "internal.h"
#include "stream_capture.h"
#include "stream_order.h"

namespace hostcuda::detail {
namespace {

int count_from_environment() {
  const char* text = std::getenv("HOSTCUDA_DEVICE_COUNT");
  const int count = text != nullptr ? std::atoi(text) : 1;
  return count >= 1 && count <= kMaxDevices ? count : 1;
}

std::atomic<int> devices{count_from_environment()};
thread_local int current = 0;

// One multiprocessor per hardware thread: grids sized from it match what the
// executor can run in parallel.
int multiprocessor_count() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : static_cast<int>(n);
}

}  // namespace

int device_count() { return devices.load(std::memory_order_relaxed); }

bool is_valid_device(int device) { return device >= 0 && device < device_count(); }

int current_device() { return current; }

}  // namespace hostcuda::detail

using namespace hostcuda::detail;

extern "C" void hostcuda_set_device_count(int count) {
  if (count >= 1 && count <= kMaxDevices) devices.store(count);
}

cudaError_t cudaGetDeviceCount(int* count) {
  if (count == nullptr) return fail(cudaErrorInvalidValue);
  *count = device_count();
  return cudaSuccess;
}

cudaError_t cudaGetDevice(int* device) {
  if (device == nullptr) return fail(cudaErrorInvalidValue);
  *device = current;
  return cudaSuccess;
}

cudaError_t cudaSetDevice(int device) {
  if (!is_valid_device(device)) return fail(cudaErrorInvalidDevice);
  current = device;
  return cudaSuccess;
}

cudaError_t cudaDeviceGetAttribute(int* value, cudaDeviceAttr attr, int device) {
  if (value == nullptr) return fail(cudaErrorInvalidValue);
  if (!is_valid_device(device)) return fail(cudaErrorInvalidDevice);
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

cudaError_t cudaDeviceSynchronize() {
  if (const cudaError_t error = enter(HOSTCUDA_CALL_SYNCHRONIZE)) return fail(error);
  if (const cudaError_t error = refuse_unsafe_call()) return fail(error);
  note_host_wait();
  synchronize_device(current_device());
  release_freed_memory(current_device());
  return fail(sticky_error(current_device()));
}

// As on a GPU: the queued work of the device is dropped, its memory, streams
// and events are freed (their owners' later releases fail harmlessly), and
// the device is usable again.
cudaError_t cudaDeviceReset() {
  const int device = current_device();
  discard_device_work(device);
  release_device_events(device);
  release_device_memory(device);
  heal_device(device);
  return cudaSuccess;
}
