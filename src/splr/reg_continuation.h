// The regularizations a small-reg SPLR solve passes through on its way to the
// caller's (epsilon scaling, as GeomLoss and POT's epsilon-scaled Sinkhorn
// do it), and how far each stage is solved.
//
// Newton's basin on the entropic dual shrinks with reg: at reg 1e-4 of the
// costs' spread the step from a cold start, or from the opening's sweeps, is
// damped for a hundred iterations and more while the marginal error wanders
// (Gaussian clouds 600 x 600 with Dirichlet weights: 131-160 iterations).
// The optimal duals at reg and at 10 reg differ by about reg per entry,
// well inside the basin at reg, so a stage that starts from the previous
// stage's duals converges at Newton's rate (the same problem: 17 iterations
// at 1e-4 after 15 at 1e-2 and 9 at 1e-3).
//
// Plain C++: tested without a device.
#pragma once

#include <vector>

namespace quelm {

// Stages run at reg 10^k for every k from the first up to the caller's reg.
constexpr double kContinuationFactor = 10.0;
// Where the first stage's reg lies, as a fraction of the costs' spread: there
// the opening's sweeps or SPLR from a cold start converge in a few dozen
// iterations on every benchmark family. The first stage is the stage reg
// nearest to it on a log scale, so a reg above kContinuationStart divided by
// the square root of the factor (3.2e-3 cost units) is solved directly.
constexpr double kContinuationStart = 1e-2;
// An earlier stage ends at this marginal error, a fraction of the mass: the
// next stage starts about 1e-2 of the mass off whatever the earlier one
// reached, so solving it further buys nothing.
constexpr double kStageTolerance = 1e-3;

// The stages' regs, largest first, ending with `reg` itself.
std::vector<double> continuation_regs(double reg, double cost_unit);

// Whether float64 resolves the plan at `reg` to `relative_tol` (tol over the
// mass): its exponents carry a rounding of eps times cost_unit / reg, and so
// does every entry, relatively. Where it does not, no stage brings the
// caller's reg within tol, and the solve is left to fail as it would alone.
bool plan_resolves(double reg, double cost_unit, double relative_tol);

}  // namespace quelm
