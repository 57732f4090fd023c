#include "device/mapped_host_cache.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "device/device_check.h"

namespace quelm {

namespace {

// More than a solve holds at once (the SPLR workspace's three, the
// sparsification's counter, the Sinkhorn measures), so that alternating
// methods in one thread still reuse.
constexpr std::size_t kKeptPerDevice = 8;
// Sizes rounded up to a power of two from one page: a slightly larger problem
// takes the same block.
constexpr std::size_t kSmallestBlock = 4096;

std::size_t rounded_size(std::size_t bytes) {
  std::size_t size = kSmallestBlock;
  while (size < bytes && size <= (static_cast<std::size_t>(-1) >> 1)) size <<= 1;
  return std::max(size, bytes);
}

void unpin(const MappedHostBlock& block) noexcept {
  // Nothing better to do with a failure here: the memory is the runtime's.
  if (cudaFreeHost(block.host) != cudaSuccess) (void)cudaGetLastError();
}

struct ThreadBlocks {
  // Oldest first.
  std::vector<MappedHostBlock> kept;

  ThreadBlocks() = default;
  ThreadBlocks(const ThreadBlocks&) = delete;
  ThreadBlocks& operator=(const ThreadBlocks&) = delete;
  ~ThreadBlocks() { release(); }

  std::size_t release() noexcept {
    const std::size_t count = kept.size();
    for (const MappedHostBlock& block : kept) unpin(block);
    kept.clear();
    return count;
  }
};

// A kept block still holds what the thread's previous solve left in it. In
// the host build every block is handed out with all bits set (NaN as a
// double), as the host layer hands out new device memory, so that a read of
// a slot the solve has not written shows instead of carrying a value over
// from one solve to the next.
MappedHostBlock poisoned(const MappedHostBlock& block) {
#ifdef QUELM_HOST_DEVICE_LAYER
  std::memset(block.host, 0xff, block.bytes);
#endif
  return block;
}

ThreadBlocks& thread_blocks() {
  thread_local ThreadBlocks blocks;
  return blocks;
}

}  // namespace

MappedHostBlock take_mapped_host_block(std::size_t bytes) {
  int device = 0;
  CUDA_CHECK(cudaGetDevice(&device));
  std::vector<MappedHostBlock>& kept = thread_blocks().kept;
  // The smallest kept block that fits.
  auto best = kept.end();
  for (auto it = kept.begin(); it != kept.end(); ++it)
    if (it->device_id == device && it->bytes >= bytes && (best == kept.end() || it->bytes < best->bytes)) best = it;
  if (best != kept.end()) {
    const MappedHostBlock block = *best;
    kept.erase(best);
    // A device reset unpins everything of the device: such a block is gone,
    // not the cache's to unpin.
    void* device_address = nullptr;
    if (cudaHostGetDevicePointer(&device_address, block.host, 0) == cudaSuccess && device_address == block.device)
      return poisoned(block);
    (void)cudaGetLastError();
    return take_mapped_host_block(bytes);
  }
  MappedHostBlock block;
  block.bytes = rounded_size(bytes);
  block.device_id = device;
  CUDA_CHECK(cudaHostAlloc(&block.host, block.bytes, cudaHostAllocMapped));
  const cudaError_t mapped = cudaHostGetDevicePointer(&block.device, block.host, 0);
  if (mapped != cudaSuccess) {
    unpin(block);
    CUDA_CHECK(mapped);
  }
  return poisoned(block);
}

void give_back_mapped_host_block(const MappedHostBlock& block) noexcept {
  if (block.host == nullptr) return;
  std::vector<MappedHostBlock>& kept = thread_blocks().kept;
  try {
    kept.push_back(block);
  } catch (...) {
    unpin(block);
    return;
  }
  const auto same_device = [&](const MappedHostBlock& b) { return b.device_id == block.device_id; };
  if (static_cast<std::size_t>(std::count_if(kept.begin(), kept.end(), same_device)) > kKeptPerDevice) {
    const auto oldest = std::find_if(kept.begin(), kept.end(), same_device);
    unpin(*oldest);
    kept.erase(oldest);
  }
}

std::size_t release_mapped_host_blocks() noexcept { return thread_blocks().release(); }

std::size_t kept_mapped_host_blocks() noexcept { return thread_blocks().kept.size(); }

}  // namespace quelm
