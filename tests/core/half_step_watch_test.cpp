#include "core/half_step_watch.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessalume::core {
namespace {

// A solver's own scale names its fields and what the sum means; a grid of one row names a cell by x.
TEST(HalfStepWatch, TellsASolversOwnFieldsAndCellsOfARow) {
    HalfStepWatch watch({10, 2.0, 0.01, 0.001, {"c", "mu"}, "the fronts lag a smaller step's"});
    EXPECT_TRUE(watch.probes(0));
    EXPECT_FALSE(watch.probes(5));
    EXPECT_TRUE(watch.probes(20));

    HalfStepGap gap;
    gap.time = 2.5;
    HalfStepWatch::widen(gap, {0.0, 1.0, 2.0}, {0.0, 1.5, 1.5}, 0);
    EXPECT_EQ(gap.cell, 1u);  // the first of equal differences
    HalfStepWatch::widen(gap, {0.0, 0.0, 0.0, 0.0}, {0.0, 0.0, 0.0, -0.75}, 1);
    EXPECT_EQ(gap.field, 1u);
    EXPECT_EQ(gap.cell, 3u);
    HalfStepWatch::widen(gap, {0.0}, {0.6}, 0);  // smaller: kept
    EXPECT_EQ(gap.gap, 0.75);

    // dt 0.1: a window of 2 time units holds 20 steps; a probe's 0.75 sums to 15.
    EXPECT_FALSE(watch.add(gap, 0.1, 64, 1));
    const std::optional<std::string> told = watch.finish(4.0, 0.1, 64, 1);
    ASSERT_TRUE(told);
    EXPECT_EQ(*told,
              "Over t = 2 to 4, a step of dt = 0.1 and two of dt/2 differ in mu by 0.75 at most (cell 3, t = 2.5), "
              "15 summed: the fronts lag a smaller step's; dt <= 6.666e-6 brings the sum to 0.001");
    EXPECT_EQ(watch.told(), std::vector<std::string>{*told});
}

// A scale may judge the first window, and no later one.
TEST(HalfStepWatch, JudgesOnlyTheWindowsItsScaleNames) {
    HalfStepScale scale{10, 2.0, 0.01, 0.001, {"c"}, "the start lags a smaller step's"};
    scale.first_window = 0.0;
    scale.last_window = 0.0;
    HalfStepWatch watch(scale);
    EXPECT_TRUE(watch.judges(1.9));
    EXPECT_FALSE(watch.judges(2.0));
    constexpr double dt = 0.1;  // a probe's 0.1 sums to 2 over a window's 20 steps
    EXPECT_FALSE(watch.add(HalfStepGap{0.1, 0, 0, 0.5}, dt, 8, 1));
    const std::optional<std::string> told = watch.add(HalfStepGap{0.2, 0, 0, 2.5}, dt, 8, 1);
    ASSERT_TRUE(told);
    EXPECT_EQ(told->substr(0, 15), "Over t = 0 to 2");
    EXPECT_FALSE(watch.add(HalfStepGap{0.3, 0, 0, 4.5}, dt, 8, 1));  // closes t = 2 to 4, worse: not judged
    EXPECT_FALSE(watch.finish(6.0, dt, 8, 1));
    EXPECT_EQ(watch.told().size(), 1u);
}

// Where the step changes within a window (an adaptive step), each probe's difference counts over its
// own step: 0.1 at dt 0.1 and 0.02 at dt 0.01 differ by 1 and 2 a unit of time, 1.5 on average, 3 over
// the window (the closing probe's dt 0.1 with the mean difference 0.06 would give 1.2). The advice
// bounds the scale's step key at the step last taken. A window of one step size sums as a fixed dt.
TEST(HalfStepWatch, AWindowOfChangingStepsCountsEachProbeOverItsOwnStep) {
    HalfStepScale scale{10, 2.0, 0.01, 0.001, {"c"}, "the start lags a smaller step's"};
    scale.first_window = 0.0;
    scale.step_key = "dt_max";
    HalfStepWatch watch(scale);
    EXPECT_FALSE(watch.add(HalfStepGap{0.1, 0, 2, 0.5}, 0.1, 8, 1));
    EXPECT_FALSE(watch.add(HalfStepGap{0.02, 0, 3, 1.0}, 0.01, 8, 1));
    const std::optional<std::string> told = watch.add(HalfStepGap{0.05, 0, 0, 2.5}, 0.1, 8, 1);
    ASSERT_TRUE(told);
    EXPECT_EQ(*told,
              "Over t = 0 to 2, a step of dt = 0.1 and two of dt/2 differ in c by 0.1 at most (cell 2, t = 0.5), "
              "3 summed: the start lags a smaller step's; dt_max <= 3.333e-5 brings the sum to 0.001");
    // t = 2 to 4 took dt 0.1 alone: 0.05 over its 20 steps sums to 1 (not 10 at the last step's 0.01),
    // milder than the window told, and the end tells nothing more.
    EXPECT_FALSE(watch.finish(4.0, 0.01, 8, 1));
    EXPECT_EQ(watch.told().size(), 1u);
}

// A run that ends inside a window has that window judged over the time it took and named to its end:
// the probes' mean difference counts over the steps taken, not over steps the run never took. A run of
// t = 7.6 with windows of 5 sums its last window over 2.6 time units; the same probes over a whole
// window sum more, and a run that ends at the window's start judges nothing of it.
TEST(HalfStepWatch, ALastPartialWindowCountsOnlyTheTimeTaken) {
    struct Case {
        double end;
        std::optional<std::string> head;  // of the warning, or none
    };
    const Case cases[] = {
        {7.6, "Over t = 5 to 7.6, a step of dt = 0.1 and two of dt/2 differ in c by 0.01 at most (cell 0, t = 5), "
              "0.26 summed: "},
        {10.0, "Over t = 5 to 10, a step of dt = 0.1 and two of dt/2 differ in c by 0.01 at most (cell 0, t = 5), "
               "0.5 summed: "},
        {6.0, std::nullopt},  // 0.01 over 10 steps sums to 0.1, not beyond 0.2
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.end);
        HalfStepWatch watch({10, 5.0, 0.2, 0.05, {"c"}, "the fronts lag a smaller step's"});
        EXPECT_FALSE(watch.add(HalfStepGap{0.01, 0, 0, 5.0}, 0.1, 8, 1));
        const std::optional<std::string> told = watch.finish(c.end, 0.1, 8, 1);
        ASSERT_EQ(told.has_value(), c.head.has_value());
        if (told) {
            EXPECT_EQ(told->substr(0, c.head->size()), *c.head);
        }
    }
    // A watch whose probes all lie before the end's window has nothing open at the end.
    HalfStepWatch closed({10, 5.0, 0.2, 0.05, {"c"}, "the fronts lag a smaller step's"});
    EXPECT_FALSE(closed.add(HalfStepGap{0.01, 0, 0, 5.0}, 0.1, 8, 1));
    EXPECT_TRUE(closed.add(HalfStepGap{0.0, 0, 0, 10.0}, 0.1, 8, 1));  // closes t = 5 to 10: 0.5
    EXPECT_FALSE(closed.finish(10.0, 0.1, 8, 1));
}

// Probes every hundredth step, or as many a window as a solver asks where dt leaves fewer, never less
// often than every step.
TEST(HalfStepWatch, ProbesEveryHundredthStepOrAsManyAWindowAsAsked) {
    struct Case {
        double dt, window, per_window;
        std::uint64_t every;
    };
    const Case cases[] = {
        {0.01, 5.0, 2.0, 100},  // 250 steps a probe would do: a hundred is the most
        {0.025, 5.0, 2.0, 100},
        {0.03, 5.0, 2.0, 83},
        {0.6, 5.0, 2.0, 4},
        {0.0045, 1.0, 4.0, 55},
        {10.0, 5.0, 2.0, 1},
        {0.0, 5.0, 2.0, 100},  // no step yet: the most
    };
    for (const Case& c : cases) {
        EXPECT_EQ(probe_every(c.dt, c.window, c.per_window), c.every) << c.dt;
    }
    EXPECT_EQ(probe_every(0.01, 5.0, 2.0, 40), 40u);
}

}  // namespace
}  // namespace tessalume::core
