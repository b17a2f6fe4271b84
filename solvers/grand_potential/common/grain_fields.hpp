// Pieces shared by the two grand-potential grain solvers (grain + Cahn-Hilliard, grain + spinodal):
// the 2-D grain grid record, the periodic five-point Laplacian, the periodic Voronoi polycrystal, the
// grain map, range statistics, the checks of a configuration and of a run's state, the snapshot and
// statistics files (through core/output) with the output-directory lock, the inline-key lookups and
// the run schedules. The row kernels (Stencil, laplacian_row, fmax_of, fmin_of, square_sum_row) stay
// inline here so that the solvers' vectorised loops inline them; the other bodies are in grain_fields.cpp.
#pragma once

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <limits>
#include <mutex>
#include <new>
#include <numbers>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>


#include "core/clock.hpp"
#include "core/config_road.hpp"
#include "core/config_records.hpp"
#include "core/core_error.hpp"
#include "core/log.hpp"
#include "core/number_text.hpp"
#include "core/output/output.hpp"
#include "core/parallel.hpp"
#include "core/record_reader.hpp"
#include "core/rows.hpp"
#include "core/reporters.hpp"
#include "core/rng.hpp"
#include "core/run_schedule.hpp"
#include "core/stability.hpp"
#include "core/step_limits.hpp"
#include "tessalume/config_value.hpp"
#include "tessalume/error.hpp"
#include "tessalume/progress.hpp"

namespace tessalume::gp_grain {

// ---------------------------------------------------------------------------------------------
// Grid

// The 2-D grain grid ("struct GridParams"): nx, ny required; Lx, Ly 100.0 each when absent.
struct GridParams {
    std::uint64_t nx = 0, ny = 0;
    double Lx = 100.0, Ly = 100.0;

    static const core::Record<GridParams>& toml_record();
    friend bool operator==(const GridParams&, const GridParams&) = default;
};

core::ReadResult<GridParams> visit_grain_grid_params_map(const toml::table& t);
core::ReadResult<GridParams> visit_grain_grid_params_seq(const toml::array& a);

// Grid geometry used by the steps and the writers.
struct GridDims {
    std::size_t nx = 0, ny = 0;
    double dx = 0.0, dy = 0.0;
    std::size_t cells() const { return nx * ny; }
};

// nx·ny cells and `fields` arrays of them, or nothing when the sizes cannot be addressed.
std::optional<std::size_t> checked_cells(std::uint64_t nx, std::uint64_t ny, std::uint64_t fields);

// The rows around row j of a periodic grid and the coefficients of the five-point Laplacian.
struct Stencil {
    const double* row;
    const double* up;    // row j + 1 (wrapped)
    const double* down;  // row j − 1 (wrapped)
    std::size_t nx;
    double a, b;         // 1/(dx·dx), 1/(dy·dy)

    Stencil(std::span<const double> v, const GridDims& g, std::size_t j)
        : row(v.data() + g.nx * j),
          up(v.data() + g.nx * (j + 1 == g.ny ? 0 : j + 1)),
          down(v.data() + g.nx * (j == 0 ? g.ny - 1 : j - 1)),
          nx(g.nx),
          a(1.0 / (g.dx * g.dx)),
          b(1.0 / (g.dy * g.dy)) {}

    // b·((N − 2C) + S) + a·((E − 2C) + W), 2C computed as C + C; an axis of one cell contributes 0.
    double at(std::size_t i) const {
        const std::size_t ie = i + 1 == nx ? 0 : i + 1;
        const std::size_t iw = i == 0 ? nx - 1 : i - 1;
        const double c = row[i];
        const double c2 = c + c;
        return b * ((up[i] - c2) + down[i]) + a * ((row[ie] - c2) + row[iw]);
    }
};

// The Laplacian of row j of a periodic field into out[0, nx): the same values as Stencil::at, the
// inner cells in a loop without wrap-around that the compiler vectorises.
__attribute__((always_inline)) inline void laplacian_row(const Stencil& st, double* __restrict out) {
    const std::size_t nx = st.nx;
    const double* __restrict row = st.row;
    const double* __restrict up = st.up;
    const double* __restrict down = st.down;
    const double a = st.a, b = st.b;
    out[0] = st.at(0);
    for (std::size_t i = 1; i + 1 < nx; ++i) {
        const double c = row[i];
        const double c2 = c + c;
        out[i] = b * ((up[i] - c2) + down[i]) + a * ((row[i + 1] - c2) + row[i - 1]);
    }
    if (nx > 1) out[nx - 1] = st.at(nx - 1);
}

// max(x, y) and min(x, y) as the C library computes them: a NaN argument gives the other argument,
// and of two equal values (zeros of either sign) the second is returned. Written out so that loops
// using them stay free of calls.
__attribute__((always_inline)) inline double fmax_of(double x, double y) { return y != y ? x : (x > y ? x : y); }
__attribute__((always_inline)) inline double fmin_of(double x, double y) { return y != y ? x : (x < y ? x : y); }

// Σ η² of the cells [base, base + nx) into out[0, nx): the squares of the grains a for which
// takes_part(a) holds, added in ascending grain order to +0. A grain left out must be zero all along
// the row (it would add exactly +0).
template <class TakesPart>
__attribute__((always_inline)) inline void square_sum_row(const std::vector<std::vector<double>>& etas,
                                                          std::size_t base, std::size_t nx, TakesPart takes_part,
                                                          double* __restrict out) {
    for (std::size_t i = 0; i < nx; ++i) out[i] = 0.0;
    for (std::size_t a = 0; a < etas.size(); ++a) {
        if (!takes_part(a)) continue;
        const double* __restrict e = etas[a].data() + base;
#pragma GCC ivdep
        for (std::size_t i = 0; i < nx; ++i) out[i] += e[i] * e[i];
    }
}

// The periodic five-point Laplacian of a whole field.
void periodic_laplacian(std::span<const double> v, const GridDims& g, std::span<double> out);

std::vector<double> periodic_laplacian(std::span<const double> v, const GridDims& g);

// ---------------------------------------------------------------------------------------------
// Voronoi polycrystal

struct Seed {
    double x = 0.0, y = 0.0;
};

// One uniform double in [0, 1) from one 64-bit output.
double uniform(core::SeededRng& rng);

// n seeds in [0, Lx) × [0, Ly), two draws each, x first.
std::vector<Seed> draw_seeds(core::SeededRng& rng, std::size_t n, double Lx, double Ly);

// Minimum image of a difference along an axis of length L.
double min_image(double d, double L);

// The cosine blend: 0 beyond 1, falling from 1 (t <= 0) to 0 (t = 1).
double cosine_blend(double t);

// How the blend arguments are grouped: ((d1 − d2) + w) / 2w (grain + Cahn-Hilliard) or
// (d1 − (d2 − w)) / 2w (grain + spinodal).
enum class BlendGrouping { DifferenceFirst, WidthFirst };

// Fills etas[g][cell] for every grain from the nearest and second-nearest seed of each cell (periodic
// distances, ties to the lower index). Every other value is left as it is (zero on entry).
void fill_voronoi(std::vector<std::vector<double>>& etas, const std::vector<Seed>& seeds, const GridDims& g,
                         double Lx, double Ly, double w, BlendGrouping grouping);

// ---------------------------------------------------------------------------------------------
// Derived quantities

// Per cell the index of the largest order parameter; a later grain wins only when strictly larger,
// so ties (and values that are not numbers) keep the lower index.
std::vector<std::int32_t> grain_map(const std::vector<std::vector<double>>& etas, std::size_t cells);

// Number of grains whose share of the cells (by the grain map) exceeds 0.1 %.
std::uint64_t map_active_grains(const std::vector<std::int32_t>& map, std::size_t grains);

// Minimum and maximum passing over NaN (from ±1.7976931348623157e308), and the mean of the values
// summed in index order.
struct RangeStats {
    double min = std::numeric_limits<double>::max();
    double max = -std::numeric_limits<double>::max();
    double mean = 0.0;
};

RangeStats range_stats(std::span<const double> v);

// ---------------------------------------------------------------------------------------------
// Files

// The step with zeros in front up to six digits.
std::string step_digits(std::uint64_t step);

// The lock of the output directory of the output record `o` for a run: held from the run's start
// to its end, so that no other run writes there meanwhile. Nothing to lock (and no directory made)
// when the run writes no file.
template <class O>
core::CoreResult<core::output::DirectoryLock> lock_output(const O& o) {
    if (!o.save_vtk && !o.save_csv) return core::output::DirectoryLock{};
    return core::output::DirectoryLock::acquire(o.directory);
}

// One Float64 or Int32 DataArray of a snapshot: a row of nx values per line, each value followed by
// a space.
void write_vtk_float_array(core::output::VtkImageWriter& out, std::string_view name,
                                  std::span<const double> values, const GridDims& g);

void write_vtk_int_array(core::output::VtkImageWriter& out, std::string_view name,
                                std::span<const std::int32_t> values, const GridDims& g);

// The snapshot "{prefix}_step_{step:06}.vti" of the output record `o` (directory, prefix, save_vtk):
// nothing when save_vtk is off; else the directory is created and the file written whole or not at
// all, with the head, the arrays `body(out)` writes and the tail. The first failure.
template <class O, class Body>
core::CoreResult<> write_snapshot_file(const O& o, std::uint64_t step, const GridDims& g, std::string_view scalars,
                                       Body body) {
    namespace out = core::output;
    if (!o.save_vtk) return {};
    if (auto r = out::create_directory(o.directory); !r) return r;
    out::VtkHeader h;
    h.extent = out::vtk_extent(g.nx, g.ny, 1);
    h.spacing = core::format_shortest(g.dx) + " " + core::format_shortest(g.dy) + " 1.0";
    h.scalars = std::string(scalars);
    h.cell_data_inline = true;
    auto vtk = out::VtkImageWriter::create(out::join_path(o.directory, o.prefix + "_step_" + step_digits(step) + ".vti"), h);
    if (!vtk) return std::unexpected(vtk.error());
    body(*vtk);
    return vtk->commit();
}

// Appends `row` (with its line feed) to "{prefix}_statistics.csv" of the output record `o`, written
// after `header()` when the file is new: nothing when save_csv is off; the directory is created
// first. The first failure.
template <class O, class Header>
core::CoreResult<> append_statistics_file(const O& o, Header header, const std::string& row) {
    namespace out = core::output;
    if (!o.save_csv) return {};
    if (auto r = out::create_directory(o.directory); !r) return r;
    return out::append_csv_row(out::join_path(o.directory, o.prefix + "_statistics.csv"), header(), row);
}

// ---------------------------------------------------------------------------------------------
// Configuration

// The output record of a grain solver ("struct OutputParams", six fields, each with its default):
// the solver's directory and prefix, interval (5000), stats_interval (1000), save_vtk and save_csv (true).
template <const char* Directory, const char* Prefix>
struct OutputParamsOf {
    std::string directory = Directory;
    std::string prefix = Prefix;
    std::uint64_t interval = 5000;
    std::uint64_t stats_interval = 1000;
    bool save_vtk = true;
    bool save_csv = true;

    static const core::Record<OutputParamsOf>& toml_record() {
        using O = OutputParamsOf;
        static const auto r = core::Record<O>("OutputParams")
                                  .defaulted("directory", &O::directory, Directory)
                                  .defaulted("prefix", &O::prefix, Prefix)
                                  .defaulted("interval", &O::interval, std::uint64_t{5000})
                                  .defaulted("stats_interval", &O::stats_interval, std::uint64_t{1000})
                                  .defaulted("save_vtk", &O::save_vtk, true)
                                  .defaulted("save_csv", &O::save_csv, true);
        return r;
    }
    friend bool operator==(const OutputParamsOf&, const OutputParamsOf&) = default;
};

// The validated record of an entry's configuration (core::read_config_road).
template <class P, class ReadInline>
std::expected<P, std::string> read_validated(const ConfigValue& config, ReadInline read_inline) {
    return core::read_config_road_validated<P>(config, read_inline);
}

// The rules both grain solvers apply after their own: a domain length whose spacing L/n is 0, below 0
// or not a number ("Grid Lx must be positive", "Grid Ly must be positive"), an infinite one ("Grid Lx
// must be finite"), a time step that is not finite ("dt must be finite") and any named coefficient
// that is not finite ("{name} must be finite"), in this order. The message of the first, or nothing.
struct NamedValue {
    const char* name;
    double value;
};

std::optional<std::string> check_computable(const GridParams& grid, double dt,
                                                   std::initializer_list<NamedValue> coefficients);

// The grid and time of the inline road, checked in this order: `grid` present, `time` present, then
// grid.nx, grid.ny (counts inside a non-empty `grid` object), time.dt (a number inside a non-empty
// `time` object), time.num_steps (a count). grid.Lx is 100 when absent; Ly always equals Lx. The
// message of the first failure, or nothing.
std::optional<std::string> read_inline_grid_time(const ConfigValue& config, GridParams& grid,
                                                        core::TimeParams& time);

// ---------------------------------------------------------------------------------------------
// Console and clocks

// Writes text to standard output under the standard-output lock.
void print_out(const std::string& text);

// The value right-aligned in `width` columns.
std::string right_aligned(std::uint64_t v, std::size_t width);

using core::seconds_of;
using core::whole_milliseconds;

// A load: the record `read(config)` (its message a configuration error) and the state `build(p)`
// of nx·ny cells in 2·n_grains + `further_arrays` arrays; the grid memory error ("Not enough memory
// for a grid of nx x ny x 1 points") when those cannot be addressed or allocated; then, before anything
// is allocated, the configuration error of `refuse(p)` when it holds one (a time step beyond the
// model's stability limit). Only a load that succeeds replaces the record and state and resets the step
// counter.
template <class P, class S, class Read, class Refuse, class Build>
Result<> load_checked(const ConfigValue& config, Read read, Refuse refuse, std::uint64_t further_arrays, Build build,
                      std::optional<P>& params, std::optional<S>& state, std::uint64_t& current_step) {
    std::expected<P, std::string> r = read(config);
    if (!r) return std::unexpected(core::CoreError::configuration(r.error()).to_error());
    P p = std::move(*r);
    const std::size_t nx = static_cast<std::size_t>(p.grid.nx), ny = static_cast<std::size_t>(p.grid.ny);
    const std::uint64_t arrays =
        p.n_grains > UINT64_MAX / 2 - further_arrays ? UINT64_MAX : 2 * p.n_grains + further_arrays;
    const std::optional<std::size_t> cells = checked_cells(p.grid.nx, p.grid.ny, arrays);
    if (!cells)
        return std::unexpected(core::CoreError::configuration(core::grid_memory_message(nx, ny, 1)).to_error());
    // cells * arrays * sizeof(double) fits in std::size_t here.
    if (auto refused = core::refuse_grid_beyond_memory(nx, ny, 1, static_cast<std::size_t>(arrays) * sizeof(double)))
        return std::unexpected(refused->to_error());
    if (std::optional<std::string> refused = refuse(p))
        return std::unexpected(core::CoreError::configuration(std::move(*refused)).to_error());
    core::CoreResult<S> st = core::allocate_grid(nx, ny, 1, [&] { return build(p); });
    if (!st) return std::unexpected(st.error().to_error());
    params = std::move(p);
    state = std::move(*st);
    current_step = 0;
    return {};
}

// One state field under the name the checks report, with the range the model keeps it in (every finite
// value when no range is given).
struct NamedField {
    std::string name;
    std::span<const double> values;
    double lo = -std::numeric_limits<double>::infinity();
    double hi = std::numeric_limits<double>::infinity();
};

// The fields in order, each searched for its first value that is not finite or outside its range: the
// unstable-run error of `step` for the first one found (field name and cell i, j, 0), else success.
core::CoreResult<> check_fields(std::uint64_t step, const GridDims& g, const std::vector<NamedField>& fields);

// The grain order parameters as fields "eta_0", "eta_1", ... after `first`, each kept in [lo, hi].
std::vector<NamedField> with_grains(std::vector<NamedField> first, const std::vector<std::vector<double>>& etas,
                                    double lo = -std::numeric_limits<double>::infinity(),
                                    double hi = std::numeric_limits<double>::infinity());

// ---------------------------------------------------------------------------------------------
// Run schedules

// What the run loops need of a solver:
//   step(s) -> CoreResult<>, lock() -> CoreResult<DirectoryLock> (the output directory's lock for the
//   run), check(s) -> CoreResult<> (the unstable-run error when a state field holds
//   a value that is not finite), snapshot(s) -> CoreResult<>, statistics(s) -> CoreResult<>,
//   metrics() -> ProgressMetrics, set_step(s), status() (the console status line).
struct RunInfo {
    const char* solver = "";
    std::uint64_t nx = 0, ny = 0;
    double Lx = 0.0, Ly = 0.0, dt = 0.0;
    std::uint64_t num_steps = 0, interval = 0, stats_interval = 0;
    std::string output_dir;
};

// The run information of a configuration record (grid, time, output).
template <class P>
RunInfo run_info(const P& p, const char* solver) {
    RunInfo info;
    info.solver = solver;
    info.nx = p.grid.nx;
    info.ny = p.grid.ny;
    info.Lx = p.grid.Lx;
    info.Ly = p.grid.Ly;
    info.dt = p.time.dt;
    info.num_steps = p.time.num_steps;
    info.interval = p.output.interval;
    info.stats_interval = p.output.stats_interval;
    info.output_dir = p.output.directory;
    return info;
}

// The run operations of a solver with step(s) or step(), check_state(s), write_vtk_snapshot(s), write_statistics(s),
// progress_stats() and print_status(); `current_step` is the solver's step counter.
template <class Solver>
struct SolverOps {
    const Solver& solver;
    std::uint64_t& current_step;
    core::CoreResult<> step(std::uint64_t s) const {
        if constexpr (requires { solver.step(s); }) {
            return solver.step(s);
        } else {
            return solver.step();
        }
    }
    core::CoreResult<core::output::DirectoryLock> lock() const { return lock_output(solver.params()->output); }
    core::CoreResult<> check(std::uint64_t s) const { return solver.check_state(s); }
    core::CoreResult<> snapshot(std::uint64_t s) const { return solver.write_vtk_snapshot(s); }
    core::CoreResult<> statistics(std::uint64_t s) const { return solver.write_statistics(s); }
    ProgressMetrics metrics() const { return solver.progress_stats(); }
    void set_step(std::uint64_t s) const { current_step = s; }
    void status() const { solver.print_status(); }
};

// The first log line of the framework's run under `target`: "{heading} (JSONL mode) — Grid: {nx} x
// {ny} (Lx={Lx}, Ly={Ly}), steps: {num_steps}, dt: {dt}".
template <class P>
void log_run_heading(const char* target, std::string_view heading, const P& p) {
    using core::format_shortest;
    core::log_message(LogLevel::Info, target, std::nullopt,
                      std::string(heading) + " (JSONL mode) \xE2\x80\x94 Grid: " + std::to_string(p.grid.nx) + " x " +
                          std::to_string(p.grid.ny) + " (Lx=" + format_shortest(p.grid.Lx) +
                          ", Ly=" + format_shortest(p.grid.Ly) + "), steps: " + std::to_string(p.time.num_steps) +
                          ", dt: " + format_shortest(p.time.dt));
}

// The schedule of both runs: outputs of step 0, the steps with snapshots and statistics on their
// intervals (an interval of 0 never fires), and the final outputs. Before anything is written for a
// step (and at the end) the state is checked: a value that is not finite ends the run with the
// unstable-run error, the files of earlier steps left as they are. `lock` holds the output directory
// for the run.
template <class Ops>
core::RunPlan run_plan(const RunInfo& info, Ops& ops, core::output::DirectoryLock& lock) {
    core::RunPlan plan;
    plan.total_steps = info.num_steps;
    plan.open = core::keep_lock(lock, [&ops] { return ops.lock(); });
    plan.step = [&ops](std::uint64_t s) -> core::CoreResult<> {
        if (auto r = ops.step(s); !r) return r;
        ops.set_step(s);
        return {};
    };
    plan.due = [&info](std::uint64_t s) {
        return core::OutputsDue{core::every(s, info.interval), core::every(s, info.stats_interval)};
    };
    plan.outputs = [&ops](const core::OutputPoint& p, const core::PointNotes& notes) -> core::CoreResult<> {
        const bool whole = p.kind != core::PointKind::Step;
        if (!p.repeated) {
            if (auto r = ops.check(p.step); !r) return r;
        }
        notes.checked();
        if (whole || p.due.snapshot) {
            if (auto r = ops.snapshot(p.step); !r) return r;
            notes.saved();
        }
        if (whole || p.due.statistics) return ops.statistics(p.step);
        return {};
    };
    return plan;
}

// The framework's run: the schedule with its events. `start` is the run's first instant.
template <class Ops>
Result<> run_with_events(const ProgressReporter& reporter, const RunInfo& info, Ops& ops,
                         std::chrono::steady_clock::time_point start) {
    core::RunEventSettings settings(info.solver, core::plane_grid(info.nx, info.ny, info.Lx, info.Ly), info.num_steps,
                                    info.dt, info.output_dir);
    settings.metrics = [&ops] { return ops.metrics(); };
    core::RunEvents events(reporter, std::move(settings), start);
    core::output::DirectoryLock lock;
    return core::run_plugin_schedule(run_plan(info, ops, lock), {&events});
}

// The console run after its banner: the schedule with a status line after the outputs of step 0 and
// before every snapshot of the loop.
template <class Ops>
Result<> run_console_schedule(const RunInfo& info, Ops& ops) {
    core::ConsoleLines console;
    console.status = [&ops](const core::OutputPoint&) { ops.status(); };
    core::output::DirectoryLock lock;
    return core::run_plugin_schedule(run_plan(info, ops, lock), {&console});
}

}  // namespace tessalume::gp_grain
