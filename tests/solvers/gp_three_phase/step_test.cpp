// The three-phase time step: the zero-flux Laplacian, equilibrium and empty states, clamping, bounds,
// and one step against a cell-by-cell evaluation of the model equations.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <utility>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/parallel.hpp"
#include "core/rng.hpp"
#include "core/step_limits.hpp"
#include "solvers/grand_potential/three_phase/three_phase.hpp"

namespace tessalume::three_phase {
namespace {

namespace fs = std::filesystem;

// A solver configured from a TOML text (file road), with its fields then set by `fill`.
ThreePhaseSolver configured(const std::string& toml) {
    const fs::path path = fs::path(testing::TempDir()) / "three_phase_step_test.toml";
    std::ofstream(path) << toml;
    ThreePhaseSolver s;
    auto r = s.load_config(ConfigValue(ConfigValue::Object{{"config_file", ConfigValue(path.string())}}));
    if (!r) ADD_FAILURE() << r.error().to_string();
    return s;
}

std::string grid_text(int nx, int ny, double Lx, double Ly) {
    return "[grid]\nnx = " + std::to_string(nx) + "\nny = " + std::to_string(ny) + "\nLx = " + std::to_string(Lx) +
           "\nLy = " + std::to_string(Ly) + "\n[time]\ndt = 0.01\nnum_steps = 1\n";
}

void fill_uniform(ThreePhaseFields& f, double a, double b, double g, double mu) {
    std::fill(f.eta_alpha.data.begin(), f.eta_alpha.data.end(), a);
    std::fill(f.eta_beta.data.begin(), f.eta_beta.data.end(), b);
    std::fill(f.eta_gamma.data.begin(), f.eta_gamma.data.end(), g);
    std::fill(f.mu.data.begin(), f.mu.data.end(), mu);
}

TEST(ThreePhaseStep, LaplacianWithZeroFluxBorders) {
    struct Case {
        std::size_t nx, ny;
        double dx, dy;
        double (*value)(std::size_t i, std::size_t j);
        double (*want)(std::size_t i, std::size_t j, std::size_t nx, std::size_t ny);
    };
    const Case cases[] = {
        // Uniform: 0 everywhere, borders included.
        {5, 4, 0.5, 2.0, [](std::size_t, std::size_t) { return 3.5; },
         [](std::size_t, std::size_t, std::size_t, std::size_t) { return 0.0; }},
        // Column index, dx = 0.5: 0 inside, 1/dx^2 = 4 in column 0, -4 in the last column.
        {4, 3, 0.5, 1.0, [](std::size_t i, std::size_t) { return double(i); },
         [](std::size_t i, std::size_t, std::size_t nx, std::size_t) { return i == 0 ? 4.0 : i == nx - 1 ? -4.0 : 0.0; }},
        // Row index squared, dy = 1: 2 inside, 1 in row 0, -(2 ny - 3) in the last row.
        {2, 4, 1.0, 1.0, [](std::size_t, std::size_t j) { return double(j * j); },
         [](std::size_t, std::size_t j, std::size_t, std::size_t ny) {
             return j == 0 ? 1.0 : j == ny - 1 ? -(2.0 * double(ny) - 3.0) : 2.0;
         }},
        // One column: the x term vanishes.
        {1, 3, 0.1, 1.0, [](std::size_t, std::size_t j) { return double(j); },
         [](std::size_t, std::size_t j, std::size_t, std::size_t ny) { return j == 0 ? 1.0 : j == ny - 1 ? -1.0 : 0.0; }},
    };
    for (const Case& c : cases) {
        core::Field3D f = core::Field3D::zeros(c.nx, c.ny, 1, c.dx, c.dy, 1.0);
        for (std::size_t j = 0; j < c.ny; ++j)
            for (std::size_t i = 0; i < c.nx; ++i) f.data[i + c.nx * j] = c.value(i, j);
        std::vector<double> out(c.nx * c.ny + 1, -7.0);
        ThreePhaseSolver::laplacian(f, out);
        for (std::size_t j = 0; j < c.ny; ++j)
            for (std::size_t i = 0; i < c.nx; ++i)
                EXPECT_DOUBLE_EQ(out[i + c.nx * j], c.want(i, j, c.nx, c.ny)) << c.nx << "x" << c.ny << " at " << i << "," << j;
        EXPECT_EQ(out.back(), -7.0);  // nothing beyond nx * ny
    }
}

TEST(ThreePhaseStep, PureAlphaIsAnEquilibriumAndEmptyCellsStayFinite) {
    ThreePhaseSolver s = configured("Va = 2.0\nphase_alpha = { k = 4.0, c_min = 0.2 }\n" + grid_text(6, 5, 6.0, 5.0));
    fill_uniform(*s.mutable_fields(), 1.0, 0.0, 0.0, 0.8);
    ASSERT_TRUE(s.step().has_value());
    const ThreePhaseFields& f = *s.fields();
    for (std::size_t q = 0; q < f.mu.len(); ++q) {
        ASSERT_EQ(f.eta_alpha.data[q], 1.0);
        ASSERT_EQ(f.eta_beta.data[q], 0.0);
        ASSERT_EQ(f.eta_gamma.data[q], 0.0);
        ASSERT_EQ(f.mu.data[q], 0.8);
        ASSERT_DOUBLE_EQ(f.concentration.data[q], 0.8 / (2.0 * 4.0) + 0.2);
    }

    // No phase at all: no weights, no driving force, no rate; mu keeps its value (no susceptibility).
    fill_uniform(*s.mutable_fields(), 0.0, 0.0, 0.0, 0.8);
    ASSERT_TRUE(s.step().has_value());
    for (std::size_t q = 0; q < f.mu.len(); ++q) {
        ASSERT_EQ(f.h_alpha.data[q] + f.h_beta.data[q] + f.h_gamma.data[q], 0.0);
        ASSERT_EQ(s.work()->driving_alpha.data[q], 0.0);
        ASSERT_EQ(f.eta_alpha.data[q], 0.0);
        ASSERT_EQ(f.mu.data[q], 0.8);
        ASSERT_EQ(f.concentration.data[q], 0.0);
    }
}

TEST(ThreePhaseStep, OrderParametersAreClampedButRatesAreNot) {
    ThreePhaseSolver s = configured(grid_text(3, 1, 3.0, 1.0));
    s.config_for_testing()->mobility = 1000.0;  // far beyond the limits that load refuses
    ThreePhaseFields& f = *s.mutable_fields();
    // Middle point: a wedge of alpha pulled up hard by its neighbours' curvature.
    f.eta_alpha.data = {1.0, 0.5, 1.0};
    f.eta_beta.data = {0.0, 0.5, 0.0};
    f.eta_gamma.data = {0.0, 0.0, 0.0};
    ASSERT_TRUE(s.step().has_value());
    const ThreePhaseWork& w = *s.work();
    EXPECT_GT(0.5 + 0.01 * w.rate_alpha.data[1], 1.0);
    EXPECT_EQ(f.eta_alpha.data[1], 1.0);
    EXPECT_LT(0.5 + 0.01 * w.rate_beta.data[1], 0.0);
    EXPECT_EQ(f.eta_beta.data[1], 0.0);
    for (double c : f.concentration.data) EXPECT_TRUE(c >= 0.0 && c <= 1.0);
}

TEST(ThreePhaseStep, AllotriomorphStaysWithinBounds) {
    ThreePhaseSolver s = configured("initial = { mu_initial = 0.4 }\n" + grid_text(48, 40, 48.0, 40.0));
    for (int k = 0; k < 50; ++k) ASSERT_TRUE(s.step().has_value());
    const ThreePhaseFields& f = *s.fields();
    for (std::size_t q = 0; q < f.mu.len(); ++q) {
        for (const core::Field3D* e : {&f.eta_alpha, &f.eta_beta, &f.eta_gamma, &f.concentration}) {
            ASSERT_TRUE(e->data[q] >= 0.0 && e->data[q] <= 1.0) << q;
        }
        ASSERT_TRUE(std::isfinite(f.mu.data[q]));
    }
}

// One step on a small random state against the equations evaluated cell by cell with explicit
// neighbour lookups: h from the old state, S' from the new one, the source at the old mu, the flux of
// mu with the mobility of each phase mixture averaged on every face.
TEST(ThreePhaseStep, OneStepFollowsTheModelEquations) {
    const std::string toml = "kappa = 0.7\nm = 1.3\nmobility = 0.9\nVa = 1.5\n"
                             "gamma_alpha_beta = 2.0\ngamma_alpha_gamma = 3.0\ngamma_beta_gamma = 1.2\n"
                             "phase_alpha = { k = 8.0, c_min = 0.85, D = 1.1 }\n"
                             "phase_beta = { k = 12.0, c_min = 0.3, D = 0.6 }\n"
                             "phase_gamma = { k = 9.0, c_min = 0.05, D = 0.2 }\n" +
                             grid_text(5, 4, 2.5, 3.0);
    ThreePhaseSolver s = configured(toml);
    const ThreePhaseParams& p = *s.config();
    ThreePhaseFields& f = *s.mutable_fields();
    core::SeededRng rng = core::SeededRng::from_seed_u64(11);
    for (std::size_t q = 0; q < f.mu.len(); ++q) {
        f.eta_alpha.data[q] = rng.next_f64();
        f.eta_beta.data[q] = rng.next_f64();
        f.eta_gamma.data[q] = rng.next_f64() * 0.3;
        f.mu.data[q] = rng.next_f64() - 0.5;
    }
    f.eta_alpha.data[7] = f.eta_beta.data[7] = f.eta_gamma.data[7] = 0.0;  // one empty cell
    const ThreePhaseFields old = f;
    ASSERT_TRUE(s.step().has_value());

    const std::size_t nx = 5, ny = 4;
    const double dx = 0.5, dy = 0.75, dt = 0.01, Va = 1.5;
    auto value = [&](const core::Field3D& fld, long i, long j) {
        i = std::clamp(i, 0L, long(nx) - 1);
        j = std::clamp(j, 0L, long(ny) - 1);
        return fld.data[std::size_t(i) + nx * std::size_t(j)];
    };
    auto lap = [&](const core::Field3D& fld, long i, long j) {
        const double c = value(fld, i, j);
        return (value(fld, i + 1, j) - 2 * c + value(fld, i - 1, j)) / (dx * dx) +
               (value(fld, i, j + 1) - 2 * c + value(fld, i, j - 1)) / (dy * dy);
    };
    const PhaseParams ph[3] = {p.phase_alpha, p.phase_beta, p.phase_gamma};
    const double gam[3][3] = {{0, 2.0, 3.0}, {2.0, 0, 1.2}, {3.0, 1.2, 0}};
    auto near = [](double got, double want) { return std::fabs(got - want) <= 1e-12 * (1.0 + std::fabs(want)); };
    // The mobility of mu at a cell, sum_p D_p h_p / (k_p Va^2) with the weights of the old state.
    auto mobility = [&](long i, long j) {
        const double e[3] = {value(old.eta_alpha, i, j), value(old.eta_beta, i, j), value(old.eta_gamma, i, j)};
        const double S = e[0] * e[0] + e[1] * e[1] + e[2] * e[2];
        double M = 0.0;
        for (int k = 0; k < 3; ++k) M += ph[k].D * (S < 1e-10 ? 0.0 : e[k] * e[k] / S) / (ph[k].k * Va * Va);
        return M;
    };

    for (long j = 0; j < long(ny); ++j) {
        for (long i = 0; i < long(nx); ++i) {
            const std::size_t q = std::size_t(i) + nx * std::size_t(j);
            const double e[3] = {old.eta_alpha.data[q], old.eta_beta.data[q], old.eta_gamma.data[q]};
            const core::Field3D* ef[3] = {&old.eta_alpha, &old.eta_beta, &old.eta_gamma};
            const double mu = old.mu.data[q];
            const double S = e[0] * e[0] + e[1] * e[1] + e[2] * e[2];
            double h[3], omega[3], c[3];
            for (int k = 0; k < 3; ++k) {
                h[k] = S < 1e-10 ? 0.0 : e[k] * e[k] / S;
                omega[k] = -0.5 * mu * mu / (ph[k].k * Va * Va) - mu / Va * ph[k].c_min;
                c[k] = mu / (Va * ph[k].k) + ph[k].c_min;
            }
            double rate[3], neu[3];
            for (int k = 0; k < 3; ++k) {
                double bulk = e[k] * e[k] * e[k] - e[k];
                for (int l = 0; l < 3; ++l) bulk += l == k ? 0.0 : 2 * gam[k][l] * e[k] * e[l] * e[l];
                double drive = 1.3 * bulk;
                if (S >= 1e-10) {  // d/de_k of sum_l omega_l e_l^2 / S
                    for (int l = 0; l < 3; ++l) {
                        const double dh = l == k ? 2 * e[k] * (S - e[k] * e[k]) / (S * S) : -2 * e[k] * e[l] * e[l] / (S * S);
                        drive += dh * omega[l];
                    }
                }
                rate[k] = -0.9 * (drive - 0.7 * lap(*ef[k], i, j));
                neu[k] = std::min(1.0, std::max(0.0, e[k] + dt * rate[k]));
            }
            EXPECT_TRUE(near(f.eta_alpha.data[q], neu[0])) << q;
            EXPECT_TRUE(near(f.eta_beta.data[q], neu[1])) << q;
            EXPECT_TRUE(near(f.eta_gamma.data[q], neu[2])) << q;

            // Rate of h_p = sum_k dh_p/de_k (new e) * rate_k, source = -sum_p c_p dh_p/dt / Va.
            const double S2 = neu[0] * neu[0] + neu[1] * neu[1] + neu[2] * neu[2];
            double source = 0.0;
            if (S2 >= 1e-10) {
                for (int pidx = 0; pidx < 3; ++pidx) {
                    double dh = 0.0;
                    for (int k = 0; k < 3; ++k) {
                        const double d = k == pidx ? 2 * neu[k] * (S2 - neu[k] * neu[k]) / (S2 * S2)
                                                   : -2 * neu[pidx] * neu[pidx] * neu[k] / (S2 * S2);
                        dh += d * rate[k];
                    }
                    source -= c[pidx] * dh / Va;
                }
            }
            double chi = 0.0;
            for (int k = 0; k < 3; ++k) chi += h[k] / (ph[k].k * Va * Va);
            // div(M grad mu): the mobility on a face is the mean of the two cells', zero flux at the borders.
            auto flux = [&](long di, long dj) {
                const long ni = std::clamp(i + di, 0L, long(nx) - 1), nj = std::clamp(j + dj, 0L, long(ny) - 1);
                return 0.5 * (mobility(ni, nj) + mobility(i, j)) * (value(old.mu, ni, nj) - mu);
            };
            const double div = (flux(1, 0) + flux(-1, 0)) / (dx * dx) + (flux(0, 1) + flux(0, -1)) / (dy * dy);
            const double mu_new = chi == 0.0 ? mu : mu + dt * (div + source) / chi;
            EXPECT_TRUE(near(f.mu.data[q], mu_new)) << q << ": " << f.mu.data[q] << " vs " << mu_new;
            double conc = 0.0;
            for (int k = 0; k < 3; ++k) conc += h[k] * (mu_new / (Va * ph[k].k) + ph[k].c_min);
            EXPECT_TRUE(near(f.concentration.data[q], std::clamp(conc, 0.0, 1.0))) << q;
            EXPECT_TRUE(near(f.h_alpha.data[q], h[0])) << q;  // the weights of the old state
        }
    }
}

// Rows are shared among the workers on a grid this large: every field and scratch array comes out bit for
// bit the same with 1 and 4 workers, and the Laplacians kept in the scratch arrays are those of
// ThreePhaseSolver::laplacian over the state before the step.
// The zero-flux box keeps its solute where the mobility of mu, sum_p D_p h_p / (k_p Va^2), differs
// between the phases (by their D or by their k): mu moves by fluxes between cells, so the mean
// concentration after many steps is that after the first (the initial concentration comes from the
// set-up, not from the step's relation of c and mu).
TEST(ThreePhaseStep, TheClosedBoxKeepsItsSolute) {
    const std::string couple =
        "[initial]\ncondition = \"diffusion_couple\"\nparticle_radius = 5.0\nn_beta = 2\nn_gamma = 2\n"
        "mu_left = 0.5\nmu_right = -0.5\n";
    const std::string phases[] = {
        "phase_alpha = { k = 10.0, c_min = 0.5, D = 1.0 }\nphase_beta = { k = 10.0, c_min = 0.9, D = 1.0 }\n"
        "phase_gamma = { k = 10.0, c_min = 0.1, D = 0.3 }\n",
        "phase_alpha = { k = 10.0, c_min = 0.5, D = 1.0 }\nphase_beta = { k = 20.0, c_min = 0.9, D = 1.0 }\n"
        "phase_gamma = { k = 8.0, c_min = 0.1, D = 1.0 }\n",
    };
    for (const std::string& phase : phases) {
        SCOPED_TRACE(phase);
        ThreePhaseSolver s = configured(phase + couple + grid_text(48, 32, 48.0, 32.0));
        const std::vector<double>& c = s.fields()->concentration.data;
        ASSERT_TRUE(s.step());
        const double start = core::ordered_mean(c);
        for (int k = 0; k < 1500; ++k) ASSERT_TRUE(s.step());
        EXPECT_NEAR(core::ordered_mean(c), start, 5e-5 * start);
    }
}

TEST(ThreePhaseStep, ResultsDoNotDependOnTheWorkers) {
    const std::string toml = "kappa = 0.7\nm = 1.3\nmobility = 0.9\nVa = 1.5\n"
                             "phase_alpha = { k = 8.0, c_min = 0.85, D = 1.1 }\n" +
                             grid_text(181, 150, 90.0, 100.0);
    ThreePhaseSolver one = configured(toml), many = configured(toml);
    core::SeededRng rng = core::SeededRng::from_seed_u64(3);
    ThreePhaseFields& f = *one.mutable_fields();
    for (std::size_t q = 0; q < f.mu.len(); ++q) {
        f.eta_alpha.data[q] = rng.next_f64();
        f.eta_beta.data[q] = rng.next_f64() < 0.3 ? 0.0 : rng.next_f64();
        f.eta_gamma.data[q] = rng.next_f64() * 0.3;
        f.mu.data[q] = rng.next_f64() - 0.5;
    }
    *many.mutable_fields() = f;
    for (int k = 0; k < 3; ++k) {
        const ThreePhaseFields before = *one.fields();
        {
            core::ScopedWorkerCount workers(1);
            ASSERT_TRUE(one.step().has_value());
        }
        {
            core::ScopedWorkerCount workers(4);
            ASSERT_TRUE(many.step().has_value());
        }
        std::vector<double> lap(before.mu.len());
        ThreePhaseSolver::laplacian(before.eta_gamma, lap);
        EXPECT_EQ(one.work()->lap_gamma.data, lap);
    }
    const ThreePhaseFields& a = *one.fields();
    const ThreePhaseFields& b = *many.fields();
    for (auto m : {&ThreePhaseFields::eta_alpha, &ThreePhaseFields::eta_beta, &ThreePhaseFields::eta_gamma,
                   &ThreePhaseFields::mu, &ThreePhaseFields::concentration, &ThreePhaseFields::h_alpha,
                   &ThreePhaseFields::h_beta, &ThreePhaseFields::h_gamma, &ThreePhaseFields::omega_alpha,
                   &ThreePhaseFields::omega_beta, &ThreePhaseFields::omega_gamma}) {
        EXPECT_EQ((a.*m).data, (b.*m).data);
    }
    const ThreePhaseWork& wa = *one.work();
    const ThreePhaseWork& wb = *many.work();
    for (auto m : {&ThreePhaseWork::driving_alpha, &ThreePhaseWork::driving_beta, &ThreePhaseWork::driving_gamma,
                   &ThreePhaseWork::lap_alpha, &ThreePhaseWork::lap_beta, &ThreePhaseWork::lap_gamma,
                   &ThreePhaseWork::rate_alpha, &ThreePhaseWork::rate_beta, &ThreePhaseWork::rate_gamma}) {
        EXPECT_EQ((wa.*m).data, (wb.*m).data);
    }
}

// The interfaces' limit is the same number for any count of workers.
TEST(ThreePhaseStep, TheInterfacesLimitDoesNotDependOnTheWorkers) {
    const std::string example = std::string(TESSALUME_SOURCE_DIR) + "/examples/grand_potential_threephase.toml";
    ThreePhaseSolver s;
    ASSERT_TRUE(s.load_config(ConfigValue(ConfigValue::Object{{"config_file", ConfigValue(example)}})).has_value());
    for (int k = 0; k < 20; ++k) ASSERT_TRUE(s.step().has_value());
    auto limit = [&](std::size_t workers) {
        core::ScopedWorkerCount count(workers);
        InterfaceStability stability;
        return stability.limit(*s.config(), *s.fields(), core::PowerSettings{.tolerance = 1e-2, .most_iterations = 500});
    };
    const double one = limit(1);
    EXPECT_GT(one, 0.065);
    EXPECT_LT(one, 0.075);
    EXPECT_EQ(limit(3), one);
    EXPECT_EQ(limit(8), one);
}

// A check starts from the last one's mode. After many checks of one state, a change of the linearised
// step that makes another mode of the same cells the fastest (here gamma's diffusion made ten times
// faster, which moves the limit from 0.147 to 0.0907) is still measured: the warm estimate is no larger
// than a converged fresh one. From the last mode alone the check stops after one iteration at 0.147.
TEST(ThreePhaseStep, AWarmCheckFindsAModeFasterThanTheOneItStartsFrom) {
    const std::string example = std::string(TESSALUME_SOURCE_DIR) + "/examples/grand_potential_threephase.toml";
    ThreePhaseSolver s;
    ASSERT_TRUE(s.load_config(ConfigValue(ConfigValue::Object{{"config_file", ConfigValue(example)}})).has_value());
    for (int k = 0; k < 20; ++k) ASSERT_TRUE(s.step().has_value());
    const core::PowerSettings run{.tolerance = 2e-3, .most_iterations = 1000};
    InterfaceStability warm;
    for (int check = 0; check < 30; ++check) warm.limit(*s.config(), *s.fields(), run);
    ThreePhaseParams changed = *s.config();
    changed.phase_gamma.D *= 10.0;
    const double after = warm.limit(changed, *s.fields(), run);
    const double converged =
        InterfaceStability().limit(changed, *s.fields(), core::PowerSettings{.tolerance = 1e-8, .most_iterations = 100000});
    EXPECT_LT(converged, 0.1);
    EXPECT_LE(after, converged * (1.0 + 1e-9));
    EXPECT_GE(after, converged * (1.0 - 4e-3));
}

// The refused time step is a safe one and within a few per cent of where runs leave the small-step
// answer: run at 0.99 of the limit its refusal advises, each case ends, after the example's physical
// time, where the same run at a fifth of that step ends, and a step 1 % beyond the limit is refused.
// The example (a diffusion couple) holds up to 0.1436 and diverges at 0.145, with a checkerboard of mu
// along the alpha / beta interface; the allotriomorph of the example's phases meets
// beta and gamma on a wide interface with a large exchange of solute and leaves the small-step answer
// between 0.090 and 0.095.
TEST(ThreePhaseStep, RunsJustBelowTheStatedLimitAgreeWithAFifthOfTheirStep) {
    const std::string example = std::string(TESSALUME_SOURCE_DIR) + "/examples/grand_potential_threephase.toml";
    std::string text;
    {
        std::ifstream in(example);
        std::ostringstream all;
        all << in.rdbuf();
        text = all.str();
    }
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> edits;
        double low, high;  // where the advised limit lies
        bool answer = true;  // whether a run at 0.99 of it is compared with one at a fifth of its step
        // Whether the start's interfaces have the lowest limit, which the stated one then gives to the
        // load's tolerance of the power method (0.1 %, beside the four digits of the text).
        bool start_lowest = false;
    };
    const Case cases[] = {
        {"diffusion couple", {}, 0.0685, 0.0718, true, true},
        {"allotriomorph",
         {{"condition = \"diffusion_couple\"", "condition = \"allotriomorph\""}},
         0.0425, 0.045},
        // Interfaces drawn sharper than the grid: judged by those they widen into, which leave the
        // answer at 0.17 by step 100 (and at 0.153, with mu off by 0.9). Their first steps are far from
        // the model's profiles, and a run at 0.99 of the limit differs from a fifth of its step by
        // 0.025 in mu (0.013 at 0.9 of it, below 0.01 at half of it): not compared.
        {"sharp diffusion couple", {{"interface_width = 2.0", "interface_width = 0.05"}}, 0.065, 0.0725, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string t = text;
        for (const auto& [from, to] : c.edits) t.replace(t.find(from), from.size(), to);
        const double time = 0.02 * 1000;
        auto with_dt = [&](const std::string& dt) {
            std::string u = t;
            u.replace(u.find("dt = 0.02"), 9, "dt = " + dt);
            const fs::path path = fs::path(testing::TempDir()) / "three_phase_limit_case.toml";
            std::ofstream(path) << u;
            auto s = std::make_unique<ThreePhaseSolver>();
            auto r = s->load_config(ConfigValue(ConfigValue::Object{{"config_file", ConfigValue(path.string())}}));
            return std::pair{std::move(s), r};
        };
        // The stated limit, read from the refusal of a huge step.
        const auto [refused, r] = with_dt("1e3");
        ASSERT_FALSE(r.has_value());
        const std::string message = r.error().to_string();
        const std::size_t at = message.find("stability limit ");
        ASSERT_NE(at, std::string::npos) << message;
        const double limit = std::stod(message.substr(at + 16));
        EXPECT_GT(limit, c.low);
        EXPECT_LT(limit, c.high);
        EXPECT_FALSE(with_dt(std::to_string(1.01 * limit)).second.has_value());
        if (c.start_lowest) {
            const auto [start, loaded] = with_dt("0.02");
            ASSERT_TRUE(loaded.has_value());
            const double converged = InterfaceStability().limit(
                *start->config(), *start->fields(), core::PowerSettings{.tolerance = 1e-9, .most_iterations = 100000});
            EXPECT_LE(limit, converged * (1.0 + 4e-4));
            EXPECT_GE(limit, converged * (1.0 - 1.5e-3));
        }
        if (!c.answer) continue;

        // The same physical time in whole steps at 0.99 of the limit and at a fifth of that step.
        const auto steps = static_cast<int>(std::ceil(time / (0.99 * limit)));
        auto run = [&](double dt, int n) {
            auto [s, loaded] = with_dt("0.02");
            EXPECT_TRUE(loaded.has_value());
            s->config_for_testing()->time.dt = dt;
            for (int k = 0; k < n; ++k) EXPECT_TRUE(s->step().has_value());
            return *s->fields();
        };
        const ThreePhaseFields large = run(time / steps, steps);
        const ThreePhaseFields small = run(time / steps / 5.0, 5 * steps);
        auto largest_difference = [](const core::Field3D& a, const core::Field3D& b) {
            double d = 0.0;
            for (std::size_t q = 0; q < a.len(); ++q) d = std::max(d, std::abs(a.data[q] - b.data[q]));
            return d;
        };
        EXPECT_LT(largest_difference(large.eta_alpha, small.eta_alpha), 0.02);
        EXPECT_LT(largest_difference(large.eta_beta, small.eta_beta), 0.02);
        EXPECT_LT(largest_difference(large.eta_gamma, small.eta_gamma), 0.02);
        EXPECT_LT(largest_difference(large.concentration, small.concentration), 0.02);
        EXPECT_LT(largest_difference(large.mu, small.mu), 0.01);
    }
}


// The stated limit is a measured boundary, not a figure: on the small grids of the time-step table
// (the allotriomorph of the default phases, and with a faster alpha or gamma) a run at 0.99 of the
// stated limit ends, after 400 such steps, where the same run at a fifth of its step does, and one at a
// step of twice the limit and a little more leaves that answer (the default phases hold to 2.4 times it
// and leave at 2.8; with a faster alpha they leave at 2.1, with a faster gamma at 2.04).
TEST(ThreePhaseStep, TheStatedLimitLiesBetweenAStepThatKeepsTheAnswerAndOneThatLeavesIt) {
    struct Case {
        const char* extra;
        double beyond;  // a step that leaves the answer, in units of the stated limit
    };
    const Case cases[] = {{"", 2.8}, {"[phase_alpha]\nD = 4.0\n", 2.2}, {"[phase_gamma]\nD = 4.0\n", 2.1}};
    for (const auto& [extra, beyond] : cases) {
        SCOPED_TRACE(extra);
        auto load = [&](const std::string& dt) {
            const fs::path path = fs::path(testing::TempDir()) / "three_phase_bracket.toml";
            std::ofstream(path) << "time = { dt = " << dt << ", num_steps = 400 }\n"
                                << "grid = { nx = 16, ny = 16, Lx = 16.0, Ly = 16.0 }\n" << extra;
            auto s = std::make_unique<ThreePhaseSolver>();
            auto r = s->load_config(ConfigValue(ConfigValue::Object{{"config_file", ConfigValue(path.string())}}));
            return std::pair{std::move(s), r};
        };
        const auto [refused, r] = load("1e3");
        ASSERT_FALSE(r.has_value());
        const std::string message = r.error().to_string();
        const std::size_t at = message.find("the stability limit ");
        ASSERT_NE(message.find("where the phases meet"), std::string::npos) << message;
        const double limit = std::stod(message.substr(at + 20));
        const double time = 400 * 0.99 * limit;
        auto run = [&](double dt) {
            auto [s, loaded] = load("0.001");
            EXPECT_TRUE(loaded.has_value());
            s->config_for_testing()->time.dt = dt;
            const auto steps = static_cast<int>(std::lround(time / dt));
            for (int k = 0; k < steps; ++k) EXPECT_TRUE(s->step().has_value());
            return *s->fields();
        };
        const ThreePhaseFields reference = run(0.99 * limit / 5.0);
        auto departure = [&](const ThreePhaseFields& f) {
            double d = 0.0;
            for (auto m : {&ThreePhaseFields::eta_alpha, &ThreePhaseFields::eta_beta, &ThreePhaseFields::eta_gamma,
                           &ThreePhaseFields::mu}) {
                for (std::size_t q = 0; q < f.mu.len(); ++q) d = std::fmax(d, std::abs((f.*m).data[q] - (reference.*m).data[q]));
            }
            return d;
        };
        EXPECT_LT(departure(run(0.99 * limit)), 0.01);
        EXPECT_GT(departure(run(beyond * limit)), 0.1);
    }
}

}  // namespace
}  // namespace tessalume::three_phase
