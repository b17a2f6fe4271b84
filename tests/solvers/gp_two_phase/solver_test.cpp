// The grand_potential_twophase plugin: initial state, time step against the model written out phase by
// phase, ghost layers, snapshot file byte for byte, status line, and both run loops.
#include <gtest/gtest.h>


#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/parallel.hpp"
#include "core/number_text.hpp"
#include "core/panic.hpp"
#include "solvers/grand_potential/two_phase/two_phase_solver.hpp"
#include "tests/support/solver_test_support.hpp"

using namespace tessalume;
using namespace tessalume::two_phase;
using namespace tessalume::solver_test;

namespace {

// Fixture for the tests below: TempDirTest with the prefix "gp_two_phase_" supplies the directory
// dir_ and the output path out() they use, and config() builds the inline entry each test loads.
class TwoPhase : public TempDirTest {
protected:
    TwoPhase() : TempDirTest("gp_two_phase_") {}

    // Builds an inline entry on the given grid at dx = 1, dt = 0.01 and the given step count,
    // writing into out(). Each key of extra replaces its top-level key whole, so an extra "grid"
    // or "time" table discards the nx, ny, nz or steps given here rather than merging with them;
    // the first test relies on this to set dx = 0.5, dy = 3 and dz = 4.
    ConfigValue config(std::uint64_t nx, std::uint64_t ny, std::uint64_t nz, std::uint64_t steps, Obj extra = {}) {
        Obj o{{"grid", Obj{{"nx", u(nx)}, {"ny", u(ny)}, {"nz", u(nz)}, {"dx", d(1.0)}}},
              {"time", Obj{{"dt", d(0.01)}, {"num_steps", u(steps)}}},
              {"output_directory", ConfigValue(out().string())}};
        for (auto& [k, v] : extra) o[k] = v;
        return o;
    }
};

// ---------------------------------------------------------------------------------------------------------
// The step written out phase by phase, cell by cell, with the ghost layers refreshed x, y, z.

struct Reference {
    // The reference keeps its own copies of fields and workspace, so stepping it never touches the
    // solver state it is compared with.
    TwoPhaseFields f;
    TwoPhaseWorkspace w;
};

// Advances r by one step of dt: each phase's grand potential, the order parameters' driving
// forces, Allen-Cahn rates on interior cells, mu's rate from a flux divergence and the phase
// fraction's change, then the clamped update and the periodic refresh. The tests compare its
// result with the solver's through EXPECT_EQ, so the grouping and order of every floating-point
// operation here is part of what is tested; regrouping an expression can change a last bit and
// fail the comparison.
void reference_step(const TwoPhaseParams& p, Reference& r) {
    auto& e0 = r.f.eta0.data;
    auto& e1 = r.f.eta1.data;
    auto& mu = r.f.mu.data;
    auto& w = r.w;
    const std::size_t nx = r.f.eta0.nx, ny = r.f.eta0.ny, nz = r.f.eta0.nz, n = e0.size();
    // J = 1 / (Va^2 epsilon); the first step case, with Va = 1.3 and epsilon = 0.8, gives 1 /
    // (1.69 * 0.8) = 1 / 1.352, about 0.7396.
    const double J = 1.0 / ((p.Va * p.Va) * p.epsilon);
    // An unconfigured chi takes J, so at the default Va = epsilon = 1 chi is 1.
    const double chi = p.chi ? *p.chi : J;
    for (std::size_t c = 0; c < n; ++c) {
        // Each phase's grand potential at the cell's mu is -mu^2 J / 2 - c_i mu / Va; the two
        // differ only in c0 versus c1.
        const double a = ((mu[c] * (-0.5)) * mu[c]) * J, b = mu[c] * (1.0 / p.Va);
        w.omega0.data[c] = a - p.c0 * b;
        w.omega1.data[c] = a - p.c1 * b;
    }
    for (std::size_t c = 0; c < n; ++c) {
        // S = eta0^2 + eta1^2 and the phase fraction is h = eta0^2 / S. Where both order
        // parameters are near 0, h is undefined, so the driving forces are set to 0 instead of
        // dividing by S.
        const double x = e0[c], y = e1[c], S = x * x + y * y;
        if (S < 1e-30) {
            w.df_deta0.data[c] = w.df_deta1.data[c] = 0.0;
            continue;
        }
        // g0 is dh/deta0 = 2 eta0 / S - 2 eta0^3 / S^2, and g1 is the same form for phase 1's
        // weight eta1^2 / S = 1 - h. That weight's derivative in eta0 is -g0, hence the trailing
        // "- g0 * omega1".
        const double g0 = (x + x) / S - (x * (x + x) * x) / (S * S);
        const double g1 = (y + y) / S - (y * (y + y) * y) / (S * S);
        const double g2 = p.gamma + p.gamma;
        // eta0's driving force: the grand potentials weighted by dh/deta0, plus the double well m
        // (eta0^3 - eta0 + 2 gamma eta0 eta1^2). At eta0 = 1, eta1 = 0: g0 = 2 - 2 = 0 and the
        // well term is m (1 - 1) = 0.
        w.df_deta0.data[c] =
            (g0 * w.omega0.data[c] + p.m * ((g2 * x * y) * y + (x * x * x - x))) - g0 * w.omega1.data[c];
        // For eta1, phase 0's weight enters through dh/deta1 = -2 eta0^2 eta1 / S^2, written out
        // inline.
        w.df_deta1.data[c] =
            (p.m * ((g2 * y * x) * x + (y * y * y - y)) - ((x * (x + x)) * y / (S * S)) * w.omega0.data[c]) +
            g1 * w.omega1.data[c];
    }
    core::Laplacian lap(p.grid.dx, p.grid.dy, p.grid.dz);
    lap.apply(r.f.eta0, w.lap_eta0.data);
    lap.apply(r.f.eta1, w.lap_eta1.data);
    auto at = [&](std::size_t i, std::size_t j, std::size_t k) { return i + nx * (j + ny * k); };
    // Rates are written only on interior cells, 1 to n - 2 on each axis. Ghost cells keep the
    // workspace's old rate (zero after the load), and the refresh below overwrites their values
    // anyway.
    for (std::size_t k = 1; k + 1 < nz; ++k)
        for (std::size_t j = 1; j + 1 < ny; ++j)
            for (std::size_t i = 1; i + 1 < nx; ++i) {
                const std::size_t c = at(i, j, k);
                // Allen-Cahn rate: -mobility (df/deta - kappa lap eta).
                w.deta0_dt.data[c] = (w.df_deta0.data[c] - w.lap_eta0.data[c] * p.kappa) * (-p.mobility);
                w.deta1_dt.data[c] = (w.df_deta1.data[c] - w.lap_eta1.data[c] * p.kappa) * (-p.mobility);
            }
    // M(h) = ((1 - h) D1 + h D0) J blends mu's mobility from phase 1 (h = 0) to phase 0 (h = 1).
    // hn gives a neighbour's h and takes 0.5 where both order parameters vanish, so every face
    // mobility stays defined.
    auto M = [&](double h) { return (1.0 - h) * p.D1 * J + p.D0 * h * J; };
    auto hn = [&](std::size_t q) {
        const double s = e0[q] * e0[q] + e1[q] * e1[q];
        return s < 1e-30 ? 0.5 : e0[q] * e0[q] / s;
    };
    for (std::size_t k = 1; k + 1 < nz; ++k)
        for (std::size_t j = 1; j + 1 < ny; ++j)
            for (std::size_t i = 1; i + 1 < nx; ++i) {
                const std::size_t c = at(i, j, k);
                const double U = e0[c], V = e1[c], W = V * V + U * U;
                if (W < 1e-30) {
                    w.dmu_dt.data[c] = 0.0;
                    continue;
                }
                const double hc = U * U / W;
                // Flux-form second difference along one axis. Each face's mobility is the mean of
                // its two cells' M, the same value seen from either side, so with D0 != D1 the
                // flux leaving one cell is exactly the one entering its neighbour.
                auto div = [&](std::size_t plus, std::size_t minus, double h) {
                    const double mp = (M(hn(plus)) + M(hc)) * 0.5, mm = (M(hn(minus)) + M(hc)) * 0.5;
                    return ((mu[plus] - mu[c]) * mp * (1.0 / h) - (mu[c] - mu[minus]) * mm * (1.0 / h)) * (1.0 / h);
                };
                const double dx = div(at(i + 1, j, k), at(i - 1, j, k), p.grid.dx);
                const double dy = div(at(i, j + 1, k), at(i, j - 1, k), p.grid.dy);
                const double dz = div(at(i, j, k + 1), at(i, j, k - 1), p.grid.dz);
                // dh/dt by the chain rule through both Allen-Cahn rates, with dh/deta0 and
                // dh/deta1 taken at this cell.
                const double dh = ((U + U) / W - ((U * U + U * U) * U) / (W * W)) * w.deta0_dt.data[c] -
                                  (((U * U + U * U) * V) / (W * W)) * w.deta1_dt.data[c];
                // chi dmu/dt = div(M grad mu) - (c0 - c1) dh/dt, so the concentration c1 + (c0 -
                // c1) h + chi mu changes only by the flux divergence.
                w.dmu_dt.data[c] = (((dx + dy) + dz) - (p.c0 - p.c1) * dh) * (1.0 / chi);
            }
    // Explicit Euler update: eta0 and eta1 are clipped to [0, 1] afterwards, and mu is left
    // unbounded.
    for (std::size_t c = 0; c < n; ++c) {
        e0[c] = std::max(0.0, std::min(1.0, w.deta0_dt.data[c] * p.time.dt + e0[c]));
        e1[c] = std::max(0.0, std::min(1.0, e1[c] + w.deta1_dt.data[c] * p.time.dt));
        mu[c] = w.dmu_dt.data[c] * p.time.dt + mu[c];
    }
    // Periodic refresh of each field: ghost 0 takes layer n - 2 and ghost n - 1 takes layer 1. The
    // passes run along x over every j, k, then y over every i, then z over every i, j, so edges
    // and corners receive their periodic image through the earlier passes. With two points on an
    // axis, both copies land on the cell itself.
    for (auto* v : {&e0, &e1, &mu}) {
        for (std::size_t k = 0; k < nz; ++k)
            for (std::size_t j = 0; j < ny; ++j) {
                (*v)[at(0, j, k)] = (*v)[at(nx - 2, j, k)];
                (*v)[at(nx - 1, j, k)] = (*v)[at(1, j, k)];
            }
        for (std::size_t k = 0; k < nz; ++k)
            for (std::size_t i = 0; i < nx; ++i) {
                (*v)[at(i, 0, k)] = (*v)[at(i, ny - 2, k)];
                (*v)[at(i, ny - 1, k)] = (*v)[at(i, 1, k)];
            }
        for (std::size_t j = 0; j < ny; ++j)
            for (std::size_t i = 0; i < nx; ++i) {
                (*v)[at(i, j, 0)] = (*v)[at(i, j, nz - 2)];
                (*v)[at(i, j, nz - 1)] = (*v)[at(i, j, 1)];
            }
    }
}

// A smooth, non-trivial state: a wavy interface, some cells with both order parameters at 0.
void perturb(TwoPhaseFields& f) {
    // Fills every cell, ghost layers included, without making them periodic. eta0 = 0.5 + 0.45
    // sin(...) stays within [0.05, 0.95] and eta1 = 1 - eta0. Each cell whose linear index is 3
    // mod 7 gets both at 0, which sends the code through its S < 1e-30 branches. mu = 0.1 cos(...)
    // gives mu a gradient.
    const std::size_t nx = f.eta0.nx, ny = f.eta0.ny, nz = f.eta0.nz;
    for (std::size_t k = 0; k < nz; ++k)
        for (std::size_t j = 0; j < ny; ++j)
            for (std::size_t i = 0; i < nx; ++i) {
                const std::size_t c = i + nx * (j + ny * k);
                const double s = 0.5 + 0.45 * std::sin(0.7 * static_cast<double>(i) + 0.3 * static_cast<double>(j) +
                                                       0.2 * static_cast<double>(k));
                f.eta0.data[c] = s;
                f.eta1.data[c] = (c % 7 == 3) ? 0.0 : 1.0 - s;
                if (c % 7 == 3) f.eta0.data[c] = 0.0;
                f.mu.data[c] = 0.1 * std::cos(0.5 * static_cast<double>(i + 2 * j + 3 * k));
            }
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// Configuration and initial state

TEST_F(TwoPhase, HalfAndHalfInitialState) {
    // The extra "grid" replaces the fixture's, giving 5 x 2 x 3 = 30 cells at dx = 0.5, with dy =
    // 3 and dz = 4 also given.
    TwoPhaseSolver s;
    ASSERT_TRUE(s.load_config(config(5, 2, 3, 1, {{"grid", Obj{{"nx", u(5)}, {"ny", u(2)}, {"nz", u(3)}, {"dx", d(0.5)},
                                                               {"dy", d(3.0)}, {"dz", d(4.0)}}}})));
    const TwoPhaseFields& f = *s.fields();
    // Phase 1 starts at mu = Va epsilon (c1 - c0). At the defaults, 1 * 1 * (0.7 - 0.3) is
    // 0.39999999999999997 in binary, not 0.4, and the exact comparisons below depend on that.
    const double mu1 = (1.0 * 1.0) * (0.7 - 0.3);
    EXPECT_EQ(mu1, 0.39999999999999997);
    for (std::size_t c = 0; c < 30; ++c) {
        // x is the fastest index, so c % 5 is i: columns 0 and 1 of the five start as phase 0, the
        // other three as phase 1.
        const bool phase0 = c % 5 < 2;
        EXPECT_EQ(f.eta0.data[c], phase0 ? 1.0 : 0.0) << c;
        EXPECT_EQ(f.eta1.data[c], phase0 ? 0.0 : 1.0) << c;
        EXPECT_EQ(f.mu.data[c], phase0 ? 0.0 : mu1) << c;
    }
    // On this road every spacing is dx.
    EXPECT_EQ(f.mu.dy, 0.5);
    EXPECT_EQ(f.eta1.dz, 0.5);
    EXPECT_EQ(s.laplacian()->cz, 4.0);
    const TwoPhaseWorkspace& w = *s.workspace();
    // Every workspace array starts at zero with the grid's shape.
    for (const core::Field3D* a : {&w.omega0, &w.omega1, &w.df_deta0, &w.df_deta1, &w.deta0_dt, &w.deta1_dt,
                                   &w.lap_eta0, &w.lap_eta1, &w.dmu_dt}) {
        EXPECT_EQ(a->data, std::vector<double>(30, 0.0));
        EXPECT_EQ(a->nz, 3u);
    }
    // Three columns: the first is phase 0, the others phase 1 at mu = Va epsilon (c1 - c0).
    TwoPhaseSolver three;
    ASSERT_TRUE(three.load_config(config(3, 2, 2, 1, {{"Va", d(2.0)}, {"c1", d(0.9)}})));
    // x fastest, four (j, k) rows of three: column 0 is phase 0, columns 1 and 2 phase 1.
    EXPECT_EQ(three.fields()->eta1.data, (std::vector<double>{0, 1, 1, 0, 1, 1, 0, 1, 1, 0, 1, 1}));
    // mu = 2 * 1 * (0.9 - 0.3), computed in the same order as the expected starting value.
    const double mu = (2.0 * 1.0) * (0.9 - 0.3);
    EXPECT_EQ(three.fields()->mu.data, (std::vector<double>{0, mu, mu, 0, mu, mu, 0, mu, mu, 0, mu, mu}));
}

TEST_F(TwoPhase, DescriptiveOperationsAndLoadFailures) {
    // Before any load_config, the plugin still reports its name, category and description, and
    // both run loops fail with the same message without recording an event.
    auto p = create_two_phase_solver();
    EXPECT_EQ(p->name(), "grand_potential_twophase");
    EXPECT_EQ(p->category(), PluginCategory::Solver);
    EXPECT_EQ(p->description(), "Two-phase Grand Potential solver (3D, periodic BC, Allen-Cahn + Cahn-Hilliard coupled)");
    ShortestRecorder rec;
    const std::string msg = "Other error: Solver not initialized. Call load_config first.";
    EXPECT_EQ(p->run_mut(rec).error().to_string(), msg);
    EXPECT_EQ(p->run().error().to_string(), msg);
    EXPECT_TRUE(rec.events.empty());

    TwoPhaseSolver s;
    ASSERT_TRUE(s.load_config(config(4, 4, 4, 2, {{"output_interval", u(1)}})));
    ASSERT_TRUE(s.run_mut(rec));
    const auto eta0 = s.fields()->eta0.data;
    // A failed reload after a two-step run changes nothing: the step count stays 2, eta0 is
    // unchanged, and the first load's output interval of 1 remains.
    auto r = s.load_config(Obj{{"grid", Obj{{"nx", u(4)}, {"ny", u(4)}, {"nz", u(4)}, {"dx", u(1)}}},
                               {"time", Obj{{"dt", d(0.1)}, {"num_steps", u(1)}}},
                               {"kappa", u(0)}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "Other error: Configuration error: kappa must be positive, got 0");
    EXPECT_EQ(s.current_step(), 2u);
    EXPECT_EQ(s.fields()->eta0.data, eta0);
    EXPECT_EQ(s.params()->output.interval, 1u);
}

// ---------------------------------------------------------------------------------------------------------
// Time step

TEST_F(TwoPhase, StepMatchesTheModelPhaseByPhase) {
    struct Case {
        std::uint64_t nx, ny, nz;
        Obj extra;
    };
    // The first case changes Va, epsilon, D0, D1 and gamma with chi derived; the second sets chi
    // and moves c0 and c1; the third has 64 * 48 * 48 = 147456 cells.
    const Case cases[] = {
        {6, 5, 4, {{"Va", d(1.3)}, {"epsilon", d(0.8)}, {"D0", d(2.0)}, {"D1", d(0.5)}, {"gamma", d(1.2)}}},
        {5, 4, 3, {{"chi", d(2.5)}, {"c0", d(0.1)}, {"c1", d(0.85)}}},
        // Enough cells for the passes to be shared among workers.
        {64, 48, 48, {{"mobility", d(1.0)}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.nx);
        ConfigValue cfg = config(c.nx, c.ny, c.nz, 1, c.extra);
        (*cfg.as_object())["time"] = Obj{{"dt", d(0.02)}, {"num_steps", u(1)}};
        // Two solvers are loaded and perturbed alike; one steps with one worker and the other with
        // four. Both must match the reference bit for bit over three steps, so sharing the passes
        // among workers may not change any result.
        TwoPhaseSolver one, many;
        ASSERT_TRUE(one.load_config(cfg));
        ASSERT_TRUE(many.load_config(cfg));
        perturb(*one.fields_for_testing());
        perturb(*many.fields_for_testing());
        const TwoPhaseFields start = *one.fields();
        // The reference starts from the perturbed fields and a copy of the loaded workspace.
        Reference ref{start, *one.workspace()};
        for (int k = 0; k < 3; ++k) {
            reference_step(*one.params(), ref);
            {
                // The braces end the one-worker count before the other solver steps under four.
                tessalume::core::ScopedWorkerCount workers(1);
                ASSERT_TRUE(one.step());
            }
            tessalume::core::ScopedWorkerCount workers(4);
            ASSERT_TRUE(many.step());
        }
        for (const TwoPhaseSolver* s : {&one, &many}) {
            EXPECT_EQ(s->fields()->eta0.data, ref.f.eta0.data);
            EXPECT_EQ(s->fields()->eta1.data, ref.f.eta1.data);
            EXPECT_EQ(s->fields()->mu.data, ref.f.mu.data);
            // Of the workspace, eta1's driving force and mu's rate are compared after the third
            // step.
            EXPECT_EQ(s->workspace()->df_deta1.data, ref.w.df_deta1.data);
            EXPECT_EQ(s->workspace()->dmu_dt.data, ref.w.dmu_dt.data);
        }
        // The state really moved, and the ghost layers copy the opposite interior layer.
        EXPECT_NE(one.fields()->eta0.data, start.eta0.data);
        EXPECT_NE(one.fields()->mu.data, start.mu.data);
        const auto& e = one.fields()->eta0;
        for (std::size_t k = 0; k < e.nz; ++k)
            for (std::size_t j = 0; j < e.ny; ++j) {
                EXPECT_EQ(e.get(0, j, k), e.get(e.nx - 2, j, k));
                EXPECT_EQ(e.get(e.nx - 1, j, k), e.get(1, j, k));
            }
    }
}

TEST_F(TwoPhase, StatesThatDoNotEvolve) {
    // Two points per axis: no interior, every copy lands on itself.
    TwoPhaseSolver s;
    ASSERT_TRUE(s.load_config(config(2, 2, 2, 1)));
    perturb(*s.fields_for_testing());
    const TwoPhaseFields before = *s.fields();
    ASSERT_TRUE(s.step());
    EXPECT_EQ(s.fields()->eta0.data, before.eta0.data);
    EXPECT_EQ(s.fields()->eta1.data, before.eta1.data);
    EXPECT_EQ(s.fields()->mu.data, before.mu.data);

    // A uniform phase 0 at mu = 0 stays as it is.
    TwoPhaseSolver u0;
    ASSERT_TRUE(u0.load_config(config(4, 4, 4, 1)));
    auto& f = *u0.fields_for_testing();
    // A uniform phase 0 at mu = 0: g0 = 2 - 2 = 0, the well term m (1 - 1) = 0, and every
    // Laplacian and mu difference is 0. Each rate is therefore zero, and all 64 cells keep their
    // values.
    std::fill(f.eta0.data.begin(), f.eta0.data.end(), 1.0);
    std::fill(f.eta1.data.begin(), f.eta1.data.end(), 0.0);
    std::fill(f.mu.data.begin(), f.mu.data.end(), 0.0);
    ASSERT_TRUE(u0.step());
    EXPECT_EQ(f.eta0.data, std::vector<double>(64, 1.0));
    EXPECT_EQ(f.mu.data, std::vector<double>(64, 0.0));
}

TEST_F(TwoPhase, ANanInAnOrderParameterIsReportedAfterTheStep) {
    // The cut to [0, 1] after the update lets a NaN through, so the check finds the field that blew up.
    TwoPhaseSolver s;
    ASSERT_TRUE(s.load_config(config(6, 5, 4, 1)));
    // 2 + 6 (2 + 5 * 2) = 74 is cell (2, 2, 2) of the 6 x 5 x 4 grid, an interior cell. step()
    // itself succeeds; only check_state finds the NaN.
    s.fields_for_testing()->eta0.data[2 + 6 * (2 + 5 * 2)] = std::nan("");
    ASSERT_TRUE(s.step());
    const auto checked = s.check_state(1);
    ASSERT_FALSE(checked);
    EXPECT_NE(checked.error().to_string().find("eta0 is not finite"), std::string::npos) << checked.error().to_string();
}

// With D0 != D1 the fluxes keep the interior's concentration c1 + (c0 - c1) h + chi mu over many steps;
// solute that appears from nowhere (here put into mu by hand) fails the run as a moved mean.
TEST_F(TwoPhase, TheInteriorKeepsItsConcentration) {
    TwoPhaseSolver s;
    // With Va = epsilon = 1, chi is derived as 1. Half the columns start at c = c0 = 0.3 (h = 1,
    // mu = 0) and half at c1 + chi mu = 0.7 + 0.4 = 1.1, a mean of 0.7. Adding 0.5 to every mu
    // moves each concentration by chi * 0.5, so the check sees 0.7 move to 1.2.
    ASSERT_TRUE(s.load_config(config(8, 5, 4, 1, Obj{{"D0", d(1.0)}, {"D1", d(0.2)}})));
    ASSERT_TRUE(s.check_state(0));
    for (int k = 0; k < 200; ++k) ASSERT_TRUE(s.step());
    ASSERT_TRUE(s.check_state(200)) << s.check_state(200).error().to_string();
    for (double& v : s.fields_for_testing()->mu.data) v += 0.5;
    const auto moved = s.check_state(201);
    ASSERT_FALSE(moved);
    EXPECT_NE(moved.error().to_string().find("the mean of concentration moved from 0.7 to 1.2"), std::string::npos)
        << moved.error().to_string();
}

// Order parameters that sag below eta0 + eta1 = 1 turn the phase fraction steeply, past the bound
// |grad h|^2 = 2 the load takes for the coupling of mu and the phase fraction: at 0.99 of that limit (a
// slow mu of small susceptibility, where the coupling binds) a cell at eta0 = eta1 = x, where |grad h|^2
// = 1 / (2 x^2), fails the check from |grad h|^2 = 3 on, naming the sag and advising a dt, and passes it
// at 1.9.
TEST_F(TwoPhase, SaggingOrderParametersFailTheCheckWithTheirCoupling) {
    // Coefficients under which the coupling of mu and the phase fraction binds; loading them at dt
    // = 0.001 serves only to read step_limits.
    const Obj slow{{"chi", d(0.002)}, {"D0", d(0.0003)}, {"D1", d(0.00015)}, {"m", d(0.016968)}};
    Obj small_step = slow;
    small_step["time"] = Obj{{"dt", d(0.001)}, {"num_steps", u(1)}};
    TwoPhaseSolver probe;
    ASSERT_TRUE(probe.load_config(config(6, 5, 4, 1, small_step)));
    const auto limits = step_limits(*probe.params());
    const auto smallest = std::ranges::min_element(limits, {}, &core::StepLimit::limit);
    ASSERT_NE(smallest->term.find("coupling of mu and the phase fraction"), std::string::npos) << smallest->term;
    Obj at = slow;
    // Each checked solver loads at 0.99 of that limit, so the load accepts dt and any failure
    // comes from the sag.
    at["time"] = Obj{{"dt", d(0.99 * smallest->limit)}, {"num_steps", u(1)}};
    // At eta0 = eta1 = x, |grad h|^2 = 1 / (2 x^2): x = sqrt(1 / 3.8) gives 1.9 and passes; x =
    // sqrt(1 / 6) gives 3 with a sum of 2x = 0.8165; x = 0.1 gives 50 with a sum of 0.2.
    const struct {
        double x;
        const char* found;  // nullptr: the check passes
    } cases[] = {{std::sqrt(1.0 / 3.8), nullptr},
                 {std::sqrt(1.0 / 6.0), "sag to eta0 + eta1 = 0.8165 and |grad h|^2 reaches 3"},
                 {0.1, "sag to eta0 + eta1 = 0.2 and |grad h|^2 reaches 50"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.x);
        TwoPhaseSolver s;
        ASSERT_TRUE(s.load_config(config(6, 5, 4, 1, at)));
        // Interior cell (2, 2, 2) of the 6 x 5 x 4 grid; check_state(1) judges the changed cell
        // without any step.
        const std::size_t cell = 2 + 6 * (2 + 5 * 2);
        s.fields_for_testing()->eta0.data[cell] = c.x;
        s.fields_for_testing()->eta1.data[cell] = c.x;
        const auto checked = s.check_state(1);
        if (!c.found) {
            EXPECT_TRUE(checked) << checked.error().to_string();
            continue;
        }
        ASSERT_FALSE(checked);
        const std::string text = checked.error().to_string();
        EXPECT_NE(text.find("at step 1, where the order parameters " + std::string(c.found)), std::string::npos) << text;
        EXPECT_NE(text.find("raise m or lower kappa); use dt <= "), std::string::npos) << text;
    }
}

// Shallow wells (m a hundredth and a hundred-thousandth of the example's) let the order parameters
// sag as the run goes on, which lowers the coupling's limit: the refusal of a dt too large advises the
// dt that the run's own profile holds over the same simulated time, so that the advice loads at once,
// whether a user keeps the time (more steps) or the steps (a shorter run). A run of t = 1000 is longer
// than the load's probe steps, which then covers its budget of steps at the dt it judges: a time that
// grows with that dt, so the advice holds only when the probe judged the very dt the refusal writes.
TEST_F(TwoPhase, TheAdviceOfASaggingRunLoadsAtOnce) {
    const struct {
        double m, time;
    } cases[] = {{0.004242, 60.0}, {0.0004242, 60.0}, {0.004242, 1000.0}};
    for (const auto& [m, time] : cases) {
        SCOPED_TRACE(testing::Message() << "m " << m << ", t = " << time);
        const Obj example{{"kappa", d(0.4242)}, {"m", d(m)},     {"mobility", d(2.0)}, {"gamma", d(1.5)},
                          {"Va", d(1.0)},       {"epsilon", d(1.0)}, {"D0", d(0.3)},     {"D1", d(0.15)},
                          {"c0", d(0.3)},       {"c1", d(0.7)},      {"chi", d(0.2)}};
        auto at = [&](double dt, std::uint64_t steps) {
            Obj o = example;
            o["grid"] = Obj{{"nx", u(48)}, {"ny", u(3)}, {"nz", u(3)}, {"dx", d(0.5)}};
            o["time"] = Obj{{"dt", d(dt)}, {"num_steps", u(steps)}};
            o["output_directory"] = ConfigValue(out().string());
            return ConfigValue(o);
        };
        TwoPhaseSolver s;
        // Steps at dt = 0.1 that cover the run's time: round(60 / 0.1) = 600 and round(1000 / 0.1)
        // = 10000.
        const auto steps_at_tenth = static_cast<std::uint64_t>(std::llround(time / 0.1));
        const auto refused = s.load_config(at(0.1, steps_at_tenth));
        ASSERT_FALSE(refused);
        const std::string text = refused.error().to_string();
        const std::size_t use = text.rfind("use dt <= ");
        ASSERT_NE(use, std::string::npos) << text;
        // The advised value follows "use dt <= ", which is ten characters; stod reads up to the
        // first character that cannot be part of a number.
        const double advice = std::stod(text.substr(use + 10));
        // The advice must load both when the time is kept, with ceil(time / advice) steps, and
        // when the refused load's step count is kept. The same solver is reloaded each time after
        // its failed load.
        for (const std::uint64_t steps : {static_cast<std::uint64_t>(std::ceil(time / advice)), steps_at_tenth}) {
            const auto taken = s.load_config(at(advice, steps));
            EXPECT_TRUE(taken) << advice << " over " << steps << " steps: " << taken.error().to_string();
        }
    }
}

// A grid of two points along y or z has no interior cell: after the first step's refresh the state
// never changes, so the order parameters of a shallow well cannot sag there and the run's check of the
// sag, which walks the interior, misses nothing on such grids.
TEST_F(TwoPhase, ATwoPointAxisHoldsTheStateSoNothingSags) {
    const Obj shallow{{"kappa", d(0.4242)}, {"m", d(0.004242)}, {"mobility", d(2.0)}, {"chi", d(0.2)},
                      {"D0", d(0.3)},       {"D1", d(0.15)},    {"c0", d(0.3)},      {"c1", d(0.7)}};
    for (auto [ny, nz] : {std::pair<std::uint64_t, std::uint64_t>{2, 12}, {12, 2}}) {
        SCOPED_TRACE(testing::Message() << ny << " x " << nz);
        TwoPhaseSolver s;
        // A shallow well of m = 0.004242 over 300 steps, on a 48-point x axis with the two-point
        // axis as y or z.
        ASSERT_TRUE(s.load_config(config(48, ny, nz, 300, shallow)));
        ASSERT_TRUE(s.step());
        const TwoPhaseFields first = *s.fields();
        for (int k = 1; k < 300; ++k) ASSERT_TRUE(s.step());
        EXPECT_EQ(s.fields()->eta0.data, first.eta0.data);
        EXPECT_EQ(s.fields()->eta1.data, first.eta1.data);
        EXPECT_EQ(s.fields()->mu.data, first.mu.data);
        EXPECT_TRUE(s.check_state(300));
    }
}

TEST_F(TwoPhase, AnAxisOfOnePointIsRefusedAtLoadBeforeAnythingChanges) {
    TwoPhaseSolver s;
    // A loaded 4 x 4 x 2 solver; each reload with a one-point axis must fail with the same message
    // and leave it untouched.
    ASSERT_TRUE(s.load_config(config(4, 4, 2, 3)));
    const TwoPhaseFields before = *s.fields();
    for (auto [nx, ny, nz] : {std::array<std::uint64_t, 3>{4, 4, 1}, {1, 4, 4}, {4, 1, 4}}) {
        auto r = s.load_config(config(nx, ny, nz, 3, {{"output_interval", u(1)}}));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), "Other error: Configuration error: Grid dimensions nx, ny and nz must be at least 2");
    }
    EXPECT_EQ(s.fields()->eta0.data, before.eta0.data);
    EXPECT_EQ(s.fields()->eta0.nz, 2u);
    // No load, successful or refused, has created the output directory.
    EXPECT_FALSE(fs::exists(out()));
}

// ---------------------------------------------------------------------------------------------------------
// Outputs

TEST_F(TwoPhase, SnapshotFileByteForByte) {
    TwoPhaseSolver s;
    // The extra grid sets dx = 0.5 on 2 x 2 x 2, and c0 = 0.25, c1 = 0.75 make the concentrations
    // easy to read.
    ASSERT_TRUE(s.load_config(config(2, 2, 2, 1, {{"grid", Obj{{"nx", u(2)}, {"ny", u(2)}, {"nz", u(2)}, {"dx", d(0.5)}}},
                                                  {"c0", d(0.25)}, {"c1", d(0.75)}})));
    auto& f = *s.fields_for_testing();
    // Hand-set values exercise the number text: -0.0 stays "-0", 1e-7 is written as 0.0000001, and
    // NaN as "NaN".
    f.eta0.data = {1.0, 0.0, 0.5, 0.4, 0.0, std::nan(""), -0.0, 1e-7};
    f.eta1.data = {0.0, 1.0, 0.5, 0.6, 0.0, 0.2, 1.0, 0.0};
    f.mu.data = {0.0, -1.5, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0};
    ASSERT_TRUE(s.write_vtk_snapshot(500));
    // Cell 3's concentration (eta0 0.4, eta1 0.6) comes from the shared helper, formatted
    // shortest, instead of a written-out literal.
    const std::string c4 = core::format_shortest(snapshot_concentration(0.4, 0.6, 0.25, 0.75));
    // Each array lists the eight points x fastest, two per line. Concentrations are c1 + (c0 - c1)
    // h without mu: cell 2 (0.5, 0.5, mu 2) gives 0.5, cell 4 (0, 0) gives 0.5, and cell 7 (1e-7,
    // 0) gives h = 1 and 0.25. Indicators are 0 where eta0 >= eta1 and 1 elsewhere, which puts the
    // NaN cell at 1.
    EXPECT_EQ(read_file(out() / "output_000500.vti"),
              "<?xml version=\"1.0\"?>\n"
              "<VTKFile type=\"ImageData\" version=\"0.1\" byte_order=\"LittleEndian\">\n"
              "<ImageData WholeExtent=\"0 1 0 1 0 1\" Origin=\"0.0 0.0 0.0\" Spacing=\"0.5 0.5 0.5\">\n"
              "  <Piece Extent=\"0 1 0 1 0 1\">\n"
              "    <PointData Scalars=\"eta0, eta1, mu, concentration, phase_indicator\">\n"
              "      <DataArray type=\"Float64\" Name=\"eta0\" format=\"ascii\">\n"
              "1 0 \n0.5 0.4 \n0 NaN \n-0 0.0000001 \n"
              "      </DataArray>\n"
              "      <DataArray type=\"Float64\" Name=\"eta1\" format=\"ascii\">\n"
              "0 1 \n0.5 0.6 \n0 0.2 \n1 0 \n"
              "      </DataArray>\n"
              "      <DataArray type=\"Float64\" Name=\"mu\" format=\"ascii\">\n"
              "0 -1.5 \n2 3 \n4 5 \n6 7 \n"
              "      </DataArray>\n"
              "      <DataArray type=\"Float64\" Name=\"concentration\" format=\"ascii\">\n"
              "0.25 0.75 \n0.5 " + c4 + " \n0.5 NaN \n0.75 0.25 \n"
              "      </DataArray>\n"
              "      <DataArray type=\"Int32\" Name=\"phase_indicator\" format=\"ascii\">\n"
              "0 1 \n0 1 \n0 1 \n1 0 \n"
              "      </DataArray>\n"
              "    </PointData>\n"
              "    <CellData>\n"
              "    </CellData>\n"
              "  </Piece>\n"
              "</ImageData>\n"
              "</VTKFile>\n");
    // Step 1234567 has seven digits and is written in full, so six-digit zero padding is only a
    // minimum width.
    ASSERT_TRUE(s.write_vtk_snapshot(1234567));
    EXPECT_EQ(names_in(out()), (std::vector<std::string>{"output_000500.vti", "output_1234567.vti"}));
    // Read-only: the fields are as they were.
    EXPECT_EQ(s.fields()->mu.data[1], -1.5);
}

TEST_F(TwoPhase, StatusLine) {
    TwoPhaseSolver s;
    testing::internal::CaptureStderr();
    s.print_status();  // unconfigured: nothing
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(s.load_config(config(4, 2, 2, 7, {{"output_interval", u(7)}})));
    s.fields_for_testing()->mu.data[5] = std::nan("");
    // The NaN at mu[5] is left out of the range, -0.00001 prints as -0.0000 at four decimals, and
    // the maximum is phase 1's starting 0.4.
    s.fields_for_testing()->mu.data[6] = -0.00001;
    testing::internal::CaptureStderr();
    s.print_status();
    const std::string text = testing::internal::GetCapturedStderr();
    EXPECT_EQ(text, "Step      0: eta0=[0.0000, 1.0000], eta1=[0.0000, 1.0000], mu=[-0.0000, 0.4000]\n");
}

// ---------------------------------------------------------------------------------------------------------
// Run loops

TEST_F(TwoPhase, EventsAndSnapshots) {
    struct Case {
        std::uint64_t steps, interval;
        std::vector<std::string> events;
        std::vector<std::string> files;
    };
    // Zero steps still save and report step 0. Ten steps at interval 4 save steps 0, 4 and 8 but
    // not the final 10. Progress is step / steps * 100, so 1 of 3 gives 33.33333333333333. Each
    // save comes before its step's progress event.
    const Case cases[] = {
        {0, 1, {"started 0", "saved 0", "progress 0 0", "completed 0"}, {"output_000000.vti"}},
        {10, 4,
         {"started 10", "saved 0", "progress 0 0", "saved 4", "progress 4 40", "saved 8", "progress 8 80", "completed 10"},
         {"output_000000.vti", "output_000004.vti", "output_000008.vti"}},
        {3, 1,
         {"started 3", "saved 0", "progress 0 0", "saved 1", "progress 1 33.33333333333333", "saved 2",
          "progress 2 66.66666666666666", "saved 3", "progress 3 100", "completed 3"},
         {"output_000000.vti", "output_000001.vti", "output_000002.vti", "output_000003.vti"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.steps);
        fs::remove_all(out());
        TwoPhaseSolver s;
        ASSERT_TRUE(s.load_config(config(4, 3, 3, c.steps, {{"output_interval", u(c.interval)}})));
        ShortestRecorder rec;
        ASSERT_TRUE(s.run_mut(rec));
        EXPECT_EQ(rec.summary(), c.events);
        EXPECT_EQ(names_in(out()), c.files);
        EXPECT_EQ(s.current_step(), c.steps);
    }
    TwoPhaseSolver s;
    ConfigValue cfg = config(4, 3, 3, 1, {{"output_interval", u(1)}});
    (*cfg.as_object())["grid"] = Obj{{"nx", u(4)}, {"ny", u(3)}, {"nz", u(3)}, {"dx", d(0.5)}};
    ASSERT_TRUE(s.load_config(cfg));
    ShortestRecorder rec;
    ASSERT_TRUE(s.run_mut(rec));
    // With interval 1 and one step the events are started, saved 0, progress 0, saved 1, progress
    // 1, so index 3 is the save after the step and index 4 its progress.
    const auto& st = std::get<event::SimulationStarted>(rec.events[0]);
    EXPECT_EQ(st.solver, "grand_potential_twophase");
    EXPECT_EQ(st.grid.nz, 3u);
    EXPECT_EQ(st.grid.dz, 0.5);
    EXPECT_EQ(st.dt, 0.01);
    EXPECT_EQ(std::get<event::OutputSaved>(rec.events[3]).output_dir, out().string());
    const auto& pr = std::get<event::Progress>(rec.events[4]);
    EXPECT_EQ(pr.metrics.eta_min, 0.0);
    EXPECT_EQ(pr.metrics.eta_max, 1.0);
    EXPECT_EQ(pr.metrics.eta_mean, 0.5);
}

TEST_F(TwoPhase, AnIntervalOfZeroIsRefusedAtLoadForARunOfSteps) {
    TwoPhaseSolver s;
    // An interval of 0 is refused when there are steps to run, but accepted for a run of zero
    // steps, which then completes.
    auto r = s.load_config(config(3, 3, 3, 5, {{"output_interval", u(0)}}));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().to_string().find(
                  "output_interval must be at least 1, got 0: it counts the steps from one snapshot to the next"),
              std::string::npos)
        << r.error().to_string();
    ShortestRecorder rec;
    TwoPhaseSolver none;
    ASSERT_TRUE(none.load_config(config(3, 3, 3, 0, {{"output_interval", u(0)}})));
    EXPECT_TRUE(none.run_mut(rec));
}

TEST_F(TwoPhase, UnwritableOutputEndsTheRunAfterTheStartEvent) {
    // A plain file named blocker makes creating blocker/d fail, so the first snapshot's I/O error
    // ends the run after only the start event.
    std::ofstream(dir_ / "blocker") << "x";
    TwoPhaseSolver s;
    ASSERT_TRUE(s.load_config(config(3, 3, 3, 2, {{"output_directory", ConfigValue((dir_ / "blocker" / "d").string())}})));
    ShortestRecorder rec;
    auto r = s.run_mut(rec);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string().rfind("Other error: I/O error: ", 0), 0u) << r.error().to_string();
    EXPECT_EQ(rec.summary(), (std::vector<std::string>{"started 2"}));
}

TEST_F(TwoPhase, ConsoleRunBannerAndStatusLines) {
    struct Case {
        Obj extra;
        const char* chi_line;
    };
    const Case cases[] = {
        {{{"Va", d(2.0)}, {"epsilon", d(0.5)}}, "chi: derived=0.5"},
        {{{"chi", d(3.0)}}, "chi: 3"},
    };
    for (const Case& c : cases) {
        fs::remove_all(out());
        TwoPhaseSolver s;
        Obj extra = c.extra;
        extra["output_interval"] = u(2);
        // A 2 x 2 x 2 grid has no interior cell, so the status lines at steps 0, 2 and 4 show the
        // same ranges.
        ASSERT_TRUE(s.load_config(config(2, 2, 2, 4, extra)));
        testing::internal::CaptureStderr();
        ASSERT_TRUE(s.run());
        const auto lines = lines_of(testing::internal::GetCapturedStderr());
        const std::string va = c.extra.count("Va") ? "2" : "1", eps = c.extra.count("Va") ? "0.5" : "1";
        // Phase 1's starting mu is Va epsilon (c1 - c0): 2 * 0.5 * 0.4 in the first case and 1 *
        // 0.4 in the second.
        const double mu1 = (c.extra.count("Va") ? 2.0 * 0.5 : 1.0) * (0.7 - 0.3);
        const std::string mu_range = "mu=[0.0000, " + core::format_fixed(mu1, 4) + "]";
        const std::vector<std::string> want = {
            "========================================",
            "Grand Potential Two-Phase Solver",
            "========================================",
            "Grid: 2 x 2 x 2",
            "Time steps: 4",
            "dt: 0.01, dx: 1",
            "kappa: 0.4242, m: 0.4242, mobility: 2, gamma: 1.5",
            "Va: " + va + ", epsilon: " + eps,
            "D0: 1, D1: 1, c0: 0.3, c1: 0.7",
            c.chi_line,
            "Output: " + out().string() + " (every 2 steps)",
            "========================================",
            "",
            "Step      0: eta0=[0.0000, 1.0000], eta1=[0.0000, 1.0000], " + mu_range,
            "Step      2: eta0=[0.0000, 1.0000], eta1=[0.0000, 1.0000], " + mu_range,
            "Step      4: eta0=[0.0000, 1.0000], eta1=[0.0000, 1.0000], " + mu_range,
            "[INFO] Simulation completed successfully!",
        };
        EXPECT_EQ(lines, want);
        EXPECT_EQ(names_in(out()), (std::vector<std::string>{"output_000000.vti", "output_000002.vti", "output_000004.vti"}));
    }
}

TEST_F(TwoPhase, AnEmptyDirectoryTextMeansTheCurrentDirectory) {
    const fs::path before = fs::current_path();
    fs::current_path(dir_);
    TwoPhaseSolver s;
    const bool loaded = static_cast<bool>(s.load_config(config(2, 2, 2, 1, {{"output_directory", ConfigValue("")}})));
    // The snapshot is written only if the load succeeded, so the working directory can be restored
    // before anything is asserted.
    const bool written = loaded && s.write_vtk_snapshot(3);
    // Restored before the assertions, since a failing ASSERT returns from the test at once and
    // would leave the process in dir_.
    fs::current_path(before);
    ASSERT_TRUE(written);
    EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"output_000003.vti"}));
}

// An axis of two points is all ghost layers: the load says the run cannot move, naming the axis.
TEST_F(TwoPhase, AGridWithoutInteriorCellsIsWarned) {
    struct Case {
        std::size_t nx, ny, nz;
        std::string warned;
    };
    // 3 x 3 x 3 keeps one interior cell, (1, 1, 1), so nothing is warned; each two-point axis
    // names itself in the warning.
    for (const Case& c : {Case{2, 4, 4, "nx = 2"}, Case{4, 2, 4, "ny = 2"}, Case{4, 4, 2, "nz = 2"}, Case{3, 3, 3, ""}}) {
        TwoPhaseSolver s;
        testing::internal::CaptureStderr();
        ASSERT_TRUE(s.load_config(config(c.nx, c.ny, c.nz, 1)));
        const std::string text = testing::internal::GetCapturedStderr();
        if (c.warned.empty()) {
            EXPECT_EQ(text.find("holds no cell"), std::string::npos) << text;
        } else {
            EXPECT_NE(text.find("Grid " + c.warned + " holds no cell between the periodic ghost layers: the periodic "
                                "domain is"),
                      std::string::npos)
                << text;
        }
    }
}
