#include "api/problem_size_limits.h"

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
  if (n + m >= kIndexLimit || n > (kIndexLimit - 1) / m) {
    return "Problem too large: " + shape_of(n, m) + ", n * m and n + m must be below 2^31";
  }
  return {};
}

std::string splr_problem_size_violation(std::int64_t n, std::int64_t m) {
  std::string violation = problem_size_violation(n, m);
  if (violation.empty() && n + m - 1 > kMaxHessianSize) {
    violation = "Problem too large: " + shape_of(n, m) + ", n + m - 1 = " + std::to_string(n + m - 1) +
                " exceeds 46340, the largest Hessian size with 32-bit flat indices";
  }
  return violation;
}

}  // namespace quelm
