// The problem sizes the solvers take, checked in one place for every entry,
// with one message per limit. Plain C++.
//
// Every index formed from a product of sizes (i * m + j, the plan entries'
// positions, the Hessian keys r Hsize + c) is 64-bit, so the bounds that
// remain are n and m as 32-bit ints, the 32-bit CSR indices of the sparse
// Cholesky solver, and device memory (device_memory_budget.h).
#pragma once

#include <cstdint>
#include <string>

namespace quelm {

// Stored entries at most of a CSR matrix handed to the sparse Cholesky
// solver: its row pointers and column indices are 32-bit.
inline constexpr std::int64_t kMaxStoredHessianEntries = (std::int64_t{1} << 31) - 1;

// Empty when an n x m problem has entries and n + m fits a 32-bit int, else
// the reason, naming the shape. Every solve entry checks its size here
// before its first device call, so this is also where a forked child that
// cannot use the device is refused: it throws std::runtime_error then
// (forked_process_guard.h). The same for both solvers: SPLR's kept Hessian
// holds at least its n + m - 1 diagonal entries, which this keeps within
// kMaxStoredHessianEntries.
std::string problem_size_violation(std::int64_t n, std::int64_t m);

// Empty when a kept Hessian of `nnz` stored entries fits the solver's 32-bit
// CSR indices, else the reason.
std::string stored_hessian_violation(std::int64_t nnz);

// Off-diagonal entries an SPLR pattern of an n x m problem can keep: all
// n (m - 1) plan entries, as far as the 32-bit CSR indices allow beside the
// diagonal. Requires problem_size_violation(n, m) to be empty.
std::int64_t max_kept_offdiagonal(std::int64_t n, std::int64_t m);

}  // namespace quelm
