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

#include <vector>

#include "splr/gpu_cost_model.h"

namespace quelm {

class SinkhornOpening {
 public:
  // Priced for the device of the build (cost_model::kBuildPrices), or for
  // `prices`.
  SinkhornOpening(int n, int m, double tol, const cost_model::Prices& prices = cost_model::kBuildPrices);

  // After sweep `sweeps` (1-based): its marginal error and the momentum
  // factor it used.
  void record_sweep(int sweeps, double marginal_error, double relaxation);
  // From the sweeps recorded (at least one): 0 to hand over to SPLR, else how many more
  // sweeps to run before the next error is judged.
  int sweeps_to_keep() const;

 private:
  // Modelled seconds of one sweep and of the SPLR run that would replace
  // the remaining sweeps.
  double sweep_seconds() const;
  double splr_seconds() const;

  int n_;
  int m_;
  double tol_;
  cost_model::Prices prices_;
  std::vector<double> errors_;
  int sweeps_ = 0;         // the last sweep recorded
  bool relaxed_ = false;   // whether it relaxed
  int relaxed_from_ = -1;  // the first sweep that relaxed
};

}  // namespace quelm
