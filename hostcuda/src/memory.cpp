// Device memory is host memory. Allocations are tracked, with the device
// they belong to, so that frees are checked, leaks can be counted, a capacity
// limit can be imposed and launches and copies can tell what a pointer is;
// new device memory is poisoned (all bits set: NaN as a double, -1 as an
// int) so that a read of an unwritten buffer shows.
//
// Stream-ordered memory (cudaMallocAsync / cudaFreeAsync) exists, for the
// work of every stream, only between its allocation and its free in the
// order of the stream they were issued on, as memory of the runtime's pool
// does: work that reaches it outside that span (no ordering edge to the
// allocation, or none that keeps it before the free) faults its device with
// cudaErrorIllegalAddress when it runs. Freeing it is not a host wait. Freed
// memory is poisoned and stays marked as freed until a host synchronisation
// of its device finds the device idle; then it goes back to the system.
//
// Pinned host memory is freed at once in program order, as cudaFreeHost
// takes it back from the device: cudaFreeHost does not wait for queued
// work, so the program must have waited for every use on the device first.
// Queued work that reaches it afterwards faults its device, as with
// stream-ordered memory; the memory goes back to the system once every
// device is idle.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal.h"
#include "stream_capture.h"
#include "stream_order.h"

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
  int device;
  bool stream_ordered = false;
  StreamOrderedState state = StreamOrderedState::usable;
  // The program has let go of it (cudaFreeAsync issued): not live any more,
  // and not to be freed again.
  bool free_issued = false;
};

std::mutex memory_mutex;
// By start address, so that the allocation holding any pointer is found.
// Memory freed in stream order is the layer's until a synchronisation gives
// it back; at exit the layer gives back what is left of it (what the program
// still owns is the program's leak, and shows as one).
struct AllocationTable : std::map<std::uintptr_t, Allocation> {
  ~AllocationTable() {
    for (const auto& [start, allocation] : *this)
      if (allocation.state == StreamOrderedState::freed) std::free(reinterpret_cast<void*>(start));
  }
};
AllocationTable allocations;
std::array<std::size_t, kMaxDevices> device_bytes_in_use{};
std::size_t capacity_bytes = 0;  // per device; 0: unlimited

std::uintptr_t address(const void* pointer) { return reinterpret_cast<std::uintptr_t>(pointer); }

std::size_t physical_memory_bytes() {
  return static_cast<std::size_t>(sysconf(_SC_PHYS_PAGES)) * static_cast<std::size_t>(sysconf(_SC_PAGE_SIZE));
}

// The kernel's estimate of what can be allocated without swapping
// (MemAvailable), else the free pages.
std::size_t available_memory_bytes() {
  std::ifstream meminfo("/proc/meminfo");
  for (std::string line; std::getline(meminfo, line);) {
    unsigned long long kib = 0;
    if (std::sscanf(line.c_str(), "MemAvailable: %llu kB", &kib) == 1) return static_cast<std::size_t>(kib) * 1024;
  }
  return static_cast<std::size_t>(sysconf(_SC_AVPHYS_PAGES)) * static_cast<std::size_t>(sysconf(_SC_PAGE_SIZE));
}

// New memory of `device`, entered in the table; not yet usable by device
// work when `stream_ordered` (its stream makes it so).
cudaError_t new_block(void** ptr, std::size_t size, int device, bool pinned_host, bool stream_ordered) {
  const std::size_t alignment = size >= kHugePage ? kHugePage : kAlignment;
  const std::size_t rounded = (size + alignment - 1) / alignment * alignment;
  if (rounded < size) return fail(cudaErrorMemoryAllocation);
  {
    std::lock_guard<std::mutex> lock(memory_mutex);
    if (!pinned_host && capacity_bytes != 0 && device_bytes_in_use[device] + size > capacity_bytes)
      return fail(cudaErrorMemoryAllocation);
  }
  void* memory = std::aligned_alloc(alignment, rounded);
  if (memory == nullptr) return fail(cudaErrorMemoryAllocation);
  // Advice only: without transparent huge pages the buffer works the same.
  if (alignment == kHugePage) (void)madvise(memory, rounded, MADV_HUGEPAGE);
  if (!pinned_host) std::memset(memory, kPoison, rounded);
  std::lock_guard<std::mutex> lock(memory_mutex);
  const StreamOrderedState state = stream_ordered ? StreamOrderedState::not_yet_allocated : StreamOrderedState::usable;
  allocations.emplace(address(memory), Allocation{size, pinned_host, device, stream_ordered, state, false});
  if (!pinned_host) device_bytes_in_use[device] += size;
  *ptr = memory;
  return cudaSuccess;
}

cudaError_t allocate(void** ptr, std::size_t size, bool pinned_host, hostcuda_call_kind kind) {
  if (ptr == nullptr) return fail(cudaErrorInvalidValue);
  if (const cudaError_t error = enter(kind)) return fail(error);
  if (const cudaError_t error = refuse_unsafe_call()) return fail(error);
  *ptr = nullptr;
  if (size == 0) return cudaSuccess;
  return new_block(ptr, size, current_device(), pinned_host, false);
}

// The steps of stream-ordered memory, run in its stream's order.
void reach_allocation(std::uintptr_t start) {
  std::lock_guard<std::mutex> lock(memory_mutex);
  const auto it = allocations.find(start);
  if (it != allocations.end()) it->second.state = StreamOrderedState::usable;
}

void reach_free(std::uintptr_t start) {
  std::lock_guard<std::mutex> lock(memory_mutex);
  const auto it = allocations.find(start);
  if (it == allocations.end() || it->second.state == StreamOrderedState::freed) return;
  it->second.state = StreamOrderedState::freed;
  device_bytes_in_use[it->second.device] -= it->second.bytes;
  std::memset(reinterpret_cast<void*>(start), kPoison, it->second.bytes);
}

// Device work that would touch memory outside its stream-ordered span
// faults its device instead of running.
bool faulted_on_stream_order(int device, std::initializer_list<const void*> pointers) {
  for (const void* pointer : pointers) {
    if (const std::string why = stream_order_fault(pointer); !why.empty()) {
      poison_device(device, cudaErrorIllegalAddress,
                    "a copy or memset on device " + std::to_string(device) + " " + why);
      return true;
    }
  }
  return false;
}

// Called with memory_mutex held.
void forget(std::map<std::uintptr_t, Allocation>::iterator it) {
  if (!it->second.pinned_host && it->second.state != StreamOrderedState::freed)
    device_bytes_in_use[it->second.device] -= it->second.bytes;
  std::free(reinterpret_cast<void*>(it->first));
  allocations.erase(it);
}

// cudaFree: a release call, it never reports the device's sticky error. It
// waits for every device, as cudaFree does, so that no queued work outlives
// the memory it uses.
cudaError_t release_device(void* ptr) {
  if (ptr == nullptr) return cudaSuccess;
  synchronize_all_devices();
  std::lock_guard<std::mutex> lock(memory_mutex);
  const auto it = allocations.find(address(ptr));
  if (it == allocations.end() || it->second.pinned_host || it->second.free_issued)
    return fail(cudaErrorInvalidDevicePointer);
  forget(it);
  return cudaSuccess;
}

// cudaFreeHost: no wait for queued work (the program orders the free after
// its uses); what is still queued and reaches the memory faults when it runs.
cudaError_t release_pinned(void* ptr) {
  if (ptr == nullptr) return cudaSuccess;
  std::lock_guard<std::mutex> lock(memory_mutex);
  const auto it = allocations.find(address(ptr));
  if (it == allocations.end() || !it->second.pinned_host || it->second.free_issued) return fail(cudaErrorInvalidValue);
  if (!deferred_mode()) {
    forget(it);
    return cudaSuccess;
  }
  it->second.free_issued = true;
  it->second.state = StreamOrderedState::freed;
  std::memset(ptr, kPoison, it->second.bytes);
  return cudaSuccess;
}

bool every_device_idle() {
  for (int device = 0; device < kMaxDevices; ++device)
    if (!device_idle(device)) return false;
  return true;
}

bool is_valid_copy_kind(cudaMemcpyKind kind) { return kind >= cudaMemcpyHostToHost && kind <= cudaMemcpyDefault; }

// Host memory that is not pinned: a copy from it reads it when issued, and a
// copy into it returns once complete. Which side is host memory comes from
// the copy's kind (the host build's callers may hand in host memory of their
// own as device memory), or from the pointer for cudaMemcpyDefault.
bool is_pageable_host(const void* pointer, cudaMemcpyKind kind, bool source) {
  const MemoryOwner owner = owner_of(pointer);
  if (owner.kind == MemoryKind::pinned_host) return false;
  if (kind == cudaMemcpyDefault) return owner.kind == MemoryKind::other;
  if (kind == cudaMemcpyHostToHost) return true;
  return kind == (source ? cudaMemcpyHostToDevice : cudaMemcpyDeviceToHost);
}

std::atomic<long long> bus_bytes[2]{};

// Counts a copy that crosses the bus, in the direction its kind (or, for
// cudaMemcpyDefault, its pointers) says.
void count_bus_bytes(const void* dst, const void* src, std::size_t count, cudaMemcpyKind kind) {
  if (kind == cudaMemcpyDefault) {
    const bool host_source = owner_of(src).kind != MemoryKind::device;
    const bool host_destination = owner_of(dst).kind != MemoryKind::device;
    if (host_source == host_destination) return;
    kind = host_source ? cudaMemcpyHostToDevice : cudaMemcpyDeviceToHost;
  }
  if (kind == cudaMemcpyHostToDevice) bus_bytes[0].fetch_add(static_cast<long long>(count));
  if (kind == cudaMemcpyDeviceToHost) bus_bytes[1].fetch_add(static_cast<long long>(count));
}

// One copy in the order of `stream`; `synchronous` for cudaMemcpy, which
// waits for the copy unless both sides are device memory.
cudaError_t issue_copy(void* dst, const void* src, std::size_t count, cudaMemcpyKind kind, cudaStream_t stream,
                       bool synchronous) {
  if (!is_valid_copy_kind(kind)) return fail(cudaErrorInvalidMemcpyDirection);
  CUstream_st* s = resolve_stream(stream);
  if (s == nullptr) return fail(cudaErrorInvalidResourceHandle);
  if (const cudaError_t error = enter(HOSTCUDA_CALL_MEMCPY)) return fail(error);
  if (count == 0) return cudaSuccess;
  if (dst == nullptr || src == nullptr) return fail(cudaErrorInvalidValue);
  const bool pageable_source = is_pageable_host(src, kind, true);
  const bool pageable_destination = is_pageable_host(dst, kind, false);
  const bool device_to_device = !pageable_source && !pageable_destination &&
                                owner_of(src).kind != MemoryKind::pinned_host &&
                                owner_of(dst).kind != MemoryKind::pinned_host;
  const int device = s->device;
  auto copy = [dst, src, count, device] {
    if (!faulted_on_stream_order(device, {dst, src})) std::memcpy(dst, src, count);
  };
  // A graph holds copies within device memory only: host memory is the
  // host's to change between the graph's launches.
  if (is_capturing(s)) {
    if (!device_to_device) return fail(refuse_while_capturing(s));
    record_node(s, nullptr, std::move(copy));
    return cudaSuccess;
  }
  const bool waits = pageable_destination || (synchronous && !device_to_device);
  if (waits) {
    if (const cudaError_t error = refuse_unsafe_call()) return fail(error);
  }
  count_bus_bytes(dst, src, count, kind);
  OperationRef queued;
  if (pageable_source && deferred_mode()) {
    auto staged = std::make_shared<std::vector<unsigned char>>(static_cast<const unsigned char*>(src),
                                                               static_cast<const unsigned char*>(src) + count);
    queued = submit(s, [dst, staged, device] {
      if (!faulted_on_stream_order(device, {dst})) std::memcpy(dst, staged->data(), staged->size());
    });
  } else {
    queued = submit(s, std::move(copy));
  }
  if (waits) {
    note_host_wait();
    synchronize_operation(queued);
    return fail(sticky_error(s->device));
  }
  return cudaSuccess;
}

cudaError_t issue_memset(void* ptr, int value, std::size_t count, cudaStream_t stream) {
  CUstream_st* s = resolve_stream(stream);
  if (s == nullptr) return fail(cudaErrorInvalidResourceHandle);
  if (const cudaError_t error = enter(HOSTCUDA_CALL_MEMSET)) return fail(error);
  if (count == 0) return cudaSuccess;
  if (ptr == nullptr) return fail(cudaErrorInvalidValue);
  const int device = s->device;
  auto set = [ptr, value, count, device] {
    if (!faulted_on_stream_order(device, {ptr})) std::memset(ptr, value, count);
  };
  if (is_capturing(s)) {
    record_node(s, nullptr, std::move(set));
  } else {
    submit(s, std::move(set));
  }
  return cudaSuccess;
}

}  // namespace

MemoryOwner owner_of(const void* pointer) {
  std::lock_guard<std::mutex> lock(memory_mutex);
  auto it = allocations.upper_bound(address(pointer));
  if (it == allocations.begin()) return {};
  --it;
  if (address(pointer) >= it->first + it->second.bytes) return {};
  return {it->second.pinned_host ? MemoryKind::pinned_host : MemoryKind::device, it->second.device, it->second.state};
}

std::string stream_order_fault(const void* pointer) {
  const MemoryOwner owner = owner_of(pointer);
  switch (owner.state) {
    case StreamOrderedState::usable: return {};
    case StreamOrderedState::not_yet_allocated:
      return "reaches stream-ordered memory before its allocation in the order of its stream";
    case StreamOrderedState::freed:
      return owner.kind == MemoryKind::pinned_host
                 ? "reaches mapped host memory after its free (cudaFreeHost was not ordered after the work)"
                 : "reaches stream-ordered memory after its free in the order of its stream";
  }
  return {};
}

// Freed pinned memory may be reached by the work of any device: it goes back
// only when all of them are idle.
void release_freed_memory(int device) {
  if (!device_idle(device)) return;
  const bool all_idle = every_device_idle();
  std::lock_guard<std::mutex> lock(memory_mutex);
  for (auto it = allocations.begin(); it != allocations.end();) {
    const auto next = std::next(it);
    if (it->second.state == StreamOrderedState::freed &&
        (it->second.pinned_host ? all_idle : it->second.device == device))
      forget(it);
    it = next;
  }
}

void release_device_memory(int device) {
  std::lock_guard<std::mutex> lock(memory_mutex);
  for (auto it = allocations.begin(); it != allocations.end();) {
    const auto next = std::next(it);
    if (it->second.device == device) forget(it);
    it = next;
  }
}

}  // namespace hostcuda::detail

using namespace hostcuda::detail;

cudaError_t cudaMalloc(void** ptr, std::size_t size) { return allocate(ptr, size, false, HOSTCUDA_CALL_MALLOC); }

cudaError_t cudaFree(void* ptr) {
  if (ptr != nullptr) {
    if (const cudaError_t error = refuse_unsafe_call()) return fail(error);
    note_host_wait();
  }
  const cudaError_t error = release_device(ptr);
  for (int device = 0; device < kMaxDevices; ++device) release_freed_memory(device);
  return error;
}

// The memory belongs to the device of `stream`, whichever is current.
cudaError_t cudaMallocAsync(void** ptr, std::size_t size, cudaStream_t stream) {
  if (ptr == nullptr) return fail(cudaErrorInvalidValue);
  CUstream_st* s = resolve_stream(stream);
  if (s == nullptr) return fail(cudaErrorInvalidResourceHandle);
  if (const cudaError_t error = enter(HOSTCUDA_CALL_MALLOC)) return fail(error);
  *ptr = nullptr;
  if (const cudaError_t error = refuse_while_capturing(s)) return fail(error);
  if (size == 0) return cudaSuccess;
  if (const cudaError_t error = new_block(ptr, size, s->device, false, true)) return error;
  submit(s, [start = address(*ptr)] { reach_allocation(start); });
  return cudaSuccess;
}

// A release call: it never reports the device's sticky error.
cudaError_t cudaFreeAsync(void* ptr, cudaStream_t stream) {
  if (ptr == nullptr) return cudaSuccess;
  CUstream_st* s = resolve_stream(stream);
  if (s == nullptr) return fail(cudaErrorInvalidResourceHandle);
  if (const cudaError_t error = refuse_while_capturing(s)) return fail(error);
  {
    std::lock_guard<std::mutex> lock(memory_mutex);
    const auto it = allocations.find(address(ptr));
    if (it == allocations.end() || !it->second.stream_ordered || it->second.free_issued)
      return fail(cudaErrorInvalidValue);
    it->second.free_issued = true;
  }
  submit(s, [start = address(ptr)] { reach_free(start); });
  return cudaSuccess;
}

// Pinning and unpinning host memory synchronise the device on a GPU (the
// streams of every library in the process stall behind them): both are
// counted as host waits.
cudaError_t cudaHostAlloc(void** ptr, std::size_t size, unsigned int flags) {
  if (flags & ~(cudaHostAllocPortable | cudaHostAllocMapped | cudaHostAllocWriteCombined))
    return fail(cudaErrorInvalidValue);
  note_host_wait();
  return allocate(ptr, size, true, HOSTCUDA_CALL_HOST_ALLOC);
}

cudaError_t cudaMallocHost(void** ptr, std::size_t size) { return cudaHostAlloc(ptr, size, cudaHostAllocDefault); }

// A release call: it never reports the device's sticky error.
cudaError_t cudaFreeHost(void* ptr) {
  if (ptr == nullptr) return cudaSuccess;
  if (const cudaError_t error = refuse_unsafe_call()) return fail(error);
  note_host_wait();
  const cudaError_t error = release_pinned(ptr);
  for (int device = 0; device < kMaxDevices; ++device) release_freed_memory(device);
  return error;
}

cudaError_t cudaHostGetDevicePointer(void** device_ptr, void* host_ptr, unsigned int flags) {
  if (device_ptr == nullptr || flags != 0) return fail(cudaErrorInvalidValue);
  std::lock_guard<std::mutex> lock(memory_mutex);
  const auto it = allocations.find(address(host_ptr));
  if (it == allocations.end() || !it->second.pinned_host || it->second.free_issued) return fail(cudaErrorInvalidValue);
  *device_ptr = host_ptr;
  return cudaSuccess;
}

cudaError_t cudaMemcpyAsync(void* dst, const void* src, std::size_t count, cudaMemcpyKind kind, cudaStream_t stream) {
  return issue_copy(dst, src, count, kind, stream, false);
}

cudaError_t cudaMemcpy(void* dst, const void* src, std::size_t count, cudaMemcpyKind kind) {
  return issue_copy(dst, src, count, kind, nullptr, true);
}

cudaError_t cudaMemsetAsync(void* ptr, int value, std::size_t count, cudaStream_t stream) {
  return issue_memset(ptr, value, count, stream);
}

cudaError_t cudaMemset(void* ptr, int value, std::size_t count) { return issue_memset(ptr, value, count, nullptr); }

// Device memory is host memory here: without a capacity limit the device has
// the machine's memory, of which what the system could give now is free.
cudaError_t cudaMemGetInfo(std::size_t* free_bytes, std::size_t* total_bytes) {
  if (free_bytes == nullptr || total_bytes == nullptr) return fail(cudaErrorInvalidValue);
  std::lock_guard<std::mutex> lock(memory_mutex);
  const std::size_t used = device_bytes_in_use[current_device()];
  if (capacity_bytes != 0) {
    *total_bytes = capacity_bytes;
    *free_bytes = capacity_bytes > used ? capacity_bytes - used : 0;
  } else {
    *total_bytes = physical_memory_bytes();
    *free_bytes = available_memory_bytes();
  }
  return cudaSuccess;
}

extern "C" long long hostcuda_bus_bytes(int direction) {
  return direction == 0 || direction == 1 ? hostcuda::detail::bus_bytes[direction].load() : 0;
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
  return static_cast<size_t>(
      std::count_if(allocations.begin(), allocations.end(), [](const auto& a) { return !a.second.free_issued; }));
}
