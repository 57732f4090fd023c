// The point-cloud entries of quelm._core (solve_sinkhorn_points,
// point_cloud_value_gradients, point_cloud_pass_model), registered by the module's definition.
#pragma once

#include <pybind11/pybind11.h>

namespace quelm {

void register_point_cloud_entries(pybind11::module_& module);

}  // namespace quelm
