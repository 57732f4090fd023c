// Threads per block of the half-step kernels that give each row or column
// of M a block of its own.
#pragma once

#include <algorithm>

namespace quelm {

constexpr unsigned kHalfStepMinBlock = 32;
#if defined(QUELM_HOST_DEVICE_LAYER) && !defined(QUELM_HOST_GPU_FORMS)
// On the CPU each thread of a block is a fiber that switches at both
// reductions of every line, which costs far more than the few entries it
// adds up; one warp keeps the kernel's threads interleaving while the grid
// spreads the lines over the cores. A host build with QUELM_HOST_GPU_FORMS
// takes the GPU's sizes, so that its tests run the wider blocks.
constexpr unsigned kHalfStepMaxBlock = 32;
#else
constexpr unsigned kHalfStepMaxBlock = 256;
#endif

// For lines of `len` entries: the smallest power of two that gives every
// entry a thread of its own, between one warp and the build's maximum. The
// threads a smaller block leaves out would only add the identity (-inf to
// the maximum, 0 to the sum) at the first levels of the tree, so the result
// is the same bit for bit as with the maximum, without their idle work.
inline unsigned half_step_block(int len) {
  unsigned block = kHalfStepMinBlock;
  while (block < kHalfStepMaxBlock && block < static_cast<unsigned>(std::max(len, 0))) block *= 2;
  return block;
}

}  // namespace quelm
