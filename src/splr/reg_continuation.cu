#include "splr/reg_continuation.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quelm {

std::vector<double> continuation_regs(double reg, double cost_unit) {
  // The first stage is reg times the power of the factor nearest, on a log
  // scale, to kContinuationStart cost units; none below reg.
  const double decades = std::log(kContinuationStart * cost_unit / reg) / std::log(kContinuationFactor);
  const int stages_before = std::isfinite(decades) ? std::max(0, static_cast<int>(std::floor(decades + 0.5))) : 0;
  std::vector<double> regs;
  for (int k = stages_before; k > 0; --k) regs.push_back(reg * std::pow(kContinuationFactor, k));
  regs.push_back(reg);
  return regs;
}

bool plan_resolves(double reg, double cost_unit, double relative_tol) {
  return std::numeric_limits<double>::epsilon() * cost_unit / reg <= relative_tol;
}

}  // namespace quelm
