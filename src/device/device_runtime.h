// The one portability header of the device code. In the cuda build it is
// the CUDA runtime itself (also for the host-compiled front-ends, which only
// call the runtime); in the host build it is the host device layer, which
// gives the same names. Kernels are launched through `launch`, since
// `<<< >>>` is not C++.
#pragma once

#include <cstddef>
#include <tuple>
#include <utility>

#if defined(__CUDACC__) || defined(QUELM_DEVICE_CUDA)
#include <cuda_runtime.h>
#include <cudss.h>

#define QUELM_DYNAMIC_SHARED(type, name) extern __shared__ type name[]

#if defined(__CUDACC__)
template <class... Params, class... Args>
inline void launch(void (*kernel)(Params...), dim3 grid, dim3 block, std::size_t shared_bytes, cudaStream_t stream,
                   Args&&... args) {
  kernel<<<grid, block, shared_bytes, stream>>>(std::forward<Args>(args)...);
}
#endif

#else
#include "hostcuda/cudss.h"
#include "hostcuda/kernel.h"
#include "hostcuda/runtime.h"

#define QUELM_DYNAMIC_SHARED(type, name) HOSTCUDA_DYNAMIC_SHARED(type, name)
// Device code may let the host layer serve a collective natively where the
// CUDA form (barriers, shuffles) would cost a fiber switch per thread and step.
#define QUELM_HOST_DEVICE_LAYER 1

template <class... Params, class... Args>
inline void launch(void (*kernel)(Params...), dim3 grid, dim3 block, std::size_t shared_bytes, cudaStream_t stream,
                   Args&&... args) {
  (void)::hostcuda::launch(kernel, grid, block, shared_bytes, stream, std::forward<Args>(args)...);
}
#endif
