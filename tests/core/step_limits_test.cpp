#include "core/step_limits.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "core/config_road.hpp"
#include "core/parallel.hpp"
#include "core/stability.hpp"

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
    // `quiet`: below every limit, so that the check writes no warning either.
    struct Case {
        double dt;
        bool refused, quiet;
    } cases[] = {{0.05, false, true},  {0.0999, false, true}, {0.1, false, false}, {0.2, false, false},
                 {0.2499, false, false}, {0.25, true, false},  {0.3, true, false}};
    for (const Case& c : cases) {
        const std::array<StepLimit, 3> limits{none, estimate, sharp};
        auto e = check_time_step(c.dt, limits, "test");
        EXPECT_EQ(e.has_value(), c.refused) << c.dt;
        EXPECT_EQ(within_sharp_limits(c.dt, limits), !c.refused) << c.dt;
        EXPECT_EQ(within_every_limit(c.dt, limits), c.quiet) << c.dt;
    }
    // Of two sharp limits exceeded, the smaller is named whatever the order they come in, and the
    // advice keeps a tenth below it.
    const StepLimit tighter{0.125, "diffusion of mu, D/chi = 2", true};
    auto both = check_time_step(0.5, {sharp, tighter}, "test");
    ASSERT_TRUE(both);
    EXPECT_NE(both->payload().find("limit 0.125 of this model (diffusion of mu, D/chi = 2); use dt <= 0.1125"),
              std::string::npos);
    auto e = check_time_step(0.5, {sharp}, "test");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->payload(),
              "Time step dt = 0.5 exceeds the stability limit 0.25 of this model (Allen-Cahn gradient term, "
              "L * kappa = 1); use dt <= 0.225");
}

TEST(StepLimits, MessagesWriteNumbersAPersonCanReadAndAdviseAStableStep) {
    const StepLimit limit{0.29467232437529467, "diffusion of mu, D/chi = 1", true};
    auto e = check_time_step(0.3, {limit}, "test");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->payload(),
              "Time step dt = 0.3 exceeds the stability limit 0.2947 of this model (diffusion of mu, D/chi = 1); "
              "use dt <= 0.2652");
    // The advice taken is a step the limit accepts.
    EXPECT_FALSE(check_time_step(0.2652, {limit}, "test"));
    // A limit of accuracy says so, refused or warned, at the limit or beyond; the advice is the same.
    const StepLimit accuracy{0.1, "accuracy of mu, D/chi = 1", true, std::nullopt, LimitKind::Accuracy};
    EXPECT_EQ(step_limit_message(0.3, accuracy),
              "Time step dt = 0.3 exceeds the accuracy limit 0.1 of this model (accuracy of mu, D/chi = 1); "
              "use dt <= 0.09");
    EXPECT_EQ(step_limit_message(0.1, accuracy),
              "Time step dt = 0.1 reaches the accuracy limit 0.1 of this model (accuracy of mu, D/chi = 1); "
              "use dt <= 0.09");
    StepLimit estimated = accuracy;
    estimated.sharp = false;
    EXPECT_EQ(step_limit_message(0.3, estimated),
              "Time step dt = 0.3 exceeds the estimated accuracy limit 0.1 of this model (accuracy of mu, D/chi = 1); "
              "use dt <= 0.09");
    // A coefficient of 1e300 gives a line of ordinary length.
    const auto huge = allen_cahn_limits(1.0, 1e300, 1.0, 1.5, "L*kappa", {1.0, 1.0});
    EXPECT_EQ(huge[0].term, "Allen-Cahn gradient term, L*kappa = 1e300");
    EXPECT_EQ(step_limit_message(1.0, huge[0]),
              "Time step dt = 1 exceeds the stability limit 2.5e-301 of this model (Allen-Cahn gradient term, "
              "L*kappa = 1e300); use dt <= 2.25e-301");
    EXPECT_EQ(allen_cahn_limits(1.0, 1.0, 0.6, 1.5, "L*kappa", {1.0})[1].term,
              "Allen-Cahn gradient and linearised bulk terms, L*kappa = 1, bulk curvature = 1.2");
    // A value just outside its range keeps the digits that show it is outside.
    EXPECT_EQ(out_of_range_message(3, "c", 1.0000000000000002, 0.0, 1.0, 0, 0, 0),
              "Simulation became unstable at step 3: c = 1.0000000000000002 left the range [0, 1] that the model "
              "keeps it in (at cell 0, 0, 0); whether a smaller dt holds it is not known");
    EXPECT_EQ(out_of_range_message(3, "mu", -123.456789, -0.29467232437529467, 1e10, 0, 0, 0),
              "Simulation became unstable at step 3: mu = -123.5 left the range [-0.2947, 1e10] that the model "
              "keeps it in (at cell 0, 0, 0); whether a smaller dt holds it is not known");
}

TEST(StepLimits, AdviceNamesAStepThatPassesEveryLimitAndCallsAnEstimateSo) {
    const StepLimit gradient{1.0 / 6.0, "Allen-Cahn gradient term, L*kappa = 3", true};
    const StepLimit wells{0.127, "Allen-Cahn gradient and double-well terms, m*(2 + 2*gamma) = 5", false};
    const StepLimit quarter{0.25, "diffusion of mu, D/chi = 1", true};
    struct Case {
        double dt;
        std::vector<StepLimit> limits;
        std::string error;    // empty: accepted
        std::string warning;  // the warning line, empty: none
    };
    const Case cases[] = {
        // Refused at the sharp limit, advised a tenth below the estimate, which the text names beside
        // the refused limit.
        {0.5, {gradient, wells}, "Time step dt = 0.5 exceeds the stability limit 0.1667 of this model (Allen-Cahn "
                                 "gradient term, L*kappa = 3), and its estimated limit 0.127 is smaller; use dt <= 0.1143", ""},
        // Beyond the estimate only: one warning that says it is an estimate.
        {0.1666, {gradient, wells}, "", "[WARN] Time step dt = 0.1666 exceeds the estimated stability limit 0.127 "
                                        "of this model (Allen-Cahn gradient and double-well terms, m*(2 + 2*gamma) = "
                                        "5); use dt <= 0.1143\n"},
        // At a limit the fastest mode is only neutral: a sharp limit refuses it, an estimate warns.
        {0.127, {gradient, wells}, "", "[WARN] Time step dt = 0.127 reaches the estimated stability limit 0.127 of "
                                       "this model (Allen-Cahn gradient and double-well terms, m*(2 + 2*gamma) = "
                                       "5); use dt <= 0.1143\n"},
        {0.25, {quarter}, "Time step dt = 0.25 reaches the stability limit 0.25 of this model (diffusion of mu, "
                          "D/chi = 1); use dt <= 0.225", ""},
        // A limit computed a rounding above the dt written as its decimal is that dt.
        {0.3, {StepLimit{0.1 + 0.2, "t", true}}, "Time step dt = 0.3 reaches the stability limit 0.3 of this model "
                                                 "(t); use dt <= 0.27", ""},
        {0.1143, {gradient, wells}, "", ""},
        // dt and the limit with the digits that tell them apart; the advice below both.
        {0.25001, {quarter}, "Time step dt = 0.25001 exceeds the stability limit 0.25 of this model (diffusion of "
                             "mu, D/chi = 1); use dt <= 0.225", ""},
        {0.250000001, {StepLimit{0.25, "t", false}}, "",
         "[WARN] Time step dt = 0.250000001 exceeds the estimated stability limit 0.25 of this model (t); use dt <= "
         "0.225\n"},
        // A smaller limit that reads as the one named, in its digits, is not called smaller than itself;
        // one that reads apart is named with those digits.
        {0.3, {StepLimit{0.250004, "s", true}, StepLimit{0.25, "e", false}},
         "Time step dt = 0.3 exceeds the stability limit 0.25 of this model (s); use dt <= 0.225", ""},
        {0.2500041, {StepLimit{0.250004, "s", true}, StepLimit{0.25, "e", false}},
         "Time step dt = 0.2500041 exceeds the stability limit 0.250004 of this model (s), and its estimated limit "
         "0.25 is smaller; use dt <= 0.225", ""},
        {0.3, {StepLimit{0.05, "a", false}, StepLimit{0.05 + 1e-12, "b", false}}, "",
         "[WARN] Time step dt = 0.3 exceeds the estimated stability limit 0.05 of this model (a); use dt <= 0.045\n"
         "[WARN] Time step dt = 0.3 exceeds the estimated stability limit 0.05 of this model (b); use dt <= 0.045\n"},
        // A limit one value makes small names that value before the dt it would take.
        {0.05, {StepLimit{1.55e-9, "exchange", true, LimitDriver{"mu_initial", -50.0}}},
         "Time step dt = 0.05 exceeds the stability limit 1.55e-9 of this model (exchange); mu_initial = -50 sets "
         "this limit: change it, or use dt <= 1.395e-9", ""},
        {0.02, {StepLimit{0.005, "diffusion", true}, StepLimit{5e-30, "growth", false, LimitDriver{"chi_min", 1e-30}}},
         "Time step dt = 0.02 exceeds the stability limit 0.005 of this model (diffusion), and its estimated limit "
         "5e-30 is smaller; chi_min = 1e-30 sets that limit: change it, or use dt <= 4.5e-30", ""},
        // A limit that underflows to 0, from a spacing whose inverse square overflows or a coefficient
        // whose product with it does, advises no dt (each would be refused) but what to change.
        {1e-300, {StepLimit{diffusion_limit(1.0, {1e-300}), "diffusion of mu, D/chi = 1", true}},
         "Time step dt = 1e-300 exceeds the stability limit 0 of this model (diffusion of mu, D/chi = 1); no dt is "
         "within it: coarsen the grid or lower the coefficient", ""},
        {1.0, {quarter, StepLimit{diffusion_limit(1e300, {1e-10, 1.0}), "diffusion of mu, D/chi = 1e300", false}},
         "Time step dt = 1 exceeds the stability limit 0.25 of this model (diffusion of mu, D/chi = 1), and its "
         "estimated limit 0 is smaller; no dt is within it: coarsen the grid or lower the coefficient", ""},
        {0.05, {StepLimit{0.0, "exchange", true, LimitDriver{"mu_initial", -1e300}}},
         "Time step dt = 0.05 exceeds the stability limit 0 of this model (exchange); mu_initial = -1e300 sets "
         "this limit: no dt is within it, change it", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dt);
        tessalume::core::ConfigEntryScope scope("entry");
        testing::internal::CaptureStderr();
        // A record checked twice in one load warns once.
        auto first = check_time_step(c.dt, c.limits, "test");
        auto again = check_time_step(c.dt, c.limits, "test");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.warning);
        EXPECT_EQ(first ? first->payload() : "", c.error);
        EXPECT_EQ(again.has_value(), first.has_value());
        // Following the advice passes every check without a word.
        const std::string advice = "use dt <= ";
        const std::string& text = c.error.empty() ? c.warning : c.error;
        if (const auto at = text.find(advice); at != std::string::npos) {
            testing::internal::CaptureStderr();
            EXPECT_FALSE(check_time_step(std::stod(text.substr(at + advice.size())), c.limits, "test"));
            EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        }
    }
}

// A run that fails with no cause measured (kSmallerStepUnknown) after its load warned that dt lies beyond
// an estimate names that warning and its advice instead; what the load did not warn of it leaves unsaid.
TEST(StepLimits, FailureAfterAWarnedEstimateNamesTheWarningAndItsAdvice) {
    const StepLimit sharp{0.25, "gradient, L*kappa = 1", true};
    const StepLimit estimate{0.1, "diffusion of mu, D/chi = 2.5", false};
    const StepLimit tighter{0.05, "exchange", false};
    const std::string unknown = unstable_message(40, "eta", 3, 0, 0);
    const std::string head = "Simulation became unstable at step 40: eta is not finite (at cell 3, 0, 0)";
    struct Case {
        const char* what;
        double dt;
        std::vector<StepLimit> limits;
        std::string_view step_key;
        std::string failure;   // the run's failure text
        std::string expected;  // as the run reports it
    };
    const Case cases[] = {
        {"beyond the estimate", 0.2, {sharp, estimate}, "dt", unknown,
         head + "; the load warned that dt = 0.2 exceeds the estimated stability limit 0.1 of this model (diffusion "
                "of mu, D/chi = 2.5); use dt <= 0.09"},
        {"at the estimate", 0.1, {estimate}, "dt", unknown,
         head + "; the load warned that dt = 0.1 reaches the estimated stability limit 0.1 of this model (diffusion of "
                "mu, D/chi = 2.5); use dt <= 0.09"},
        {"two estimates: the one farthest beyond", 0.2, {estimate, tighter}, "dt", unknown,
         head + "; the load warned that dt = 0.2 exceeds the estimated stability limit 0.05 of this model (exchange); "
                "use dt <= 0.045"},
        {"the key that bounds an adaptive step", 0.2, {estimate}, "dt_max", unknown,
         head + "; the load warned that dt = 0.2 exceeds the estimated stability limit 0.1 of this model (diffusion of "
                "mu, D/chi = 2.5); use dt_max <= 0.09"},
        {"within every limit", 0.09, {sharp, estimate}, "dt", unknown, unknown},
        {"a sharp limit passed is no warning", 0.2, {sharp}, "dt", unknown, unknown},
        {"a cause the solver measured", 0.2, {estimate}, "dt", head + "; eps = 0.5 holds it", head + "; eps = 0.5 holds it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ConfigEntryScope scope("entry");
        testing::internal::CaptureStderr();
        EXPECT_FALSE(check_time_step(c.dt, c.limits, "test", c.step_key));
        testing::internal::GetCapturedStderr();
        const auto& warned = scope.warned_time_step();
        EXPECT_EQ(warned ? replace_unknown_close(c.failure, warned->close) : c.failure, c.expected);
    }
    // Each entry keeps its own load's warning: the next entry, warned of nothing, fails as it would alone,
    // and a refused step leaves nothing to name.
    {
        ConfigEntryScope first("first");
        testing::internal::CaptureStderr();
        EXPECT_FALSE(check_time_step(0.2, {sharp, estimate}, "test"));
        testing::internal::GetCapturedStderr();
        EXPECT_TRUE(first.warned_time_step());
    }
    {
        ConfigEntryScope second("second");
        EXPECT_FALSE(check_time_step(0.05, {sharp, estimate}, "test"));
        EXPECT_TRUE(check_time_step(0.3, {sharp}, "test"));
        EXPECT_FALSE(second.warned_time_step());
    }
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
                  "in (at cell 0, 3, 16666); whether a smaller dt holds it is not known");
    }
    v[5] = std::numeric_limits<double>::infinity();
    auto e = check_range(7, "eta", v, 3, 4, -std::numeric_limits<double>::infinity(),
                         std::numeric_limits<double>::infinity());
    ASSERT_TRUE(e);
    EXPECT_NE(e->payload().find("eta is not finite (at cell 2, 1, 0)"), std::string::npos);
}

TEST(StepLimits, AllenCahnLimitsBoundTheGradientTermAndTheBulkStates) {
    // L = 1, kappa = 1 on a unit square grid: the gradient term alone allows 0.25; wells of height m = 2
    // with gamma = 1.5 have curvature 4 at their minima, and the linearised step allows 1 / (4 + 2).
    const auto l = allen_cahn_limits(1.0, 1.0, 2.0, 1.5, "L*kappa", {1.0, 1.0});
    EXPECT_DOUBLE_EQ(l[0].limit, 0.25);
    EXPECT_TRUE(l[0].sharp);
    EXPECT_EQ(l[0].term, "Allen-Cahn gradient term, L*kappa = 1");
    EXPECT_DOUBLE_EQ(l[1].limit, 1.0 / 6.0);
    EXPECT_TRUE(l[1].sharp);
    EXPECT_EQ(l[1].term, "Allen-Cahn gradient and linearised bulk terms, L*kappa = 1, bulk curvature = 4");
    // A strong pair interaction sets the curvature where another field is whole: m (2 gamma - 1) = 8.
    EXPECT_DOUBLE_EQ(allen_cahn_limits(1.0, 1.0, 1.0, 4.5, "L*kappa", {1.0, 1.0})[1].limit, 1.0 / 8.0);
    // No gradient term: no limit of its own, the wells alone allow 2 / (L m 2).
    const auto wells = allen_cahn_limits(1.0, 0.0, 1.0, 0.0, "L*kappa", {1.0});
    EXPECT_TRUE(std::isinf(wells[0].limit));
    EXPECT_DOUBLE_EQ(wells[1].limit, 1.0);
    // An axis of one point has no Laplacian term.
    EXPECT_DOUBLE_EQ(diffusion_limit(1.0, {1.0, axis_spacing(1, 1.0)}), 0.5);
    EXPECT_DOUBLE_EQ(diffusion_limit(1.0, {1.0, axis_spacing(2, 1.0)}), 0.25);
    // Nor is it crossed by an interface: the coarser spacing is that of the axes of two points or more.
    EXPECT_EQ(coarser_spacing({{1, 9.0}, {2, 0.5}, {64, 0.25}}), 0.5);
    EXPECT_EQ(coarser_spacing({{1, 9.0}, {1, 3.0}}), 0.0);
    // A grid record by its spacings or by its lengths, z counted where the record has it.
    struct BySpacing {
        std::uint64_t nx, ny, nz;
        double dx, dy, dz;
    };
    struct ByLength {
        std::uint64_t nx, ny;
        double Lx, Ly;
    };
    struct ByLength3 {
        std::uint64_t nx, ny, nz;
        double Lx, Ly, Lz;
    };
    EXPECT_EQ(coarser_spacing(BySpacing{8, 8, 1, 0.5, 0.25, 9.0}), 0.5);
    EXPECT_EQ(coarser_spacing(BySpacing{8, 8, 2, 0.5, 0.25, 9.0}), 9.0);
    EXPECT_EQ(coarser_spacing(ByLength{64, 1, 32.0, 100.0}), 0.5);
    EXPECT_EQ(coarser_spacing(ByLength{64, 16, 32.0, 16.0}), 1.0);
    EXPECT_EQ(coarser_spacing(ByLength3{64, 16, 1, 32.0, 4.0, 50.0}), 0.5);
    EXPECT_EQ(coarser_spacing(ByLength3{64, 16, 4, 32.0, 4.0, 50.0}), 12.5);
}

TEST(StepLimits, ConservedMeanFailsOnlyBeyondItsTolerance) {
    // 1.2 million values of 0.5 with one moved: the mean shifts by the moved amount / n. A value that is
    // not finite is the finite checks' to name, with its cell.
    const std::size_t n = 1200000;
    struct Case {
        double moved;  // added to one value
        bool fails;
    };
    const ConservedMean kept{0.5, 1e-6, {}};
    for (const Case c : {Case{0.0, false}, Case{1.0, false}, Case{-1.1, false}, Case{1.3, true}, Case{-2.0, true},
                         Case{std::nan(""), false}, Case{std::numeric_limits<double>::infinity(), false}}) {
        std::vector<double> v(n, 0.5);
        v[n / 2 + 3] += c.moved;
        for (std::size_t workers : {1u, 3u}) {
            ScopedWorkerCount scope(workers);
            SCOPED_TRACE(testing::Message() << "moved " << c.moved << ", workers " << workers);
            const auto e = check_conserved_mean(12, "concentration", v, kept);
            EXPECT_EQ(e.has_value(), c.fails);
        }
    }
    // Near a zero mean the tolerance is a share of the field's span, and never below a floor far above
    // rounding: a field of mean 0 and span 0 does not fail on a change of 1e-15.
    struct Near {
        double span;
        double shift;  // added to every value
        bool fails;
    };
    for (const Near c : {Near{1.0, 0.005, false}, Near{1.0, -0.005, false}, Near{1.0, 0.02, true}, Near{0.0, 1e-15, false},
                         Near{0.0, -1e-12, false}, Near{0.0, 1e-3, true}}) {
        SCOPED_TRACE(testing::Message() << "span " << c.span << ", shift " << c.shift);
        std::vector<double> field(1000);
        for (std::size_t i = 0; i < field.size(); ++i) field[i] = i % 2 == 0 ? 0.25 : -0.25;
        const ConservedMean zero = conserved_mean(field, c.span);
        EXPECT_EQ(zero.start, 0.0);
        for (double& x : field) x += c.shift;
        EXPECT_EQ(check_conserved_mean(5, "c", field, zero).has_value(), c.fails);
    }
    std::vector<double> v(n, 0.5);
    v[0] = 0.5 + 0.25 * static_cast<double>(n);
    const auto e = check_conserved_mean(12, "concentration", v, kept);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->payload(),
              "Simulation became unstable at step 12: the mean of concentration moved from 0.5 to 0.75, though the "
              "model conserves it; whether a smaller dt holds it is not known");
}

TEST(StepLimits, ExactlyConservedMeanHoldsAMillionthOfItsScale) {
    // A step that keeps the mean to rounding is held to kExactConservedDrift of the scale (the larger of
    // the mean and the span): a loss of 1e-4 fails, rounding passes, and the floor of the ordinary drift
    // stays under a field of scale 0. The message prints as many digits as tell the two means apart.
    struct Case {
        double mean, span, shift;
        bool fails;
    };
    for (const Case c : {Case{0.5, 0.25, -0.03 * 0.5, true}, Case{0.5, 0.25, 1e-4 * 0.5, true},
                         Case{0.5, 0.25, 4e-7 * 0.5, false}, Case{0.01, 0.25, 4e-7 * 0.25, false},
                         Case{0.01, 0.25, 2e-6 * 0.25, true}, Case{0.0, 0.0, 5e-9, false}}) {
        SCOPED_TRACE(testing::Message() << "mean " << c.mean << ", shift " << c.shift);
        std::vector<double> v(100, c.mean);
        const ConservedMean kept = conserved_mean(v, c.span, {}, kExactConservedDrift);
        for (double& x : v) x += c.shift;
        EXPECT_EQ(check_conserved_mean(7, "concentration", v, kept).has_value(), c.fails);
    }
    std::vector<double> v(10, 0.5);
    const ConservedMean kept = conserved_mean(v, 0.25, {}, kExactConservedDrift);
    for (double& x : v) x += 6e-7;
    const auto e = check_conserved_mean(7, "concentration", v, kept);
    ASSERT_TRUE(e);
    EXPECT_NE(e->payload().find("moved from 0.5 to 0.500001, though"), std::string::npos) << e->payload();
}

namespace {

// The divergence of a mirror-stencil flux (neighbours of the first node on both sides: the second node)
// of u along every axis of an nx x ny x nz grid, each face carrying the mean of its two nodes' mobility.
std::vector<double> mirror_divergence(const std::vector<double>& u, const std::vector<double>& m,
                                      std::array<std::size_t, 3> n) {
    std::vector<double> div(u.size(), 0.0);
    const std::array<std::size_t, 3> stride{1, n[0], n[0] * n[1]};
    for (std::size_t q = 0; q < u.size(); ++q) {
        const std::array<std::size_t, 3> at{q % n[0], (q / n[0]) % n[1], q / n[0] / n[1]};
        for (int a = 0; a < 3; ++a) {
            if (n[a] == 1) continue;
            const std::size_t minus = at[a] == 0 ? q + stride[a] : q - stride[a];
            const std::size_t plus = at[a] + 1 == n[a] ? q - stride[a] : q + stride[a];
            div[q] += (u[plus] - u[q]) * (0.5 * (m[plus] + m[q])) - (u[q] - u[minus]) * (0.5 * (m[q] + m[minus]));
        }
    }
    return div;
}

}  // namespace

TEST(StepLimits, WeightedMeanIsWhatAMirroredZeroFluxStepConserves) {
    // A mirror-stencil step changes u by a divergence whose plain sum is the flux at the border nodes,
    // counted twice there; weighted 1/2 at the ends of every mirrored axis (so 1/4 at a corner of two,
    // 1/8 at one of three) it sums to rounding. Axes of one and two nodes included.
    struct Case {
        std::array<std::size_t, 3> n;
    } cases[] = {{{9, 7, 1}}, {{2, 5, 1}}, {{1, 6, 1}}, {{5, 4, 3}}, {{17, 1, 2}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.n[0] << " x " << c.n[1] << " x " << c.n[2]);
        const std::size_t size = c.n[0] * c.n[1] * c.n[2];
        std::vector<double> u(size), m(size);
        for (std::size_t q = 0; q < size; ++q) {
            u[q] = std::sin(1.7 * static_cast<double>(q)) + 0.3 * static_cast<double>(q % 5);
            m[q] = 1.0 + 0.5 * std::cos(0.9 * static_cast<double>(q));
        }
        const std::vector<double> div = mirror_divergence(u, m, c.n);
        const NodeWeights w = node_weights(c.n[0], c.n[1], c.n[2], true);
        EXPECT_NEAR(weighted_mean(div, w), 0.0, 1e-14);
        EXPECT_GT(std::abs(ordered_mean(div)), 1e-3);
    }
    // The weights themselves: a single 1 at a corner, on an edge and inside of a 5 x 3 grid, whose
    // weights sum to 4 x 2.
    const NodeWeights w = node_weights(5, 3, 1, true);
    for (const auto& [at, share] : {std::pair{0, 0.25}, std::pair{2, 0.5}, std::pair{7, 1.0}, std::pair{14, 0.25}}) {
        std::vector<double> one(15, 0.0);
        one[at] = 1.0;
        EXPECT_DOUBLE_EQ(weighted_mean(one, w), share / 8.0) << "node " << at;
    }
    // Uniform weights are the plain mean, bit for bit.
    std::vector<double> v(1000);
    for (std::size_t q = 0; q < v.size(); ++q) v[q] = 0.1 * static_cast<double>(q % 7) + 1e-3 * static_cast<double>(q);
    EXPECT_EQ(weighted_mean(v, node_weights(10, 100, 1, false)), ordered_mean(v));
}

TEST(StepLimits, WeightedMeanNeverDependsOnTheWorkers) {
    // 700 x 61 x 3 nodes: several chunks of whole rows.
    const std::size_t nx = 700, ny = 61, nz = 3;
    std::vector<double> v(nx * ny * nz);
    for (std::size_t q = 0; q < v.size(); ++q) v[q] = std::sin(0.37 * static_cast<double>(q)) * 1e3 + 0.5;
    double one = 0.0;
    {
        ScopedWorkerCount scope(1);
        one = weighted_mean(v, node_weights(nx, ny, nz, true));
    }
    for (std::size_t workers : {2u, 3u, 8u}) {
        ScopedWorkerCount scope(workers);
        EXPECT_EQ(weighted_mean(v, node_weights(nx, ny, nz, true)), one) << workers << " workers";
    }
}

TEST(StepLimits, ConservedMeanChecksTheMeanOfItsWeights) {
    // Solute moved from a border node to the node inside it, as a mirrored zero-flux step moves it: the
    // weighted mean stays, the plain one drops by 0.1 / 24, twice its tolerance. A start taken with
    // weights is checked with them.
    const std::size_t nx = 6, ny = 4;
    std::vector<double> c(nx * ny, 0.2);
    const ConservedMean kept = conserved_mean(c, 0.01, node_weights(nx, ny, 1, true));
    EXPECT_DOUBLE_EQ(kept.start, 0.2);
    c[nx * 2] -= 0.2;      // a border node of weight 1/2
    c[nx * 2 + 1] += 0.1;  // its neighbour inside, weight 1
    EXPECT_FALSE(check_conserved_mean(40, "concentration", c, kept));
    const ConservedMean plain = conserved_mean(std::vector<double>(nx * ny, 0.2), 0.01);
    EXPECT_TRUE(check_conserved_mean(40, "concentration", c, plain));
}

// The coupled rate is the limit of forward Euler on the exchange it describes: iterate the step of
// (de, dmu1, dmu2) with de' = -a de + sum b_i dmu_i, dmu_i' = -d_i dmu_i - c_i de' and see the
// perturbation shrink a little below 2 / rate and grow a little beyond, for one potential exactly and for
// two with the rate of the summed exchanges and the larger diffusion as a bound (never beyond it).
TEST(StepLimits, CoupledDecayRateBoundsTheExplicitStepOfAnExchange) {
    EXPECT_DOUBLE_EQ(coupled_decay_rate(3.0, 0.0, 5.0), 5.0);
    EXPECT_DOUBLE_EQ(coupled_decay_rate(7.0, 0.0, 5.0), 7.0);
    struct Case {
        double a, b1, c1, d1, b2, c2, d2;
        bool exact;
    };
    const Case cases[] = {{16.0, 0.2, 0.2, 16.0, 0.0, 0.0, 0.0, true},   // alike rates: the exchange counts most
                          {6.5, 1.5, 0.9, 8.0, 0.0, 0.0, 0.0, true},
                          {2.0, 2.0, 3.0, 16.0, 0.0, 0.0, 0.0, true},
                          {16.0, 0.4, 0.5, 160.0, 0.3, 0.6, 80.0, false}};
    auto growth = [](const Case& c, double dt) {
        std::array<double, 3> x{1.0, 0.7, -0.4};
        double norm = 0.0;
        for (int n = 0; n < 4000; ++n) {
            const double de = -c.a * x[0] + c.b1 * x[1] + c.b2 * x[2];
            const std::array<double, 3> rate{de, -c.d1 * x[1] - c.c1 * de, -c.d2 * x[2] - c.c2 * de};
            for (int i = 0; i < 3; ++i) x[i] += dt * rate[i];
            norm = std::fabs(x[0]) + std::fabs(x[1]) + std::fabs(x[2]);
        }
        return norm;
    };
    for (const Case& c : cases) {
        const double limit = 2.0 / coupled_decay_rate(c.a, c.b1 * c.c1 + c.b2 * c.c2, std::max(c.d1, c.d2));
        SCOPED_TRACE(c.a);
        EXPECT_LT(growth(c, 0.99 * limit), 1.0);
        if (c.exact) {
            EXPECT_GT(growth(c, 1.01 * limit), 1e3);
        }
        // Below the uncoupled limit, the exchange alone makes the step grow.
        if (c.exact && c.b1 * c.c1 > 0.5) {
            EXPECT_LT(limit, 2.0 / std::max(c.a, c.d1));
        }
    }
}

// The rate is the larger root of r^2 - (a + k + d) r + a d, checked against the root computed in 113-bit
// arithmetic (whose exponent holds the square of any double) over random inputs of both signs of a and of
// the sum, magnitudes from 1e-300 to the largest double, sums that cancel to a few ulps, and the corners
// where a or d reaches half the largest double. Correct within two ulps there, +inf exactly where the
// root exceeds the largest double, and a negative exchange adds nothing.
namespace {

using Quad = __float128;

Quad quad_sqrt(Quad v) {
    if (!(v > 0)) return 0;
    Quad y = std::sqrt(static_cast<long double>(v));
    for (int i = 0; i < 3; ++i) y = (y + v / y) / 2;
    return y;
}

// The larger root, with its discriminant as a sum of terms of one sign and, where the sum a + k + d is
// negative, from the product of the roots over the smaller one, so that 113 bits hold it far beyond
// what a double resolves.
double exact_coupled_rate(double a, double k, double d) {
    const Quad A = a, K = std::max(0.0, k), D = d;
    const Quad s = (A + K) + D;
    const Quad root = quad_sqrt(((A + K) - D) * ((A + K) - D) + 4 * D * K);
    const Quad rate = s >= 0 ? (s + root) / 2 : (A * D) / ((s - root) / 2);
    return static_cast<double>(rate);
}

}  // namespace

TEST(StepLimits, CoupledDecayRateIsTheLargerRootForAnyFiniteRates) {
    const double big = std::numeric_limits<double>::max();
    auto check = [](double a, double k, double d) {
        const double got = coupled_decay_rate(a, k, d), want = exact_coupled_rate(a, k, d);
        if (std::isinf(want)) {
            EXPECT_TRUE(std::isinf(got) && got > 0) << a << " " << k << " " << d << ": " << got;
            return;
        }
        const double tolerance = 4.5e-16 * std::fabs(want) + 2.0 * std::numeric_limits<double>::denorm_min();
        EXPECT_NEAR(got, want, tolerance) << a << " " << k << " " << d;
    };
    struct Case {
        double a, k, d, rate;
    };
    // Cases whose root is plain: a sum that cancels leaves the product of the roots, a d, over the
    // smaller, -1 (the rate is d, not 0); a or d at half the largest double or beyond keeps its own rate.
    for (const Case& c : {Case{-1.0, 0.0, 1e-17, 1e-17}, Case{4.0, 0.0, 0.0, 4.0}, Case{-4.0, 0.0, 0.0, 0.0},
                          Case{0.6 * big, 0.0, 0.6 * big, 0.6 * big}, Case{big, 0.0, 0.5 * big, big},
                          Case{0.5 * big, 0.0, big, big}, Case{-big, 0.0, big, big}, Case{3.0, -2.0, 5.0, 5.0}}) {
        SCOPED_TRACE(testing::Message() << c.a << " " << c.k << " " << c.d);
        EXPECT_EQ(coupled_decay_rate(c.a, c.k, c.d), c.rate);
    }
    EXPECT_FALSE(std::signbit(coupled_decay_rate(-4.0, 0.0, 0.0)));  // a limit 2 / rate of +inf, not -inf
    EXPECT_TRUE(std::isinf(coupled_decay_rate(big, big, big)));
    std::mt19937_64 gen(20261214);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    auto magnitude = [&] {
        const double r = unit(gen);
        if (r < 0.1) return big * (0.25 + 0.75 * unit(gen));  // near the largest double
        if (r < 0.15) return 0.0;
        return std::fmin(big, std::pow(10.0, -300.0 + 608.3 * unit(gen)));
    };
    for (int n = 0; n < 40000; ++n) {
        double a = magnitude(), k = magnitude(), d = magnitude();
        if (unit(gen) < 0.6) a = -a;
        const double r = unit(gen);
        // Sums that cancel: k or k + d a few ulps from -a, where a plain sum of the roots loses every digit.
        if (r < 0.2) k = std::fabs(a) * (1.0 + 1e-15 * (unit(gen) - 0.5));
        if (r >= 0.2 && r < 0.3) d = std::fabs(a) * 1e-17 * unit(gen), k = std::fabs(a) - d;
        if (unit(gen) < 0.05) k = -k;
        check(a, k, d);
    }
}
