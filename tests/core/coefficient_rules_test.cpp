// The shared domain rules: each kind accepts its own values and refuses the rest with the key and the
// value in its readable form.
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/coefficient_rules.hpp"

namespace tessalume::core {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

struct Case {
    Domain domain;
    double value;
    const char* refusal;  // nullptr when the value is in the domain
};

TEST(DomainRules, EachKindAcceptsItsDomainAndNamesKeyAndValueOtherwise) {
    const Case cases[] = {
        {Domain::Finite, -1e300, nullptr},
        {Domain::Finite, 0.0, nullptr},
        {Domain::Finite, kNaN, "k must be finite, got NaN"},
        {Domain::Finite, -kInf, "k must be finite, got -inf"},
        {Domain::Positive, 1e-300, nullptr},
        {Domain::Positive, 0.0, "k must be positive, got 0"},
        {Domain::Positive, -1.0, "k must be positive, got -1"},
        {Domain::Positive, kInf, "k must be finite, got inf"},
        {Domain::Positive, kNaN, "k must be finite, got NaN"},
        {Domain::NonNegative, 0.0, nullptr},
        {Domain::NonNegative, -0.0, nullptr},
        {Domain::NonNegative, -0.12, "k must be non-negative, got -0.12"},
        {Domain::NonNegative, -1e308, "k must be non-negative, got -1e308"},
        {Domain::Fraction, 0.0, nullptr},
        {Domain::Fraction, 1.0, nullptr},
        {Domain::Fraction, -1e-12, "k must lie in [0, 1], got -1e-12"},
        {Domain::Fraction, 1.5, "k must lie in [0, 1], got 1.5"},
        // Digits enough to read as outside, never rounded into the range.
        {Domain::Fraction, 1.00001, "k must lie in [0, 1], got 1.00001"},
        {Domain::Fraction, 1.0000000000000002, "k must lie in [0, 1], got 1.0000000000000002"},
        {Domain::OpenFraction, 1.00001, "k must lie strictly between 0 and 1, got 1.00001"},
        {Domain::Fraction, kNaN, "k must be finite, got NaN"},
        {Domain::OpenFraction, 0.5, nullptr},
        {Domain::OpenFraction, 0.0, "k must lie strictly between 0 and 1, got 0"},
        {Domain::OpenFraction, 1.0, "k must lie strictly between 0 and 1, got 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(static_cast<int>(c.domain)) + " " + std::to_string(c.value));
        const std::optional<std::string> got = domain_rule({"k", c.value, c.domain});
        if (c.refusal == nullptr) {
            EXPECT_EQ(got, std::nullopt);
        } else {
            EXPECT_EQ(got, std::optional<std::string>(c.refusal));
        }
    }
}

TEST(DomainRules, TheFirstBrokenRuleInOrderIsReported) {
    EXPECT_EQ(domain_rules({{"a", 1.0, Domain::Positive}, {"b", 2.0, Domain::Fraction}, {"c", -1.0, Domain::Positive}}),
              std::optional<std::string>("b must lie in [0, 1], got 2"));
    EXPECT_EQ(domain_rules({{"a", 1.0, Domain::Positive}, {"b", 0.2, Domain::Fraction}}), std::nullopt);
}

TEST(SignRules, NaNIsLeftToTheFinitenessRulesAndBrokenSignsNameTheValue) {
    EXPECT_EQ(sign_rules({{"m", kNaN, Sign::Positive}, {"d", kNaN, Sign::NonNegative}}), std::nullopt);
    EXPECT_EQ(sign_rules({{"m", 1.0, Sign::Positive}, {"d", -0.12, Sign::NonNegative}}),
              std::optional<std::string>("d must be non-negative, got -0.12"));
    EXPECT_EQ(sign_rules({{"m", 0.0, Sign::Positive}}), std::optional<std::string>("m must be positive, got 0"));
}

// Only a value above 0.5 passes (NaN is refused like 0.5); each holder writes its own words around the
// key, the readable value, the term and its curvature.
TEST(InteractionRule, OnlyAboveOneHalfPassesAndEachHolderNamesKeyValueAndCurvature) {
    const std::string grain = ": at or below it no grain holds against the other order parameters (the bulk "
                              "energy's curvature m*(2*g - 1) in them at a grain's bulk state is not positive)";
    const std::string phase = " holds against the other's order parameter (the bulk energy's curvature "
                              "m*(2*g - 1) at the bulk states is not positive)";
    struct Row {
        Holder holder;
        double value;
        std::optional<std::string> refusal;
    };
    const Row rows[] = {
        {Holder::Grain, 0.5000001, std::nullopt},
        {Holder::Phase, 1.5, std::nullopt},
        {Holder::Grain, 0.5, "g must be above 0.5, got 0.5" + grain},
        {Holder::Grain, kNaN, "g must be above 0.5, got NaN" + grain},
        {Holder::Phase, 0.0045, "g must be above 0.5, got 0.0045: at or below it neither phase" + phase},
        {Holder::PhaseOfPair, 0.5, "g must be above 0.5, got 0.5: at or below it neither phase of the pair" + phase},
        {Holder::PhaseOfPair, -kNaN, "g must be above 0.5, got NaN: at or below it neither phase of the pair" + phase},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(static_cast<int>(r.holder)) + " " + std::to_string(r.value));
        EXPECT_EQ(interaction_rule({"g", r.value, r.holder, "bulk energy", "m*(2*g - 1)"}), r.refusal);
    }
}

// A profile under the share of the spacing is refused with the keys, the values and the spacing; each of
// the two values it advises passes the rule alone, also where the exact bound falls on a 4-digit text.
TEST(ProfileRule, NarrowProfilesAreRefusedAndTheAdvisedValuesPass) {
    struct Row {
        double kappa, well, spacing, share;
        std::optional<std::string> refusal;
    };
    const std::string lock = ": interfaces this narrow lock to the grid and move with dt; raise k or lower w to a length of at least ";
    const Row rows[] = {
        {2.0, 2.0, 1.0, 0.57, std::nullopt},
        {1.0, 0.5, 0.0, 0.57, std::nullopt},  // no spacing: nothing to resolve
        {2.0, 20.0, 1.0, 0.57,
         "k = 2 and w = 20 set a c profile length sqrt(k/(2*w)) = 0.2236, under 0.57 of the grid spacing 1" + lock +
             "0.57 (k >= 13 or w <= 3.077), or refine the grid"},
        {0.02, 2.0, 1.0, 0.57,
         "k = 0.02 and w = 2 set a c profile length sqrt(k/(2*w)) = 0.07071, under 0.57 of the grid spacing 1" + lock +
             "0.57 (k >= 1.3 or w <= 0.03077), or refine the grid"},
        {0.1, 0.5, 2.5, 0.42,
         "k = 0.1 and w = 0.5 set a c profile length sqrt(k/(2*w)) = 0.3162, under 0.42 of the grid spacing 2.5" +
             lock + "1.05 (k >= 1.103 or w <= 0.04535), or refine the grid"},
        // A bound on the well below the smallest normal number is not offered.
        {5e-324, 1.5, 1.0, 0.5,
         "k = 4.941e-324 and w = 1.5 set a c profile length sqrt(k/(2*w)) = 0, under 0.5 of the grid spacing 1" +
             lock + "0.5 (k >= 0.75), or refine the grid"},
        // A grid so coarse that no finite value of either key holds: only a finer grid is advised.
        {1.0, 0.5, 1e200, 0.5,
         "k = 1 and w = 0.5 set a c profile length sqrt(k/(2*w)) = 1, under 0.5 of the grid spacing 1e200: "
         "interfaces this narrow lock to the grid and move with dt; no finite k or w holds at this spacing: refine the "
         "grid to a spacing of at most 2"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(r.kappa) + " " + std::to_string(r.well) + " " + std::to_string(r.spacing));
        EXPECT_EQ(profile_rule({"k", r.kappa, "w", r.well, "c", "interfaces", r.share}, r.spacing), r.refusal);
    }
    // Over many values the advice's kappa and well pass, and 4 digits closer to the bound would not.
    for (int i = 1; i < 2000; ++i) {
        const double well = 0.37 * i, kappa = 0.001 * i, spacing = 1.0 + 0.013 * (i % 97);
        const auto text = profile_rule({"k", kappa, "w", well, "c", "interfaces", 0.57}, spacing);
        ASSERT_TRUE(text) << i;
        const std::size_t at = text->find("(k >= ");
        const double k_least = std::stod(text->substr(at + 6));
        const double w_most = std::stod(text->substr(text->find(" or w <= ") + 9));
        EXPECT_FALSE(profile_rule({"k", k_least, "w", well, "c", "interfaces", 0.57}, spacing)) << *text;
        EXPECT_FALSE(profile_rule({"k", kappa, "w", w_most, "c", "interfaces", 0.57}, spacing)) << *text;
        EXPECT_LT(k_least, 2.0 * well * (0.57 * spacing) * (0.57 * spacing) * 1.002) << *text;
        EXPECT_GT(w_most, kappa / (2.0 * (0.57 * spacing) * (0.57 * spacing)) * 0.998) << *text;
    }
}

// The rule's parameters: a well w x^2 (1 - x)^2 whose length is sqrt(kappa/w) (a well factor of 1), a
// least well the advice may name (a well that keeps two phases apart: below it only kappa is named,
// and not "lower w"), an advised length beyond the refused one (where the model's answer needs more
// than the grid carries) and a road that keeps the well fixed.
TEST(ProfileRule, ItsParametersShapeTheLengthAndTheAdvice) {
    const std::string lock = ": interfaces this narrow lock to the grid and move with dt; ";
    struct Row {
        ProfileRule rule;
        double spacing;
        std::optional<std::string> refusal;
    };
    const Row rows[] = {
        {{"kappa", 0.5, "w", 1.0, "oxide", "interfaces", 0.85, true, 1.0}, 1.0,
         "kappa = 0.5 and w = 1 set an oxide profile length sqrt(kappa/w) = 0.7071, under 0.85 of the grid spacing 1" +
             lock + "raise kappa or lower w to a length of at least 0.85 (kappa >= 0.7225 or w <= 0.692), or refine the grid"},
        {{"kappa", 0.7225, "w", 1.0, "oxide", "interfaces", 0.85, true, 1.0}, 1.0, std::nullopt},
        {{"kappa", 0.5, "w", 0.692, "oxide", "interfaces", 0.85, true, 1.0}, 1.0, std::nullopt},
        // Below the least well only kappa is advised.
        {{"kappa", 0.1, "w", 0.3, "oxide", "interfaces", 0.85, true, 1.0, 0.2813}, 1.0,
         "kappa = 0.1 and w = 0.3 set an oxide profile length sqrt(kappa/w) = 0.5774, under 0.85 of the grid spacing 1" +
             lock + "raise kappa to a length of at least 0.85 (kappa >= 0.2168), or refine the grid"},
        {{"kappa", 0.1, "w", 0.3, "oxide", "interfaces", 0.85, true, 1.0, 0.1}, 1.0,
         "kappa = 0.1 and w = 0.3 set an oxide profile length sqrt(kappa/w) = 0.5774, under 0.85 of the grid spacing 1" +
             lock + "raise kappa or lower w to a length of at least 0.85 (kappa >= 0.2168 or w <= 0.1384), or refine the grid"},
        // Refused under a quarter of the spacing, advised to one spacing; at 0.25 it loads.
        {{"kappa", 0.03, "m", 0.25, "phase", "interfaces", 0.25, true, 2.0, 0.0, 1.0}, 1.0,
         "kappa = 0.03 and m = 0.25 set a phase profile length sqrt(kappa/(2*m)) = 0.2449, under 0.25 of the grid "
         "spacing 1" + lock + "raise kappa or lower m to a length of at least 1 (kappa >= 0.5 or m <= 0.015), or refine "
         "the grid"},
        {{"kappa", 0.03125, "m", 0.25, "phase", "interfaces", 0.25, true, 2.0, 0.0, 1.0}, 1.0, std::nullopt},
        // A road that keeps the well: only kappa, and only a finer grid where no finite kappa holds.
        {{"kappa_spinodal", 0.1, "m", 1.5, "phase", "interfaces", 0.5, false}, 1.0,
         "kappa_spinodal = 0.1 and m = 1.5 set a phase profile length sqrt(kappa_spinodal/(2*m)) = 0.1826, under 0.5 "
         "of the grid spacing 1" + lock + "raise kappa_spinodal to a length of at least 0.5 (kappa_spinodal >= 0.75), or "
         "refine the grid"},
        {{"k", 1.0, "w", 0.5, "c", "interfaces", 0.5, false}, 1e200,
         "k = 1 and w = 0.5 set a c profile length sqrt(k/(2*w)) = 1, under 0.5 of the grid spacing 1e200" + lock +
             "no finite k holds at this spacing: refine the grid to a spacing of at most 2"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.refusal.value_or("loads"));
        EXPECT_EQ(profile_rule(r.rule, r.spacing), r.refusal);
    }
}

// A bound's text lies on the side where values hold, and moves one more unit where the rounding of the
// value read back falls on the wrong side of the edge.
TEST(ProfileRule, HoldingBoundsRoundTowardsWhereValuesHold) {
    EXPECT_EQ(holding_bound(0.72249, Holds::Above, [](double v) { return v >= 0.72249; }), "0.7225");
    EXPECT_EQ(holding_bound(0.69204, Holds::Below, [](double v) { return v <= 0.69204; }), "0.692");
    EXPECT_EQ(holding_bound(2.5, Holds::Below, [](double v) { return v <= 2.5; }), "2.5");
    // The rule itself holds only strictly beyond the 4-digit edge: the text moves past it.
    EXPECT_EQ(holding_bound(2.5, Holds::Below, [](double v) { return v < 2.5; }), "2.499");
    EXPECT_EQ(holding_bound(0.75, Holds::Above, [](double v) { return v > 0.75; }), "0.7501");
}

}  // namespace
}  // namespace tessalume::core
