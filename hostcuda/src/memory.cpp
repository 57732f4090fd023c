// Device memory is host memory. Allocations are tracked so that frees are
// checked, leaks can be counted and a capacity limit can be imposed; new
// device memory is poisoned (all bits set: NaN as a double, -1 as an int) so
// that a read of an unwritten buffer shows.
#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "internal.h"

namespace hostcuda::detail {
namespace {

constexpr std::size_t kAlignment = 256;  // cudaMalloc's alignment guarantee
// Large buffers (a cost matrix) start on a huge page and ask for huge pages:
// kernels walk them down columns, one row apart, and with 4 KiB pages every
// step of such a walk is a TLB miss, which a virtual machine pays twice.
constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr unsigned char kPoison = 0xff;

struct Allocation {
  std::size_t bytes;
  bool pinned_host;
};

std::mutex memory_mutex;
std::unordered_map<void*, Allocation> allocations;
std::size_t device_bytes_in_use = 0;
std::size_t capacity_bytes = 0;  // 0: unlimited

cudaError_t allocate(void** ptr, std::size_t size, bool pinned_host, hostcuda_call_kind kind) {
  if (ptr == nullptr) return fail(cudaErrorInvalidValue);
  if (const cudaError_t error = enter(kind)) return fail(error);
  *ptr = nullptr;
  if (size == 0) return cudaSuccess;
  const std::size_t alignment = size >= kHugePage ? kHugePage : kAlignment;
  const std::size_t rounded = (size + alignment - 1) / alignment * alignment;
  if (rounded < size) return fail(cudaErrorMemoryAllocation);
  {
    std::lock_guard<std::mutex> lock(memory_mutex);
    if (!pinned_host && capacity_bytes != 0 && device_bytes_in_use + size > capacity_bytes)
      return fail(cudaErrorMemoryAllocation);
  }
  void* memory = std::aligned_alloc(alignment, rounded);
  if (memory == nullptr) return fail(cudaErrorMemoryAllocation);
  // Advice only: without transparent huge pages the buffer works the same.
  if (alignment == kHugePage) (void)madvise(memory, rounded, MADV_HUGEPAGE);
  if (!pinned_host) std::memset(memory, kPoison, rounded);
  std::lock_guard<std::mutex> lock(memory_mutex);
  allocations.emplace(memory, Allocation{size, pinned_host});
  if (!pinned_host) device_bytes_in_use += size;
  *ptr = memory;
  return cudaSuccess;
}

cudaError_t release(void* ptr, bool pinned_host) {
  if (ptr == nullptr) return cudaSuccess;
  {
    std::lock_guard<std::mutex> lock(memory_mutex);
    const auto it = allocations.find(ptr);
    if (it == allocations.end() || it->second.pinned_host != pinned_host)
      return fail(pinned_host ? cudaErrorInvalidValue : cudaErrorInvalidDevicePointer);
    if (!pinned_host) device_bytes_in_use -= it->second.bytes;
    allocations.erase(it);
  }
  std::free(ptr);
  return cudaSuccess;
}

bool is_valid_copy_kind(cudaMemcpyKind kind) {
  return kind >= cudaMemcpyHostToHost && kind <= cudaMemcpyDefault;
}

}  // namespace
}  // namespace hostcuda::detail

using namespace hostcuda::detail;

cudaError_t cudaMalloc(void** ptr, std::size_t size) {
  return allocate(ptr, size, false, HOSTCUDA_CALL_MALLOC);
}

cudaError_t cudaFree(void* ptr) {
  if (ptr != nullptr) note_host_wait();
  return release(ptr, false);
}

cudaError_t cudaHostAlloc(void** ptr, std::size_t size, unsigned int flags) {
  if (flags & ~(cudaHostAllocPortable | cudaHostAllocMapped | cudaHostAllocWriteCombined))
    return fail(cudaErrorInvalidValue);
  return allocate(ptr, size, true, HOSTCUDA_CALL_HOST_ALLOC);
}

cudaError_t cudaMallocHost(void** ptr, std::size_t size) {
  return cudaHostAlloc(ptr, size, cudaHostAllocDefault);
}

cudaError_t cudaFreeHost(void* ptr) { return release(ptr, true); }

cudaError_t cudaHostGetDevicePointer(void** device_ptr, void* host_ptr, unsigned int flags) {
  if (device_ptr == nullptr || flags != 0) return fail(cudaErrorInvalidValue);
  std::lock_guard<std::mutex> lock(memory_mutex);
  const auto it = allocations.find(host_ptr);
  if (it == allocations.end() || !it->second.pinned_host) return fail(cudaErrorInvalidValue);
  *device_ptr = host_ptr;
  return cudaSuccess;
}

cudaError_t cudaMemcpyAsync(void* dst, const void* src, std::size_t count, cudaMemcpyKind kind,
                            cudaStream_t stream) {
  if (!is_valid_copy_kind(kind)) return fail(cudaErrorInvalidMemcpyDirection);
  if (!is_valid_stream(stream)) return fail(cudaErrorInvalidResourceHandle);
  if (const cudaError_t error = enter(HOSTCUDA_CALL_MEMCPY)) return fail(error);
  if (count == 0) return cudaSuccess;
  if (dst == nullptr || src == nullptr) return fail(cudaErrorInvalidValue);
  note_device_work();
  std::memcpy(dst, src, count);
  return cudaSuccess;
}

cudaError_t cudaMemcpy(void* dst, const void* src, std::size_t count, cudaMemcpyKind kind) {
  if (kind != cudaMemcpyDeviceToDevice) note_host_wait();
  return cudaMemcpyAsync(dst, src, count, kind, nullptr);
}

cudaError_t cudaMemsetAsync(void* ptr, int value, std::size_t count, cudaStream_t stream) {
  if (!is_valid_stream(stream)) return fail(cudaErrorInvalidResourceHandle);
  if (const cudaError_t error = enter(HOSTCUDA_CALL_MEMSET)) return fail(error);
  if (count == 0) return cudaSuccess;
  if (ptr == nullptr) return fail(cudaErrorInvalidValue);
  note_device_work();
  std::memset(ptr, value, count);
  return cudaSuccess;
}

cudaError_t cudaMemset(void* ptr, int value, std::size_t count) {
  return cudaMemsetAsync(ptr, value, count, nullptr);
}

cudaError_t cudaMemGetInfo(std::size_t* free_bytes, std::size_t* total_bytes) {
  if (free_bytes == nullptr || total_bytes == nullptr) return fail(cudaErrorInvalidValue);
  std::lock_guard<std::mutex> lock(memory_mutex);
  constexpr std::size_t kReportedTotal = std::size_t{16} << 30;
  *total_bytes = capacity_bytes != 0 ? capacity_bytes : kReportedTotal;
  *free_bytes = *total_bytes > device_bytes_in_use ? *total_bytes - device_bytes_in_use : 0;
  return cudaSuccess;
}

extern "C" void hostcuda_set_capacity(size_t bytes) {
  std::lock_guard<std::mutex> lock(memory_mutex);
  capacity_bytes = bytes;
}

extern "C" void hostcuda_reset_faults(void) {
  disarm_all_faults();
  hostcuda_set_capacity(0);
}

extern "C" size_t hostcuda_live_allocations(void) {
  std::lock_guard<std::mutex> lock(memory_mutex);
  return allocations.size();
}
