// Helpers of the oxidation solvers' tests, beside the shared solver test helpers they reuse:
// configuration values, TOML records read from text, a thread-count comparison, a fixture with a
// test directory of its own that configures a solver from a file in it, and the grids and expectations
// of the contents a solver writes on its faces.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/number_text.hpp"
#include "core/parallel.hpp"
#include "core/record_reader.hpp"
#include "core/toml_value.hpp"
#include "solvers/grand_potential/common/oxide/run.hpp"
#include "tessalume/config_value.hpp"
#include "tessalume/error.hpp"
#include "tests/support/solver_test_support.hpp"

namespace tessalume::gp_oxide_test {

namespace fs = std::filesystem;

inline ConfigValue object(std::initializer_list<std::pair<const std::string, ConfigValue>> entries) {
    return ConfigValue(ConfigValue::Object(entries));
}
inline ConfigValue num(double v) { return ConfigValue::real(v); }
inline ConfigValue count(std::uint64_t v) { return ConfigValue::unsigned_int(v); }

using solver_test::lines_of;
using solver_test::read_file;

inline std::string error_text(const Result<>& r) { return r ? std::string("success") : r.error().to_string(); }

// The largest difference between two runs' values of a field, as a share of the range of `fine`'s.
inline double largest_gap_of_range(const std::vector<double>& coarse, const std::vector<double>& fine) {
    double lo = fine.empty() ? 0.0 : fine[0], hi = lo, apart = 0.0;
    for (std::size_t c = 0; c < fine.size(); ++c) {
        lo = std::fmin(lo, fine[c]);
        hi = std::fmax(hi, fine[c]);
        apart = std::fmax(apart, std::fabs(coarse[c] - fine[c]));
    }
    return apart / (hi - lo);
}

// A 64 x 32 grid of unit cells and ten steps of 0.01.
// The warnings line of the status file that solver `s` writes after checking its state at `step` (an
// output point of its run), the check's terminal warnings kept off the test's output.
template <class S>
std::string status_warnings_at(const S& s, std::uint64_t step, const fs::path& directory) {
    testing::internal::CaptureStderr();
    const auto checked = s.checked_summary(step);
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(checked) << checked.error().to_string();
    EXPECT_TRUE(s.write_status());
    return lines_of(read_file(directory / "status.txt")).back();
}

inline constexpr const char* kGridTime = "[grid]\nnx = 64\nny = 32\nLx = 64.0\nLy = 32.0\n[time]\ndt = 0.01\nnum_steps = 10\n";

// Expects `run()` to return the same value with one worker thread and with four; the thread count
// is restored after, whatever happens.
template <class F>
void expect_same_for_one_and_four_threads(F&& run) {
    auto with_workers = [&](std::size_t n) {
        tessalume::core::ScopedWorkerCount workers(n);
        return run();
    };
    const auto one = with_workers(1);
    const auto many = with_workers(4);
    EXPECT_TRUE(one == many);
}

// Scales the values of `f` in row (j, k) by 1 - (j + ny k) / (2 ny nz), so that no two rows or planes
// hold the same values: unlike after a step, no image row or face plane then holds a copy of the one
// the boundary step copies into it.
inline void vary_across_rows(core::Field3D& f) {
    const double rows = static_cast<double>(f.ny * f.nz);
    for (std::size_t r = 0; r < f.ny * f.nz; ++r) {
        for (std::size_t i = 0; i < f.nx; ++i) f.data[i + f.nx * r] *= 1.0 - static_cast<double>(r) / (2.0 * rows);
    }
}

// Raises the oxygen potential `mu_O` of row (j, k) by 0.05 (j + ny k) / (ny nz) off the surface x = 0
// (which keeps its fixed value), so that it has a gradient across rows and its fluxes there take the
// mobilities of the rows' oxide fractions.
inline void tilt_across_rows(core::Field3D& mu_O) {
    const double rows = static_cast<double>(mu_O.ny * mu_O.nz);
    for (std::size_t r = 0; r < mu_O.ny * mu_O.nz; ++r) {
        for (std::size_t i = 1; i < mu_O.nx; ++i) mu_O.data[i + mu_O.nx * r] += 0.05 * static_cast<double>(r) / rows;
    }
}

// Steps `fused` with step() and `manual` with the kernels one after another (adaptive time step,
// reaction part or run_reaction_substeps, chemical potentials, concentrations, boundaries), `steps`
// times each; after every step `fields(state)` must be equal for both.
template <class S, class Fields>
void expect_step_matches_kernels(const S& fused, const S& manual, int steps, Fields&& fields) {
    for (int q = 0; q < steps; ++q) {
        ASSERT_TRUE(fused.step());
        const auto& p = manual.state()->params;
        if (p.use_adaptive_dt) manual.compute_adaptive_dt();
        if (p.use_staggered) {
            ASSERT_TRUE(manual.run_reaction_substeps());
        } else {
            ASSERT_TRUE(manual.compute_grand_potentials());
            ASSERT_TRUE(manual.compute_driving_forces());
            ASSERT_TRUE(manual.update_order_parameters());
        }
        ASSERT_TRUE(manual.update_chemical_potentials());
        ASSERT_TRUE(manual.update_concentrations());
        ASSERT_TRUE(manual.apply_boundary_conditions());
        EXPECT_TRUE(fields(*fused.state()) == fields(*manual.state())) << "step " << q;
    }
}

// For each of `modes` (keys put in front of `text`): two solvers S configured from the same text by
// load(solver, text), their xi varied and mu_O tilted across rows (vary_across_rows, tilt_across_rows:
// the boundary step's copies then change the first step's values, and the oxide fractions whose
// mobilities the transport takes must follow them), stepped three times by expect_step_matches_kernels, with one worker and with four; the fields of the
// stepped solver must also be the same for both worker counts.
template <class S, class Load, class Fields>
void expect_steps_match_kernels_for_any_thread_count(std::initializer_list<const char*> modes, const std::string& text,
                                                     Load&& load, Fields&& fields) {
    for (const char* mode : modes) {
        expect_same_for_one_and_four_threads([&] {
            S s, kernels;
            EXPECT_TRUE(load(s, mode + text));
            EXPECT_TRUE(load(kernels, mode + text));
            for (S* o : {&s, &kernels}) {
                vary_across_rows(o->state()->xi);
                tilt_across_rows(o->state()->mu_O);
            }
            expect_step_matches_kernels(s, kernels, 3, fields);
            return fields(*s.state());
        });
    }
}

// As expect_steps_match_kernels_for_any_thread_count for one configuration, with the oxygen potential
// of the surface cell `cell` (i = 0) set to `value` in both solvers before the first step: the
// grand potentials then see it before the transport fixes it.
template <class S, class Load, class Fields>
void expect_steps_match_kernels_off_surface(const std::string& text, std::size_t cell, double value, Load&& load,
                                            Fields&& fields) {
    expect_same_for_one_and_four_threads([&] {
        S s, kernels;
        EXPECT_TRUE(load(s, text));
        EXPECT_TRUE(load(kernels, text));
        for (S* o : {&s, &kernels}) o->state()->mu_O.data[cell] = value;
        expect_step_matches_kernels(s, kernels, 2, fields);
        return fields(*s.state());
    });
}

using solver_test::read_record;

// A fresh directory "{temp}/{prefix}{test name}" for each test, removed afterwards.
class SolverFileTest : public solver_test::TempDirTest {
protected:
    explicit SolverFileTest(std::string prefix) : TempDirTest(std::move(prefix)) {}

    // Configures `s` from a solver file holding `body` as it is.
    template <class S>
    Result<> load_text(S& s, const std::string& body) {
        const fs::path file = dir_ / "solver.toml";
        std::ofstream(file) << body;
        return s.load_config(object({{"config_file", ConfigValue(file.string())}}));
    }

    // Configures `s` from a solver file holding `text`, its output going into "{dir}/out" with CSV
    // statistics and the given cadence keys.
    template <class S>
    Result<> load_file(S& s, const std::string& text, const std::string& output = "interval = 10, stats_interval = 5") {
        return load_text(s, "output = { directory = \"" + (dir_ / "out").string() + "\", save_csv = true, " + output +
                                " }\n" + text);
    }

    // A NaN put into xi before a step on a 6 x 4 grid: the step's cut of xi to [0, 1] lets it through,
    // so the check after the step names xi as the field that blew up.
    template <class S>
    void expect_a_nan_in_xi_named_after_the_step() {
        S s;
        ASSERT_TRUE(load_file(s, "[grid]\nnx = 6\nny = 4\nLx = 6.0\nLy = 4.0\n[time]\ndt = 0.001\nnum_steps = 1\n"));
        s.state()->xi.data[2 + 6 * 2] = std::nan("");
        s.step_passes();
        const auto checked = s.checked_summary(1);
        ASSERT_FALSE(checked);
        EXPECT_NE(checked.error().to_string().find("xi is not finite"), std::string::npos) << checked.error().to_string();
    }

    // A solver file `text` whose chi_min (the largest double) makes a cell's total content overflow
    // at the start: the run fails at its first output point with `failure` and writes no snapshot,
    // statistics or status file.
    template <class S>
    void expect_a_total_beyond_the_doubles_writes_nothing(const std::string& text, const std::string& failure) {
        S s;
        ASSERT_TRUE(load_file(s, "chi_min = 1.7976931348623157e308\n" + text));
        Result<> result;
        (void)run_quietly(s, &result);
        ASSERT_FALSE(result);
        EXPECT_NE(error_text(result).find(failure), std::string::npos) << error_text(result);
        if (fs::exists(dir_ / "out")) {
            for (const auto& e : fs::directory_iterator(dir_ / "out")) ADD_FAILURE() << "written: " << e.path();
        }
    }

    // How far apart, as a share of the finer run's range, mu_O lies after `steps` steps of `dt` and after
    // five times as many steps of a fifth of it, for solver `S` configured from `text`.
    template <class S>
    double mu_O_gap_to_a_fifth_of_the_step(const std::string& text, double dt, int steps) {
        auto run = [&](double step, int count) {
            S s;
            EXPECT_TRUE(load_file(s, text + "[time]\ndt = " + gp_oxide::plain(step) + "\nnum_steps = 1\n"));
            for (int q = 0; q < count; ++q) EXPECT_TRUE(s.step());
            return s.state()->mu_O.data;
        };
        return largest_gap_of_range(run(dt, steps), run(dt / 5.0, 5 * steps));
    }

    // The console text of a whole run.
    template <class S>
    std::string run_quietly(const S& s, Result<>* result) {
        ::testing::internal::CaptureStdout();
        *result = s.run();
        return ::testing::internal::GetCapturedStdout();
    }
};

// Calls f(i, j, k, cell) for every cell on a face of an nx x ny x nz grid (the z faces only where nz > 1,
// cell = i + nx * (j + ny * k)) and returns how many there are.
template <class F>
std::size_t for_each_face_cell(std::size_t nx, std::size_t ny, std::size_t nz, F&& f) {
    std::size_t faces = 0;
    for (std::size_t k = 0; k < nz; ++k) {
        for (std::size_t j = 0; j < ny; ++j) {
            for (std::size_t i = 0; i < nx; ++i) {
                if (i == 0 || i == nx - 1 || j == 0 || j == ny - 1 || (nz > 1 && (k == 0 || k == nz - 1))) {
                    ++faces;
                    f(i, j, k, i + nx * (j + ny * k));
                }
            }
        }
    }
    return faces;
}

// A grid of unit spacing on which the faces' contents are checked, with the gas zone at its low x face:
// `keys` for the [grid] table, `gas` for initial.gas_zone_width (0: none), `gas_cells` the columns
// i < gas that the zone holds.
struct FaceGrid {
    std::string keys;
    double gas = 0.0;
    std::size_t gas_cells = 0;
    std::string trace() const { return keys + "gas_zone_width = " + core::format_shortest(gas); }
};

// The three grids of the faces' checks: nx x ny, the same across nz planes, and nx x ny with a gas zone
// `gas` wide.
inline std::vector<FaceGrid> face_grids(std::size_t nx, std::size_t ny, std::size_t nz, double gas) {
    const auto axis = [](const char* n, const char* L, std::size_t v) {
        return std::string(n) + " = " + std::to_string(v) + "\n" + L + " = " + std::to_string(v) + ".0\n";
    };
    const std::string plane = axis("nx", "Lx", nx) + axis("ny", "Ly", ny);
    return {{plane, 0.0, 0},
            {plane + axis("nz", "Lz", nz), 0.0, 0},
            {plane, gas, static_cast<std::size_t>(std::ceil(gas))}};
}

// Expects the contents that state `st` writes on every face cell of `grid`: its oxygen content
// cO_gamma is the surface's `surface` at i = 0 and across the gas zone, and elsewhere `oxygen(mu_O)` of
// the cell's own potential; where the solver holds A (`alloy` given), cA_gamma is 0 in the gas zone and
// `alloy(mu_A)` elsewhere. The boundary copies replace a face cell's potentials after its own update, so
// a content left from before the copy shows here.
template <class State, class Oxygen, class Alloy = std::nullptr_t>
void expect_face_contents(const State& st, const FaceGrid& grid, double surface, Oxygen&& oxygen,
                          Alloy&& alloy = nullptr) {
    const auto check = [&](std::size_t i, std::size_t j, std::size_t k, std::size_t cell) {
        const bool gas = i < grid.gas_cells;
        EXPECT_EQ(st.cO_gamma.data[cell], i == 0 || gas ? surface : oxygen(st.mu_O.data[cell]))
            << i << ", " << j << ", " << k;
        if constexpr (!std::is_null_pointer_v<std::decay_t<Alloy>>) {
            EXPECT_EQ(st.cA_gamma.data[cell], gas ? 0.0 : alloy(st.mu_A.data[cell])) << i << ", " << j << ", " << k;
        }
    };
    EXPECT_GT(for_each_face_cell(st.xi.nx, st.xi.ny, st.xi.nz, check), 0u);
}

// Varies the start's order parameters `fields` across rows (vary_across_rows), then runs `steps` steps
// by step() (true when the step succeeds) and calls check() after the first and after the last. The
// first step starts from values no copy has touched: a face row or plane that keeps the content of its
// own update, not that of the potential its copy takes, is off there by what sets the two rows apart.
// After it each face plane is a copy of its neighbour, and with the z stencil wrapping the two planes'
// own updates agree to rounding, so a later step alone would not show a z face's missing content copy.
template <class Step, class Check>
void expect_faces_over_steps(std::initializer_list<core::Field3D*> fields, int steps, Step&& step, Check&& check) {
    for (core::Field3D* f : fields) vary_across_rows(*f);
    for (int q = 0; q < steps; ++q) {
        ASSERT_TRUE(step()) << "step " << q;
        if (q == 0 || q + 1 == steps) {
            SCOPED_TRACE("after step " + std::to_string(q + 1));
            check();
        }
    }
}

}  // namespace tessalume::gp_oxide_test
