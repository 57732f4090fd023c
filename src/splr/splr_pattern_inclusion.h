// Whether one sparsity pattern lies inside another, by their keys (the
// Hessian keys r Hsize + c of sinkhorn_splr_kernel.h): the test that lets an
// adaptive SPLR pattern be factorized on a structure analysed earlier.
#pragma once

#include "device/device_runtime.h"
#include "sinkhorn_splr_kernel.h"

namespace quelm {

// Adds to *outside (a counter of device memory) the number of the `count` keys
// that are not among the `pattern_count` keys of `pattern`, which is sorted
// in increasing order; `keys` may be in any order. One atomic per block.
__global__ void count_keys_outside_kernel(const HessianKey* keys, int count, const HessianKey* pattern,
                                          int pattern_count, unsigned long long* outside);

// The number of `keys` outside `pattern` (as above; device arrays).
// `host_counter` is a counter of pinned host memory that receives the count.
// Returns after `stream` has drained.
int count_keys_outside(const HessianKey* keys, int count, const HessianKey* pattern, int pattern_count,
                       unsigned long long* host_counter, cudaStream_t stream);

}  // namespace quelm
