// The SPLR solver: a quasi-Newton method on the dual of entropic optimal
// transport. Each iteration solves a Newton-type system whose matrix is a
// sparsified, diagonally shifted Hessian (optionally with a rank-two BFGS
// correction), searches along the direction with a strong-Wolfe line search,
// and every few iterations lets a Sinkhorn candidate, computed on a second host
// thread and stream, replace the iterate when it is better.
//
// The entry point cuda_sinkhorn_splr is declared in solvers.h; it and the
// user entry solve_splr (splr_solve.h) run the same driver loop,
// run_splr_driver below, and differ only in the policies they hand it.
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <limits>
#include <string>
#include <thread>

#include "device/device_buffer.h"
#include "device/device_event.h"
#include "device/device_scratch.h"
#include "device/device_stream.h"
#include "linsolve.h"
#include "splr/splr_step_measures.h"

namespace quelm {

// ---------------------------------------------------------------------------
// Solver state
// ---------------------------------------------------------------------------

// Everything one solve needs on the device, created once per call of
// cuda_sinkhorn_splr and destroyed when it returns (also through an
// exception). The driver reads and writes the fields directly. Device arrays
// are owned by the *_mem members; the plain pointers with the names the
// driver uses point into them (views never own).
class SPLRSolver {
 public:
  // `M`, `a`, `b` are device pointers when inputs_on_device, host pointers
  // otherwise (then the cost matrix is copied once). Weights are not checked:
  // log of a zero weight is -infinity. `driver_stream` is where the driver
  // works and where the working memory is allocated and freed (it must
  // outlive the solver); the constructor's device work is queued there.
  SPLRSolver(const double* M, const double* a, const double* b, double reg, int n, int m, std::size_t K_max,
             bool inputs_on_device, cudaStream_t driver_stream);
  // Stops and joins a candidate that may still run (an exception can leave
  // the driver in the middle of an iteration), then releases everything.
  ~SPLRSolver();
  SPLRSolver(const SPLRSolver&) = delete;
  SPLRSolver& operator=(const SPLRSolver&) = delete;

  // The search direction of one iteration into `direc`: -reg A^-1 grad, or
  // with `low_rank` minus the BFGS update by (s, y) of the inverse model
  // reg A^-1 applied to grad. `analyze` runs the Cholesky reordering and
  // symbolic factorisation (a new pattern); after the reordering a candidate
  // in signal mode is stopped and joined. Ordered on the driver's stream as
  // if issued there: the Cholesky solver's stream starts after the driver's
  // work so far, and the driver's later work waits for `direc`. The host
  // does not wait.
  void compute_search_direc(std::size_t nnz, double ys, bool low_rank, bool analyze, int verbose);

  // Bodies of the candidate thread: sweeps until stop_flag is set (at most
  // 1000), or `iterations` sweeps (at most 1000); then the candidate is normalised
  // and evaluated into x_bcd, grad_bcd, objfn_bcd, gnorm_bcd.
  void sinkhorn_loop_signal();
  void sinkhorn_loop_fixed(int iterations);

  // Starts a candidate from the current beta: signal mode for a negative
  // count, fixed mode otherwise (the count must not be 0).
  void start_sinkhorn_candidate(int candidate_sinkhorn_iter);
  // Joins the candidate thread if it runs, and rethrows on this thread what
  // the candidate thread threw. The candidate's device work is complete
  // after the join.
  void join_sinkhorn_candidate();

  // The driver's stream, borrowed.
  cudaStream_t stream;
  int n;
  int m;
  std::size_t nm;
  std::size_t Te;
  std::size_t Hsize;
  std::size_t K_max;
  double reg;

  SparseCholeskySolver cholesky;

  // Owners, in the order of allocation.
  DeviceBuffer<double> M_mem;  // empty when the caller's device matrix is used
  DeviceBuffer<double> ab_mem, log_ab_mem, x_mem, x_prev_mem, x_bcd_mem, grad_bcd_mem, grad_prev_mem,
      rhs_mem, sol_mem, s_mem, val_mem;
  DeviceBuffer<int> Hflatind_mem, colind_mem, rowptr_mem;
  DeviceBuffer<double> Tdata_mem;
  DeviceBuffer<int> Tflatind_mem;
  // The driver's evaluations, line-search trials and dot product, one at a
  // time.
  MappedHostBuffer<double> partials_mem;
  // The step measures' partials: a trial queues them behind its own
  // partials, and one wait serves both.
  MappedHostBuffer<double> measures_partials_mem;
  // The rank-two correction's reductions stay on the device (kLowRankScratch).
  DeviceBuffer<double> low_rank_scratch_mem;
  // Scratch of the candidate's evaluation (row and column sums, reduction
  // partials), so that it never shares an area with the driver while both
  // threads run.
  DeviceBuffer<double> Tsums_bcd_mem;
  MappedHostBuffer<double> partials_bcd_mem;
  // Scratch of the sparsification's device algorithms, installed for the
  // driver's thread while the driver runs, so that its loop allocates
  // nothing once the sizes repeat.
  DeviceScratch scratch;
  DeviceStream sinkhorn_stream_owner;
  // Orders the solver's streams where one reads what another wrote: the
  // Cholesky stream after the driver's (CSR arrays, right-hand sides), the
  // driver's after the Cholesky stream (direc), and the candidate's stream
  // after the driver's (beta). The candidate hands x_bcd back through a host
  // wait (join_sinkhorn_candidate). At the end the driver's stream, where the
  // working memory is freed, follows both. Recorded by the driver thread only.
  DeviceEvent stream_order;

  const double* M = nullptr;
  double* ab = nullptr;      // a (n), then b (m)
  double* log_ab = nullptr;  // log a, then log b
  double* x = nullptr;       // [alpha; beta]
  double* x_prev = nullptr;
  double* x_bcd = nullptr;  // candidate dual vector
  double* grad_bcd = nullptr;
  double* grad_prev = nullptr;
  double* rhs = nullptr;  // [grad, y], column-major, leading dimension Hsize
  double* sol = nullptr;  // [direc, v]
  double* s = nullptr;
  double* val = nullptr;
  int* Hflatind = nullptr;
  int* colind = nullptr;
  int* rowptr = nullptr;
  double* Tdata = nullptr;  // Trowsums (n), Tcolsums (m), Tvalues (Te)
  int* Tflatind = nullptr;
  double* host_partials = nullptr;  // host address of the mapped partials
  double* host_measures_partials = nullptr;
  double* low_rank_scratch = nullptr;
  double* Tsums_bcd = nullptr;
  double* host_partials_bcd = nullptr;
  cudaStream_t sinkhorn_stream = nullptr;

  // Views.
  double* alpha = nullptr;  // x
  double* beta = nullptr;   // x + n
  double* grad = nullptr;   // rhs
  double* y = nullptr;      // rhs + Hsize
  double* direc = nullptr;  // sol
  double* v = nullptr;      // sol + Hsize

  double objfn_bcd = 0.0;
  double gnorm_bcd = 0.0;

  // Set to false only by the start of a signal-mode candidate, back to true
  // by the search direction after its reordering (or by the destructor).
  std::atomic<bool> stop_flag{true};
  std::thread sinkhorn_thread;
  std::exception_ptr sinkhorn_error;

 private:
  void sinkhorn_sweep();
  void evaluate_candidate();
};

// ---------------------------------------------------------------------------
// Driver loop
// ---------------------------------------------------------------------------

// Values the driver keeps for the whole call.
struct SplrDriverState {
  double objfn = 0.0;
  double gnorm = 0.0;  // norm of the reduced gradient
  double gnorm_init = 0.0;
  double ys = 0.0;
  double yy = 0.0;
  double step = 1.0;
  // Sum of the row weights: with reg it sets the scale of the terms of f,
  // and so of the rounding in differences of f.
  double mass = 0.0;
  // Full L2 marginal error at x, for run policies that measure it (NaN
  // while nothing has).
  double marginal_error = std::numeric_limits<double>::quiet_NaN();
};

// How much of the Hessian is kept. The solver must have been built with
// capacity() as its K_max.
class SplrSparsification {
 public:
  virtual ~SplrSparsification() = default;
  virtual std::size_t capacity() const = 0;
  // Builds a new pattern (reuse_pattern false: Tvalues are stored at the
  // current x) or refreshes the values at the kept one; returns the stored
  // entries of the matrix (diagonal included). `shift` is added to the
  // diagonal.
  virtual std::size_t sparsify(SPLRSolver& solver, const SplrDriverState& state, double shift,
                               bool reuse_pattern) = 0;
  // At the end of an iteration that completes a pattern cycle, before the
  // new pattern is built; `gnorm_start` is the gradient norm the iteration
  // started from.
  virtual void end_cycle(double gnorm_start, const SplrDriverState& state) = 0;
  // Asked when an iteration starts: whether it should end with a new pattern
  // although the cycle is not over (the cycle then starts again).
  virtual bool new_pattern_due(const SplrDriverState& state) = 0;
};

// When the driver stops and what it tells its caller. All calls come from
// the thread that runs the driver.
class SplrRunPolicy {
 public:
  virtual ~SplrRunPolicy() = default;
  // At the top of each iteration, `iter` iterations done: true ends the run.
  virtual bool stop(int iter, SPLRSolver& solver, SplrDriverState& state) = 0;
  // x, grad and the plan sums are settled at a new point, which `measures`
  // describe; state.gnorm is already its reduced gradient norm (from the
  // evaluation) when `gnorm_known`.
  virtual void measure(const SplrStepMeasures& measures, SplrDriverState& state, bool gnorm_known) = 0;
  // Before every line-search trial.
  virtual void before_trial() = 0;
  // After iteration `iter` (1-based) is complete.
  virtual void iteration_done(int iter, const SplrDriverState& state) = 0;
};

struct SplrDriverSettings {
  int max_iter;
  double shift_max;
  int sparsity_pattern_cycle;
  int candidate_sinkhorn_iter;
  int verbose;
  const double* x0;  // may be null
  bool x0_on_device;
};

// The SPLR iteration from x0 (or from beta = 0 with the optimal alpha).
// Returns the iterations run; leaves the final iterate in solver.x with its
// evaluation in solver.Tdata and solver.grad.
int run_splr_driver(SPLRSolver& solver, SplrSparsification& sparsification, SplrRunPolicy& policy,
                    const SplrDriverSettings& settings, SplrDriverState& state);

// The dual vector (n + m) and the plan (n x m) of solver.x into the caller's
// arrays (either may be null), host or device ones.
void write_splr_outputs(SPLRSolver& solver, double* dual, double* P, bool outputs_on_device);

// Full evaluation at solver.x: sums, gradient, objective and gradient norm,
// with store_T the plan entries too.
void evaluate_splr_iterate(SPLRSolver& solver, bool store_T, SplrDriverState& state);

// After x and grad have settled at a new point: the step from x_prev (y, s,
// state.ys, state.yy) and the policy's measures, from one synchronisation.
void measure_splr_step(SPLRSolver& solver, SplrRunPolicy& policy, SplrDriverState& state, bool gnorm_known);
// The same from measures taken already (a line-search trial's).
void adopt_step_measures(const SplrStepMeasures& measures, SplrRunPolicy& policy, SplrDriverState& state,
                         bool gnorm_known);

// The schedule of cuda_sinkhorn_splr: the K largest plan entries with K a
// fraction `density` of the off-diagonal entries, starting at a tenth of
// density_max and adapted at the end of every pattern cycle.
class DensitySchedule final : public SplrSparsification {
 public:
  DensitySchedule(int n, int m, double density_max);
  std::size_t capacity() const override { return K_max_; }
  std::size_t sparsify(SPLRSolver& solver, const SplrDriverState& state, double shift, bool reuse_pattern) override;
  void end_cycle(double gnorm_start, const SplrDriverState& state) override;
  bool new_pattern_due(const SplrDriverState&) override { return false; }

 private:
  double d_;
  double density_;
  std::size_t K_max_;
};

// What the driver cannot take, checked before any device work: empty when n,
// m and the cycle are fine, else the reason (the entries throw it as their
// own kind of error).
std::string splr_problem_violation(int n, int m, int sparsity_pattern_cycle);

}  // namespace quelm
