#include "api/point_cloud_bindings.h"

#include <pybind11/numpy.h>

#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "api/entry_options.h"
#include "api/python_entry_hooks.h"
#include "device/device_buffer.h"
#include "device/device_check.h"
#include "sinkhorn/point_cloud_plan_lines.h"
#include "sinkhorn/sinkhorn_accelerated.h"
#include "splr/gpu_cost_model.h"

namespace py = pybind11;
using namespace pybind11::literals;

namespace quelm {

PointCost point_cost_kind(const std::string& name) {
  return parse_choice<PointCost>("cost", name,
                                 {{"sqeuclidean", PointCost::sqeuclidean}, {"euclidean", PointCost::euclidean}});
}

namespace {

// x (n x d) and y (m x d) as float64 host arrays of one dimension d >= 1
// (the Python layer checked the values).
struct HostClouds {
  HostArray x, y;
  int n = 0;
  int m = 0;
  int d = 0;
};

HostClouds read_clouds(const py::object& x, const py::object& y) {
  HostClouds clouds{contiguous(x), contiguous(y)};
  if (clouds.x.ndim() != 2 || clouds.y.ndim() != 2) throw std::invalid_argument("x and y must be 2-D");
  if (clouds.x.shape(1) != clouds.y.shape(1) || clouds.x.shape(1) < 1) {
    throw std::invalid_argument("x and y must have one number of coordinates, at least 1");
  }
  clouds.n = static_cast<int>(clouds.x.shape(0));
  clouds.m = static_cast<int>(clouds.y.shape(0));
  clouds.d = static_cast<int>(clouds.x.shape(1));
  if (clouds.n < 1 || clouds.m < 1) throw std::invalid_argument("x and y must have at least one point each");
  return clouds;
}

py::dict solve_points(const py::object& x, const py::object& a, const py::object& b, double reg, const py::object& y,
                      const std::string& cost, double cost_scale, const py::object& x0,
                      const ProgressCallback& progress, bool return_plan, const py::kwargs& kwargs) {
  const SinkhornSolveOptions options = sinkhorn_options().read(kwargs, "solve_sinkhorn_points");
  const HostClouds clouds = read_clouds(x, y);
  const int n = clouds.n;
  const int m = clouds.m;
  const auto [a_host, b_host, x0_host] = read_weights(a, b, x0, n, m, "point of x and y");
  // The entry takes both clouds as one array.
  const std::size_t x_size = static_cast<std::size_t>(n) * clouds.d;
  std::vector<double> points(x_size + static_cast<std::size_t>(m) * clouds.d);
  std::memcpy(points.data(), clouds.x.data(), x_size * sizeof(double));
  std::memcpy(points.data() + x_size, clouds.y.data(), (points.size() - x_size) * sizeof(double));
  const PointClouds entry_clouds{points.data(), clouds.d, point_cost_kind(cost), cost_scale};
  auto [plan, plan_data] = host_plan(return_plan, n, m);
  py::array_t<double> dual(static_cast<py::ssize_t>(n) + m);
  double* dual_data = dual.mutable_data();
  std::vector<double> errors;
  SolveControl control = python_control(progress, errors);
  SolveOutcome outcome;
  {
    py::gil_scoped_release release;
    outcome = solve_sinkhorn_points(entry_clouds, a_host.data(), b_host.data(), n, m, reg, options, control,
                                    x0_host ? x0_host->data() : nullptr, dual_data, plan_data, false);
  }
  // The Python callables die here, under the lock.
  control = SolveControl{};
  return result_dict(outcome, std::move(plan), std::move(dual), errors);
}

// The gradients of the entropic value with respect to x and y at the duals
// (alpha, beta), by two passes over the points; the plan is never formed.
py::tuple value_gradients(const py::object& x, const py::object& y, const py::object& alpha, const py::object& beta,
                          double reg, const std::string& cost, double cost_scale) {
  const HostClouds clouds = read_clouds(x, y);
  const HostArray alpha_host = contiguous(alpha);
  const HostArray beta_host = contiguous(beta);
  if (alpha_host.ndim() != 1 || alpha_host.shape(0) != clouds.n || beta_host.ndim() != 1 ||
      beta_host.shape(0) != clouds.m) {
    throw std::invalid_argument("alpha must have an entry per point of x and beta per point of y");
  }
  const std::size_t x_size = static_cast<std::size_t>(clouds.n) * clouds.d;
  const std::size_t y_size = static_cast<std::size_t>(clouds.m) * clouds.d;
  py::array_t<double> grad_x({static_cast<py::ssize_t>(clouds.n), static_cast<py::ssize_t>(clouds.d)});
  py::array_t<double> grad_y({static_cast<py::ssize_t>(clouds.m), static_cast<py::ssize_t>(clouds.d)});
  const PointCost kind = point_cost_kind(cost);
  {
    py::gil_scoped_release release;
    const cudaStream_t stream = cudaStreamPerThread;
    // x, y, alpha, beta, then the two gradients.
    DeviceBuffer<double> memory(2 * (x_size + y_size) + clouds.n + clouds.m, stream);
    double* dx = memory.data();
    double* dy = dx + x_size;
    double* dalpha = dy + y_size;
    double* dbeta = dalpha + clouds.n;
    double* gx = dbeta + clouds.m;
    double* gy = gx + x_size;
    const auto to_device = [&](double* to, const double* from, std::size_t count) {
      CUDA_CHECK(cudaMemcpyAsync(to, from, count * sizeof(double), cudaMemcpyHostToDevice, stream));
    };
    to_device(dx, clouds.x.data(), x_size);
    to_device(dy, clouds.y.data(), y_size);
    to_device(dalpha, alpha_host.data(), clouds.n);
    to_device(dbeta, beta_host.data(), clouds.m);
    const PointCloudCosts costs{dx, dy, clouds.d, kind, cost_scale};
    queue_point_cloud_gradient_lines(costs, dalpha, dbeta, reg, clouds.n, clouds.m, gx, stream);
    queue_point_cloud_gradient_lines(costs.transposed(), dbeta, dalpha, reg, clouds.m, clouds.n, gy, stream);
    CUDA_CHECK(cudaMemcpyAsync(grad_x.mutable_data(), gx, x_size * sizeof(double), cudaMemcpyDeviceToHost, stream));
    CUDA_CHECK(cudaMemcpyAsync(grad_y.mutable_data(), gy, y_size * sizeof(double), cudaMemcpyDeviceToHost, stream));
    CUDA_CHECK(cudaStreamSynchronize(stream));
  }
  return py::make_tuple(std::move(grad_x), std::move(grad_y));
}

// The cost model's view of one pass over the points (splr/gpu_cost_model.h),
// beside that of a pass over the stored n x m M, for the benchmarks.
py::dict pass_model(int n, int m, int d, const std::string& cost) {
  const bool euclidean = point_cost_kind(cost) == PointCost::euclidean;
  const auto priced = [&](const cost_model::Prices& prices) {
    py::dict seconds;
    seconds["points"] = cost_model::point_cloud_pass_seconds(prices, n, m, d, euclidean);
    seconds["stored"] = cost_model::pass_seconds(prices, n, m);
    return seconds;
  };
  py::dict model;
  model["entry_flops"] = cost_model::point_cloud_entry_flops(d, euclidean);
  model["flops"] = static_cast<double>(n) * static_cast<double>(m) * cost_model::point_cloud_entry_flops(d, euclidean);
  model["bytes"] = cost_model::point_cloud_pass_bytes(n, m, d);
  model["vector_share"] = cost_model::kVectorShareOfFp64Rate;
  model["data_centre"] = priced(cost_model::kDataCentreGpu);
  model["host"] = priced(cost_model::kHostLayer);
  return model;
}

}  // namespace

void register_point_cloud_entries(py::module_& module) {
  module.def("solve_sinkhorn_points", solve_points,
             "solve_sinkhorn on the costs of point clouds x (n x d) and y (m x d), computed where M would be read "
             "('sqeuclidean': cost_scale |x_i - y_j|^2, 'euclidean': cost_scale |x_i - y_j|); M is never stored. "
             "Options and the returned dict as solve_sinkhorn's.",
             "x"_a, "a"_a, "b"_a, "reg"_a, py::kw_only(), "y"_a, "cost"_a = "sqeuclidean", "cost_scale"_a = 1.0,
             "x0"_a = py::none(), "progress"_a = py::none(), "return_plan"_a = true);
  module.def("point_cloud_value_gradients", value_gradients,
             "(dV/dx, dV/dy) of the entropic value at the duals (alpha, beta): sum_j P_ij dc(x_i, y_j)/dx_i and "
             "sum_i P_ij dc(x_i, y_j)/dy_j, from passes over the points.",
             "x"_a, "y"_a, "alpha"_a, "beta"_a, "reg"_a, py::kw_only(), "cost"_a, "cost_scale"_a);
  module.def("point_cloud_pass_model", pass_model,
             "One pass over point clouds of n and m points in d coordinates as the GPU cost model prices it: "
             "entry_flops, flops, bytes read, the share of the float64 rate its arithmetic runs at (vector_share), and "
             "for 'data_centre' and 'host' the modelled seconds of the pass "
             "over the points (compute-bound) and of a pass over the stored n x m M (bandwidth-bound).",
             "n"_a, "m"_a, "d"_a, "cost"_a = "sqeuclidean");
}

}  // namespace quelm
