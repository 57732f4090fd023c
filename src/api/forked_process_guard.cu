#include "api/forked_process_guard.h"

#include <pthread.h>

#include <atomic>
#include <stdexcept>

#include "device/device_runtime.h"
#if defined(QUELM_HOST_DEVICE_LAYER)
#include "hostcuda/control.h"
#endif

namespace quelm {

// Set in the child of a fork after the device was used; a lock-free atomic,
// the only kind of store allowed in a fork handler. The device belongs to the
// process, yet every extension module links its own copy of this code, and a
// child must be refused in all of them when any one used the device: an
// inline variable of default visibility is a unique symbol (STB_GNU_UNIQUE),
// which the dynamic linker binds to one object across modules loaded apart.
__attribute__((visibility("default"))) inline std::atomic<bool> forked_after_device_use{false};

namespace {

void mark_forked_child() { forked_after_device_use.store(true, std::memory_order_relaxed); }

bool fork_poisons_device() {
#if defined(QUELM_HOST_DEVICE_LAYER)
  return hostcuda_fork_poisons_device() != 0;
#else
  return true;
#endif
}

}  // namespace

void check_device_usable_after_fork() {
  if (forked_after_device_use.load(std::memory_order_relaxed) && fork_poisons_device()) {
    throw std::runtime_error(
        "Quelm cannot use the GPU in a process forked after the GPU was used: CUDA does not survive a fork. "
        "To use Quelm with multiprocessing, you must use the 'spawn' start method "
        "(multiprocessing.get_context('spawn'))");
  }
  // From the first solve on, the device counts as used; the handler stays
  // registered in every child.
  [[maybe_unused]] static const int registered = pthread_atfork(nullptr, nullptr, mark_forked_child);
}

}  // namespace quelm
