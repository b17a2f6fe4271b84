// The explicit step's limits of the two-phase model: the anisotropy's largest factor on
// mobility * kappa, the Allen-Cahn limit at the bulk states and the diffusion limits of mu.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "solvers/grand_potential/common/solidification_ripening/limits.hpp"
#include "solvers/grand_potential/solidification/params.hpp"

using namespace tessalume;

TEST(TwoPhaseLimits, AnisotropyFactorIsTheLargestOverTheRangeOfTheNormal) {
    struct Case {
        double sigma, mu, factor;
    } cases[] = {
        {0.0, 0.0, 1.0},
        {0.2, 0.2, 1.0},                 // 1 - 0.04 a^2: largest at a = 0
        {0.3, 0.25, 1.0 + 1.0 / 120.0},  // 1 + 0.05 a - 0.075 a^2: at its vertex a = 1/3
        {0.3, 0.0, 1.3},                 // at a = 1
        {0.2, -0.2, 1.44},               // (1 + 0.2 a)^2 at a = 1
        {0.1, 0.3, 1.17},                // vertex beyond -1: at a = -1
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(gp_two_phase::anisotropy_gradient_factor(c.sigma, c.mu), c.factor, 1e-12) << c.sigma << " " << c.mu;
    }
}

namespace {

// The example's crystal: a nucleus of radius 5 in a 128 x 128 box, its liquid at mu -1.5.
gp_solidification::SolidificationParams example_crystal() {
    gp_solidification::SolidificationParams e;
    e.grid.nx = e.grid.ny = 128;
    e.grid.Lx = e.grid.Ly = 128.0;
    e.kappa = 0.4242, e.mobility = 2.0, e.mu_initial = -1.5, e.initial.radius = 5.0;
    return e;
}

gp_solidification::SolidificationParams grid16() {
    gp_solidification::SolidificationParams p;
    p.grid.nx = p.grid.ny = 16;
    p.grid.Lx = p.grid.Ly = 16.0;
    return p;
}

std::vector<core::StepLimit> limits_named(const gp_solidification::SolidificationParams& p, std::string_view start,
                                          double mu_start, double radius = 1e300) {
    std::vector<core::StepLimit> found;
    for (const core::StepLimit& l : gp_two_phase::step_limits(p, 1.0, {mu_start}, radius)) {
        if (l.term.starts_with(start)) found.push_back(l);
    }
    return found;
}

// A front-lag limit's case: the limit `limit_of` gives for a front of this speed and travel over a
// profile width or grid spacing `length`, infinite where no front moves.
struct LagCase {
    double rate, speed, diffusion_travel, time, extent, length, limit;
};

template <class LimitOf, std::size_t N>
void expect_lag_limits(LimitOf limit_of, const LagCase (&cases)[N]) {
    for (const LagCase& c : cases) {
        const core::StepLimit l = limit_of(c.rate, c.speed, c.diffusion_travel, c.time, c.extent, c.length);
        if (std::isinf(c.limit)) {
            EXPECT_EQ(l.limit, c.limit) << c.speed << " " << c.time;
        } else {
            EXPECT_NEAR(l.limit, c.limit, 1e-12 * c.limit) << c.rate << " " << c.speed << " " << c.length << " " << c.time;
        }
        EXPECT_TRUE(l.sharp);
    }
}

}  // namespace

TEST(TwoPhaseLimits, BothPhasesDiffusionLimitsRefuse) {
    // Both phases fill regions of the grid from step 0 (the parent around the nuclei, the nuclei
    // themselves), so the faster one's limit is the exact one.
    auto p = grid16();
    auto d = limits_named(p, "diffusion of mu", 0.0);
    ASSERT_EQ(d.size(), 2u);
    EXPECT_TRUE(d[0].sharp && d[1].sharp);
    EXPECT_DOUBLE_EQ(d[0].limit, 0.25);  // IdealSolution: D0 and D1 themselves
    EXPECT_DOUBLE_EQ(d[1].limit, 2.5);
    // Under Parabolic both are scaled by 1 / (Va epsilon chi).
    p.D1 = 4.0;
    p.energy_model = core::EnergyModel::Parabolic;
    p.chi = 2.0;
    d = limits_named(p, "diffusion of mu", 0.0);
    ASSERT_EQ(d.size(), 2u);
    EXPECT_DOUBLE_EQ(d[0].limit, 0.5);
    EXPECT_DOUBLE_EQ(d[1].limit, 0.125);
    EXPECT_EQ(d[1].term, "diffusion of mu in phase b, D1/(Va*epsilon*chi) = 2");
}

TEST(TwoPhaseLimits, BulkStateLimitAddsTheGrandPotentialGapAtTheStartingPotential) {
    // dt <= 2 / (mobility (8 kappa / dx^2 + curvature)), curvature = max(2 m, m (2 gamma - 1) + 2 |omega_a -
    // omega_b|) with the gap taken at the starting potentials and mu_eq: kT (c0 - c1)(1 - e^(mu - mu_eq)/kT)
    // under IdealSolution, (c0 - c1) |mu| / Va under Parabolic; inside the smallest particle, of radius r,
    // sigma / r with sigma = (sqrt(2)/3) sqrt(kappa m).
    const double sigma = std::sqrt(2.0) / 3.0 * std::sqrt(0.5 * 0.25);
    struct Case {
        const char* name;
        core::EnergyModel model;
        double m, gamma, mu_start, radius, curvature;
    } cases[] = {
        {"at equilibrium the own well decides", core::EnergyModel::IdealSolution, 0.25, 1.5, 0.0, 1e300, 0.5},
        {"the other well decides", core::EnergyModel::IdealSolution, 0.25, 3.0, 0.0, 1e300, 1.25},
        {"ideal, supersaturated", core::EnergyModel::IdealSolution, 0.25, 1.5, -0.17, 1e300,
         0.5 + 2.0 * 0.25 * (1.0 - std::exp(-0.17))},
        {"a small particle beyond the far field", core::EnergyModel::IdealSolution, 0.25, 1.5, -0.17, 2.5,
         0.5 + 2.0 * sigma / 2.5},
        {"parabolic, undersaturated", core::EnergyModel::Parabolic, 1.0, 1.5, 0.8, 1e300, 2.0 + 2.0 * 0.25 * 0.8 / 2.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = grid16();
        p.energy_model = c.model;
        p.mobility = 3.0;
        p.kappa = 0.5;
        p.m = c.m;
        p.gamma = c.gamma;
        p.Va = 2.0;
        const auto bulk = limits_named(p, "Allen-Cahn gradient and linearised bulk terms", c.mu_start, c.radius);
        ASSERT_EQ(bulk.size(), 1u);
        EXPECT_TRUE(bulk[0].sharp);
        EXPECT_NEAR(bulk[0].limit, 2.0 / (3.0 * (4.0 + c.curvature)), 1e-12);
    }
}

TEST(TwoPhaseLimits, ADeepWellHoldsTheStepBelowOvershootingItsBulkStates) {
    // A point beside an interface falls into its well unheld by the gradient term: dt <= 1 / (mobility
    // curvature), named where it lies below the limit of the gradient and bulk terms together (the bulk
    // curvature above 8 kappa / dx^2 = 4).
    const char* name = "Allen-Cahn bulk term at the bulk states";
    for (const auto& [m, overshoot] : {std::pair{0.25, 0.0}, std::pair{1.9, 0.0}, std::pair{5.0, 1.0 / 30.0}}) {
        SCOPED_TRACE(m);
        auto p = grid16();
        p.mobility = 3.0;
        p.kappa = 0.5;
        p.m = m;
        const auto limits = limits_named(p, name, 0.0, 1e300);
        if (overshoot == 0.0) {
            EXPECT_TRUE(limits.empty());
            continue;
        }
        ASSERT_EQ(limits.size(), 1u);
        EXPECT_TRUE(limits[0].sharp);
        EXPECT_DOUBLE_EQ(limits[0].limit, overshoot);
    }
}

TEST(TwoPhaseLimits, CouplingOfMuAndThePhaseFractionIsRefusedBelowEachRateAlone) {
    // The feedback of mu on itself through the phase change is the largest of |grad h|^2 (c_a - c_b)^2 / chi
    // across the interface: 2 (c0 - c1)^2 / (Va chi) under Parabolic (where the phases are even), and
    // under IdealSolution, whose chi follows h, more than on the circle eta_a^2 + eta_b^2 = 1, where it is
    // 4 kT (sqrt(c0) - sqrt(c1))^2.
    auto p = grid16();
    p.energy_model = core::EnergyModel::Parabolic;
    p.chi = 0.5;
    p.Va = 2.0;
    EXPECT_DOUBLE_EQ(gp_two_phase::phase_change_feedback(p, {0.0}), 2.0 * 0.25 * 0.25 / (2.0 * 0.5));
    EXPECT_DOUBLE_EQ(gp_two_phase::interface_feedback_weight(0.4, 0.4), 2.0 / 0.4);
    p = grid16();
    for (double c1 : {0.05, 0.01, 0.002}) {
        p.c1 = c1;
        const double circle = 4.0 * std::pow(std::sqrt(p.c0) - std::sqrt(c1), 2.0);
        EXPECT_GT(gp_two_phase::phase_change_feedback(p, {-0.17}), circle) << c1;
        // The potential enters through e^((mu - mu_eq)/kT) at the highest of the start and mu_eq.
        EXPECT_NEAR(gp_two_phase::phase_change_feedback(p, {0.3}),
                    std::exp(0.3) * gp_two_phase::phase_change_feedback(p, {-0.17}), 1e-12);
    }

    // The coupled pair decays faster than each of its rates alone, and as each of them without feedback.
    struct Pair {
        double gradient, diffusion, coupling;
    } pairs[] = {{8.0, 8.0, 0.84}, {8.0, 0.8, 1.0}, {1.0, 10.0, 3.0}};
    for (const Pair& c : pairs) {
        const auto l = gp_two_phase::coupling_limit(c.gradient, c.diffusion, c.coupling);
        ASSERT_TRUE(l.has_value());
        EXPECT_TRUE(l->sharp);
        EXPECT_LT(l->limit, 2.0 / std::fmax(c.gradient, c.diffusion + c.coupling));
        const double x = 2.0 / l->limit;
        EXPECT_NEAR(x * x - (c.gradient + c.diffusion + c.coupling) * x + c.gradient * c.diffusion, 0.0, 1e-9);
        // Equal rates move by the square root of the feedback.
        EXPECT_NEAR(gp_two_phase::coupling_limit(c.gradient, c.diffusion, 1e-12)->limit,
                    2.0 / std::fmax(c.gradient, c.diffusion), 1e-6);
    }
    EXPECT_FALSE(gp_two_phase::coupling_limit(8.0, 8.0, 0.0).has_value());
    // A feedback near the largest double still gives its limit, 2 / feedback, not 0.
    EXPECT_NEAR(gp_two_phase::coupling_limit(8.0, 8.0, 1e300)->limit * 1e300, 2.0, 1e-12);
}

TEST(TwoPhaseLimits, CouplingEstimateLiesBelowTheStepsThatDivergeInTheRipeningExample) {
    // The ripening example (kappa 0.5, m 0.25, mobility 2, D0 1, D1 0.1, c0 0.3, mu from -0.17, smallest
    // particle 2.5, a unit grid) run over its 300 time units: the largest dt measured to complete with the
    // answer of dt / 5 and the smallest measured to diverge, for three precipitate concentrations. The
    // sharp bulk-state limit lies above the divergence; the estimate below the completed run, within 25 %.
    struct Case {
        double c1, completes, diverges;
    } cases[] = {{0.05, 0.2008, 0.2024}, {0.01, 0.152, 0.1586}, {0.002, 0.135, 0.142}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.c1);
        auto p = grid16();
        p.kappa = 0.5;
        p.m = 0.25;
        p.mobility = 2.0;
        p.c1 = c.c1;
        const auto coupled = limits_named(p, "coupling of mu and the phase fraction", -0.17);
        ASSERT_EQ(coupled.size(), 1u);
        EXPECT_LT(coupled[0].limit, c.completes);
        EXPECT_GT(coupled[0].limit, 0.75 * c.completes);
        EXPECT_GT(limits_named(p, "Allen-Cahn gradient and linearised bulk terms", -0.17, 2.5)[0].limit, c.diverges);
    }
}

// Where the feedback of mu through the phase fraction outweighs the gradient term and the diffusion of mu
// (kT 1000: the coupled limit alone let mu end several times its spread off a fifth of the step), the step
// is held where the feedback does not flip, 1 / (mobility * feedback); where it does not outweigh them
// (kT 1), only the coupled limit is named.
TEST(TwoPhaseLimits, AFeedbackThatOutweighsTheOtherRatesHoldsTheStepBelowItsFlip) {
    for (double kT : {1.0, 1000.0}) {
        SCOPED_TRACE(kT);
        auto p = grid16();
        p.kappa = 0.5;
        p.m = 0.25;
        p.kT = kT;
        const double coupling = p.mobility * gp_two_phase::phase_change_feedback(p, {-0.17});
        const auto coupled = limits_named(p, "coupling of mu and the phase fraction", -0.17);
        const auto flip = limits_named(p, "feedback of mu on itself through the phase fraction", -0.17);
        ASSERT_EQ(coupled.size(), 1u);
        if (kT == 1.0) {
            EXPECT_TRUE(flip.empty());
            EXPECT_LT(coupled[0].limit, 1.0 / coupling);
        } else {
            ASSERT_EQ(flip.size(), 1u);
            EXPECT_TRUE(flip[0].sharp);
            EXPECT_DOUBLE_EQ(flip[0].limit, 1.0 / coupling);
            EXPECT_LT(flip[0].limit, 0.55 * coupled[0].limit);
        }
    }
}

// The probe's ladder search ends where a walk down every rung in turn ends, for every pattern of rungs
// that hold and fail, tries no rung twice, and passes over a stretch of failing rungs a run's length
// at a time.
TEST(TwoPhaseLimits, LadderSearchEndsWhereTheWalkDownEveryRungEnds) {
    const auto walk = [](const std::vector<bool>& holds, std::size_t run) {
        std::size_t top = 0, held = 0;
        for (std::size_t k = 0; k < holds.size() && held < run; ++k) {
            if (!holds[k]) {
                held = 0;
                top = k + 1;
            } else {
                ++held;
            }
        }
        return top;
    };
    for (std::size_t n = 0; n <= 12; ++n)
        for (std::size_t run = 1; run <= 4; ++run)
            for (std::uint32_t bits = 0; bits < (1u << n); ++bits) {
                std::vector<bool> holds(n);
                for (std::size_t k = 0; k < n; ++k) holds[k] = ((bits >> k) & 1u) != 0;
                std::vector<int> tries(n, 0);
                const std::size_t got = gp_two_phase::after_last_failure(n, run, [&](std::size_t k) {
                    ++tries[k];
                    return static_cast<bool>(holds[k]);
                });
                ASSERT_EQ(got, walk(holds, run)) << "n " << n << " run " << run << " bits " << bits;
                for (const int t : tries) ASSERT_LE(t, 1);
            }
    std::vector<bool> holds(60, false);
    holds.resize(200, true);
    std::size_t tried = 0;
    const auto counted = [&](std::size_t k) {
        ++tried;
        return static_cast<bool>(holds[k]);
    };
    EXPECT_EQ(gp_two_phase::after_last_failure(holds.size(), 7, counted), 60u);
    EXPECT_LE(tried, 60u / 7u + 1u + 7u);
}

TEST(TwoPhaseLimits, TheFrontsLagLimitFallsWithItsTravelUpToHalfTheDomain) {
    // The limit is kFrontShiftHeld / kFrontShift * width / (rate * travel), travel = min(speed * time,
    // extent) where diffusion does not slow the front: a longer run, a faster front or a faster
    // relaxation of the profile each lower it alike, until the front's travel reaches half the domain;
    // a run that does not move a front has none.
    const double share = gp_two_phase::kFrontShiftHeld / gp_two_phase::kFrontShift;
    const double free = INFINITY;  // the diffusion does not limit the front
    const LagCase cases[] = {
        {4.0, 0.5, free, 10.0, 64.0, 1.0, share / 20.0},    // travel 5
        {4.0, 0.5, free, 20.0, 64.0, 1.0, share / 40.0},    // twice the run, half the step
        {8.0, 0.5, free, 10.0, 64.0, 2.0, share / 20.0},    // a wider profile takes a faster relaxation
        {4.0, 0.5, free, 1000.0, 64.0, 1.0, share / 256.0}, // travel held at half the domain
        {4.0, 0.5, free, 0.0, 64.0, 1.0, INFINITY},         // no step to run
        {4.0, 0.0, free, 10.0, 64.0, 1.0, INFINITY},        // nothing drives a front
        // Diffusion that lets the front travel as far as the interface does (z = 2) leaves it
        // 2 (ln 3 - 2/3) / 4 = 0.2160 of its travel to carry the lag.
        {4.0, 0.5, 5.0, 10.0, 64.0, 1.0, share / (4.0 * 5.0 * (std::log(3.0) - 2.0 / 3.0) / 2.0)},
    };
    expect_lag_limits([](auto... a) { return gp_two_phase::front_lag_limit(gp_two_phase::kFrontShift, a...); }, cases);
    // The record's form: the example's model over t = 100 on a 16 x 16 grid moves its front across half
    // of it, at the speed that the gap at mu_initial gives against the interface energy, with D0 so
    // large that its solute leaves at once.
    gp_solidification::SolidificationParams p = grid16();
    p.mu_initial = -1.5;
    p.initial.radius = 5.0;
    p.D0 = 1e6;
    const core::StepLimit l = gp_two_phase::front_lag_limit(
        gp_two_phase::kFrontShift, p, {p.mu_initial}, p.initial.radius, 100.0,
        gp_two_phase::front_diffusion_travel(p, {p.mu_initial}, p.initial.radius, 100.0));
    const double curvature = gp_two_phase::bulk_curvature(p, {p.mu_initial}, p.initial.radius);
    EXPECT_DOUBLE_EQ(l.limit, share * 1.0 / (p.mobility * curvature * 8.0));
    EXPECT_NE(l.term.find("travel up to 8 of their kinetic 53.67,"), std::string::npos) << l.term;
}

TEST(TwoPhaseLimits, TheDiffusionOfTheRejectedSoluteShortensTheLaggingTravel) {
    // The growth constant of a planar front that diffusion alone limits, against sqrt(pi) lambda
    // e^(lambda^2) erfc(lambda) evaluated apart; outside (0, 1) diffusion does not limit the front.
    struct Case {
        double supersaturation, lambda;
    } constants[] = {
        {0.08383618478086342, 0.05}, {0.545641360765047, 0.5}, {0.757872156141312, 1.0},
        {0.951813839183925, 3.0},  // e^(x^2) erfc(x) from its continued fraction beyond x = 4 on the way
    };
    for (const Case& c : constants) {
        EXPECT_NEAR(gp_two_phase::diffusion_growth_constant(c.supersaturation), c.lambda, 1e-9 * c.lambda)
            << c.supersaturation;
    }
    // Near 1 the root grows as 1 / sqrt(2 (1 - supersaturation)).
    EXPECT_NEAR(gp_two_phase::diffusion_growth_constant(1.0 - 1e-8), std::sqrt(0.5e8), 2.0);
    for (double s : {0.0, -0.5, 1.0, 2.0, static_cast<double>(NAN)}) {
        EXPECT_EQ(gp_two_phase::diffusion_growth_constant(s), INFINITY) << s;
    }
    // The lagging travel: the whole kinetic travel without diffusion, less as diffusion slows the
    // front, and 2 ln(z) / z^2 of it far into diffusion control; the series near z = 0 meets the
    // closed form.
    EXPECT_EQ(gp_two_phase::lagging_travel(10.0, INFINITY), 10.0);
    const double small = gp_two_phase::lagging_travel(1.0, 2.0 / 0.99e-3);
    const double closed = 2.0 * (std::log1p(0.99e-3) - 0.99e-3 / 1.00099) / (0.99e-3 * 0.99e-3);
    EXPECT_NEAR(small, closed, 1e-8);
    const double far = gp_two_phase::lagging_travel(1e6, 2.0);  // z = 1e6
    EXPECT_NEAR(far / 1e6, 2.0 * (std::log(1e6) - 1.0) / 1e12, 1e-15);
    // The distance the front travels, the integral of v = 1 / (1 / v_k + sqrt(t) / a) over the run
    // (diffusion_travel = 2 a sqrt(T)), against a midpoint sum: all of the kinetic travel where diffusion
    // does not slow it, and more than the share that carries the lag.
    EXPECT_EQ(gp_two_phase::front_travel(10.0, INFINITY), 10.0);
    for (const double z : {1e-4, 0.5, 2.183, 40.0}) {
        const double kinetic = 3.0, diffusion = 2.0 * kinetic / z, a = diffusion / 2.0;  // v_k = 3, T = 1
        constexpr int kSlices = 200000;
        double sum = 0.0;
        for (int k = 0; k < kSlices; ++k) {
            const double t = (k + 0.5) / kSlices;
            sum += 1.0 / (1.0 / 3.0 + std::sqrt(t) / a) / kSlices;
        }
        EXPECT_NEAR(gp_two_phase::front_travel(kinetic, diffusion), sum, 1e-6 * sum) << z;
        EXPECT_LT(gp_two_phase::lagging_travel(kinetic, diffusion), sum) << z;
    }
    // The record: the example's liquid (IdealSolution, c0 = 0.3, c1 = 0.05 at mu_initial = -1.5) takes up
    // (0.3 - 0.3 e^-1.5) / 0.25 of the solute its front rejects.
    gp_solidification::SolidificationParams p = grid16();
    EXPECT_NEAR(gp_two_phase::parent_supersaturation(p, {-1.5}), (0.3 - 0.3 * std::exp(-1.5)) / 0.25, 1e-12);
    p.energy_model = core::EnergyModel::Parabolic;
    p.chi = 2.0;
    EXPECT_NEAR(gp_two_phase::parent_supersaturation(p, {-0.1, -0.05}), 2.0 * 0.1 / 0.25, 1e-12);
    // The example's record over t = 100: its liquid's diffusion slows the crystal's front (the kinetic
    // travel 53.67 carries the lag over 10.63), but not a front that outruns its solute (D0 a thousandth,
    // whose crystal grows as far as the example's). A nucleus below its critical radius, which
    // Gibbs-Thomson dissolves (both compositions a thousandth), moves at the interface's own speed and
    // no farther than its radius.
    gp_solidification::SolidificationParams e = example_crystal();
    struct Travel {
        const char* name;
        double D0, c0, c1;
        const char* travel;
    } travels[] = {
        {"the example", 1.0, 0.3, 0.05, "travel up to 10.63 of their kinetic 53.67,"},
        {"solute trapped", 0.001, 0.3, 0.05, "travel up to 53.67 of their kinetic 53.67,"},
        {"nucleus dissolves", 1.0, 0.0003, 0.00005, "travel up to 5 of their kinetic 16.97,"},
    };
    for (const Travel& t : travels) {
        gp_solidification::SolidificationParams q = e;
        q.D0 = t.D0, q.c0 = t.c0, q.c1 = t.c1;
        const core::StepLimit l = gp_two_phase::front_lag_limit(
            gp_two_phase::kFrontShift, q, {q.mu_initial}, q.initial.radius, 100.0,
            gp_two_phase::front_diffusion_travel(q, {q.mu_initial}, q.initial.radius, 100.0));
        EXPECT_NE(l.term.find(t.travel), std::string::npos) << t.name << ": " << l.term;
    }
    // A strong anisotropy grows arms whose tips diffusion does not slow: beyond sigma_param 0.3 the
    // record's limits count the kinetic travel, for the lag of the relaxation and of the gap's push alike
    // (below it the push's lag counts the travel of a front that partly outruns its solute).
    struct Arms {
        double strength;
        const char *relaxation, *push;
    } arms[] = {
        {0.3, "travel up to 10.63 of their kinetic 53.67,", "travel up to 20.57 of their kinetic 53.67,"},
        {-1.0, "travel up to 53.67 of their kinetic 53.67,", "travel up to 53.67 of their kinetic 53.67,"},
    };
    for (const Arms& a : arms) {
        gp_solidification::SolidificationParams q = e;
        q.time.dt = 0.01, q.time.num_steps = 10000;
        q.anisotropy.sigma_param = a.strength;
        std::string relaxation, push;
        for (const core::StepLimit& l : gp_solidification::time_step_limits(q)) {
            if (l.term.rfind("lag of the moving interfaces, which", 0) == 0) relaxation = l.term;
            if (l.term.rfind("lag of the fronts behind the gap", 0) == 0) push = l.term;
        }
        EXPECT_NE(relaxation.find(a.relaxation), std::string::npos) << a.strength << ": " << relaxation;
        EXPECT_NE(push.find(a.push), std::string::npos) << a.strength << ": " << push;
    }
}

TEST(TwoPhaseLimits, ANucleusThatDissolvesCarriesTheLagNoFartherThanItsRadius) {
    // The example with its liquid at mu_eq or just below: the gap falls short of the nucleus's sigma / r
    // (0.061), the nucleus (radius 5) dissolves, and both lags count a travel of its radius: their limits
    // lie far above the example's dt.
    gp_solidification::SolidificationParams e = example_crystal();  // each case sets its own mu_initial
    e.anisotropy.sigma_param = e.anisotropy.mu_param = 0.05;
    e.time.dt = 0.008, e.time.num_steps = 12500;
    for (const double mu : {0.0, -0.1, -0.2}) {
        SCOPED_TRACE(mu);
        gp_solidification::SolidificationParams q = e;
        q.mu_initial = mu;
        int lags = 0;
        for (const core::StepLimit& l : gp_solidification::time_step_limits(q)) {
            if (!l.term.starts_with("lag of")) continue;
            ++lags;
            EXPECT_NE(l.term.find("travel up to 5 of their kinetic"), std::string::npos) << l.term;
            EXPECT_GT(l.limit, 0.008) << l.term;
        }
        EXPECT_EQ(lags, 2);
    }
}

TEST(TwoPhaseLimits, ACrystalGrowsNoFartherThanAFrontThatCarriesItsSoluteNorBeyondTheBox) {
    // Gibbs-Thomson's sigma / R slows a crystal of the gap's critical radius R* = sigma / gap and up:
    // its travel solves R - R0 + R* ln((R - R*) / (R0 - R*)) = speed_per_gap gap t; without sigma it is
    // speed_per_gap gap t, and no gap beyond sigma / R0 bounds nothing.
    struct Growth {
        double speed_per_gap, gap, sigma, radius, time, travel;
    } growths[] = {
        {2.0, 0.5, 0.0, 5.0, 10.0, 10.0},
        {2.0, 0.5, 1.0, 5.0, 0.0, 0.0},
        {2.0, 0.5, 2.5, 5.0, 10.0, INFINITY},  // at the critical radius
        {2.0, 0.0, 1.0, 5.0, 10.0, INFINITY},
    };
    for (const Growth& g : growths) {
        const double travel = gp_two_phase::curvature_slowed_travel(g.speed_per_gap, g.gap, g.sigma, g.radius, g.time);
        if (std::isinf(g.travel)) {
            EXPECT_EQ(travel, g.travel) << g.gap << " " << g.sigma;
        } else {
            EXPECT_NEAR(travel, g.travel, 1e-9 * (1.0 + g.travel)) << g.gap << " " << g.sigma << " " << g.time;
        }
    }
    const double critical = 1.0 / 0.5, travel = gp_two_phase::curvature_slowed_travel(2.0, 0.5, 1.0, 5.0, 10.0);
    const double r = 5.0 + travel;
    EXPECT_NEAR(r - 5.0 + critical * std::log((r - critical) / (5.0 - critical)), 10.0, 1e-9);
    EXPECT_LT(travel, 10.0);
    // The gap of a front that keeps each point's concentration: IdealSolution E(s) = c_start / (c0 - s (c0 -
    // c1)) gives kT (c0 - c1) (1 - c_start ln(c0 / c1) / (c0 - c1)); Parabolic, linear in mu, -(c0 - c1)
    // epsilon (c_start - (c0 + c1) / 2).
    gp_solidification::SolidificationParams e = example_crystal();
    const double start = 0.3 * std::exp(-1.5);
    EXPECT_NEAR(gp_two_phase::trapped_front_gap(e, {-1.5}), 0.25 * (1.0 - start * std::log(6.0) / 0.25), 1e-4);
    gp_solidification::SolidificationParams parabolic = e;
    parabolic.energy_model = core::EnergyModel::Parabolic;
    parabolic.epsilon = 10.0;
    EXPECT_NEAR(gp_two_phase::trapped_front_gap(parabolic, {-0.4}), -0.25 * 10.0 * ((0.3 - 0.04) - 0.175), 1e-9);
    // The box: half the diagonal of a periodic one, the farthest corner of a zero-flux one.
    gp_solidification::SolidificationParams box = e;
    box.grid.Ly = 96.0;
    EXPECT_DOUBLE_EQ(gp_solidification::crystal_reach(box), 80.0);
    box.boundary = gp_solidification::BoundaryKind::ZeroFlux;
    box.initial.center_x = 32.0, box.initial.center_y = 24.0;
    EXPECT_DOUBLE_EQ(gp_solidification::crystal_reach(box), 120.0);
    // The record over t = 100: the example's crystal travels 22, less than both bounds give; with D0 a
    // thousandth it outruns its solute (and travels 21.7, 12.7 with D0 a tenth), so the interface's own
    // travel gives way to the trapped front's; with m a tenth and mobility ten times its crystal fills the
    // box by t = 56 and 50, and its fronts reach the box's corners; such a crystal's relaxation lag holds
    // the stricter kFilledFrontShift.
    struct Travel {
        const char* name;
        double D0, m, mobility;
        const char *relaxation, *push;
        double travel, shift;  // the relaxation lag's travel and coefficient
        double grown;          // how far the crystal grows by front_travel (0: held to the width)
    } travels[] = {
        {"the example", 1.0, 1.0, 2.0,
         "travel up to 10.63 of their kinetic 53.67, 0.044 x largest radius 28.09 = 1.236)",
         "travel up to 20.57 of their kinetic 53.67,", 10.63, gp_two_phase::kCrystalFrontShift,
         gp_two_phase::front_travel(53.6656, 49.1645)},
        {"solute trapped", 0.001, 1.0, 2.0,
         "travel up to 30.01 of their kinetic 53.67, 0.044 x largest radius 35.01 = 1.54)",
         "travel up to 30.01 of their kinetic 53.67,", 30.01, gp_two_phase::kCrystalFrontShift, 30.01},
        {"weak well", 1.0, 0.1, 2.0, "travel up to 90.51 of their kinetic 169.7, profile width 1.456)",
         "travel up to 90.51 of their kinetic 169.7,", 64.0 * std::sqrt(2.0), gp_two_phase::kFilledFrontShift, 0.0},
        {"fast interface", 1.0, 1.0, 20.0, "travel up to 90.51 of their kinetic 536.7, profile width 1)",
         "travel up to 90.51 of their kinetic 536.7,", 64.0 * std::sqrt(2.0), gp_two_phase::kFilledFrontShift, 0.0},
    };
    for (const Travel& t : travels) {
        gp_solidification::SolidificationParams q = e;
        q.D0 = t.D0, q.m = t.m, q.mobility = t.mobility;
        q.anisotropy.sigma_param = q.anisotropy.mu_param = 0.05;
        q.time.dt = 0.01, q.time.num_steps = 10000;
        std::string relaxation, push;
        double relaxation_limit = 0.0;
        for (const core::StepLimit& l : gp_solidification::time_step_limits(q)) {
            if (l.term.rfind("lag of the moving interfaces, which", 0) == 0) {
                relaxation = l.term;
                relaxation_limit = l.limit;
            }
            if (l.term.rfind("lag of the fronts behind the gap", 0) == 0) push = l.term;
        }
        EXPECT_NE(relaxation.find(t.relaxation), std::string::npos) << t.name << ": " << relaxation;
        EXPECT_NE(push.find(t.push), std::string::npos) << t.name << ": " << push;
        const double rate = q.mobility * gp_two_phase::bulk_curvature(q, {q.mu_initial}, q.initial.radius);
        // A crystal that grows and does not fill its box holds a shift of its own size, one that fills it
        // the profile's width.
        const double held = t.grown > 0.0 ? gp_two_phase::kCrystalRadiusShare * (q.initial.radius + t.grown)
                                          : gp_two_phase::carried_width(q);
        const double expected = gp_two_phase::kFrontShiftHeld / t.shift * held / (rate * t.travel);
        EXPECT_NEAR(relaxation_limit, expected, 1e-3 * expected) << t.name;
    }
}

TEST(TwoPhaseLimits, ACrystalWhoseCarriedFrontStallsTravelsAsFarAsItsSoluteDiffuses) {
    // Under the Parabolic model with epsilon 10 and mu_initial -0.4 a front that carried its solute along
    // would not grow (its gap is negative), so the crystal rejects the solute its parent does not take up
    // (a share 0.16) and travels 2 lambda sqrt(D0 t) = 2.016 over t = 100 however fast its interface,
    // though from mobility 20 on that interface alone would outrun the solute (Peclet number above 1):
    // the crystal's largest radius stays below 7.02 and the lag rides the share of that travel its
    // interface's own speed sets, not the box's 90.5 (with mobility 2, Peclet number 0.28, the push
    // counts the front as one that keeps a share of its solute, 1 / (1 - Pe) times as far). The example's
    // crystal, whose carried front grows, keeps the travels it had.
    gp_solidification::SolidificationParams e = example_crystal();
    e.anisotropy.sigma_param = e.anisotropy.mu_param = 0.05;
    e.time.dt = 0.01, e.time.num_steps = 10000;
    EXPECT_FALSE(gp_two_phase::carried_front_stalls(e, {-1.5}, 5.0));
    gp_solidification::SolidificationParams parabolic = e;
    parabolic.energy_model = core::EnergyModel::Parabolic;
    parabolic.epsilon = 10.0, parabolic.mu_initial = -0.4;
    EXPECT_TRUE(gp_two_phase::carried_front_stalls(parabolic, {-0.4}, 5.0));
    EXPECT_NEAR(gp_two_phase::solute_bound_travel(parabolic, {-0.4}, 100.0), 2.0156, 1e-4);
    struct Stall {
        double mobility;
        const char *relaxation, *push;
    } stalls[] = {
        {2.0, "travel up to 0.1751 of their kinetic 27.63, 0.044 x largest radius 6.77 =",
         "travel up to 0.2927 of their kinetic 27.63,"},
        {20.0, "travel up to 0.03397 of their kinetic 276.3, 0.044 x largest radius 6.974 =",
         "travel up to 0.03397 of their kinetic 276.3,"},
        {2000.0, "travel up to 0.0006777 of their kinetic 2.763e4, 0.044 x largest radius 7.015 =",
         "travel up to 0.0006777 of their kinetic 2.763e4,"},
    };
    for (const Stall& c : stalls) {
        gp_solidification::SolidificationParams q = parabolic;
        q.mobility = c.mobility;
        std::string relaxation, push;
        for (const core::StepLimit& l : gp_solidification::time_step_limits(q)) {
            if (l.term.rfind("lag of the moving interfaces, which", 0) == 0) relaxation = l.term;
            if (l.term.rfind("lag of the fronts behind the gap", 0) == 0) push = l.term;
        }
        EXPECT_NE(relaxation.find(c.relaxation), std::string::npos) << c.mobility << ": " << relaxation;
        EXPECT_NE(push.find(c.push), std::string::npos) << c.mobility << ": " << push;
    }
}

TEST(TwoPhaseLimits, TheGapsPushOnAFrontHoldsTheStepWhereTheDoubleWellIsWeak) {
    // The limit is kFrontShiftHeld / kDrivenShift * spacing / (rate * travel), the travel as the
    // relaxation's lag counts it.
    const double share = gp_two_phase::kFrontShiftHeld / gp_two_phase::kDrivenShift;
    const LagCase cases[] = {
        {0.5, 0.5, INFINITY, 10.0, 64.0, 1.0, share / 2.5},     // travel 5
        {0.5, 0.5, INFINITY, 10.0, 64.0, 2.0, share / 1.25},    // a coarser grid carries the shift further
        {0.5, 0.5, INFINITY, 1000.0, 64.0, 1.0, share / 32.0},  // travel held at half the domain
        {0.5, 0.0, INFINITY, 10.0, 64.0, 1.0, INFINITY},        // nothing drives a front
        {0.5, 0.5, 5.0, 10.0, 64.0, 1.0, share / (0.5 * 5.0 * (std::log(3.0) - 2.0 / 3.0) / 2.0)},
    };
    expect_lag_limits([](auto... a) { return gp_two_phase::driven_lag_limit(a...); }, cases);
    // A front that partly outruns its solute (Peclet number v w / D below 1) travels 1 / (1 - Pe) times
    // as far as the planar diffusion lets it; one that outruns it wholly, as far as the interface does.
    gp_solidification::SolidificationParams e = example_crystal();
    const double peclet = gp_two_phase::interface_speed(e, {-1.5}, 5.0) * 1.0 / e.D0;
    EXPECT_NEAR(gp_two_phase::front_trapping_travel(e, {-1.5}, 5.0, 100.0),
                gp_two_phase::front_diffusion_travel(e, {-1.5}, 5.0, 100.0) / (1.0 - peclet), 1e-9);
    gp_solidification::SolidificationParams fast = e;
    fast.D0 = 0.5;  // Pe = 1.07
    EXPECT_EQ(gp_two_phase::front_trapping_travel(fast, {-1.5}, 5.0, 100.0), INFINITY);
    // The example's model over t = 100 holds the answer of a fifth of the step (every array's mean
    // difference within 2 % of its range, the solid fraction, radius and avg_mu within 1 % of their
    // columns, every statistics row an eighth of a snapshot interval apart) up to about dt 0.139 (the
    // solid fraction 1.08 % off at 0.15); with m a third up to 0.040, a tenth up to 0.0186 (avg_mu 1.23 %
    // off at 0.0229) and a hundredth up to 0.0134 (the solid fraction 1.21 % off at 0.0162), linear in dt.
    // The push's lag binds below these and the example, no more than twice below what holds; the
    // relaxation's lag binds with m 3, whose crystal grows against a larger sigma.
    struct Weight {
        double m, holds, least;
        bool push_binds;
    } weights[] = {{0.01, 0.0134, 0.0067, true}, {0.1, 0.0186, 0.0093, true}, {0.3, 0.040, 0.020, true},
                   {1.0, 0.139, 0.0695, true}, {3.0, INFINITY, 0.0, false}};
    for (const Weight& w : weights) {
        gp_solidification::SolidificationParams q = e;
        q.m = w.m;
        q.time.dt = 0.001, q.time.num_steps = 100000;
        const std::vector<core::StepLimit> limits = gp_solidification::time_step_limits(q);
        const core::StepLimit* smallest = &limits.front();
        for (const core::StepLimit& l : limits) {
            if (l.limit < smallest->limit) smallest = &l;
        }
        EXPECT_LE(smallest->limit, w.holds / 0.99) << w.m << ": " << smallest->term;
        EXPECT_GE(core::advised_time_step(smallest->limit), w.least) << w.m << ": " << smallest->term;
        EXPECT_EQ(smallest->term.rfind("lag of the fronts behind the gap", 0) == 0, w.push_binds)
            << w.m << ": " << smallest->term;
    }
    // The example itself over t = 100 keeps its dt 0.0625 within every limit.
    gp_solidification::SolidificationParams x = e;
    x.time.dt = 0.0625, x.time.num_steps = 1600;
    x.anisotropy.sigma_param = x.anisotropy.mu_param = 0.05;
    x.initial.interface_width = 1.5;
    for (const core::StepLimit& l : gp_solidification::time_step_limits(x)) EXPECT_GT(l.limit, 0.0625) << l.term;
}

TEST(TwoPhaseLimits, TheRelaxationLagCountsTheCurvatureAlongThePathBetweenThePhases) {
    // The lag's rate is mobility * (2 m + 2 gap) once gamma passes 1.5, where the double well curves more
    // only across the path (and the stability limits hold that); up to 1.5 it is the bulk curvature.
    gp_solidification::SolidificationParams e = example_crystal();
    e.anisotropy.sigma_param = e.anisotropy.mu_param = 0.05;
    e.initial.interface_width = 1.5;
    e.time.dt = 0.001, e.time.num_steps = 100000;
    const double gap = gp_two_phase::grand_potential_gap(e, {-1.5}, 5.0);
    for (const double gamma : {0.75, 1.5, 15.0, 1500.0}) {
        SCOPED_TRACE(gamma);
        gp_solidification::SolidificationParams q = e;
        q.gamma = gamma;
        const double curvature = std::fmin(std::fmax(2.0, 2.0 * gamma - 1.0 + 2.0 * gap), 2.0 + 2.0 * gap);
        bool seen = false;
        for (const core::StepLimit& l : gp_solidification::time_step_limits(q)) {
            if (!l.term.starts_with("lag of the moving interfaces")) continue;
            seen = true;
            EXPECT_NE(l.term.find("mobility*bulk curvature = " + core::format_readable(2.0 * curvature)),
                      std::string::npos)
                << l.term;
        }
        EXPECT_TRUE(seen);
    }
    // Over t = 100 against a fifth of the step (every array's mean within 2 % of its range, every statistics
    // row a 128th of the run apart, the solid fraction, radius and avg_mu within 1 % of their columns, the
    // interface band's columns by their own measure): gamma ten times holds up to the limit where a larger
    // step overshoots the bulk states (0.0170, the solid fraction 0.28 % off), which binds. The crystal's
    // size sets the shift it keeps: the example holds at 0.13 (0.95 %); with D0 a tenth (radius 17.7, which
    // the limit counts as 35, as with D0 a thousandth) at 0.069 (0.94 %, every array within 0.09 %), with
    // mu_initial -4 (radius 53.4) up to 0.033 (0.99 %), with the Parabolic model, epsilon 1 and mu_initial
    // -0.4 (radius 10.8) up to about 0.097 (1.02 % at 0.099, 1.14 % at 0.115), and kappa ten times (a nucleus
    // that dissolves) up to its stability limit (0.37 % at 0.0269). Every limit lies at or above 0.99 of what
    // holds and the advice no more than twice below the step that holds.
    struct Case {
        const char* name;
        double gamma, D0, mu_initial, kappa, parabolic_epsilon, holds;
    } cases[] = {{"the example", 1.5, 1.0, -1.5, 0.4242, 0.0, 0.13},
                 {"gamma x10", 15.0, 1.0, -1.5, 0.4242, 0.0, 0.0170},
                 {"D0 x0.1", 1.5, 0.1, -1.5, 0.4242, 0.0, 0.069},
                 {"mu_initial -4", 1.5, 1.0, -4.0, 0.4242, 0.0, 0.033},
                 {"kappa x10", 1.5, 1.0, -1.5, 4.242, 0.0, 0.0269},
                 {"Parabolic, epsilon 1", 1.5, 1.0, -0.4, 0.4242, 1.0, 0.097}};
    for (const Case& c : cases) {
        gp_solidification::SolidificationParams q = e;
        q.gamma = c.gamma, q.D0 = c.D0, q.mu_initial = c.mu_initial, q.kappa = c.kappa;
        if (c.parabolic_epsilon > 0.0) q.energy_model = core::EnergyModel::Parabolic, q.epsilon = c.parabolic_epsilon;
        double smallest = INFINITY;
        for (const core::StepLimit& l : gp_solidification::time_step_limits(q)) smallest = std::fmin(smallest, l.limit);
        EXPECT_LE(0.99 * smallest, c.holds) << c.name;
        EXPECT_GE(core::advised_time_step(smallest), 0.5 * c.holds) << c.name;
    }
}

TEST(TwoPhaseLimits, AFrontPulledIntoAnUnstableParentTakesTheSlowestSpeedOfItsTail) {
    // sigma(lambda) = rate + a (2 cosh lambda - 2), a = mobility kappa / h^2; the front moves at the least
    // h sigma / lambda. Where the rate is small against a the tail is smooth on the grid and the front
    // takes the continuum's 2 sqrt(D rate) with its edge growing at 2 rate; a steep edge is slower.
    struct Case {
        double rate, gradient, spacing, speed, growth, decay, tolerance;
    } cases[] = {
        {1e-6, 1.0, 1.0, 2e-3, 2e-6, 1e-3, 1e-5},
        {1e-6, 4.0, 2.0, 4e-3, 2e-6, 1e-3, 1e-5},  // the same D / h^2, twice the spacing
        {393.5, 0.8484, 1.0, 103.10, 494.92, 4.8002, 1e-4},
        {0.0, 0.8484, 1.0, 0.0, 0.0, 0.0, 0.0},  // nothing grows
        {2.0, 0.0, 1.0, 0.0, 2.0, 0.0, 0.0},     // nothing spreads
    };
    for (const Case& c : cases) {
        const gp_two_phase::PulledFront f = gp_two_phase::pulled_front(c.rate, c.gradient, c.spacing);
        EXPECT_NEAR(f.speed, c.speed, c.tolerance * c.speed) << c.rate << " " << c.gradient;
        EXPECT_NEAR(f.growth, c.growth, c.tolerance * c.growth) << c.rate << " " << c.gradient;
        EXPECT_NEAR(f.decay, c.decay, c.tolerance * c.decay) << c.rate << " " << c.gradient;
        if (f.speed > 0.0) {
            // No other tail is slower.
            for (double l : {0.5 * f.decay, 0.9 * f.decay, 1.1 * f.decay, 2.0 * f.decay}) {
                const double sigma = c.rate + c.gradient / (c.spacing * c.spacing) * (2.0 * std::cosh(l) - 2.0);
                EXPECT_GT(c.spacing * sigma / l, f.speed) << c.rate << " " << l;
            }
        }
    }
}

TEST(TwoPhaseLimits, APulledFrontsLagHoldsTheStepOnlyWhereTheParentAheadDoesNotHoldTheCrystal) {
    // Under the Parabolic model with epsilon 10 and mu_initial -0.4, Va a thousandth leaves a gap of 100
    // in a liquid that takes up the solute the crystal rejects (its mu rises by 0.25 / 100): a trace of the
    // crystal grows there at 2 (2 gap - 2), and the front, led by it, fills the box by t = 1. With Va
    // itself the liquid takes up a share 0.16 and meets the interface's equilibrium ahead of the front,
    // where it holds the crystal; so does the example's liquid, and a nucleus that dissolves pulls nothing.
    gp_solidification::SolidificationParams e = example_crystal();
    e.anisotropy.sigma_param = e.anisotropy.mu_param = 0.05;
    e.time.dt = 1e-6, e.time.num_steps = 1000000;
    gp_solidification::SolidificationParams fast = e;
    fast.energy_model = core::EnergyModel::Parabolic;
    fast.epsilon = 10.0, fast.mu_initial = -0.4, fast.Va = 0.001;
    EXPECT_NEAR(gp_two_phase::front_parent_potential(fast, -0.4), -0.3975, 1e-12);
    EXPECT_NEAR(gp_two_phase::parent_growth_rate(fast, {-0.4}), 2.0 * (2.0 * 0.25 * 0.3975 / 0.001 - 2.0), 1e-9);
    const auto pulled = [](const gp_solidification::SolidificationParams& q) {
        std::optional<core::StepLimit> found;
        for (const core::StepLimit& l : gp_solidification::time_step_limits(q)) {
            if (l.term.starts_with("lag of the leading edge of fronts pulled")) found = l;
        }
        return found;
    };
    const std::optional<core::StepLimit> l = pulled(fast);
    ASSERT_TRUE(l);
    // 2 kPulledShift e^-lambda* h / (sigma* travel), the travel to the box's far corner, 90.51.
    const gp_two_phase::PulledFront front =
        gp_two_phase::pulled_front(gp_two_phase::parent_growth_rate(fast, {-0.4}), 2.0 * 0.4242, 1.0);
    EXPECT_NEAR(l->limit, 2.0 * gp_two_phase::kPulledShift * std::exp(-front.decay) / (front.growth * 90.51),
                1e-3 * l->limit);
    EXPECT_EQ(l->kind, core::LimitKind::Accuracy);
    EXPECT_NE(l->term.find("(t = 1, travel up to 90.51 at 103.1 per unit time)"), std::string::npos) << l->term;
    // It binds there: the gap's push would let 3.9e-5 pass.
    for (const core::StepLimit& other : gp_solidification::time_step_limits(fast)) {
        EXPECT_GE(other.limit, l->limit) << other.term;
    }
    // A run too short to reach the corner carries the lag over its own travel.
    gp_solidification::SolidificationParams brief = fast;
    brief.time.num_steps = 100000;  // t = 0.1
    ASSERT_TRUE(pulled(brief));
    EXPECT_NEAR(pulled(brief)->limit, l->limit * 90.51 / (0.1 * front.speed), 1e-3 * pulled(brief)->limit);
    // With mu_initial -40 instead (gap 10, its edge falling by e^-2.96 per spacing) the run over t = 6
    // holds at the push's advice, and the pulled front's limit lies above it.
    gp_solidification::SolidificationParams ten = fast;
    ten.Va = 1.0, ten.mu_initial = -40.0, ten.time.dt = 1e-4, ten.time.num_steps = 60000;
    ASSERT_TRUE(pulled(ten));
    for (const core::StepLimit& other : gp_solidification::time_step_limits(ten)) {
        if (other.term.starts_with("lag of the fronts behind the gap")) {
            EXPECT_GT(pulled(ten)->limit, other.limit);
        }
    }
    gp_solidification::SolidificationParams held = fast;
    held.Va = 1.0;
    gp_solidification::SolidificationParams dissolving = fast;
    dissolving.mu_initial = 0.4;
    for (const auto& q : {e, held, dissolving}) EXPECT_FALSE(pulled(q)) << q.mu_initial << " " << q.Va;
}
