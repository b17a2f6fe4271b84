// The periodic forward-Euler step of the 1-D binary model.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "solvers/grand_potential/one_d_binary/binary_kernel.hpp"
#include "solvers/grand_potential/common/one_d/profiles.hpp"

using namespace tessalume;
using namespace tessalume::gp_one_d_binary;

namespace {

// Grid and time are set as {nx, Lx} and {dt, num_steps}, so each call makes exactly one step.
// Every other field keeps its default, so a test changes only the keys it names.
OneDBinaryParams params(std::uint64_t nx, double Lx, double dt) {
    OneDBinaryParams p;
    p.grid = {nx, Lx};
    p.time = {dt, 1};
    return p;
}

// The scratch is sized from eta alone, so every test passes a mu of the same length. binary_step
// leaves its rates and Laplacians in the scratch, and the tests read them from there.
struct State {
    std::vector<double> eta, mu;
    OneDBinaryScratch scratch;
    State(std::vector<double> e, std::vector<double> m) : eta(std::move(e)), mu(std::move(m)) {
        scratch = OneDBinaryScratch::zeros(eta.size());
    }
    void step(const OneDBinaryParams& p) { binary_step(p, eta, mu, scratch); }
};

}  // namespace

// Uniform fields have a zero Laplacian, so exact equality here requires the local terms to vanish
// at eta 0 and at eta 1, for either value of mu.
TEST(BinaryStep, BulkPhasesAtRest) {
    for (double eta : {0.0, 1.0}) {
        for (double mu : {0.0, -0.3}) {
            State s(std::vector<double>(8, eta), std::vector<double>(8, mu));
            s.step(params(8, 4.0, 0.1));
            for (std::size_t i = 0; i < 8; ++i) {
                EXPECT_EQ(s.eta[i], eta);
                EXPECT_EQ(s.mu[i], mu);
            }
        }
    }
}

TEST(BinaryStep, HalfwayPointFollowsTheDoubleWellAndCouplesIntoMu) {
    // p(0.5) is 0.25 / (0.25 + 1e-10); the grand potentials are equal at mu = 0, so only the double
    // well drives eta: w(0.5) = -0.375 + 0.25 gamma = 0.25, m_eff = 0.2 * 6 / 2 = 0.6.
    EXPECT_DOUBLE_EQ(gp_one_d::interpolation_derivative(0.5), 0.25 / (0.25 + 1e-10));
    EXPECT_DOUBLE_EQ(gp_one_d::double_well(0.5, 1.5), 0.0);
    OneDBinaryParams p = params(6, 3.0, 0.1);
    // gamma 2.5 moves the double well off its zero at the default 1.5, which gives eta_rate =
    // -m_eff * w = -0.6 * 0.25 = -0.15.
    p.gamma_val = 2.5;
    State s(std::vector<double>(6, 0.5), std::vector<double>(6, 0.0));
    s.step(p);
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_DOUBLE_EQ(s.scratch.eta_rate[i], -0.15);
        // 0.5 + dt * eta_rate = 0.5 + 0.1 * (-0.15) = 0.485.
        EXPECT_DOUBLE_EQ(s.eta[i], 0.485);
        // mu_rate = -(c_alpha - c_beta) * eta_rate / chi = -(-0.2)(-0.15) = -0.03
        EXPECT_NEAR(s.mu[i], -0.003, 1e-15);
    }
}

TEST(BinaryStep, EtaIsClampedAndMuIsNot) {
    OneDBinaryParams p = params(6, 6.0, 1.0);
    p.kappa = 10.0;
    State s({0.0, 1.0, 0.0, 1.0, 0.0, 1.0}, std::vector<double>(6, 0.0));
    s.step(p);
    // dx = 6 / 6 = 1 and dt = 1. At point 1, an eta of 1 sits between two zeros, so kappa 10 on a
    // Laplacian of -2 overshoots far below 0 and the value lands at exactly 0. Point 2 mirrors
    // this, going up to 1.
    EXPECT_EQ(s.eta[1], 0.0);
    EXPECT_EQ(s.eta[2], 1.0);
    double largest_mu = 0.0;
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_TRUE(s.eta[i] == 0.0 || s.eta[i] == 1.0) << i;
        largest_mu = std::max(largest_mu, std::fabs(s.mu[i]));
    }
    EXPECT_GT(largest_mu, 1.0);
    // A NaN passes the clamp, for the run's check to report it.
    State blown({0.2, 0.4, std::nan(""), 0.6, 0.8, 0.5}, std::vector<double>(6, 0.0));
    blown.step(params(6, 6.0, 0.01));
    EXPECT_TRUE(std::isnan(blown.eta[2]));
}

TEST(BinaryStep, MuDiffusesOnThePeriodicGridWhenEtaRests) {
    // nx = 4, Lx = 2: dx = Lx / nx = 0.5, not Lx / (nx - 1).
    OneDBinaryParams p = params(4, 2.0, 0.01);
    p.d = 3.0;
    p.chi = 2.0;
    const std::vector<double> mu0 = {0.1, 0.4, -0.2, 0.3};
    State s(std::vector<double>(4, 1.0), mu0);
    s.step(p);
    const double dx2 = 0.25;
    // With eta resting at 1, only diffusion moves mu: mu += dt * d * lap(mu) / chi. For point 1
    // this is 0.4 + 0.01 * (3 * (-0.9 / 0.25) / 2) = 0.346.
    const double mu1 = mu0[1] + 0.01 * ((3.0 * ((mu0[2] - 2.0 * mu0[1]) + mu0[0]) / dx2) / 2.0);
    const double mu2 = mu0[2] + 0.01 * ((3.0 * ((mu0[3] - 2.0 * mu0[2]) + mu0[1]) / dx2) / 2.0);
    EXPECT_DOUBLE_EQ(s.mu[1], mu1);
    EXPECT_DOUBLE_EQ(s.mu[2], mu2);
    // The ends copy their periodic partners after the update.
    EXPECT_EQ(s.mu[0], s.mu[2]);
    EXPECT_EQ(s.mu[3], s.mu[1]);
}

// The step's m_eff, 0.6 at the defaults, does not depend on m, so setting m to 123 must leave both
// runs equal bit for bit over five steps.
TEST(BinaryStep, EndPointsCopyAndMHasNoEffect) {
    std::vector<double> eta = {0.1, 0.9, 0.7, 0.4, 0.2, 0.05, 0.6};
    std::vector<double> mu = {0.0, -0.1, 0.05, 0.2, -0.3, 0.1, 0.02};
    OneDBinaryParams p = params(7, 7.0, 0.05);
    OneDBinaryParams q = p;
    q.m = 123.0;
    State a(eta, mu), b(eta, mu);
    for (int k = 0; k < 5; ++k) {
        a.step(p);
        b.step(q);
        // For nx = 7, points 0 and 6 hold copies of points 5 and 1 after every step.
        EXPECT_EQ(a.eta[0], a.eta[5]);
        EXPECT_EQ(a.eta[6], a.eta[1]);
        EXPECT_EQ(a.mu[0], a.mu[5]);
        EXPECT_EQ(a.mu[6], a.mu[1]);
    }
    EXPECT_EQ(a.eta, b.eta);
    EXPECT_EQ(a.mu, b.mu);
}

TEST(BinaryStep, TwoPointsUseEachOtherOnBothSides) {
    State s({0.2, 0.6}, {0.0, 0.0});
    OneDBinaryParams p = params(2, 1.0, 0.01);  // dx = 0.5
    s.step(p);
    // dx = 1 / 2 = 0.5 and dx² = 0.25, so lap_eta[0] = (0.6 - 0.2) / 0.25 = 1.6 and lap_eta[1] =
    // -1.6, equal and opposite.
    EXPECT_DOUBLE_EQ(s.scratch.lap_eta[0], (0.6 - 0.2) / 0.25);
    EXPECT_DOUBLE_EQ(s.scratch.lap_eta[1], (0.2 - 0.6) / 0.25);
}
