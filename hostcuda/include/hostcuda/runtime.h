// The part of the CUDA runtime API that Quelm calls, served on the host.
//
// Device memory is host memory and kernels run on fibers (kernel.h). Error
// codes keep the numeric values of the CUDA runtime so that messages and tests
// read the same in both device builds.
//
// Where the CUDA runtime is strict, so is this layer, so that a program that
// runs here does not fail on a GPU for a reason the host could have seen:
// - Devices: HOSTCUDA_DEVICE_COUNT (default 1; hostcuda_set_device_count in
//   control.h) emulated devices. The current device is per host thread and a
//   new thread starts on device 0. Streams, events and allocations belong to
//   the device that was current when they were made; the special streams
//   (0, cudaStreamLegacy, cudaStreamPerThread) name the current device's.
// - Mixing devices fails where the runtime fails: a launch into a stream of
//   another device (cudaErrorInvalidResourceHandle), an event recorded on a
//   stream of another device (the same). Copies and cudaStreamWaitEvent may
//   mix devices, as in CUDA. A kernel argument that points into another
//   device's memory faults the kernel (cudaErrorIllegalAddress), as a GPU
//   without peer access does.
// - A kernel that fails while running (an exception, a stuck block, a bad
//   pointer) poisons its device, as a GPU fault poisons the CUDA context:
//   every later call on that device returns the error, cudaGetLastError
//   included, until cudaDeviceReset(), which also frees the device's memory,
//   streams, events and queued work. Errors of a call itself (an invalid
//   argument, an injected fault of control.h) are not sticky.
// - Work order: by default every operation runs when it is issued, in issue
//   order, on the calling thread (one valid schedule of the CUDA ordering
//   rules). With HOSTCUDA_DEFERRED=1 (or hostcuda_set_deferred) each stream
//   queues its work and runs it only when the host waits for it: a stream,
//   event or device synchronisation, a synchronous copy, cudaFree. The queue
//   honours the ordering rules of CUDA and nothing more: issue order within a
//   stream, the legacy default stream's implicit barrier with the blocking
//   streams of its device, events (cudaEventRecord / cudaStreamWaitEvent), the
//   host synchronisation of cudaMemcpy (except device to device) and of a
//   cudaMemcpyAsync into pageable host memory, and the snapshot that a copy
//   from pageable host memory takes when it is issued. A read with no ordering
//   edge to its writer then reads the value from before the write.
// - Stream capture (graphs.cpp): a created or per-thread stream may record
//   its kernel launches, memsets and device-to-device copies into a graph
//   instead of running them; the kernels' arguments are taken when they are
//   recorded. An executable graph launched on a stream runs them in order
//   there as one operation, counted as one launch (control.h). What a graph
//   cannot hold fails with cudaErrorStreamCaptureUnsupported and invalidates
//   the capture: a wait for the capturing stream, a copy to or from host
//   memory, an event or stream-ordered allocation on it; so do the calls that
//   wait for the device or allocate (synchronisations, blocking copies,
//   cudaMalloc, cudaFree) while a capture of the calling thread (or a global
//   one of any thread) is active, unless that capture is relaxed.
// - Stream-ordered memory (cudaMallocAsync) belongs to the device of its
//   stream and exists for device work only between its allocation and its
//   cudaFreeAsync in that stream's order; work that reaches it outside that
//   span faults its device (cudaErrorIllegalAddress). In deferred mode that
//   shows a use on another stream with no ordering edge, or after the free.
#pragma once

#include <cstddef>

enum cudaError_t : int {
  cudaSuccess = 0,
  cudaErrorInvalidValue = 1,
  cudaErrorMemoryAllocation = 2,
  cudaErrorInitializationError = 3,
  cudaErrorInvalidConfiguration = 9,
  cudaErrorInvalidDevicePointer = 17,
  cudaErrorInvalidMemcpyDirection = 21,
  cudaErrorInvalidDevice = 101,
  cudaErrorInvalidResourceHandle = 400,
  cudaErrorIllegalState = 401,
  cudaErrorNotReady = 600,
  cudaErrorIllegalAddress = 700,
  cudaErrorLaunchTimeout = 702,
  cudaErrorLaunchFailure = 719,
  cudaErrorStreamCaptureUnsupported = 900,
  cudaErrorStreamCaptureInvalidated = 901,
  cudaErrorStreamCaptureWrongThread = 908,
  cudaErrorUnknown = 999,
};

enum cudaMemcpyKind : int {
  cudaMemcpyHostToHost = 0,
  cudaMemcpyHostToDevice = 1,
  cudaMemcpyDeviceToHost = 2,
  cudaMemcpyDeviceToDevice = 3,
  cudaMemcpyDefault = 4,
};

enum cudaDeviceAttr : int {
  cudaDevAttrMaxThreadsPerBlock = 1,
  cudaDevAttrMaxBlockDimX = 2,
  cudaDevAttrMaxBlockDimY = 3,
  cudaDevAttrMaxBlockDimZ = 4,
  cudaDevAttrMaxGridDimX = 5,
  cudaDevAttrMaxGridDimY = 6,
  cudaDevAttrMaxGridDimZ = 7,
  cudaDevAttrMaxSharedMemoryPerBlock = 8,
  cudaDevAttrWarpSize = 10,
  cudaDevAttrMultiProcessorCount = 16,
};

struct CUstream_st;
using cudaStream_t = CUstream_st*;
struct CUevent_st;
using cudaEvent_t = CUevent_st*;
struct CUgraph_st;
using cudaGraph_t = CUgraph_st*;
struct CUgraphExec_st;
using cudaGraphExec_t = CUgraphExec_st*;

// Which calls of other threads a capture refuses: global, those of every
// thread; thread-local, those of the capturing thread; relaxed, none.
enum cudaStreamCaptureMode : int {
  cudaStreamCaptureModeGlobal = 0,
  cudaStreamCaptureModeThreadLocal = 1,
  cudaStreamCaptureModeRelaxed = 2,
};

enum cudaStreamCaptureStatus : int {
  cudaStreamCaptureStatusNone = 0,
  cudaStreamCaptureStatusActive = 1,
  cudaStreamCaptureStatusInvalidated = 2,
};

// The two special handles have the values the CUDA runtime gives them; a
// literal 0 is the legacy default stream as well.
#define cudaStreamLegacy (reinterpret_cast<cudaStream_t>(0x1))
#define cudaStreamPerThread (reinterpret_cast<cudaStream_t>(0x2))

#define cudaStreamDefault 0x0u
#define cudaStreamNonBlocking 0x1u

#define cudaEventDefault 0x0u
#define cudaEventBlockingSync 0x1u
#define cudaEventDisableTiming 0x2u

#define cudaHostAllocDefault 0x0u
#define cudaHostAllocPortable 0x1u
#define cudaHostAllocMapped 0x2u
#define cudaHostAllocWriteCombined 0x4u

struct uint3 {
  unsigned int x, y, z;
};

struct dim3 {
  unsigned int x, y, z;
  constexpr dim3(unsigned int vx = 1, unsigned int vy = 1, unsigned int vz = 1) : x(vx), y(vy), z(vz) {}
  constexpr dim3(uint3 v) : x(v.x), y(v.y), z(v.z) {}
  constexpr operator uint3() const { return uint3{x, y, z}; }
};

const char* cudaGetErrorString(cudaError_t error);
const char* cudaGetErrorName(cudaError_t error);
cudaError_t cudaGetLastError();
cudaError_t cudaPeekAtLastError();

cudaError_t cudaGetDeviceCount(int* count);
cudaError_t cudaGetDevice(int* device);
cudaError_t cudaSetDevice(int device);
cudaError_t cudaDeviceGetAttribute(int* value, cudaDeviceAttr attr, int device);
cudaError_t cudaDeviceSynchronize();
cudaError_t cudaDeviceReset();
cudaError_t cudaMemGetInfo(std::size_t* free_bytes, std::size_t* total_bytes);

cudaError_t cudaMalloc(void** ptr, std::size_t size);
cudaError_t cudaFree(void* ptr);
// Stream-ordered memory of the device's default pool: usable by work ordered
// after the allocation on `stream` and before the free (memory.cpp).
cudaError_t cudaMallocAsync(void** ptr, std::size_t size, cudaStream_t stream);
cudaError_t cudaFreeAsync(void* ptr, cudaStream_t stream);
cudaError_t cudaHostAlloc(void** ptr, std::size_t size, unsigned int flags);
cudaError_t cudaMallocHost(void** ptr, std::size_t size);
cudaError_t cudaFreeHost(void* ptr);
cudaError_t cudaHostGetDevicePointer(void** device_ptr, void* host_ptr, unsigned int flags);

cudaError_t cudaMemcpy(void* dst, const void* src, std::size_t count, cudaMemcpyKind kind);
cudaError_t cudaMemcpyAsync(void* dst, const void* src, std::size_t count, cudaMemcpyKind kind,
                            cudaStream_t stream = nullptr);
cudaError_t cudaMemset(void* ptr, int value, std::size_t count);
cudaError_t cudaMemsetAsync(void* ptr, int value, std::size_t count, cudaStream_t stream = nullptr);

cudaError_t cudaStreamCreate(cudaStream_t* stream);
cudaError_t cudaStreamCreateWithFlags(cudaStream_t* stream, unsigned int flags);
cudaError_t cudaStreamDestroy(cudaStream_t stream);
cudaError_t cudaStreamSynchronize(cudaStream_t stream);
cudaError_t cudaStreamQuery(cudaStream_t stream);
cudaError_t cudaStreamGetDevice(cudaStream_t stream, int* device);
cudaError_t cudaStreamWaitEvent(cudaStream_t stream, cudaEvent_t event, unsigned int flags = 0);

cudaError_t cudaStreamBeginCapture(cudaStream_t stream, cudaStreamCaptureMode mode);
// Ends the capture begun on `stream` (by the same thread unless relaxed);
// an invalidated capture gives no graph and cudaErrorStreamCaptureInvalidated.
cudaError_t cudaStreamEndCapture(cudaStream_t stream, cudaGraph_t* graph);
cudaError_t cudaStreamIsCapturing(cudaStream_t stream, cudaStreamCaptureStatus* status);
// No instantiation flags are served: `flags` must be 0.
cudaError_t cudaGraphInstantiate(cudaGraphExec_t* exec, cudaGraph_t graph, unsigned long long flags = 0);
cudaError_t cudaGraphLaunch(cudaGraphExec_t exec, cudaStream_t stream);
cudaError_t cudaGraphExecDestroy(cudaGraphExec_t exec);
cudaError_t cudaGraphDestroy(cudaGraph_t graph);

cudaError_t cudaEventCreate(cudaEvent_t* event);
cudaError_t cudaEventCreateWithFlags(cudaEvent_t* event, unsigned int flags);
cudaError_t cudaEventDestroy(cudaEvent_t event);
cudaError_t cudaEventRecord(cudaEvent_t event, cudaStream_t stream = nullptr);
cudaError_t cudaEventSynchronize(cudaEvent_t event);
cudaError_t cudaEventQuery(cudaEvent_t event);

// Typed conveniences that the CUDA runtime offers as templates.
template <class T>
inline cudaError_t cudaMalloc(T** ptr, std::size_t size) {
  return cudaMalloc(reinterpret_cast<void**>(ptr), size);
}
template <class T>
inline cudaError_t cudaMallocAsync(T** ptr, std::size_t size, cudaStream_t stream) {
  return cudaMallocAsync(reinterpret_cast<void**>(ptr), size, stream);
}
template <class T>
inline cudaError_t cudaHostAlloc(T** ptr, std::size_t size, unsigned int flags) {
  return cudaHostAlloc(reinterpret_cast<void**>(ptr), size, flags);
}
template <class T>
inline cudaError_t cudaMallocHost(T** ptr, std::size_t size) {
  return cudaMallocHost(reinterpret_cast<void**>(ptr), size);
}
template <class T>
inline cudaError_t cudaHostGetDevicePointer(T** device_ptr, void* host_ptr, unsigned int flags) {
  return cudaHostGetDevicePointer(reinterpret_cast<void**>(device_ptr), host_ptr, flags);
}
