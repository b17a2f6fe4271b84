#include "core/step_limits.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "core/parallel.hpp"

using namespace tessalume::core;

TEST(StepLimits, DiffusionLimitIsTheForwardEulerBoundOfTheLaplacian) {
    EXPECT_DOUBLE_EQ(diffusion_limit(1.0, {1.0, 1.0}), 0.25);        // dx^2 / (2 d D), d = 2
    EXPECT_DOUBLE_EQ(diffusion_limit(2.0, {0.5, 0.5, 0.5}), 1.0 / 48.0);
    EXPECT_DOUBLE_EQ(diffusion_limit(1.0, {1.0, 2.0}), 1.0 / 2.5);   // 1 / (2 (1 + 1/4))
    EXPECT_TRUE(std::isinf(diffusion_limit(0.0, {1.0})));
}

TEST(StepLimits, SharpLimitRefusesEstimateOnlyWarns) {
    const StepLimit sharp{0.25, "Allen-Cahn gradient term, L * kappa = 1", true};
    const StepLimit estimate{0.1, "chemical-potential diffusion", false};
    const StepLimit none{std::numeric_limits<double>::infinity(), "no such term", true};
    struct Case {
        double dt;
        bool refused;
    } cases[] = {{0.05, false}, {0.2, false}, {0.25, false}, {0.3, true}};
    for (const Case& c : cases) {
        auto e = check_time_step(c.dt, {none, estimate, sharp}, "test");
        EXPECT_EQ(e.has_value(), c.refused) << c.dt;
    }
    auto e = check_time_step(0.5, {sharp}, "test");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->payload(),
              "Time step dt = 0.5 exceeds the stability limit 0.25 of this model (Allen-Cahn gradient term, "
              "L * kappa = 1); use dt <= 0.25");
}

TEST(StepLimits, RangeCheckReportsTheLowestOffendingCellForAnyWorkerCount) {
    std::vector<double> v(3 * 4 * 100000, 0.5);
    EXPECT_FALSE(check_range(7, "eta", v, 3, 4, 0.0, 1.0));
    v[200001] = 1.5;
    v[300000] = std::nan("");
    for (std::size_t workers : {1u, 3u}) {
        ScopedWorkerCount scope(workers);
        auto e = check_range(7, "eta", v, 3, 4, 0.0, 1.0);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->payload(),
                  "Simulation became unstable at step 7: eta = 1.5 left the range [0, 1] that the model keeps it "
                  "in (at cell 0, 3, 16666); a smaller time step may help");
    }
    v[5] = std::numeric_limits<double>::infinity();
    auto e = check_range(7, "eta", v, 3, 4, -std::numeric_limits<double>::infinity(),
                         std::numeric_limits<double>::infinity());
    ASSERT_TRUE(e);
    EXPECT_NE(e->payload().find("eta is not finite (at cell 2, 1, 0)"), std::string::npos);
}
