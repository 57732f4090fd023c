// The problem sizes the kernels' 32-bit index arithmetic can take, checked
// in one place for every entry, with one message per limit. Plain C++.
#pragma once

#include <cstdint>
#include <string>

namespace quelm {

// Largest Hsize = n + m - 1 of the SPLR solver: its flat Hessian indices go
// up to Hsize^2 - 1, and 46340^2 < 2^31 <= 46341^2.
inline constexpr std::int64_t kMaxHessianSize = 46340;

// Empty when an n x m cost matrix has entries and fits 32-bit indices (n m
// and n + m below 2^31), else the reason, naming the shape. Every solve entry
// checks its size here before its first device call, so this is also where a
// forked child that cannot use the device is refused: it throws
// std::runtime_error then (forked_process_guard.h).
std::string problem_size_violation(std::int64_t n, std::int64_t m);

// As problem_size_violation, and the SPLR solver's Hessian limit n + m - 1
// <= kMaxHessianSize.
std::string splr_problem_size_violation(std::int64_t n, std::int64_t m);

}  // namespace quelm
