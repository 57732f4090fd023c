// A cost matrix the caller holds in device memory, as the user entries take
// it: the rows and columns of positive weight (zero-weight lines carry no
// mass and their log-weights would be -inf), row-major in float64, and what
// one pass over them found (cost_inspection.h). A matrix with every line
// kept is used in place; otherwise one kernel gathers the kept lines on the
// device, so that nothing of size n x m crosses the bus or is computed by
// the host.
//
// Plain C++: the front-end includes it in both device builds.
#pragma once

#include <cstdint>
#include <vector>

#include "api/cost_inspection.h"
#include "device/device_buffer.h"
#include "device/device_runtime.h"

namespace quelm {

class KeptDeviceCosts {
 public:
  // M: n x m row-major float64 device memory, read on `stream` until this
  // object dies. kept_rows, kept_columns: ascending indices of the kept
  // lines, at least one of each. Inspects the kept costs (waits for `stream`).
  KeptDeviceCosts(const double* M, int n, int m, std::vector<int> kept_rows, std::vector<int> kept_columns,
                  cudaStream_t stream);

  int n() const { return n_; }
  int m() const { return m_; }
  const double* costs() const { return costs_; }
  int kept_n() const { return static_cast<int>(kept_rows_.size()); }
  int kept_m() const { return static_cast<int>(kept_columns_.size()); }
  bool keeps_every_line() const { return kept_n() == n_ && kept_m() == m_; }
  cudaStream_t stream() const { return stream_; }
  const CostInspection& inspection() const { return inspection_; }

  // Where the first NaN or -inf is, as (row, column) of the caller's M.
  std::pair<std::int64_t, std::int64_t> caller_position(std::int64_t kept_index) const;
  // A kept row and column (caller's indices) with no finite cost towards the
  // other side's kept lines, -1 where there is none. A pass over the kept
  // costs, needed only when they forbid pairs.
  StrandedLines stranded_lines() const;

  // The caller's n x m plan (device memory) from the plan of the kept lines:
  // every entry times `scale`, zeros on the left-out lines. One pass.
  void place_plan(const double* kept_plan, double scale, double* plan) const;

 private:
  int n_;
  int m_;
  std::vector<int> kept_rows_;
  std::vector<int> kept_columns_;
  cudaStream_t stream_;
  DeviceBuffer<double> gathered_;
  const double* costs_;
  CostInspection inspection_;
};

}  // namespace quelm
