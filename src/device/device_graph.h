// Move-only owner of an executable CUDA graph: work captured once and
// launched as one launch as often as wanted, on any stream of the device.
//
// A capture records the kernels' arguments as they are when they are
// issued, so every launch replays the same pointers and scalars: what is
// to change between launches must be read from device memory.
#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

#include "device/device_check.h"
#include "device/device_stream.h"

namespace quelm {

class DeviceGraph {
 public:
  // The work that `queue(capture_stream)` issues on `capture_stream`, which
  // must be a stream of its own: nothing runs while it captures. The
  // capture is thread-local (another thread's allocations and waits go on),
  // and ends even when `queue` throws.
  template <class Queue>
  DeviceGraph(cudaStream_t capture_stream, Queue&& queue) {
    CUDA_CHECK(cudaStreamBeginCapture(capture_stream, cudaStreamCaptureModeThreadLocal));
    try {
      queue(capture_stream);
    } catch (...) {
      cudaGraph_t abandoned = nullptr;
      if (cudaStreamEndCapture(capture_stream, &abandoned) == cudaSuccess) (void)cudaGraphDestroy(abandoned);
      (void)cudaGetLastError();
      throw;
    }
    cudaGraph_t graph = nullptr;
    CUDA_CHECK(cudaStreamEndCapture(capture_stream, &graph));
    const cudaError_t instantiated = cudaGraphInstantiate(&exec_, graph, 0);
    // The executable graph does not need the graph it was made from.
    (void)cudaGraphDestroy(graph);
    CUDA_CHECK(instantiated);
  }
  DeviceGraph(const DeviceGraph&) = delete;
  DeviceGraph& operator=(const DeviceGraph&) = delete;
  DeviceGraph(DeviceGraph&& other) noexcept : exec_(std::exchange(other.exec_, nullptr)) {}
  DeviceGraph& operator=(DeviceGraph&& other) noexcept {
    if (this != &other) {
      release();
      exec_ = std::exchange(other.exec_, nullptr);
    }
    return *this;
  }
  ~DeviceGraph() { release(); }

  void launch(cudaStream_t stream) const { CUDA_CHECK(cudaGraphLaunch(exec_, stream)); }

 private:
  void release() noexcept {
    if (exec_ != nullptr) (void)cudaGraphExecDestroy(exec_);
    exec_ = nullptr;
  }
  cudaGraphExec_t exec_ = nullptr;
};

// The graphs of a solve's repeated work: what is queued for a `Shape` (all
// that decides the pointers and scalars of its launches) is captured the
// first time that shape comes, with the host `State` that queueing it
// leaves, and launched as one launch whenever it comes again. Past
// kMaxGraphs shapes the one used longest ago makes room.
template <class Shape, class State>
class GraphCache {
 public:
  static constexpr std::size_t kMaxGraphs = 32;

  // The work of `shape` on `stream`. `queue(s)` issues it on stream s and
  // moves the caller's host state on, `state()` reads that state and
  // `restore(state)` sets it, for a launch that replays a captured graph.
  template <class Queue, class ReadState, class Restore>
  void run(const Shape& shape, cudaStream_t stream, Queue&& queue, ReadState&& state, Restore&& restore) {
    auto found = std::find_if(graphs_.begin(), graphs_.end(), [&](const Captured& c) { return c.shape == shape; });
    if (found != graphs_.end()) {
      restore(found->after);
    } else {
      if (graphs_.size() == kMaxGraphs) {
        graphs_.erase(std::min_element(graphs_.begin(), graphs_.end(),
                                       [](const Captured& x, const Captured& y) { return x.last_run < y.last_run; }));
      }
      // Nothing runs on the stream that captures, so the solve's own stream
      // (maybe the legacy one, which cannot capture) is never left waiting.
      if (!capture_stream_) capture_stream_.emplace(cudaStreamNonBlocking);
      DeviceGraph graph(capture_stream_->get(), queue);
      graphs_.push_back(Captured{shape, std::move(graph), state(), 0});
      found = std::prev(graphs_.end());
    }
    found->last_run = ++runs_;
    found->graph.launch(stream);
  }

 private:
  struct Captured {
    Shape shape;
    DeviceGraph graph;
    State after;
    unsigned long long last_run;
  };
  std::optional<DeviceStream> capture_stream_;
  std::vector<Captured> graphs_;
  unsigned long long runs_ = 0;
};

}  // namespace quelm
