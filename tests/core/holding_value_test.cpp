#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "core/holding_value.hpp"
#include "core/number_text.hpp"

using namespace tessalume::core;

// The advice is the written value nearest the refused one on the holding side: 4 digits, rounded
// towards the value that loads, and it loads itself (a bound written rounded the other way would
// draw the same refusal).
TEST(NearestHolding, WritesTheNearestValueThatLoads) {
    const struct {
        double refused, holding;
        double bound;  // the rule: values at or beyond `bound`, on the holding side, load
        std::optional<double> advised;
    } cases[] = {
        // A dilute fraction refused far below its least value, and one far above its greatest.
        {1e-6, 0.001, 0.00091275, 0.0009128},
        {5e-324, 0.001, 0.00091275, 0.0009128},
        {0.5, 1e-5, 0.000135449, 0.0001354},
        // Signs that the geometric way cannot take: linear.
        {-3.0, 2.0, -0.0123456, -0.01234},
        {3.0, -2.0, 0.0123456, 0.01234},
        // A bound near the holding value, far from the refused one, found to its digits.
        {-1e16, 0.0, -18.0712, -18.07},
        // A bound that is itself a 4-digit number is advised as it is.
        {1e-6, 0.001, 0.0005, 0.0005},
    };
    for (const auto& c : cases) {
        const bool up = c.holding > c.refused;
        auto loads = [&](double v) { return up ? v >= c.bound : v <= c.bound; };
        const auto got = nearest_holding(c.refused, c.holding, loads);
        ASSERT_TRUE(got.has_value()) << c.refused << " -> " << c.holding;
        EXPECT_EQ(*got, *c.advised) << c.refused << " -> " << c.holding;
        EXPECT_TRUE(loads(*got));
        EXPECT_EQ(std::strtod(format_readable(*got).c_str(), nullptr), *got) << "written as it is";
    }
}

// No advice where the value searched towards does not load, or where the holding side is narrower
// than the 4 digits written (the written value would be refused).
TEST(NearestHolding, NamesNoValueThatDoesNotLoad) {
    EXPECT_EQ(nearest_holding(1e-6, 0.001, [](double) { return false; }), std::nullopt);
    auto narrow = [](double v) { return v >= 0.000912751 && v <= 0.000912752; };
    EXPECT_EQ(nearest_holding(1e-6, 0.0009127515, narrow), std::nullopt);
}
