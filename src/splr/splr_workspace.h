// The SPLR solver's device memory for one problem: every array the phases of
// an iteration read and write, allocated once on the driver's stream and
// freed there, and the sizes they were made for.
//
// The workspace owns the arrays; the named groups below are views into them,
// fixed for the workspace's life, so that a phase says which of them it
// touches (the iterate, the plan at it, the Newton-type system, ...).
#pragma once

#include <cstddef>

#include "device/device_buffer.h"
#include "device/device_runtime.h"
#include "device/device_scratch.h"
#include "sinkhorn_splr_kernel.h"

namespace quelm {

struct SplrSizes {
  int n;
  int m;
  std::size_t nm;     // entries of M and of the plan
  std::size_t Te;     // off-diagonal entries of the Hessian that a pattern can keep: n m - n
  std::size_t duals;  // entries of [alpha; beta]: n + m
  std::size_t Hsize;  // unknowns of the reduced dual (the last beta is 0): n + m - 1
  std::size_t K_max;  // off-diagonal entries a pattern keeps at most
};

struct SplrProblemArrays {
  const double* M;
  double* ab;      // a (n), then b (m)
  double* log_ab;  // log a, then log b
};

// The iterate, the one before it and the step between them.
struct SplrIterateArrays {
  double* x;      // [alpha; beta]
  double* alpha;  // x
  double* beta;   // x + n
  double* x_prev;
  double* grad;  // the first right-hand side of the Newton-type system
  double* grad_prev;
  double* y;  // grad - grad_prev, the second right-hand side
  double* s;  // x - x_prev
};

// The plan at x, as its last evaluation left it.
struct SplrPlanArrays {
  double* Tdata;  // Trowsums (n), Tcolsums (m), Tvalues (Te)
  HessianKey* Tflatind;
};

// The Newton-type system: the kept Hessian in CSR form, the right-hand sides
// and the solutions.
struct SplrNewtonArrays {
  double* val;
  HessianKey* Hflatind;
  int* colind;
  int* rowptr;
  int* rowcounts;  // work space of the CSR conversion
  double* rhs;     // [grad, y], column-major, leading dimension Hsize
  double* sol;     // [direc, v]
  double* direc;   // sol
  double* v;       // sol + Hsize
  // The rank-two correction's reductions stay on the device (kLowRankScratch).
  double* low_rank_scratch;
};

// Host addresses of the driver's mapped reduction partials.
struct SplrDriverPartials {
  // Evaluations, line-search trials and dot products, one at a time.
  double* evaluation;
  // The step measures: a trial queues them behind its own partials, and one
  // wait serves both.
  double* measures;
};

// The Sinkhorn candidate's arrays. Its evaluation has scratch of its own
// (row and column sums, reduction partials), so that it never shares an area
// with the driver while both threads run.
struct SplrCandidateArrays {
  double* x;  // the candidate dual vector
  double* grad;
  double* sums;
  double* host_partials;
};

class SplrWorkspace {
 public:
  // `M`, `a`, `b` are device pointers when inputs_on_device, host pointers
  // otherwise (then the cost matrix is copied once). Weights are not checked:
  // log of a zero weight is -infinity. The copies and the log weights are
  // queued on `stream`, which must outlive the workspace.
  SplrWorkspace(const double* M, const double* a, const double* b, double reg, int n, int m, std::size_t K_max,
                bool inputs_on_device, cudaStream_t stream);
  SplrWorkspace(const SplrWorkspace&) = delete;
  SplrWorkspace& operator=(const SplrWorkspace&) = delete;

  // The driver's stream, borrowed: the arrays are allocated and freed there.
  const cudaStream_t stream;
  const SplrSizes size;
  // Changed between the stages of a reg continuation (reg_continuation.h).
  double reg;

 private:
  // Owners, in the order of allocation (declared before the views that
  // point into them). The mapped blocks go last: the wait for the driver's
  // stream that gives them back then finds the frees of every array queued,
  // so that one wait sees them all run (and anything queued elsewhere that
  // still reads the arrays and is not ordered before the frees faults there,
  // as it could on a GPU).
  MappedHostBuffer<double> partials_mem_;
  MappedHostBuffer<double> measures_partials_mem_;
  // Written on the candidate's stream, released after a wait for the
  // driver's: the solver orders the driver's stream after the candidate's
  // before the workspace goes.
  MappedHostBuffer<double> partials_bcd_mem_;
  DeviceBuffer<double> M_mem_;  // empty when the caller's device matrix is used
  DeviceBuffer<double> ab_mem_, log_ab_mem_, x_mem_, x_prev_mem_, x_bcd_mem_, grad_bcd_mem_, grad_prev_mem_, rhs_mem_,
      sol_mem_, s_mem_, val_mem_;
  DeviceBuffer<HessianKey> Hflatind_mem_;
  DeviceBuffer<int> colind_mem_, rowptr_mem_, rowcounts_mem_;
  DeviceBuffer<double> Tdata_mem_;
  DeviceBuffer<HessianKey> Tflatind_mem_;
  DeviceBuffer<double> low_rank_scratch_mem_;
  DeviceBuffer<double> Tsums_bcd_mem_;

 public:
  const SplrProblemArrays problem;
  const SplrIterateArrays iterate;
  const SplrPlanArrays plan;
  const SplrNewtonArrays newton;
  const SplrDriverPartials partials;
  const SplrCandidateArrays candidate;

  // Scratch of the sparsification's device algorithms, installed for the
  // driver's thread while the driver runs, so that its loop allocates
  // nothing once the sizes repeat.
  DeviceScratch scratch;
};

}  // namespace quelm
