#include "core/contents.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

using namespace tessalume::core;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

const ContentGrid kGrid{4, 3, 1};

// A range holding `lo` at cell `at_lo` and `hi` at cell `at_hi`.
ContentRange range(double lo, std::size_t at_lo, double hi, std::size_t at_hi) {
    ContentRange r;
    r.add(lo, at_lo);
    r.add(hi, at_hi);
    return r;
}

// The warnings one observation writes.
std::string observed(ContentWatch& w, std::uint64_t step, std::uint64_t last, std::vector<ContentRange> now,
                     const ContentGrid& grid = kGrid) {
    CaptureStderr();
    w.observe(step, last, now, grid);
    return GetCapturedStderr();
}

constexpr const char* kGoesOn =
    ": the run writes a content outside [0, 1] and goes on; a run at a smaller dt tells whether the model or the time "
    "step puts it there\n";

}  // namespace

// A range keeps the first cell of each extreme and passes over NaN.
TEST(ContentRange, KeepsTheFirstCellOfEachExtremeAndSkipsNaN) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<double> v{0.5, nan, -0.2, 1.3, -0.2, 1.3, nan};
    const ContentRange r = ContentRange::of(v);
    EXPECT_EQ(r.min, -0.2);
    EXPECT_EQ(r.at_min, 2u);
    EXPECT_EQ(r.max, 1.3);
    EXPECT_EQ(r.at_max, 3u);
    EXPECT_TRUE(r.below());
    EXPECT_TRUE(r.above());
    EXPECT_FALSE(ContentRange::of(std::vector<double>{0.0, 1.0}).below());
    EXPECT_FALSE(ContentRange::of(std::vector<double>{0.0, 1.0}).above());
    EXPECT_FALSE(ContentRange::of(std::vector<double>{nan}).below());
    // Rounding at an edge is not outside.
    EXPECT_FALSE(ContentRange::of(std::vector<double>{-4.9e-17, 1.0 + 2.2e-16}).below());
    EXPECT_FALSE(ContentRange::of(std::vector<double>{-4.9e-17, 1.0 + 2.2e-16}).above());
    EXPECT_TRUE(ContentRange::of(std::vector<double>{-1e-9}).below());
}

// A content is warned the first time it leaves [0, 1] on each side, with its value, cell and step; a
// further excursion between is silent; the last step names the furthest over the steps checked (and
// how many those were) where it lies beyond what was said, and the summary's texts name it too.
TEST(ContentWatch, WarnsOnceOnEachSideAndNamesTheFurthestAtTheEnd) {
    ContentWatch w("t", {{"c", ""}, {"cA", "where the alloy holds a share"}});
    const ContentRange inside = range(0.0, 0, 1.0, 1);
    EXPECT_EQ(observed(w, 0, 30, {inside, inside}), "");
    EXPECT_TRUE(w.told().empty());

    EXPECT_EQ(observed(w, 10, 30, {range(-0.05, 5, 0.9, 1), range(0.1, 0, 1.2, 11)}),
              std::string("[WARN] c = -0.05 at cell 1, 1 at step 10 is below 0") + kGoesOn +
                  "[WARN] cA = 1.2 at cell 3, 2 (where the alloy holds a share) at step 10 is above 1" + kGoesOn);
    // Further out on the same sides: nothing until the end.
    EXPECT_EQ(observed(w, 20, 30, {range(-0.2, 6, 0.9, 1), range(0.1, 0, 1.5, 7)}), "");
    // Back inside at the end: the furthest of the run is named once, in cell order of the contents.
    const std::string end = observed(w, 30, 30, {inside, inside});
    EXPECT_EQ(end,
              "[WARN] Of the 4 steps checked (the output steps among 0 to 30), c = -0.2 at cell 2, 1 at step 20 was the "
              "lowest, below 0\n"
              "[WARN] Of the 4 steps checked (the output steps among 0 to 30), cA = 1.5 at cell 3, 1 (where the alloy "
              "holds a share) at step 20 was the highest, above 1\n");
    const std::vector<std::string> told{
        "Of the 4 steps checked (the output steps among 0 to 30), c = -0.2 at cell 2, 1 at step 20 was the lowest, "
        "below 0",
        "Of the 4 steps checked (the output steps among 0 to 30), cA = 1.5 at cell 3, 1 (where the alloy holds a "
        "share) at step 20 was the highest, above 1"};
    EXPECT_EQ(w.told(), told);
    // The last step checked twice (a run's last point and its final files) says nothing more and counts once.
    EXPECT_EQ(observed(w, 30, 30, {inside, inside}), "");
    EXPECT_EQ(w.told(), told);
}

// Where the first warning gave the furthest value, the end adds nothing to the terminal; the summary
// still names it. A content that stays inside is named nowhere.
TEST(ContentWatch, TheEndAddsNothingWhenTheFirstWarningWasTheFurthest) {
    ContentWatch w("t", {{"c", ""}, {"d", ""}});
    const ContentRange inside = range(0.2, 0, 0.8, 1);
    EXPECT_EQ(observed(w, 0, 2, {inside, inside}), "");
    EXPECT_NE(observed(w, 1, 2, {range(-0.3, 2, 0.5, 0), inside}), "");
    EXPECT_EQ(observed(w, 2, 2, {range(-0.1, 2, 0.5, 0), inside}), "");
    EXPECT_EQ(w.told(), std::vector<std::string>{"Of the 3 steps checked (the output steps among 0 to 2), c = -0.3 at "
                                                 "cell 2, 0 at step 1 was the lowest, below 0"});
}

// Cells are named by as many indices as the grid has axes; a run that starts again at step 0 starts
// its record afresh, so that its first excursion is warned again.
TEST(ContentWatch, NamesCellsByTheGridsAxesAndStartsAfreshWithANewRun) {
    ContentWatch w("t", {{"c", ""}});
    EXPECT_EQ(observed(w, 0, 5, {range(-1.0, 7, 0.5, 0)}, {10, 1, 1}),
              std::string("[WARN] c = -1 at cell 7 at step 0 is below 0") + kGoesOn);
    EXPECT_EQ(observed(w, 5, 5, {range(0.0, 0, 0.5, 1)}, {10, 1, 1}), "");
    EXPECT_EQ(observed(w, 0, 5, {range(-1.0, 2 + 4 * (1 + 3 * 2), 0.5, 0)}, {4, 3, 5}),
              std::string("[WARN] c = -1 at cell 2, 1, 2 at step 0 is below 0") + kGoesOn);
}

// The status tags of the contents outside [0, 1] now, in the order of the contents.
TEST(ContentWatch, TagsNameEachContentAndSideOutsideNow) {
    const std::vector<WrittenContent> names{{"a", ""}, {"b", ""}, {"c", ""}};
    EXPECT_EQ(content_tags(names, std::vector<ContentRange>{range(-0.1, 0, 1.1, 1), range(0.0, 0, 1.0, 1),
                                                            range(0.5, 0, 1.0001, 1)}),
              (std::vector<std::string>{"a_negative", "a_above_one", "c_above_one"}));
    EXPECT_TRUE(content_tags(names, std::vector<ContentRange>{}).empty());
}

// A run that checks every step gives at each output point the extremes of the steps since the last,
// each at the step that left it: a content that left [0, 1] and came back between two output points is
// warned with its own step, and the end names the run's furthest, over every step. Of equal extremes
// the one taken in first stays, with its cell and step.
TEST(ContentWatch, EveryStepNamesTheStepThatLeftEachExtreme) {
    ContentSpan span;
    span.add(range(0.2, 1, 0.9, 2), 4);
    span.add(range(-0.1, 3, 0.7, 0), 5);
    span.add(range(-0.1, 0, 1.2, 5), 6);
    EXPECT_EQ(span.range.min, -0.1);
    EXPECT_EQ(span.range.at_min, 3u);
    EXPECT_EQ(span.step_min, 5u);
    EXPECT_EQ(span.step_max, 6u);
    ContentSpan later;
    later.add(range(-0.3, 7, 1.2, 1), 9);
    span.add(later);
    EXPECT_EQ(span.step_min, 9u);
    EXPECT_EQ(span.range.at_min, 7u);
    EXPECT_EQ(span.step_max, 6u);  // the equal maximum of step 9 does not replace that of step 6

    ContentWatch w("t", {{"c", ""}});
    auto seen = [&](std::uint64_t step, std::uint64_t last, std::vector<ContentSpan> spans) {
        CaptureStderr();
        w.observe_every_step(step, last, spans, kGrid);
        return GetCapturedStderr();
    };
    ContentSpan inside;
    inside.add(range(0.1, 0, 0.9, 1), 0);
    EXPECT_EQ(seen(0, 20, {inside}), "");
    ContentSpan between;
    between.add(range(0.1, 0, 0.9, 1), 10);
    between.add(range(-0.05, 5, 0.9, 1), 3);
    // A step between output points is one the files do not write: the run reaches the content.
    EXPECT_EQ(seen(10, 20, {between}), "[WARN] c = -0.05 at cell 1, 1 at step 3 is below 0: the run reaches a content "
                                       "outside [0, 1] and goes on; a run at a smaller dt tells whether the model or the "
                                       "time step puts it there\n");
    ContentSpan deeper;
    deeper.add(range(-0.4, 6, 0.8, 1), 14);
    deeper.add(range(0.1, 0, 0.9, 1), 20);
    EXPECT_EQ(seen(20, 20, {deeper}),
              "[WARN] Of the steps 0 to 20, each checked, c = -0.4 at cell 2, 1 at step 14 was the lowest, below 0\n");
    EXPECT_TRUE(w.went_below(0));
    EXPECT_FALSE(w.went_above(0));
}
