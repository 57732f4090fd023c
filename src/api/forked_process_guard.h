// The device in a forked child. The CUDA runtime cannot be used in a child
// forked after its parent used it: a call may fail or never return. A solve
// in such a child is refused before its first device call, with the way out
// (multiprocessing's 'spawn' start method), as PyTorch does; the host build
// is not bound by this unless its device layer stands for CUDA
// (HOSTCUDA_FORK_POISONS=1).
#pragma once

namespace quelm {

// Called by every solve entry before its first device call (through the size
// check, problem_size_limits.h). Throws std::runtime_error in a process
// forked after a solve had started in its parent (or further up), when the
// device cannot survive a fork. A process that has not solved yet forks
// freely: its device was never touched.
void check_device_usable_after_fork();

}  // namespace quelm
