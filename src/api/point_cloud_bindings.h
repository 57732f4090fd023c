// The point-cloud entries of quelm._core (solve_sinkhorn_points,
// point_cloud_value_gradients, point_cloud_pass_model), registered by the module's definition.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "sinkhorn/cost_source.h"

namespace quelm {

// The cost named `name` ('sqeuclidean', 'euclidean'); std::invalid_argument
// for any other.
PointCost point_cost_kind(const std::string& name);

void register_point_cloud_entries(pybind11::module_& module);

}  // namespace quelm
