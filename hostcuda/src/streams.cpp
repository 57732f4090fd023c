// The stream calls of the runtime API. What a stream is and how its work is
// ordered is in stream_order.
#include "internal.h"
#include "stream_capture.h"
#include "stream_order.h"

using namespace hostcuda::detail;

cudaError_t cudaStreamCreateWithFlags(cudaStream_t* stream, unsigned int flags) {
  if (stream == nullptr || (flags & ~cudaStreamNonBlocking) != 0) return fail(cudaErrorInvalidValue);
  if (const cudaError_t error = enter(HOSTCUDA_CALL_STREAM_CREATE)) return fail(error);
  *stream = create_stream(flags);
  return cudaSuccess;
}

cudaError_t cudaStreamCreate(cudaStream_t* stream) { return cudaStreamCreateWithFlags(stream, cudaStreamDefault); }

// A release call: it never reports the device's sticky error, which must
// reach the caller through a call that checks it.
cudaError_t cudaStreamDestroy(cudaStream_t stream) {
  if (!destroy_stream(stream)) return fail(cudaErrorInvalidResourceHandle);
  forget_capture(stream);
  return cudaSuccess;
}

cudaError_t cudaStreamSynchronize(cudaStream_t stream) {
  CUstream_st* s = resolve_stream(stream);
  if (s == nullptr) return fail(cudaErrorInvalidResourceHandle);
  if (const cudaError_t error = enter(HOSTCUDA_CALL_SYNCHRONIZE)) return fail(error);
  if (const cudaError_t error = refuse_while_capturing(s)) return fail(error);
  if (const cudaError_t error = refuse_unsafe_call()) return fail(error);
  note_host_wait();
  synchronize_stream(s);
  release_freed_memory(s->device);
  return fail(sticky_error(s->device));
}

// Nothing runs behind the host's back in deferred mode, so a query lets the
// queued work run: a program that polls until the stream is idle still ends.
cudaError_t cudaStreamQuery(cudaStream_t stream) {
  CUstream_st* s = resolve_stream(stream);
  if (s == nullptr) return fail(cudaErrorInvalidResourceHandle);
  if (const cudaError_t error = refuse_while_capturing(s)) return fail(error);
  synchronize_stream(s);
  return fail(sticky_error(s->device));
}

cudaError_t cudaStreamGetDevice(cudaStream_t stream, int* device) {
  if (device == nullptr) return fail(cudaErrorInvalidValue);
  CUstream_st* s = resolve_stream(stream);
  if (s == nullptr) return fail(cudaErrorInvalidResourceHandle);
  *device = s->device;
  return cudaSuccess;
}
