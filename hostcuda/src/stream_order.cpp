// The stream objects and, in deferred mode, the order in which their queued
// work runs.
//
// Every queued operation knows the operations it must follow on other
// streams (its `waits`); on its own stream it follows the one before it.
// Edges only ever point at operations issued earlier, so running a queue
// front first, and the waits of each operation before it, always ends, and
// any thread may run any queue. One mutex guards the queues and the running
// of queued work: deferred mode is a test of ordering, not of speed.
#include "stream_order.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "internal.h"

namespace hostcuda::detail {

struct Operation {
  std::function<void()> work;
  CUstream_st* stream = nullptr;
  std::vector<OperationRef> waits;
  bool done = false;
};

namespace {

bool deferred_from_environment() {
  const char* text = std::getenv("HOSTCUDA_DEFERRED");
  return text != nullptr && text[0] == '1';
}

std::atomic<bool> deferred{deferred_from_environment()};

// Identities of the special handles (0 and cudaStreamLegacy are the same
// stream); created streams count on from here.
constexpr std::uint64_t kLegacyIdentity = 1;
constexpr std::uint64_t kPerThreadIdentity = 2;
constexpr std::uint64_t kSpecialStreams = 2;

// Never destroyed: per-thread streams are released by thread exits, which
// may come after static destructors at process exit.
struct Registry {
  std::mutex mutex;
  std::array<std::vector<CUstream_st*>, kMaxDevices> streams;  // every stream of each device
  std::array<CUstream_st*, kMaxDevices> legacy{};
  std::unordered_set<cudaStream_t> created;  // live handles of created streams
  std::uint64_t last_serial = kSpecialStreams;

  Registry() {
    for (int d = 0; d < kMaxDevices; ++d) {
      legacy[d] = new CUstream_st{d, cudaStreamDefault, CUstream_st::Kind::legacy, {}, false};
      streams[d].push_back(legacy[d]);
    }
  }
};

Registry& registry() {
  static Registry* instance = new Registry;
  return *instance;
}

void unregister(Registry& r, CUstream_st* stream) {
  auto& list = r.streams[stream->device];
  list.erase(std::remove(list.begin(), list.end(), stream), list.end());
  delete stream;
}

void mark_done(Operation& op) {
  op.done = true;
  op.work = nullptr;
  op.waits.clear();
}

// Runs `stream`'s queue up to and including `target` (all of it when null).
// Called with the registry's mutex held.
void run_through(CUstream_st* stream, const Operation* target) {
  while (!stream->queue.empty()) {
    const OperationRef op = stream->queue.front();
    for (const OperationRef& wait : op->waits)
      if (!wait->done) run_through(wait->stream, wait.get());
    stream->queue.pop_front();
    op->work();
    mark_done(*op);
    if (op.get() == target) return;
  }
}

// Destroyed streams whose queued work has all run.
void collect_retired(Registry& r, int device) {
  std::vector<CUstream_st*> finished;
  for (CUstream_st* s : r.streams[device])
    if (s->retired && s->queue.empty()) finished.push_back(s);
  for (CUstream_st* s : finished) unregister(r, s);
}

void run_device(Registry& r, int device) {
  // A copy: running may retire nothing, but the list must not change under
  // the loop if it ever does.
  const std::vector<CUstream_st*> streams = r.streams[device];
  for (CUstream_st* s : streams) run_through(s, nullptr);
  collect_retired(r, device);
}

// The per-thread default streams of one host thread, made on first use. At
// the thread's exit their queued work runs (it was issued, so it happens)
// and they go.
struct PerThreadStreams {
  std::array<CUstream_st*, kMaxDevices> by_device{};

  CUstream_st* get(int device) {
    if (by_device[device] == nullptr) {
      Registry& r = registry();
      std::lock_guard<std::mutex> lock(r.mutex);
      by_device[device] = new CUstream_st{device, cudaStreamDefault, CUstream_st::Kind::per_thread, {}, false};
      r.streams[device].push_back(by_device[device]);
    }
    return by_device[device];
  }

  ~PerThreadStreams() {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (CUstream_st* s : by_device) {
      if (s == nullptr) continue;
      run_through(s, nullptr);
      unregister(r, s);
    }
  }
};

thread_local PerThreadStreams per_thread_streams;

}  // namespace

bool deferred_mode() { return deferred.load(std::memory_order_relaxed); }

CUstream_st* resolve_stream(cudaStream_t handle) {
  Registry& r = registry();
  if (handle == nullptr || handle == cudaStreamLegacy) return r.legacy[current_device()];
  if (handle == cudaStreamPerThread) return per_thread_streams.get(current_device());
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.created.count(handle) != 0 ? handle : nullptr;
}

cudaStream_t create_stream(unsigned flags) {
  Registry& r = registry();
  auto* stream = new CUstream_st{current_device(), flags, CUstream_st::Kind::created, {}, false};
  std::lock_guard<std::mutex> lock(r.mutex);
  stream->serial = ++r.last_serial;
  r.streams[stream->device].push_back(stream);
  r.created.insert(stream);
  return stream;
}

bool destroy_stream(cudaStream_t handle) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (r.created.erase(handle) == 0) return false;
  // Work already issued still runs, as on a GPU; the object goes after it.
  if (handle->queue.empty()) {
    unregister(r, handle);
  } else {
    handle->retired = true;
  }
  return true;
}

std::size_t live_created_streams() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.created.size();
}

std::uint64_t stream_identity(cudaStream_t handle) {
  if (handle == nullptr || handle == cudaStreamLegacy) return kLegacyIdentity;
  if (handle == cudaStreamPerThread) return kPerThreadIdentity;
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.created.count(handle) != 0 ? handle->serial : 0;
}

OperationRef submit(CUstream_st* stream, std::function<void()> work, OperationRef after) {
  note_device_work();
  if (!deferred_mode()) {
    work();
    return nullptr;
  }
  Registry& r = registry();
  auto op = std::make_shared<Operation>();
  op->work = std::move(work);
  op->stream = stream;
  std::lock_guard<std::mutex> lock(r.mutex);
  if (after != nullptr && !after->done) op->waits.push_back(std::move(after));
  // The legacy default stream waits for all blocking streams of its device,
  // and they wait for it; non-blocking streams are ordered by events only.
  if (stream->kind == CUstream_st::Kind::legacy) {
    for (CUstream_st* other : r.streams[stream->device])
      if (other != stream && other->blocking() && !other->queue.empty()) op->waits.push_back(other->queue.back());
  } else if (stream->blocking()) {
    CUstream_st* legacy = r.legacy[stream->device];
    if (!legacy->queue.empty()) op->waits.push_back(legacy->queue.back());
  }
  stream->queue.push_back(op);
  return op;
}

void synchronize_stream(CUstream_st* stream) {
  if (!deferred_mode()) return;
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  run_through(stream, nullptr);
}

void synchronize_operation(const OperationRef& operation) {
  if (operation == nullptr) return;
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (!operation->done) run_through(operation->stream, operation.get());
}

bool is_complete(const OperationRef& operation) {
  if (operation == nullptr) return true;
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return operation->done;
}

void synchronize_device(int device) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  run_device(r, device);
}

void synchronize_all_devices() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  for (int d = 0; d < kMaxDevices; ++d) run_device(r, d);
}

bool device_idle(int device) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return std::all_of(r.streams[device].begin(), r.streams[device].end(),
                     [](const CUstream_st* s) { return s->queue.empty(); });
}

void discard_device_work(int device) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  std::vector<CUstream_st*> created;
  for (CUstream_st* s : r.streams[device]) {
    for (const OperationRef& op : s->queue) mark_done(*op);
    s->queue.clear();
    if (s->kind == CUstream_st::Kind::created) created.push_back(s);
  }
  for (CUstream_st* s : created) {
    r.created.erase(s);
    unregister(r, s);
  }
}

}  // namespace hostcuda::detail

extern "C" void hostcuda_set_deferred(int on) {
  using namespace hostcuda::detail;
  // Work queued so far runs before the switch, so that nothing is lost.
  synchronize_all_devices();
  deferred.store(on != 0);
}

extern "C" int hostcuda_deferred(void) { return hostcuda::detail::deferred_mode() ? 1 : 0; }

extern "C" size_t hostcuda_live_streams(void) { return hostcuda::detail::live_created_streams(); }
