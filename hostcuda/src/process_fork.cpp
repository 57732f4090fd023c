// What a fork does to the layer: a child must be able to go on where its
// parent stopped, as far as the emulated device allows.
//
// CHOLMOD's supernodal factorization runs OpenMP parallel regions with a
// fixed team size, so the thread that serves a factorization keeps a pool of
// OpenMP threads. A forked child inherits the pool's bookkeeping but not its
// threads: GNU libgomp would wait in the child's next parallel region for
// threads that do not exist, and setting the team size to 1 does not help
// (CHOLMOD names its team size in the region). So the forking thread, the one
// thread a child has, releases its pool before every fork; the OpenMP runtime
// builds a new one at its next parallel region, in the parent as in the child.
// This must be the runtime CHOLMOD uses, which the link makes sure of with
// the GNU toolchain.
//
// The block workers of the executor need nothing here: a child runs every
// block on the launching thread (executor.cpp).
#include <omp.h>
#include <pthread.h>

#include <cstdlib>

#include "hostcuda/control.h"

namespace {

void release_openmp_threads() {
  // Refused (and harmless) inside a parallel region, where the pool is in use.
  omp_pause_resource_all(omp_pause_hard);
}

[[maybe_unused]] const int fork_handlers_registered = pthread_atfork(release_openmp_threads, nullptr, nullptr);

bool fork_poisons_from_environment() {
  const char* text = std::getenv("HOSTCUDA_FORK_POISONS");
  return text != nullptr && text[0] == '1';
}

const bool fork_poisons = fork_poisons_from_environment();

}  // namespace

extern "C" int hostcuda_fork_poisons_device(void) { return fork_poisons ? 1 : 0; }
