// Streams and the order of their work: the stream objects of every device
// (created, legacy default and per-thread default streams) and, in deferred
// mode, the queue of each with the edges that CUDA's ordering rules put
// between them.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>

#include "hostcuda/runtime.h"

namespace hostcuda::detail {

struct Operation;
// A queued operation, kept by an event that recorded it.
using OperationRef = std::shared_ptr<Operation>;

}  // namespace hostcuda::detail

struct CUstream_st {
  enum class Kind : unsigned char { created, legacy, per_thread };
  int device = 0;
  unsigned flags = 0;
  Kind kind = Kind::created;
  // Deferred mode only, guarded by the order's mutex: work not run yet, in
  // issue order.
  std::deque<hostcuda::detail::OperationRef> queue;
  // Destroyed by the program while work was still queued: the work runs,
  // then the object goes.
  bool retired = false;
  // Created streams only: never reused, so that a handle whose address a new
  // stream has taken is still told apart.
  std::uint64_t serial = 0;

  bool blocking() const { return (flags & cudaStreamNonBlocking) == 0; }
};

namespace hostcuda::detail {

bool deferred_mode();

// The stream that `handle` names for the calling thread: the special handles
// name the current device's default streams. Null when `handle` is not a
// live stream.
CUstream_st* resolve_stream(cudaStream_t handle);
// A created stream on the current device, and its end (cudaStreamDestroy).
// destroy_stream returns false for a handle that is not a live created stream.
cudaStream_t create_stream(unsigned flags);
bool destroy_stream(cudaStream_t handle);
std::size_t live_created_streams();
// What a binding to `handle` keeps (cudssSetStream): the same value later
// means the same live stream. 0 when `handle` is not a live stream.
std::uint64_t stream_identity(cudaStream_t handle);

// Runs `work` in the order of `stream`, after `after` as well when given:
// at once on the calling thread, or queued in deferred mode. Returns the
// queued operation, or null when the work has run.
OperationRef submit(CUstream_st* stream, std::function<void()> work, OperationRef after = nullptr);

// The host waits: for `stream`'s queued work, for one operation (and what
// it is ordered after), for the work of a device or of every device.
void synchronize_stream(CUstream_st* stream);
void synchronize_operation(const OperationRef& operation);
bool is_complete(const OperationRef& operation);
void synchronize_device(int device);
void synchronize_all_devices();
// No stream of `device` has work queued (always so outside deferred mode).
bool device_idle(int device);

// cudaDeviceReset: the device's queued work is dropped and its created
// streams are destroyed.
void discard_device_work(int device);

}  // namespace hostcuda::detail
