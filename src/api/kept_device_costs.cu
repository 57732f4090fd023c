#include "api/kept_device_costs.h"

#include <algorithm>
#include <utility>

#include "device/block_budget.h"
#include "device/device_check.h"

namespace quelm {

namespace {

constexpr unsigned kThreads = 256;

unsigned blocks_for(std::size_t count) {
  return static_cast<unsigned>(std::min<std::size_t>(block_budget(), (count - 1) / kThreads + 1));
}

// The kept lines' costs, row-major: out[r * kept_m + c] = M[rows[r] * m + columns[c]].
__global__ void gather_kept_costs_kernel(const double* M, int m, const int* rows, const int* columns, int kept_n,
                                         int kept_m, double* out) {
  const std::size_t count = static_cast<std::size_t>(kept_n) * static_cast<std::size_t>(kept_m);
  const std::size_t stride = static_cast<std::size_t>(blockDim.x) * gridDim.x;
  for (std::size_t k = static_cast<std::size_t>(blockIdx.x) * blockDim.x + threadIdx.x; k < count; k += stride) {
    const std::size_t r = k / static_cast<std::size_t>(kept_m);
    const std::size_t c = k - r * static_cast<std::size_t>(kept_m);
    out[k] = M[static_cast<std::size_t>(rows[r]) * static_cast<std::size_t>(m) + static_cast<std::size_t>(columns[c])];
  }
}

// plan[i * m + j] = scale * kept_plan[row_slot[i] * kept_m + column_slot[j]],
// 0 where a slot is -1 (a left-out line).
__global__ void place_plan_kernel(const double* kept_plan, const int* row_slot, const int* column_slot, int n, int m,
                                  int kept_m, double scale, double* plan) {
  const std::size_t count = static_cast<std::size_t>(n) * static_cast<std::size_t>(m);
  const std::size_t stride = static_cast<std::size_t>(blockDim.x) * gridDim.x;
  for (std::size_t k = static_cast<std::size_t>(blockIdx.x) * blockDim.x + threadIdx.x; k < count; k += stride) {
    const std::size_t i = k / static_cast<std::size_t>(m);
    const std::size_t j = k - i * static_cast<std::size_t>(m);
    const int r = row_slot[i];
    const int c = column_slot[j];
    plan[k] = r < 0 || c < 0 ? 0.0
                             : scale * kept_plan[static_cast<std::size_t>(r) * static_cast<std::size_t>(kept_m) +
                                                 static_cast<std::size_t>(c)];
  }
}

DeviceBuffer<int> uploaded(const std::vector<int>& values, cudaStream_t stream) {
  DeviceBuffer<int> buffer(values.size(), stream);
  CUDA_CHECK(
      cudaMemcpyAsync(buffer.data(), values.data(), values.size() * sizeof(int), cudaMemcpyHostToDevice, stream));
  // The host vector may die before the copy runs.
  CUDA_CHECK(cudaStreamSynchronize(stream));
  return buffer;
}

// slot[index] = position of index among the kept, -1 for a left-out one.
std::vector<int> slots(const std::vector<int>& kept, int count) {
  std::vector<int> slot(static_cast<std::size_t>(count), -1);
  for (std::size_t k = 0; k < kept.size(); ++k) slot[static_cast<std::size_t>(kept[k])] = static_cast<int>(k);
  return slot;
}

}  // namespace

KeptDeviceCosts::KeptDeviceCosts(const double* M, int n, int m, std::vector<int> kept_rows,
                                 std::vector<int> kept_columns, cudaStream_t stream)
    : n_(n),
      m_(m),
      kept_rows_(std::move(kept_rows)),
      kept_columns_(std::move(kept_columns)),
      stream_(stream),
      costs_(M) {
  if (!keeps_every_line()) {
    const DeviceBuffer<int> rows = uploaded(kept_rows_, stream);
    const DeviceBuffer<int> columns = uploaded(kept_columns_, stream);
    gathered_ = DeviceBuffer<double>(static_cast<std::size_t>(kept_n()) * static_cast<std::size_t>(kept_m()), stream);
    launch(gather_kept_costs_kernel, dim3(blocks_for(gathered_.size())), dim3(kThreads), 0, stream, M, m, rows.data(),
           columns.data(), kept_n(), kept_m(), gathered_.data());
    CUDA_CHECK_LAUNCH();
    costs_ = gathered_.data();
  }
  inspection_ = inspect_costs(costs_, kept_n(), kept_m(), stream);
}

std::pair<std::int64_t, std::int64_t> KeptDeviceCosts::caller_position(std::int64_t kept_index) const {
  const std::int64_t r = kept_index / kept_m();
  const std::int64_t c = kept_index - r * kept_m();
  return {kept_rows_[static_cast<std::size_t>(r)], kept_columns_[static_cast<std::size_t>(c)]};
}

StrandedLines KeptDeviceCosts::stranded_lines() const {
  StrandedLines kept = find_stranded_lines(costs_, 1, kept_n(), kept_m(), nullptr, nullptr, stream_).front();
  if (kept.row >= 0) kept.row = kept_rows_[static_cast<std::size_t>(kept.row)];
  if (kept.column >= 0) kept.column = kept_columns_[static_cast<std::size_t>(kept.column)];
  return kept;
}

void KeptDeviceCosts::place_plan(const double* kept_plan, double scale, double* plan) const {
  const DeviceBuffer<int> row_slot = uploaded(slots(kept_rows_, n_), stream_);
  const DeviceBuffer<int> column_slot = uploaded(slots(kept_columns_, m_), stream_);
  launch(place_plan_kernel, dim3(blocks_for(static_cast<std::size_t>(n_) * static_cast<std::size_t>(m_))),
         dim3(kThreads), 0, stream_, kept_plan, row_slot.data(), column_slot.data(), n_, m_, kept_m(), scale, plan);
  CUDA_CHECK_LAUNCH();
}

}  // namespace quelm
