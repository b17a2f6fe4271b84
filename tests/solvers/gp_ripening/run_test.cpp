// The ripening solver's step, statistics, files and run loops.
#include <gtest/gtest.h>


#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <tuple>

#include "core/parallel.hpp"
#include "core/stability.hpp"
#include "solvers/grand_potential/ripening/ripening.hpp"
#include "tests/support/blow_up_support.hpp"
#include "tests/support/solver_test_support.hpp"

using namespace tessalume;
using namespace tessalume::solver_test;
using namespace tessalume::gp_ripening;

namespace {

// Builds the base configuration: a 32 by 32 grid over a length of 32, so the cell spacing is 1,
// with dt 0.01, four particles and the given output directory, step count and intervals. The extra
// pairs are combined in by merged, so a caller can add keys such as boundary or energy_model, or
// pass its own time object as the blow-up test does.
ConfigValue config(const fs::path& out, std::uint64_t steps, std::uint64_t interval, std::uint64_t stats,
                   std::initializer_list<std::pair<const char*, ConfigValue>> extra = {}) {
    return merged({{"grid", Obj{{"nx", u(32)}, {"ny", u(32)}, {"Lx", d(32.0)}}},
                   {"time", Obj{{"dt", d(0.01)}, {"num_steps", u(steps)}}},
                   {"particles_n", u(4)},
                   {"output_directory", ConfigValue(out.string())},
                   {"output_interval", u(interval)},
                   {"stats_interval", u(stats)}},
                  extra);
}

// Loads the configuration while capturing stderr, so the solver's load messages stay out of the
// test output. A failed load is flagged with EXPECT_TRUE rather than ASSERT_TRUE because gtest's
// ASSERT macros only work in functions returning void, and the solver is returned in either case.
RipeningSolver loaded(const ConfigValue& cfg) {
    RipeningSolver solver;
    testing::internal::CaptureStderr();
    auto r = solver.load_config(cfg);
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
    return solver;
}

// Dereferences the optional without checking it, so it may only be called after load_config has
// allocated the field.
void fill(std::optional<core::Field3D>& f, double v) { std::fill(f->data.begin(), f->data.end(), v); }

// Fixture that gives each run test its own temporary directory, with the prefix gpr_run_,
// reachable through out().
class RipeningRun : public TempDirTest {
protected:
    RipeningRun() : TempDirTest("gpr_run_") {}
};

}  // namespace

// The cells string is read row by row, with index i + nx j, and each expected size list follows
// the order in which a scan in that index order first meets each region. For example, in the
// wrapped 4 by 3 case "...#" "...." ".#.#", cell (3,0) and cell (3,2) touch across the bottom edge
// and make a region of 2, which comes first; the region of 1 at (1,2) follows.
TEST(RipeningStatistics, RegionsAreFourConnectedAndJoinAcrossAPeriodicEdge) {
    struct Case {
        const char* name;
        std::size_t nx, ny;
        bool wrap;
        std::string cells;  // row by row, '#' inside
        std::vector<std::uint64_t> sizes;
    };
    // The odd-looking first string is plain literal concatenation and still gives nine cells.
    const Case cases[] = {
        {"corner contact is two", 3, 3, false, "#..""" ".#." "...", {1, 1}},
        {"across the right edge without wrap is two", 4, 2, false, "#..#" "#..#", {2, 2}},
        {"one region, order of first cell", 4, 3, false, "..#." "###." "#...", {5}},
        {"two regions", 5, 2, false, "##..#" "....#", {2, 2}},
        {"none", 2, 2, false, "....", {}},
        {"across the right edge with wrap is one", 4, 2, true, "#..#" "#..#", {4}},
        {"across the bottom edge with wrap is one", 3, 4, true, ".#." "..." "..." ".##", {3}},
        {"wrapped corners touch along both edges", 3, 3, true, "#.#" "..." "#.#", {4}},
        {"diagonal across the wrap is still two", 3, 3, true, "#.." "..." "..#", {1, 1}},
        {"a chain through both wraps is one", 4, 3, true, ".#.." "...." "##.#", {4}},
        {"wrapped regions in the order of their first cell", 4, 3, true, "...#" "...." ".#.#", {2, 1}},
        {"one row, one column", 1, 3, true, "#" "." "#", {2}},
        // Non-convex regions whose last cell is reached only from the far edge: across the top edge
        // from the bottom row, and its mirror across the left edge from the right column.
        {"a hook across the y edge is one", 5, 4, true, "#.#.." "....." "....." "###..", {5}},
        {"a hook across the x edge is one", 4, 5, true, "#..#" "...#" "#..#" "...." "....", {5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Turns '#' into true, so in has exactly nx times ny entries in the same row-major order
        // as the string.
        std::vector<bool> in(c.cells.size());
        for (std::size_t q = 0; q < in.size(); ++q) in[q] = c.cells[q] == '#';
        // The flag c.wrap alone decides whether the neighbours of the last column and the last row
        // are the first ones, and only the four edge neighbours of a cell join it to a region.
        EXPECT_EQ(region_sizes(in, c.nx, c.ny, c.wrap), c.sizes);
    }
}

// Columns 0, 1, 30 and 31 of rows 10 to 12 give 12 planted cells. With spacing 1, each cell has
// area 1 and the largest radius is that of a disc of equal area, for example sqrt(12/pi), about
// 1.95, for the single wrapped particle.
TEST(RipeningStatistics, AParticleAcrossThePeriodicEdgeCountsOnce) {
    // Six cells on each side of the left/right edge: one particle of 12 cells when the grid wraps, two of
    // 6 when the edges are walls.
    for (const auto& [b, count, size] : {std::tuple{"Periodic", 1u, 12.0}, std::tuple{"ZeroFlux", 2u, 6.0}}) {
        SCOPED_TRACE(b);
        RipeningSolver solver = loaded(config("unused", 1, 1, 1, {{"boundary", s(b)}}));
        // Starts from pure matrix everywhere, so the planted cells are the only precipitate.
        fill(solver.eta_matrix_for_testing(), 1.0);
        fill(solver.eta_precipitate_for_testing(), 0.0);
        for (std::size_t j = 10; j < 13; ++j) {
            for (std::size_t i : {0, 1, 30, 31}) {
                // Row-major index i + 32 j on this grid, where nx is 32.
                solver.eta_matrix_for_testing()->data[i + 32 * j] = 0.0;
                solver.eta_precipitate_for_testing()->data[i + 32 * j] = 1.0;
            }
        }
        const RipeningStatistics st = solver.compute_statistics();
        EXPECT_EQ(st.n_particles, count);
        EXPECT_DOUBLE_EQ(st.max_radius, std::sqrt(size / 3.141592653589793));
    }
}

// Only these four cells differ from pure matrix. Cell 33 has h = p^2/(m^2 + p^2) = 1. Cell 100 has
// m = p = 0 and counts as h = 0. Cell 500 has 0.36/(0.36 + 0.64) = 0.36. This gives the
// precipitate fraction (1 + 0.36)/1024. Cell 500 is the only cell inside the 0.05 to 0.95 band,
// and it is not counted as a particle.
TEST(RipeningStatistics, FractionsInterfaceParticlesAndConservation) {
    RipeningSolver solver = loaded(config("unused", 1, 1, 1));
    fill(solver.eta_matrix_for_testing(), 1.0);
    fill(solver.eta_precipitate_for_testing(), 0.0);
    fill(solver.mu_for_testing(), 0.5);
    fill(solver.concentration_for_testing(), 0.25);
    // One lone precipitate cell, one empty cell (counted as matrix), one interface cell, a negative value.
    solver.eta_matrix_for_testing()->data[33] = 0.0;
    solver.eta_precipitate_for_testing()->data[33] = 1.0;
    solver.eta_matrix_for_testing()->data[100] = 0.0;
    solver.eta_precipitate_for_testing()->data[500] = 0.6;
    solver.eta_matrix_for_testing()->data[500] = 0.8;
    solver.concentration_for_testing()->data[7] = -0.75;
    RipeningStatistics st = solver.compute_statistics();
    EXPECT_DOUBLE_EQ(st.matrix_fraction + st.precipitate_fraction, 1.0);
    EXPECT_DOUBLE_EQ(st.precipitate_fraction, (1.0 + 0.36) / 1024);
    EXPECT_EQ(st.n_particles, 1u);
    // The one particle is the single cell 33 with area 1, so its disc radius is sqrt(1/pi), and
    // mean_r2 is that value squared.
    EXPECT_DOUBLE_EQ(st.mean_radius, std::sqrt(1.0 / 3.141592653589793));
    EXPECT_DOUBLE_EQ(st.mean_r2, 1.0 / 3.141592653589793);
    EXPECT_DOUBLE_EQ(st.max_radius, st.mean_radius);
    EXPECT_EQ(st.interface_area_count, 1u);
    EXPECT_EQ(st.interface_avg_driving, 0.0);  // no step yet: the grand potentials are zeros
    EXPECT_EQ(st.negative_concentration_count, 1u);
    EXPECT_EQ(st.c_min_observed, -0.75);
    EXPECT_DOUBLE_EQ(st.avg_mu, 0.5);
    EXPECT_EQ(st.conservation_error, 0.0);  // no reference yet

    // A reference average of 0 still gives an error of 0 instead of a division by zero. A nonzero
    // reference gives the relative drift (avg_c - ref)/ref.
    solver.initial_avg_concentration_for_testing() = 0.0;
    EXPECT_EQ(solver.compute_statistics().conservation_error, 0.0);
    solver.initial_avg_concentration_for_testing() = 0.125;
    EXPECT_DOUBLE_EQ(solver.compute_statistics().conservation_error, (st.avg_c - 0.125) / 0.125);

    // After a step the interface driving force is omega_m - omega_p of that step.
    ASSERT_TRUE(solver.step(BoundaryKind::Periodic));
    st = solver.compute_statistics();
    // Recomputes the interface band by hand from the stepped order parameters. Empty cells, where
    // S < 1e-30, get h = 0, just as in the statistics. The drive is the plain mean of omega_a -
    // omega_b over the band cells, summed in index order, so the exact double comparison holds.
    const auto& w = *solver.workspace();
    double sum = 0.0;
    std::uint64_t count = 0;
    for (std::size_t q = 0; q < 1024; ++q) {
        const double m = solver.eta_matrix()->data[q], p = solver.eta_precipitate()->data[q];
        const double S = m * m + p * p;
        const double hp = S < 1e-30 ? 0.0 : (p * p) / S;
        if (0.05 < hp && hp < 0.95) {
            sum += w.omega_a.data[q] - w.omega_b.data[q];
            ++count;
        }
    }
    ASSERT_GT(count, 0u);
    EXPECT_EQ(st.interface_area_count, count);
    EXPECT_DOUBLE_EQ(st.interface_avg_driving, sum / double(count));
}

TEST(RipeningStep, BoundariesAndPointRules) {
    // A field linear in x: zero flux mirrors at column 0 (non-zero Laplacian), periodic wraps.
    for (const char* b : {"ZeroFlux", "Periodic"}) {
        SCOPED_TRACE(b);
        RipeningSolver solver = loaded(config("unused", 1, 1, 1, {{"boundary", s(b)}, {"energy_model", s("Parabolic")}}));
        fill(solver.mu_for_testing(), 0.0);
        for (std::size_t q = 0; q < 1024; ++q) {
            solver.eta_precipitate_for_testing()->data[q] = 0.01 * double(q % 32);
            solver.eta_matrix_for_testing()->data[q] = 1.0;
        }
        const BoundaryKind kind = std::string(b) == "ZeroFlux" ? BoundaryKind::ZeroFlux : BoundaryKind::Periodic;
        ASSERT_TRUE(solver.step(kind));
        // lap_b matches the values of the field before the step, so the workspace keeps the
        // Laplacian of the input order parameter.
        const auto& lap = solver.workspace()->lap_b.data;
        EXPECT_NEAR(lap[5], 0.0, 1e-15);
        if (kind == BoundaryKind::ZeroFlux) {
            EXPECT_NEAR(lap[0], 0.02, 1e-15);
            EXPECT_NEAR(lap[31], -0.02, 1e-15);
        } else {
            EXPECT_NEAR(lap[0], 0.31 + 0.01, 1e-15);
            EXPECT_NEAR(lap[31], -0.31 - 0.01, 1e-15);
        }
        // Parabolic at mu = 0 stays 0 where nothing moves and c = h c0 + (1 - h) c1.
        const double m = solver.eta_matrix()->data[5], p = solver.eta_precipitate()->data[5];
        const double h = m * m / (m * m + p * p);
        EXPECT_NEAR(solver.concentration()->data[5], h * 0.3 + (1 - h) * 0.05 + solver.mu()->data[5], 1e-12);
        // The step clips the precipitate order parameter into [0, 1] at every cell.
        for (double v : solver.eta_precipitate()->data) {
            EXPECT_GE(v, 0.0);
            EXPECT_LE(v, 1.0);
        }
    }
    // Both order parameters 0: no mu rate, concentration the mean of the phase concentrations.
    RipeningSolver solver = loaded(config("unused", 1, 1, 1));
    fill(solver.eta_matrix_for_testing(), 0.0);
    fill(solver.eta_precipitate_for_testing(), 0.0);
    fill(solver.mu_for_testing(), 0.0);
    ASSERT_TRUE(solver.step(BoundaryKind::Periodic));
    EXPECT_EQ(solver.workspace()->rate_mu.data[3], 0.0);
    EXPECT_EQ(solver.workspace()->driving_a.data[3], 0.0);
    EXPECT_DOUBLE_EQ(solver.concentration()->data[3], (0.3 + 0.05) / 2);
}

TEST(RipeningStep, ParabolicStepConservesTheWrittenConcentrationAtAnyVa) {
    // The concentration that is written and summed, mu/(Va epsilon) + h c0 + (1 - h) c1, is what the mu
    // equation conserves: particles that dissolve and grow (the matrix is far from their equilibrium)
    // move solute between the phases and the mean stays, whatever Va and epsilon are. (Cutting the order
    // parameters to [0, 1] where a particle vanishes loses a few 1e-5 of it; a susceptibility that does
    // not match the concentration loses percents.)
    auto mean = [](const std::vector<double>& v) {
        double sum = 0.0;
        for (double x : v) sum += x;
        return sum / double(v.size());
    };
    // Va takes three values, 1, 2 and 0.5, with epsilon fixed at 2, so a susceptibility that did
    // not scale with Va and epsilon would show up in at least one case.
    for (const double va : {1.0, 2.0, 0.5}) {
        SCOPED_TRACE(va);
        RipeningSolver solver = loaded(config("unused", 1, 1, 1,
                                              {{"energy_model", s("Parabolic")}, {"Va", d(va)}, {"epsilon", d(2.0)},
                                               {"mu_initial", d(-0.3)}, {"particles_r_min", d(2.0)}}));
        // Recomputes the concentration from the initial mu and order parameters first, so the
        // reference mean is the same formula that the step conserves.
        ASSERT_TRUE(solver.update_concentration());
        const double c_start = mean(solver.concentration()->data);
        const double p_start = mean(solver.eta_precipitate()->data);
        for (int k = 0; k < 400; ++k) ASSERT_TRUE(solver.step(BoundaryKind::Periodic));
        // Requires a change of more than 0.01 in the precipitate mean, so conservation is checked
        // on a run where solute really moved between the phases.
        EXPECT_GT(std::abs(mean(solver.eta_precipitate()->data) - p_start), 0.01);  // the phases did change
        EXPECT_NEAR(mean(solver.concentration()->data) / c_start, 1.0, 5e-4);
    }
}

TEST(RipeningStep, ZeroFluxRunKeepsTheMeanWithTheBordersWeights) {
    // A zero-flux box whose first column starts 0.5 richer in mu (so in concentration): the step spreads
    // that solute inward, which keeps the mean with half weight on the border nodes and drops the plain
    // mean by some 0.5 / (2 nx), several times the check's allowance. The run's check measures the kept one.
    RipeningSolver solver = loaded(config("unused", 1, 1, 1,
                                          {{"energy_model", s("Parabolic")}, {"boundary", s("ZeroFlux")},
                                           {"mu_initial", d(-0.3)}, {"particles_n", u(1)}}));
    const std::size_t nx = solver.mu()->nx, ny = solver.mu()->ny;
    std::vector<double>& mu = solver.mu_for_testing()->data;
    // nx j is the first column of row j. Each row's border node gets the 0.5 of mu, and
    // update_concentration then carries it into the concentration.
    for (std::size_t j = 0; j < ny; ++j) mu[nx * j] += 0.5;
    ASSERT_TRUE(solver.update_concentration());
    auto plain = [&] {
        double sum = 0.0;
        for (double x : solver.concentration()->data) sum += x;
        return sum / double(nx * ny);
    };
    const double plain_start = plain();
    for (std::uint64_t k = 1; k <= 400; ++k) ASSERT_TRUE(solver.step(BoundaryKind::ZeroFlux));
    // A threshold of -0.005 sits below the expected drop of about 0.5/64, roughly 0.0078, so the
    // plain mean is shown to have moved.
    EXPECT_LT(plain() - plain_start, -0.005);
    // This passes even though the plain mean drifted, so the conservation check inside check_state
    // uses the border-weighted mean.
    const auto checked = solver.check_state(400);
    EXPECT_TRUE(checked) << checked.error().to_string();
}

TEST(RipeningStep, ANanInAnOrderParameterIsReportedAfterTheStep) {
    // The cut of the order parameters to [0, 1] lets a NaN through, so the check names the field.
    RipeningSolver solver = loaded(config("unused", 1, 1, 1));
    solver.eta_matrix_for_testing()->data[100] = std::nan("");
    // step itself succeeds. Only check_state, called afterwards, catches the non-finite value and
    // names eta_matrix as the field.
    ASSERT_TRUE(solver.step(BoundaryKind::Periodic));
    const auto checked = solver.check_state(1);
    ASSERT_FALSE(checked);
    EXPECT_NE(checked.error().to_string().find("eta_matrix is not finite"), std::string::npos)
        << checked.error().to_string();
}

// All four fields are compared with exact vector equality after three steps. Splitting the 272 by
// 256 grid over 4 workers must therefore give the same doubles as 1 worker, which means the
// arithmetic order of every cell cannot depend on the split.
TEST(RipeningStep, SameResultForAnyThreadCount) {
    const ConfigValue cfg = config("unused", 1, 1, 1, {{"particles_n", u(60)}, {"mu_initial", d(-0.2)}});
    ConfigValue big = cfg;
    (*big.as_object())["grid"] = Obj{{"nx", u(272)}, {"ny", u(256)}, {"Lx", d(272.0)}};
    auto run = [&](int threads) {
        // Sets the worker count for the lambda's scope, and the solver is loaded inside that
        // scope.
        tessalume::core::ScopedWorkerCount workers(static_cast<std::size_t>(threads));
        RipeningSolver solver = loaded(big);
        for (int k = 0; k < 3; ++k) EXPECT_TRUE(solver.step(BoundaryKind::Periodic));
        return std::vector<std::vector<double>>{solver.eta_matrix()->data, solver.eta_precipitate()->data,
                                                solver.mu()->data, solver.concentration()->data};
    };
    EXPECT_EQ(run(1), run(4));
}

// With 10 steps, snapshots every 5 and statistics every 2, progress percent is step times 100 over
// num_steps: 5 gives 50. The final step gets a statistics row at its interval and a second one at
// completion, which is why 10 appears twice.
TEST_F(RipeningRun, EventsAndFilesOfBothRuns) {
    RipeningSolver s = loaded(config(out(), 10, 5, 2));
    Recorder rec;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(s.run_mut(rec));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rec.summary(), (std::vector<std::string>{"started 10", "saved 0", "progress 0 0", "saved 5", "progress 5 50",
                                                       "saved 10", "progress 10 100", "completed 10"}));
    EXPECT_EQ(stat_steps(out() / "output_statistics.csv"),
              (std::vector<std::string>{"0", "2", "4", "6", "8", "10", "10"}));
    EXPECT_EQ(names_in(out()), (std::vector<std::string>{"output_000000.vti", "output_000005.vti", "output_000010.vti",
                                                        "output_statistics.csv"}));
    // rfind with position 0 works as a starts-with check on the first log line.
    EXPECT_EQ(err.rfind("[INFO] Grand Potential Ripening Solver (2D) \xE2\x80\x94 Grid: 32 x 32, steps: 10, "
                        "dt: 0.01\n",
                        0),
              0u);
    EXPECT_EQ(std::get<event::SimulationStarted>(rec.events[0]).solver, "grand_potential_ripening");
    EXPECT_EQ(std::get<event::OutputSaved>(rec.events[1]).output_dir, out().string());
    EXPECT_EQ(s.current_step(), 10u);
    ASSERT_TRUE(s.initial_avg_concentration());

    // Console mode: the last snapshot again, status lines before the snapshots.
    RipeningSolver c = loaded(config(out(), 10, 5, 2));
    testing::internal::CaptureStderr();
    ASSERT_TRUE(c.run());
    const std::string con = testing::internal::GetCapturedStderr();
    EXPECT_EQ(stat_steps(out() / "output_statistics.csv"),
              (std::vector<std::string>{"0", "2", "4", "6", "8", "10", "10"}));
    EXPECT_EQ(con.rfind("========================================\nGrand Potential Ripening Solver (2D, isotropic)\n", 0), 0u);
    EXPECT_NE(con.find("Particles: n=4, mode=Random, r=[1.5,3], interface_width=2, min_gap=0, seed=0\n"), std::string::npos);
    EXPECT_NE(con.find("Energy model: IdealSolution, kT=1, mu_eq=0, mu_initial=0\nBoundary: Periodic\n"), std::string::npos);
    // Each status line must come before the snapshot message of its step. Console mode writes the
    // last snapshot a second time, so "Step 10: saved VTK" appears twice.
    const std::size_t status0 = con.find("[INFO] Step      0: eta_precip_max=1.0000, mu=[");
    const std::size_t status5 = con.find("[INFO] Step      5: eta_precip_max=");
    const std::size_t saved5 = con.find("[INFO] Step 5: saved VTK");
    ASSERT_NE(status0, std::string::npos) << con;
    EXPECT_LT(status5, saved5);
    EXPECT_NE(con.find("[INFO] Step      0: mat_frac="), std::string::npos);
    EXPECT_NE(con.find("[INFO] Step      4: mat_frac="), std::string::npos);
    EXPECT_NE(con.find("[INFO] Completed: n_particles="), std::string::npos);
    std::size_t saved10 = 0;
    for (std::size_t p = con.find("Step 10: saved VTK"); p != std::string::npos; p = con.find("Step 10: saved VTK", p + 1)) ++saved10;
    EXPECT_EQ(saved10, 2u);

    // num_steps 0 in run_mut: one snapshot, two rows for step 0, percent 100.
    RipeningSolver z = loaded(config(out(), 0, 5, 2));
    Recorder zr;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(z.run_mut(zr));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(zr.summary(), (std::vector<std::string>{"started 0", "saved 0", "progress 0 100", "completed 0"}));
    EXPECT_EQ(stat_steps(out() / "output_statistics.csv"), (std::vector<std::string>{"0", "0"}));
}

TEST_F(RipeningRun, SnapshotAndStatisticsBytes) {
    // nx 2 over Lx 1 gives an x spacing of 0.5, written first in Spacing. The fields are then
    // overwritten by hand, so the particle setup does not affect the written values.
    RipeningSolver r = loaded(Obj{{"grid", Obj{{"nx", u(2)}, {"ny", u(1)}, {"Lx", d(1.0)}, {"Ly", d(1.0)}}},
                                  {"time", Obj{{"dt", d(0.01)}, {"num_steps", u(1)}}},
                                  {"boundary", s("ZeroFlux")},
                                  {"particles_n", u(1)},
                                  {"particles_r_min", d(0.25)},
                                  {"particles_r_max", d(0.25)},
                                  {"output_directory", ConfigValue(out().string())}});
    r.eta_matrix_for_testing()->data = {0.5, 1.0};
    r.eta_precipitate_for_testing()->data = {0.5, 0.0};
    r.mu_for_testing()->data = {0.125, -2.0};
    r.concentration_for_testing()->data = {0.25, 0.5};
    testing::internal::CaptureStderr();
    ASSERT_TRUE(r.write_vtk_snapshot(500));
    // avg_c is the mean of 0.25 and 0.5, that is 0.375.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[INFO] Step 500: saved VTK, avg_c = 0.375000\n");
    // Values are written in shortest form: 1, -2, 0.125. phase_indicator is 1 where both order
    // parameters are 0.5, so a tie counts as precipitate, and 0 for the pure matrix cell.
    EXPECT_EQ(read_file(out() / "output_000500.vti"),
              "<?xml version=\"1.0\"?>\n"
              "<VTKFile type=\"ImageData\" version=\"0.1\" byte_order=\"LittleEndian\">\n"
              "<ImageData WholeExtent=\"0 1 0 0 0 0\" Origin=\"0.0 0.0 0.0\" Spacing=\"0.5 1 1.0\">\n"
              "  <Piece Extent=\"0 1 0 0 0 0\">\n"
              "    <PointData Scalars=\"eta_matrix, eta_precipitate, mu, concentration, phase_indicator\">\n"
              "      <DataArray type=\"Float64\" Name=\"eta_matrix\" format=\"ascii\">\n0.5 1 \n      </DataArray>\n"
              "      <DataArray type=\"Float64\" Name=\"eta_precipitate\" format=\"ascii\">\n0.5 0 \n      </DataArray>\n"
              "      <DataArray type=\"Float64\" Name=\"mu\" format=\"ascii\">\n0.125 -2 \n      </DataArray>\n"
              "      <DataArray type=\"Float64\" Name=\"concentration\" format=\"ascii\">\n0.25 0.5 \n      </DataArray>\n"
              "      <DataArray type=\"Int32\" Name=\"phase_indicator\" format=\"ascii\">\n1 0 \n      </DataArray>\n"
              "    </PointData>\n    <CellData>\n    </CellData>\n  </Piece>\n</ImageData>\n</VTKFile>\n");

    // The fields left unset stay 0 in the row. Real values are written with eight decimals and an
    // unpadded exponent, while counts are written as plain integers. The second value, 1, equals
    // step 100 times dt 0.01.
    RipeningStatistics st;
    st.matrix_fraction = 0.5;
    st.n_particles = 3;
    st.mean_radius = 1234.5;
    st.avg_mu = -0.002;
    st.interface_area_count = 4;
    st.negative_concentration_count = 5;
    st.c_min_observed = -1.5;
    ASSERT_TRUE(r.write_statistics(100, st));
    const std::string written = std::string(kRipeningStatisticsHeader) +
                                "\n100,1.00000000e0,5.00000000e-1,0.00000000e0,0.00000000e0,0.00000000e0,-2.00000000e-3,"
                                "3,1.23450000e3,0.00000000e0,0.00000000e0,0.00000000e0,4,0.00000000e0,5,-1.50000000e0\n";
    EXPECT_EQ(read_file(out() / "output_statistics.csv"), written);
    // A number that is not finite fails the run naming its column, and the row is not written.
    st.mean_radius = std::nan("");
    const auto refused = r.write_statistics(101, st);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().payload(), core::unstable_statistic_message(101, "mean_radius"));
    EXPECT_EQ(read_file(out() / "output_statistics.csv"), written);
}

// An unloaded solver fails both run modes before touching the output directory, so the stale
// snapshot survives.
TEST_F(RipeningRun, EmptyingAndFailures) {
    RipeningSolver fresh;
    Recorder rec;
    fs::create_directories(out());
    std::ofstream(out() / "output_000003.vti") << "old";
    EXPECT_EQ(fresh.run_mut(rec).error().to_string(), "Other error: Solver not initialized. Call load_config first.");
    EXPECT_EQ(fresh.run().error().to_string(), "Other error: Solver not initialized. Call load_config first.");
    EXPECT_TRUE(fs::exists(out() / "output_000003.vti"));  // untouched

    // After a loaded run, the stale output_000003.vti is gone, but a differently named file and a
    // subdirectory stay.
    fs::create_directories(out() / "sub");
    std::ofstream(out() / "elsewhere.csv") << "keep";
    RipeningSolver s = loaded(config(out(), 0, 1, 1));
    testing::internal::CaptureStderr();
    ASSERT_TRUE(s.run_mut(rec));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(names_in(out()),
              (std::vector<std::string>{"elsewhere.csv", "output_000000.vti", "output_statistics.csv", "sub"}));

    // The output path is made a plain file, so the same solver's next run fails with an I/O error.
    // No event is recorded, so the failure comes before SimulationStarted.
    fs::remove_all(out());
    std::ofstream(out()) << "a file";
    Recorder failed;
    testing::internal::CaptureStderr();
    auto r = s.run_mut(failed);
    testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string().rfind("Other error: I/O error: ", 0), 0u);
    EXPECT_TRUE(failed.events.empty());
}

TEST_F(RipeningRun, BlowUpEndsTheRunBeforeTheStepIsWritten) {
    struct Case {
        bool console;
        std::uint64_t interval, stats;
    };
    // The cases are: snapshots and statistics every 5 steps, console snapshots every step with
    // rare statistics, and statistics every step with rare snapshots. Together they require the
    // blow-up to be caught whichever output comes first.
    for (const Case c : {Case{false, 5, 5}, Case{true, 1, 1000}, Case{false, 1000, 1}}) {
        SCOPED_TRACE(std::to_string(c.console) + " " + std::to_string(c.interval) + " " + std::to_string(c.stats));
        fs::remove_all(out());
        // At the advised step of a small susceptibility, order parameters planted where both phases
        // sag to 0.2 exchange solute with mu through a phase fraction far steeper than at any interface
        // the limits count, and the coupling of mu and the phase fraction diverges.
        auto cfg = [&](double dt) {
            return config(out(), 200, c.interval, c.stats,
                          {{"time", Obj{{"dt", d(dt)}, {"num_steps", u(200)}}},
                           {"energy_model", ConfigValue("Parabolic")},
                           {"D0", d(0.001)},
                           {"D1", d(0.001)},
                           {"chi", d(0.001)}});
        };
        RipeningSolver refused;
        testing::internal::CaptureStderr();
        // dt 1000 is refused. The refusal text carries the advised step, which advised_time_step
        // reads back so the solver can be reloaded at exactly that dt.
        const auto r = refused.load_config(cfg(1000.0));
        testing::internal::GetCapturedStderr();
        ASSERT_FALSE(r);
        RipeningSolver s = loaded(cfg(advised_time_step(r.error().to_string())));
        plant_sagging_interface(*s.eta_matrix_for_testing(), *s.eta_precipitate_for_testing());
        const std::string err = expect_run_blows_up(s, c.console, out(), c.interval, c.stats);
        EXPECT_EQ(err.find("Completed: "), std::string::npos);
    }
}

TEST(RipeningStatistics, BlowUpCheckNamesTheFirstFieldAndItsCell) {
    const std::string pre = "Execution error: Simulation became unstable at step 3: ";
    const std::string post = "; whether a smaller dt holds it is not known";
    struct Case {
        const char* name;
        std::function<void(RipeningSolver&)> plant;
        std::string statistics, fields;  // "" for success
    };
    // Both checks report eta_precipitate, even though the NaN in concentration sits at the lower
    // index 0, so the fields are checked in a fixed order before cell order. Cell 5 + 32 times 7
    // is reported as 5, 7, 0.
    const Case cases[] = {
        {"nothing", [](auto&) {}, "", ""},
        {"first field before lower index",
         [](auto& v) {
             v.concentration_for_testing()->data[0] = NAN;
             v.eta_precipitate_for_testing()->data[5 + 32 * 7] = INFINITY;
         },
         "eta_precipitate is not finite (at cell 5, 7, 0)", "eta_precipitate is not finite (at cell 5, 7, 0)"},
        {"sum of concentration overflows",
         [](auto& v) {
             // Each value is finite, so check_state passes. Their sum overflows, and
             // checked_statistics names avg_c at index 70 = 6 + 2 times 32, the cell where the
             // running sum first stops being finite.
             v.concentration_for_testing()->data[40] = 1e308;
             v.concentration_for_testing()->data[70] = 1e308;
         },
         "avg_c is not finite (at cell 6, 2, 0)", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RipeningSolver v = loaded(config("unused", 1, 1, 1));
        // Brings the concentration into line with mu and the order parameters before planting, so
        // the nothing case reports no error.
        ASSERT_TRUE(v.update_concentration());
        c.plant(v);
        auto st = v.checked_statistics(3);
        // A failure message is the fixed prefix with the step, then the field and cell, then the
        // fixed suffix.
        EXPECT_EQ(st ? std::string() : st.error().to_string(), c.statistics.empty() ? "" : pre + c.statistics + post);
        auto f = v.check_state(3);
        EXPECT_EQ(f ? std::string() : f.error().to_string(), c.fields.empty() ? "" : pre + c.fields + post);
    }
}

// Three particles on the example's coefficients with a tenth of its matrix composition dissolve by t = 17,
// the band's cells changing their potential fast as they go. At 0.99 of the stability limit (0.2158) a
// step five times smaller puts interface_avg_driving's row at t = 9.4 5.9 % of the column off (its
// neighbourhood of ten steps included); at half the limit every row lies within the smaller step's
// neighbourhood.
TEST_F(RipeningRun, ARowOfTheDriveOffASmallerStepsIsToldAtTheEnd) {
    // Output only at the last step, and statistics every 4 steps, so step 44 is a row.
    auto dissolving = [&](double dt, std::uint64_t steps) {
        return Obj{{"grid", Obj{{"nx", u(32)}, {"ny", u(32)}, {"Lx", d(32.0)}}},
                   {"time", Obj{{"dt", d(dt)}, {"num_steps", u(steps)}}},
                   {"c0", d(0.03)},
                   {"mu_initial", d(-0.17)},
                   {"kappa", d(0.5)},
                   {"m", d(0.25)},
                   {"particles_n", u(3)},
                   {"particles_r_min", d(2.5)},
                   {"particles_r_max", d(6.0)},
                   {"particles_interface_width", d(2.0)},
                   {"particles_min_gap", d(4.0)},
                   {"particles_seed", u(3)},
                   {"output_directory", ConfigValue(out().string())},
                   {"output_interval", u(steps)},
                   {"stats_interval", u(4)}};
    };
    struct Case {
        double dt;
        std::uint64_t steps;
        const char* told;  // the warning's opening, or nothing
    };
    // 0.99 times 0.2158 is about 0.2136, and 44 steps of it reach t = 9.40. Both cases run to
    // about t = 20, beyond the dissolution at 17: 93 steps of 0.2136 and 185 steps of 0.1079.
    const Case cases[] = {
        {0.2158 * 0.99, 93, "[WARN] The statistics row at t = 9.4 (step 44) takes interface_avg_driving at the "},
        {0.2158 * 0.5, 185, nullptr},
    };
    for (const Case& c : cases) {
        for (bool console : {false, true}) {
            RipeningSolver s = loaded(dissolving(c.dt, c.steps));
            Recorder rec;
            testing::internal::CaptureStderr();
            ASSERT_TRUE(console ? s.run() : s.run_mut(rec));
            const std::string err = testing::internal::GetCapturedStderr();
            // A general phrase from the warning, searched for so that any form of the warning
            // fails the half-limit case.
            const std::size_t at = err.find("interface_avg_driving at the potentials");
            if (c.told == nullptr) {
                EXPECT_EQ(at, std::string::npos) << err;
                continue;
            }
            const std::size_t line = err.find(c.told);
            ASSERT_NE(line, std::string::npos) << err;
            // The warning appears exactly once per run, in console mode as well as in run_mut.
            EXPECT_EQ(err.find(c.told, line + 1), std::string::npos) << "told once";
            EXPECT_NE(err.find(" % of the column's largest value off a smaller step's; dt <= ", line), std::string::npos);
        }
    }
}
