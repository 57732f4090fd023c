// What a solve needs of device memory, said before it allocates: a problem
// that cannot fit is refused with the bytes it needs and the bytes the
// device has free, not with a device failure halfway through. With 64-bit
// indices this is what bounds the problem sizes.
//
// The figures are estimates from the sizes alone, kept slightly above what
// the solvers allocate; the sparse Cholesky factor of SPLR is the one part
// whose size depends on the pattern, and a factor beyond its estimate still
// fails as a device error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace quelm {

// A log-domain Sinkhorn solve of an n x m problem: M when it is copied to the
// device, the plan when it is written on the device, and the vectors and
// partials of the half-steps and their acceleration.
std::size_t sinkhorn_device_bytes(std::int64_t n, std::int64_t m, bool copies_costs, bool writes_plan);

// An SPLR solve whose patterns keep up to K_max off-diagonal entries: M when
// copied, the stored plan entries and their Hessian keys (which also stage
// the plan), the kept Hessian twice (the pattern and a candidate pattern),
// an estimate of its factor, and the vectors of the iterations and of the
// Sinkhorn candidate.
std::size_t splr_device_bytes(std::int64_t n, std::int64_t m, std::size_t K_max, bool copies_costs);

// Empty when the current device reports at least `bytes` free
// (cudaMemGetInfo), else the refusal, naming both figures. A failing query
// throws DeviceError.
std::string device_memory_violation(std::size_t bytes);

// Throws std::invalid_argument with device_memory_violation's message when
// the device has less than `bytes` free.
void check_device_memory(std::size_t bytes);

}  // namespace quelm
