#include "splr/reg_continuation.h"

#include <gtest/gtest.h>

#include <vector>

namespace quelm {
namespace {

// The stages of a solve: powers of ten times reg from the one nearest a
// hundredth of the cost unit, ending exactly at reg, and the same stages in
// any units of the costs.
TEST(RegContinuation, StagesRunFromAHundredthOfTheCostUnitDownToRegInAnyUnits) {
  struct Case {
    double reg;
    std::vector<double> stages;  // at a cost unit of 1
  };
  const std::vector<Case> cases = {
      {1.0, {1.0}},
      {1e-2, {1e-2}},
      {3.5e-3, {3.5e-3}},          // nearer a hundredth than 3.5e-2 is
      {1e-3, {1e-2, 1e-3}},        // a power of ten on the boundary's far side
      {2.5e-3, {2.5e-2, 2.5e-3}},  // 2.5e-2 is nearer than 2.5e-3 on a log scale
      {1e-4, {1e-2, 1e-3, 1e-4}},
      {3e-4, {3e-2, 3e-3, 3e-4}},
      {4e-6, {4e-3, 4e-4, 4e-5, 4e-6}},
  };
  for (const double unit : {1.0, 1e-4, 0.999, 1e4}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "reg " << c.reg << ", unit " << unit);
      const std::vector<double> stages = continuation_regs(c.reg * unit, unit);
      ASSERT_EQ(stages.size(), c.stages.size());
      for (std::size_t k = 0; k < stages.size(); ++k) EXPECT_NEAR(stages[k], c.stages[k] * unit, 1e-12 * stages[k]);
      EXPECT_EQ(stages.back(), c.reg * unit);
    }
  }
}

// Float64 resolves the plan's entries to eps times the costs' spread over
// reg, relatively: 4.5e6 spreads over reg are the most a relative tol of
// 1e-9 allows.
TEST(RegContinuation, ThePlanResolvesWhereEpsTimesTheSpreadOverRegIsWithinTol) {
  EXPECT_TRUE(plan_resolves(1e-4, 1.0, 1e-9));
  EXPECT_TRUE(plan_resolves(1e-4 * 1e20, 1e20, 1e-9));
  EXPECT_TRUE(plan_resolves(2.3e-7, 1.0, 1e-9));
  EXPECT_FALSE(plan_resolves(2.2e-7, 1.0, 1e-9));
  EXPECT_FALSE(plan_resolves(0.1, 1e300, 1e-9));
}

}  // namespace
}  // namespace quelm
