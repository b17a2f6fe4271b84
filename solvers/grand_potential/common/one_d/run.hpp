// The runs of the two periodic 1-D grand-potential solvers: their text files, the summary, the console
// banner, the stepping loop with its checks of the state, and the two run loops (the framework's, with
// progress events, and the console one) on the one run schedule.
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
#include "core/kept_mean.hpp"
#include "core/log.hpp"
#include "core/number_text.hpp"
#include "core/run_schedule.hpp"
#include "core/output/files.hpp"
#include "core/stability.hpp"
#include "solvers/grand_potential/common/one_d/profiles.hpp"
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
// The written means of the periodic line

// The line is a closed box: the step conserves what its equations keep, and the written composition
// keeps its mean as long as it counts the same. Each written mean, the statistics' column as written (over
// all n points, the two end copies included), is recorded at the run's first output point and judged at
// every point that takes a census, every statistics row among them (core::KeptMean), which tells the first
// row beyond the tolerance and the end. A mean that went farther between them and came back is told once
// more at the last point, at its worst row (core::KeptMean::tell_worst), as the run's other watches tell
// their worst; every warning told goes into the summary.
class WrittenMeans {
public:
    // The mean of the statistics' column `column`, moved by what `term` says, told under `target`.
    void add(std::string target, std::string column, std::string term);
    void watch(const core::OutputPoint& point, std::initializer_list<double> now);
    // The warnings told since the run's first point, mean by mean.
    std::vector<std::string> told() const;

private:
    std::vector<core::KeptMean> means_;
};

// The warnings of a summary: `first`'s, then `second`'s.
inline std::vector<std::string> joined(std::vector<std::string> first, const std::vector<std::string>& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// ---------------------------------------------------------------------------------------------------------
// Run loops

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

using core::not_initialized;

// The run settings of a configuration record.
template <class P>
RunSettings run_settings_of(const P& p) {
    return RunSettings{p.output.directory, p.time.num_steps, p.output.interval, p.output.stats_interval,
                       p.grid.nx,          p.grid.Lx,        p.time.dt,     p.output.save_csv || p.output.save_summary};
}

// Writes "{prefix}_summary.json" whole or absent: the keys both summaries share (Lx, N, dt, the final
// phase fractions and mean eta of `n` points of which `alpha` are alpha, final_step), with the
// solver's own keys already in `o`. A number that is not finite fails the run with the unstable
// message naming its key, and nothing is written.
// The warnings of `told` (WrittenMeans, then core::ContentWatch), when there are any, go under "warnings".
template <class P>
core::CoreResult<> write_summary_file(const P& p, ConfigValue::Object o, std::uint64_t step, std::uint64_t n,
                                      std::uint64_t alpha, double eta_sum, const std::vector<std::string>& told) {
    o["Lx"] = ConfigValue::real(p.grid.Lx);
    o["N"] = ConfigValue::unsigned_int(p.grid.nx);
    o["dt"] = ConfigValue::real(p.time.dt);
    o["final_alpha_fraction"] = ConfigValue::real(static_cast<double>(alpha) / static_cast<double>(n));
    o["final_beta_fraction"] = ConfigValue::real(static_cast<double>(n - alpha) / static_cast<double>(n));
    o["final_eta_average"] = ConfigValue::real(eta_sum / static_cast<double>(n));
    o["final_step"] = ConfigValue::unsigned_int(step);
    if (!told.empty()) o["warnings"] = ConfigValue::Array(told.begin(), told.end());
    if (auto bad = core::check_finite_summary(step, o)) return std::unexpected(std::move(*bad));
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
    const std::string rule(core::kRule);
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

// The schedule of both runs and its files, under the lock of the output directory (kept in `lock`; a
// run that writes nothing leaves the directory alone). `Solver` provides step(), set_current_step(k),
// census(), point_count(), check_state(k), watch_means(point, census), watch_contents(k), watch_halves(point),
// write_profile(k),
// write_statistics(k, census) and write_summary(k, census). A run whose state stops being finite fails at the first check after that,
// before that step's files.
template <class Solver>
core::RunPlan run_plan(Solver& s, const RunSettings& r, core::output::DirectoryLock& lock) {
    core::RunPlan plan;
    plan.total_steps = r.num_steps;
    plan.open = core::keep_lock(lock, [&r]() -> core::CoreResult<core::output::DirectoryLock> {
        if (!r.writes_files) return core::output::DirectoryLock{};
        return core::output::DirectoryLock::acquire(r.directory);
    });
    plan.step = [&s](std::uint64_t k) -> core::CoreResult<> {
        if (auto done = s.step(); !done) return done;
        s.set_current_step(k);
        return {};
    };
    plan.due = [&r](std::uint64_t k) {
        return core::OutputsDue{core::every(k, r.interval), core::every(k, r.stats_interval)};
    };
    plan.outputs = [&s](const core::OutputPoint& p, const core::PointNotes& notes) -> core::CoreResult<> {
        const bool whole = p.kind != core::PointKind::Step;
        auto c = checked_output(s, p.step, whole || p.due.statistics);
        if (!c) return std::unexpected(std::move(c.error()));
        notes.checked();
        if (*c) s.watch_means(p, **c);
        s.watch_contents(p.step);
        s.watch_halves(p);
        if (whole || p.due.snapshot) {
            if (auto done = s.write_profile(p.step); !done) return done;
            notes.saved();
        }
        if (whole || p.due.statistics) {
            if (auto done = s.write_statistics(p.step, **c); !done) return done;
        }
        if (p.last()) return s.write_summary(p.step, **c);
        return {};
    };
    return plan;
}

// The run of the framework: the start log line and event, the schedule with its output_saved and
// progress events, the completion event. `Solver` also provides run_settings() and progress_stats().
template <class Solver>
Result<> run_with_events(Solver& s, const ProgressReporter& reporter, std::string_view solver_name,
                         std::string_view title) {
    const auto start = std::chrono::steady_clock::now();
    const std::optional<RunSettings> settings = s.run_settings();
    if (!settings) return std::unexpected(not_initialized());
    const RunSettings& r = *settings;
    core::RunEventSettings e(std::string(solver_name), GridInfo{r.nx, 1, 1, r.dx(), 1.0, 1.0}, r.num_steps, r.dt,
                             r.directory);
    e.heading = core::run_title(title) + " \xE2\x80\x94 Grid: " + std::to_string(r.nx) +
                " (Lx=" + core::format_shortest(r.Lx) + ", dx=" + core::format_fixed(r.dx(), 6) +
                "), steps: " + std::to_string(r.num_steps) + ", dt: " + core::format_shortest(r.dt);
    e.heading_target = std::string(solver_name);
    e.metrics = [&s] { return s.progress_stats(); };
    core::RunEvents events(reporter, std::move(e), start);
    core::output::DirectoryLock lock;
    return core::run_plugin_schedule(run_plan(s, r, lock), {&events});
}

// The console run: the solver's banner() (lines, each ending in a line feed) on standard error first,
// nothing per step, one log line at the end.
template <class Solver>
Result<> run_console(Solver& s, std::string_view solver_name) {
    const std::optional<RunSettings> settings = s.run_settings();
    if (!settings) return std::unexpected(not_initialized());
    const RunSettings& r = *settings;
    core::ConsoleLines console;
    console.banner = [&s] { core::write_stderr(s.banner()); };
    console.banner_at = core::OpeningPoint::BeforeOpen;
    console.closing = core::completed_line(std::string(solver_name), r.num_steps);
    core::output::DirectoryLock lock;
    return core::run_plugin_schedule(run_plan(s, r, lock), {&console});
}

}  // namespace tessalume::gp_one_d
