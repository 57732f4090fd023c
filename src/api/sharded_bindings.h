// The entries of quelm._core for Sinkhorn over rows sharded between
// processes (solve_sinkhorn_sharded, solve_sinkhorn_points_sharded),
// registered by the module's definition; quelm.distributed calls them.
#pragma once

#include <pybind11/pybind11.h>

namespace quelm {

void register_sharded_entries(pybind11::module_& module);

}  // namespace quelm
