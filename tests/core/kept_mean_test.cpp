#include "core/kept_mean.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

using namespace tessalume::core;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

constexpr const char* kTerm = "the term that moves it";

std::string moved_text(const std::string& from_to) {
    return "The mean c_avg of this closed box moved from " + from_to +
           " by step 7, though the box keeps its composition: the term that moves it";
}

}  // namespace

// The tolerance is the solute checks' figure, 1 % of the mean's own start, whatever the start: within it
// the run stays silent, beyond it the end says where the mean went and why. A dilute start is judged
// alike; a start of 0 is judged against rounding, or against the column's last digit where it shows fewer.
TEST(KeptMean, WarnsBeyondOnePercentOfItsOwnStart) {
    struct Case {
        double start, end, resolution;
        std::optional<std::string> text;
    } cases[] = {
        {0.35, 0.35, 0.0, std::nullopt},
        {0.35, 0.35 * (1.0 - 0.99 * kConservedMeanDrift), 0.0, std::nullopt},
        {0.35, 0.35 * (1.0 + 0.99 * kConservedMeanDrift), 0.0, std::nullopt},
        {0.35, 0.3461, 0.0, moved_text("0.35 to 0.3461 (-1.11 %)")},
        {0.35, 0.3539, 0.0, moved_text("0.35 to 0.3539 (+1.11 %)")},
        {0.35, 0.505, 0.0, moved_text("0.35 to 0.505 (+44.3 %)")},
        // A dilute start: its own 1 %, not that of the model's span.
        {0.00035, 0.000347, 0.0, std::nullopt},
        {0.00035, -0.000337, 0.0, moved_text("0.00035 to -0.000337 (-196 %)")},
        {0.02, 0.0299, 0.0, moved_text("0.02 to 0.0299 (+49.5 %)")},
        {-0.5, -0.4925, 0.0, moved_text("-0.5 to -0.4925 (+1.5 %)")},
        // A start of 0: rounding, or the column's own last digit.
        {0.0, 1e-9, 0.0, std::nullopt},
        {0.0, -1e-7, 0.0, moved_text("0 to -1e-7")},
        {0.0, 9e-7, 1e-6, std::nullopt},
        {0.0, 2e-6, 1e-6, moved_text("0 to 2e-6")},
        // Means that differ in their fourth digit only get the digits that tell them apart.
        {1.0, 1.01001, 0.0, moved_text("1 to 1.01 (+1 %)")},
        // A mean that is not finite is the finite checks' to report.
        {0.35, std::numeric_limits<double>::quiet_NaN(), 0.0, std::nullopt},
        {0.35, std::numeric_limits<double>::infinity(), 0.0, std::nullopt},
    };
    for (const Case& c : cases) {
        KeptMean mean("t", "c_avg", kTerm, c.resolution);
        mean.record(c.start);
        CaptureStderr();
        const std::optional<std::string> told = mean.finish(7, c.end);
        const std::string err = GetCapturedStderr();
        EXPECT_EQ(told, c.text) << c.start << " -> " << c.end;
        EXPECT_EQ(err, c.text ? "[WARN] " + *c.text + "\n" : std::string()) << c.end;
        EXPECT_EQ(mean.told(), c.text ? std::vector<std::string>{*c.text} : std::vector<std::string>{});
    }
}

// Over a run: silent at the start and while the mean stays, one warning when it first leaves the
// tolerance (not at every later row), and the end's own warning with the end value. Both stay in
// told(), for the summary, even when the mean comes back by the end.
TEST(KeptMean, WatchRecordsAtTheStartWarnsOnceBetweenAndAgainAtTheEnd) {
    KeptMean mean("t", "avg_c", kTerm);
    CaptureStderr();
    EXPECT_EQ(mean.watch(0, 30, 0.5), std::nullopt);
    EXPECT_EQ(mean.start(), 0.5);
    EXPECT_EQ(mean.watch(10, 30, 0.5), std::nullopt);
    EXPECT_EQ(GetCapturedStderr(), "");
    CaptureStderr();
    mean.watch(10, 30, 0.4);
    mean.watch(20, 30, 0.3);
    const std::string between = GetCapturedStderr();
    const std::string first = "The mean avg_c of this closed box moved from 0.5 to 0.4 (-20 %) by step 10, though "
                              "the box keeps its composition: the term that moves it";
    EXPECT_EQ(between, "[WARN] " + first + "\n");
    CaptureStderr();
    const auto end = mean.watch(30, 30, 0.3);
    // The last row judged again (a loop point and the run's last point at one step) is told once.
    EXPECT_EQ(mean.watch(30, 30, 0.3), end);
    EXPECT_EQ(GetCapturedStderr(), "[WARN] " + end.value() + "\n");
    EXPECT_NE(end->find("from 0.5 to 0.3 (-40 %) by step 30"), std::string::npos) << *end;
    EXPECT_EQ(mean.told(), (std::vector<std::string>{first, *end}));

    // A new run records its own start and forgets what the last one told; a mean that leaves and comes
    // back is still in told() at the end.
    CaptureStderr();
    EXPECT_EQ(mean.watch(0, 20, 0.3), std::nullopt);
    EXPECT_TRUE(mean.told().empty());
    mean.watch(10, 20, 0.36);
    EXPECT_EQ(mean.watch(20, 20, 0.3), std::nullopt);
    EXPECT_EQ(mean.told().size(), 1u);
    EXPECT_NE(GetCapturedStderr().find("from 0.3 to 0.36 (+20 %) by step 10"), std::string::npos);

    // A mean that first leaves at the last row, checked there and then finished, is told once.
    mean.record(0.5);
    CaptureStderr();
    mean.check(40, 0.4);
    const auto last = mean.finish(40, 0.4);
    ASSERT_TRUE(last);
    EXPECT_EQ(GetCapturedStderr(), "[WARN] " + *last + "\n");
    EXPECT_EQ(mean.told(), std::vector<std::string>{*last});
}

TEST(KeptMean, NothingRecordedNothingTold) {
    KeptMean mean("t", "c_avg", kTerm);
    CaptureStderr();
    mean.check(3, 100.0);
    EXPECT_EQ(mean.finish(3, 100.0), std::nullopt);
    // A start that is not finite records nothing to judge against.
    mean.record(std::numeric_limits<double>::quiet_NaN());
    EXPECT_EQ(mean.finish(4, 100.0), std::nullopt);
    EXPECT_EQ(GetCapturedStderr(), "");
}

// The run's worst row is told at its end only where the mean went farther between the first row told and
// the end and came back part of the way: not where the worst row is the first told, nor the end itself,
// nor where the mean never left the tolerance.
TEST(KeptMean, TellsTheWorstRowWhereTheMeanCameBack) {
    struct Case {
        std::vector<double> rows;  // at steps 10, 20, ...; the last is the run's end
        std::optional<std::string> worst;
    };
    const Case cases[] = {
        {{0.45, 0.35, 0.44}, "Worst of the run: the mean avg_c of this closed box moved from 0.5 to 0.35 (-30 %) by "
                             "step 20, though the box keeps its composition: the term that moves it"},
        {{0.35, 0.40, 0.44}, std::nullopt},  // the worst row is the first told
        {{0.45, 0.40, 0.35}, std::nullopt},  // the worst row is the end
        {{0.499, 0.5, 0.501}, std::nullopt},  // never beyond the tolerance
    };
    for (const Case& c : cases) {
        KeptMean mean("t", "avg_c", kTerm);
        mean.record(0.5);
        CaptureStderr();
        const std::uint64_t last = 10 * c.rows.size();
        for (std::size_t k = 0; k < c.rows.size(); ++k) {
            const std::uint64_t step = 10 * (k + 1);
            if (step == last) {
                mean.finish(step, c.rows[k]);
                mean.tell_worst(step, c.rows[k]);
                mean.tell_worst(step, c.rows[k]);  // told once
            } else {
                mean.check(step, c.rows[k]);
            }
        }
        const std::string err = GetCapturedStderr();
        const bool told_worst = !mean.told().empty() && mean.told().back().starts_with("Worst of the run: ");
        EXPECT_EQ(told_worst, c.worst.has_value()) << err;
        if (c.worst) {
            EXPECT_EQ(mean.told().back(), *c.worst);
            EXPECT_TRUE(err.ends_with("[WARN] " + *c.worst + "\n")) << err;
        }
    }
}

// A quantity beyond its tolerance is told at its first row beyond, not at later rows, again at the run's
// last row while beyond, and once for a row judged twice; a new run forgets.
TEST(BeyondTold, FirstRowBeyondAndTheLastOnce) {
    struct Row {
        std::uint64_t step;
        bool last, beyond, told;
    };
    const Row rows[] = {
        {10, false, false, false}, {20, false, true, true},  {30, false, true, false}, {40, false, false, false},
        {50, true, true, true},    {50, true, true, false},
    };
    BeyondTold beyond;
    for (const Row& r : rows) EXPECT_EQ(beyond.tells(r.step, r.last, r.beyond), r.told) << r.step;
    beyond.reset();
    EXPECT_TRUE(beyond.tells(50, true, true));
    // The first row beyond being the last is told once, judged there twice.
    BeyondTold at_end;
    EXPECT_FALSE(at_end.tells(60, true, false));
    EXPECT_TRUE(at_end.tells(70, false, true));
    EXPECT_FALSE(at_end.tells(70, true, true));
}
