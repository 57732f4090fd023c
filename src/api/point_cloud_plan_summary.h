// The result's summary of a plan between two point clouds (plan_summary.h),
// from passes over the points: the plan is evaluated where it is summed and,
// when the caller wants it, written there; it is never needed in memory.
//
// Plain C++: the solvers include it in both device builds.
#pragma once

#include "api/plan_summary.h"
#include "device/device_runtime.h"
#include "sinkhorn/cost_source.h"

namespace quelm {

// As summarise_plan, with the costs computed from `costs` (device points):
// a pass over the rows (their sums, their prices, P when not null) and one
// over the columns (their sums). Always in a fixed order. Waits for `stream`.
PlanSummary summarise_point_cloud_plan(const PointCloudCosts& costs, const double* alpha, const double* beta,
                                       const double* a, const double* b, double reg, int n, int m, double* P,
                                       cudaStream_t stream);

}  // namespace quelm
