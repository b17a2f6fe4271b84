// grand_potential_grain_spinodal numerics: the initial polycrystal and spinodal fields, the time step
// against a pointwise evaluation of the model, its invariants and thread-count independence.
#include <gtest/gtest.h>


#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "core/parallel.hpp"
#include "core/rng.hpp"
#include "solvers/grand_potential/common/grain/run.hpp"
#include "solvers/grand_potential/grain_spinodal/grain_spinodal.hpp"
#include "tests/support/grain_state_support.hpp"

using namespace tessalume;
using namespace tessalume::grain_spinodal;

namespace {

GrainSpinodalParams params(std::uint64_t nx, std::uint64_t ny, std::uint64_t grains) {
    GrainSpinodalParams p;
    p.grid = {nx, ny, static_cast<double>(nx), static_cast<double>(ny)};
    p.time = {0.01, 1};
    p.n_grains = grains;
    return p;
}

double h_of(double a) { return (3.0 - (a + a)) * (a * a); }

}  // namespace

TEST(GrainSpinodalInitialState, FieldsAndDraws) {
    GrainSpinodalParams p = params(30, 20, 5);
    const GrainSpinodalState st = init_grain_spinodal_state(p);
    ASSERT_EQ(st.etas.size(), 5u);
    for (std::size_t k = 0; k < 600; ++k) {
        double sum = 0.0;
        for (const auto& e : st.etas) sum += e[k];
        EXPECT_NEAR(sum, 1.0, 1e-12);
        EXPECT_GE(st.eta_spinodal[k], 0.498);
        EXPECT_LE(st.eta_spinodal[k], 0.502);
        EXPECT_GE(st.mu[k], -0.002);
        EXPECT_LE(st.mu[k], 0.002);
        EXPECT_EQ(st.concentration[k], st.mu[k] / p.eps + (h_of(st.eta_spinodal[k]) * (p.c_beta - p.c_alpha) + p.c_alpha));
    }
    // All seeds first (two draws each), then two draws per cell in cell order.
    auto rng = core::SeededRng::from_seed_u64(42);
    for (int i = 0; i < 10; ++i) rng.next_u64();
    for (std::size_t k = 0; k < 600; ++k) {
        const double u1 = rng.next_f64(), u2 = rng.next_f64();
        EXPECT_EQ(st.eta_spinodal[k], ((u1 + u1) - 1.0) * 0.002 + 0.5) << k;
        EXPECT_EQ(st.mu[k], ((u2 + u2) - 1.0) * 0.002) << k;
    }
    EXPECT_EQ(init_grain_spinodal_state(p).mu, st.mu);

    // One grain fills every cell; no noise gives the middle of the two compositions.
    p = params(6, 4, 1);
    p.noise_factor = 0.0;
    const GrainSpinodalState quiet = init_grain_spinodal_state(p);
    EXPECT_EQ(quiet.etas[0], std::vector<double>(24, 1.0));
    EXPECT_EQ(quiet.eta_spinodal, std::vector<double>(24, 0.5));
    EXPECT_EQ(quiet.mu, std::vector<double>(24, 0.0));
    EXPECT_EQ(quiet.concentration, std::vector<double>(24, 0.5 * (0.8 - 0.2) + 0.2));
    // A large amplitude clamps about half of the cells to 0 or 1.
    p = params(40, 40, 2);
    p.noise_factor = 10.0;
    const GrainSpinodalState loud = init_grain_spinodal_state(p);
    const auto clamped = std::count_if(loud.eta_spinodal.begin(), loud.eta_spinodal.end(),
                                       [](double e) { return e == 0.0 || e == 1.0; });
    EXPECT_GT(clamped, 600);
    EXPECT_LT(clamped, 1000);
}

TEST(GrainSpinodalInitialState, BlendOfTheTwoNearestSeeds) {
    gp_grain::GridDims g{10, 10, 1.0, 1.0};
    std::vector<gp_grain::Seed> seeds{{0.0, 0.0}, {4.0, 0.0}};
    std::vector<std::vector<double>> e(2, std::vector<double>(100, 0.0));
    gp_grain::fill_voronoi(e, seeds, g, 10.0, 10.0, 2.0, gp_grain::BlendGrouping::WidthFirst);
    EXPECT_EQ(e[0][1], 1.0);  // d2 − d1 = w exactly
    EXPECT_EQ(e[1][1], 0.0);
    EXPECT_NEAR(e[0][2], 0.5, 1e-15);  // bisector
    EXPECT_NEAR(e[1][2], 0.5, 1e-15);
    EXPECT_EQ(e[0][9], 1.0);  // 1 from seed 0 across the edge, 5 from seed 1
    EXPECT_NEAR(e[0][7], 0.5, 1e-15);  // x = 7: 3 from both across the edge
    EXPECT_NEAR(e[0][6] + e[1][6], 1.0, 1e-15);
}

namespace {

struct Expected {
    std::vector<std::vector<double>> eta;
    std::vector<double> es, mu, c;
};

double clamp01(double x) { return std::min(1.0, std::max(0.0, x)); }

Expected evaluate(const GrainSpinodalParams& p, const GrainSpinodalState& st) {
    const std::size_t nx = st.grid.nx, ny = st.grid.ny, n = nx * ny, G = st.etas.size();
    auto lap = [&](const std::vector<double>& v, std::size_t i, std::size_t j) {
        auto at = [&](std::size_t a, std::size_t b) { return v[(a % nx) + nx * (b % ny)]; };
        const double x = at(i, j);
        return (at(i + 1, j) + at(i + nx - 1, j) - 2 * x) / (st.grid.dx * st.grid.dx) +
               (at(i, j + 1) + at(i, j + ny - 1) - 2 * x) / (st.grid.dy * st.grid.dy);
    };
    Expected e{st.etas, std::vector<double>(n), std::vector<double>(n), std::vector<double>(n)};
    const double dc = p.c_beta - p.c_alpha, c_mid = (p.c_alpha + p.c_beta) / 2;
    for (std::size_t j = 0; j < ny; ++j)
        for (std::size_t i = 0; i < nx; ++i) {
            const std::size_t k = i + nx * j;
            double S = 0;
            for (const auto& g : st.etas) S += g[k] * g[k];
            double grain_term = 0;
            for (std::size_t a = 0; a < G; ++a) {
                const double x = st.etas[a][k];
                double others = 0;
                for (std::size_t b = 0; b < G; ++b)
                    if (b != a) others += st.etas[b][k] * st.etas[b][k];
                const double dphi = S < 1e-30 ? 0.0 : (S - x * x) * 2 * x / (S * S);
                const double d = st.concentration[k] - c_mid;
                const double F = p.m * (x * x * x - x + 2 * p.gamma * x * others) + p.m * dphi * d * d;
                const double rate = -p.L_ac * (F - p.kappa_grain * lap(st.etas[a], i, j));
                const double raw = x + p.time.dt * rate;
                e.eta[a][k] = clamp01(raw);
                // Along a step the clamp leaves alone, the change of the grain's weight with the other
                // grains held; where the clamp cuts it, the rate.
                const double y = e.eta[a][k];
                if (S < 1e-30) continue;
                if (raw == y && y * y + others > 0.0)
                    grain_term -= dc * (y * y / (y * y + others) - x * x / S) / p.time.dt;
                else
                    grain_term -= dphi * dc * rate;
            }
            const double x = st.eta_spinodal[k], xh = clamp01(x);
            const double hp = 6 * xh * (1 - xh);
            const double Fs = -hp * st.mu[k] + p.m * 2 * x * (1 - x) * (1 - 2 * x);
            const double rate_s = p.mobility * (p.kappa_spinodal * lap(st.eta_spinodal, i, j) - Fs);
            e.es[k] = clamp01(x + p.time.dt * rate_s);
            const double dmu = p.diffusivity * lap(st.mu, i, j) - hp * dc * rate_s + grain_term;
            e.mu[k] = st.mu[k] + p.time.dt * dmu * p.eps;
            e.c[k] = e.mu[k] / p.eps + h_of(e.es[k]) * dc + p.c_alpha;
        }
    return e;
}

void expect_near(const std::vector<double>& got, const std::vector<double>& want, const char* what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (std::size_t k = 0; k < got.size(); ++k)
        EXPECT_NEAR(got[k], want[k], 1e-11 * (1.0 + std::abs(want[k]))) << what << " cell " << k;
}

// A solver with the given parameters holding a random state.
GrainSpinodalSolver random_solver(const GrainSpinodalParams& p, unsigned seed) {
    GrainSpinodalSolver s;
    using Obj = ConfigValue::Object;

    // The loaded record only has to pass: an eta_spinodal profile as wide as the coarser spacing.
    const double spacing = 100.0 / static_cast<double>(std::min(p.grid.nx, p.grid.ny));
    EXPECT_TRUE(s.load_config(Obj{{"grid", Obj{{"nx", ConfigValue::unsigned_int(p.grid.nx)},
                                                {"ny", ConfigValue::unsigned_int(p.grid.ny)}}},
                                  {"kappa_spinodal", ConfigValue::real(spacing * spacing)},
                                  {"time", Obj{{"dt", ConfigValue::real(0.1)}, {"num_steps", ConfigValue::unsigned_int(1)}}},
                                  {"mobility", ConfigValue::real(0.01)}}));
    *s.params_for_testing() = p;
    GrainSpinodalState& st = *s.state_for_testing();
    st.grid = {p.grid.nx, p.grid.ny, p.grid.Lx / static_cast<double>(p.grid.nx), p.grid.Ly / static_cast<double>(p.grid.ny)};
    const std::size_t n = st.grid.cells();
    std::mt19937_64 gen(seed);
    std::uniform_real_distribution<double> uni(0.0, 1.0);
    st.etas.assign(p.n_grains, std::vector<double>(n));
    for (auto& e : st.etas)
        for (double& v : e) v = uni(gen);
    for (auto* f : {&st.eta_spinodal, &st.mu, &st.concentration}) {
        f->resize(n);
        for (double& v : *f) v = uni(gen) * 1.2 - 0.1;
    }
    return s;
}

}  // namespace

TEST(GrainSpinodalStep, MatchesTheModelCellByCell) {
    for (std::uint64_t grains : {1u, 3u}) {
        GrainSpinodalParams p = params(5, 4, grains);
        p.grid.Lx = 4.0;
        p.grid.Ly = 7.0;
        p.time.dt = 0.003;
        p.m = 1.3;
        p.gamma = 0.9;
        p.eps = 2.5;
        p.mobility = 0.7;
        p.diffusivity = 3.0;
        p.c_alpha = 0.1;
        p.c_beta = 0.95;
        p.kappa_grain = 1.4;
        p.kappa_spinodal = 0.6;
        GrainSpinodalSolver s = random_solver(p, 21);
        // One cell with no grain at all.
        for (auto& e : s.state_for_testing()->etas) e[6] = 0.0;
        const GrainSpinodalState before = *s.state();
        const Expected e = evaluate(p, before);
        ASSERT_TRUE(s.step());
        const GrainSpinodalState& after = *s.state();
        for (std::size_t a = 0; a < grains; ++a) expect_near(after.etas[a], e.eta[a], "eta");
        expect_near(after.eta_spinodal, e.es, "eta_spinodal");
        expect_near(after.mu, e.mu, "mu");
        expect_near(after.concentration, e.c, "concentration");
    }
}

TEST(GrainSpinodalStep, Invariants) {
    // Uniform fields, one grain at 1: nothing moves and the composition becomes c_mid.
    GrainSpinodalParams p = params(4, 3, 3);
    GrainSpinodalSolver s = random_solver(p, 2);
    GrainSpinodalState& st = *s.state_for_testing();
    st.etas = {std::vector<double>(12, 1.0), std::vector<double>(12, 0.0), std::vector<double>(12, 0.0)};
    st.eta_spinodal.assign(12, 0.5);
    st.mu.assign(12, 0.0);
    st.concentration.assign(12, 0.9);
    ASSERT_TRUE(s.step());
    EXPECT_EQ(s.state()->etas[0], std::vector<double>(12, 1.0));
    EXPECT_EQ(s.state()->etas[1], std::vector<double>(12, 0.0));
    EXPECT_EQ(s.state()->eta_spinodal, std::vector<double>(12, 0.5));
    EXPECT_EQ(s.state()->mu, std::vector<double>(12, 0.0));
    EXPECT_EQ(s.state()->concentration, std::vector<double>(12, 0.5));

    // The old composition enters only through (c − c_mid)²: its mirror image gives the same step.
    GrainSpinodalSolver a = random_solver(p, 8), b = random_solver(p, 8);
    for (double& c : b.state_for_testing()->concentration) c = 2 * 0.5 - c;
    ASSERT_TRUE(a.step());
    ASSERT_TRUE(b.step());
    EXPECT_EQ(a.state()->etas, b.state()->etas);
    EXPECT_EQ(a.state()->mu, b.state()->mu);

    // Large steps: order parameters end exactly at the bounds; a NaN passes through the clamps.
    p.time.dt = 50.0;
    GrainSpinodalSolver w = random_solver(p, 4);
    w.state_for_testing()->eta_spinodal[5] = std::nan("");
    ASSERT_TRUE(w.step());
    bool at_zero = false, at_one = false;
    for (const auto& e : w.state()->etas)
        for (double v : e) {
            EXPECT_TRUE(v >= 0.0 && v <= 1.0);
            at_zero |= v == 0.0;
            at_one |= v == 1.0;
        }
    EXPECT_TRUE(at_zero && at_one);
    EXPECT_TRUE(std::isnan(w.state()->eta_spinodal[5]));
    EXPECT_FALSE(std::isnan(w.state()->eta_spinodal[0]));  // not a neighbour of cell 5
}

TEST(GrainSpinodalStep, SameResultForAnyThreadCount) {
    using Obj = ConfigValue::Object;

    const Obj cfg{{"grid", Obj{{"nx", ConfigValue::unsigned_int(150)}, {"ny", ConfigValue::unsigned_int(140)}}},
                  {"time", Obj{{"dt", ConfigValue::real(0.005)}, {"num_steps", ConfigValue::unsigned_int(3)}}},
                  {"n_grains", ConfigValue::unsigned_int(4)}};
    std::vector<GrainSpinodalState> results;
    for (int threads : {1, 4}) {
        tessalume::core::ScopedWorkerCount workers(static_cast<std::size_t>(threads));
        GrainSpinodalSolver s;
        EXPECT_TRUE(s.load_config(cfg));
        for (int k = 0; k < 3; ++k) EXPECT_TRUE(s.step());
        results.push_back(*s.state());
    }
    EXPECT_EQ(results[0].etas, results[1].etas);
    EXPECT_EQ(results[0].mu, results[1].mu);
    EXPECT_EQ(results[0].concentration, results[1].concentration);
}

TEST(GrainSpinodalStep, GrainsAbsentFromRowsStillFollowTheModel) {
    // Grain a lives in row a only (grain 5 in the last row), grain 3 also in row 2; grains 6 and 7 are
    // zero everywhere and stay so.
    GrainSpinodalParams p = params(5, 6, 8);
    p.time.dt = 0.004;
    p.gamma = 1.2;
    GrainSpinodalSolver s = random_solver(p, 5);
    solver_test::keep_grains_in_their_rows(*s.state_for_testing(), 6);
    const std::vector<std::vector<double>> rows = s.state()->etas;
    const Expected e = evaluate(p, *s.state());
    ASSERT_TRUE(s.step());
    const GrainSpinodalState& after = *s.state();
    for (std::size_t a = 0; a < 8; ++a) expect_near(after.etas[a], e.eta[a], "eta");
    expect_near(after.eta_spinodal, e.es, "eta_spinodal");
    expect_near(after.mu, e.mu, "mu");
    expect_near(after.concentration, e.c, "concentration");
    EXPECT_GT(after.etas[0][5 * 5 + 2], 0.0);  // spread across the wrapped edge
    EXPECT_EQ(after.etas[0][3 * 5 + 2], 0.0);  // two rows away: untouched
    EXPECT_EQ(after.etas[7], std::vector<double>(30, 0.0));

    // A composition that is not finite makes the update of every grain NaN at its cell, of the grains
    // far away as well: a sum over all grains meets their zeros there as (0·m·d)·d = NaN (grain 4, alone
    // in the cell, has a zero weight derivative too). The clamp passes NaN on.
    GrainSpinodalSolver t = random_solver(p, 5);
    t.state_for_testing()->etas = rows;
    t.state_for_testing()->concentration[4 * 5 + 3] = std::numeric_limits<double>::infinity();
    ASSERT_TRUE(t.step());
    for (std::size_t a = 0; a < 8; ++a) EXPECT_TRUE(std::isnan(t.state()->etas[a][4 * 5 + 3])) << a;
    EXPECT_EQ(t.state()->etas[0][4 * 5 + 1], 0.0);
    EXPECT_FALSE(std::isnan(t.state()->mu[0]));
}

namespace {

// The step of the model with every sum over all grains in grain order and every operation grouped as the
// solver groups it (no contraction), so that its values are the solver's to the last bit.
GrainSpinodalState exact_step(const GrainSpinodalParams& p, const GrainSpinodalState& st) {
    const GridDims& g = st.grid;
    const std::size_t G = st.etas.size();
    const double dt = p.time.dt, c_mid = (p.c_alpha + p.c_beta) * 0.5, dc = p.c_beta - p.c_alpha;
    const double chi = 1.0 / p.eps, two_gamma = 2.0 * p.gamma;
    const auto clamp = [](double x) { return x < 0.0 ? 0.0 : (x > 1.0 ? 1.0 : x); };
    GrainSpinodalState out = st;
    for (std::size_t j = 0; j < g.ny; ++j)
        for (std::size_t i = 0; i < g.nx; ++i) {
            const std::size_t k = i + g.nx * j;
            double S = 0.0, t3 = 0.0;
            for (const auto& e : st.etas) S += e[k] * e[k];
            for (std::size_t a = 0; a < G; ++a) {
                const double ek = st.etas[a][k];
                double f = ek * (ek * ek) - ek;
                const double pair = two_gamma * ek;
                for (std::size_t b = 0; b < G; ++b)
                    if (b != a) f += (pair * st.etas[b][k]) * st.etas[b][k];
                const double lap = gp_grain::Stencil(st.etas[a], g, j).at(i);
                const bool no_grain = 1e-30 > S;
                const double d = st.concentration[k] - c_mid;
                const double dphi = no_grain ? 0.0 : ((S - ek * ek) * (2.0 * ek)) * (1.0 / (S * S));
                const double rate = ((f * p.m + ((dphi * p.m) * d) * d) - lap * p.kappa_grain) * (-p.L_ac);
                const double raw = rate * dt + ek, next = clamp(raw);
                out.etas[a][k] = next;
                const double rest = S - ek * ek, held = next * next + rest;
                const bool moved = next == raw && held > 0.0;
                const double term =
                    ((-rest) * ((moved ? next : ek) + ek) / ((moved ? held : S) * S)) * dc * rate;
                if (!no_grain) t3 = t3 + term;
            }
            const double e = st.eta_spinodal[k], eh = clamp(e);
            const double dh = (-6.0 * eh) * (1.0 - eh);
            const double Fs = dh * st.mu[k] + ((1.0 - (e + e)) * ((1.0 - e) * (e + e))) * p.m;
            const double rate_s =
                (gp_grain::Stencil(st.eta_spinodal, g, j).at(i) * p.kappa_spinodal - Fs) * p.mobility;
            out.eta_spinodal[k] = clamp(rate_s * dt + e);
            const double t1 = gp_grain::Stencil(st.mu, g, j).at(i) * p.diffusivity;
            out.mu[k] = ((t1 + (dh * dc) * rate_s) + t3) / chi * dt + st.mu[k];
            const double a2 = clamp(out.eta_spinodal[k]);
            out.concentration[k] = out.mu[k] / p.eps + (((3.0 - (a2 + a2)) * (a2 * a2)) * dc + p.c_alpha);
        }
    return out;
}

}  // namespace

TEST(GrainSpinodalStep, ManyGrainsAbsentFromRowsKeepEveryBit) {
    // Four grains, each confined to a band of rows (one across the wrapped edge, one everywhere, one
    // with a hole; three meet in rows 2 and 3), among 196 grains that are zero everywhere: the step gives
    // the values of the sums over all grains to the last bit, with one worker and with several.
    // A time step far beyond the stable one keeps the last bits of the rates in the new values.
    GrainSpinodalParams p = params(24, 20, 200);
    p.gamma = 1.3;
    p.time.dt = 0.7;
    const std::size_t at[] = {3, 77, 150, 199};
    const std::size_t first[] = {17, 2, 9, 0}, last[] = {3, 5, 15, 19};  // rows, wrapped
    for (std::size_t workers : {1u, 4u}) {
        SCOPED_TRACE(workers);
        core::ScopedWorkerCount scoped(workers);
        GrainSpinodalSolver s = random_solver(p, 9);
        ASSERT_TRUE(s.step());  // the solver's arrays for the next state now hold values of every grain
        GrainSpinodalState& st = *s.state_for_testing();
        std::vector<std::vector<double>> kept(4);
        for (std::size_t k = 0; k < 4; ++k) kept[k] = st.etas[k];
        for (auto& e : st.etas) std::fill(e.begin(), e.end(), 0.0);
        for (std::size_t k = 0; k < 4; ++k)
            for (std::size_t j = first[k];; j = (j + 1) % 20) {
                for (std::size_t i = 0; i < 24; ++i) st.etas[at[k]][i + 24 * j] = kept[k][i + 24 * j];
                if (j == last[k]) break;
            }
        st.etas[150][24 * 12 + 7] = 0.0;
        for (int step = 0; step < 2; ++step) {
            const GrainSpinodalState want = exact_step(p, *s.state());
            ASSERT_TRUE(s.step());
            const GrainSpinodalState& got = *s.state();
            for (std::size_t a = 0; a < 200; ++a) ASSERT_EQ(got.etas[a], want.etas[a]) << a;
            EXPECT_EQ(got.eta_spinodal, want.eta_spinodal);
            EXPECT_EQ(got.mu, want.mu);
            EXPECT_EQ(got.concentration, want.concentration);
        }
    }
}

TEST(GrainSpinodalStep, PresenceSeesEveryCellOfARow) {
    // The scan of a row for the grains it holds goes a block of cells at a time with a tail after the
    // blocks. A grain present only in a row's last cell (in a block at nx = 32, in the tail at nx = 40)
    // or the array's last cell is updated and summed as the model's sums over all grains are, to the
    // last bit, over two steps (the second from the presence the first step wrote).
    for (std::uint64_t nx : {32u, 40u}) {
        SCOPED_TRACE(nx);
        GrainSpinodalParams p = params(nx, 6, 4);
        p.gamma = 1.3;
        p.time.dt = 0.004;
        GrainSpinodalSolver s = random_solver(p, 13);
        GrainSpinodalState& st = *s.state_for_testing();
        for (std::size_t a : {1u, 2u, 3u}) std::fill(st.etas[a].begin(), st.etas[a].end(), 0.0);
        st.etas[1][nx * 2 + nx - 1] = 0.4;
        st.etas[2][nx * 6 - 1] = 0.7;
        for (int step = 0; step < 2; ++step) {
            const GrainSpinodalState want = exact_step(p, *s.state());
            ASSERT_TRUE(s.step());
            for (std::size_t a = 0; a < 4; ++a) ASSERT_EQ(s.state()->etas[a], want.etas[a]) << a;
            EXPECT_EQ(s.state()->mu, want.mu);
        }
        EXPECT_GT(s.state()->etas[1][nx * 3 + nx - 1], 0.0);  // it spread to the next row
    }
    // A NaN of a grain otherwise zero, inside a block or in the tail, makes that grain present: its sums
    // and its Laplacian carry the NaN to the cell and the rows next to it.
    for (std::size_t at : {5u, 19u, 37u}) {
        SCOPED_TRACE(at);
        GrainSpinodalParams p = params(40, 6, 4);
        GrainSpinodalSolver s = random_solver(p, 13);
        GrainSpinodalState& st = *s.state_for_testing();
        std::fill(st.etas[3].begin(), st.etas[3].end(), 0.0);
        st.etas[3][40 * 3 + at] = std::nan("");
        ASSERT_TRUE(s.step());
        for (std::size_t row : {2u, 3u, 4u}) EXPECT_TRUE(std::isnan(s.state()->etas[3][40 * row + at])) << row;
        EXPECT_TRUE(std::isnan(s.state()->mu[40 * 3 + at]));
        EXPECT_EQ(s.state()->etas[3][40 * 0 + at], 0.0);  // two rows away
    }
}
