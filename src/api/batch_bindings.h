// The batched user entries of quelm._core (solve_sinkhorn_batch,
// solve_splr_batch), registered by the module's definition.
#pragma once

#include <pybind11/pybind11.h>

namespace quelm {

void register_batch_entries(pybind11::module_& module);

}  // namespace quelm
