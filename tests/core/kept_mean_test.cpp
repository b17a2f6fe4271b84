#include "core/kept_mean.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

using namespace tessalume::core;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

constexpr const char* kTerm = "the term that moves it";

}  // namespace

// The tolerance is the solute checks' own (kConservedMeanDrift of the larger of the start mean and the
// span): within it the run stays silent, beyond it the end says where the mean went and why. A start
// mean of 0 takes the span as its scale (and the floor without one), and gets no percent.
TEST(KeptMean, WarnsBeyondTheSoluteChecksTolerance) {
    struct Case {
        double start, span, end;
        std::optional<std::string> text;
    } cases[] = {
        {0.35, 0.2, 0.35, std::nullopt},
        {0.35, 0.2, 0.35 * (1.0 - 0.99 * kConservedMeanDrift), std::nullopt},
        {0.35, 0.2, 0.2855, "The mean c_avg of this closed box moved from 0.35 to 0.2855 (-18.4 %) by step 7, "
                            "though the box keeps its composition: the term that moves it"},
        {0.35, 0.2, 0.505, "The mean c_avg of this closed box moved from 0.35 to 0.505 (+44.3 %) by step 7, "
                           "though the box keeps its composition: the term that moves it"},
        // The span sets the scale where it is the larger: 0.004 off a start of 0.1 stays within 1 % of 0.6.
        {0.1, 0.6, 0.104, std::nullopt},
        {0.1, 0.6, 0.107, "The mean c_avg of this closed box moved from 0.1 to 0.107 (+7 %) by step 7, "
                          "though the box keeps its composition: the term that moves it"},
        {0.0, 0.6, 0.005, std::nullopt},
        {0.0, 0.6, -0.0265, "The mean c_avg of this closed box moved from 0 to -0.0265 by step 7, "
                            "though the box keeps its composition: the term that moves it"},
        {0.0, 0.0, 1e-9, std::nullopt},
        {0.0, 0.0, 1e-7, "The mean c_avg of this closed box moved from 0 to 1e-7 by step 7, "
                         "though the box keeps its composition: the term that moves it"},
        // Means that differ in their fourth digit only get the digits that tell them apart.
        {1.0, 0.0, 1.01001, "The mean c_avg of this closed box moved from 1 to 1.01 (+1 %) by step 7, "
                            "though the box keeps its composition: the term that moves it"},
        // A mean that is not finite is the finite checks' to report.
        {0.35, 0.2, std::numeric_limits<double>::quiet_NaN(), std::nullopt},
    };
    for (const Case& c : cases) {
        KeptMean mean("t", "c_avg", kTerm);
        mean.record_mean(c.start, c.span);
        CaptureStderr();
        const std::optional<std::string> told = mean.finish(7, c.end);
        const std::string err = GetCapturedStderr();
        EXPECT_EQ(told, c.text) << c.start << " " << c.span << " " << c.end;
        EXPECT_EQ(err, c.text ? "[WARN] " + *c.text + "\n" : std::string()) << c.end;
    }
}

// Over a run: silent at the start and while the mean stays, one warning when it first leaves the
// tolerance (not at every later check), and the end's own warning with the end value.
TEST(KeptMean, WatchRecordsAtTheStartWarnsOnceBetweenAndAgainAtTheEnd) {
    KeptMean mean("t", "avg_c", kTerm);
    std::vector<double> c(16, 0.5);
    CaptureStderr();
    EXPECT_EQ(mean.watch(0, 30, c, 0.6), std::nullopt);
    EXPECT_DOUBLE_EQ(mean.kept()->start, 0.5);
    EXPECT_EQ(mean.watch(10, 30, c, 0.6), std::nullopt);
    EXPECT_EQ(GetCapturedStderr(), "");
    for (double& v : c) v = 0.4;
    CaptureStderr();
    mean.watch(10, 30, c, 0.6);
    mean.watch(20, 30, c, 0.6);
    const std::string between = GetCapturedStderr();
    EXPECT_EQ(between, "[WARN] The mean avg_c of this closed box moved from 0.5 to 0.4 (-20 %) by step 10, though "
                       "the box keeps its composition: the term that moves it\n");
    for (double& v : c) v = 0.3;
    CaptureStderr();
    const auto end = mean.watch(30, 30, c, 0.6);
    EXPECT_EQ(GetCapturedStderr(), "[WARN] " + end.value() + "\n");
    EXPECT_NE(end->find("from 0.5 to 0.3 (-40 %) by step 30"), std::string::npos) << *end;
    // A new run records its own start.
    CaptureStderr();
    EXPECT_EQ(mean.watch(0, 0, c, 0.6), std::nullopt);
    EXPECT_EQ(GetCapturedStderr(), "");
}

TEST(KeptMean, NothingRecordedNothingTold) {
    const KeptMean mean("t", "c_avg", kTerm);
    CaptureStderr();
    mean.check(3, 100.0);
    EXPECT_EQ(mean.finish(3, 100.0), std::nullopt);
    EXPECT_EQ(GetCapturedStderr(), "");
}
