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

}  // namespace
}  // namespace tessalume::core
