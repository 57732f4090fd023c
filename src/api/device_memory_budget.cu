#include "api/device_memory_budget.h"

#include <cstdio>
#include <stdexcept>

#include "device/device_check.h"
#include "device/device_runtime.h"

namespace quelm {

namespace {

// Doubles per row and column beyond the n x m arrays: the potentials and
// their previous values, log weights, weights, the acceleration's history
// (an Anderson memory of up to 10 iterates and residuals) and the chunk
// partials of the column half-step.
constexpr std::size_t kSinkhornLineDoubles = 40;
// The SPLR solver's vectors of n + m entries: iterate, previous iterate,
// gradients, right-hand sides and solutions (two columns each), the
// candidate's iterate and sums, weights and log weights.
constexpr std::size_t kSplrLineDoubles = 24;
// Bytes of one stored entry of a kept Hessian: value, 64-bit key and 32-bit
// column index.
constexpr std::size_t kKeptEntryBytes = 8 + 8 + 4;
// The factor's entries per entry of the kept Hessian, and bytes of each
// (value and row index). Fill depends on the pattern; on the bipartite
// patterns of SPLR a few times the kept entries is typical.
constexpr std::size_t kFactorFill = 4;
constexpr std::size_t kFactorEntryBytes = 8 + 4;

std::size_t entries(std::int64_t n, std::int64_t m) {
  return static_cast<std::size_t>(n) * static_cast<std::size_t>(m);
}

std::string bytes_text(std::size_t bytes) {
  char gib[32];
  std::snprintf(gib, sizeof gib, "%.2f", static_cast<double>(bytes) / static_cast<double>(std::size_t{1} << 30));
  return std::to_string(bytes) + " bytes (" + gib + " GiB)";
}

}  // namespace

std::size_t sinkhorn_device_bytes(std::int64_t n, std::int64_t m, bool copies_costs, bool writes_plan) {
  const std::size_t plane = entries(n, m) * sizeof(double);
  const std::size_t lines = static_cast<std::size_t>(n + m) * kSinkhornLineDoubles * sizeof(double);
  return (copies_costs ? plane : 0) + (writes_plan ? plane : 0) + lines;
}

std::size_t splr_device_bytes(std::int64_t n, std::int64_t m, std::size_t K_max, bool copies_costs) {
  const std::size_t duals = static_cast<std::size_t>(n + m);
  const std::size_t stored = entries(n, m - 1);
  const std::size_t kept = K_max + duals - 1;
  return (copies_costs ? entries(n, m) * sizeof(double) : 0) + stored * (sizeof(double) + sizeof(std::int64_t)) +
         2 * kept * kKeptEntryBytes + kFactorFill * kept * kFactorEntryBytes +
         duals * (kSplrLineDoubles * sizeof(double) + 2 * sizeof(int));
}

std::string device_memory_violation(std::size_t bytes) {
  std::size_t free_bytes = 0;
  std::size_t total_bytes = 0;
  CUDA_CHECK(cudaMemGetInfo(&free_bytes, &total_bytes));
  if (bytes > free_bytes) {
    // Earlier solves free their buffers in stream order into the device's
    // default pool, which hands them back only at a synchronisation: wait
    // for that once, where the device looks too full, rather than refuse a
    // problem that fits.
    CUDA_CHECK(cudaDeviceSynchronize());
    CUDA_CHECK(cudaMemGetInfo(&free_bytes, &total_bytes));
  }
  if (bytes <= free_bytes) return {};
  return "Not enough device memory: this solve needs about " + bytes_text(bytes) + ", the device has " +
         bytes_text(free_bytes) + " free of " + bytes_text(total_bytes);
}

void check_device_memory(std::size_t bytes) {
  if (const std::string violation = device_memory_violation(bytes); !violation.empty()) {
    throw std::invalid_argument(violation);
  }
}

}  // namespace quelm
