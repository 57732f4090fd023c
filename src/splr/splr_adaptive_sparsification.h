// The adaptive choice of the kept SPLR Hessian: at every new pattern, the
// entries whose scaled size T_ij / sqrt(r_i c_j) is at least theta (see
// sinkhorn_splr_kernel_threshold.h), with theta tightening as the marginal
// error falls, so that the step approaches the Newton step near the optimum,
// and a cap on the kept count that bounds the memory and the fill of the
// factor.
//
// Why a scaled threshold and not a count: how many entries matter depends on
// reg and on the problem (at small reg the plan itself is numerically sparse,
// at large reg it is not), and a count fixed in advance is too small for one
// and too large for the other. The scaled size is what a dropped entry
// changes in the preconditioned Hessian, whatever the weights.
//
// Symbolic analyses are reused: a new structure is chosen with headroom (a
// lower threshold and a larger cap than the rule's own), and while the
// rule's later patterns lie inside it, they are factorized on it with the
// values of all its entries at the current point (more of the Hessian than
// the rule asks for, at the analysed structure's cost). Only a pattern that
// leaves it brings a new structure and a new analysis. A cuDSS analysis
// (about a millisecond of host work on a GPU machine) costs as much as
// dozens of factorizations of these patterns on a data-centre GPU.
#pragma once

#include <cstddef>
#include <vector>

#include "device/device_buffer.h"
#include "sinkhorn_splr.h"
#include "splr/gpu_cost_model.h"

namespace quelm {

class AdaptiveSparsification final : public SplrSparsification {
 public:
  // The structure's headroom is chosen with `prices`: deeper, and kept
  // from run to run, where an analysis costs more than factorizations do.
  AdaptiveSparsification(int n, int m, const cost_model::Prices& prices);

  // The analysed structure's cap, larger than the rule's.
  std::size_t capacity() const override { return capacity_; }
  SplrPattern sparsify(const SplrWorkspace& work, const SplrDriverState& state, double shift,
                       bool reuse_pattern) override;
  // Forgets the last run's first error, and its structure unless the
  // headroom is deep: a stage at a tenth of the reg keeps far fewer
  // entries, and a structure analysed at the larger reg (near the cap
  // there) is factorized whole at every iteration (5x the host time on
  // clouds 200 x 300 at reg 1e-3).
  void start_run() override;
  void end_cycle(double, const SplrDriverState&) override {}
  void record_progress(const SplrDriverState& state) override;
  bool new_pattern_due(const SplrDriverState& state) const override;

  // The threshold for a pattern built at `marginal_error`, given the error
  // of the first pattern.
  static double threshold(double marginal_error, double initial_error);

 private:
  // The rule's pattern at `theta` with at most `capacity` off-diagonal
  // entries into (val, keys), sorted by key, diagonal included; returns its
  // off-diagonal count. Reads the stored plan and leaves it as it was.
  int choose(const SplrWorkspace& work, double theta, double shift, int capacity, double* val, HessianKey* keys);

  bool deep_headroom_;         // of the analysed structure, below the rule's threshold
  std::size_t rule_capacity_;  // the rule's cap on the kept entries
  std::size_t capacity_;       // the analysed structure's
  std::size_t kept_ = 0;       // off-diagonal entries of the analysed structure (0: none yet)
  double initial_error_ = -1.0;
  double pattern_error_ = 0.0;                    // marginal error when the pattern was built
  std::vector<double> errors_since_pattern_;      // recorded at every iteration's start
  MappedHostBuffer<unsigned long long> counter_;  // of the driver's stream
  // The rule's own pattern, set against the analysed structure (which the
  // Newton arrays hold); taken on the first pattern, as counter_ is.
  DeviceBuffer<double> chosen_val_;
  DeviceBuffer<HessianKey> chosen_keys_;
};

}  // namespace quelm
