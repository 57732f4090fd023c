// Stream capture and graphs. A capture is the list of device work issued to
// its stream between cudaStreamBeginCapture and cudaStreamEndCapture, each
// piece the same closure that the stream would have run: a kernel's with
// its arguments as they were when it was issued, a memset's, a device-to-
// device copy's. The graph and its executable instances share that list; a
// launch runs it in order as one operation of the stream, so deferred mode
// orders a graph against other streams as it orders any launch.
#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal.h"
#include "stream_capture.h"

namespace hostcuda::detail {
namespace {

struct GraphNode {
  const void* kernel = nullptr;  // null: a memset or copy
  std::function<void()> work;
};

using Nodes = std::shared_ptr<const std::vector<GraphNode>>;

struct Capture {
  cudaStreamCaptureMode mode = cudaStreamCaptureModeGlobal;
  std::thread::id thread;
  int device = 0;
  std::vector<GraphNode> nodes;
  bool invalidated = false;

  bool guards_calling_thread() const {
    if (mode == cudaStreamCaptureModeRelaxed) return false;
    return mode == cudaStreamCaptureModeGlobal || thread == std::this_thread::get_id();
  }
};

std::mutex capture_mutex;
std::unordered_map<const CUstream_st*, Capture> captures;
// Read without the mutex on every launch: no capture anywhere is the rule.
std::atomic<int> open_captures{0};

Capture* capture_of(const CUstream_st* stream) {
  const auto it = captures.find(stream);
  return it == captures.end() ? nullptr : &it->second;
}

void close_capture(const CUstream_st* stream) {
  if (captures.erase(stream) != 0) open_captures.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace

bool is_capturing(const CUstream_st* stream) {
  if (open_captures.load(std::memory_order_relaxed) == 0) return false;
  std::lock_guard<std::mutex> lock(capture_mutex);
  return capture_of(stream) != nullptr;
}

void record_node(const CUstream_st* stream, const void* kernel, std::function<void()> work) {
  std::lock_guard<std::mutex> lock(capture_mutex);
  if (Capture* capture = capture_of(stream)) capture->nodes.push_back(GraphNode{kernel, std::move(work)});
}

cudaError_t refuse_while_capturing(const CUstream_st* stream) {
  if (open_captures.load(std::memory_order_relaxed) == 0) return cudaSuccess;
  std::lock_guard<std::mutex> lock(capture_mutex);
  Capture* capture = capture_of(stream);
  if (capture == nullptr) return cudaSuccess;
  capture->invalidated = true;
  return cudaErrorStreamCaptureUnsupported;
}

cudaError_t refuse_unsafe_call() {
  if (open_captures.load(std::memory_order_relaxed) == 0) return cudaSuccess;
  std::lock_guard<std::mutex> lock(capture_mutex);
  bool refused = false;
  for (auto& [stream, capture] : captures) {
    if (!capture.guards_calling_thread()) continue;
    capture.invalidated = true;
    refused = true;
  }
  return refused ? cudaErrorStreamCaptureUnsupported : cudaSuccess;
}

void forget_capture(const CUstream_st* stream) {
  std::lock_guard<std::mutex> lock(capture_mutex);
  close_capture(stream);
}

}  // namespace hostcuda::detail

namespace hostcuda::detail {

// A graph and its executable instances hold the same: the nodes, shared.
struct GraphBody {
  int device = 0;
  Nodes nodes;
};

}  // namespace hostcuda::detail

struct CUgraph_st : hostcuda::detail::GraphBody {};
struct CUgraphExec_st : hostcuda::detail::GraphBody {};

namespace hostcuda::detail {
namespace {

// Live graphs and executable graphs, so that a stale handle is refused and
// a leak shows (hostcuda_live_graphs).
std::mutex graph_mutex;
std::unordered_set<cudaGraph_t> live_graphs;
std::unordered_set<cudaGraphExec_t> live_execs;

template <class Handle>
bool is_live(const std::unordered_set<Handle>& live, Handle handle) {
  std::lock_guard<std::mutex> lock(graph_mutex);
  return live.count(handle) != 0;
}

}  // namespace
}  // namespace hostcuda::detail

using namespace hostcuda::detail;

// The legacy default stream cannot capture: every blocking stream of its
// device would have to wait for work that never runs.
cudaError_t cudaStreamBeginCapture(cudaStream_t stream, cudaStreamCaptureMode mode) {
  if (mode != cudaStreamCaptureModeGlobal && mode != cudaStreamCaptureModeThreadLocal &&
      mode != cudaStreamCaptureModeRelaxed)
    return fail(cudaErrorInvalidValue);
  CUstream_st* s = resolve_stream(stream);
  if (s == nullptr) return fail(cudaErrorInvalidResourceHandle);
  if (s->kind == CUstream_st::Kind::legacy) return fail(cudaErrorStreamCaptureUnsupported);
  if (const cudaError_t error = sticky_error(s->device)) return fail(error);
  std::lock_guard<std::mutex> lock(capture_mutex);
  if (capture_of(s) != nullptr) return fail(cudaErrorIllegalState);
  captures.emplace(s, Capture{mode, std::this_thread::get_id(), s->device, {}, false});
  open_captures.fetch_add(1, std::memory_order_relaxed);
  return cudaSuccess;
}

cudaError_t cudaStreamEndCapture(cudaStream_t stream, cudaGraph_t* graph) {
  if (graph == nullptr) return fail(cudaErrorInvalidValue);
  CUstream_st* s = resolve_stream(stream);
  if (s == nullptr) return fail(cudaErrorInvalidResourceHandle);
  Capture ended;
  {
    std::lock_guard<std::mutex> lock(capture_mutex);
    Capture* capture = capture_of(s);
    if (capture == nullptr) return fail(cudaErrorIllegalState);
    if (capture->mode != cudaStreamCaptureModeRelaxed && capture->thread != std::this_thread::get_id())
      return fail(cudaErrorStreamCaptureWrongThread);
    ended = std::move(*capture);
    close_capture(s);
  }
  *graph = nullptr;
  if (ended.invalidated) return fail(cudaErrorStreamCaptureInvalidated);
  auto* made = new CUgraph_st{{ended.device, std::make_shared<const std::vector<GraphNode>>(std::move(ended.nodes))}};
  std::lock_guard<std::mutex> lock(graph_mutex);
  live_graphs.insert(made);
  *graph = made;
  return cudaSuccess;
}

cudaError_t cudaStreamIsCapturing(cudaStream_t stream, cudaStreamCaptureStatus* status) {
  if (status == nullptr) return fail(cudaErrorInvalidValue);
  CUstream_st* s = resolve_stream(stream);
  if (s == nullptr) return fail(cudaErrorInvalidResourceHandle);
  std::lock_guard<std::mutex> lock(capture_mutex);
  const Capture* capture = capture_of(s);
  *status = capture == nullptr     ? cudaStreamCaptureStatusNone
            : capture->invalidated ? cudaStreamCaptureStatusInvalidated
                                   : cudaStreamCaptureStatusActive;
  return cudaSuccess;
}

// The instance shares the graph's nodes: destroying the graph leaves it
// whole.
cudaError_t cudaGraphInstantiate(cudaGraphExec_t* exec, cudaGraph_t graph, unsigned long long flags) {
  if (exec == nullptr || flags != 0) return fail(cudaErrorInvalidValue);
  if (!is_live(live_graphs, graph)) return fail(cudaErrorInvalidResourceHandle);
  auto* made = new CUgraphExec_st{{graph->device, graph->nodes}};
  std::lock_guard<std::mutex> lock(graph_mutex);
  live_execs.insert(made);
  *exec = made;
  return cudaSuccess;
}

// One launch, whatever the graph holds: the host pays for one; each kernel
// of the graph still counts as a run of that kernel (control.h).
cudaError_t cudaGraphLaunch(cudaGraphExec_t exec, cudaStream_t stream) {
  if (!is_live(live_execs, exec)) return fail(cudaErrorInvalidResourceHandle);
  CUstream_st* s = resolve_stream(stream);
  if (s == nullptr) return fail(cudaErrorInvalidResourceHandle);
  if (const cudaError_t error = enter(HOSTCUDA_CALL_LAUNCH)) return fail(error);
  if (s->device != exec->device) return fail(cudaErrorInvalidValue);
  if (const cudaError_t error = refuse_while_capturing(s)) return fail(error);
  std::vector<const void*> kernels;
  for (const GraphNode& node : *exec->nodes)
    if (node.kernel != nullptr) kernels.push_back(node.kernel);
  count_graph_launch(kernels);
  submit(s, [nodes = exec->nodes] {
    for (const GraphNode& node : *nodes) node.work();
  });
  return cudaSuccess;
}

// Release calls: a launch already issued keeps the nodes it runs.
cudaError_t cudaGraphExecDestroy(cudaGraphExec_t exec) {
  std::lock_guard<std::mutex> lock(graph_mutex);
  if (live_execs.erase(exec) == 0) return fail(cudaErrorInvalidResourceHandle);
  delete exec;
  return cudaSuccess;
}

cudaError_t cudaGraphDestroy(cudaGraph_t graph) {
  std::lock_guard<std::mutex> lock(graph_mutex);
  if (live_graphs.erase(graph) == 0) return fail(cudaErrorInvalidResourceHandle);
  delete graph;
  return cudaSuccess;
}

extern "C" size_t hostcuda_live_graphs(void) {
  std::lock_guard<std::mutex> lock(graph_mutex);
  return live_graphs.size() + live_execs.size();
}
