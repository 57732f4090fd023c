// Scratch memory of the device algorithms (device_algorithms.h): the top-K
// selection's histogram and the temporary storage that thrust and CUB ask
// for. It is stream-ordered memory of one stream, handed out again and again:
// every user works on that stream, so a lease can end as soon as its work is
// queued, and the next lease reuses the memory in stream order.
//
// A solve owns one for its driver's stream and installs it for its thread
// (DeviceScratchScope), so that its iterations take the same memory instead
// of allocating; a call outside any scope, or on another stream, gets scratch
// of its own for the length of the call (ScratchForCall).
#pragma once

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

#include "device/device_buffer.h"

namespace quelm {

// A bump arena over one stream-ordered block. While leases are out it
// cannot move, so a request that does not fit gets a block of its own, and
// the arena grows to the largest need once every lease has ended: a solve
// whose sizes repeat stops allocating after its first iteration. Also
// thrust's temporary allocator (value_type, allocate, deallocate).
class DeviceScratch {
 public:
  using value_type = char;

  explicit DeviceScratch(cudaStream_t stream) : stream_(stream) {}
  DeviceScratch(const DeviceScratch&) = delete;
  DeviceScratch& operator=(const DeviceScratch&) = delete;

  cudaStream_t stream() const { return stream_; }

  // Whether the reductions of the work on this stream that can take either
  // form add their block values in a fixed order (through partials in this
  // scratch, plus a launch to add them) rather than atomically in the order
  // the blocks happen to run. Fixed, the default: the same inputs give the
  // same bits on every run, whatever ran before or beside.
  bool deterministic() const { return deterministic_; }
  void set_deterministic(bool deterministic) { deterministic_ = deterministic; }

  char* allocate(std::ptrdiff_t count) {
    const std::size_t bytes = rounded(static_cast<std::size_t>(count));
    const std::size_t need = std::max(bytes, high_water_);
    if (leases_ == 0 && need > arena_.size()) {
      arena_ = DeviceBuffer<char>();
      arena_ = DeviceBuffer<char>(need, stream_);
    }
    if (offset_ + bytes <= arena_.size()) {
      char* lease = arena_.data() + offset_;
      offset_ += bytes;
      ++leases_;
      high_water_ = std::max(high_water_, offset_);
      return lease;
    }
    high_water_ = std::max(high_water_, offset_ + bytes);
    overflow_.emplace_back(bytes, stream_);
    return overflow_.back().data();
  }

  void deallocate(char* lease, std::size_t) noexcept {
    for (auto it = overflow_.begin(); it != overflow_.end(); ++it) {
      if (it->data() == lease) {
        overflow_.erase(it);
        return;
      }
    }
    if (--leases_ == 0) offset_ = 0;
  }

 private:
  // CUDA's allocation alignment, kept for every lease.
  static std::size_t rounded(std::size_t bytes) { return (bytes + 255) / 256 * 256; }

  cudaStream_t stream_;
  DeviceBuffer<char> arena_;
  std::size_t offset_ = 0;
  std::size_t high_water_ = 0;
  int leases_ = 0;
  bool deterministic_ = true;
  std::vector<DeviceBuffer<char>> overflow_;
};

// `count` T's of a scratch, for the lease's lifetime.
template <class T>
class ScratchLease {
 public:
  ScratchLease(DeviceScratch& scratch, std::size_t count)
      : scratch_(scratch), bytes_(count * sizeof(T)), data_(scratch.allocate(static_cast<std::ptrdiff_t>(bytes_))) {}
  ScratchLease(const ScratchLease&) = delete;
  ScratchLease& operator=(const ScratchLease&) = delete;
  ~ScratchLease() { scratch_.deallocate(data_, bytes_); }
  T* data() const { return reinterpret_cast<T*>(data_); }

 private:
  DeviceScratch& scratch_;
  std::size_t bytes_;
  char* data_;
};

// Makes `scratch` the one that device algorithms on its stream take, on the
// calling thread, for the scope's lifetime.
class DeviceScratchScope {
 public:
  explicit DeviceScratchScope(DeviceScratch& scratch) : previous_(std::exchange(installed_, &scratch)) {}
  DeviceScratchScope(const DeviceScratchScope&) = delete;
  DeviceScratchScope& operator=(const DeviceScratchScope&) = delete;
  ~DeviceScratchScope() { installed_ = previous_; }

  // The installed scratch when it belongs to `stream`, else null.
  static DeviceScratch* installed_for(cudaStream_t stream) {
    return installed_ != nullptr && installed_->stream() == stream ? installed_ : nullptr;
  }

 private:
  static inline thread_local DeviceScratch* installed_ = nullptr;
  DeviceScratch* previous_;
};

// The scratch of one call on `stream`: the installed one, or its own.
class ScratchForCall {
 public:
  explicit ScratchForCall(cudaStream_t stream) : own_(stream), scratch_(DeviceScratchScope::installed_for(stream)) {
    if (scratch_ == nullptr) scratch_ = &own_;
  }
  DeviceScratch& get() const { return *scratch_; }

 private:
  DeviceScratch own_;
  DeviceScratch* scratch_;
};

}  // namespace quelm
