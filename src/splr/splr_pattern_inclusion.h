// Whether one sparsity pattern lies inside another, by their keys (the
// Hessian keys r Hsize + c of sinkhorn_splr_kernel.h): the test that lets an
// adaptive SPLR pattern be factorized on a structure analysed earlier.
#pragma once

#include "device/device_runtime.h"

namespace quelm {

// Adds to *outside (an int of device memory) the number of the `count` keys
// that are not among the `pattern_count` keys of `pattern`, which is sorted
// in increasing order; `keys` may be in any order. One atomic per block.
__global__ void count_keys_outside_kernel(const int* keys, int count, const int* pattern, int pattern_count,
                                          int* outside);

// The number of `keys` outside `pattern` (as above; device arrays).
// `host_counter` is an int of pinned host memory that receives the count.
// Returns after `stream` has drained.
int count_keys_outside(const int* keys, int count, const int* pattern, int pattern_count, int* host_counter,
                       cudaStream_t stream);

}  // namespace quelm
