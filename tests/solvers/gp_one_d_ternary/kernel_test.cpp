// The periodic forward-Euler step of the 1-D ternary model.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "solvers/grand_potential/one_d_ternary/ternary_kernel.hpp"

using namespace tessalume;
using namespace tessalume::gp_one_d_ternary;

namespace {

// Builds parameters for a grid of `nx` points over length `Lx` and one step of size `dt`, leaving
// every other field at its default.
OneDTernaryParams params(std::uint64_t nx, double Lx, double dt) {
    OneDTernaryParams p;
    p.grid = {nx, Lx};
    p.time = {dt, 1};
    return p;
}

// Holds the three fields the step updates in place, `eta`, `a` and `b`, plus the scratch buffers
// the kernel writes its intermediate values into.
struct State {
    std::vector<double> eta, a, b;
    OneDTernaryScratch scratch;
    State(std::vector<double> e, std::vector<double> ma, std::vector<double> mb)
        : eta(std::move(e)), a(std::move(ma)), b(std::move(mb)) {
        // The scratch is sized from `eta`, so all three fields must have the same length as the
        // grid passed to `step`.
        scratch = OneDTernaryScratch::zeros(eta.size());
    }
    void step(const OneDTernaryParams& p) { ternary_step(p, eta, a, b, scratch); }
};

}  // namespace

// A uniform field has a zero discrete Laplacian and a bulk `eta` of 0 or 1 has no driving force,
// so exact equality is expected after one step.
TEST(TernaryStep, BulkPhasesAtRest) {
    for (double eta : {0.0, 1.0}) {
        State s(std::vector<double>(6, eta), std::vector<double>(6, -0.2), std::vector<double>(6, 0.1));
        s.step(params(6, 3.0, 0.1));
        EXPECT_EQ(s.eta, std::vector<double>(6, eta));
        EXPECT_EQ(s.a, std::vector<double>(6, -0.2));
        EXPECT_EQ(s.b, std::vector<double>(6, 0.1));
    }
}

TEST(TernaryStep, GrandPotentialsUseVaSquaredAndConcentrationsVa) {
    // va = 2, mu_A = 4, mu_B = 0, k_a_alpha = 1, c_a_alpha = 0: omega_alpha = -0.5 * 16 / 4 = -2, and the
    // concentration of A in alpha is 4 / 2 = 2.
    OneDTernaryParams p = params(4, 4.0, 1e-6);
    p.va = 2.0;
    p.k_a_alpha = 1.0;
    p.c_a_alpha = 0.0;
    State s(std::vector<double>(4, 1.0), std::vector<double>(4, 4.0), std::vector<double>(4, 0.0));
    s.step(p);
    EXPECT_DOUBLE_EQ(s.scratch.omega_alpha[1], -2.0);
    EXPECT_DOUBLE_EQ(s.scratch.omega_beta[1], -0.5 * 16.0 / 40.0 - 0.5 * 2.0);
    EXPECT_NEAR(species_concentration(1.0, 4.0, 2.0, 1.0, 0.0, 10.0, 0.5), 2.0, 1e-9);
}

TEST(TernaryStep, SusceptibilityOfTheUpdatedEtaDividesTheDiffusion) {
    // eta = 1 stays 1 (eta_rate = 0), so mu_A diffuses with rate d_a / chi_A, where
    // chi_A = h / (va^2 k_a_alpha) + (1 - h) / (va^2 k_a_beta) and h = 1 / (1 + 1e-10).
    OneDTernaryParams p = params(5, 5.0, 0.01);  // dx = 1
    p.d_a = 2.0;
    p.va = 1.5;
    p.k_a_alpha = 4.0;
    p.k_a_beta = 8.0;
    const std::vector<double> a0 = {0.0, 0.3, -0.1, 0.2, 0.3};
    State s(std::vector<double>(5, 1.0), a0, std::vector<double>(5, 0.0));
    s.step(p);
    const double h = 1.0 / (1.0 + 1e-10);
    const double va2 = 2.25;
    const double chi = h / (va2 * 4.0) + (1.0 - h) / (va2 * 8.0);
    EXPECT_EQ(s.scratch.h_new[2], h);
    // Worked number: the Laplacian is 0.2 + 0.2 + 0.3 = 0.7 and times `d_a` it is 1.4; `chi` is
    // about 1/9, so the rate is about 12.6 and `a[2]` goes from -0.1 to about 0.026.
    EXPECT_DOUBLE_EQ(s.a[2], a0[2] + 0.01 * ((2.0 * ((a0[3] - 2.0 * a0[2]) + a0[1])) / chi));
    // `b` starts as zeros everywhere, so its rate is exactly zero at every point.
    EXPECT_EQ(s.scratch.mu_b_rate, std::vector<double>(5, 0.0));
}

// With six points, index 0 must equal index 4 and index 5 must equal index 1, so the ends act as
// periodic copies of the opposite interior points. A run with `m = -7` must match the default run
// bit for bit.
TEST(TernaryStep, EndPointsCopyAndMHasNoEffect) {
    const std::vector<double> eta = {0.1, 0.9, 0.7, 0.4, 0.2, 0.6};
    const std::vector<double> a = {0.0, -0.1, 0.05, 0.2, -0.3, 0.1};
    const std::vector<double> b = {0.1, 0.0, -0.2, 0.05, 0.0, 0.3};
    OneDTernaryParams p = params(6, 6.0, 0.02);
    OneDTernaryParams q = p;
    q.m = -7.0;
    State x(eta, a, b), y(eta, a, b);
    // The checks run after each of four steps, so the end copies and the bounds on `eta` must hold
    // after every step and not only the last one.
    for (int k = 0; k < 4; ++k) {
        x.step(p);
        y.step(q);
        for (const std::vector<double>* f : {&x.eta, &x.a, &x.b}) {
            EXPECT_EQ((*f)[0], (*f)[4]);
            EXPECT_EQ((*f)[5], (*f)[1]);
        }
        // Every `eta` value must stay within [0, 1] after a step.
        for (double e : x.eta) {
            EXPECT_GE(e, 0.0);
            EXPECT_LE(e, 1.0);
        }
    }
    EXPECT_EQ(x.eta, y.eta);
    EXPECT_EQ(x.a, y.a);
    EXPECT_EQ(x.b, y.b);
}

// A NaN is not ordered, so a clamp to [0, 1] leaves it as NaN. It survives the step, and a later
// check can still find it.
TEST(TernaryStep, ANanInEtaPassesTheClampForTheCheckToReport) {
    State blown({0.2, 0.4, std::nan(""), 0.6, 0.8, 0.5}, std::vector<double>(6, 0.0), std::vector<double>(6, 0.0));
    blown.step(params(6, 6.0, 0.01));
    EXPECT_TRUE(std::isnan(blown.eta[2]));
}
