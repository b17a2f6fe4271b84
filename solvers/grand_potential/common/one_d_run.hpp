// The runs of the two periodic 1-D grand-potential solvers: their text files, the summary, the console
// banner, the stepping loop with its checks of the state, and the two run loops (the framework's, with
// progress events, and the console one).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/core_error.hpp"
#include "core/json_writer.hpp"
#include "core/log.hpp"
#include "core/number_text.hpp"
#include "core/run_control.hpp"
#include "core/output/files.hpp"
#include "solvers/grand_potential/common/one_d_profiles.hpp"
#include "tessalume/config_value.hpp"
#include "tessalume/error.hpp"
#include "tessalume/progress.hpp"

namespace tessalume::gp_one_d {
// ---------------------------------------------------------------------------------------------------------
// Files

// A number of the CSV files: six decimals, no exponent.
void append_csv_number(std::string& out, double v);
void write_csv_number(core::output::AtomicFile& f, double v);

// The step zero-padded to at least six digits.
std::string padded_step(std::uint64_t step);

// Writes "{prefix}_{step:06}.csv" into the output directory (created when missing), whole or absent:
// `header` (its line feed included), then one line per point i < n of the N numbers that
// row(i, values) gives, separated by commas. The lines are streamed through the file's buffer, so
// the profile is never held in memory whole.
template <std::size_t N, class Row>
core::CoreResult<> write_profile_file(const OneDOutputParams& o, std::uint64_t step, std::string_view header,
                                      std::size_t n, const Row& row) {
    if (auto r = core::output::create_directory(o.directory); !r) return r;
    auto f = core::output::AtomicFile::create(core::output::join_path(o.directory, o.prefix + "_" + padded_step(step) + ".csv"));
    if (!f) return std::unexpected(std::move(f.error()));
    f->write(header);
    std::array<double, N> values;
    for (std::size_t i = 0; i < n; ++i) {
        row(i, values);
        for (std::size_t k = 0; k < N; ++k) {
            if (k > 0) f->write(',');
            write_csv_number(*f, values[k]);
        }
        f->write('\n');
    }
    return f->commit();
}

// Appends the row of `step` to "{prefix}_statistics.csv" in the output directory (created when
// missing): the step, then `values`, comma-separated; a new file starts with `header` (its line feed
// included).
core::CoreResult<> append_statistics_row(const OneDOutputParams& o, std::string_view header, std::uint64_t step,
                                         std::initializer_list<double> values);

// ---------------------------------------------------------------------------------------------------------
// Run loops

// The rule of the console banner.
inline constexpr std::string_view kBannerRule = "========================================";

// What a run copies from the configuration when it starts.
struct RunSettings {
    std::string directory;
    std::uint64_t num_steps = 0;
    std::uint64_t interval = 0;
    std::uint64_t stats_interval = 0;
    std::uint64_t nx = 0;
    double Lx = 0.0;
    double dt = 0.0;
    bool writes_files = false;  // profiles and statistics, or the summary
    double dx() const { return Lx / static_cast<double>(nx); }
};

Error not_initialized();

// An interval of 0 means never.
inline bool due(std::uint64_t k, std::uint64_t interval) { return interval != 0 && k % interval == 0; }

double seconds_since(std::chrono::steady_clock::time_point t0);

// The run settings of a configuration record.
template <class P>
RunSettings run_settings_of(const P& p) {
    return RunSettings{p.output.directory, p.time.num_steps, p.output.interval, p.output.stats_interval,
                       p.grid.nx,          p.grid.Lx,        p.time.dt,     p.output.save_csv || p.output.save_summary};
}

// Writes "{prefix}_summary.json" whole or absent: the keys both summaries share (Lx, N, dt, the final
// phase fractions and mean eta of `n` points of which `alpha` are alpha, final_step), with the
// solver's own keys already in `o`.
template <class P>
core::CoreResult<> write_summary_file(const P& p, ConfigValue::Object o, std::uint64_t step, std::uint64_t n,
                                      std::uint64_t alpha, double eta_sum) {
    o["Lx"] = ConfigValue::real(p.grid.Lx);
    o["N"] = ConfigValue::unsigned_int(p.grid.nx);
    o["dt"] = ConfigValue::real(p.time.dt);
    o["final_alpha_fraction"] = ConfigValue::real(static_cast<double>(alpha) / static_cast<double>(n));
    o["final_beta_fraction"] = ConfigValue::real(static_cast<double>(n - alpha) / static_cast<double>(n));
    o["final_eta_average"] = ConfigValue::real(eta_sum / static_cast<double>(n));
    o["final_step"] = ConfigValue::unsigned_int(step);
    if (auto r = core::output::create_directory(p.output.directory); !r) return r;
    return core::output::write_file(core::output::join_path(p.output.directory, p.output.prefix + "_summary.json"),
                                    core::to_json_pretty(ConfigValue(std::move(o))));
}

// The console banner: rule, title, rule, grid, time steps, then "kappa: .., m(eff): .., mobility: .."
// followed by `coefficients`, the solver's `model_lines`, init_type, output, rule and an empty line;
// every line ends in a line feed.
template <class P>
std::string one_d_banner(const P& p, std::string_view title, const std::string& coefficients,
                         std::initializer_list<std::string> model_lines) {
    using core::format_shortest;
    const std::string rule(kBannerRule);
    const double dx = p.grid.Lx / static_cast<double>(p.grid.nx);
    const double m_eff = p.interface_energy * 6.0 / p.interface_width;
    std::string b;
    auto line = [&b](const std::string& text) {
        b += text;
        b += '\n';
    };
    line(rule);
    line(std::string(title));
    line(rule);
    line("Grid: " + std::to_string(p.grid.nx) + " (Lx=" + format_shortest(p.grid.Lx) + ", dx=" + core::format_fixed(dx, 6) + ")");
    line("Time steps: " + std::to_string(p.time.num_steps) + ", dt: " + format_shortest(p.time.dt));
    line("kappa: " + format_shortest(p.kappa) + ", m(eff): " + format_shortest(m_eff) + ", mobility: " +
         format_shortest(p.mobility) + coefficients);
    for (const std::string& text : model_lines) line(text);
    line("init_type: " + std::string(init_type_name(p.init_type)));
    line("Output: " + p.output.directory + "/" + p.output.prefix + " (CSV every " + std::to_string(p.output.interval) +
         ", stats every " + std::to_string(p.output.stats_interval) + ")");
    line(rule);
    line(std::string());
    return b;
}

#define TESSALUME_ONE_D_TRY(expr)                                \
    do {                                                         \
        if (auto _r = (expr); !_r) return std::unexpected(_r.error()); \
    } while (0)

// Before anything of step k is written, the state is checked for values that are not finite: in the
// census pass when the statistics or the summary need one (`census`), otherwise in a pass of its own.
// The census, if taken; or the unstable-run failure.
template <class Solver>
core::CoreResult<std::optional<typename Solver::Census>> checked_output(const Solver& s, std::uint64_t k, bool census) {
    using C = typename Solver::Census;
    if (census) {
        C c = s.census();
        if (auto bad = c.watch.failure(k, Solver::kStateFields, s.point_count())) return std::unexpected(std::move(*bad));
        return std::optional<C>(std::move(c));
    }
    if (auto bad = s.check_state(k)) return std::unexpected(std::move(*bad));
    return std::optional<C>();
}

// The stepping loop of both runs and its files, under the lock of the output directory. `Solver` provides step(), set_current_step(k),
// census(), point_count(), check_state(k), write_profile(k), write_statistics(k, census) and write_summary(k,
// census); `events` gets saved(k) and progress(k, percent, ms) where the framework's run emits them.
// A run whose state stops being finite fails at the first check after that, before that step's files.
template <class Solver, class Events>
core::CoreResult<> run_steps(Solver& s, const RunSettings& r, Events& events) {
    // One run per output directory: the lock is held until the run ends. A run that writes nothing
    // leaves the directory alone.
    core::output::DirectoryLock lock;
    if (r.writes_files) {
        auto held = core::output::DirectoryLock::acquire(r.directory);
        if (!held) return std::unexpected(std::move(held.error()));
        lock = std::move(*held);
    }
    {
        auto c = checked_output(s, 0, true);
        if (!c) return std::unexpected(std::move(c.error()));
        TESSALUME_ONE_D_TRY(s.write_profile(0));
        TESSALUME_ONE_D_TRY(s.write_statistics(0, **c));
        events.saved(0);
        events.progress(0, 0.0, 0.0);
    }
    core::StepBoundary boundary(r.num_steps);
    for (std::uint64_t k = 1; k <= r.num_steps; ++k) {
        // Step k - 1 and its files are done (the last step ends the run anyway).
        if (k > 1) TESSALUME_ONE_D_TRY(boundary.reached(k - 1));
        const auto t0 = std::chrono::steady_clock::now();
        TESSALUME_ONE_D_TRY(s.step());
        s.set_current_step(k);
        const bool profile = due(k, r.interval);
        const bool stats = due(k, r.stats_interval);
        if (!profile && !stats) continue;
        auto c = checked_output(s, k, stats);
        if (!c) return std::unexpected(std::move(c.error()));
        if (profile) {
            TESSALUME_ONE_D_TRY(s.write_profile(k));
            events.saved(k);
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
            const double percent = (static_cast<double>(k) / static_cast<double>(r.num_steps)) * 100.0;
            events.progress(k, percent, static_cast<double>(ms.count()));
        }
        if (stats) TESSALUME_ONE_D_TRY(s.write_statistics(k, **c));
    }
    auto c = checked_output(s, r.num_steps, true);
    if (!c) return std::unexpected(std::move(c.error()));
    TESSALUME_ONE_D_TRY(s.write_profile(r.num_steps));
    TESSALUME_ONE_D_TRY(s.write_statistics(r.num_steps, **c));
    TESSALUME_ONE_D_TRY(s.write_summary(r.num_steps, **c));
    return {};
}

// The run of the framework: the start log line and event, the loop with its output_saved and progress
// events, the completion event. `Solver` also provides run_settings() and progress_stats().
template <class Solver>
Result<> run_with_events(Solver& s, const ProgressReporter& reporter, std::string_view solver_name,
                         std::string_view title) {
    const auto start = std::chrono::steady_clock::now();
    const std::optional<RunSettings> settings = s.run_settings();
    if (!settings) return std::unexpected(not_initialized());
    const RunSettings& r = *settings;
    core::log_message(LogLevel::Info, solver_name, std::nullopt,
                      std::string(title) + " (JSONL mode) \xE2\x80\x94 Grid: " + std::to_string(r.nx) +
                          " (Lx=" + core::format_shortest(r.Lx) + ", dx=" + core::format_fixed(r.dx(), 6) +
                          "), steps: " + std::to_string(r.num_steps) + ", dt: " + core::format_shortest(r.dt));

    event::SimulationStarted started;
    started.timestamp = current_timestamp();
    started.solver = std::string(solver_name);
    started.grid = GridInfo{r.nx, 1, 1, r.dx(), 1.0, 1.0};
    started.total_steps = r.num_steps;
    started.dt = r.dt;
    reporter.emit(ProgressEvent(std::move(started)));

    struct Events {
        const Solver& s;
        const RunSettings& r;
        const ProgressReporter& reporter;
        void saved(std::uint64_t k) const {
            event::OutputSaved e;
            e.timestamp = current_timestamp();
            e.step = k;
            e.output_dir = r.directory;
            reporter.emit(ProgressEvent(std::move(e)));
        }
        void progress(std::uint64_t k, double percent, double ms) const {
            event::Progress e;
            e.timestamp = current_timestamp();
            e.step = k;
            e.total_steps = r.num_steps;
            e.percent = percent;
            e.per_step_time_ms = ms;
            e.metrics = s.progress_stats();
            reporter.emit(ProgressEvent(std::move(e)));
        }
    } events{s, r, reporter};
    if (auto run = run_steps(s, r, events); !run) return std::unexpected(run.error().to_error());

    event::SimulationCompleted done;
    done.timestamp = current_timestamp();
    done.total_steps = r.num_steps;
    done.total_wall_time_s = seconds_since(start);
    reporter.emit(ProgressEvent(std::move(done)));
    return {};
}

// The console run: the solver's banner() (lines, each ending in a line feed) on standard error first,
// nothing per step, one log line at the end.
template <class Solver>
Result<> run_console(Solver& s, std::string_view solver_name) {
    const std::optional<RunSettings> settings = s.run_settings();
    if (!settings) return std::unexpected(not_initialized());
    const RunSettings& r = *settings;
    {
        core::write_stderr(s.banner());
    }
    struct Quiet {
        void saved(std::uint64_t) const {}
        void progress(std::uint64_t, double, double) const {}
    } events;
    if (auto run = run_steps(s, r, events); !run) return std::unexpected(run.error().to_error());
    core::log_message(LogLevel::Info, solver_name, r.num_steps, "Simulation completed successfully!");
    return {};
}

#undef TESSALUME_ONE_D_TRY

}  // namespace tessalume::gp_one_d
