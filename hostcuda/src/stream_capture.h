// Stream capture as the other parts of the layer see it: a capturing stream
// records the device work it is given instead of running it, and refuses
// what a graph cannot hold. The capture calls and graphs are in graphs.cpp.
#pragma once

#include <functional>

#include "stream_order.h"

namespace hostcuda::detail {

// Whether `stream` is capturing (an invalidated capture still is, until it
// is ended).
bool is_capturing(const CUstream_st* stream);

// Records `work` as the next node of `stream`'s capture; `kernel` is the
// kernel it launches, null for a memset or copy. The work runs at every
// launch of a graph instantiated from the capture.
void record_node(const CUstream_st* stream, const void* kernel, std::function<void()> work);

// An operation that a graph cannot hold was issued to `stream`: when it is
// capturing, its capture is invalidated and the operation fails with
// cudaErrorStreamCaptureUnsupported; otherwise cudaSuccess.
cudaError_t refuse_while_capturing(const CUstream_st* stream);

// A call that waits for the device or allocates, which a capture cannot
// see: it fails with cudaErrorStreamCaptureUnsupported, and invalidates
// them, while captures guard the calling thread (its own captures that are
// not relaxed, and the global ones of every thread); otherwise cudaSuccess.
cudaError_t refuse_unsafe_call();

// cudaStreamDestroy: a capture still open on the stream goes with it.
void forget_capture(const CUstream_st* stream);

}  // namespace hostcuda::detail
