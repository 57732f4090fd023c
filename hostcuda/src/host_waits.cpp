// Count of the times the host waits for the device, as the CUDA runtime
// would make it wait: cost models read it to price a solve's round trips,
// which the host build's immediate execution otherwise hides.
#include <atomic>

#include "internal.h"

namespace hostcuda::detail {
namespace {

std::atomic<long long> host_waits{0};

}  // namespace

void note_host_wait() { host_waits.fetch_add(1, std::memory_order_relaxed); }

}  // namespace hostcuda::detail

extern "C" long long hostcuda_host_waits(void) {
  return hostcuda::detail::host_waits.load(std::memory_order_relaxed);
}
