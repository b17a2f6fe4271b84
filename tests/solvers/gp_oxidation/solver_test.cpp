// The oxidation solver: configuration on both roads, the initial state, the kernels of a step and
// the boundary step, the writers and the console run loop.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "core/number_text.hpp"
#include "core/panic.hpp"
#include "solvers/grand_potential/oxidation/oxidation_solver.hpp"
#include "tests/support/oxide_test_support.hpp"

namespace tessalume::gp_oxidation {
namespace {

using namespace gp_oxide_test;

ConfigValue inline_grid(std::uint64_t nx, std::uint64_t ny, double Lx, double Ly) {
    return object({{"nx", count(nx)}, {"ny", count(ny)}, {"Lx", num(Lx)}, {"Ly", num(Ly)}});
}
ConfigValue inline_time(double dt, std::uint64_t steps) { return object({{"dt", num(dt)}, {"num_steps", count(steps)}}); }

struct CountingReporter : ProgressReporter {
    mutable int events = 0;
    void emit(const ProgressEvent&) const override { ++events; }
};

class OxidationSolverTest : public gp_oxide_test::SolverFileTest {
protected:
    OxidationSolverTest() : SolverFileTest("gp_oxidation_") {}
};

constexpr const char* kSmall = "[grid]\nnx = 4\nny = 3\nLx = 4.0\nLy = 3.0\n[time]\ndt = 0.01\nnum_steps = 10\n";

// ---------------------------------------------------------------------------------------------------------
// Configuration

TEST_F(OxidationSolverTest, InlineRoadBuildsTheUniformAlloyWithItsSurfaceColumn) {
    OxidationSolver s;
    ASSERT_EQ(error_text(s.load_config(object({{"grid", inline_grid(4, 3, 4.0, 3.0)}, {"time", inline_time(0.01, 10)}}))),
              "success");
    const OxidationState& st = *s.state();
    EXPECT_EQ(st.xi.nz, 1u);
    EXPECT_EQ(st.xi.dx, 1.0);
    EXPECT_EQ(st.xi.dz, 1.0);
    for (std::size_t c = 0; c < 12; ++c) {
        EXPECT_EQ(st.xi.data[c], 0.0);
        EXPECT_EQ(st.phi.data[c], 0.0);
        EXPECT_EQ(st.cA_gamma.data[c], 0.1);
        EXPECT_EQ(st.mu_A.data[c], 0.1);
        const double o = c % 4 == 0 ? 0.005 : 1e-6;
        EXPECT_EQ(st.cO_gamma.data[c], o);
        EXPECT_EQ(st.mu_O.data[c], o);
    }
    EXPECT_EQ(st.work.dxi_dt.len(), 12u);
    EXPECT_EQ(s.current_step(), 0u);
    EXPECT_EQ(st.params.output.directory, ".cases/grand_potential_oxidation/output");
}

TEST_F(OxidationSolverTest, InlineRoadMessagesAndIgnoredKeys) {
    const ConfigValue grid = inline_grid(4, 3, 4.0, 3.0);
    const ConfigValue time = inline_time(0.01, 10);
    const struct {
        ConfigValue config;
        const char* message;
    } cases[] = {
        {ConfigValue(), "Missing 'grid' configuration"},
        {object({}), "Missing 'grid' configuration"},
        {object({{"grid", grid}}), "Missing 'time' configuration"},
        {object({{"grid", object({})}}), "Missing 'time' configuration"},
        {object({{"grid", object({})}, {"time", time}}), "Missing 'grid.nx'"},
        {object({{"grid", num(1.0)}, {"time", time}}), "Missing 'grid.nx'"},
        {object({{"grid", object({{"nx", num(64.0)}, {"ny", count(3)}, {"Lx", num(4)}, {"Ly", num(3)}})}, {"time", time}}),
         "'grid.nx' is the number 64.0, not an integer of at least 1"},
        {object({{"grid", object({{"nx", count(4)}, {"Lx", num(4)}, {"Ly", num(3)}})}, {"time", time}}), "Missing 'grid.ny'"},
        {object({{"grid", object({{"nx", count(4)}, {"ny", count(3)}, {"Lx", ConfigValue("4")}, {"Ly", num(3)}})},
                 {"time", time}}),
         "'grid.Lx' is a string, not a number"},
        {object({{"grid", grid}, {"time", object({{"num_steps", count(1)}})}}), "Missing 'time.dt'"},
        {object({{"grid", grid}, {"time", object({{"dt", num(0.1)}, {"num_steps", ConfigValue::integer(-5)}})}}),
         "'time.num_steps' is the integer -5, not an integer of at least 0"},
        {object({{"grid", grid}, {"time", time}, {"w", num(0.0)}}), "w must be positive, got 0"},
    };
    for (const auto& c : cases) {
        OxidationSolver s;
        EXPECT_EQ(error_text(s.load_config(c.config)), std::string("Other error: Configuration error: ") + c.message);
        EXPECT_EQ(s.state(), nullptr);
    }

    OxidationSolver s;
    ASSERT_TRUE(s.load_config(object({{"grid", object({{"nx", count(4)}, {"ny", count(3)}, {"Lx", ConfigValue::integer(64)},
                                                       {"Ly", num(3)}, {"nz", num(2.0)}})},
                                      {"time", time},
                                      {"w", ConfigValue("2")},
                                      {"config_file", num(3.0)},
                                      {"output_interval", count(7)}})));
    EXPECT_EQ(s.state()->params.grid.Lx, 64.0);
    EXPECT_EQ(s.state()->params.grid.nz, 1u);
    EXPECT_EQ(s.state()->params.w, 1.0);
    EXPECT_EQ(s.state()->params.output.interval, 7u);
}

TEST_F(OxidationSolverTest, FileRoadFailuresKeepTheEarlierState) {
    OxidationSolver s;
    ASSERT_EQ(error_text(load_file(s, kSmall)), "success");
    const std::vector<double> mu_O = s.state()->mu_O.data;

    EXPECT_EQ(error_text(load_file(s, std::string("w = 0.0\n") + kSmall)),
              "Other error: Configuration error: Failed to load config file: " + (dir_ / "solver.toml").string() +
                  ": w must be positive, got 0");
    const ConfigValue missing = object({{"config_file", ConfigValue((dir_ / "absent.toml").string())},
                                        {"grid", inline_grid(4, 3, 4.0, 3.0)}});
    EXPECT_EQ(error_text(s.load_config(missing)),
              "Other error: Configuration error: Failed to load config file: " + (dir_ / "absent.toml").string() +
                  ": No such file or directory");
    EXPECT_EQ(s.state()->mu_O.data, mu_O);
    EXPECT_EQ(s.state()->params.w, 1.0);
}

// ---------------------------------------------------------------------------------------------------------
// Initial state

TEST_F(OxidationSolverTest, NucleiCombineByMaximumAndDepleteA) {
    OxidationSolver s;
    ASSERT_TRUE(load_file(s, std::string("Vm = 1.0\n[initial]\nnuclei = [{ center_x = 10.0, center_y = 10.0, radius = 4.0 },"
                                         "{ center_x = 14.0, center_y = 10.0, radius = 4.0 },"
                                         "{ center_x = 3.0, center_y = 3.0, radius = 2.0, phase = \"BO\" }]\n") +
                                 "[grid]\nnx = 24\nny = 20\nLx = 24.0\nLy = 20.0\n[time]\ndt = 0.01\nnum_steps = 1\n"));
    const OxidationState& st = *s.state();
    auto at = [&](const core::Field3D& f, std::size_t i, std::size_t j) { return f.data[i + 24 * j]; };
    // At distance R from a centre the profile is 0.5; the overlap takes the larger profile, never the sum.
    EXPECT_EQ(at(st.xi, 6, 10), 0.5);
    const double one = 0.5 * (1.0 + std::tanh((4.0 - 2.0) / 2.0));
    EXPECT_EQ(at(st.xi, 12, 10), one);
    EXPECT_EQ(at(st.phi, 1, 3), 0.5);
    EXPECT_LT(at(st.phi, 12, 10), 1e-3);
    // Inside the oxide A is depleted, far from it cA stays at its initial value.
    const double h = gp_oxide::interpolation(at(st.xi, 10, 10));
    EXPECT_EQ(at(st.cA_gamma, 10, 10), ((1.0 - h) - gp_oxide::interpolation(at(st.phi, 10, 10))) * 0.1);
    EXPECT_LT(at(st.cA_gamma, 10, 10), 0.01);
    EXPECT_EQ(at(st.cA_gamma, 22, 18), 0.1);
}

TEST_F(OxidationSolverTest, GasZoneColumns) {
    const struct {
        const char* width;
        std::size_t columns;
    } cases[] = {{"0.0", 0}, {"-1.0", 0}, {"0.25", 1}, {"1.0", 2}, {"100.0", 4}};
    for (const auto& c : cases) {
        OxidationSolver s;
        ASSERT_TRUE(load_file(s, std::string("[initial]\ngas_zone_width = ") + c.width +
                                     "\ncO_surface = 0.02\n[grid]\nnx = 4\nny = 2\nLx = 2.0\nLy = 2.0\n[time]\ndt = 0.1\nnum_steps = 1\n"));
        const OxidationState& st = *s.state();
        for (std::size_t i = 0; i < 4; ++i) {
            const bool gas = i < c.columns;
            EXPECT_EQ(st.cA_gamma.data[i + 4], gas ? 0.0 : 0.1) << c.width << " " << i;
            EXPECT_EQ(st.cO_gamma.data[i + 4], gas || i == 0 ? 0.02 : 1e-6) << c.width << " " << i;
        }
    }
}

TEST_F(OxidationSolverTest, RandomNucleiFollowTheSeedAndThreeDimensionalDistances) {
    const std::string grid = "[grid]\nnx = 16\nny = 8\nnz = 2\nLx = 16.0\nLy = 8.0\nLz = 1.0\n[time]\ndt = 0.01\nnum_steps = 1\n";
    auto load = [&](const char* seed) {
        OxidationSolver s;
        EXPECT_TRUE(load_file(s, std::string("Vm = 1.0\n[initial]\nrandom_nuclei_count = 4\nrandom_nuclei_radius = 2.0\nrandom_zone_width = 8.0\nseed = ") +
                                     seed + "\n" + grid));
        return std::make_pair(s.state()->xi.data, s.state()->phi.data);
    };
    EXPECT_EQ(load("7"), load("7"));
    EXPECT_NE(load("7"), load("8"));

    // The same draws by hand: x, y, z, phase.
    core::SeededRng rng = core::SeededRng::from_seed_u64(7);
    core::Field3D xi = core::Field3D::zeros(16, 8, 2, 1.0, 1.0, 0.5);
    core::Field3D phi = xi;
    const double delta = 1.0;
    for (int q = 0; q < 4; ++q) {
        const double cx = rng.next_f64() * 8.0, cy = rng.next_f64() * 8.0, cz = rng.next_f64() * 1.0;
        gp_oxide::paint_tanh_nucleus(rng.next_u64() < (std::uint64_t{1} << 63) ? xi : phi, cx, cy, cz, 2.0, delta);
    }
    EXPECT_EQ(load("7"), std::make_pair(xi.data, phi.data));

    OxidationSolver bad;
    EXPECT_FALSE(load_file(bad, std::string("[initial]\nrandom_nuclei_count = 1\nrandom_zone_width = 0.0\n") + grid));
    EXPECT_EQ(bad.state(), nullptr);
}

// ---------------------------------------------------------------------------------------------------------
// Kernels

TEST_F(OxidationSolverTest, LaplacianIsZeroFluxInXAndPeriodicInY) {
    core::Field3D f = core::Field3D::zeros(3, 3, 1, 0.5, 1.0, 1.0);
    for (std::size_t c = 0; c < 9; ++c) f.data[c] = static_cast<double>(c * c);
    std::vector<double> out(9, -1.0);
    OxidationSolver::laplacian(f, out);
    auto v = [&](std::size_t i, std::size_t j) { return f.data[i + 3 * j]; };
    for (std::size_t j = 0; j < 3; ++j) {
        for (std::size_t i = 0; i < 3; ++i) {
            const double xm = v(i > 0 ? i - 1 : i, j), xp = v(i < 2 ? i + 1 : i, j);
            const double ym = v(i, (j + 2) % 3), yp = v(i, (j + 1) % 3);
            const double expected = 1.0 * ((v(i, j) - 2.0 * v(i, j)) + v(i, j)) +
                                    (1.0 * ((yp - 2.0 * v(i, j)) + ym) + 4.0 * ((xp - 2.0 * v(i, j)) + xm));
            EXPECT_EQ(out[i + 3 * j], expected) << i << "," << j;
        }
    }
}

TEST_F(OxidationSolverTest, ANanInXiIsReportedAfterTheStep) { expect_a_nan_in_xi_named_after_the_step<OxidationSolver>(); }

// The files write the total contents with chi_min*mu: at epsilon = 2 the surface's oxygen total
// overflows; at epsilon = 1 every total is finite and their mean overflows.
TEST_F(OxidationSolverTest, ATotalBeyondTheDoublesFailsBeforeAnyFile) {
    const std::string grid = "[grid]\nnx = 16\nny = 8\nLx = 16.0\nLy = 8.0\n[time]\ndt = 0.001\nnum_steps = 1\n";
    const std::string start = "[initial]\ncA_initial = 0.1\ncO_initial = 0.0\ncO_surface = 0.5\n";
    expect_a_total_beyond_the_doubles_writes_nothing<OxidationSolver>(
        "epsilon = 4.0\n" + start + grid, "Simulation became unstable at step 0: cO_total is not finite (at cell 0, 0, 0)");
    expect_a_total_beyond_the_doubles_writes_nothing<OxidationSolver>(
        "epsilon = 1.0\n" + start + grid, "Simulation became unstable at step 0: avg_cA is not finite (the statistic overflows)");
}

TEST_F(OxidationSolverTest, OneStepOfTheKernels) {
    OxidationSolver s;
    ASSERT_TRUE(load_file(s, std::string("Vm = 1.0\n[initial]\nnuclei = [{ center_x = 3.0, center_y = 2.0, radius = 1.5 }]\n") +
                                 "[grid]\nnx = 6\nny = 4\nLx = 6.0\nLy = 4.0\n[time]\ndt = 0.05\nnum_steps = 1\n"));
    OxidationState& st = *s.state();
    st.xi.data[5 + 6 * 3] = 0.0;
    ASSERT_TRUE(s.compute_grand_potentials());
    ASSERT_TRUE(s.compute_driving_forces());
    // Pure alloy: no driving force at all, whatever the grand potentials.
    EXPECT_EQ(st.work.dF_dxi.data[5 + 6 * 3], 0.0);
    EXPECT_EQ(st.work.dF_dphi.data[5 + 6 * 3], 0.0);
    // Driving force by hand at the nucleus centre.
    const std::size_t c = 3 + 6 * 2;
    const double x = st.xi.data[c], a = st.mu_A.data[c], o = st.mu_O.data[c];
    const double og = (((0.0 - ((a * 0.5) * a) / 1.0) - ((o * 0.5) * o) / 1.0) - 0.0 * a) - 0.0 * o;
    const double o1 = (((((-0.5 * a) * a) / 10000.0 - ((0.5 * o) * o) / 10000.0) - 0.4 * a) - 0.6 * o) + 0.0;
    EXPECT_EQ(st.work.omega_gamma.data[c], og);
    EXPECT_EQ(st.work.omega_A2O3.data[c], o1);
    const double hs = (30.0 * (x * x)) * ((x - 1.0) * (x - 1.0));
    EXPECT_EQ(st.work.dF_dxi.data[c], ((o1 - og) * hs) * (1.0 / 1.0) + 1.0 * ((((0.0 + 2.0 * x) - 6.0 * (x * x)) + 4.0 * ((x * x) * x))));

    // A forced overshoot is clamped while the rate keeps its unclamped value.
    st.work.dF_dxi.data[0] = -1e6;
    ASSERT_TRUE(s.update_order_parameters());
    EXPECT_EQ(st.xi.data[0], 1.0);
    EXPECT_GT(st.work.dxi_dt.data[0], 1e5);

    ASSERT_TRUE(s.update_chemical_potentials());
    ASSERT_TRUE(s.update_concentrations());
    for (std::size_t j = 0; j < 4; ++j) {
        EXPECT_EQ(st.mu_O.data[6 * j], 0.005);
        EXPECT_EQ(st.cO_gamma.data[6 * j], 0.005);
        EXPECT_EQ(st.cA_gamma.data[1 + 6 * j], st.mu_A.data[1 + 6 * j] / 1.0 + 0.0);
    }
    ASSERT_TRUE(s.apply_boundary_conditions());
    for (std::size_t j = 0; j < 4; ++j) {
        EXPECT_EQ(st.xi.data[6 * j], st.xi.data[1 + 6 * j]);
        EXPECT_EQ(st.xi.data[5 + 6 * j], st.xi.data[4 + 6 * j]);
        EXPECT_EQ(st.mu_O.data[6 * j], 0.005);
    }
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(st.phi.data[i], st.phi.data[i + 6 * 2]);
        EXPECT_EQ(st.mu_A.data[i + 6 * 3], st.mu_A.data[i + 6 * 1]);
    }

    // A NaN stays NaN through the clamp.
    st.xi.data[8] = std::numeric_limits<double>::quiet_NaN();
    ASSERT_TRUE(s.update_order_parameters());
    EXPECT_TRUE(std::isnan(st.xi.data[8]));
}

TEST_F(OxidationSolverTest, KernelOnlyFieldsAreMadeOnFirstUse) {
    // A step never needs the driving-force and Laplacian fields; the order-parameter update called
    // before any driving force finds them made, the forces zero.
    OxidationSolver s, zero;
    const std::string text =
        std::string("Vm = 1.0\n[initial]\nnuclei = [{ center_x = 2.0, center_y = 1.0, radius = 1.0 }]\n") + kSmall;
    ASSERT_TRUE(load_file(s, text));
    ASSERT_TRUE(load_file(zero, text));
    ASSERT_TRUE(s.step());
    const OxidationWorkFields& w = s.state()->work;
    for (const core::Field3D* f : {&w.dF_dxi, &w.dF_dphi, &w.lap_xi, &w.lap_phi}) EXPECT_EQ(f->len(), 0u);

    ASSERT_TRUE(zero.update_order_parameters());
    const OxidationState& z = *zero.state();
    for (const core::Field3D* f : {&z.work.dF_dxi, &z.work.dF_dphi, &z.work.lap_xi, &z.work.lap_phi}) {
        EXPECT_EQ(f->len(), z.xi.len());
    }
    EXPECT_EQ(z.work.dF_dxi.data, std::vector<double>(z.xi.len(), 0.0));
    const double k = z.params.kappa, L = z.params.L_xi;
    for (std::size_t c = 0; c < z.xi.len(); ++c) {
        EXPECT_EQ(z.work.dxi_dt.data[c], (0.0 - k * z.work.lap_xi.data[c]) * (-L)) << c;
    }
}

TEST_F(OxidationSolverTest, BoundaryStepOnTwoCellsAndTwoPlanes) {
    OxidationSolver s;
    ASSERT_TRUE(load_file(s, "[grid]\nnx = 2\nny = 3\nnz = 2\nLx = 2.0\nLy = 3.0\nLz = 1.0\n[time]\ndt = 0.1\nnum_steps = 1\n"));
    OxidationState& st = *s.state();
    EXPECT_EQ(st.xi.dz, 0.5);
    for (std::size_t c = 0; c < 12; ++c) {
        st.xi.data[c] = static_cast<double>(c);
        st.mu_O.data[c] = c % 2 == 0 ? 7.0 : static_cast<double>(c) + 100.0;
    }
    ASSERT_TRUE(s.apply_boundary_conditions());
    // x: both cells hold the former x = 1 value; mu_O keeps its surface value at x = 0 and copies it to x = 1.
    // y (3 rows): row 0 from row 1, row 2 from row 1. z: both planes end as the former plane 1.
    for (std::size_t k = 0; k < 2; ++k) {
        for (std::size_t j = 0; j < 3; ++j) {
            EXPECT_EQ(st.xi.data[0 + 2 * (j + 3 * k)], 9.0) << j << k;
            EXPECT_EQ(st.xi.data[1 + 2 * (j + 3 * k)], 9.0) << j << k;
            EXPECT_EQ(st.mu_O.data[0 + 2 * (j + 3 * k)], 7.0);
            EXPECT_EQ(st.mu_O.data[1 + 2 * (j + 3 * k)], 7.0);
        }
    }
}

// The boundary copies replace a face cell's potentials after its own update moved them by a step's
// change: the contents written there are those of the copied potentials (the surface keeps its fixed
// oxygen content, the gas zone its own values), on every face, also across z and with a gas zone.
TEST_F(OxidationSolverTest, TheFacesWriteTheContentsOfTheirPotentials) {
    const double cAeq = 0.05, cOeq = 0.001, eps = 2.0, cOs = 0.5;
    for (const FaceGrid& grid : face_grids(24, 12, 4, 2.5)) {
        SCOPED_TRACE(grid.trace());
        OxidationSolver s;
        ASSERT_EQ(error_text(load_file(
                      s, "w = 1.0\nkappa = 1.0\nVm = 1.0\nepsilon = 2.0\nk_oxide = 10.0\nchi_min = 0.01\n"
                         "cA_eq_gamma = 0.05\ncO_eq_gamma = 0.001\ncA_A2O3 = 0.4\ncO_A2O3 = 0.6\ncA_BO = 0.05\ncO_BO = 0.5\n"
                         "mu_A2O3_const = 0.0355\nmu_BO_const = -0.0045\n"
                         "M_A_gamma = 0.5\nM_A_oxide = 0.5\nM_O_gamma = 0.5\nM_O_oxide = 0.5\n"
                         "[initial]\ncA_initial = 0.1\ncO_initial = 0.001\ncO_surface = 0.5\n"
                         "gas_zone_width = " + core::format_shortest(grid.gas) + "\n"
                         "nuclei = [{ center_x = 0.0, center_y = 0.0, radius = 5.0, phase = \"A2O3\" },"
                         " { center_x = 23.0, center_y = 6.0, radius = 4.0, phase = \"BO\" }]\n"
                         "[grid]\n" + grid.keys + "[time]\ndt = 0.01\nnum_steps = 1\n")),
                  "success");
        expect_faces_over_steps({&s.state()->xi, &s.state()->phi}, 20, [&] { return bool(s.step()); }, [&] {
            expect_face_contents(
                *s.state(), grid, cOs, [&](double mu) { return mu / eps + cOeq; },
                [&](double mu) { return mu / eps + cAeq; });
        });
    }
}

TEST_F(OxidationSolverTest, StepsMatchTheKernelsForAnyThreadCount) {
    // step() runs fused passes on the worker pool: the same numbers as the kernels called one after
    // another, with one worker and with four, without sub-steps (one pass) and with none, one, two or
    // three (the grand potentials share the first sub-step's pass and the transport the last one's),
    // stopping early or not; with a gas zone, whose values each row sets for itself with its x-face
    // copies.
    auto fields = [](const OxidationState& st) {
        return std::vector<std::vector<double>>{st.xi.data,       st.phi.data,      st.mu_A.data,        st.mu_O.data,
                                                st.cA_gamma.data, st.cO_gamma.data, st.work.dxi_dt.data, st.work.dphi_dt.data};
    };
    gp_oxide_test::expect_steps_match_kernels_for_any_thread_count<OxidationSolver>(
        {"use_staggered = true\nuse_adaptive_dt = true\n", "M_A_gamma = 0.5\nM_O_gamma = 1.0\n",
         "use_staggered = true\nreaction_substeps = 3\nreaction_tolerance = -1.0\n",
         "use_staggered = true\nreaction_substeps = 2\nreaction_tolerance = 1e30\n",
         "use_staggered = true\nreaction_substeps = 1\n",
         "use_staggered = true\nreaction_substeps = 0\nM_A_gamma = 0.5\nM_O_gamma = 1.0\n"},
        "Vm = 1.0\nw = 1.0\nkappa = 1.0\n[initial]\nrandom_nuclei_count = 6\nrandom_zone_width = 20.0\ncO_surface = 0.5\n"
        "gas_zone_width = 3.0\n[grid]\nnx = 160\nny = 128\nLx = 160.0\nLy = 128.0\n[time]\ndt = 0.01\nnum_steps = 1\n",
        [&](OxidationSolver& s, const std::string& text) { return load_file(s, text); }, fields);

    // A surface cell off the fixed potential: the grand potentials see its value before the transport
    // fixes it, so the step takes two passes, with the same numbers as the kernels.
    gp_oxide_test::expect_steps_match_kernels_off_surface<OxidationSolver>(
        "Vm = 1.0\nw = 1.0\nkappa = 1.0\n[initial]\ncO_surface = 0.5\nrandom_nuclei_count = 6\nrandom_zone_width = 20.0\n"
        "[grid]\nnx = 160\nny = 128\nLx = 160.0\nLy = 128.0\n[time]\ndt = 0.01\nnum_steps = 1\n",
        160 * 40, 3.0, [&](OxidationSolver& s, const std::string& text) { return load_file(s, text); }, fields);
}

// ---------------------------------------------------------------------------------------------------------
// Time control

TEST_F(OxidationSolverTest, AdaptiveTimeStepAndReactionSubsteps) {
    OxidationSolver s;
    ASSERT_TRUE(load_file(s, std::string("use_adaptive_dt = true\n") + kSmall));
    s.compute_adaptive_dt();
    EXPECT_EQ(s.state()->params.time.dt, 0.125);
    s.state()->work.dphi_dt.data[3] = 2.0;
    s.state()->work.dxi_dt.data[4] = -50.0;
    s.compute_adaptive_dt();
    EXPECT_EQ(s.state()->params.time.dt, 0.5 * (0.1 / 2.0));
    s.state()->work.dxi_dt.data[4] = std::numeric_limits<double>::infinity();
    s.compute_adaptive_dt();
    EXPECT_EQ(s.state()->params.time.dt, 1e-6);
    s.state()->params.dt_min = 2.0;
    EXPECT_THROW(s.compute_adaptive_dt(), core::Panic);

    // The time an adaptive run has reached is the sum of the steps it took, not its step count times
    // the dt of its last step; a fixed dt's is step * dt.
    OxidationSolver timed;
    ASSERT_TRUE(load_file(timed, std::string("use_adaptive_dt = true\n") + kSmall));
    double sum = 0.0;
    for (std::uint64_t k = 1; k <= 6; ++k) {
        if (k == 4) timed.state()->params.dt_max = 0.01;  // the largest step falls mid-run
        timed.set_current_step(k - 1);
        ASSERT_TRUE(timed.step());
        sum += timed.state()->params.time.dt;
        EXPECT_EQ(timed.time_at(k), sum) << k;
    }
    EXPECT_NE(sum, 6.0 * timed.state()->params.time.dt);  // the steps differ
    OxidationSolver fixed;
    ASSERT_TRUE(load_file(fixed, kSmall));
    EXPECT_EQ(fixed.time_at(7), 7.0 * fixed.state()->params.time.dt);

    // Sub-steps with a tolerance no rate meets run every pass at the reduced mobility, and the
    // configured mobilities stay as they are.
    OxidationSolver sub;
    ASSERT_TRUE(load_file(sub, std::string("Vm = 1.0\nuse_staggered = true\nreaction_substeps = 3\nreaction_tolerance = -1.0\n"
                                           "reaction_reduced_factor = 0.5\nL_xi = 2.0\n"
                                           "[initial]\nnuclei = [{ center_x = 2.0, center_y = 1.0, radius = 1.0 }]\n") +
                                   kSmall));
    OxidationSolver plain;
    ASSERT_TRUE(load_file(plain, std::string("Vm = 1.0\nL_xi = 1.0\nL_phi = 0.5\n"
                                             "[initial]\nnuclei = [{ center_x = 2.0, center_y = 1.0, radius = 1.0 }]\n") +
                                     kSmall));
    ASSERT_TRUE(sub.run_reaction_substeps());
    ASSERT_TRUE(plain.compute_grand_potentials());
    for (int q = 0; q < 3; ++q) {
        ASSERT_TRUE(plain.compute_driving_forces());
        ASSERT_TRUE(plain.update_order_parameters());
    }
    EXPECT_EQ(sub.state()->xi.data, plain.state()->xi.data);
    EXPECT_EQ(sub.state()->params.L_xi, 2.0);
    EXPECT_EQ(sub.state()->params.L_phi, 1.0);
}

// ---------------------------------------------------------------------------------------------------------
// Outputs and the run loop

TEST_F(OxidationSolverTest, SnapshotLayout) {
    OxidationSolver s;
    ASSERT_TRUE(load_file(s, "[grid]\nnx = 3\nny = 2\nLx = 1.5\nLy = 1.0\n[time]\ndt = 0.1\nnum_steps = 1\n"));
    OxidationState& st = *s.state();
    st.xi.data = {0.7, 0.7, 0.5, 0.0, 0.0, 0.0};
    st.phi.data = {0.2, 0.7, 0.4, 0.0, 0.0, 0.0};
    st.cA_gamma.data = {0.3, -0.2, std::numeric_limits<double>::quiet_NaN(), 0.1, 0.1, 0.1};
    ASSERT_TRUE(s.write_vtk_snapshot(1234567));
    const std::vector<std::string> l = lines_of(read_file(dir_ / "out" / "oxidation_1234567.vti"));
    ASSERT_EQ(l.size(), 5u + 9u * 4u + 6u);
    EXPECT_EQ(l[2], "<ImageData WholeExtent=\"0 2 0 1 0 0\" Origin=\"0.0 0.0 0.0\" Spacing=\"0.5 0.5 1\">");
    EXPECT_EQ(l[3], "  <Piece Extent=\"0 2 0 1 0 0\">");
    EXPECT_EQ(l[5], "      <DataArray type=\"Float64\" Name=\"xi\" format=\"ascii\">");
    EXPECT_EQ(l[6], "0.7 0.7 0.5 ");
    EXPECT_EQ(l[7], "0 0 0 ");
    EXPECT_EQ(l[37], "      <DataArray type=\"Int32\" Name=\"phase_indicator\" format=\"ascii\">");
    EXPECT_EQ(l[38], "1 2 0 ");
    // Each phase's content at the cell's mu_A (the oxides' c + mu_A / k_oxide), a negative alloy
    // content included, and chi_min mu_A.
    const double h7 = gp_oxide::interpolation(0.7), h2 = gp_oxide::interpolation(0.2);
    const OxidationParams& p = st.params;
    const double a0 = st.mu_A.data[0], a1 = st.mu_A.data[1];
    const double ca0 = ((0.3 * ((1.0 - h7) - h2) + (0.4 + a0 / p.k_oxide) * h7) + (0.0 + a0 / p.k_oxide) * h2) +
                       p.chi_min * a0;
    const double ca1 = ((-0.2 * ((1.0 - h7) - h7) + (0.4 + a1 / p.k_oxide) * h7) + (0.0 + a1 / p.k_oxide) * h7) +
                       p.chi_min * a1;
    EXPECT_EQ(l[30].substr(0, l[30].find(' ')), gp_oxide::plain(ca0));
    EXPECT_EQ(l[30].substr(l[30].find(' ') + 1, l[30].find(' ', l[30].find(' ') + 1) - l[30].find(' ') - 1),
              gp_oxide::plain(ca1));

    OxidationSolver deep;
    ASSERT_TRUE(load_file(deep, "[grid]\nnx = 2\nny = 2\nnz = 2\nLx = 2.0\nLy = 2.0\nLz = 3.0\n[time]\ndt = 0.1\nnum_steps = 1\n"));
    ASSERT_TRUE(deep.write_vtk_snapshot(0));
    const std::vector<std::string> d = lines_of(read_file(dir_ / "out" / "oxidation_000000.vti"));
    EXPECT_EQ(d[2], "<ImageData WholeExtent=\"0 1 0 1 0 1\" Origin=\"0.0 0.0 0.0\" Spacing=\"1 1 1.5\">");
    EXPECT_EQ(std::vector<std::string>(d.begin() + 6, d.begin() + 12),
              (std::vector<std::string>{"0 0 ", "0 0 ", "", "0 0 ", "0 0 ", ""}));
    EXPECT_EQ(d[12], "      </DataArray>");
}

// The check of an output point: the first field in file order that holds a value that is not finite,
// at its lowest index, named with the step and the cell; a finite state passes with its summary.
TEST_F(OxidationSolverTest, OutputPointCheckNamesTheFirstNonFiniteValue) {
    OxidationSolver s;
    ASSERT_TRUE(load_file(s, "[grid]\nnx = 4\nny = 3\nnz = 2\nLx = 4.0\nLy = 3.0\n[time]\ndt = 0.1\nnum_steps = 1\n"));
    ASSERT_TRUE(s.checked_summary(0));
    OxidationState& st = *s.state();
    const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
    st.work.dphi_dt.data[0] = -inf;
    st.cO_gamma.data[1 + 4 * (2 + 3 * 1)] = nan;
    st.mu_O.data[3 + 4 * (1 + 3 * 1)] = inf;
    st.mu_O.data[2 + 4 * (2 + 3 * 0)] = nan;
    const auto bad = s.checked_summary(40);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().payload(),
              "Simulation became unstable at step 40: mu_O is not finite (at cell 2, 2, 0); whether a smaller dt holds it is not known");
    st.mu_O.data.assign(st.mu_O.len(), 0.0);
    EXPECT_EQ(s.checked_summary(41).error().payload(),
              "Simulation became unstable at step 41: cO_gamma is not finite (at cell 1, 2, 1); whether a smaller dt holds it is not known");
    st.cO_gamma.data.assign(st.cO_gamma.len(), 0.0);
    EXPECT_EQ(s.checked_summary(42).error().payload(),
              "Simulation became unstable at step 42: dphi_dt is not finite (at cell 0, 0, 0); whether a smaller dt holds it is not known");
}

// The written mean against what the exchange missed, judged once at the last step against 1 % of the
// largest mean the run wrote, whatever points the run checks on its way: a mean that grows from little
// holds early gaps of several percent of itself and is quiet; a gap of 4 % of the largest mean is told
// once (though the last step is judged twice), naming the largest gap met and advising dt over its ratio
// (0.9 dt / 4); with the adaptive step it advises nothing; a new run forgets.
TEST(ExchangeDrift, JudgedOverTheRunAtItsEndWhateverPointsItChecks) {
    struct Point {
        std::uint64_t step;
        double gap, mean;
    };
    const std::vector<Point> growing = {{0, 0.0, 0.0}, {10, -0.0009, 0.02}, {20, -0.0009, 0.06}, {40, -0.0009, 0.1}};
    const std::vector<Point> drifting = {{0, 0.0, 0.1}, {10, -0.0009, 0.1}, {20, -0.004, 0.1}, {30, -0.003, 0.1},
                                         {40, -0.002, 0.1}};
    struct Case {
        const char* what;
        const std::vector<Point>* run;
        std::vector<std::uint64_t> checked;  // the output steps the run checks
        const char* told;                    // nullptr: quiet
    };
    const std::string drift_text =
        "The mean avg_cO lies -0.004 from what the model keeps by step 20 (-4 % of 0.1, the largest mean the run "
        "wrote): the step exchanges oxygen between the alloy and the oxides at the slope of h, which misses the "
        "oxides' growth to first order in dt; dt <= 0.00225 keeps it within 1 %";
    const Case cases[] = {
        {"growing, every point", &growing, {0, 10, 20, 40}, nullptr},
        {"growing, the first and last", &growing, {0, 40}, nullptr},
        {"drifting, every point", &drifting, {0, 10, 20, 30, 40}, drift_text.c_str()},
        {"drifting, the first and last", &drifting, {0, 40}, "-0.002 from what the model keeps by step 40 (-2 %"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        gp_oxide::ExchangeDrift drift("avg_cO", "oxygen");
        for (const Point& p : *c.run) {
            if (std::find(c.checked.begin(), c.checked.end(), p.step) == c.checked.end()) continue;
            drift.check(p.step, 40, p.gap, p.mean, 0.01, false);
            if (p.step < 40) {
                EXPECT_TRUE(drift.told().empty());
            }
        }
        drift.check(40, 40, c.run->back().gap, c.run->back().mean, 0.01, false);
        gp_oxide::StatusWarnings tags(0.01);
        if (!c.told) {
            EXPECT_TRUE(drift.told().empty());
            EXPECT_EQ(tags.departed_mean(drift).text(), "none");
            continue;
        }
        ASSERT_EQ(drift.told().size(), 1u);
        EXPECT_NE(drift.told()[0].find(c.told), std::string::npos) << drift.told()[0];
        EXPECT_EQ(tags.departed_mean(drift).text(), "avg_cO_off_model");

        drift.reset();
        EXPECT_TRUE(drift.told().empty());
        drift.check(40, 40, 0.0011, 0.1, 0.01, true);
        ASSERT_EQ(drift.told().size(), 1u);
        EXPECT_NE(drift.told()[0].find("in dt, and a smaller time step keeps it closer"), std::string::npos);
    }
}

TEST(HalfStepWatch, ToldAtTheFirstWindowBeyondAndTheWorstAtTheEnd) {
    // Probes every hundredth step of dt = 0.01: five a window of 5 time units, each counting for
    // its 100 steps. The first window (the start's relaxation) is never judged.
    HalfStepWatch watch = half_step_watch(0.01);
    constexpr double dt = 0.01;
    auto probe = [&](double t, double gap, std::size_t cell = 70) {
        return watch.add(HalfStepGap{gap, 1, cell, t}, dt, 32, 16);
    };
    for (double t = 0.0; t < 5.0; t += 1.0) EXPECT_FALSE(probe(t, 1.0));
    // 2e-5 a step over 500 steps: 0.01, beyond 0.006; told as the next window's first probe closes it.
    for (double t = 5.0; t < 10.0; t += 1.0) EXPECT_FALSE(probe(t, t == 7.0 ? 4e-5 : 1.5e-5));
    const std::optional<std::string> told = probe(10.0, 1e-6);
    ASSERT_TRUE(told);
    EXPECT_EQ(*told,
              "Over t = 5 to 10, a step of dt = 0.01 and two of dt/2 differ in phi by 4e-5 at most (cell 6, 2, t = 7), "
              "0.01 summed: where a front runs, a step's error adds up: the fields lie off a "
              "smaller step's; dt <= 0.00075 brings the sum to 0.00075");
    // A worse window later is kept for the end, a milder one and one below the threshold are not.
    for (double t = 11.0; t < 15.0; t += 1.0) EXPECT_FALSE(probe(t, 1e-6));
    for (double t = 15.0; t < 20.0; t += 1.0) EXPECT_FALSE(probe(t, 6e-5, 32 * 16 + 33));
    for (double t = 20.0; t < 25.0; t += 1.0) EXPECT_FALSE(probe(t, 4e-5));
    EXPECT_EQ(watch.told().size(), 1u);
    const std::optional<std::string> worst = watch.finish(25.0, dt, 32, 16);
    ASSERT_TRUE(worst);
    EXPECT_EQ(worst->substr(0, 138),
              "Worst of the run: over t = 15 to 20, a step of dt = 0.01 and two of dt/2 differ in phi by 6e-5 at most "
              "(cell 1, 1, 1, t = 15), 0.03 summed");
    EXPECT_NE(worst->find("dt <= 0.0002499 brings"), std::string::npos);
    EXPECT_EQ(watch.told().size(), 2u);
    EXPECT_FALSE(watch.finish(25.0, dt, 32, 16));
    gp_oxide::StatusWarnings tags(dt);
    EXPECT_EQ(tags.told(!watch.told().empty(), "half_steps_differ").text(), "half_steps_differ");

    // A run that ends within a window judges that window by the probes it holds, over the time it took
    // of it: 2e-5 a step over the 400 steps to t = 9 sums to 0.008, told as t = 5 to 9; over the 260
    // steps to t = 7.6, 0.0052, quiet. One whose worst window is the one told tells nothing more.
    HalfStepWatch partial = half_step_watch(0.01);
    EXPECT_FALSE(partial.add(HalfStepGap{2e-5, 0, 0, 6.0}, dt, 32, 16));
    const std::optional<std::string> end = partial.finish(9.0, dt, 32, 16);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->substr(0, 114),
              "Over t = 5 to 9, a step of dt = 0.01 and two of dt/2 differ in xi by 2e-5 at most (cell 0, 0, t = 6), "
              "0.008 summed");
    EXPECT_EQ(partial.told().size(), 1u);
    EXPECT_FALSE(partial.finish(9.0, dt, 32, 16));
    HalfStepWatch shorter = half_step_watch(0.01);
    EXPECT_FALSE(shorter.add(HalfStepGap{2e-5, 0, 0, 6.0}, dt, 32, 16));
    EXPECT_FALSE(shorter.finish(7.6, dt, 32, 16));
    EXPECT_TRUE(shorter.told().empty());

    // Quiet below the threshold and on a NaN.
    HalfStepWatch quiet = half_step_watch(0.01);
    for (double t = 5.0; t < 30.0; t += 1.0) EXPECT_FALSE(quiet.add(HalfStepGap{1.1e-5, 1, 0, t}, dt, 32, 16));
    EXPECT_FALSE(quiet.add(HalfStepGap{std::nan(""), 1, 0, 30.0}, dt, 32, 16));
    EXPECT_FALSE(quiet.finish(30.0, dt, 32, 16));
    EXPECT_TRUE(quiet.told().empty());

    // Every line stays short at extreme values.
    for (const double v : {5e-324, 1e-300, 1e300, std::numeric_limits<double>::max()}) {
        const HalfStepGap g{v, 1, 1'000'000'007, v};
        for (const bool end_of_run : {false, true}) {
            EXPECT_LT(quiet.text(v, v, v, g, v, 1000, 1000, end_of_run).size(), 300u) << v;
        }
    }
}

// The example's keys on a 32 x 32 grid, 800 steps of `dt`, with `key` set to `value`.
std::string half_step_case(const std::string& key, const std::string& value, const std::string& dt) {
    std::string t = "mu_A2O3_const = 0.0355\nmu_BO_const = -0.0045\n"
                    "w = 1.0\nkappa = 1.0\nL_xi = 1.0\nL_phi = 1.0\nepsilon = 1.0\nk_oxide = 10.0\nVm = 1.0\n"
                    "chi_min = 0.01\ncA_eq_gamma = 0.0\ncO_eq_gamma = 0.0\ncA_A2O3 = 0.4\ncO_A2O3 = 0.6\ncA_BO = 0.0\n"
                    "cO_BO = 0.5\nM_A_gamma = 0.5\nM_A_oxide = 0.5\nM_O_gamma = 0.5\nM_O_oxide = 0.5\n"
                    "[grid]\nnx = 32\nny = 32\nLx = 32.0\nLy = 32.0\n[time]\ndt = " + dt +
                    "\nnum_steps = 800\n[initial]\ncA_initial = 0.1\ncO_initial = 0.0\ncO_surface = 0.5\n"
                    "nuclei = [{ center_x = 0.0, center_y = 8.0, radius = 5.0, phase = \"A2O3\" },"
                    " { center_x = 0.0, center_y = 24.0, radius = 5.0, phase = \"BO\" }]\n";
    const std::size_t at = t.find(key + " = ");
    return t.replace(at, t.find('\n', at) - at, key + " = " + value);
}

// That `watch` told one warning when `told`, none otherwise, one that starts with `head` and advises
// the dt whose sum is `holds`, and that the status file's warnings carry half_steps_differ then.
void expect_told(const OxidationSolver& s, const HalfStepWatch& watch, bool told, const std::filesystem::path& status,
                 const std::string& head, const std::string& holds) {
    ASSERT_EQ(watch.told().size(), told ? 1u : 0u) << head;
    ASSERT_TRUE(s.write_status());
    const std::string tags = lines_of(read_file(status)).back();
    EXPECT_EQ(tags.find("half_steps_differ") != std::string::npos, told) << tags;
    if (!told) return;
    EXPECT_EQ(watch.told()[0].substr(0, head.size()), head);
    EXPECT_NE(watch.told()[0].find("brings the sum to " + holds), std::string::npos);
}

// The watch takes its halves on a copy: the run goes on with the whole step, the numbers of a run
// without it. With BO favoured far beyond the example (mu_BO_const = -2.0) BO's front runs across the
// alloy and the halves differ by 100 times what the example's do, which the terminal and the status
// file tell; the example's own keys stay quiet. The adaptive step, which sits at its dt_max here, is
// watched alike, and the advice bounds dt_max.
TEST_F(OxidationSolverTest, HalfStepsTellARunningFrontAndLeaveTheRunAlone) {
    using Shell = gp_oxide::SolverShell<OxidationSolver, OxidationState>;
    for (const std::string adaptive : {"", "use_adaptive_dt = true\ndt_max = 0.01636\n"})
    for (const char* mu_BO : {"-2.0", "-0.0045"}) {
        OxidationSolver watched, plain;
        ASSERT_TRUE(load_file(watched, adaptive + half_step_case("mu_BO_const", mu_BO, "0.01636")));
        ASSERT_TRUE(load_file(plain, adaptive + half_step_case("mu_BO_const", mu_BO, "0.01636")));
        // 700 steps close the window from t = 5 to 10 (steps 306 to 611) with the probe of step 700.
        for (std::uint64_t k = 1; k <= 701; ++k) {
            ASSERT_TRUE(watched.step());
            watched.set_current_step(k);
            ASSERT_TRUE(plain.Shell::step());
            plain.set_current_step(k);
        }
        const OxidationState& a = *watched.state();
        const OxidationState& b = *plain.state();
        EXPECT_EQ(a.xi.data, b.xi.data) << mu_BO;
        EXPECT_EQ(a.phi.data, b.phi.data) << mu_BO;
        EXPECT_EQ(a.mu_A.data, b.mu_A.data) << mu_BO;
        EXPECT_EQ(a.cO_gamma.data, b.cO_gamma.data) << mu_BO;
        EXPECT_EQ(a.work.exchange_gap.O, b.work.exchange_gap.O) << mu_BO;
        EXPECT_EQ(watched.time_at(701), plain.time_at(701)) << mu_BO;
        expect_told(watched, a.halves, std::string(mu_BO) == "-2.0", dir_ / "out" / "status.txt",
                    "Over t = 5 to 10, a step of dt = 0.01636 and two of dt/2 differ in phi by", "0.00075");
        if (!a.halves.told().empty()) {
            EXPECT_NE(a.halves.told()[0].find(adaptive.empty() ? "; dt <= " : "; dt_max <= "), std::string::npos);
        }
    }
}

// A2O3 disfavoured far beyond the example (mu_A2O3_const = 3.55) dissolves within the first window and
// hands its A to the alloy at the pace its step limit holds (every total within 0.07 % of a step five
// times smaller); oxygen that enters a hundred times faster than the example's (M_O_gamma = 50) differs
// most at the first step at the surface, and relaxes (within 0.01 %). The totals' watch judges the
// first window by the mean difference of cA_total over its range, as the answer is measured: each run
// is as quiet as the example's, and its status file carries no half_steps_differ.
TEST_F(OxidationSolverTest, HalfStepsLeaveAStartThatHoldsAlone) {
    struct Case {
        const char* key;
        const char* value;
        const char* dt;       // the advice
        std::uint64_t steps;  // past t = 5.4, whose probe closes the window from t = 0 to 5
    };
    const Case cases[] = {{"mu_A2O3_const", "3.55", "0.01365", 401},
                          {"mu_A2O3_const", "0.0355", "0.01365", 401},
                          {"M_O_gamma", "50", "0.004544", 1201}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " = " + c.value);
        OxidationSolver s;
        ASSERT_TRUE(load_file(s, half_step_case(c.key, c.value, c.dt)));
        for (std::uint64_t k = 1; k <= c.steps; ++k) {
            ASSERT_TRUE(s.step());
            s.set_current_step(k);
        }
        const OxidationState& a = *s.state();
        EXPECT_TRUE(a.halves.told().empty());
        expect_told(s, a.halves_totals, false, dir_ / "out" / "status.txt", "", "");
    }
    // A window beyond the threshold names the mean share and the cell where the totals differ most.
    HalfStepWatch told = totals_watch(0.015);
    EXPECT_FALSE(told.add(HalfStepGap{5e-4, 0, 32 * 8 + 6, 0.0}, 0.015, 32, 32));
    const std::optional<std::string> text = told.finish(4.0, 0.015, 32, 32);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text,
              "Over t = 0 to 4, a step of dt = 0.015 and two of dt/2 differ in cA_total by 0.0005 of its range on "
              "average (most at cell 6, 8, t = 0), 0.1333 summed: an oxide dissolving at the start hands the alloy "
              "contents off a smaller step's; dt <= 0.001124 brings the sum to 0.01");
    // The line stays short at extreme values within the window it judges.
    const HalfStepWatch watch = totals_watch(0.01);
    for (const double v : {5e-324, 1e300, std::numeric_limits<double>::max()}) {
        const HalfStepGap g{v, 1, 1'000'000'007, 4.99};
        EXPECT_LT(watch.text(0.0, 5.0, v, g, v, 1000, 1000).size(), 300u) << v;
    }
}

// Where the two oxides meet, an output point checks dt against the limit of the steepest well among
// the updated cells that hold both order parameters (each at least 1e-2): 2 / (L (slope + 8)) on the
// unit grid, slope = w (2 - 12 x + 12 x^2 + 100 y^2). Beyond it the run fails stating the load's limit
// where the oxides meet, 2 / (L 110), and the cell with its own limit, with the advice of the load (the bound of phi, L_phi = 2, where xi is whole: 2 / (2 * 110)); the initial
// state is left to the first steps.
TEST_F(OxidationSolverTest, OutputPointCheckBoundsTheStepWhereTheOxidesMeet) {
    OxidationSolver s;
    ASSERT_TRUE(load_file(s, "w = 1.0\nkappa = 1.0\nL_xi = 1.0\nL_phi = 2.0\nVm = 1.0\nk_oxide = 10.0\n"
                             "chi_min = 0.01\nM_A_gamma = 0.5\nM_A_oxide = 0.5\nM_O_gamma = 0.5\nM_O_oxide = 0.5\n"
                             "[[initial.nuclei]]\ncenter_x = 0.0\ncenter_y = 2.0\nradius = 1.0\nphase = \"A2O3\"\n"
                             "[[initial.nuclei]]\ncenter_x = 0.0\ncenter_y = 6.0\nradius = 1.0\nphase = \"BO\"\n"
                             "[grid]\nnx = 8\nny = 8\nLx = 8.0\nLy = 8.0\n[time]\ndt = 0.001\nnum_steps = 1\n"));
    OxidationState& st = *s.state();
    auto slope = [](double x, double y) { return 2.0 - 12.0 * x + 12.0 * x * x + 100.0 * y * y; };
    const struct {
        std::size_t cell;
        double xi, phi, L;  // L: the mobility of the order parameter that is present
        const char* names;  // what the failure names, or null where no cell counts
        const char* slope;  // the slope of the cell's well
    } cases[] = {
        {2 + 8 * 3, 0.02, 0.6, 1.0,
         "xi where phi = 1 (100 w xi phi^2), w = 1; at cell 2, 3, 0, where xi = 0.02 and phi = 0.6", "37.76"},
        {5 + 8 * 6, 0.7, 0.01, 2.0,
         "phi where xi = 1 (100 w phi xi^2), w = 1; at cell 5, 6, 0, where phi = 0.01 and xi = 0.7", "50.88"},
        {2 + 8 * 3, 0.009, 0.9, 1.0, nullptr, nullptr},  // xi below presence: its flips stay tiny
        {2 + 8 * 3, 0.9, 0.009, 1.0, nullptr, nullptr},  // and phi below it
        {0 + 8 * 3, 0.02, 0.6, 1.0, nullptr, nullptr},   // a boundary copy of the surface
    };
    for (const auto& c : cases) {
        st.xi.data.assign(st.xi.len(), 0.0);
        st.phi.data.assign(st.phi.len(), 0.0);
        st.xi.data[c.cell] = c.xi;
        st.phi.data[c.cell] = c.phi;
        const double x = std::min(c.xi, c.phi), y = std::max(c.xi, c.phi);
        const double limit = 2.0 / (c.L * (slope(x, y) + 8.0));
        st.params.time.dt = limit * 0.999;
        EXPECT_TRUE(s.checked_summary(7)) << c.cell << " " << c.xi;
        st.params.time.dt = c.names ? limit * 1.001 : 0.05;
        const auto bad = s.checked_summary(7);
        if (c.names == nullptr) {
            EXPECT_TRUE(bad) << c.cell << " " << c.xi;
            continue;
        }
        ASSERT_FALSE(bad);
        // The initial state is not checked: the first steps relax the nuclei where they overlap.
        EXPECT_TRUE(s.checked_summary(0));
        EXPECT_EQ(bad.error().payload(),
                  "Simulation became unstable at step 7: where the two oxides meet, time step dt = " +
                      core::format_readable(limit * 1.001) + " exceeds the estimated stability limit " +
                      core::format_readable(2.0 / (c.L * 110.0)) + " of this model (Allen-Cahn gradient and "
                      "double-well terms of " + c.names + ", the slope of the well " + c.slope + " gives " +
                      core::format_readable(limit) + "); use dt <= 0.008181");
    }
}

// Where the two oxides overlap, the alloy's share 1 - h(xi) - h(phi) is negative: an output point after
// the start fails at the counted cell where it is least, once it lies below -1e-2, naming w; a share
// just above that passes, and so do the ghost rows and the start.
TEST_F(OxidationSolverTest, OutputPointRefusesOxidesThatOverlap) {
    OxidationSolver s;
    ASSERT_TRUE(load_file(s, "w = 0.5\nVm = 1.0\nk_oxide = 10.0\nchi_min = 0.01\n"
                             "[grid]\nnx = 8\nny = 8\nLx = 8.0\nLy = 8.0\n[time]\ndt = 0.001\nnum_steps = 1\n"));
    OxidationState& st = *s.state();
    const double h5 = gp_oxide::interpolation(0.5);
    // phi where h(phi) = 1.011 - h(0.5): a share of -0.011; and of -0.009.
    auto phi_for = [](double target) {
        double lo = 0.0, hi = 1.0;
        for (int k = 0; k < 200; ++k) ((gp_oxide::interpolation(0.5 * (lo + hi)) < target) ? lo : hi) = 0.5 * (lo + hi);
        return lo;
    };
    const struct {
        std::size_t cell;
        double xi, phi;
        bool fails;
    } cases[] = {
        {3 + 8 * 4, 0.6, 0.6, true},
        {3 + 8 * 4, 0.5, phi_for(1.011 - h5), true},
        {3 + 8 * 4, 0.5, phi_for(1.009 - h5), false},
        {3 + 8 * 0, 0.6, 0.6, false},  // a periodic ghost row
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cell);
        st.xi.data.assign(st.xi.len(), 0.0);
        st.phi.data.assign(st.phi.len(), 0.0);
        st.xi.data[c.cell] = c.xi;
        st.phi.data[c.cell] = c.phi;
        EXPECT_TRUE(s.checked_summary(0));
        const auto checked = s.checked_summary(3);
        if (!c.fails) {
            EXPECT_TRUE(checked);
            continue;
        }
        ASSERT_FALSE(checked);
        const double share = (1.0 - gp_oxide::interpolation(c.xi)) - gp_oxide::interpolation(c.phi);
        EXPECT_EQ(checked.error().payload(),
                  "Simulation cannot hold its state at step 3: the two oxides overlap at cell 3, 4, 0 (xi = " +
                      core::format_readable(c.xi) + ", phi = " + core::format_readable(c.phi) +
                      "), where the alloy's share 1 - h(xi) - h(phi) = " + core::format_readable(share) +
                      " is below 0, a state the model does not describe (its susceptibility there is " +
                      core::format_readable(1.0 + (1.0 - share) * (0.1 - 1.0) + 0.01) +
                      "); w = 0.5 does not keep the oxides apart against the pull of their grand potentials: a larger "
                      "w does, a smaller time step does not");
    }
}

// The check sees every step, not only the output points: oxides that grow into each other at a step
// and part again before the next output point fail it there, naming that step, also where the output
// point's state shows a potential out of its range (what the overlap drives). An overlap the oxides
// leave (both dissolving, as a painted start relaxes) does not count.
TEST_F(OxidationSolverTest, AnOverlapBetweenOutputPointsFailsTheNextOne) {
    for (const double constant : {-5.0, 5.0}) {
        SCOPED_TRACE(constant);
        OxidationSolver s;
        const std::string c = core::format_shortest(constant);
        ASSERT_TRUE(load_file(s, "w = 0.01\nVm = 1.0\nk_oxide = 10.0\nchi_min = 0.01\nmu_A2O3_const = " + c +
                                     "\nmu_BO_const = " + c +
                                     "\n[grid]\nnx = 8\nny = 8\nLx = 8.0\nLy = 8.0\n[time]\ndt = 0.001\nnum_steps = 2\n"));
        OxidationState& st = *s.state();
        const std::size_t cell = 3 + 8 * 4;
        st.xi.data[cell] = 0.6;
        st.phi.data[cell] = 0.6;
        ASSERT_TRUE(s.checked_summary(0));
        ASSERT_TRUE(s.step());
        s.set_current_step(1);
        const double xi = st.xi.data[cell], phi = st.phi.data[cell];
        st.xi.data.assign(st.xi.len(), 0.0);
        st.phi.data.assign(st.phi.len(), 0.0);
        const double mu_A = st.mu_A.data[cell + 1];
        if (constant < 0.0) st.mu_A.data[cell + 1] = 1e6;
        const auto checked = s.checked_summary(2);
        st.mu_A.data[cell + 1] = mu_A;
        if (constant > 0.0) {
            EXPECT_TRUE(checked);
            continue;
        }
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().payload().rfind("Simulation cannot hold its state at step 1: the two oxides overlap at "
                                                  "cell 3, 4, 0 (xi = " + core::format_readable(xi) + ", phi = " +
                                                  core::format_readable(phi) + "), where",
                                                  0),
                  0u)
            << checked.error().payload();
        // The next output point starts afresh.
        EXPECT_TRUE(s.checked_summary(3));
    }
}

TEST_F(OxidationSolverTest, StatusWarningsAndStatisticsRows) {
    OxidationSolver s;
    ASSERT_TRUE(load_file(s, kSmall));
    OxidationState& st = *s.state();
    st.params.time.dt = 0.001;
    ASSERT_TRUE(s.write_status());
    std::vector<std::string> l = lines_of(read_file(dir_ / "out" / "status.txt"));
    ASSERT_EQ(l.size(), 23u);
    EXPECT_EQ(l[0], "step: 0");
    EXPECT_EQ(l[1], "time: 0.0000");
    EXPECT_EQ(l[2], "dt: 0.001000");
    EXPECT_EQ(l[3], "gamma_fraction: 1.000000");
    EXPECT_EQ(l[14], "max_mu_O: 0.005000");
    EXPECT_EQ(l[20], "max_abs_dxi_dt: 0.000000e0");
    EXPECT_EQ(l[22], "warnings: none");

    // In boundary copies, which the mean contents leave out (a NaN there would fail the status).
    st.mu_O.data[0] = std::numeric_limits<double>::quiet_NaN();
    st.cO_gamma.data[7] = std::numeric_limits<double>::quiet_NaN();
    st.work.dxi_dt.data[2] = -10000.0;
    st.work.dphi_dt.data[2] = 10001.0;
    st.xi.data[3] = -0.02;
    ASSERT_TRUE(s.write_status());
    l = lines_of(read_file(dir_ / "out" / "status.txt"));
    EXPECT_EQ(l[14], "max_mu_O: 0.005000");
    EXPECT_EQ(l[15], "min_mu_O: 0.000001");
    EXPECT_EQ(l[21], "max_abs_dphi_dt: 1.000100e4");
    EXPECT_EQ(l[22], "warnings: NaN_detected,xi_out_of_bounds,high_dphi_dt");

    // A negative A content counts wherever the alloy holds a share of the cell, also in an interface cell
    // counted as A2O3 (xi = 0.7), not inside an oxide; the cell's total is named where it is negative.
    OxidationSolver alloy;
    ASSERT_TRUE(load_file(alloy, kSmall));
    OxidationState& a = *alloy.state();
    const struct {
        double xi, cA;
        const char* warnings;
    } contents[] = {{0.0, -1e-3, "warnings: cA_gamma_negative,cA_total_negative"}, {1.0, -1e-3, "warnings: none"},
                    {0.0, 0.0, "warnings: none"}, {0.7, -1e-3, "warnings: cA_gamma_negative"}};
    for (const auto& c : contents) {
        a.xi.data[4] = c.xi;
        a.cA_gamma.data[4] = c.cA;
        ASSERT_TRUE(alloy.write_status());
        EXPECT_EQ(lines_of(read_file(dir_ / "out" / "status.txt")).back(), c.warnings) << c.xi << " " << c.cA;
    }

    // Rows are appended under one header, across solvers writing into the same directory.
    ASSERT_TRUE(s.write_statistics(100));
    OxidationSolver again;
    ASSERT_TRUE(load_file(again, kSmall));
    again.state()->params.time.dt = 0.005;
    ASSERT_TRUE(again.write_statistics(200));
    l = lines_of(read_file(dir_ / "out" / "oxidation_statistics.csv"));
    ASSERT_EQ(l.size(), 3u);
    EXPECT_EQ(l[0], "# step,time,gamma_fraction,A2O3_fraction,BO_fraction,avg_cA,avg_cO");
    EXPECT_EQ(l[1].substr(0, 12), "100,0.1,1,0,");
    EXPECT_EQ(l[2].substr(0, 10), "200,1,1,0,");
}

TEST_F(OxidationSolverTest, SwitchedOffWritersCreateNothing) {
    OxidationSolver s;
    const fs::path out = dir_ / "quiet";
    ASSERT_TRUE(load_text(s, "output = { directory = \"" + out.string() + "\", save_vtk = false }\n" + kSmall));
    ASSERT_TRUE(s.write_vtk_snapshot(0));
    ASSERT_TRUE(s.write_statistics(0));
    EXPECT_FALSE(fs::exists(out));
    ASSERT_TRUE(s.write_status());
    EXPECT_TRUE(fs::exists(out / "status.txt"));
}

TEST_F(OxidationSolverTest, RunCadenceFilesAndConsoleText) {
    OxidationSolver s;
    EXPECT_EQ(error_text(s.run()), "Other error: Solver not initialized. Call load_config first.");

    ASSERT_TRUE(load_file(s, "[grid]\nnx = 4\nny = 3\nLx = 4.0\nLy = 3.0\n[time]\ndt = 0.01\nnum_steps = 12\n"));
    ::testing::internal::CaptureStdout();
    CountingReporter reporter;
    ASSERT_EQ(error_text(s.run_mut(reporter)), "success");
    const std::string text = ::testing::internal::GetCapturedStdout();
    // Started; output_saved and progress at steps 0, 10 and 12; completed.
    EXPECT_EQ(reporter.events, 8);
    const std::vector<std::string> l = lines_of(text);
    EXPECT_EQ(l[1], "Grand Potential Oxidation Solver");
    EXPECT_EQ(l[3], "Grid: 4 x 3");
    EXPECT_EQ(l[6], "dt: 0.01, dx: 1");
    EXPECT_EQ(l[10], "Output: " + (dir_ / "out").string() + " (every 10 steps)");
    EXPECT_EQ(l[12], "");
    EXPECT_EQ(l[13].substr(0, 47), "Step      0/    12 (  0.0%) | t=0.0000 | dt=0.0");
    EXPECT_NE(l[13].find("| vol: \xCE\xB3=100.00% A\xE2\x82\x82O\xE2\x82\x83=0.00% BO=0.00% | <cA>=0.100000 <cO>="), std::string::npos);
    EXPECT_EQ(l[16].substr(0, 28), "Step     10/    12 ( 83.3%) ");
    EXPECT_EQ(std::vector<std::string>(l.end() - 4, l.end()),
              (std::vector<std::string>{"", std::string(40, '='), "Simulation completed successfully!", std::string(40, '=')}));
    EXPECT_EQ(l.size(), 13u + 6u + 4u);

    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(dir_ / "out")) files.push_back(e.path().filename().string());
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"oxidation_000000.vti", "oxidation_000010.vti", "oxidation_000012.vti",
                                               "oxidation_statistics.csv", "status.txt"}));
    const std::vector<std::string> rows = lines_of(read_file(dir_ / "out" / "oxidation_statistics.csv"));
    ASSERT_EQ(rows.size(), 5u);
    for (std::size_t r = 1; r < 5; ++r) EXPECT_EQ(rows[r].substr(0, rows[r].find(',')), std::vector<std::string>({"0", "5", "10", "12"})[r - 1]);
    EXPECT_EQ(lines_of(read_file(dir_ / "out" / "status.txt"))[0], "step: 12");
    EXPECT_EQ(s.current_step(), 12u);
}

TEST_F(OxidationSolverTest, ZeroStepsAndZeroIntervals) {
    OxidationSolver s;
    ASSERT_TRUE(load_file(s, "[grid]\nnx = 4\nny = 3\nLx = 4.0\nLy = 3.0\n[time]\ndt = 0.01\nnum_steps = 0\n"));
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(s.run());
    const std::vector<std::string> l = lines_of(::testing::internal::GetCapturedStdout());
    EXPECT_EQ(l[13].substr(0, 27), "Step      0/     0 (100.0%)");
    EXPECT_EQ(lines_of(read_file(dir_ / "out" / "oxidation_statistics.csv")).size(), 2u);

    // Intervals of 0: a run of steps refuses them at load, naming the key; a run of none counts nothing
    // by them and writes the outputs of step 0.
    for (const char* steps : {"3", "0"}) {
        OxidationSolver z;
        const fs::path out = dir_ / (std::string("zero") + steps);
        auto r = load_text(z, "output = { directory = \"" + out.string() + "\", interval = 0, stats_interval = 0, save_csv = true }\n" +
                                  "[grid]\nnx = 4\nny = 3\nLx = 4.0\nLy = 3.0\n[time]\ndt = 0.01\nnum_steps = " + steps + "\n");
        if (std::string(steps) == "3") {
            ASSERT_FALSE(r);
            EXPECT_NE(r.error().to_string().find("output.interval must be at least 1, got 0"), std::string::npos)
                << r.error().to_string();
            continue;
        }
        ASSERT_TRUE(r);
        ::testing::internal::CaptureStdout();
        ASSERT_TRUE(z.run());
        (void)::testing::internal::GetCapturedStdout();
        EXPECT_TRUE(fs::exists(out / "oxidation_000000.vti"));
        EXPECT_EQ(lines_of(read_file(out / "oxidation_statistics.csv")).size(), 2u);
    }
}

// Where the oxides let little oxygen through, a face's mobility follows their fractions, and the
// oxygen the surface hands the cells beside it crosses faces with the surface cells, whose own update
// the boundary step replaces by a copy of their neighbours: the faces take the fractions the step
// leaves there, and the oxygen beside the surface follows a fifth of the step (0.18 % of mu_O's range
// apart when the faces read the discarded update, 0.005 % when they read the copy).
TEST_F(OxidationSolverTest, OxygenThroughASlowOxideFollowsASmallerStep) {
    const std::string text =
        "w = 1.0\nkappa = 1.0\nL_xi = 1.0\nL_phi = 1.0\nepsilon = 1.0\nk_oxide = 10.0\nVm = 1.0\nchi_min = 0.01\n"
        "cA_eq_gamma = 0.0\ncO_eq_gamma = 0.0\ncA_A2O3 = 0.4\ncO_A2O3 = 0.6\ncA_BO = 0.0\ncO_BO = 0.5\n"
        "mu_A2O3_const = 0.0355\nmu_BO_const = -0.0045\n"
        "M_A_gamma = 0.5\nM_A_oxide = 0.5\nM_O_gamma = 0.5\nM_O_oxide = 0.0005\n"
        "[grid]\nnx = 16\nny = 32\nLx = 16.0\nLy = 32.0\n"
        "[initial]\ncA_initial = 0.1\ncO_initial = 0.0\ncO_surface = 0.5\n"
        "nuclei = [{ center_x = 0.0, center_y = 8.0, radius = 5.0, phase = \"A2O3\" },"
        " { center_x = 0.0, center_y = 24.0, radius = 5.0, phase = \"BO\" }]\n";
    EXPECT_LT(mu_O_gap_to_a_fifth_of_the_step<OxidationSolver>(text, 0.015625, 3200), 5e-4);
}

}  // namespace
}  // namespace tessalume::gp_oxidation
