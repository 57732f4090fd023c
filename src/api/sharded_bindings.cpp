#include "api/sharded_bindings.h"

#include <pybind11/numpy.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "api/entry_options.h"
#include "api/point_cloud_bindings.h"
#include "api/python_entry_hooks.h"
#include "sinkhorn/rank_collectives.h"
#include "sinkhorn/sinkhorn_accelerated.h"

namespace py = pybind11;
using namespace pybind11::literals;

namespace quelm {
namespace {

// Device memory as the Python collectives take it, without a copy: in the
// host build a NumPy array over the host layer's memory (a CPU tensor's
// for gloo), in the CUDA build an object presenting
// __cuda_array_interface__ (a CUDA tensor's for NCCL). The solver owns the
// memory and outlives the view's use.
py::object device_view(const double* data, std::size_t count) {
#if defined(QUELM_DEVICE_HOST)
  const py::capsule not_owned(data, [](void*) {});
  return py::array_t<double>({static_cast<py::ssize_t>(count)}, {static_cast<py::ssize_t>(sizeof(double))}, data,
                             not_owned);
#else
  py::dict interface;
  interface["shape"] = py::make_tuple(count);
  interface["typestr"] = "<f8";
  interface["data"] = py::make_tuple(reinterpret_cast<std::uintptr_t>(data), false);
  interface["version"] = 3;
  interface["stream"] = py::none();  // the solver's stream is drained at each call
  py::object view = py::module_::import("types").attr("SimpleNamespace")();
  view.attr("__cuda_array_interface__") = interface;
  return view;
#endif
}

// The collectives of a Python object with all_reduce_sum(view) and
// all_gather(local, gathered) over device views, each called under the
// interpreter lock (quelm.distributed serves them with torch.distributed).
class PythonCollectives final : public RankCollectives {
 public:
  // Made and destroyed under the lock.
  PythonCollectives(py::object engine, int rank, int ranks) : engine_(std::move(engine)), rank_(rank), ranks_(ranks) {}

  int rank() const override { return rank_; }
  int ranks() const override { return ranks_; }
  void all_reduce_sum(double* data, std::size_t count) override {
    py::gil_scoped_acquire lock;
    engine_.attr("all_reduce_sum")(device_view(data, count));
  }
  void all_gather(const double* local, double* gathered, std::size_t count) override {
    py::gil_scoped_acquire lock;
    engine_.attr("all_gather")(device_view(local, count), device_view(gathered, count * ranks_));
  }

 private:
  py::object engine_;
  int rank_;
  int ranks_;
};

struct Shard {
  int rank;
  int ranks;
  int total_rows;
};

Shard read_shard(const py::object& collectives, int rows, int total_rows) {
  const Shard shard{collectives.attr("rank").cast<int>(), collectives.attr("ranks").cast<int>(), total_rows};
  if (shard.ranks < 1 || shard.rank < 0 || shard.rank >= shard.ranks) {
    throw std::invalid_argument("collectives.rank must lie in [0, collectives.ranks)");
  }
  if (rows < 1 || total_rows < rows) {
    throw std::invalid_argument("every rank must hold at least one row, and total_rows all of them");
  }
  return shard;
}

// Runs `entry` with the lock released and returns the dict of a solve
// without a plan; `dual` holds this rank's alpha, then beta.
template <class Entry>
py::dict run_sharded(Entry entry, int rows, int m, const py::object& progress, const py::object& collectives,
                     const Shard& shard) {
  py::array_t<double> dual(static_cast<py::ssize_t>(rows) + m);
  double* dual_data = dual.mutable_data();
  std::vector<double> errors;
  SolveControl control = python_control(progress, errors);
  SolveOutcome outcome;
  {
    PythonCollectives engine(collectives, shard.rank, shard.ranks);
    py::gil_scoped_release release;
    outcome = entry(control, engine, dual_data);
  }
  control = SolveControl{};
  return result_dict(outcome, py::none(), std::move(dual), errors);
}

py::dict solve_sharded(const py::object& M_rows, const py::object& a_rows, const py::object& b, double reg,
                       int total_rows, const py::object& collectives, const py::object& x0, const py::object& progress,
                       const py::kwargs& kwargs) {
  const SinkhornSolveOptions options = sinkhorn_options().read(kwargs, "solve_sinkhorn_sharded");
  const HostArray M = contiguous(M_rows);
  if (M.ndim() != 2) throw std::invalid_argument("M_rows must be 2-D");
  const int rows = static_cast<int>(M.shape(0));
  const int m = static_cast<int>(M.shape(1));
  const Shard shard = read_shard(collectives, rows, total_rows);
  const auto [a_host, b_host, x0_host] = read_weights(a_rows, b, x0, rows, m, "row of M_rows and column");
  return run_sharded(
      [&](const SolveControl& control, RankCollectives& engine, double* dual) {
        return solve_sinkhorn_sharded(M.data(), a_host.data(), b_host.data(), rows, total_rows, m, reg, options,
                                      control, engine, x0_host ? x0_host->data() : nullptr, dual);
      },
      rows, m, progress, collectives, shard);
}

py::dict solve_points_sharded(const py::object& x_rows, const py::object& a_rows, const py::object& b, double reg,
                              const py::object& y, int total_rows, const py::object& collectives,
                              const std::string& cost, double cost_scale, const py::object& x0,
                              const py::object& progress, const py::kwargs& kwargs) {
  const SinkhornSolveOptions options = sinkhorn_options().read(kwargs, "solve_sinkhorn_points_sharded");
  const HostArray x = contiguous(x_rows);
  const HostArray y_host = contiguous(y);
  if (x.ndim() != 2 || y_host.ndim() != 2 || x.shape(1) != y_host.shape(1) || x.shape(1) < 1) {
    throw std::invalid_argument("x_rows and y must be 2-D with one number of coordinates, at least 1");
  }
  const int rows = static_cast<int>(x.shape(0));
  const int m = static_cast<int>(y_host.shape(0));
  const int d = static_cast<int>(x.shape(1));
  if (m < 1) throw std::invalid_argument("y must have at least one point");
  const Shard shard = read_shard(collectives, rows, total_rows);
  const auto [a_host, b_host, x0_host] = read_weights(a_rows, b, x0, rows, m, "point of x_rows and y");
  // The entry takes both clouds as one array.
  const std::size_t x_size = static_cast<std::size_t>(rows) * d;
  std::vector<double> points(x_size + static_cast<std::size_t>(m) * d);
  std::memcpy(points.data(), x.data(), x_size * sizeof(double));
  std::memcpy(points.data() + x_size, y_host.data(), (points.size() - x_size) * sizeof(double));
  const PointClouds clouds{points.data(), d, point_cost_kind(cost), cost_scale};
  return run_sharded(
      [&](const SolveControl& control, RankCollectives& engine, double* dual) {
        return solve_sinkhorn_points_sharded(clouds, a_host.data(), b_host.data(), rows, total_rows, m, reg, options,
                                             control, engine, x0_host ? x0_host->data() : nullptr, dual);
      },
      rows, m, progress, collectives, shard);
}

}  // namespace

void register_sharded_entries(py::module_& module) {
  // Where the collectives' arrays live: torch.distributed serves "cpu" with
  // gloo and "cuda" with NCCL.
#if defined(QUELM_DEVICE_HOST)
  module.attr("sharded_collectives_device") = "cpu";
#else
  module.attr("sharded_collectives_device") = "cuda";
#endif
  module.def("solve_sinkhorn_sharded", solve_sharded,
             "One rank's part of solve_sinkhorn over rows sharded between processes: M_rows (this rank's rows, at "
             "least one), a_rows, all of b; total_rows over every rank; collectives an object with rank, ranks, "
             "all_reduce_sum(view) and all_gather(local, gathered) on device views. Options as solve_sinkhorn's. "
             "Returns its dict with plan None and dual this rank's alpha, then beta.",
             "M_rows"_a, "a_rows"_a, "b"_a, "reg"_a, py::kw_only(), "total_rows"_a, "collectives"_a,
             "x0"_a = py::none(), "progress"_a = py::none());
  module.def("solve_sinkhorn_points_sharded", solve_points_sharded,
             "solve_sinkhorn_sharded on the costs of this rank's points x_rows and all of y, as "
             "solve_sinkhorn_points computes them.",
             "x_rows"_a, "a_rows"_a, "b"_a, "reg"_a, py::kw_only(), "y"_a, "total_rows"_a, "collectives"_a,
             "cost"_a = "sqeuclidean", "cost_scale"_a = 1.0, "x0"_a = py::none(), "progress"_a = py::none());
}

}  // namespace quelm
