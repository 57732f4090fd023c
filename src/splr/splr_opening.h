// The Sinkhorn opening of the SPLR user entry: accelerated Sinkhorn sweeps
// first, kept as long as the cost model says they will reach the tolerance
// for less than a quasi-Newton run would cost, else handed over to SPLR with
// their iterate as its start.
//
// At large reg, or on small problems, Sinkhorn converges in tens of sweeps,
// each a pair of passes over M and a wait; SPLR's iterations pay a
// factorization and a few waits each, and lose there. At small reg Sinkhorn's
// rate approaches 1 and SPLR wins by far. The rate that decides is observed,
// not guessed: from the marginal errors of the sweeps themselves.
//
// Plain C++: decisions on the host from the errors the sweeps report.
#pragma once

#include <limits>
#include <vector>

#include "splr/gpu_cost_model.h"

namespace quelm {

class SinkhornOpening {
 public:
  // Priced for the device of the build (cost_model::kBuildPrices), or for
  // `prices`; SPLR would solve in `splr_stages` runs (a reg continuation's);
  // sweeps and SPLR share `max_iter` iterations.
  SinkhornOpening(int n, int m, double tol, const cost_model::Prices& prices = cost_model::kBuildPrices,
                  int splr_stages = 1, int max_iter = std::numeric_limits<int>::max());

  // After sweep `sweeps` (1-based): its marginal error and the momentum
  // factor it used.
  void record_sweep(int sweeps, double marginal_error, double relaxation);
  // From the sweeps recorded (at least one): 0 to hand over to SPLR, else how many more
  // sweeps to run before the next error is judged.
  int sweeps_to_keep() const;

  // Modelled seconds of the sweeps from `marginal_error` down to tol at the
  // rate the sweeps recorded last showed (negative below tol); infinite
  // where they showed none (too few sweeps, or no contraction).
  double sweeps_forecast(double marginal_error) const;
  // Sweeps left from `marginal_error` to tol at the recorded rate, as the
  // forecast stretches them; infinite where there is no rate.
  double sweeps_left(double marginal_error) const;
  // Modelled seconds of one SPLR iteration; of one SPLR run, whose
  // iterations are what SPLR is promised when it takes over; and of the
  // runs of its stages, which the forecast weighs the sweeps against.
  double splr_iteration_seconds() const;
  double splr_run_seconds() const;
  double splr_seconds() const;
  static double promised_splr_iterations();
  double tol() const { return tol_; }

 private:
  // Recorded sweeps the rate is read over.
  int rate_window() const;
  // Modelled seconds of one sweep.
  double sweep_seconds() const;

  int n_;
  int m_;
  double tol_;
  cost_model::Prices prices_;
  int splr_stages_;
  int max_iter_;
  std::vector<double> errors_;
  bool relaxed() const { return relaxation_ > 1.0; }

  int sweeps_ = 0;           // the last sweep recorded
  double relaxation_ = 1.0;  // its momentum factor
  int relaxed_from_ = -1;    // the first sweep of that factor
  int relaxed_peak_ = -1;    // the sweep of that factor's largest error so far
  double peak_error_ = 0.0;  // its error
};

}  // namespace quelm
