// Test controls of the host device layer: fault injection, a capacity limit,
// counts of live resources and of kernel launches, and the order in which the
// threads of a block are started. Plain C so that Python tests can reach them
// through ctypes in the same process as the extension modules.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Kinds of runtime call that fault injection can make fail.
enum hostcuda_call_kind {
  HOSTCUDA_CALL_MALLOC = 0,      // cudaMalloc, cudaMallocAsync
  HOSTCUDA_CALL_HOST_ALLOC = 1,  // cudaHostAlloc, cudaMallocHost
  HOSTCUDA_CALL_MEMCPY = 2,      // cudaMemcpy, cudaMemcpyAsync
  HOSTCUDA_CALL_MEMSET = 3,      // cudaMemset, cudaMemsetAsync
  HOSTCUDA_CALL_LAUNCH = 4,      // kernel launches
  HOSTCUDA_CALL_STREAM_CREATE = 5,
  HOSTCUDA_CALL_SYNCHRONIZE = 6,    // cudaStreamSynchronize, cudaDeviceSynchronize
  HOSTCUDA_CALL_CUDSS_EXECUTE = 7,  // cudssExecute; `error` is the cuDSS status returned
  HOSTCUDA_CALL_KIND_COUNT = 8
};

// The nth call (1-based, counted from now, process-wide) of `kind` fails with
// `error` and has no effect. nth <= 0 disarms the kind. An injected fault is
// the failure of that one call, never sticky, whatever the error.
void hostcuda_fail_nth_call(int kind, long long nth, int error);
// Total size of live device allocations of one device beyond which
// cudaMalloc fails with cudaErrorMemoryAllocation; 0 means no limit.
void hostcuda_set_capacity(size_t bytes);
// Calls of `kind` since the process started, failed ones included (0 for an
// unknown kind); with HOSTCUDA_CALL_SYNCHRONIZE, the host's waits for the
// device.
long long hostcuda_call_count(int kind);
// Times the host has waited for the device since the process started, as a
// GPU would make it wait: stream, device and event synchronisations, blocking
// copies to or from host memory (cudaMemcpy other than device to device),
// cudaFree of device memory (it synchronises the device; cudaFreeAsync does
// not), cudaHostAlloc and cudaFreeHost (pinning and unpinning synchronise the
// device on a GPU), and cuDSS analysis
// phases (their reordering runs on the host, on the matrix's structure);
// a wait with no device work issued since the previous wait finds the device
// idle and is not counted.
long long hostcuda_host_waits(void);
// Bytes copied across the bus since the process started: direction 0 from
// host memory (pageable or pinned) to device memory, 1 from device memory to
// host memory. By the copy's kind, or for cudaMemcpyDefault by the pointers.
long long hostcuda_bus_bytes(int direction);
// Emulated devices, 1 to 8 (runtime.h); the default is HOSTCUDA_DEVICE_COUNT,
// else 1. Other values are ignored.
void hostcuda_set_device_count(int count);
// 1: each stream queues its work until the host waits for it; 0: work runs
// when it is issued (runtime.h). The default is HOSTCUDA_DEFERRED=1 or 0.
// Work queued before a switch runs first.
void hostcuda_set_deferred(int on);
int hostcuda_deferred(void);

// Disarms every fault and lifts the capacity limit.
void hostcuda_reset_faults(void);

// Live device allocations plus live pinned host allocations; stream-ordered
// memory stops being live when its cudaFreeAsync is issued.
size_t hostcuda_live_allocations(void);
size_t hostcuda_live_streams(void);

// Graphs and executable graphs not destroyed yet.
size_t hostcuda_live_graphs(void);

// Runs of the kernel whose address is `kernel` since the process started (or
// since the last reset): its own launches and its nodes in launched graphs.
// The total is what the host paid for: kernel launches plus graph launches,
// a graph's launch counting one whatever it holds.
long long hostcuda_launch_count(const void* kernel);
long long hostcuda_total_launches(void);
void hostcuda_reset_launch_counts(void);

// What the last kernel fault of the process was (a stuck barrier, an
// exception inside a kernel, a pointer into another device's memory), for
// diagnostics; empty when none happened.
const char* hostcuda_last_failure_detail(void);

// Fiber switches made by the executor since the process started.
long long hostcuda_fiber_switches(void);

// Threads that run the blocks of a large launch beside the launching thread
// (by default one less than the hardware threads); 0 runs every block on the
// launching thread, which makes atomics accumulate in block order.
void hostcuda_set_block_workers(int workers);

// Order in which the threads of a block start: 0 forward, 1 reverse,
// 2 shuffled (seeded by `seed`). A correct kernel gives the same result in all.
void hostcuda_set_thread_order(int order, unsigned seed);

// 1 when HOSTCUDA_FORK_POISONS=1 was set at load: the layer then stands for
// the CUDA runtime, which a child forked after its parent used the device
// cannot use, so that the solver entries refuse in such a child as they do
// in the cuda build. 0 by default: a forked child uses the layer as its
// parent did.
int hostcuda_fork_poisons_device(void);

// cuDSS served by CHOLMOD: live handles, configurations, solver-data objects
// and matrix descriptors, and how often each elementary phase (1 reordering,
// 2 symbolic factorization, 4 factorization, 1008 solve) has run to success
// since the process started; 0 for any other value. An ANALYSIS call counts
// as one reordering and one symbolic factorization.
size_t hostcuda_live_cudss_objects(void);
long long hostcuda_cudss_phase_count(int phase);
// cudssExecute calls that ran analysis phases (reordering, symbolic
// factorization or both) to success since the process started.
long long hostcuda_cudss_analyses(void);
// Sums over the successful factorizations since the process started of
// CHOLMOD's counts for each one's pattern: floating-point operations of the
// numeric factorization, and nonzeros of the factor L. What a GPU cost model
// needs of the factorizations, independent of how fast this host runs them.
double hostcuda_cudss_factorization_flops(void);
double hostcuda_cudss_factor_nonzeros(void);

#ifdef __cplusplus
}
#endif
