// State shared by the parts of the host device layer.
#pragma once

#include <string>
#include <vector>

#include "hostcuda/control.h"
#include "hostcuda/runtime.h"

namespace hostcuda::detail {

// Devices a process can have; hostcuda_set_device_count chooses how many
// exist, up to this.
constexpr int kMaxDevices = 8;

// Makes `error` the calling thread's last error (cudaGetLastError) and
// returns it, so that a failing entry point reads `return fail(e);`.
cudaError_t fail(cudaError_t error);

int device_count();
bool is_valid_device(int device);
// The calling thread's current device; a new thread starts on device 0.
int current_device();

// A kernel fault poisons its device as a GPU fault poisons the CUDA context:
// the error is returned by every later call on that device until
// cudaDeviceReset. `detail` is kept for hostcuda_last_failure_detail.
void poison_device(int device, cudaError_t error, const std::string& detail);
// cudaSuccess while the device is healthy.
cudaError_t sticky_error(int device);
void heal_device(int device);

// True when fault injection makes this call of `kind` fail; the error to
// return is stored in *error.
bool injected_fault(hostcuda_call_kind kind, cudaError_t* error);

void disarm_all_faults();

// Counts one wait of the host for the device (hostcuda_host_waits), if
// device work (note_device_work: anything queued on a stream) was issued
// since the last one.
void note_host_wait();
void note_device_work();

// A launch of a graph whose kernel nodes launch `kernels`: one launch in the
// total, a run of each kernel in its own count.
void count_graph_launch(const std::vector<const void*>& kernels);

// Entry check of every runtime call that can fail: the current device's
// sticky error first, then an injected fault of `kind`.
inline cudaError_t enter(hostcuda_call_kind kind) {
  cudaError_t error = sticky_error(current_device());
  if (error == cudaSuccess) injected_fault(kind, &error);
  return error;
}

// What memory a pointer lies in, for the device checks of launches and the
// synchronisation rules of copies.
enum class MemoryKind { device, pinned_host, other };
// Where stream-ordered device memory (cudaMallocAsync) stands in the order of
// its stream: usable only between its allocation and its free there.
enum class StreamOrderedState { usable, not_yet_allocated, freed };
struct MemoryOwner {
  MemoryKind kind = MemoryKind::other;
  int device = -1;  // of device memory and pinned host memory
  StreamOrderedState state = StreamOrderedState::usable;
};
MemoryOwner owner_of(const void* pointer);
// Why device work that touches `pointer` when it runs would fault: stream-
// ordered memory outside the span between its allocation and its free in
// stream order (a use with no ordering edge to either). Empty when fine.
std::string stream_order_fault(const void* pointer);

// Stream-ordered memory freed in stream order goes back to the system at a
// host synchronisation of its device, as the runtime's default memory pool
// (release threshold 0) does; only when none of the device's streams has
// work queued, so that a stray use still finds it marked as freed.
void release_freed_memory(int device);

// cudaDeviceReset's parts: each frees what it owns of `device`.
void release_device_memory(int device);
void release_device_events(int device);

}  // namespace hostcuda::detail
