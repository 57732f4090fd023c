// The batched user entries of quelm._core (solve_sinkhorn_batch,
// solve_splr_batch), registered by the module's definition.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>

namespace quelm {

void register_batch_entries(pybind11::module_& module);

// std::invalid_argument unless a stack of `batch` n x m cost matrices fits
// the batched entries: a host one, or a device one (device_cost_stack.h).
void check_batch_shape(std::int64_t batch, std::int64_t n, std::int64_t m);

}  // namespace quelm
