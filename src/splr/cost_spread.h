// The spread of the costs: the scale SPLR's diagonal shift is measured in.
//
// Plain C++: the user entry includes it in both device builds.
#pragma once

#include <cstddef>

#include "device/device_runtime.h"

namespace quelm {

// max - min over the finite entries of M (`count` doubles of device memory):
// the unit of the costs, which scaling M with reg multiplies and adding a
// constant to M leaves alone. 0 when there are fewer than two distinct
// finite costs. One pass over M; waits for `stream`.
double cost_spread(const double* M, std::size_t count, cudaStream_t stream);

}  // namespace quelm
