// Device-side vocabulary of CUDA kernels, executed on the CPU.
//
// Each GPU thread of a block is a fiber. A fiber runs until it returns or
// meets a block barrier or a warp operation; there it hands over to the next
// thread that can go on. Built-ins read the state of the fiber that runs now.
// A block runs to completion on one OS thread, so `__shared__` arrays can be
// thread_local statics.
#pragma once

#include <array>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <tuple>
#include <type_traits>
#include <utility>

#include "hostcuda/runtime.h"

#define __global__
#define __device__
#define __host__
#define __forceinline__ inline
#define __launch_bounds__(...)
#define __shared__ static thread_local

namespace hostcuda {

// What a fiber sees of itself; written by the executor on every switch.
struct ThreadBuiltins {
  uint3 thread_idx;
  uint3 block_idx;
  dim3 block_dim;
  dim3 grid_dim;
  void* dynamic_shared;
};

// Initial-exec TLS: the built-ins are read in every kernel loop and the
// executor's state on every switch, and the general dynamic model would make
// each read a call into the dynamic loader.
#define HOSTCUDA_STATIC_TLS __attribute__((tls_model("initial-exec")))

extern thread_local ThreadBuiltins current_builtins HOSTCUDA_STATIC_TLS;

void syncthreads();
// A block-wide reduction in one meeting of the block's threads, where a
// reduction tree of shared memory and barriers would switch between all of
// them at every level. Every thread hands in `value` and waits as at
// __syncthreads(); once all have, `combine(values, count)` runs once on the
// values in linear thread order (it may overwrite them), and every thread
// receives its result. All threads of the block must take part in the same
// reduction; otherwise the launch fails.
double block_reduce(double value, double (*combine)(double* values, unsigned count));
void syncwarp(unsigned mask);
// Meets the lanes of `mask` in the caller's warp; each lane contributes
// `value` and receives the contribution of lane `source` of the warp, or its
// own when `source` is out of range (< 0) or not a participant.
std::uint64_t warp_exchange(unsigned mask, std::uint64_t value, int source);
unsigned lane_id();
unsigned warp_ballot(unsigned mask, bool predicate);

// One launch's kernel and arguments, owned by the launch: in deferred mode
// it runs after the launching call has returned.
class KernelCall {
 public:
  virtual ~KernelCall() = default;
  // The kernel as one GPU thread runs it, with a copy of the arguments.
  virtual void run_thread() const = 0;
  // The arguments that are object pointers: a launch checks that none points
  // into memory of another device.
  std::span<const void* const> pointer_arguments() const { return pointers_; }

 protected:
  std::span<const void* const> pointers_;
};

template <class... Params>
class TypedKernelCall final : public KernelCall {
 public:
  template <class... Args>
  explicit TypedKernelCall(void (*kernel)(Params...), Args&&... args)
      : kernel_(kernel), params_(std::forward<Args>(args)...) {
    // The arguments are converted to the parameter types once, as a CUDA
    // launch does.
    std::apply([this](const auto&... p) { (note_pointer(p), ...); }, params_);
    pointers_ = std::span<const void* const>(pointer_values_.data(), pointer_count_);
  }
  // Every thread receives its own copy of the arguments.
  void run_thread() const override { std::apply(kernel_, params_); }

 private:
  template <class T>
  void note_pointer(const T& value) {
    if constexpr (std::is_pointer_v<T> && std::is_object_v<std::remove_pointer_t<T>>)
      pointer_values_[pointer_count_++] = static_cast<const void*>(value);
  }

  void (*kernel_)(Params...);
  std::tuple<std::decay_t<Params>...> params_;
  std::array<const void*, sizeof...(Params) + 1> pointer_values_{};
  std::size_t pointer_count_ = 0;
};

// Runs `call` once per thread of every block of the grid, in the order of
// `stream`. Returns the error of an invalid configuration or stream, or
// cudaSuccess; failures while the kernel runs poison the stream's device.
cudaError_t launch_kernel(const void* kernel, dim3 grid, dim3 block, std::size_t shared_bytes, cudaStream_t stream,
                          std::shared_ptr<const KernelCall> call);

template <class... Params, class... Args>
inline cudaError_t launch(void (*kernel)(Params...), dim3 grid, dim3 block, std::size_t shared_bytes,
                          cudaStream_t stream, Args&&... args) {
  return launch_kernel(reinterpret_cast<const void*>(kernel), grid, block, shared_bytes, stream,
                       std::make_shared<const TypedKernelCall<Params...>>(kernel, std::forward<Args>(args)...));
}

template <class T>
inline std::uint64_t to_bits(T value) {
  static_assert(sizeof(T) <= 8 && std::is_trivially_copyable_v<T>, "shuffled types fit in 8 bytes");
  std::uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof(T));
  return bits;
}

template <class T>
inline T from_bits(std::uint64_t bits) {
  T value;
  std::memcpy(&value, &bits, sizeof(T));
  return value;
}

// Source lane of the shuffles of CUDA, given the width of the lane segments.
inline int shuffle_down_source(int lane, unsigned delta, int width) {
  const int src = lane + static_cast<int>(delta);
  return (lane % width) + static_cast<int>(delta) < width ? src : -1;
}
inline int shuffle_up_source(int lane, unsigned delta, int width) {
  return (lane % width) >= static_cast<int>(delta) ? lane - static_cast<int>(delta) : -1;
}
inline int shuffle_xor_source(int lane, int lane_mask, int width) {
  const int src = lane ^ lane_mask;
  return src < (lane / width + 1) * width ? src : -1;
}
inline int shuffle_index_source(int lane, int src_lane, int width) {
  return (lane / width) * width + (src_lane % width + width) % width;
}

}  // namespace hostcuda

#define threadIdx (::hostcuda::current_builtins.thread_idx)
#define blockIdx (::hostcuda::current_builtins.block_idx)
#define blockDim (::hostcuda::current_builtins.block_dim)
#define gridDim (::hostcuda::current_builtins.grid_dim)

constexpr int warpSize = 32;

// `extern __shared__ T name[];` is not C++ outside nvcc.
#define HOSTCUDA_DYNAMIC_SHARED(type, name) type* name = static_cast<type*>(::hostcuda::current_builtins.dynamic_shared)

inline void __syncthreads() { ::hostcuda::syncthreads(); }
// Blocks may run on several OS threads: a real fence, which orders a block's
// writes before its later atomics as a GPU's does.
inline void __threadfence() { std::atomic_thread_fence(std::memory_order_seq_cst); }
inline void __syncwarp(unsigned mask = 0xffffffffu) { ::hostcuda::syncwarp(mask); }
inline unsigned __ballot_sync(unsigned mask, int predicate) { return ::hostcuda::warp_ballot(mask, predicate != 0); }
inline int __any_sync(unsigned mask, int predicate) { return __ballot_sync(mask, predicate) != 0; }
inline int __all_sync(unsigned mask, int predicate) {
  return (__ballot_sync(mask, predicate) & mask) == (__ballot_sync(mask, 1) & mask);
}

template <class T>
inline T __shfl_down_sync(unsigned mask, T var, unsigned delta, int width = warpSize) {
  const int lane = static_cast<int>(::hostcuda::lane_id());
  return ::hostcuda::from_bits<T>(
      ::hostcuda::warp_exchange(mask, ::hostcuda::to_bits(var), ::hostcuda::shuffle_down_source(lane, delta, width)));
}
template <class T>
inline T __shfl_up_sync(unsigned mask, T var, unsigned delta, int width = warpSize) {
  const int lane = static_cast<int>(::hostcuda::lane_id());
  return ::hostcuda::from_bits<T>(
      ::hostcuda::warp_exchange(mask, ::hostcuda::to_bits(var), ::hostcuda::shuffle_up_source(lane, delta, width)));
}
template <class T>
inline T __shfl_xor_sync(unsigned mask, T var, int lane_mask, int width = warpSize) {
  const int lane = static_cast<int>(::hostcuda::lane_id());
  return ::hostcuda::from_bits<T>(::hostcuda::warp_exchange(mask, ::hostcuda::to_bits(var),
                                                            ::hostcuda::shuffle_xor_source(lane, lane_mask, width)));
}
template <class T>
inline T __shfl_sync(unsigned mask, T var, int src_lane, int width = warpSize) {
  const int lane = static_cast<int>(::hostcuda::lane_id());
  return ::hostcuda::from_bits<T>(::hostcuda::warp_exchange(mask, ::hostcuda::to_bits(var),
                                                            ::hostcuda::shuffle_index_source(lane, src_lane, width)));
}

// Blocks of one launch may run on several OS threads, so atomics are real.
template <class T>
inline T __hostcuda_atomic_add(T* address, T value) {
  return std::atomic_ref<T>(*address).fetch_add(value, std::memory_order_relaxed);
}
inline double atomicAdd(double* address, double value) { return __hostcuda_atomic_add(address, value); }
inline float atomicAdd(float* address, float value) { return __hostcuda_atomic_add(address, value); }
inline int atomicAdd(int* address, int value) { return __hostcuda_atomic_add(address, value); }
inline unsigned atomicAdd(unsigned* address, unsigned value) { return __hostcuda_atomic_add(address, value); }
inline unsigned long long atomicAdd(unsigned long long* address, unsigned long long value) {
  return __hostcuda_atomic_add(address, value);
}
inline int atomicMax(int* address, int value) {
  std::atomic_ref<int> ref(*address);
  int old = ref.load(std::memory_order_relaxed);
  while (old < value && !ref.compare_exchange_weak(old, value, std::memory_order_relaxed)) {
  }
  return old;
}
inline int atomicCAS(int* address, int compare, int value) {
  std::atomic_ref<int>(*address).compare_exchange_strong(compare, value, std::memory_order_relaxed);
  return compare;
}
inline unsigned long long atomicCAS(unsigned long long* address, unsigned long long compare, unsigned long long value) {
  std::atomic_ref<unsigned long long>(*address).compare_exchange_strong(compare, value, std::memory_order_relaxed);
  return compare;
}

inline long long __double_as_longlong(double x) { return ::hostcuda::from_bits<long long>(::hostcuda::to_bits(x)); }
inline double __longlong_as_double(long long x) { return ::hostcuda::from_bits<double>(::hostcuda::to_bits(x)); }
