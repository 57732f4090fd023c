// Count of the times the host waits for the device, as the CUDA runtime
// would make it wait: cost models read it to price a solve's round trips,
// which the host build's immediate execution otherwise hides. A wait with no
// device work issued since the previous one finds the device idle and costs
// no round trip (a run of frees at the end of a solve), so it is not counted.
#include <atomic>

#include "internal.h"

namespace hostcuda::detail {
namespace {

std::atomic<long long> host_waits{0};
std::atomic<bool> work_since_wait{false};

}  // namespace

void note_device_work() { work_since_wait.store(true, std::memory_order_relaxed); }

void note_host_wait() {
  if (work_since_wait.exchange(false, std::memory_order_relaxed)) host_waits.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace hostcuda::detail

extern "C" long long hostcuda_host_waits(void) { return hostcuda::detail::host_waits.load(std::memory_order_relaxed); }
