// grand_potential_grain_ch numerics: the initial grains and composition, the periodic Laplacian and the
// time step against a pointwise evaluation of the model, noise, bounds and thread-count independence, and
// the composition's fastest mode on the grain boundaries with the run's failure where it grows.
#include <gtest/gtest.h>


#include <cmath>
#include <limits>
#include <random>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "core/number_text.hpp"
#include "core/parallel.hpp"
#include "core/rng.hpp"
#include "solvers/grand_potential/grain_ch/grain_ch.hpp"
#include "tests/support/grain_state_support.hpp"

using namespace tessalume;
using namespace tessalume::grain_ch;

namespace {

GrainChParams params(std::uint64_t nx, std::uint64_t ny, std::uint64_t grains) {
    GrainChParams p;
    p.grid = {nx, ny, static_cast<double>(nx), static_cast<double>(ny) * 2.0};
    p.time = {0.01, 1};
    p.n_grains = grains;
    return p;
}

double grain_sum(const GrainChState& st, std::size_t k) {
    double s = 0.0;
    for (const auto& e : st.etas) s += e[k];
    return s;
}

}  // namespace

TEST(GrainChInitialState, VoronoiGrainsShareEveryCell) {
    GrainChParams p = params(40, 30, 6);
    p.interface_width = 3.0;
    const GrainChState st = build_initial_state(p);
    ASSERT_EQ(st.etas.size(), 6u);
    EXPECT_EQ(st.grid.dx, 1.0);
    EXPECT_EQ(st.grid.dy, 2.0);
    std::size_t band = 0;
    for (std::size_t k = 0; k < st.grid.cells(); ++k) {
        EXPECT_NEAR(grain_sum(st, k), 1.0, 1e-12) << k;
        int nonzero = 0;
        for (const auto& e : st.etas) {
            EXPECT_GE(e[k], 0.0);
            EXPECT_LE(e[k], 1.0);
            nonzero += e[k] != 0.0;
        }
        EXPECT_LE(nonzero, 2);
        band += nonzero == 2;
    }
    EXPECT_GT(band, 0u);
    // Zero work fields; the same seed gives the same state.
    for (const auto* f : {&st.chemical_potential, &st.mobility, &st.Phi_grain, &st.phi_g})
        EXPECT_EQ(*f, std::vector<double>(st.grid.cells(), 0.0));
    EXPECT_EQ(build_initial_state(p).etas, st.etas);
    p.seed = 43;
    EXPECT_NE(build_initial_state(p).etas, st.etas);

    // One grain fills everything.
    const GrainChState one = build_initial_state(params(7, 5, 1));
    EXPECT_EQ(one.etas[0], std::vector<double>(35, 1.0));
}

TEST(GrainChInitialState, VoronoiTiesAndBandValues) {
    // Seeds 3 and 5 equally far from the cell at the origin, every other seed farther away: seed 3 is the
    // nearest, 5 the second, each holds one half. A cell 1.5 cells from seed 0 across the wrapped edge
    // is in its grain.
    gp_grain::GridDims g{10, 10, 1.0, 1.0};
    std::vector<gp_grain::Seed> seeds{{8.5, 5.0}, {5.0, 5.0}, {5.0, 6.0}, {2.0, 0.0}, {6.0, 3.0}, {0.0, 2.0}};
    std::vector<std::vector<double>> etas(seeds.size(), std::vector<double>(100, 0.0));
    gp_grain::fill_voronoi(etas, seeds, g, 10.0, 10.0, 1.0, gp_grain::BlendGrouping::DifferenceFirst);
    EXPECT_EQ(etas[3][0], 0.5);
    EXPECT_EQ(etas[5][0], 0.5);
    EXPECT_EQ(etas[0][5 * 10 + 0], 1.0);  // (0, 5): 1.5 from seed 0 across the edge, 5 from seed 1
    // A cell with d2 − d1 exactly w belongs wholly to its nearest grain.
    std::vector<gp_grain::Seed> two{{0.0, 0.0}, {4.0, 0.0}};
    std::vector<std::vector<double>> e2(2, std::vector<double>(100, 0.0));
    gp_grain::fill_voronoi(e2, two, g, 10.0, 10.0, 2.0, gp_grain::BlendGrouping::DifferenceFirst);
    EXPECT_EQ(e2[0][1], 1.0);  // d1 = 1, d2 = 3
    EXPECT_EQ(e2[1][1], 0.0);
    EXPECT_NEAR(e2[0][2], 0.5, 1e-15);  // on the bisector
    EXPECT_NEAR(e2[1][2], 0.5, 1e-15);
}

TEST(GrainChInitialState, CircularGrainWrapsAcrossTheLeftEdge) {
    GrainChParams p = params(40, 40, 3);
    p.grid.Lx = p.grid.Ly = 40.0;
    p.model = GrainChModel::Guo2023;
    p.grain_init = "circular";
    p.grain_r = 10.0;
    p.interface_width = 2.0;
    const GrainChState st = build_initial_state(p);
    auto at = [&](std::size_t g, std::size_t i, std::size_t j) { return st.etas[g][i + 40 * j]; };
    // Centre (0, Ly/2): inside on both sides of the wrapped edge, outside far away.
    EXPECT_EQ(at(0, 0, 20), 1.0);
    EXPECT_EQ(at(0, 35, 20), 1.0);
    EXPECT_EQ(at(1, 35, 20), 0.0);
    EXPECT_EQ(at(0, 20, 20), 0.0);
    EXPECT_EQ(at(1, 20, 20), 1.0);
    EXPECT_EQ(at(0, 10, 20), 0.5);  // r = R: the middle of the band
    EXPECT_EQ(st.etas[2], std::vector<double>(1600, 0.0));
    for (std::size_t k = 0; k < 1600; ++k) EXPECT_NEAR(st.etas[0][k] + st.etas[1][k], 1.0, 1e-15);

    // Only the exact text under Guo2023 selects it.
    for (auto change : {+[](GrainChParams& q) { q.model = GrainChModel::Standard; },
                        +[](GrainChParams& q) { q.grain_init = "Circular"; }}) {
        GrainChParams q = p;
        change(q);
        EXPECT_NE(build_initial_state(q).etas[2], std::vector<double>(1600, 0.0));
    }
}

TEST(GrainChInitialState, Composition) {
    GrainChParams p = params(20, 10, 4);
    const GrainChState st = build_initial_state(p);
    for (double c : st.concentration) {
        EXPECT_GE(c, 0.48);
        EXPECT_LT(c, 0.52);
    }
    // Its own generator, seeded with seed + 1: independent of the grains and their set-up.
    auto rng = core::SeededRng::from_seed_u64(43);
    EXPECT_EQ(st.concentration[0], 0.5 + 0.02 * (2.0 * rng.next_f64() - 1.0));
    GrainChParams q = p;
    q.n_grains = 9;
    q.model = GrainChModel::Guo2023;
    q.grain_init = "circular";
    EXPECT_EQ(build_initial_state(q).concentration, st.concentration);
    // Without noise: c0 clamped to [0, 1].
    for (auto [c0, noise, want] : {std::tuple{1.2, 0.0, 1.0}, {-0.3, 0.0, 0.0}, {0.4, -1.0, 0.4}}) {
        q.c0 = c0;
        q.noise = noise;
        EXPECT_EQ(build_initial_state(q).concentration, std::vector<double>(200, want)) << c0;
    }
    // Seed 0 is an ordinary seed; seed 2^64 − 1 wraps to 0 for the composition.
    q = p;
    q.seed = 0;
    GrainChParams wrap = p;
    wrap.seed = UINT64_MAX;
    EXPECT_EQ(build_initial_state(wrap).concentration, [&] {
        auto r = core::SeededRng::from_seed_u64(0);
        std::vector<double> c(200);
        for (double& v : c) v = std::fmin(1.0, std::fmax(0.0, 0.5 + 0.02 * (2.0 * r.next_f64() - 1.0)));
        return c;
    }());
}

TEST(GrainChLaplacian, PeriodicNeighbours) {
    // Values varying along x only: no y part, also across the wrapped edges.
    gp_grain::GridDims g{4, 3, 0.5, 2.0};
    std::vector<double> v(12);
    for (std::size_t j = 0; j < 3; ++j)
        for (std::size_t i = 0; i < 4; ++i) v[i + 4 * j] = static_cast<double>(i * i);
    const auto lap = gp_grain::periodic_laplacian(v, g);
    const double want[] = {(1.0 + 9.0) * 4.0, (4.0 - 2.0 + 0.0) * 4.0, (9.0 - 8.0 + 1.0) * 4.0, (0.0 - 18.0 + 4.0) * 4.0};
    for (std::size_t j = 0; j < 3; ++j)
        for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(lap[i + 4 * j], want[i]) << i << "," << j;
    // A single column or row contributes nothing along that axis; a uniform field gives zero.
    gp_grain::GridDims col{1, 3, 1.0, 1.0};
    const auto l1 = gp_grain::periodic_laplacian(std::vector<double>{1.0, 2.0, 4.0}, col);
    EXPECT_EQ(l1, (std::vector<double>{(2.0 - 2.0) + 4.0, (4.0 - 4.0) + 1.0, (1.0 - 8.0) + 2.0}));
    EXPECT_EQ(gp_grain::periodic_laplacian(std::vector<double>(12, 3.25), g), std::vector<double>(12, 0.0));
}

namespace {

// The model evaluated cell by cell, for comparison with the step.
struct Expected {
    std::vector<double> c, mu, M, fg, B;
    std::vector<std::vector<double>> eta;
};

Expected evaluate(const GrainChParams& p, const GrainChState& st, std::uint64_t s) {
    const std::size_t nx = st.grid.nx, ny = st.grid.ny, n = nx * ny, G = st.etas.size();
    auto lap = [&](const std::vector<double>& v, std::size_t i, std::size_t j) {
        auto at = [&](std::size_t a, std::size_t b) { return v[(a % nx) + nx * (b % ny)]; };
        const double c = at(i, j);
        return (at(i + 1, j) + at(i + nx - 1, j) - 2 * c) / (st.grid.dx * st.grid.dx) +
               (at(i, j + 1) + at(i, j + ny - 1) - 2 * c) / (st.grid.dy * st.grid.dy);
    };
    auto m = [&](double c) { return p.m0 + p.m1 * c * c + p.m2 * c * c * (1 - c) * (1 - c) + p.m3 * std::pow(c, 4); };
    Expected e{std::vector<double>(n), std::vector<double>(n), std::vector<double>(n), std::vector<double>(n),
               std::vector<double>(n), st.etas};
    std::vector<double> S4(n);
    for (std::size_t k = 0; k < n; ++k) {
        double pair = 0, g = 0.25;
        for (std::size_t a = 0; a < G; ++a) {
            const double x = st.etas[a][k];
            S4[k] += std::pow(x, 4);
            g += std::pow(x, 4) / 4 - x * x / 2;
            for (std::size_t b = a + 1; b < G; ++b) pair += x * x * st.etas[b][k] * st.etas[b][k];
        }
        e.fg[k] = p.eps * pair + g;
        e.B[k] = std::sqrt(pair);
    }
    for (std::size_t j = 0; j < ny; ++j)
        for (std::size_t i = 0; i < nx; ++i) {
            const std::size_t k = i + nx * j;
            const double c = st.concentration[k];
            const double dm = 2 * p.m1 * c + 2 * p.m2 * c * (1 - c) * (1 - 2 * c) + 4 * p.m3 * c * c * c;
            e.mu[k] = dm * e.fg[k] + 2 * p.Ac * c * (1 - c) * (1 - 2 * c) - p.kappa_c * lap(st.concentration, i, j);
            e.M[k] = p.model == GrainChModel::Guo2023 ? p.M_b + p.M_t * e.B[k]
                                                      : p.M0 * (p.M_bulk * S4[k] + p.M_gb * (1 - S4[k]));
        }
    // ∇·(M ∇mu) with the mobility of a face the mean of its two cells' (M ∇²mu where M is uniform).
    auto div = [&](std::size_t i, std::size_t j) {
        auto flux = [&](std::size_t a, std::size_t b, std::size_t c, std::size_t d) {
            const std::size_t k = (a % nx) + nx * (b % ny), l = (c % nx) + nx * (d % ny);
            return (e.M[k] + e.M[l]) / 2 * (e.mu[l] - e.mu[k]);
        };
        return (flux(i, j, i + 1, j) - flux(i + nx - 1, j, i, j)) / (st.grid.dx * st.grid.dx) +
               (flux(i, j, i, j + 1) - flux(i, j + ny - 1, i, j)) / (st.grid.dy * st.grid.dy);
    };
    auto rng = core::SeededRng::from_seed_u64(p.seed + s + 1000);
    for (std::size_t j = 0; j < ny; ++j)
        for (std::size_t i = 0; i < nx; ++i) {
            const std::size_t k = i + nx * j;
            const double c = st.concentration[k];
            double noise = 0;
            if (p.noise_type == "guo") {
                const double r = 2 * rng.next_f64() - 1;
                noise = r * p.noise_alpha * (p.noise_P == "phi_g" ? e.B[k] : 1.0) * c;
            }
            e.c[k] = std::clamp(c + p.time.dt * (div(i, j) + noise), 0.0, 1.0);
        }
    for (std::size_t a = 0; a < G; ++a)
        for (std::size_t j = 0; j < ny; ++j)
            for (std::size_t i = 0; i < nx; ++i) {
                const std::size_t k = i + nx * j;
                const double x = st.etas[a][k];
                double others = 0;
                for (std::size_t b = 0; b < G; ++b)
                    if (b != a) others += st.etas[b][k] * st.etas[b][k];
                const double force = m(e.c[k]) * (x * x * x - x + 2 * p.eps * x * others) - p.kappa_g * lap(st.etas[a], i, j);
                e.eta[a][k] = std::max(0.0, x - p.time.dt * p.L_ac * force);
            }
    return e;
}

void expect_near(const std::vector<double>& got, const std::vector<double>& want, const char* what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (std::size_t k = 0; k < got.size(); ++k)
        EXPECT_NEAR(got[k], want[k], 1e-11 * (1.0 + std::abs(want[k]))) << what << " cell " << k;
}

void expect_state_near(const GrainChState& after, const Expected& e) {
    expect_near(after.chemical_potential, e.mu, "mu");
    expect_near(after.mobility, e.M, "M");
    expect_near(after.Phi_grain, e.fg, "Phi_grain");
    expect_near(after.phi_g, e.B, "phi_g");
    expect_near(after.concentration, e.c, "c");
    ASSERT_EQ(after.etas.size(), e.eta.size());
    for (std::size_t a = 0; a < e.eta.size(); ++a) expect_near(after.etas[a], e.eta[a], "eta");
}

// A solver holding a random state on the grid of `p` with its number of grains (the caller puts `p`
// in place of the loaded parameters, whose time step only needs to be stable on that grid).
GrainChSolver random_solver(GrainChParams p, unsigned seed) {
    GrainChSolver s;
    ConfigValue::Object grid{{"nx", ConfigValue::unsigned_int(p.grid.nx)},
                             {"ny", ConfigValue::unsigned_int(p.grid.ny)},
                             {"Lx", ConfigValue::real(static_cast<double>(std::max(p.grid.nx, p.grid.ny)))}};
    EXPECT_TRUE(s.load_config(ConfigValue::Object{
        {"grid", grid},
        {"Ac", ConfigValue::real(1e-4)},  // a composition profile these spacings carry
        {"time", ConfigValue::Object{{"dt", ConfigValue::real(0.001)}, {"num_steps", ConfigValue::unsigned_int(1)}}}}));
    std::mt19937_64 gen(seed);
    std::uniform_real_distribution<double> uni(0.0, 1.0);
    GrainChState& st = *s.state_for_testing();
    st.grid = {p.grid.nx, p.grid.ny, p.grid.Lx / static_cast<double>(p.grid.nx), p.grid.Ly / static_cast<double>(p.grid.ny)};
    const std::size_t n = st.grid.cells();
    for (auto* f : {&st.concentration, &st.chemical_potential, &st.mobility, &st.Phi_grain, &st.phi_g}) f->assign(n, 0.0);
    for (double& c : st.concentration) c = uni(gen);
    st.etas.assign(p.n_grains, std::vector<double>(n));
    for (auto& e : st.etas)
        for (double& v : e) v = uni(gen) * 1.1;
    return s;
}

}  // namespace

TEST(GrainChStep, MatchesTheModelCellByCell) {
    struct Case {
        GrainChModel model;
        const char* noise_type;
        const char* noise_P;
    };
    const Case cases[] = {{GrainChModel::Standard, "none", "uniform"},
                          {GrainChModel::Guo2023, "guo", "phi_g"},
                          {GrainChModel::Guo2023, "guo", "uniform"},
                          {GrainChModel::Standard, "Guo", "phi_g"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.noise_type) + " " + c.noise_P);
        GrainChParams p = params(5, 4, 3);
        p.grid.Lx = 4.0;
        p.grid.Ly = 6.0;
        p.time.dt = 0.002;
        p.model = c.model;
        p.noise_type = c.noise_type;
        p.noise_P = c.noise_P;
        p.noise_alpha = 0.3;
        p.m1 = 0.4;
        p.m2 = -0.7;
        p.m3 = 0.25;
        p.M_bulk = 0.8;
        p.M_gb = 2.5;
        p.M0 = 1.3;
        p.M_t = 3.0;
        GrainChSolver s = random_solver(p, 11);
        *s.params_for_testing() = p;
        const GrainChState before = *s.state();
        const Expected e = evaluate(p, before, 7);
        ASSERT_TRUE(s.step(7));
        expect_state_near(*s.state(), e);
    }
}

TEST(GrainChStep, MatchesTheModelOnAGridOfManyBlocksOfRows) {
    // The order parameters are written over the old ones in blocks of a few rows: every row, those at
    // the edges of blocks and across the periodic wrap included, must get its new values, computed from
    // the old ones of its neighbours. Large enough for the blocks to share the workers; rows of an odd
    // number of cells start the noise of most rows inside a block of the generator.
    GrainChParams p = params(101, 150, 4);
    p.time.dt = 0.002;
    p.model = GrainChModel::Guo2023;
    p.noise_type = "guo";
    p.noise_P = "phi_g";
    p.noise_alpha = 0.3;
    p.M_t = 3.0;
    for (std::size_t workers : {1u, 4u}) {
        SCOPED_TRACE(workers);
        core::ScopedWorkerCount scoped(workers);
        GrainChSolver s = random_solver(p, 23);
        *s.params_for_testing() = p;
        const Expected e = evaluate(p, *s.state(), 2);
        ASSERT_TRUE(s.step(2));
        expect_state_near(*s.state(), e);
    }
}

TEST(GrainChStep, GrainsAbsentFromRowsStillFollowTheModel) {
    // Grain a lives in row a only (grain 5 in the last row), grain 3 also in row 2; grains 6 and 7 are
    // zero everywhere and stay so.
    GrainChParams p = params(5, 6, 8);
    p.time.dt = 0.002;
    p.eps = 1.7;
    p.m1 = 0.4;
    p.model = GrainChModel::Standard;
    p.M_gb = 2.5;
    GrainChSolver s = random_solver(p, 5);
    *s.params_for_testing() = p;
    solver_test::keep_grains_in_their_rows(*s.state_for_testing(), 6);
    const GrainChState before = *s.state();
    const Expected e = evaluate(p, before, 1);
    ASSERT_TRUE(s.step(1));
    const GrainChState& after = *s.state();
    expect_state_near(after, e);
    EXPECT_GT(after.etas[0][5 * 5 + 2], 0.0);  // spread across the wrapped edge
    EXPECT_EQ(after.etas[0][3 * 5 + 2], 0.0);  // two rows away: untouched
    EXPECT_EQ(after.etas[7], std::vector<double>(30, 0.0));

    // A value that is not finite meets the zeros of the other grains as a sum over all grains meets
    // them: 0 times infinity makes the pair sum NaN, and the boundary indicator passes over it to 0
    // (not the infinity the two grains that are not zero would give alone).
    GrainChSolver t = random_solver(p, 5);
    *t.params_for_testing() = p;
    GrainChState& bad = *t.state_for_testing();
    for (auto& eta : bad.etas) eta.assign(30, 0.0);
    bad.etas[1][7] = std::numeric_limits<double>::infinity();
    bad.etas[2][7] = 0.5;
    ASSERT_TRUE(t.step(1));
    EXPECT_EQ(t.state()->phi_g[7], 0.0);
}

TEST(GrainChStep, NoiseBoundsAndUniformStates) {
    GrainChParams p = params(6, 6, 2);
    p.time.dt = 0.05;
    p.noise_type = "guo";
    p.noise_alpha = 0.5;
    // The same seed and step give the same noise; another step number gives other noise.
    auto run = [&](GrainChParams q, std::uint64_t s) {
        GrainChSolver solver = random_solver(q, 3);
        *solver.params_for_testing() = q;
        EXPECT_TRUE(solver.step(s));
        return solver.state()->concentration;
    };
    EXPECT_EQ(run(p, 4), run(p, 4));
    EXPECT_NE(run(p, 4), run(p, 5));
    GrainChParams quiet = p;
    quiet.noise_type = "none";
    EXPECT_NE(run(p, 4), run(quiet, 4));

    // Cells inside a grain (indicator 0) get no noise under phi_g; a cell with c = 0 gets none at all.
    auto inside_grain = [&](const char* factor, const char* type) {
        GrainChParams q = p;
        q.noise_P = factor;
        q.noise_type = type;
        GrainChSolver solver = random_solver(q, 5);
        *solver.params_for_testing() = q;
        GrainChState& st = *solver.state_for_testing();
        st.etas[0].assign(36, 1.0);
        st.etas[1].assign(36, 0.0);
        st.concentration[7] = 0.0;
        EXPECT_TRUE(solver.step(1));
        EXPECT_EQ(solver.state()->phi_g, std::vector<double>(36, 0.0));
        return solver.state()->concentration;
    };
    EXPECT_EQ(inside_grain("phi_g", "guo"), inside_grain("phi_g", "none"));
    const auto noisy = inside_grain("uniform", "guo"), plain = inside_grain("uniform", "none");
    EXPECT_EQ(noisy[7], plain[7]);
    EXPECT_NE(noisy[8], plain[8]);

    // Large steps: c stays within [0, 1], order parameters stay at or above 0 and may exceed 1.
    GrainChParams wild = params(6, 6, 3);
    wild.time.dt = 5.0;
    GrainChSolver w = random_solver(wild, 9);
    *w.params_for_testing() = wild;
    ASSERT_TRUE(w.step(1));
    bool above_one = false;
    for (double c : w.state()->concentration) EXPECT_TRUE(c >= 0.0 && c <= 1.0);
    for (const auto& e : w.state()->etas)
        for (double v : e) {
            EXPECT_GE(v, 0.0);
            above_one |= v > 1.0;
        }
    EXPECT_TRUE(above_one);
}

TEST(GrainChStep, OneGrainAtOneStaysPut) {
    // One grain: no pair term, f_g = 0.25 + 0.25 − 0.5 = 0, Guo mobility M_b everywhere, and a uniform
    // composition keeps its value (zero Laplacians).
    GrainChParams p = params(4, 4, 1);
    p.model = GrainChModel::Guo2023;
    p.M_b = 0.7;
    GrainChSolver s = random_solver(p, 1);
    *s.params_for_testing() = p;
    GrainChState& st = *s.state_for_testing();
    st.etas[0].assign(16, 1.0);
    st.concentration.assign(16, 0.25);
    ASSERT_TRUE(s.step(1));
    EXPECT_EQ(s.state()->etas[0], std::vector<double>(16, 1.0));
    EXPECT_EQ(s.state()->concentration, std::vector<double>(16, 0.25));
    EXPECT_EQ(s.state()->mobility, std::vector<double>(16, 0.7));
    EXPECT_EQ(s.state()->Phi_grain, std::vector<double>(16, 0.0));
    EXPECT_EQ(s.state()->chemical_potential, std::vector<double>(16, 2.0 * 1.5 * 0.25 * 0.75 * 0.5));
}

TEST(GrainChStep, SameResultForAnyThreadCount) {
    // A grid large enough for the rows to be shared among workers: the Voronoi set-up with the
    // Standard law, and the circular set-up with the Guo2023 law and its scaled noise. Rows of an odd
    // number of cells make the noise of most blocks of rows start inside a block of the generator.
    ConfigValue::Object cfg{
        {"grid", ConfigValue::Object{{"nx", ConfigValue::unsigned_int(161)}, {"ny", ConfigValue::unsigned_int(130)}}},
        {"time", ConfigValue::Object{{"dt", ConfigValue::real(0.02)}, {"num_steps", ConfigValue::unsigned_int(3)}}},
        {"n_grains", ConfigValue::unsigned_int(5)},
        {"kappa_c", ConfigValue::real(0.01)},
        {"Ac", ConfigValue::real(0.01)},
        {"noise", ConfigValue::real(0.2)}};
    for (const bool guo : {false, true}) {
        SCOPED_TRACE(guo);
        std::vector<GrainChState> results;
        std::vector<std::vector<std::int32_t>> maps;
        for (int threads : {1, 4}) {
            tessalume::core::ScopedWorkerCount workers(static_cast<std::size_t>(threads));
            GrainChSolver s;
            EXPECT_TRUE(s.load_config(cfg));
            if (guo) {
                GrainChParams& p = *s.params_for_testing();
                p.model = GrainChModel::Guo2023;
                p.grain_init = "circular";
                p.grain_cx = 40.0;
                p.grain_r = 30.0;
                p.noise_type = "guo";
                p.noise_P = "phi_g";
                *s.state_for_testing() = build_initial_state(p);
            }
            for (std::uint64_t k = 1; k <= 3; ++k) EXPECT_TRUE(s.step(k));
            results.push_back(*s.state());
            maps.push_back(gp_grain::grain_map(s.state()->etas, s.state()->grid.cells()));
        }
        EXPECT_EQ(results[0].concentration, results[1].concentration);
        EXPECT_EQ(results[0].chemical_potential, results[1].chemical_potential);
        EXPECT_EQ(results[0].mobility, results[1].mobility);
        EXPECT_EQ(results[0].Phi_grain, results[1].Phi_grain);
        EXPECT_EQ(results[0].phi_g, results[1].phi_g);
        EXPECT_EQ(results[0].etas, results[1].etas);
        EXPECT_EQ(maps[0], maps[1]);
    }
}

namespace {

// A solver loaded from a configuration file with `keys` beside an nx x nx grid of unit cells.
GrainChSolver loaded(const std::string& keys, std::uint64_t nx, double dt) {
    const std::filesystem::path file =
        std::filesystem::temp_directory_path() / ("gch_step_" + std::to_string(::getpid()) + ".toml");
    {
        std::ofstream out(file);
        out << keys << "\ngrid = { nx = " << nx << ", ny = " << nx << ", Lx = " << nx << ".0, Ly = " << nx
            << ".0 }\ntime = { dt = " << dt << ", num_steps = 1 }\n";
    }
    GrainChSolver s;
    const auto r = s.load_config(ConfigValue::Object{{"config_file", ConfigValue(file.string())}});
    std::filesystem::remove(file);
    EXPECT_TRUE(r) << r.error().to_string();
    return s;
}

double total(const std::vector<double>& v) {
    double t = 0.0;
    for (double x : v) t += x;
    return t;
}

}  // namespace

TEST(GrainChStep, StepZeroHoldsTheModelsDerivedFields) {
    // After load the chemical potential, mobility, f_g and boundary indicator are those the first step
    // computes from the same state (and writes into the snapshot of step 1).
    for (const char* model : {"M_gb = 3.0", "model = 'guo2023'\nM_t = 2.0"}) {
        SCOPED_TRACE(model);
        GrainChSolver s = loaded(std::string(model) + "\nn_grains = 5\nm1 = 0.4\nnoise = 0.1", 24, 0.001);
        const GrainChState at_load = *s.state();
        ASSERT_TRUE(s.step(1));
        EXPECT_EQ(at_load.chemical_potential, s.state()->chemical_potential);
        EXPECT_EQ(at_load.mobility, s.state()->mobility);
        EXPECT_EQ(at_load.Phi_grain, s.state()->Phi_grain);
        EXPECT_EQ(at_load.phi_g, s.state()->phi_g);
        EXPECT_NE(at_load.Phi_grain, std::vector<double>(24 * 24, 0.0));
        EXPECT_NE(at_load.chemical_potential, std::vector<double>(24 * 24, 0.0));
    }
}

TEST(GrainChStep, TotalCompositionKeptWhereTheMobilityVaries) {
    // A composition inside (0, 1) that the cut never touches: the flux form keeps its total to rounding
    // with a mobility that differs on the boundaries, as the uniform one does.
    const char* cases[] = {"M_gb = 5.0", "M_gb = 0.1", "M0 = 2.0", "model = 'guo2023'\nM_t = 500.0",
                           "model = 'guo2023'\nM_t = 500.0\nM_b = 0.0"};
    for (const char* keys : cases) {
        SCOPED_TRACE(keys);
        GrainChSolver s = loaded(std::string(keys) + "\nn_grains = 6\nnoise = 0.15\nkappa_c = 2.0", 32, 1e-4);
        const double before = total(s.state()->concentration);
        for (std::uint64_t k = 1; k <= 50; ++k) ASSERT_TRUE(s.step(k));
        const auto [lo, hi] = std::ranges::minmax(s.state()->concentration);
        ASSERT_GT(lo, 0.0);
        ASSERT_LT(hi, 1.0);
        EXPECT_NEAR(total(s.state()->concentration), before, 1e-12 * before);
        // The run's last state: a cut that never acted is not told.
        s.params_for_testing()->time.num_steps = 50;
        testing::internal::CaptureStderr();
        EXPECT_TRUE(s.check_state(50));
        EXPECT_EQ(s.cut_share(), 0.0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
}

TEST(GrainChStep, TheCutsShareOfTheMeanIsToldOnceThenInFullAtTheEndAndADriftBeyondItFails) {
    // One cell of 0.64 among zeros (mean 0.01, the loaded c0): the step takes the cells diagonal to it
    // and two cells away below 0, and the cut sets them to 0, adding to the mean. A run of two steps: the
    // warning at a tenth of the allowance comes once, and the last state tells the whole amount.
    GrainChSolver s = loaded("n_grains = 1\nc0 = 0.01\nnoise = 0.0", 8, 0.02);
    s.params_for_testing()->time.num_steps = 2;
    GrainChState& st = *s.state_for_testing();
    st.concentration.assign(64, 0.0);
    st.concentration[4 + 8 * 4] = 0.64;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(s.step(1));
    const double mean = total(s.state()->concentration) / 64.0;
    EXPECT_GT(mean, 0.011);  // the cut added more than a tenth of the check's allowance (0.01)
    EXPECT_TRUE(s.check_state(1));
    ASSERT_TRUE(s.step(2));
    const double moved = total(s.state()->concentration) / 64.0 - 0.01;
    EXPECT_GT(moved, mean - 0.01);  // the second step's cut added more
    EXPECT_NEAR(s.cut_share(), moved, 1e-15);
    EXPECT_TRUE(s.check_state(2));
    EXPECT_TRUE(s.check_state(2));
    const std::string told = testing::internal::GetCapturedStderr();
    EXPECT_NE(told.find("By step 1 the cut of concentration to [0, 1] has moved its mean by +"), std::string::npos)
        << told;
    EXPECT_EQ(told.find("By step 2"), std::string::npos) << told;  // once
    const std::string whole = "By the end of the run (step 2) the cut of concentration to [0, 1] has moved its mean by +" +
                              core::format_readable(s.cut_share()) + " in all (from 0.01, +" +
                              core::format_readable(100.0 * s.cut_share() / 0.01) + " %)";
    const std::size_t at = told.find(whole);
    EXPECT_NE(at, std::string::npos) << told;
    EXPECT_EQ(told.find("By the end", at + 1), std::string::npos) << told;  // once
    // A change of the mean that the cut does not explain.
    for (double& c : st.concentration) c += 0.02;
    const auto bad = s.check_state(3);
    ASSERT_FALSE(bad);
    const std::string text = bad.error().to_string();
    EXPECT_NE(text.find("Simulation became unstable at step 3: the mean of concentration moved from 0.01 to "),
              std::string::npos) << text;
    EXPECT_NE(text.find(", of which its cut to [0, 1] explains +"), std::string::npos) << text;
}

// Where c0 ± noise reaches past 0 or 1 the start is cut there and its mean is not c0: the load says so
// with the share of cells cut, the start's mean and a noise that starts uncut; the noise it advises
// loads without the warning and keeps the start within [0, 1].
TEST(GrainChInitialState, AStartCutToItsBoundsIsToldWithItsMean) {
    struct Case {
        double c0, noise;
        const char* advice;  // null: not warned
        double bound;        // the bound the draws cross (-1 for both)
    };
    const Case cases[] = {{0.02, 0.05, "noise <= 0.02 ", 0.0}, {0.98, 0.05, "noise <= 0.02 ", 1.0},
                          {0.0, 0.05, "noise <= 0 ", 0.0},     {0.5, 0.6, "noise <= 0.5 ", -1.0},
                          {0.02, 0.02, nullptr, 0.0},          {0.98, 0.02, nullptr, 0.0},
                          {0.5, 0.05, nullptr, 0.0},           {-0.3, 0.05, nullptr, 0.0}};
    for (const Case& t : cases) {
        SCOPED_TRACE(testing::Message() << "c0 = " << t.c0 << ", noise = " << t.noise);
        testing::internal::CaptureStderr();
        GrainChSolver s = loaded("n_grains = 1\nc0 = " + std::to_string(t.c0) + "\nnoise = " + std::to_string(t.noise),
                                 16, 0.01);
        const std::string told = testing::internal::GetCapturedStderr();
        const std::vector<double>& c = s.state()->concentration;
        const std::size_t at = told.find("The initial concentration c0 +/- noise (c0 = ");
        if (t.advice == nullptr) {
            EXPECT_EQ(at, std::string::npos) << told;
            if (t.c0 >= 0.0) {
                EXPECT_GE(*std::min_element(c.begin(), c.end()), 0.0);
                EXPECT_LE(*std::max_element(c.begin(), c.end()), 1.0);
                EXPECT_NEAR(core::ordered_mean(c), t.c0, t.noise / 4.0);
            }
            continue;
        }
        ASSERT_NE(at, std::string::npos) << told;
        const std::size_t cut = static_cast<std::size_t>(
            std::count_if(c.begin(), c.end(), [&](double v) { return t.bound < 0.0 ? v == 0.0 || v == 1.0 : v == t.bound; }));
        ASSERT_GT(cut, 0u);
        const double mean = core::ordered_mean(c);
        std::string want = core::format_readable(t.c0) + ", noise = " + core::format_readable(t.noise) +
                           ") lies outside [0, 1] in " + core::format_readable(100.0 * cut / 256.0) +
                           " % of the cells, cut to the bound: its mean is " + core::format_readable(mean);
        if (t.c0 != 0.0) {
            const double percent = 100.0 * (mean - t.c0) / t.c0;
            want += std::string(" (") + (percent > 0.0 ? "+" : "") + core::format_readable(percent) + " % of c0)";
        }
        EXPECT_EQ(told.find(want + ", and the first steps may cut there again", at), at + 45) << told;
        EXPECT_NE(told.find(std::string(t.advice) + "starts uncut around c0", at), std::string::npos) << told;
        EXPECT_EQ(told.find("The initial concentration", at + 1), std::string::npos) << told;  // once
    }
}

namespace {

// The state of an nx x ny grid of cells 1 wide and dy tall with the composition c, the mobility M and
// the grain energy fg in every cell.
GrainChState uniform_state(std::size_t nx, std::size_t ny, double dy, double c, double M, double fg) {
    GrainChState st;
    st.grid.nx = nx;
    st.grid.ny = ny;
    st.grid.dx = 1.0;
    st.grid.dy = dy;
    st.concentration.assign(nx * ny, c);
    st.mobility.assign(nx * ny, M);
    st.Phi_grain.assign(nx * ny, fg);
    return st;
}

// Four grains on 32 x 32 cells under the model's law; the Guo2023 mobility 1 + 500·sqrt(P) peaks at 126.
std::string boundaries(double kappa_g, const std::string& model = "guo2023", double L_ac = 5.0) {
    return "model = '" + model + "'\nn_grains = 4\nseed = 7\neps = 1.5\nAc = 2.0\nkappa_c = 2.0\nL_ac = " +
           std::to_string(L_ac) + "\nc0 = 0.5\nnoise = 0.05\nkappa_g = " + std::to_string(kappa_g);
}

}  // namespace

TEST(GrainChFastestMode, UniformStatesHaveTheCheckerboardsRate) {
    // Uniform fields: the grid's checkerboard is the fastest mode, of rate M·(kappa_c·Λ² + f''·Λ) with
    // Λ = 4·(1/dx² + 1/dy²) and f'' = m''(c)·f_g + 2·Ac·(1 − 6c + 6c²).
    struct Case {
        double c, M, fg, m1, m2, m3, dy;
    };
    for (const Case& k : {Case{0.0, 3.0, 0.0, 0.0, 0.0, 0.0, 1.0}, Case{1.0, 126.0, 0.0, 0.0, 0.0, 0.0, 2.0},
                          Case{0.5, 2.0, 0.0, 0.0, 0.0, 0.0, 1.0}, Case{0.25, 1.5, 0.3, 0.4, 0.7, 0.2, 2.0}}) {
        SCOPED_TRACE(k.c);
        GrainChParams p;
        p.Ac = 1.5;
        p.kappa_c = 2.0;
        p.m1 = k.m1;
        p.m2 = k.m2;
        p.m3 = k.m3;
        const double well = 1.0 - 6.0 * k.c + 6.0 * k.c * k.c;
        const double curvature = (2.0 * k.m1 + 2.0 * k.m2 * well + 12.0 * k.m3 * k.c * k.c) * k.fg + 2.0 * p.Ac * well;
        const double lambda = 4.0 * (1.0 + 1.0 / (k.dy * k.dy));
        // The measure starts from the checkerboard with a fixed vector of every mode mixed in, and states
        // the upper end of an interval within its tolerance, 1e-4, of the rate.
        FastestCompositionMode mode;
        const double rate = k.M * (p.kappa_c * lambda * lambda + curvature * lambda);
        const double measured = mode.rate(p, uniform_state(8, 6, k.dy, k.c, k.M, k.fg));
        EXPECT_GE(measured, rate * (1.0 - 1e-12));
        EXPECT_LE(measured, rate * (1.0 + 2e-4));
    }
}

TEST(GrainChFastestMode, AFasterGrowingModeDoesNotHideTheFastestDecay) {
    // f'' = -15 (m''(c)·f_g = -13.5 at c = 0.5, with 2·Ac·(1 − 6c + 6c²) = -1.5): the grid's modes of
    // Λ near -f''/(2·kappa_c) grow at up to M·28 while the checkerboard (Λ = 8) decays at
    // M·(kappa_c·64 − 15·8) = M·8, and a step of dt > 2 / (M·8) grows it. The growing mode is the larger
    // in magnitude; a mobility a little different in one cell makes the checkerboard no longer an exact
    // mode, so that the measure has to find the decay behind the growth.
    GrainChParams p;
    p.Ac = 1.5;
    p.kappa_c = 2.0;
    p.m2 = 13.5;
    const double M = 2.0;
    GrainChState st = uniform_state(8, 6, 1.0, 0.5, M, 1.0);
    st.mobility[7] *= 1.001;
    FastestCompositionMode mode;
    const double rate = mode.rate(p, st);
    EXPECT_GT(rate, 0.99 * M * 8.0);
    EXPECT_LT(rate, 1.01 * M * 8.0);
}

TEST(GrainChFastestMode, SameRateForAnyThreadCount) {
    GrainChParams p;
    p.m1 = 0.3;
    GrainChState st = uniform_state(161, 130, 1.0, 0.0, 1.0, 0.0);
    std::mt19937_64 draw(11);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (std::size_t k = 0; k < st.concentration.size(); ++k) {
        st.concentration[k] = unit(draw);
        st.mobility[k] = 1.0 + 50.0 * unit(draw);
        st.Phi_grain[k] = 0.25 * unit(draw);
    }
    std::vector<double> rates;
    for (int threads : {1, 4}) {
        tessalume::core::ScopedWorkerCount workers(static_cast<std::size_t>(threads));
        rates.push_back(FastestCompositionMode().rate(p, st));
    }
    EXPECT_EQ(rates[0], rates[1]);
}

TEST(GrainChFastestMode, AWideBandOfTheBoundaryMobilityFailsTheRunWhereANarrowOneDoesNot) {
    // dt = 1.2e-4 lies between the estimate of the boundaries (9.92e-5, the peak mobility 126 over the
    // grid's modes with the wells' curvature) and the gradient term's limit at the peak (1.24e-4). With
    // the composition in its wells, a band of that mobility four cells wide or more holds a mode that
    // grows (its limit 1.096e-4 at four cells, 1.006e-4 at twelve); one of one or two cells does not
    // (1.835e-4 and 1.323e-4).
    struct Case {
        std::size_t width;
        bool grows;
    };
    for (const Case& k : {Case{1, false}, Case{2, false}, Case{4, true}, Case{12, true}}) {
        SCOPED_TRACE(k.width);
        GrainChSolver s = loaded(boundaries(2.0), 32, 1.2e-4);
        GrainChState& st = *s.state_for_testing();
        for (std::size_t j = 0; j < 32; ++j) {
            for (std::size_t i = 0; i < 32; ++i) {
                st.concentration[i + 32 * j] = i < 16 ? 0.0 : 1.0;  // the loaded mean, within the check's allowance
                st.mobility[i + 32 * j] = i >= 8 && i < 8 + k.width ? 126.0 : 1.0;
            }
        }
        // The estimate bounds the rate of every band: a dt taken from its advice passes.
        EXPECT_GT(2.0 / FastestCompositionMode().rate(*s.params(), st), 9.92e-5);
        const auto checked = s.check_state(7);
        EXPECT_EQ(checked.has_value(), !k.grows);
        if (k.width == 12) {
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error().to_string(),
                      "Execution error: Simulation became unstable at step 7: the composition's fastest mode on the "
                      "grain boundaries decays at this step's state only for dt <= "
                      "0.0001006, and at dt = 0.00012 it grows into a checkerboard of 0 and 1; use dt <= 8.928e-5");
        }
    }
}

namespace {

// Steps 1 to `steps` of the solver, then the check of the last state: the failing step and its error.
std::optional<std::pair<std::uint64_t, std::string>> failure_within(GrainChSolver& s, std::uint64_t steps) {
    for (std::uint64_t k = 1; k <= steps; ++k) {
        if (auto r = s.step(k); !r) return std::pair{k, r.error().to_string()};
    }
    if (auto r = s.check_state(steps); !r) return std::pair{steps, r.error().to_string()};
    return std::nullopt;
}

}  // namespace

TEST(GrainChFastestMode, WideBoundariesFailWithinTheRunAndTheAdvisedStepGivesTheSmallStepsAnswer) {
    // Boundaries four times as wide (kappa_g = 8) at dt = 1.2e-4: once the composition has settled into
    // its wells (t = 0.66) the boundaries' mode grows, and the run fails at the next measure, well before
    // t = 2, where its answer would differ from dt/5 by 0.54. The narrow boundaries of kappa_g = 2 run.
    GrainChSolver wide = loaded(boundaries(8.0), 32, 1.2e-4);
    const auto failed = failure_within(wide, 16667);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->first % 50, 0u);
    EXPECT_LT(failed->first, 16667u / 2);
    EXPECT_NE(failed->second.find("the composition's fastest mode"), std::string::npos) << failed->second;
    EXPECT_TRUE(failed->second.ends_with("; use dt <= 8.928e-5")) << failed->second;
    GrainChSolver narrow = loaded(boundaries(2.0), 32, 1.2e-4);
    EXPECT_FALSE(failure_within(narrow, 8000));
#ifndef __SANITIZE_ADDRESS__  // 60,000 steps: the answer is the same under the sanitizers, only slower
    // The advised dt to t = 0.8928 gives the answer of a step five times smaller.
    GrainChSolver advised = loaded(boundaries(8.0), 32, 8.928e-5);
    GrainChSolver small = loaded(boundaries(8.0), 32, 1.7856e-5);
    ASSERT_FALSE(failure_within(advised, 10000));
    ASSERT_FALSE(failure_within(small, 50000));
    double largest = 0.0;
    for (std::size_t k = 0; k < 32 * 32; ++k) {
        largest = std::max(largest, std::abs(advised.state()->concentration[k] - small.state()->concentration[k]));
    }
    EXPECT_LT(largest, 0.01);  // 0.0027 measured; the composition spans 0 to 1
#endif
}

TEST(GrainChFastestMode, TheBoundaryEstimateTakesTheCouplingsCurvature) {
    // f_g (up to 1/4 on the boundaries) weighs m''(c) = 2·m2·(1 − 6c + 6c²), up to 80 at m2 = 40, into the
    // composition's curvature there: 4 + 80/4 = 24. Under Guo2023 the peak mobility 126 carries it, under
    // a uniform Standard mobility the mobility 1; without the coupling's curvature a uniform mobility
    // has no boundary estimate. kappa_g and L_ac a tenth of the example's keep the grains' limits above these
    // steps.
    struct Case {
        const char* model;
        const char* keys;
        double dt;
        const char* warning;  // nullptr: none
    };
    const Case cases[] = {
        {"guo2023", "m2 = 40.0\n", 9.9e-5,
         "Time step dt = 9.9e-5 exceeds the estimated stability limit 4.96e-5 of this model (an estimate: Cahn-Hilliard "
         "gradient and linearised bulk terms on grain boundaries, M*kappa_c = 252, M*bulk curvature = 3024); use "
         "dt <= 4.464e-5"},
        {"standard", "m2 = 40.0\n", 0.0063,
         "Time step dt = 0.0063 exceeds the estimated stability limit 0.00625 of this model (an estimate: "
         "Cahn-Hilliard gradient and linearised bulk terms on grain boundaries, M*kappa_c = 2, M*bulk curvature = "
         "24); use dt <= 0.005625"},
        {"standard", "", 0.0124, nullptr},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.model) + " " + k.keys);
        testing::internal::CaptureStderr();
        GrainChSolver s = loaded(k.keys + boundaries(0.2, k.model, 0.5), 32, k.dt);
        const std::string told = testing::internal::GetCapturedStderr();
        if (k.warning) {
            EXPECT_NE(told.find(k.warning), std::string::npos) << told;
        } else {
            EXPECT_EQ(told.find("exceeds"), std::string::npos) << told;
        }
    }
}
