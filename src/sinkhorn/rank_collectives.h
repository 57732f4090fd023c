// The collectives of a solve whose rows are sharded over processes, one
// rank each. Quelm has no transport of its own: the Python layer serves
// them with torch.distributed (NCCL on GPUs, gloo on CPUs).
//
// Plain C++.
#pragma once

#include <cstddef>

namespace quelm {

// Every rank calls each collective in the same order with the same count.
// They take device memory (in the host build, the host layer's), and are
// called with the solver's stream drained; they return with their result
// in place, the same bits on every rank.
class RankCollectives {
 public:
  virtual ~RankCollectives() = default;

  virtual int rank() const = 0;
  virtual int ranks() const = 0;
  // data[k] = the sum over ranks of data[k], for k < count.
  virtual void all_reduce_sum(double* data, std::size_t count) = 0;
  // gathered[r * count + k] = rank r's local[k].
  virtual void all_gather(const double* local, double* gathered, std::size_t count) = 0;
};

}  // namespace quelm
