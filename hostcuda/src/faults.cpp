// Fault injection: the nth call of a kind fails with a chosen error.
#include <array>
#include <atomic>
#include <mutex>

#include "internal.h"

namespace hostcuda::detail {
namespace {

struct ArmedFault {
  long long calls_left = 0;  // 0: disarmed
  cudaError_t error = cudaSuccess;
};

std::mutex fault_mutex;
std::array<ArmedFault, HOSTCUDA_CALL_KIND_COUNT> armed;
// Every call of a kind passes here, so this is also where they are counted.
std::array<std::atomic<long long>, HOSTCUDA_CALL_KIND_COUNT> calls{};

}  // namespace

bool injected_fault(hostcuda_call_kind kind, cudaError_t* error) {
  calls[kind].fetch_add(1, std::memory_order_relaxed);
  std::lock_guard<std::mutex> lock(fault_mutex);
  ArmedFault& fault = armed[kind];
  if (fault.calls_left == 0 || --fault.calls_left > 0) return false;
  *error = fault.error;
  return true;
}

void disarm_all_faults() {
  std::lock_guard<std::mutex> lock(fault_mutex);
  armed.fill(ArmedFault{});
}

}  // namespace hostcuda::detail

extern "C" void hostcuda_fail_nth_call(int kind, long long nth, int error) {
  using namespace hostcuda::detail;
  if (kind < 0 || kind >= HOSTCUDA_CALL_KIND_COUNT) return;
  std::lock_guard<std::mutex> lock(fault_mutex);
  armed[kind] = nth > 0 ? ArmedFault{nth, static_cast<cudaError_t>(error)} : ArmedFault{};
}

extern "C" long long hostcuda_call_count(int kind) {
  using namespace hostcuda::detail;
  if (kind < 0 || kind >= HOSTCUDA_CALL_KIND_COUNT) return 0;
  return calls[kind].load(std::memory_order_relaxed);
}
