// Where the half-steps and the passes that price a plan get c_ij: read from a
// stored row-major M, or computed from two point clouds where M_ij would have
// been read, so that M is never stored. Both are passed to the kernels by
// value; a kernel walks a line (a row i, or a column j) through the line's
// own view, so that the per-line work (the row's 64-bit base, the line's
// point) is done once and the inner loop only indexes.
//
// Plain C++ with device members: the drivers build them in both device
// builds, the kernels (.cu) read them.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "device/device_runtime.h"

namespace quelm {

// A stored n x m M, row-major. Indices are formed in 64 bits: i * m + j
// passes 2^31 well before M outgrows a device.
struct DenseCosts {
  const double* M = nullptr;
  std::int64_t m = 0;

  struct Row {
    const double* entries;
    __host__ __device__ double operator()(unsigned j) const { return entries[j]; }
  };
  struct Column {
    const double* top;
    std::int64_t m;
    __host__ __device__ double operator()(unsigned i) const { return top[i * m]; }
  };
  __host__ __device__ Row row(unsigned i) const { return Row{M + i * m}; }
  __host__ __device__ Column column(unsigned j) const { return Column{M + j, m}; }
};

enum class PointCost : int {
  sqeuclidean,  // scale |x - y|^2
  euclidean,    // scale |x - y|
};

// c(p, q) of two points of d coordinates. The squares are added with fused
// multiply-adds, which both device builds round alike.
__host__ __device__ inline double point_cost(const double* p, const double* q, int d, PointCost kind, double scale) {
  double squares = 0.0;
  for (int k = 0; k < d; ++k) {
    const double t = p[k] - q[k];
    squares = fma(t, t, squares);
  }
  return scale * (kind == PointCost::euclidean ? sqrt(squares) : squares);
}

// c_ij = c(x_i, y_j) for points x (n x d) and y (m x d), row-major. The cost
// is symmetric, so a column is a row of the clouds swapped.
struct PointCloudCosts {
  const double* x = nullptr;
  const double* y = nullptr;
  int d = 0;
  PointCost kind = PointCost::sqeuclidean;
  double scale = 1.0;

  // The costs of one point towards every point of `others`.
  struct Line {
    const double* point;
    const double* others;
    int d;
    PointCost kind;
    double scale;
    __host__ __device__ double operator()(unsigned k) const {
      return point_cost(point, others + static_cast<std::size_t>(k) * d, d, kind, scale);
    }
    // s with dc(p, q)/dp = s (p - q), from the cost c = c(p, q): 2 scale, or
    // scale / |p - q| = scale^2 / c, taken as 0 where p = q (the
    // subgradient of least norm).
    __host__ __device__ double slope(double c) const {
      if (kind == PointCost::sqeuclidean) return 2.0 * scale;
      return c > 0.0 ? scale * scale / c : 0.0;
    }
  };
  __host__ __device__ Line row(unsigned i) const {
    return Line{x + static_cast<std::size_t>(i) * d, y, d, kind, scale};
  }
  __host__ __device__ Line column(unsigned j) const {
    return Line{y + static_cast<std::size_t>(j) * d, x, d, kind, scale};
  }
  // The costs of y towards x: their rows are this one's columns.
  PointCloudCosts transposed() const { return PointCloudCosts{y, x, d, kind, scale}; }
};

}  // namespace quelm
