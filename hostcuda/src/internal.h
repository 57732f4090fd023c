// State shared by the parts of the host device layer.
#pragma once

#include "hostcuda/control.h"
#include "hostcuda/runtime.h"

namespace hostcuda::detail {

// Makes `error` the calling thread's last error (cudaGetLastError) and
// returns it, so that a failing entry point reads `return fail(e);`.
cudaError_t fail(cudaError_t error);

// A kernel that failed while running reports at the next runtime call of the
// thread that launched it, as an asynchronous GPU error does. Release calls
// (cudaFree, cudaStreamDestroy, ...) never consume it: owners ignore their
// status, and the error must reach the caller.
void set_pending_failure(cudaError_t error, const char* detail);
cudaError_t take_pending_failure();

// True when fault injection makes this call of `kind` fail; the error to
// return is stored in *error.
bool injected_fault(hostcuda_call_kind kind, cudaError_t* error);

void disarm_all_faults();

// Counts one wait of the host for the device (hostcuda_host_waits), if
// device work (note_device_work: launches, copies, memsets) was issued since
// the last one.
void note_host_wait();
void note_device_work();

bool is_valid_stream(cudaStream_t stream);

// Entry check of every runtime call that can fail: a pending kernel failure
// first, then an injected fault of `kind`.
inline cudaError_t enter(hostcuda_call_kind kind) {
  cudaError_t error = take_pending_failure();
  if (error == cudaSuccess) injected_fault(kind, &error);
  return error;
}

}  // namespace hostcuda::detail
