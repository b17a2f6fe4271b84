// The explicit step's limits of the two-phase model: the anisotropy's largest factor on
// mobility * kappa, and which of the chemical potential's diffusion limits refuse a time step.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "solvers/grand_potential/common/solidification_ripening/limits.hpp"
#include "solvers/grand_potential/solidification/params.hpp"

using namespace tessalume;

TEST(TwoPhaseLimits, AnisotropyFactorIsTheLargestOverTheRangeOfTheNormal) {
    struct Case {
        double sigma, mu, factor;
    } cases[] = {
        {0.0, 0.0, 1.0},
        {0.2, 0.2, 1.0},                 // 1 - 0.04 a^2: largest at a = 0
        {0.3, 0.25, 1.0 + 1.0 / 120.0},  // 1 + 0.05 a - 0.075 a^2: at its vertex a = 1/3
        {0.3, 0.0, 1.3},                 // at a = 1
        {0.2, -0.2, 1.44},               // (1 + 0.2 a)^2 at a = 1
        {0.1, 0.3, 1.17},                // vertex beyond -1: at a = -1
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(gp_two_phase::anisotropy_gradient_factor(c.sigma, c.mu), c.factor, 1e-12) << c.sigma << " " << c.mu;
    }
}

TEST(TwoPhaseLimits, OnlyTheParentPhaseDiffusionLimitRefuses) {
    gp_solidification::SolidificationParams p;
    p.grid.nx = p.grid.ny = 16;
    p.grid.Lx = p.grid.Ly = 16.0;
    auto diffusion = [&] {
        std::vector<core::StepLimit> found;
        for (const core::StepLimit& l : gp_two_phase::step_limits(p, 1.0)) {
            if (l.term.starts_with("diffusion of mu")) found.push_back(l);
        }
        return found;
    };
    // IdealSolution: D0 and D1 themselves; a phase b slower than phase a adds nothing.
    auto d = diffusion();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_TRUE(d[0].sharp);
    EXPECT_DOUBLE_EQ(d[0].limit, 0.25);
    // A faster phase b is an estimate; under Parabolic both are scaled by 1 / (Va epsilon chi).
    p.D1 = 4.0;
    p.energy_model = core::EnergyModel::Parabolic;
    p.chi = 2.0;
    d = diffusion();
    ASSERT_EQ(d.size(), 2u);
    EXPECT_TRUE(d[0].sharp);
    EXPECT_DOUBLE_EQ(d[0].limit, 0.5);
    EXPECT_FALSE(d[1].sharp);
    EXPECT_DOUBLE_EQ(d[1].limit, 0.125);
    EXPECT_EQ(d[1].term, "diffusion of mu in phase b, D1/(Va*epsilon*chi) = 2");
}
