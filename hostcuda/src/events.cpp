// Events: a point in a stream's work that the host or another stream can
// wait for. An event belongs to the device current at its creation and can
// only be recorded on that device's streams; any stream may wait for it.
#include <mutex>
#include <unordered_set>
#include <vector>

#include "internal.h"
#include "stream_capture.h"
#include "stream_order.h"

struct CUevent_st {
  int device = 0;
  unsigned flags = 0;
  // The marker of the last record, while it is queued (deferred mode).
  hostcuda::detail::OperationRef recorded;
};

namespace hostcuda::detail {
namespace {

std::mutex event_mutex;
std::unordered_set<cudaEvent_t> live_events;

bool is_live(cudaEvent_t event) {
  std::lock_guard<std::mutex> lock(event_mutex);
  return live_events.count(event) != 0;
}

// The operation the event stands for; null when nothing is left to wait for.
OperationRef recorded_work(cudaEvent_t event) {
  std::lock_guard<std::mutex> lock(event_mutex);
  return event->recorded;
}

}  // namespace

void release_device_events(int device) {
  std::lock_guard<std::mutex> lock(event_mutex);
  std::vector<cudaEvent_t> released;
  for (cudaEvent_t e : live_events)
    if (e->device == device) released.push_back(e);
  for (cudaEvent_t e : released) {
    live_events.erase(e);
    delete e;
  }
}

}  // namespace hostcuda::detail

using namespace hostcuda::detail;

cudaError_t cudaEventCreateWithFlags(cudaEvent_t* event, unsigned int flags) {
  if (event == nullptr || (flags & ~(cudaEventBlockingSync | cudaEventDisableTiming)) != 0)
    return fail(cudaErrorInvalidValue);
  if (const cudaError_t error = sticky_error(current_device())) return fail(error);
  auto* created = new CUevent_st{current_device(), flags, nullptr};
  std::lock_guard<std::mutex> lock(event_mutex);
  live_events.insert(created);
  *event = created;
  return cudaSuccess;
}

cudaError_t cudaEventCreate(cudaEvent_t* event) { return cudaEventCreateWithFlags(event, cudaEventDefault); }

cudaError_t cudaEventDestroy(cudaEvent_t event) {
  std::lock_guard<std::mutex> lock(event_mutex);
  if (live_events.erase(event) == 0) return fail(cudaErrorInvalidResourceHandle);
  // Streams that wait for its record keep the marker itself.
  delete event;
  return cudaSuccess;
}

cudaError_t cudaEventRecord(cudaEvent_t event, cudaStream_t stream) {
  if (!is_live(event)) return fail(cudaErrorInvalidResourceHandle);
  CUstream_st* s = resolve_stream(stream);
  if (s == nullptr || s->device != event->device) return fail(cudaErrorInvalidResourceHandle);
  if (const cudaError_t error = sticky_error(s->device)) return fail(error);
  // Graphs here hold no event nodes.
  if (const cudaError_t error = refuse_while_capturing(s)) return fail(error);
  OperationRef marker = submit(s, [] {});
  std::lock_guard<std::mutex> lock(event_mutex);
  event->recorded = std::move(marker);
  return cudaSuccess;
}

cudaError_t cudaEventSynchronize(cudaEvent_t event) {
  if (!is_live(event)) return fail(cudaErrorInvalidResourceHandle);
  if (const cudaError_t error = refuse_unsafe_call()) return fail(error);
  note_host_wait();
  synchronize_operation(recorded_work(event));
  release_freed_memory(event->device);
  return fail(sticky_error(event->device));
}

// As cudaStreamQuery: the recorded work runs, so that polling ends.
cudaError_t cudaEventQuery(cudaEvent_t event) { return cudaEventSynchronize(event); }

// The stream's later work waits for the event's record as it is now; a
// record made later does not count, and an event never recorded is complete.
cudaError_t cudaStreamWaitEvent(cudaStream_t stream, cudaEvent_t event, unsigned int flags) {
  if (flags != 0) return fail(cudaErrorInvalidValue);
  if (!is_live(event)) return fail(cudaErrorInvalidResourceHandle);
  CUstream_st* s = resolve_stream(stream);
  if (s == nullptr) return fail(cudaErrorInvalidResourceHandle);
  if (const cudaError_t error = sticky_error(s->device)) return fail(error);
  if (const cudaError_t error = refuse_while_capturing(s)) return fail(error);
  OperationRef recorded = recorded_work(event);
  if (recorded != nullptr && !is_complete(recorded))
    submit(
        s, [] {}, std::move(recorded));
  return cudaSuccess;
}
