// What accelerated Sinkhorn decides on the host for one problem between its
// waits: how many sweeps to queue next, the momentum factor they use, and,
// from their measures, whether the run goes on. One problem's solve
// (sinkhorn_accelerated.h) keeps one; a batch (sinkhorn_batch.h) one per
// problem, so that each problem of a batch sweeps as it would alone.
//
// Plain C++.
#pragma once

#include <array>
#include <cmath>

#include "api/solve_control.h"
#include "sinkhorn/measure_batches.h"
#include "sinkhorn/relaxation_factor.h"
#include "sinkhorn/sinkhorn_accelerated.h"
#include "sinkhorn/sinkhorn_acceleration_kernels.h"

namespace quelm {

// The measures of a batch's sweeps, read after its wait, up to the first
// sweep that left the finite domain.
struct BatchMeasures {
  int batch = 0;
  int finite_sweeps = 0;  // the leading sweeps whose measure is finite
  std::array<IterateMeasure, kMaxBatch> sweeps{};

  bool left_finite_domain() const { return finite_sweeps < batch; }
  const IterateMeasure& last() const { return sweeps[batch - 1]; }
};

// The measures of a batch of `batch` sweeps, sweep j's from measure_of(j),
// up to the first that left the finite domain.
template <class MeasureOf>
BatchMeasures batch_measures(int batch, MeasureOf measure_of) {
  BatchMeasures measures;
  measures.batch = batch;
  for (; measures.finite_sweeps < batch; ++measures.finite_sweeps) {
    const IterateMeasure measure = measure_of(measures.finite_sweeps);
    if (!std::isfinite(measure.marginal_error) || !std::isfinite(measure.objective)) break;
    measures.sweeps[measures.finite_sweeps] = measure;
  }
  return measures;
}

// The same from the mapped partials of each sweep, at host_partials(j),
// once the stream has drained.
template <class HostPartials>
BatchMeasures read_batch_measures(int batch, HostPartials host_partials, double reg, int n, int m) {
  return batch_measures(batch, [&](int j) { return iterate_measure_total(host_partials(j), reg, n, m); });
}

class SweepSchedule {
 public:
  explicit SweepSchedule(const SinkhornSolveOptions& options) : options_(options), batches_(options.tol) {}

  // Until a batch converges or leaves the finite domain, the caller's hook
  // ends the run, or max_iter sweeps are done.
  bool sweeping() const { return !ended_ && done_ < options_.max_iter; }

  // The momentum factor of the next batch's sweeps.
  double relaxation() const { return relaxation_.value(); }

  int next_batch_size() const {
    int limit = std::min(kMaxBatch, options_.max_iter - done_);
    if (options_.sweeps_to_keep) limit = std::min(limit, hook_allows_);
    // The momentum's first factor is worth having at once; later ones only
    // refine it and may wait for the end of a batch.
    if (options_.acceleration == SinkhornAcceleration::momentum && !(relaxation_.value() > 1.0)) {
      limit = std::min(limit, relaxation_.observations_before_change());
    }
    return options_.acceleration == SinkhornAcceleration::anderson ? 1 : batches_.next(limit);
  }

  // Tells `report` (the caller's progress hook) and the batch sizing every
  // finite sweep's error, in order; the sweeps hook and the momentum too,
  // except for a last sweep that ends the run by tol or max_iter.
  template <class Report>
  void observe(const BatchMeasures& measures, const std::array<double, kMaxBatch>& omega_used, Report report) {
    for (int j = 0; j < measures.finite_sweeps; ++j) {
      const int sweep = done_ + j + 1;
      const IterateMeasure& measure = measures.sweeps[j];
      report(SolveProgress{sweep, measure.marginal_error, measure.objective});
      batches_.observe(measure.marginal_error);
      const bool last = j + 1 == measures.batch;
      if (last && (measure.marginal_error < options_.tol || sweep == options_.max_iter)) break;
      if (options_.sweeps_to_keep) {
        hook_allows_ = options_.sweeps_to_keep(sweep, measure.marginal_error, omega_used[j]);
        if (hook_allows_ <= 0) ended_ = true;
      }
      if (options_.acceleration == SinkhornAcceleration::momentum) relaxation_.observe(measure.marginal_error);
    }
  }

  // A sweep of the batch left the finite domain: the run ends on the
  // iterate the batch started from.
  void leave_finite_domain(const BatchMeasures& measures) {
    outcome_.niter = done_ + measures.finite_sweeps + 1;
    outcome_.finite = false;
    ended_ = true;
  }

  // Every sweep of the batch stayed finite: its last iterate is the result
  // so far; the run ends here if it converged.
  void accept(const BatchMeasures& measures) {
    done_ += measures.batch;
    outcome_.niter = done_;
    measured_ = true;
    outcome_.marginal_error = measures.last().marginal_error;
    outcome_.converged = outcome_.marginal_error < options_.tol;
    if (outcome_.converged) ended_ = true;
  }

  // Whether the returned iterate has a measure from a sweep.
  bool measured() const { return measured_; }

  SolveOutcome& outcome() { return outcome_; }
  const SolveOutcome& outcome() const { return outcome_; }

 private:
  const SinkhornSolveOptions& options_;
  RelaxationFactor relaxation_;
  MeasureBatches batches_;
  int done_ = 0;
  int hook_allows_ = 1;  // sweeps the caller's hook lets run before it is asked again
  // A batch converged or left the finite domain, or the caller's hook ended
  // the run.
  bool ended_ = false;
  bool measured_ = false;
  SolveOutcome outcome_;
};

}  // namespace quelm
