// What one pass over a cost matrix in device memory finds: the entries no
// solve can take (NaN, -inf), whether any pair is forbidden (+inf), and the
// spread of the finite costs. Device inputs are validated here, on the
// device, instead of by a pass of the caller's over n x m values; SPLR
// measures its cost unit with the same pass, so that a solve of device data
// that SPLR runs validates M at no extra pass.
//
// Plain C++: the user entries include it in both device builds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "device/device_runtime.h"

namespace quelm {

struct CostInspection {
  // Row-major index of the first NaN or -inf, and that entry; none when M
  // holds neither.
  std::optional<std::int64_t> first_invalid;
  double invalid_value = 0.0;
  bool forbids_pairs = false;  // some entry is +inf
  // Least and largest finite entry; +inf and -inf when there is none.
  double finite_min = HUGE_VAL;
  double finite_max = -HUGE_VAL;

  // max - min over the finite entries: the unit of the costs, which scaling
  // M multiplies and adding a constant to M leaves alone. 0 when there are
  // fewer than two distinct finite costs.
  double spread() const { return finite_max > finite_min ? finite_max - finite_min : 0.0; }
};

// One pass over the n x m row-major M in device memory (n m >= 1). Waits for
// `stream`.
CostInspection inspect_costs(const double* M, int n, int m, cudaStream_t stream);

// The same over `count` >= 1 consecutive entries, such as a stack of
// matrices, whose first invalid index is then counted from the first.
CostInspection inspect_entries(const double* M, std::size_t count, cudaStream_t stream);

// A row and a column of M with no finite entry, -1 where every one has one:
// no plan can carry weight from or to them. A second pass, for matrices
// that forbid pairs. Waits for `stream`.
struct StrandedLines {
  std::int64_t row = -1;
  std::int64_t column = -1;
};
// For `batch` n x m matrices one after another in M, each one's, in one pass.
// a (batch x n) and b (batch x m) are the problems' weights in device memory,
// or null when every weight is positive: a line of zero weight is never
// stranded, and a cost towards one reaches nothing.
std::vector<StrandedLines> find_stranded_lines(const double* M, int batch, int n, int m, const double* a,
                                               const double* b, cudaStream_t stream);

}  // namespace quelm
