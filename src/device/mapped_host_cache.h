// Mapped pinned host blocks kept per host thread and device, reused from one
// solve to the next.
//
// Pinning and unpinning host memory (cudaHostAlloc / cudaFreeHost) synchronise
// the whole device on a GPU, stalling the streams of every library in the
// process. A solve's mapped scratch is small, so the calling thread keeps the
// blocks it has used: once the sizes repeat, a solve pins nothing and unpins
// nothing. The blocks are unpinned when the thread exits (or on request).
//
// A block must be given back only when no queued device work can still reach
// it: the next solve of the thread may take it at once.
#pragma once

#include <cstddef>

namespace quelm {

struct MappedHostBlock {
  void* host = nullptr;
  void* device = nullptr;
  std::size_t bytes = 0;
  int device_id = -1;
};

// A block of at least `bytes` bytes for the current device: a kept one when
// one fits, else a new one. Throws DeviceError when pinning fails.
MappedHostBlock take_mapped_host_block(std::size_t bytes);

// Back to the calling thread's blocks; the oldest surplus is unpinned beyond
// a few per device. Never throws.
void give_back_mapped_host_block(const MappedHostBlock& block) noexcept;

// Unpins every block the calling thread keeps; returns how many there were.
// No device work may still reach them. Never throws.
std::size_t release_mapped_host_blocks() noexcept;

// Blocks the calling thread keeps.
std::size_t kept_mapped_host_blocks() noexcept;

}  // namespace quelm
