#include "core/initial_state_checks.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

using namespace tessalume::core;

namespace {

struct Judged {
    std::optional<CoreError> error;
    std::string warned;  // what reached standard error
};

Judged judge(const std::vector<double>& data, Beyond beyond, std::initializer_list<StartKey> keys) {
    testing::internal::CaptureStderr();
    Judged j;
    j.error = check_start(data, {"concentration", 0.0, 1.0, beyond}, keys, "test");
    j.warned = testing::internal::GetCapturedStderr();
    return j;
}

}  // namespace

// One table: what passes in silence, what is warned and what is refused, and that every word names
// the keys with their values and the extremes as read outside the range.
TEST(InitialStateChecks, JudgesTheStartAgainstItsRange) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        std::vector<double> data;
        Beyond beyond;
        bool refused;
        bool warned;
        const char* text;  // expected in the refusal or the warning ("" when silent)
    } cases[] = {
        {{0.0, 0.5, 1.0}, Beyond::Refuse, false, false, ""},
        // a start on an edge that rounding carries a last place beyond it is not outside
        {{0.2, std::nextafter(1.0, 2.0)}, Beyond::Refuse, false, false, ""},
        {{-1.8, 0.5, 2.8}, Beyond::Warn, false, true,
         "The initial concentration spans [-1.8, 2.8], outside its physical range [0, 1]; set by noise_factor = 20"},
        {{0.3, 1.00001}, Beyond::Refuse, true, false,
         "The initial concentration spans [0.3, 1.00001], outside the range [0, 1] the model holds; set by "
         "noise_factor = 20"},
        // a value that is not finite is refused even where a start outside the range is only warned
        {{0.5, nan, 0.5}, Beyond::Warn, true, false,
         "The initial concentration is not finite (at point 1); set by noise_factor = 20"},
    };
    for (const Case& c : cases) {
        const Judged j = judge(c.data, c.beyond, {{"noise_factor", 20.0}});
        EXPECT_EQ(j.error.has_value(), c.refused) << c.text;
        EXPECT_EQ(!j.warned.empty(), c.warned) << c.text;
        if (c.refused) {
            EXPECT_EQ(j.error->kind(), CoreError::Kind::Configuration);
            EXPECT_EQ(j.error->payload(), c.text);
        }
        if (c.warned) {
            EXPECT_NE(j.warned.find(c.text), std::string::npos) << j.warned;
        }
    }
}

TEST(InitialStateChecks, NamesEveryKeyThatSetsTheStart) {
    const auto text = start_text(start_extremes(std::vector<double>{25.35, 50.29}),
                                 {"concentration", 0.0, 1.0, Beyond::Warn}, std::vector<StartKey>{{"mu_left", 50.0},
                                                                                                {"mu_right", -0.1}});
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("set by mu_left = 50, mu_right = -0.1"), std::string::npos) << *text;
}
