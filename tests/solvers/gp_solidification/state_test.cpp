// The solidification solver's state: the initial nucleus and chemical potential, the anisotropy, the
// time step and the statistics.
#include <gtest/gtest.h>


#include <algorithm>
#include <cmath>
#include <limits>

#include "core/parallel.hpp"
#include "solvers/grand_potential/solidification/solidification.hpp"
#include "tests/support/solver_test_support.hpp"

using namespace tessalume;
using namespace tessalume::solver_test;
using namespace tessalume::gp_solidification;

namespace {

using Obj = ConfigValue::Object;

ConfigValue config(std::uint64_t nx, std::uint64_t ny, double Lx, double Ly,
                   std::initializer_list<std::pair<const char*, ConfigValue>> extra = {}) {
    return merged({{"grid", Obj{{"nx", u(nx)}, {"ny", u(ny)}, {"Lx", d(Lx)}, {"Ly", d(Ly)}}},
                   {"time", Obj{{"dt", d(0.01)}, {"num_steps", u(3)}}}},
                  extra);
}

SolidificationSolver loaded(const ConfigValue& cfg) {
    SolidificationSolver solver;
    auto r = solver.load_config(cfg);
    EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
    return solver;
}

void fill(std::optional<core::Field3D>& f, double v) { std::fill(f->data.begin(), f->data.end(), v); }

}  // namespace

TEST(SolidificationInitial, SquareNucleusOfTheDefaults) {
    SolidificationSolver solver = loaded(config(40, 30, 40.0, 30.0, {{"mu_eq", d(0.25)}, {"mu_initial", d(-0.5)}}));
    const auto& S = solver.eta_solid()->data;
    const auto& L = solver.eta_liquid()->data;
    const auto& mu = solver.mu()->data;
    const double near = (1.0 + std::cos(3.141592653589793 / 4)) / 2, far = (1.0 + std::cos(3 * 3.141592653589793 / 4)) / 2;
    int centre = 0, ring1 = 0, ring2 = 0;
    for (std::size_t j = 0; j < 30; ++j) {
        for (std::size_t i = 0; i < 40; ++i) {
            const std::size_t q = i + 40 * j;
            const long r = std::max(std::labs(long(i) - 20), std::labs(long(j) - 15));
            EXPECT_DOUBLE_EQ(L[q], 1.0 - S[q]);
            EXPECT_DOUBLE_EQ(mu[q], L[q] * -0.5 + S[q] * 0.25);
            if (r == 0) centre += S[q] == 1.0;
            else if (r == 1) ring1 += std::fabs(S[q] - near) < 1e-12;
            else if (r == 2) ring2 += std::fabs(S[q] - far) < 1e-12;
            else EXPECT_EQ(S[q], 0.0);
        }
    }
    EXPECT_EQ(centre, 1);
    EXPECT_EQ(ring1, 8);
    EXPECT_EQ(ring2, 16);
    // Derived members: zeros everywhere, the gradient operator, the counter.
    for (const auto* f : {&*solver.concentration(), &*solver.kappa_eff(), &*solver.mobility_eff(),
                          &solver.scratch()->rate_mu, &solver.scratch()->grad_x}) {
        EXPECT_EQ(std::count(f->data.begin(), f->data.end(), 0.0), 1200);
        EXPECT_EQ(f->nx, 40u);
        EXPECT_EQ(f->ny, 30u);
        EXPECT_EQ(f->nz, 1u);
    }
    EXPECT_EQ(solver.gradient()->cx, 0.5);
    EXPECT_EQ(solver.current_step(), 0u);
}

TEST(SolidificationInitial, DiskBandEndsAndSpacing) {
    // dx = dy = 0.5, R = 1, w = 0.5, centre on the point (4, 4).
    SolidificationSolver solver = loaded(config(8, 8, 4.0, 4.0, {{"nucleus_shape", s("Disk")}, {"boundary", s("ZeroFlux")},
                                                               {"nucleus_radius", d(1.0)}, {"nucleus_interface_width", d(0.5)}}));
    const auto& S = solver.eta_solid()->data;
    EXPECT_EQ(S[4 + 8 * 4], 1.0);
    EXPECT_EQ(S[5 + 8 * 4], 1.0);            // d = 0.5 = R - w: band formula gives exactly 1
    EXPECT_NEAR(S[7 + 8 * 4], 0.0, 1e-16);   // d = 1.5 = R + w
    EXPECT_EQ(S[0], 0.0);
    EXPECT_EQ(solver.gradient()->cx, 1.0);
    EXPECT_EQ(solver.gradient()->cy, 1.0);
    EXPECT_EQ(solver.gradient()->cz, 0.5);
}

TEST(SolidificationInitial, InitialChemicalPotential) {
    SolidificationParams p;
    p.c_initial = 0.2;
    p.kT = 0.8;
    p.mu_eq = 0.1;
    p.mu_initial = 5.0;
    EXPECT_NEAR(initial_mu(p), 0.1 - 0.8 * std::log(0.3) + 0.8 * std::log(0.2), 1e-15);
    EXPECT_NEAR(initial_mu(p), -0.22437, 1e-5);
    p.energy_model = EnergyModel::Parabolic;
    p.Va = 2;
    p.epsilon = 3;
    EXPECT_NEAR(initial_mu(p), -0.6, 1e-15);
    p.c_initial.reset();
    EXPECT_EQ(initial_mu(p), 5.0);
}

TEST(SolidificationLoad, FailedReloadKeepsStateAndSuccessfulReloadRestarts) {
    SolidificationSolver solver = loaded(config(20, 20, 20.0, 20.0));
    ASSERT_TRUE(solver.step(BoundaryKind::Periodic));
    const std::vector<double> S = solver.eta_solid()->data;
    EXPECT_FALSE(solver.load_config(config(0, 20, 20.0, 20.0)));
    EXPECT_EQ(solver.eta_solid()->data, S);
    EXPECT_EQ(solver.params()->grid.nx, 20u);
    ASSERT_TRUE(solver.load_config(config(20, 20, 20.0, 20.0)));
    EXPECT_EQ(solver.eta_solid()->data, loaded(config(20, 20, 20.0, 20.0)).eta_solid()->data);
}

TEST(SolidificationAnisotropy, CoefficientsFollowTheNormal) {
    struct Case {
        const char* name;
        const char* kind;
        const char* boundary;
        std::function<double(std::size_t, std::size_t)> eta;
        std::size_t i, j;
        double kappa_factor, mobility_factor;
    };
    const double sp = 0.25, mp = 0.1;
    const Case cases[] = {
        {"uniform", "Cubic", "Periodic", [](std::size_t, std::size_t) { return 0.7; }, 3, 3, 1.0, 1.0},
        {"normal along x", "Cubic", "ZeroFlux", [](std::size_t i, std::size_t) { return 0.1 * double(i); }, 3, 3, 1 + sp, 1 - mp},
        {"diagonal", "Cubic", "ZeroFlux", [](std::size_t i, std::size_t j) { return 0.1 * double(i + j); }, 3, 3, 1 - sp, 1 + mp},
        {"none", "None", "ZeroFlux", [](std::size_t i, std::size_t j) { return 0.1 * double(i + j); }, 3, 3, 1.0, 1.0},
        // Zero flux: no x derivative on the first column, the y one remains.
        {"zero-flux edge", "Cubic", "ZeroFlux", [](std::size_t i, std::size_t j) { return 0.1 * double(i + j); }, 0, 3, 1 + sp, 1 - mp},
        // Periodic: the first column's left neighbour is the last column (a jump of 0.7 there).
        {"periodic wrap", "Cubic", "Periodic", [](std::size_t i, std::size_t) { return 0.1 * double(i); }, 0, 3, 1 + sp, 1 - mp},
        {"tiny gradient", "Cubic", "ZeroFlux", [](std::size_t i, std::size_t j) { return 1e-12 * double(i + j); }, 3, 3, 1.0, 1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SolidificationSolver solver = loaded(config(8, 8, 8.0, 8.0, {{"anisotropy_kind", s(c.kind)}, {"boundary", s(c.boundary)},
                                                                  {"sigma_param", d(sp)}, {"mu_param", d(mp)},
                                                                  {"nucleus_radius", d(1.0)}, {"nucleus_interface_width", d(0.5)}}));
        for (std::size_t j = 0; j < 8; ++j)
            for (std::size_t i = 0; i < 8; ++i) solver.eta_solid_for_testing()->data[i + 8 * j] = c.eta(i, j);
        ASSERT_TRUE(solver.update_anisotropy());
        const std::size_t q = c.i + 8 * c.j;
        EXPECT_NEAR(solver.kappa_eff()->data[q], 0.4242 * c.kappa_factor, 1e-14);
        EXPECT_NEAR(solver.mobility_eff()->data[q], 2.0 * c.mobility_factor, 1e-14);
        EXPECT_EQ(solver.scratch()->grad_z.data[q], 0.0);
    }
    // The stored gradient: zero-flux edges, periodic wrap.
    SolidificationSolver solver = loaded(config(8, 8, 8.0, 8.0, {{"nucleus_radius", d(1.0)}, {"nucleus_interface_width", d(0.5)}}));
    for (std::size_t j = 0; j < 8; ++j)
        for (std::size_t i = 0; i < 8; ++i) solver.eta_solid_for_testing()->data[i + 8 * j] = 0.1 * double(i);
    ASSERT_TRUE(solver.update_anisotropy());
    EXPECT_NEAR(solver.scratch()->grad_x.data[0], (0.1 - 0.7) * 0.5, 1e-15);
    EXPECT_NEAR(solver.scratch()->grad_x.data[3], 0.1, 1e-15);
    EXPECT_EQ(solver.scratch()->grad_y.data[3], 0.0);
}

TEST(SolidificationStep, PointRulesOfTheModel) {
    // Pure liquid at mu = 0 (Parabolic) is a fixed point with concentration c0; a point where both
    // order parameters vanish has no mu rate and the mean of the phase concentrations.
    SolidificationSolver solver = loaded(config(6, 6, 6.0, 6.0, {{"energy_model", s("Parabolic")}, {"boundary", s("ZeroFlux")},
                                                               {"nucleus_radius", d(1.0)}, {"nucleus_interface_width", d(0.5)}}));
    fill(solver.eta_liquid_for_testing(), 1.0);
    fill(solver.eta_solid_for_testing(), 0.0);
    fill(solver.mu_for_testing(), 0.0);
    solver.eta_liquid_for_testing()->data[7] = 0.0;
    ASSERT_TRUE(solver.update_concentration());
    EXPECT_DOUBLE_EQ(solver.concentration()->data[7], (0.3 + 0.05) / 2);
    ASSERT_TRUE(solver.step(BoundaryKind::ZeroFlux));
    EXPECT_EQ(solver.scratch()->rate_mu.data[7], 0.0);
    EXPECT_EQ(solver.scratch()->driving_a.data[7], 0.0);
    EXPECT_EQ(solver.mu()->data[7], 0.0);
    EXPECT_GT(solver.eta_liquid()->data[7], 0.0);  // filled in from its neighbours
    EXPECT_EQ(solver.eta_liquid()->data[35], 1.0);
    EXPECT_EQ(solver.eta_solid()->data[35], 0.0);
    EXPECT_EQ(solver.concentration()->data[35], 0.3);

    // A rate past the bounds is cut to 1 or 0; mu is not bounded.
    fill(solver.eta_liquid_for_testing(), 1.0);
    fill(solver.eta_solid_for_testing(), 0.0);
    solver.eta_solid_for_testing()->data[14] = 1.0;  // a lone solid point pulls its liquid neighbours down
    fill(solver.mu_for_testing(), 50.0);
    for (int k = 0; k < 3; ++k) ASSERT_TRUE(solver.step(BoundaryKind::ZeroFlux));
    for (std::size_t q = 0; q < 36; ++q) {
        EXPECT_GE(solver.eta_liquid()->data[q], 0.0);
        EXPECT_LE(solver.eta_liquid()->data[q], 1.0);
        EXPECT_GE(solver.eta_solid()->data[q], 0.0);
        EXPECT_LE(solver.eta_solid()->data[q], 1.0);
    }

    // 1 x 1 grid: no Laplacian, no flux, under both boundary kinds.
    for (const char* b : {"Periodic", "ZeroFlux"}) {
        SolidificationSolver one = loaded(config(1, 1, 4.0, 4.0, {{"boundary", s("ZeroFlux")}, {"nucleus_radius", d(2.0)},
                                                                 {"nucleus_interface_width", d(0.5)}}));
        one.eta_solid_for_testing()->data[0] = 0.4;
        one.eta_liquid_for_testing()->data[0] = 0.6;
        ASSERT_TRUE(one.step(b == std::string("Periodic") ? BoundaryKind::Periodic : BoundaryKind::ZeroFlux));
        EXPECT_EQ(one.scratch()->lap_b.data[0], 0.0);
        EXPECT_EQ(one.scratch()->lap_a.data[0], 0.0);
    }

    // IdealSolution far below mu_eq: concentrations floor at 1e-300 and stay positive.
    SolidificationSolver ideal = loaded(config(6, 6, 6.0, 6.0, {{"boundary", s("ZeroFlux")}, {"nucleus_radius", d(1.0)},
                                                               {"nucleus_interface_width", d(0.5)}}));
    fill(ideal.mu_for_testing(), -1e4);
    ASSERT_TRUE(ideal.update_concentration());
    for (double c : ideal.concentration()->data) EXPECT_DOUBLE_EQ(c, 1e-300);
    ASSERT_TRUE(ideal.step(BoundaryKind::ZeroFlux));
    for (double v : ideal.mu()->data) EXPECT_TRUE(std::isfinite(v));
}

TEST(SolidificationStep, SusceptibilityOnlyScalesTheMuRate) {
    // Parabolic: chi given as 1/(Va eps) changes nothing; chi doubled halves the rate of mu.
    auto run_with = [](std::optional<double> chi) {
        auto extra = std::initializer_list<std::pair<const char*, ConfigValue>>{
            {"energy_model", s("Parabolic")}, {"Va", d(2.0)}, {"mu_initial", d(0.05)}};
        ConfigValue cfg = config(16, 16, 16.0, 16.0, extra);
        if (chi) (*cfg.as_object())["chi"] = d(*chi);
        SolidificationSolver solver = loaded(cfg);
        EXPECT_TRUE(solver.step(BoundaryKind::Periodic));
        return solver.scratch()->rate_mu.data;
    };
    const auto base = run_with(std::nullopt);
    EXPECT_EQ(run_with(0.5), base);
    const auto half = run_with(1.0);
    double biggest = 0;
    for (std::size_t q = 0; q < base.size(); ++q) {
        EXPECT_DOUBLE_EQ(half[q], base[q] * 0.5);
        biggest = std::max(biggest, std::fabs(base[q]));
    }
    EXPECT_GT(biggest, 0.0);
}

TEST(SolidificationStep, SameResultForAnyThreadCount) {
    // Above the size where the passes go to the worker pool.
    const ConfigValue cfg = config(272, 256, 136.0, 128.0, {{"nucleus_radius", d(6.0)}, {"mu_initial", d(-0.05)},
                                                        {"boundary", s("ZeroFlux")}});
    auto run = [&](int threads) {
        tessalume::core::ScopedWorkerCount workers(static_cast<std::size_t>(threads));
        SolidificationSolver solver = loaded(cfg);
        EXPECT_GE(solver.eta_solid()->data.size(), core::kParallelWorkThreshold);
        for (int k = 0; k < 3; ++k) EXPECT_TRUE(solver.step(BoundaryKind::ZeroFlux));
        return std::vector<std::vector<double>>{solver.eta_solid()->data, solver.eta_liquid()->data, solver.mu()->data,
                                                solver.concentration()->data, solver.kappa_eff()->data};
    };
    const auto one = run(1);
    EXPECT_EQ(run(4), one);
    EXPECT_EQ(run(3), one);
}

TEST(SolidificationStep, KeptPhaseConcentrationsAreThoseOfMuToRounding) {
    // The step keeps c_L and c_S of the new mu for the next step, scaled from the old ones rather than
    // evaluated from mu; a step that evaluates them afresh (after mu was handed out for writing) gives
    // the same state to rounding, and so does the concentration evaluated from the kept mu.
    const ConfigValue cfg = config(40, 30, 40.0, 30.0, {{"nucleus_radius", d(5.0)}, {"mu_initial", d(-0.3)}});
    auto fields = [](const SolidificationSolver& s) {
        return std::vector<std::vector<double>>{s.eta_solid()->data,          s.eta_liquid()->data,
                                                s.mu()->data,                  s.concentration()->data,
                                                s.scratch()->omega_a.data, s.scratch()->rate_mu.data};
    };
    // Largest difference of a and b relative to the largest magnitude of a.
    auto gap = [](const std::vector<double>& a, const std::vector<double>& b) {
        double scale = 0.0, diff = 0.0;
        for (std::size_t i = 0; i < a.size(); ++i) {
            scale = std::max(scale, std::abs(a[i]));
            diff = std::max(diff, std::abs(a[i] - b[i]));
        }
        return scale > 0.0 ? diff / scale : diff;
    };
    SolidificationSolver kept = loaded(cfg), fresh = loaded(cfg);
    for (int k = 0; k < 3; ++k) ASSERT_TRUE(kept.step(BoundaryKind::Periodic));
    for (int k = 0; k < 3; ++k) {
        (void)fresh.mu_for_testing();
        ASSERT_TRUE(fresh.step(BoundaryKind::Periodic));
    }
    const auto a = fields(kept), b = fields(fresh);
    for (std::size_t f = 0; f < a.size(); ++f) EXPECT_LT(gap(a[f], b[f]), 1e-13) << "field " << f;
    for (int k = 0; k < 200; ++k) ASSERT_TRUE(kept.step(BoundaryKind::Periodic));
    const std::vector<double> c = kept.concentration()->data;
    ASSERT_TRUE(kept.update_concentration());
    for (std::size_t i = 0; i < c.size(); ++i) {
        EXPECT_LE(std::abs(kept.concentration()->data[i] - c[i]), 64 * std::numeric_limits<double>::epsilon() * c[i])
            << "point " << i;
    }
}

TEST(SolidificationStep, AnisotropyOfTheStepIsThatOfTheStateItStartsFrom) {
    // The step evaluates the anisotropy inside its first pass: the coefficients and gradient it leaves
    // are those of a separate update on the state it started from.
    const ConfigValue cfg = config(36, 28, 36.0, 28.0, {{"nucleus_radius", d(5.0)}, {"nucleus_shape", s("Disk")}});
    SolidificationSolver stepped = loaded(cfg), updated = loaded(cfg);
    for (int k = 0; k < 2; ++k) ASSERT_TRUE(stepped.step(BoundaryKind::Periodic));
    updated.eta_solid_for_testing()->data = stepped.eta_solid()->data;
    ASSERT_TRUE(stepped.step(BoundaryKind::Periodic));
    ASSERT_TRUE(updated.update_anisotropy());
    EXPECT_EQ(stepped.kappa_eff()->data, updated.kappa_eff()->data);
    EXPECT_EQ(stepped.mobility_eff()->data, updated.mobility_eff()->data);
    EXPECT_EQ(stepped.scratch()->grad_x.data, updated.scratch()->grad_x.data);
    EXPECT_EQ(stepped.scratch()->grad_y.data, updated.scratch()->grad_y.data);
}

TEST(SolidificationStep, NucleusGrowsInUndercooledLiquid) {
    // A supersaturated liquid (mu above mu_eq) grows the solid; at equilibrium mu it does not grow fast.
    auto solid_after = [](double mu_initial) {
        SolidificationSolver solver = loaded(config(40, 40, 40.0, 40.0, {{"nucleus_radius", d(5.0)},
                                                                       {"mu_initial", d(mu_initial)}}));
        const double before = solver.compute_statistics().solid_fraction;
        for (int k = 0; k < 200; ++k) EXPECT_TRUE(solver.step(BoundaryKind::Periodic));
        EXPECT_TRUE(solver.update_concentration());
        return solver.compute_statistics().solid_fraction - before;
    };
    EXPECT_GT(solid_after(-0.3), solid_after(0.0));
}

TEST(SolidificationStep, GrowthMovesSoluteAndKeepsItsMeanUnderBothModels) {
    // A nucleus in a supersaturated liquid grows: solute moves between the phases through the jump of
    // concentration at the interface, and on the periodic grid its mean stays to rounding, for either
    // energy model and however fast the front: mu takes the phase change of the step itself. (The rate
    // of h times dt, with the cut of the order parameters to [0, 1], moves it by 1e-5 to 4e-4 here, and
    // by 3 % over a long run of a fast front; a jump of the wrong sign moves it by a quarter.)
    auto mean = [](const std::vector<double>& v) {
        double sum = 0.0;
        for (double x : v) sum += x;
        return sum / double(v.size());
    };
    struct Case {
        const char* model;
        double mobility, dt;
        int steps;
    } cases[] = {{"Parabolic", 2.0, 0.05, 400},
                 {"IdealSolution", 2.0, 0.05, 400},
                 {"Parabolic", 60.0, 0.005, 1000},
                 {"IdealSolution", 60.0, 0.005, 1000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.model << ", mobility " << c.mobility);
        ConfigValue cfg = config(40, 40, 40.0, 40.0, {{"energy_model", s(c.model)}, {"nucleus_radius", d(5.0)},
                                                      {"mu_initial", d(-1.0)}, {"mobility", d(c.mobility)}});
        // The load is told of one step: the steps below test what the step keeps, not where a front
        // stepped this coarsely over the whole run lies.
        (*cfg.as_object())["time"] = Obj{{"dt", d(c.dt)}, {"num_steps", u(1)}};
        SolidificationSolver solver = loaded(cfg);
        ASSERT_TRUE(solver.update_concentration());
        const double c_start = mean(solver.concentration()->data);
        const double solid_start = solver.compute_statistics().solid_fraction;
        for (int k = 0; k < c.steps; ++k) ASSERT_TRUE(solver.step(BoundaryKind::Periodic));
        EXPECT_GT(solver.compute_statistics().solid_fraction - solid_start, 0.05);  // the phases did change
        EXPECT_NEAR(mean(solver.concentration()->data) / c_start, 1.0, 1e-13);
        EXPECT_TRUE(solver.check_state(c.steps));
    }
}

TEST(SolidificationStep, ANanInAnOrderParameterIsReportedAfterTheStep) {
    // The cut of the order parameters to [0, 1] lets a NaN through, so the check names the field.
    SolidificationSolver solver = loaded(config(12, 12, 12.0, 12.0, {{"nucleus_radius", d(1.0)}, {"nucleus_interface_width", d(0.5)}}));
    solver.eta_liquid_for_testing()->data[27] = std::nan("");  // a liquid point away from the nucleus
    ASSERT_TRUE(solver.step(BoundaryKind::Periodic));
    const auto checked = solver.check_state(1);
    ASSERT_FALSE(checked);
    EXPECT_NE(checked.error().to_string().find("eta_liquid is not finite"), std::string::npos)
        << checked.error().to_string();
}

TEST(SolidificationStatistics, FractionsInterfaceAndDrivingForce) {
    SolidificationSolver solver = loaded(config(4, 4, 4.0, 4.0, {{"boundary", s("ZeroFlux")}, {"nucleus_radius", d(1.0)},
                                                               {"nucleus_interface_width", d(0.5)}, {"Va", d(2.0)},
                                                               {"epsilon", d(0.5)}}));
    // Uniform state: no interface, driving columns 0.
    fill(solver.eta_solid_for_testing(), 0.25);
    fill(solver.eta_liquid_for_testing(), 0.75);
    fill(solver.mu_for_testing(), 0.1);
    ASSERT_TRUE(solver.update_anisotropy());
    SolidificationStats st = solver.compute_statistics();
    EXPECT_EQ(st.interface_area_count, 0u);
    EXPECT_EQ(st.interface_avg_driving, 0.0);
    EXPECT_EQ(st.interface_driving_min, 0.0);
    EXPECT_EQ(st.interface_driving_max, 0.0);
    EXPECT_DOUBLE_EQ(st.solid_fraction, 0.0625 / 0.625);
    EXPECT_DOUBLE_EQ(st.solid_fraction + st.liquid_fraction, 1.0);
    EXPECT_DOUBLE_EQ(st.avg_mu, 0.1);

    // A point with both fields 0 counts as liquid; a negative concentration is counted.
    solver.eta_solid_for_testing()->data[5] = 0.0;
    solver.eta_liquid_for_testing()->data[5] = 0.0;
    solver.concentration_for_testing()->data[6] = -0.5;
    solver.concentration_for_testing()->data[7] = -0.0;
    st = solver.compute_statistics();
    EXPECT_DOUBLE_EQ(st.solid_fraction + st.liquid_fraction, 1.0);
    EXPECT_EQ(st.negative_concentration_count, 1u);
    EXPECT_EQ(st.c_min_observed, -0.5);
    EXPECT_DOUBLE_EQ(st.nucleus_eq_radius, std::sqrt(15 * 0.1 / 3.141592653589793));

    // A step in eta_solid along x: interface points use the Parabolic driving force even under
    // IdealSolution: d = mu (c1 - c0) / Va.
    for (std::size_t q = 0; q < 16; ++q) solver.eta_solid_for_testing()->data[q] = (q % 4) >= 2 ? 1.0 : 0.0;
    ASSERT_TRUE(solver.update_anisotropy());
    st = solver.compute_statistics();
    EXPECT_EQ(st.interface_area_count, 8u);  // columns 1 and 2; the zero-flux edges have no x derivative
    EXPECT_DOUBLE_EQ(st.interface_avg_driving, 0.1 * (0.05 - 0.3) / 2.0);
    EXPECT_DOUBLE_EQ(st.interface_driving_min, st.interface_driving_max);
}

