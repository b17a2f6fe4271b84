// The grand_potential_spinodal plugin: initial state, time step against the model written out pass by
// pass, snapshot and statistics files byte for byte, status line, and both run loops.
#include <gtest/gtest.h>


#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/parallel.hpp"
#include "core/number_text.hpp"
#include "core/panic.hpp"
#include "solvers/grand_potential/spinodal/spinodal_solver.hpp"
#include "tests/support/solver_test_support.hpp"

using namespace tessalume;
using namespace tessalume::spinodal;
using namespace tessalume::solver_test;

namespace {

// Gives each test a fresh directory named with this prefix. out() is the output directory that
// config() writes into each entry.
class Spinodal : public TempDirTest {
protected:
    Spinodal() : TempDirTest("gp_spinodal_") {}

    // Builds an inline-road entry with Lx = nx and top-level Ly = ny, so both spacings are 1, and
    // dt 0.01. Each key in extra replaces the whole key of the same name. For example, an extra
    // grid table without Lx leaves Lx at its default of 100.
    ConfigValue config(std::uint64_t nx, std::uint64_t ny, std::uint64_t steps, Obj extra = {}) {
        Obj o{{"grid", Obj{{"nx", u(nx)}, {"ny", u(ny)}, {"Lx", d(static_cast<double>(nx))}}},
              {"time", Obj{{"dt", d(0.01)}, {"num_steps", u(steps)}}},
              {"Ly", d(static_cast<double>(ny))},
              {"output_directory", ConfigValue(out().string())}};
        for (auto& [k, v] : extra) o[k] = v;
        return o;
    }
};

// ---------------------------------------------------------------------------------------------------------
// The step written out as six separate passes over the cells, in the grouping of the model.

double clamp01(double x) { return std::fmin(1.0, std::fmax(0.0, x)); }

// Five-point Laplacian on a periodic grid stored as i + nx*j. Adding nx-1 before the modulo wraps
// i = 0 to nx-1 without unsigned underflow. The fixed grouping keeps the floating-point order, so
// results can be compared exactly. With nx = 1, im = ip = i and the x term is c - 2c + c = 0.
std::vector<double> reference_laplacian(const std::vector<double>& f, std::size_t nx, std::size_t ny, double dx,
                                        double dy) {
    std::vector<double> out(f.size());
    const double cx = 1.0 / (dx * dx), cy = 1.0 / (dy * dy);
    for (std::size_t j = 0; j < ny; ++j) {
        for (std::size_t i = 0; i < nx; ++i) {
            const std::size_t im = (i + nx - 1) % nx, ip = (i + 1) % nx, jm = (j + ny - 1) % ny, jp = (j + 1) % ny;
            const double c = f[i + nx * j];
            out[i + nx * j] =
                ((f[i + nx * jp] - (c + c)) + f[i + nx * jm]) * cy + ((f[ip + nx * j] - (c + c)) + f[im + nx * j]) * cx;
        }
    }
    return out;
}

// Runs one step as six plain passes. The Laplacian of eta uses the old eta. eta is then updated
// and clamped before mu uses the new eta. The Laplacian of mu is taken before any mu changes, and
// the rate from the eta pass is reused in the mu pass.
void reference_step(const SpinodalParams& p, SpinodalFields& f) {
    const std::size_t n = f.eta.data.size(), nx = f.eta.nx, ny = f.eta.ny;
    auto& eta = f.eta.data;
    auto& mu = f.mu.data;
    for (std::size_t c = 0; c < n; ++c) {
        const double h = eta[c], e = clamp01(h);
        // The interpolation term uses eta clamped to [0, 1], while the double-well term
        // (1-2h)(1-h)2h·m uses the raw value.
        f.driving_force.data[c] = ((e * (-6.0)) * (1.0 - e)) * mu[c] + ((1.0 - (h + h)) * ((1.0 - h) * (h + h))) * p.m;
    }
    const auto lap_eta = reference_laplacian(eta, nx, ny, f.eta.dx, f.eta.dy);
    std::vector<double> rate(n);
    for (std::size_t c = 0; c < n; ++c) rate[c] = (lap_eta[c] * p.kappa - f.driving_force.data[c]) * p.mobility;
    for (std::size_t c = 0; c < n; ++c) eta[c] = clamp01(rate[c] * p.time.dt + eta[c]);
    const auto lap_mu = reference_laplacian(mu, nx, ny, f.mu.dx, f.mu.dy);
    const double chi = 1.0 / p.eps;
    for (std::size_t c = 0; c < n; ++c) {
        const double e = clamp01(eta[c]);
        // Dividing by chi = 1/eps scales the increment by eps before dt is applied.
        mu[c] = ((((e * (-6.0)) * (1.0 - e)) * (p.c_beta - p.c_alpha)) * rate[c] + lap_mu[c] * p.diffusivity) / chi *
                    p.time.dt +
                mu[c];
    }
    for (std::size_t c = 0; c < n; ++c) {
        const double e = clamp01(eta[c]);
        // The concentration is mu/eps + c_alpha + (3-2e)e²(c_beta - c_alpha), taken from the new
        // mu and the new clamped eta.
        f.concentration.data[c] = mu[c] / p.eps + ((3.0 - (e + e)) * (e * e) * (p.c_beta - p.c_alpha) + p.c_alpha);
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// Configuration and initial state

TEST_F(Spinodal, InitialStateRangesAndSpacing) {
    // Seed 11 fixes the random initial state.
    SpinodalSolver s(11);
    // The extra grid table drops Lx, so Lx is 100 and dx = 100/200 = 0.5. The top-level Ly of 3
    // over 3 rows gives dy 1.
    ASSERT_TRUE(s.load_config(config(200, 3, 1, {{"grid", Obj{{"nx", u(200)}, {"ny", u(3)}}}})));
    const SpinodalFields& f = *s.fields();
    EXPECT_EQ(f.eta.dx, 0.5);  // Lx 100 (the default) over 200 points
    EXPECT_EQ(f.eta.dz, 1.0);
    EXPECT_EQ(f.eta.nz, 1u);
    EXPECT_EQ(f.concentration.dy, 3.0 / 3.0);
    for (std::size_t c = 0; c < f.eta.data.size(); ++c) {
        ASSERT_GE(f.eta.data[c], 0.498);
        ASSERT_LT(f.eta.data[c], 0.502);
        ASSERT_GE(f.mu.data[c], -0.002);
        ASSERT_LT(f.mu.data[c], 0.002);
        // The arguments are eta, mu, eps, c_alpha and c_beta, with the last three at their
        // defaults 1, 0.2 and 0.8.
        ASSERT_EQ(f.concentration.data[c], concentration_of(f.eta.data[c], f.mu.data[c], 1.0, 0.2, 0.8));
        ASSERT_EQ(f.driving_force.data[c], 0.0);
    }
    // The same seed gives the same state; another seed another.
    SpinodalSolver same(11), other(12);
    ASSERT_TRUE(same.load_config(config(200, 3, 1, {{"grid", Obj{{"nx", u(200)}, {"ny", u(3)}}}})));
    ASSERT_TRUE(other.load_config(config(200, 3, 1, {{"grid", Obj{{"nx", u(200)}, {"ny", u(3)}}}})));
    EXPECT_EQ(same.fields()->eta.data, f.eta.data);
    EXPECT_EQ(same.fields()->mu.data, f.mu.data);
    EXPECT_NE(other.fields()->eta.data, f.eta.data);

    // Without noise the state is uniform; with a large noise eta is clamped.
    SpinodalSolver flat;
    // With no noise, every cell holds eta 0.5 and mu 0. The concentration is 0 + 0.2 +
    // (3-1)·0.25·0.6 = 0.5.
    ASSERT_TRUE(flat.load_config(config(5, 4, 1, {{"noise_factor", u(0)}})));
    for (std::size_t c = 0; c < 20; ++c) {
        EXPECT_EQ(flat.fields()->eta.data[c], 0.5);
        EXPECT_EQ(flat.fields()->mu.data[c], 0.0);
        EXPECT_EQ(flat.fields()->concentration.data[c], 0.5);
    }
    SpinodalSolver loud(3);
    // On 400 cells a noise of 100 pushes more than 350 of them to a clamp.
    ASSERT_TRUE(loud.load_config(config(20, 20, 1, {{"noise_factor", u(100)}})));
    const auto& e = loud.fields()->eta.data;
    const auto ends = std::count_if(e.begin(), e.end(), [](double v) { return v == 0.0 || v == 1.0; });
    EXPECT_GT(ends, 350);
    EXPECT_EQ(loud.fields()->concentration.data[0], concentration_of(e[0], loud.fields()->mu.data[0], 1.0, 0.2, 0.8));
}

TEST_F(Spinodal, FailedLoadKeepsTheEarlierStateAndAGoodOneResets) {
    SpinodalSolver s(5);
    // Intervals of 1 make the run write at every step.
    ASSERT_TRUE(s.load_config(config(4, 4, 2, {{"output_interval", u(1)}, {"stats_interval", u(1)}})));
    ShortestRecorder rec;
    ASSERT_TRUE(s.run_mut(rec));
    ASSERT_EQ(s.current_step(), 2u);
    const auto eta = s.fields()->eta.data;
    // dt = 0 fails validation, so the solver must keep its step, fields and parameters from
    // before.
    auto r = s.load_config(Obj{{"grid", Obj{{"nx", u(4)}, {"ny", u(4)}}}, {"time", Obj{{"dt", u(0)}, {"num_steps", u(1)}}}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "Other error: Configuration error: Time step must be positive, got 0");
    EXPECT_EQ(s.current_step(), 2u);
    EXPECT_EQ(s.fields()->eta.data, eta);
    EXPECT_EQ(s.params()->output.interval, 1u);
    // A load that succeeds starts over at step 0 with the new grid's 9 cells.
    ASSERT_TRUE(s.load_config(config(3, 3, 1)));
    EXPECT_EQ(s.current_step(), 0u);
    EXPECT_EQ(s.fields()->eta.data.size(), 9u);
}


// An eta profile sqrt(kappa/(2*m)) under half the coarser grid spacing, whose interfaces lock to the grid,
// is refused at load with a kappa and an m that each carry it; the example's profile, 0.577 spacings,
// and each advised value load.
TEST_F(Spinodal, AProfileTheGridDoesNotCarryIsRefusedAtLoad) {
    // sqrt(0.001/3) = 0.01826 is below half of spacing 1. The advised limits follow from a length
    // of 0.5: kappa >= 2·1.5·0.25 = 0.75, or m <= 0.001/(2·0.25) = 0.002.
    const std::string narrow = "kappa = 0.001 and m = 1.5 set a phase profile length sqrt(kappa/(2*m)) = "
                               "0.01826, under 0.5 of the grid spacing 1: interfaces this narrow lock to the grid and "
                               "move with dt; raise kappa or lower m to a length of at least 0.5 (kappa >= 0.75 or m "
                               "<= 0.002), or refine the grid";
    struct Case {
        Obj keys;
        std::string refusal;  // empty: loads
    };
    // The defaults give sqrt(1/3) = 0.577, which loads. m = 15 gives sqrt(1/30) = 0.18 < 0.5. Ly
    // 16 over 8 rows makes dy 2, and 0.577 falls below 1.
    const Case cases[] = {
        {{}, ""},
        {{{"kappa", d(0.001)}}, narrow},
        {{{"kappa", d(0.75)}}, ""},
        {{{"kappa", d(0.001)}, {"m", d(0.002)}}, ""},
        {{{"m", d(15.0)}}, "kappa = 1 and m = 15 set a phase profile length"},
        // The coarser axis counts: y's spacing is 2.
        {{{"Ly", d(16.0)}}, "of the grid spacing 2: interfaces this narrow"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.refusal);
        SpinodalSolver s(3);
        testing::internal::CaptureStderr();
        const auto loaded = s.load_config(config(8, 8, 1, c.keys));
        // A refusal comes back only as the error, with nothing written to stderr.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        if (c.refusal.empty()) {
            EXPECT_TRUE(loaded) << loaded.error().to_string();
        } else {
            ASSERT_FALSE(loaded);
            EXPECT_NE(loaded.error().to_string().find(c.refusal), std::string::npos) << loaded.error().to_string();
        }
    }
}

TEST_F(Spinodal, DescriptiveOperationsAndFactory) {
    auto p = create_spinodal_solver();
    EXPECT_EQ(p->name(), "grand_potential_spinodal");
    EXPECT_EQ(p->category(), PluginCategory::Solver);
    EXPECT_EQ(p->description(), "Single-phase grand potential spinodal decomposition solver (2D, periodic BC)");
    ShortestRecorder rec;
    const std::string msg = "Other error: Solver not initialized. Call load_config first.";
    // Both run loops refuse before loading, and run_mut emits no event.
    EXPECT_EQ(p->run_mut(rec).error().to_string(), msg);
    EXPECT_EQ(p->run().error().to_string(), msg);
    EXPECT_TRUE(rec.events.empty());
    SpinodalSolver s;
    // An unloaded solver reports the fixed metrics 0, 1 and 0.5 for eta, and no grains or colors.
    const ProgressMetrics m = s.progress_stats();
    EXPECT_EQ(m.eta_min, 0.0);
    EXPECT_EQ(m.eta_max, 1.0);
    EXPECT_EQ(m.eta_mean, 0.5);
    EXPECT_EQ(m.active_grains, 0u);
    EXPECT_EQ(m.colors_used, 0u);
}

// ---------------------------------------------------------------------------------------------------------
// Time step

TEST(SpinodalLaplacian, PeriodicWrapAndWeights) {
    // A single 1 at cell 0 gives -4 there and +1 at its four neighbours. Two of those neighbours
    // are wrapped, at indices 3 and 12.
    core::Field3D f = core::Field3D::zeros(4, 4, 1, 1.0, 1.0, 1.0);
    f.data[0] = 1.0;
    const auto lap = laplacian(f);
    std::vector<double> want(16, 0.0);
    want[0] = -4.0;
    want[1] = want[3] = want[4] = want[12] = 1.0;
    EXPECT_EQ(lap, want);

    // dx = 2: the x term weighs 0.25; a field varying only along x has no y term.
    core::Field3D g = core::Field3D::zeros(3, 2, 1, 2.0, 1.0, 1.0);
    g.data = {1.0, 0.0, 0.0, 1.0, 0.0, 0.0};
    // At i = 0 the value is (0 - 2 + 0)·0.25 = -0.5, and each neighbour gets 0.25.
    EXPECT_EQ(laplacian(g), (std::vector<double>{-0.5, 0.25, 0.25, -0.5, 0.25, 0.25}));
    g.data = {1.0, 1.0, 1.0, 0.0, 0.0, 0.0};  // along y only; ny = 2 sees the other row on both sides
    EXPECT_EQ(laplacian(g), (std::vector<double>{-2.0, -2.0, -2.0, 2.0, 2.0, 2.0}));
    // One point along an axis contributes nothing.
    core::Field3D one = core::Field3D::zeros(1, 3, 1, 1.0, 1.0, 1.0);
    one.data = {1.0, 2.0, 4.0};
    // nx = 1 leaves only the y term. At j = 0 it is 2 - 2 + 4 = 4, at j = 1 it is 4 - 4 + 1 = 1,
    // and at j = 2 it is 1 - 8 + 2 = -5.
    EXPECT_EQ(laplacian(one), (std::vector<double>{4.0, 1.0, -5.0}));
}

TEST_F(Spinodal, StepMatchesTheModelPassByPass) {
    // Uneven spacings, a strong noise (cells at both clamps), and a grid large enough for the rows
    // to be shared among workers: the result must not depend on their number.
    const Obj extra{{"noise_factor", d(30.0)}, {"kappa", d(1.3)}, {"m", d(2.5)}, {"eps", d(0.7)},
                    {"mobility", d(1.9)}, {"diffusivity", d(0.6)}, {"c_alpha", d(0.1)}, {"c_beta", d(0.95)}};
    for (const auto& [nx, ny] : {std::pair<std::uint64_t, std::uint64_t>{7, 5}, {520, 510}}) {
        SCOPED_TRACE(nx);
        ConfigValue cfg = config(nx, ny, 1, extra);
        (*cfg.as_object())["grid"] = Obj{{"nx", u(nx)}, {"ny", u(ny)}, {"Lx", d(0.9 * static_cast<double>(nx))}};
        (*cfg.as_object())["time"] = Obj{{"dt", d(0.05)}, {"num_steps", u(1)}};
        // The same seed gives both solvers the same starting fields, which are copied as the
        // reference's start.
        SpinodalSolver one(21), many(21);
        ASSERT_TRUE(one.load_config(cfg));
        ASSERT_TRUE(many.load_config(cfg));
        SpinodalFields want = *one.fields();
        EXPECT_GT(std::count(want.eta.data.begin(), want.eta.data.end(), 1.0), 0);
        EXPECT_GT(std::count(want.eta.data.begin(), want.eta.data.end(), 0.0), 0);
        // Three steps are taken, with one solver on one worker and the other on four. Both must
        // equal the reference exactly.
        for (int k = 0; k < 3; ++k) {
            reference_step(*one.params(), want);
            {
                tessalume::core::ScopedWorkerCount workers(1);
                ASSERT_TRUE(one.step());
            }
            tessalume::core::ScopedWorkerCount workers(4);
            ASSERT_TRUE(many.step());
        }
        for (const auto* s : {&one, &many}) {
            EXPECT_EQ(s->fields()->eta.data, want.eta.data);
            EXPECT_EQ(s->fields()->mu.data, want.mu.data);
            EXPECT_EQ(s->fields()->concentration.data, want.concentration.data);
            EXPECT_EQ(s->fields()->driving_force.data, want.driving_force.data);
        }
    }
}

TEST_F(Spinodal, UniformStatesStayAndASinglePointFollowsItsLocalLaw) {
    // Each pair makes the driving force zero. At eta 0.5 with mu 0 both terms vanish, and at eta 0
    // or 1 both e(1-e) and h(1-h) are 0. Uniform fields have zero Laplacians, so nothing moves.
    for (const auto& [eta, mu] : {std::pair{0.5, 0.0}, {0.0, 0.3}, {1.0, -0.2}}) {
        SpinodalSolver s;
        ASSERT_TRUE(s.load_config(config(4, 3, 1, {{"noise_factor", u(0)}})));
        auto& f = *s.fields_for_testing();
        std::fill(f.eta.data.begin(), f.eta.data.end(), eta);
        std::fill(f.mu.data.begin(), f.mu.data.end(), mu);
        const double c = concentration_of(eta, mu, 1.0, 0.2, 0.8);
        ASSERT_TRUE(s.step());
        for (std::size_t k = 0; k < 12; ++k) {
            EXPECT_EQ(f.eta.data[k], eta);
            EXPECT_EQ(f.mu.data[k], mu);
            EXPECT_EQ(f.concentration.data[k], c);
        }
    }
    // One point: eta moves by -dt M F, then mu by -dt 6e(1-e)(cb-ca) rate / chi.
    SpinodalSolver s;
    // On a 1 by 1 periodic grid every Laplacian is zero. eps 2 gives chi 0.5.
    ASSERT_TRUE(s.load_config(config(1, 1, 1, {{"noise_factor", u(0)}, {"eps", d(2.0)}})));
    auto& f = *s.fields_for_testing();
    f.eta.data[0] = 0.3;
    f.mu.data[0] = 0.1;
    ASSERT_TRUE(s.step());
    // -1.8·0.7·0.1 = -0.126 plus 0.4·0.7·0.6·1.5 = 0.252 gives F = 0.126, so eta becomes 0.3 -
    // 0.00126 = 0.29874.
    const double F = ((0.3 * -6.0) * (1.0 - 0.3)) * 0.1 + ((1.0 - (0.3 + 0.3)) * ((1.0 - 0.3) * (0.3 + 0.3))) * 1.5;
    const double rate = -F;
    const double e = rate * 0.01 + 0.3;
    EXPECT_EQ(f.driving_force.data[0], F);
    EXPECT_EQ(f.eta.data[0], e);
    EXPECT_EQ(f.mu.data[0], ((((e * -6.0) * (1.0 - e)) * (0.8 - 0.2)) * rate + 0.0) / 0.5 * 0.01 + 0.1);
}

TEST_F(Spinodal, ANanInEtaIsReportedAfterTheStep) {
    // The cut of eta to [0, 1] lets a NaN through, so the check names the field that blew up.
    SpinodalSolver s;
    ASSERT_TRUE(s.load_config(config(4, 3, 1)));
    // The step itself succeeds with a NaN in eta; only check_state reports it.
    s.fields_for_testing()->eta.data[5] = std::nan("");
    ASSERT_TRUE(s.step());
    const auto checked = s.check_state(1);
    ASSERT_FALSE(checked);
    EXPECT_NE(checked.error().to_string().find("eta is not finite"), std::string::npos) << checked.error().to_string();
}

// ---------------------------------------------------------------------------------------------------------
// Outputs

// A state that is no longer finite fails the run at the first step that writes, before any file of
// that step; eta, mu and the concentration are checked in this order, each at its first bad cell.
TEST_F(Spinodal, NonFiniteStateFailsTheRunBeforeTheStepsFiles) {
    SpinodalSolver s(5);
    ASSERT_TRUE(s.load_config(config(4, 3, 6, {{"output_interval", u(4)}, {"stats_interval", u(2)}})));
    EXPECT_TRUE(s.check_state(0));
    auto& f = *s.fields_for_testing();
    // mu is checked before the concentration, and cell 6 comes before cell 11. Cell 6 = 2 + 4·1 is
    // reported as (2, 1, 0).
    f.concentration.data[1] = std::nan("");
    f.mu.data[11] = HUGE_VAL;
    f.mu.data[6] = -HUGE_VAL;
    EXPECT_EQ(s.check_state(9).error().to_string(),
              "Execution error: Simulation became unstable at step 9: mu is not finite (at cell 2, 1, 0); whether a "
              "smaller dt holds it is not known");
    ShortestRecorder rec;
    // The run checks at step 0 before writing anything, so only the started event appears and no
    // file is made.
    auto r = s.run_mut(rec);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "Other error: Execution error: Simulation became unstable at step 0: mu is not "
                                     "finite (at cell 2, 1, 0); whether a smaller dt holds it is not known");
    EXPECT_EQ(rec.summary(), (std::vector<std::string>{"started 6"}));
    EXPECT_EQ(names_in(out()), std::vector<std::string>{});

    // A blow-up between outputs is found at the next step that writes: mu runs away in the first step,
    // so step 2 (a statistics row) fails before writing and only step 0's snapshot and row are there.
    SpinodalSolver t(5);
    ASSERT_TRUE(t.load_config(config(4, 3, 6, {{"output_interval", u(4)}, {"stats_interval", u(2)},
                                               {"time", Obj{{"dt", d(1e-6)}, {"num_steps", u(6)}}}})));
    // Raising dt after load gets around load's limits.
    t.params_for_testing()->time.dt = 1e150;  // far beyond the limits that load refuses
    auto blown = t.run_mut(rec);
    ASSERT_FALSE(blown);
    // Here mu is finite but out of range, so the message names its value rather than
    // non-finiteness.
    EXPECT_NE(blown.error().to_string().find("unstable at step 2: mu = "), std::string::npos)
        << blown.error().to_string();
    EXPECT_NE(blown.error().to_string().find("left the range"), std::string::npos);
    // A header plus step 0's row.
    EXPECT_EQ(names_in(out()), (std::vector<std::string>{"spinodal_statistics.csv", "spinodal_step_000000.vti"}));
    EXPECT_EQ(lines_of(read_file(out() / "spinodal_statistics.csv")).size(), 2u);
}

TEST_F(Spinodal, SnapshotFileByteForByte) {
    SpinodalSolver s;
    // Lx 3 over 3 gives dx 1, and Ly 4 over 2 gives dy 2. m 0.1 gives a profile of sqrt(1/0.2) =
    // 2.24, above half of 2; the default m would be refused.
    ASSERT_TRUE(s.load_config(config(3, 2, 1, {{"grid", Obj{{"nx", u(3)}, {"ny", u(2)}, {"Lx", u(3)}}},
                                               {"Ly", d(4.0)}, {"m", d(0.1)}})));
    auto& f = *s.fields_for_testing();
    f.eta.data = {0.0, 0.5, 1.0, 0.25, 1e-7, -0.0};
    f.mu.data = {-0.002, 2.0, 3.5, 0.1, 0.2, std::nan("")};
    f.concentration.data = {1.0, 2.0, 3.0, 4.0, 5.0, 6.0};
    ASSERT_TRUE(s.write_vtk_snapshot(42));
    // Each row of ny holds nx values with a trailing space. 1e-7, -0 and NaN are written as shown.
    EXPECT_EQ(read_file(out() / "spinodal_step_000042.vti"),
              "<?xml version=\"1.0\"?>\n"
              "<VTKFile type=\"ImageData\" version=\"0.1\" byte_order=\"LittleEndian\">\n"
              "<ImageData WholeExtent=\"0 2 0 1 0 0\" Origin=\"0.0 0.0 0.0\" Spacing=\"1 2 1.0\">\n"
              "  <Piece Extent=\"0 2 0 1 0 0\">\n"
              "    <PointData Scalars=\"eta, mu, concentration\">\n"
              "      <DataArray type=\"Float64\" Name=\"eta\" format=\"ascii\">\n"
              "0 0.5 1 \n"
              "0.25 0.0000001 -0 \n"
              "      </DataArray>\n"
              "      <DataArray type=\"Float64\" Name=\"mu\" format=\"ascii\">\n"
              "-0.002 2 3.5 \n"
              "0.1 0.2 NaN \n"
              "      </DataArray>\n"
              "      <DataArray type=\"Float64\" Name=\"concentration\" format=\"ascii\">\n"
              "1 2 3 \n"
              "4 5 6 \n"
              "      </DataArray>\n"
              "    </PointData>\n"
              "    <CellData></CellData>\n"
              "  </Piece>\n"
              "</ImageData>\n"
              "</VTKFile>\n");
    // A step wider than six digits is written in full.
    ASSERT_TRUE(s.write_vtk_snapshot(1234567));
    EXPECT_EQ(names_in(out()), (std::vector<std::string>{"spinodal_step_000042.vti", "spinodal_step_1234567.vti"}));
}

TEST_F(Spinodal, StatisticsRowsAppendAndTheHeaderComesWithANewFile) {
    SpinodalSolver s;
    ASSERT_TRUE(s.load_config(config(2, 2, 1, {{"noise_factor", u(0)}})));
    auto& f = *s.fields_for_testing();
    const fs::path csv = out() / "spinodal_statistics.csv";
    ASSERT_TRUE(s.write_statistics(0));  // every eta at 0.5 counts as no alpha
    f.eta.data = {0.6, 0.5, 0.9, 0.1};
    // Cells 0.6 and 0.9 count as alpha but 0.5 does not, giving 0.5. The mean (1/3 - 0.00001 + 0.5
    // + 2)/4 ≈ 0.708331. The time is 3·0.01 = 0.03.
    f.concentration.data = {1.0 / 3.0, -0.00001, 0.5, 2.0};
    ASSERT_TRUE(s.write_statistics(3));
    EXPECT_EQ(read_file(csv),
              "# step,time,alpha_fraction,c_min,c_max,c_avg\n"
              "0,0,0.000000,0.500000,0.500000,0.500000\n"
              "3,0.03,0.500000,-0.000010,2.000000,0.708331\n");
    fs::remove(csv);
    // A file that no longer exists gets the header again.
    ASSERT_TRUE(s.write_statistics(1));
    EXPECT_EQ(lines_of(read_file(csv)).size(), 2u);

    // dt 0.1: the time is the shortest form of the product.
    SpinodalSolver t;
    ConfigValue cfg = config(2, 2, 1);
    (*cfg.as_object())["time"] = Obj{{"dt", d(0.1)}, {"num_steps", u(1)}};
    (*cfg.as_object())["output_directory"] = ConfigValue((dir_ / "t").string());
    ASSERT_TRUE(t.load_config(cfg));
    ASSERT_TRUE(t.write_statistics(3));
    // 3·0.1 in double is 0.30000000000000004, and that text is written.
    EXPECT_EQ(lines_of(read_file(dir_ / "t" / "spinodal_statistics.csv"))[1].substr(0, 22), "3,0.30000000000000004,");
}

TEST_F(Spinodal, SwitchedOffWritersTouchNothing) {
    const fs::path file = dir_ / "s.toml";
    // The grid array leaves Ly at 100, so dy = 33.3 and half is 16.7. m 0.001 makes the profile
    // sqrt(1/0.002) = 22.4, which is long enough.
    std::ofstream(file) << "output = { directory = '" << (dir_ / "none").string()
                        << "', save_vtk = false, save_csv = false, interval = 1, stats_interval = 1 }\n"
                        << "grid = [3, 3, 3.0]\ntime = [0.01, 2]\nm = 0.001\n";
    SpinodalSolver s;
    ASSERT_TRUE(s.load_config(Obj{{"config_file", ConfigValue(file.string())}}));
    ShortestRecorder rec;
    ASSERT_TRUE(s.run_mut(rec));
    // The directory is never created.
    EXPECT_FALSE(fs::exists(dir_ / "none"));
    // The saved and progress events still come at every output step.
    EXPECT_EQ(rec.summary(), (std::vector<std::string>{"started 2", "saved 0", "progress 0 0", "saved 1", "progress 1 50",
                                                       "saved 2", "progress 2 100", "completed 2"}));
}

TEST_F(Spinodal, StatusLine) {
    SpinodalSolver s;
    testing::internal::CaptureStderr();
    // Nothing is printed before load.
    s.print_status();  // unconfigured: nothing
    ASSERT_TRUE(s.load_config(config(2, 1, 1, {{"noise_factor", u(0)}})));
    s.fields_for_testing()->eta.data = {0.498, 0.50206};
    s.fields_for_testing()->mu.data = {-0.002, -0.00001};
    s.print_status();
    const std::string before = testing::internal::GetCapturedStderr();
    // Values are shown to four places, so -0.00001 prints as -0.0000.
    EXPECT_EQ(before, "[INFO] Step      0: eta=[0.4980, 0.5021], mu=[-0.0020, -0.0000]\n");
}

// ---------------------------------------------------------------------------------------------------------
// Run loops

TEST_F(Spinodal, EventsSnapshotsAndStatisticsRows) {
    struct Case {
        std::uint64_t steps, out, stats;
        std::vector<std::string> events;
        std::vector<std::string> snapshots;
        std::vector<std::string> stat_steps;
    };
    // The final step always gets a snapshot and a statistics row, even when it already had one.
    // For 10 steps there is a second row at 10, and a snapshot at 10 with no saved event. With no
    // steps, step 0 has two rows.
    const Case cases[] = {
        {0, 1, 1, {"started 0", "saved 0", "progress 0 0", "completed 0"}, {"000000"}, {"0", "0"}},
        {10, 4, 5,
         {"started 10", "saved 0", "progress 0 0", "saved 4", "progress 4 40", "saved 8", "progress 8 80", "completed 10"},
         {"000000", "000004", "000008", "000010"},
         {"0", "5", "10", "10"}},
        {3, 1, 1,
         {"started 3", "saved 0", "progress 0 0", "saved 1", "progress 1 33.33333333333333", "saved 2",
          "progress 2 66.66666666666666", "saved 3", "progress 3 100", "completed 3"},
         {"000000", "000001", "000002", "000003"},
         {"0", "1", "2", "3", "3"}},
        {2500, 5000, 1000, {"started 2500", "saved 0", "progress 0 0", "completed 2500"}, {"000000", "002500"},
         {"0", "1000", "2000", "2500"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.steps);
        fs::remove_all(out());
        SpinodalSolver s(1);
        ASSERT_TRUE(s.load_config(config(4, 3, c.steps, {{"output_interval", u(c.out)}, {"stats_interval", u(c.stats)}})));
        ShortestRecorder rec;
        ASSERT_TRUE(s.run_mut(rec));
        EXPECT_EQ(s.current_step(), c.steps);
        // The log event of the start comes first, from the reporter slot only; none here.
        EXPECT_EQ(rec.summary(), c.events);
        std::vector<std::string> snaps;
        for (const auto& n : names_in(out())) {
            // "spinodal_step_" is 14 characters, and the next six are the step.
            if (n.ends_with(".vti")) snaps.push_back(n.substr(14, 6));
        }
        EXPECT_EQ(snaps, c.snapshots);
        const auto rows = lines_of(read_file(out() / "spinodal_statistics.csv"));
        ASSERT_EQ(rows.size(), c.stat_steps.size() + 1);
        EXPECT_EQ(rows[0], "# step,time,alpha_fraction,c_min,c_max,c_avg");
        for (std::size_t k = 0; k < c.stat_steps.size(); ++k) {
            EXPECT_EQ(rows[k + 1].substr(0, rows[k + 1].find(',')), c.stat_steps[k]);
        }
    }
    // The started event carries the grid; output_dir is the directory text as configured.
    SpinodalSolver s;
    // The grid override leaves Lx at 100, so dx is 0.5.
    ASSERT_TRUE(s.load_config(config(200, 3, 0, {{"grid", Obj{{"nx", u(200)}, {"ny", u(3)}}}})));
    ShortestRecorder rec;
    ASSERT_TRUE(s.run_mut(rec));
    const auto& st = std::get<event::SimulationStarted>(rec.events[0]);
    EXPECT_EQ(st.solver, "grand_potential_spinodal");
    EXPECT_EQ(st.grid.nx, 200u);
    EXPECT_EQ(st.grid.dx, 0.5);
    EXPECT_EQ(st.grid.dy, 1.0);
    EXPECT_EQ(st.grid.dz, 1.0);
    EXPECT_EQ(st.dt, 0.01);
    EXPECT_EQ(std::get<event::OutputSaved>(rec.events[1]).output_dir, out().string());
    const auto& pr = std::get<event::Progress>(rec.events[2]);
    const ProgressMetrics m = s.progress_stats();
    EXPECT_EQ(pr.metrics.eta_mean, m.eta_mean);
    EXPECT_GE(pr.metrics.eta_min, 0.498);
    EXPECT_LT(pr.metrics.eta_max, 0.502);
}

TEST_F(Spinodal, AnIntervalOfZeroIsRefusedAtLoadForARunOfSteps) {
    for (const auto& [o, st, key] : {std::tuple<std::uint64_t, std::uint64_t, const char*>{0, 1, "output_interval"},
                                     {1, 0, "stats_interval"}}) {
        SpinodalSolver s;
        // With 5 steps, either interval at 0 is refused when the solver loads.
        auto r = s.load_config(config(3, 3, 5, {{"output_interval", u(o)}, {"stats_interval", u(st)}}));
        ASSERT_FALSE(r) << key;
        EXPECT_NE(r.error().to_string().find(std::string(key) + " must be at least 1, got 0"), std::string::npos)
            << r.error().to_string();
    }
    // With no steps an interval of 0 is never used.
    SpinodalSolver s;
    // With 0 steps no interval is used, so 0 loads and runs.
    ASSERT_TRUE(s.load_config(config(3, 3, 0, {{"output_interval", u(0)}, {"stats_interval", u(0)}})));
    ShortestRecorder rec;
    EXPECT_TRUE(s.run_mut(rec));
}

TEST_F(Spinodal, UnwritableOutputEndsTheRunAfterTheStartEvent) {
    // A file where a directory is needed makes creating the output directory fail.
    std::ofstream(dir_ / "blocker") << "x";
    SpinodalSolver s;
    ASSERT_TRUE(s.load_config(config(3, 3, 2, {{"output_directory", ConfigValue((dir_ / "blocker" / "sub").string())}})));
    ShortestRecorder rec;
    auto r = s.run_mut(rec);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string().rfind("Other error: I/O error: ", 0), 0u) << r.error().to_string();
    EXPECT_EQ(rec.summary(), (std::vector<std::string>{"started 2"}));
    testing::internal::CaptureStderr();
    // The console loop fails the same way; its stderr is captured only to keep it quiet.
    EXPECT_FALSE(s.run());
    testing::internal::GetCapturedStderr();
}

TEST_F(Spinodal, ConsoleRunBannerStatusLinesAndFiles) {
    SpinodalSolver s(2);
    // Lx 100 over 300 points gives dx 0.3333. Status lines come at output steps 0, 2 and 4, and
    // statistics rows at 0, 3 and the final 4.
    ConfigValue cfg = config(300, 2, 4, {{"output_interval", u(2)}, {"stats_interval", u(3)}, {"noise_factor", u(0)}});
    (*cfg.as_object())["grid"] = Obj{{"nx", u(300)}, {"ny", u(2)}, {"Lx", u(100)}};
    ASSERT_TRUE(s.load_config(cfg));
    auto& mu = s.fields_for_testing()->mu.data;
    std::fill(mu.begin(), mu.end(), 0.0);  // the draw may leave -0 in some cells
    testing::internal::CaptureStderr();
    ASSERT_TRUE(s.run());
    const auto lines = lines_of(testing::internal::GetCapturedStderr());
    const std::string o = out().string();
    const std::vector<std::string> want = {
        "========================================",
        "Grand Potential Spinodal Solver",
        "========================================",
        "Grid: 300 x 2 (Lx=100, Ly=2)",
        "dx: 0.3333, dy: 1.0000",
        "Time steps: 4, dt: 0.01",
        "kappa: 1, m: 1.5, eps: 1",
        "mobility: 1, diffusivity: 1",
        "c_alpha: 0.2, c_beta: 0.8",
        "noise_factor: 0",
        "Output: " + o + "/spinodal (VTK every 2, stats every 3)",
        "========================================",
        "",
        "[INFO] Step      0: eta=[0.5000, 0.5000], mu=[0.0000, 0.0000]",
        "[INFO] Step      2: eta=[0.5000, 0.5000], mu=[0.0000, 0.0000]",
        "[INFO] Step      4: eta=[0.5000, 0.5000], mu=[0.0000, 0.0000]",
        "[INFO] Simulation completed successfully!",
    };
    EXPECT_EQ(lines, want);
    EXPECT_EQ(s.current_step(), 4u);
    EXPECT_EQ(names_in(out()), (std::vector<std::string>{"spinodal_statistics.csv", "spinodal_step_000000.vti",
                                                         "spinodal_step_000002.vti", "spinodal_step_000004.vti"}));
    EXPECT_EQ(lines_of(read_file(out() / "spinodal_statistics.csv")).size(), 1u + 3u);  // steps 0, 3, 4
}

TEST_F(Spinodal, AnEmptyDirectoryTextMeansTheCurrentDirectory) {
    const fs::path before = fs::current_path();
    // The working directory is restored before any assertion, so a failure cannot leave it
    // changed.
    fs::current_path(dir_);
    SpinodalSolver s;
    const bool loaded = static_cast<bool>(s.load_config(config(2, 2, 1, {{"output_directory", ConfigValue("")}})));
    const bool written = loaded && s.write_vtk_snapshot(0) && s.write_statistics(0);
    fs::current_path(before);
    ASSERT_TRUE(written);
    EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"spinodal_statistics.csv", "spinodal_step_000000.vti"}));
}
