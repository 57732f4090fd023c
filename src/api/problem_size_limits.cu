#include "api/problem_size_limits.h"

#include <algorithm>

#include "api/forked_process_guard.h"

namespace quelm {

namespace {

constexpr std::int64_t kIndexLimit = std::int64_t{1} << 31;

std::string shape_of(std::int64_t n, std::int64_t m) {
  return "M is [" + std::to_string(n) + " x " + std::to_string(m) + "]";
}

}  // namespace

std::string problem_size_violation(std::int64_t n, std::int64_t m) {
  check_device_usable_after_fork();
  if (n < 1 || m < 1) return "Empty problem: " + shape_of(n, m) + ", it needs at least one row and one column";
  if (n + m >= kIndexLimit) return "Problem too large: " + shape_of(n, m) + ", n + m must be below 2^31";
  return {};
}

std::string stored_hessian_violation(std::int64_t nnz) {
  if (nnz <= kMaxStoredHessianEntries) return {};
  return "Kept Hessian too large: " + std::to_string(nnz) +
         " stored entries, the sparse Cholesky solver's 32-bit CSR indices take at most 2^31 - 1";
}

std::int64_t max_kept_offdiagonal(std::int64_t n, std::int64_t m) {
  return std::min(n * (m - 1), kMaxStoredHessianEntries - (n + m - 1));
}

}  // namespace quelm
