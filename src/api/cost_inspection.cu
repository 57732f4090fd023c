#include "api/cost_inspection.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "device/block_budget.h"
#include "device/block_reduce.h"
#include "device/device_buffer.h"
#include "device/device_check.h"

namespace quelm {

namespace {

constexpr unsigned kThreads = 256;
// Per block: the largest finite cost, the negated least one, the negated
// index of the first invalid entry and whether a +inf was seen, each as a
// maximum so that one reduction serves all four.
constexpr unsigned kFindings = 4;

unsigned blocks_for(std::size_t count) {
  return static_cast<unsigned>(std::min<std::size_t>(block_budget(), (count - 1) / kThreads + 1));
}

}  // namespace

// Outside an anonymous namespace, so that the benchmarks' launch counters
// find it. Indices travel as doubles, exact below 2^53.
__global__ void cost_inspection_kernel(const double* M, std::size_t count, double* findings) {
  __shared__ double slots[kThreads];
  double highest = -HUGE_VAL;
  double negated_lowest = -HUGE_VAL;
  double negated_first_invalid = -HUGE_VAL;
  double forbids = 0.0;
  const std::size_t stride = static_cast<std::size_t>(blockDim.x) * gridDim.x;
  for (std::size_t k = static_cast<std::size_t>(blockIdx.x) * blockDim.x + threadIdx.x; k < count; k += stride) {
    const double c = M[k];
    if (std::isfinite(c)) {
      highest = fmax(highest, c);
      negated_lowest = fmax(negated_lowest, -c);
    } else if (c == HUGE_VAL) {
      forbids = 1.0;
    } else if (negated_first_invalid == -HUGE_VAL) {
      // A thread's indices only grow: its first is its least.
      negated_first_invalid = -static_cast<double>(k);
    }
  }
  const device::MaxIgnoringNaN max;
  highest = device::block_tree_reduce(highest, slots, max);
  negated_lowest = device::block_tree_reduce(negated_lowest, slots, max);
  negated_first_invalid = device::block_tree_reduce(negated_first_invalid, slots, max);
  forbids = device::block_tree_reduce(forbids, slots, max);
  if (threadIdx.x == 0) {
    double* block = findings + static_cast<std::size_t>(kFindings) * blockIdx.x;
    block[0] = highest;
    block[1] = negated_lowest;
    block[2] = negated_first_invalid;
    block[3] = forbids;
  }
}

// Marks the rows and columns that hold a finite entry, of every matrix of
// a stack: its rows are the stack's rows in order, its columns are counted
// m per matrix.
// An entry reaches the lines of the other side only where that side's
// weight is positive (null weights: all are).
__global__ void finite_lines_kernel(const double* M, std::size_t count, int n, int m, const double* a, const double* b,
                                    int* row_finite, int* column_finite) {
  const std::size_t stride = static_cast<std::size_t>(blockDim.x) * gridDim.x;
  for (std::size_t k = static_cast<std::size_t>(blockIdx.x) * blockDim.x + threadIdx.x; k < count; k += stride) {
    if (!std::isfinite(M[k])) continue;
    const std::size_t i = k / static_cast<std::size_t>(m);
    const std::size_t problem = i / static_cast<std::size_t>(n);
    const std::size_t j = problem * static_cast<std::size_t>(m) + (k - i * static_cast<std::size_t>(m));
    // Most finite entries find their lines marked already: read first.
    if (row_finite[i] == 0 && (b == nullptr || b[j] > 0.0)) atomicMax(row_finite + i, 1);
    if (column_finite[j] == 0 && (a == nullptr || a[i] > 0.0)) atomicMax(column_finite + j, 1);
  }
}

// A line of zero weight carries nothing, so it is never stranded: marked
// from the start. The marks of the rows, then those of the columns.
__global__ void weightless_lines_kernel(const double* a, std::size_t rows, const double* b, std::size_t columns,
                                        int* marks) {
  const std::size_t stride = static_cast<std::size_t>(blockDim.x) * gridDim.x;
  for (std::size_t k = static_cast<std::size_t>(blockIdx.x) * blockDim.x + threadIdx.x; k < rows + columns;
       k += stride) {
    const double* weights = k < rows ? a : b;
    marks[k] = weights != nullptr && weights[k < rows ? k : k - rows] == 0.0 ? 1 : 0;
  }
}

CostInspection inspect_costs(const double* M, int n, int m, cudaStream_t stream) {
  return inspect_entries(M, static_cast<std::size_t>(n) * static_cast<std::size_t>(m), stream);
}

CostInspection inspect_entries(const double* M, std::size_t count, cudaStream_t stream) {
  const unsigned blocks = blocks_for(count);
  DeviceBuffer<double> findings(static_cast<std::size_t>(kFindings) * blocks, stream);
  launch(cost_inspection_kernel, dim3(blocks), dim3(kThreads), 0, stream, M, count, findings.data());
  CUDA_CHECK_LAUNCH();
  std::vector<double> host(findings.size());
  CUDA_CHECK(
      cudaMemcpyAsync(host.data(), findings.data(), host.size() * sizeof(double), cudaMemcpyDeviceToHost, stream));
  CUDA_CHECK(cudaStreamSynchronize(stream));
  CostInspection inspection;
  double negated_first_invalid = -HUGE_VAL;
  for (unsigned block = 0; block < blocks; ++block) {
    const double* found = host.data() + static_cast<std::size_t>(kFindings) * block;
    inspection.finite_max = std::max(inspection.finite_max, found[0]);
    inspection.finite_min = std::min(inspection.finite_min, -found[1]);
    negated_first_invalid = std::max(negated_first_invalid, found[2]);
    inspection.forbids_pairs = inspection.forbids_pairs || found[3] > 0.0;
  }
  if (negated_first_invalid != -HUGE_VAL) {
    const auto index = static_cast<std::int64_t>(-negated_first_invalid);
    inspection.first_invalid = index;
    CUDA_CHECK(cudaMemcpyAsync(&inspection.invalid_value, M + index, sizeof(double), cudaMemcpyDeviceToHost, stream));
    CUDA_CHECK(cudaStreamSynchronize(stream));
  }
  return inspection;
}

std::vector<StrandedLines> find_stranded_lines(const double* M, int batch, int n, int m, const double* a,
                                               const double* b, cudaStream_t stream) {
  const std::size_t rows = static_cast<std::size_t>(batch) * static_cast<std::size_t>(n);
  const std::size_t columns = static_cast<std::size_t>(batch) * static_cast<std::size_t>(m);
  const std::size_t count = rows * static_cast<std::size_t>(m);
  DeviceBuffer<int> finite(rows + columns, stream);
  launch(weightless_lines_kernel, dim3(blocks_for(rows + columns)), dim3(kThreads), 0, stream, a, rows, b, columns,
         finite.data());
  CUDA_CHECK_LAUNCH();
  launch(finite_lines_kernel, dim3(blocks_for(count)), dim3(kThreads), 0, stream, M, count, n, m, a, b, finite.data(),
         finite.data() + rows);
  CUDA_CHECK_LAUNCH();
  std::vector<int> host(finite.size());
  CUDA_CHECK(cudaMemcpyAsync(host.data(), finite.data(), host.size() * sizeof(int), cudaMemcpyDeviceToHost, stream));
  CUDA_CHECK(cudaStreamSynchronize(stream));
  // The first line of each kind in each matrix with no mark, -1 for none.
  const auto first_unmarked = [](std::vector<int>::const_iterator begin, int length) -> std::int64_t {
    const auto found = std::find(begin, begin + length, 0);
    return found == begin + length ? -1 : found - begin;
  };
  std::vector<StrandedLines> stranded(static_cast<std::size_t>(batch));
  for (std::size_t p = 0; p < stranded.size(); ++p) {
    stranded[p].row = first_unmarked(host.cbegin() + static_cast<std::ptrdiff_t>(p * n), n);
    stranded[p].column = first_unmarked(host.cbegin() + static_cast<std::ptrdiff_t>(rows + p * m), m);
  }
  return stranded;
}

}  // namespace quelm
