// The run pieces the three oxidation solvers share: the banner, progress, status and statistics
// text, the files (written through core/output), the check of the state at every output point, the
// run loop with its output cadence, directory lock and progress events, and the solver shell with the
// step sequence.
#pragma once

#include <chrono>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/config_road.hpp"
#include "core/core_error.hpp"
#include "core/field.hpp"
#include "core/kept_mean.hpp"
#include "core/number_text.hpp"
#include "core/output/output.hpp"
#include "core/reporters.hpp"
#include "core/run_schedule.hpp"
#include "core/stability.hpp"
#include "solvers/grand_potential/common/oxide/config.hpp"
#include "solvers/grand_potential/common/oxide/contents.hpp"
#include "solvers/grand_potential/common/oxide/exchange_drift.hpp"
#include "solvers/grand_potential/common/oxide/fields.hpp"
#include "tessalume/config_value.hpp"
#include "tessalume/error.hpp"
#include "tessalume/plugin.hpp"
#include "tessalume/progress.hpp"

namespace tessalume::gp_oxide {

// ---------------------------------------------------------------------------------------------------------
// Console text

// The solver's human-readable text: standard output, or standard error when standard output carries
// JSON lines.
void print_stdout(const std::string& text);

const std::string& rule_line();

std::string pad_left(std::string s, std::size_t width, char fill = ' ');

std::string fixed(double v, int digits);
std::string plain(double v);

// The opening of a solver's banner: the title between rules, then grid, domain, step count, dt and
// dx, w and kappa.
template <class P>
std::string banner_head(std::string_view title, const P& p) {
    const std::string& rule = rule_line();
    std::string t;
    t += rule + "\n" + std::string(title) + "\n" + rule + "\n";
    t += "Grid: " + std::to_string(p.grid.nx) + " x " + std::to_string(p.grid.ny) + "\n";
    t += "Domain: " + plain(p.grid.Lx) + " x " + plain(p.grid.Ly) + "\n";
    t += "Time steps: " + std::to_string(p.time.num_steps) + "\n";
    t += "dt: " + plain(p.time.dt) + ", dx: " + plain(p.grid.Lx / static_cast<double>(p.grid.nx)) + "\n";
    t += "w: " + plain(p.w) + ", kappa: " + plain(p.kappa) + "\n";
    return t;
}

// The banner's line of the constants every oxidation model computes with: Vm, epsilon and k_oxide.
template <class P>
std::string banner_constants(const P& p) {
    return "Vm: " + plain(p.Vm) + ", epsilon: " + plain(p.epsilon) + ", k_oxide: " + plain(p.k_oxide) + "\n";
}

// The banner's line of the Wagner layer: the mode and the layer's width.
template <class P>
std::string banner_wagner(const P& p) {
    return std::string("Wagner 1D mode: ") + (p.wagner_1d_mode ? "true" : "false") + ", oxide layer: " +
           plain(p.oxide_layer_width) + " nm\n";
}

// The close of a solver's banner: the output directory and interval, a rule and an empty line.
template <class P>
std::string banner_tail(const P& p) {
    return "Output: " + p.output.directory + " (every " + std::to_string(p.output.interval) + " steps)\n" + rule_line() +
           "\n\n";
}

// "Step {step:6}/{num_steps:6} ({percent:5.1}%) | t={time:.4} | dt={dt:.6} | vol: "
std::string progress_head(std::uint64_t step, std::uint64_t num_steps, double time, double dt);

// Smallest and largest value, NaN skipped.
struct Range {
    double min = std::numeric_limits<double>::infinity();
    double max = -std::numeric_limits<double>::infinity();
    void add(double v) {
        if (v < min) min = v;
        if (v > max) max = v;
    }
};

// Largest magnitude, from 0, NaN skipped.
inline void add_magnitude(double& largest, double v) {
    const double a = std::fabs(v);
    if (a > largest) largest = a;
}

// True when every value is finite.
inline bool all_finite(std::initializer_list<double> values) {
    bool ok = true;
    for (double v : values) ok = ok && std::isfinite(v);
    return ok;
}

// A field as the files name it.
struct NamedField {
    std::string_view name;
    const core::Field3D* field;
};

// An array the files write that the state does not hold (a cell's total content), as the files name
// it, by its value at a cell.
struct DerivedField {
    std::string_view name;
    std::function<double(std::size_t)> at;
};

// `summary` when it found every value finite, those of the written arrays the state does not hold
// included; otherwise the unstable-run failure of `step` for the first value that is not finite, the
// fields searched in the order given and then the derived arrays, each from its lowest index. The
// derived arrays are built only on that road: a run that stays finite pays nothing for them.
template <class Summary>
core::CoreResult<Summary> checked(Summary summary, std::uint64_t step, std::initializer_list<NamedField> fields,
                                  std::initializer_list<DerivedField> derived = {}) {
    if (summary.finite) return summary;
    for (const NamedField& f : fields) {
        if (auto e = core::check_finite(step, f.name, f.field->data, f.field->nx, f.field->ny)) return std::unexpected(*e);
    }
    if (derived.size() == 0 || fields.size() == 0) return summary;
    const core::Field3D& shape = *fields.begin()->field;
    std::vector<double> values(shape.len());
    for (const DerivedField& d : derived) {
        for (std::size_t c = 0; c < values.size(); ++c) values[c] = d.at(c);
        if (auto e = core::check_finite(step, d.name, values, shape.nx, shape.ny)) return std::unexpected(*e);
    }
    return summary;
}

std::string join_tags(const std::vector<std::string>& tags);

// The high-rate threshold of the status warnings: 10 / max(dt, 1e-12).
double high_rate_threshold(double dt);

// "{name}=[{min}, {max}]" with the given number of decimals, as the progress lines show a range.
std::string range_text(const char* name, const Range& r, int digits);

// The lines "key: value" of a status file, with the numbers they show under their keys, so that the
// file is written only when every one is finite (write_status_file).
struct StatusText {
    std::string text;
    std::vector<core::NamedNumber> numbers;
    // The opening lines: step, time (4 decimals) and dt (6 decimals).
    void opening(std::uint64_t step, double time, double dt) {
        line("step", std::to_string(step));
        number("time", time, 4);
        number("dt", dt, 6);
    }
    void line(std::string_view key, const std::string& value) {
        text += key;
        text += ": ";
        text += value;
        text += '\n';
    }
    // A number with `digits` decimals.
    void number(std::string_view key, double value, int digits) {
        numbers.push_back({key, value});
        line(key, fixed(value, digits));
    }
    // The largest, then the smallest value of a range, with `digits` decimals.
    void extremes(std::string_view max_key, std::string_view min_key, const Range& r, int digits) {
        number(max_key, r.max, digits);
        number(min_key, r.min, digits);
    }
    // A number in the exponent form with `digits` decimals.
    void exponent(std::string_view key, double value, int digits) {
        numbers.push_back({key, value});
        line(key, core::format_exponent(value, digits));
    }
};

// ---------------------------------------------------------------------------------------------------------
// Files (written through core/output: whole or absent, never through a link)

// "{directory}/{name}"; an empty directory is the current one.
std::string output_path(const std::string& directory, const std::string& name);

core::CoreResult<> ensure_directory(const std::string& directory);

// "{prefix}_{step:06}.vti"
std::string snapshot_name(const std::string& prefix, std::uint64_t step);

using SnapshotWriter = core::output::VtkImageWriter;

// One data array on the grid of `shape`: its opening line, one line per grid row (each value
// followed by a blank), an empty line after each plane when there are two or more planes, and the
// closing line. Doubles in their shortest plain form.
template <class T>
void vtk_array(SnapshotWriter& out, std::string_view type, std::string_view name, const core::Field3D& shape,
               const std::vector<T>& values) {
    const core::output::ValueLayout layout{shape.nx == 0 ? 1 : shape.nx, shape.nz >= 2 ? shape.ny : 0};
    out.begin_array(type, name);
    if constexpr (std::same_as<T, double>) {
        out.shortest(values, layout);
    } else {
        out.integers(values, layout);
    }
    out.end_array();
}

// The cells' total contents as a snapshot writes them: `total(c)` (a Totals) of every cell of `shape`,
// split into the arrays of A and of oxygen.
template <class Total>
std::pair<std::vector<double>, std::vector<double>> total_arrays(const core::Field3D& shape, Total&& total) {
    const std::size_t n = shape.len();
    std::pair<std::vector<double>, std::vector<double>> out{std::vector<double>(n), std::vector<double>(n)};
    for (std::size_t c = 0; c < n; ++c) {
        const Totals t = total(c);
        out.first[c] = t.cA;
        out.second[c] = t.cO;
    }
    return out;
}

// The mean total contents a statistics row writes: `total(c)` (a Totals) summed in index order over the
// cells of `shape` the step updates (UpdatedCells), over their number.
template <class Total>
Totals counted_means(const core::Field3D& shape, Total&& total) {
    double sum_cA = 0.0, sum_cO = 0.0, counted_cells = 0.0;
    const UpdatedCells counted(shape);
    for (std::size_t c = 0; c < shape.len(); ++c) {
        if (!counted(c)) continue;
        const Totals t = total(c);
        sum_cA += t.cA;
        sum_cO += t.cO;
        counted_cells += 1.0;
    }
    return Totals{sum_cA / counted_cells, sum_cO / counted_cells};
}

// "{step},{time},{values...}", every number in its shortest form.
std::string statistics_row(std::uint64_t step, double time, std::initializer_list<double> values);

// Appends the row of `step` at `time` ("{step},{time},{values...}") to "{directory}/{prefix}_statistics.csv",
// the header line ("# step,time,...", naming the values) going in first when the file is new. A number
// that is not finite fails the run with the unstable message naming its column, and nothing is written.
core::CoreResult<> append_statistics(const OutputParams& o, std::string_view header, std::uint64_t step, double time,
                                     std::initializer_list<double> values);

// Replaces "{directory}/status.txt" with the status of `step`; a number that is not finite fails the
// run with the unstable message naming its key, and nothing is written.
core::CoreResult<> write_status_file(const std::string& directory, std::uint64_t step, const StatusText& status);

// The warnings line of a status file: the tags of the checks that fire, in the order they are made.
class StatusWarnings {
public:
    explicit StatusWarnings(double dt) : high_rate_(high_rate_threshold(dt)) {}
    // "NaN_detected" when a value of the state is not finite.
    StatusWarnings& not_finite(bool nan) { return tag_if(nan, "NaN_detected"); }
    // `tag` when an order parameter leaves [-0.01, 1.01].
    StatusWarnings& out_of_bounds(const char* tag, const Range& r) {
        return tag_if(r.max > 1.01 || r.min < -0.01, tag);
    }
    // `tag` when a mean concentration is below -1e-8.
    StatusWarnings& negative_mass(const char* tag, double mean) { return tag_if(mean < -1e-8, tag); }
    // "{column}_moved" once the run has told that the written mean `kept` moved.
    StatusWarnings& moved_mean(const core::KeptMean& kept) {
        if (!kept.told().empty()) tags_.push_back(kept.column() + "_moved");
        return *this;
    }
    // "{column}_off_model" once the run has told that the exchange moved the written mean (ExchangeDrift).
    StatusWarnings& departed_mean(const ExchangeDrift& drift) {
        if (!drift.told().empty()) tags_.push_back(drift.column() + "_off_model");
        return *this;
    }
    // The tags of the written contents outside [0, 1] (core::content_tags), in the order given.
    StatusWarnings& contents(const std::vector<WrittenContent>& names, const std::vector<ContentRange>& now) {
        for (std::string& t : core::content_tags(names, now)) tags_.push_back(std::move(t));
        return *this;
    }
    // "{name}_was_negative", "{name}_was_above_one": a written content that `watch` found outside [0, 1]
    // at a step it checked earlier in the run and that `now` (this output's ranges) no longer shows
    // outside; the terminal told of it when it happened, and the status file keeps it to the run's end.
    StatusWarnings& earlier_contents(const core::ContentWatch* watch, const std::vector<WrittenContent>& names,
                                     const std::vector<ContentRange>& now) {
        if (!watch) return *this;
        for (std::size_t q = 0; q < names.size() && q < now.size(); ++q) {
            if (watch->went_below(q) && !now[q].below()) tags_.push_back(names[q].name + "_was_negative");
            if (watch->went_above(q) && !now[q].above()) tags_.push_back(names[q].name + "_was_above_one");
        }
        return *this;
    }
    // `tag` once the run has told the warning it stands for.
    StatusWarnings& told(bool fired, const char* tag) { return tag_if(fired, tag); }
    // `tag` when the largest rate of an order parameter exceeds high_rate_threshold(dt).
    StatusWarnings& high_rate(const char* tag, double rate) { return tag_if(rate > high_rate_, tag); }
    std::string text() const { return join_tags(tags_); }

private:
    StatusWarnings& tag_if(bool fires, const char* tag) {
        if (fires) tags_.emplace_back(tag);
        return *this;
    }
    double high_rate_;
    std::vector<std::string> tags_;
};

// Replaces "{directory}/status.txt" (the directory created when missing) with the status of `step`: the
// opening lines, the lines `body(text)` adds, and the warnings line.
template <class Body>
core::CoreResult<> write_status(const std::string& directory, std::uint64_t step, double time, double dt,
                                const StatusWarnings& warnings, Body&& body) {
    if (auto r = ensure_directory(directory); !r) return r;
    StatusText t;
    t.opening(step, time, dt);
    body(t);
    t.line("warnings", warnings.text());
    return write_status_file(directory, step, t);
}

// Writes the snapshot "{directory}/{prefix}_{step:06}.vti" on the grid of `shape`: the header naming
// `scalars`, the arrays that `arrays(out)` writes, and the closing lines.
template <class F>
core::CoreResult<> write_snapshot(const OutputParams& o, std::uint64_t step, const core::Field3D& shape,
                                  std::string_view scalars, F&& arrays) {
    core::output::VtkHeader h;
    h.extent = core::output::vtk_extent(shape.nx, shape.ny, shape.nz);
    h.spacing = plain(shape.dx) + " " + plain(shape.dy) + " " + plain(shape.nz > 1 ? shape.dz : 1.0);
    h.scalars = std::string(scalars);
    auto out = SnapshotWriter::create(output_path(o.directory, snapshot_name(o.prefix, step)), h);
    if (!out) return std::unexpected(out.error());
    arrays(*out);
    return out->commit();
}

// ---------------------------------------------------------------------------------------------------------
// The run loop

// The final output of a kind is due unless step N already wrote it (0 counts as a multiple).
bool final_output_due(std::uint64_t n, std::uint64_t interval);

struct LoopSettings {
    std::uint64_t num_steps = 0;
    std::uint64_t interval = 0;
    std::uint64_t stats_interval = 0;
    std::string directory;
    GridInfo grid;
    double dt = 0.0;
};

template <class S>
concept ConsoleSolver = requires(const S& s, std::uint64_t k, const typename S::Summary& m) {
    { s.loop_settings() } -> std::same_as<std::optional<LoopSettings>>;
    { s.print_banner() };
    { s.checked_summary(k) } -> std::same_as<core::CoreResult<typename S::Summary>>;
    { s.write_vtk_snapshot(k) } -> std::same_as<core::CoreResult<>>;
    { s.write_statistics(k) } -> std::same_as<core::CoreResult<>>;
    { s.write_status(m) } -> std::same_as<core::CoreResult<>>;
    { s.print_progress(m) };
    { s.step() } -> std::same_as<core::CoreResult<>>;
    { s.set_current_step(k) };
};

// The run: banner, outputs of step 0, the steps with their output cadence, the final outputs and the
// closing lines, with the run's events going to `reporter`. Every output point starts with the summary
// of the state, which the status file and the progress line show: a value that is not finite ends the
// run with the unstable-run failure before anything of that step is written.
template <ConsoleSolver S>
Result<> run_console(const S& s, const ProgressReporter& reporter) {
    const std::optional<LoopSettings> settings = s.loop_settings();
    if (!settings) return std::unexpected(not_initialized());
    const std::uint64_t n = settings->num_steps, every = settings->interval, stats = settings->stats_interval;
    std::optional<typename S::Summary> summary;

    core::RunEventSettings e(std::string(s.name()), settings->grid, n, settings->dt, settings->directory);
    e.started_at = core::OpeningPoint::AfterOpen;
    e.metrics = [&summary] { return ProgressMetrics{summary->xi.min, summary->xi.max, std::nan(""), 0, 0}; };
    e.step_time = core::StepTime::Milliseconds;
    e.empty_run_complete = true;
    e.announce_last = true;
    core::RunEvents events(reporter, std::move(e));

    core::ConsoleLines console;
    console.banner = [&s] { s.print_banner(); };
    console.status = [&s, &summary](const core::OutputPoint&) { s.print_progress(*summary); };
    console.closing = [] {
        print_stdout("\n" + rule_line() + "\nSimulation completed successfully!\n" + rule_line() + "\n");
    };

    core::RunPlan plan;
    plan.total_steps = n;
    // One run per output directory, held until the run returns.
    core::output::DirectoryLock lock;
    plan.open = core::keep_lock(lock,
                                [&settings] { return core::output::DirectoryLock::acquire(settings->directory); });
    plan.step = [&s](std::uint64_t k) -> core::CoreResult<> {
        if (auto r = s.step(); !r) return r;
        s.set_current_step(k);
        return {};
    };
    plan.due = [every, stats](std::uint64_t k) {
        return core::OutputsDue{core::every(k, every), core::every(k, stats)};
    };
    plan.outputs = [&](const core::OutputPoint& p, const core::PointNotes& notes) -> core::CoreResult<> {
        auto m = s.checked_summary(p.step);
        if (!m) return std::unexpected(std::move(m.error()));
        summary = std::move(*m);
        const bool snapshot = p.first() || (p.last() ? final_output_due(n, every) : p.due.snapshot);
        const bool statistics = p.first() || (p.last() ? final_output_due(n, stats) : p.due.statistics);
        // Points of the loop replace the status file first; the first and last points last.
        const bool status_first = p.kind == core::PointKind::Step;
        if (status_first) {
            if (auto r = s.write_status(*summary); !r) return r;
        }
        notes.checked();
        if (snapshot) {
            if (auto r = s.write_vtk_snapshot(p.step); !r) return r;
        }
        if (statistics) {
            if (auto r = s.write_statistics(p.step); !r) return r;
        }
        if (!status_first) {
            if (auto r = s.write_status(*summary); !r) return r;
        }
        if (snapshot) notes.saved();
        return {};
    };
    return core::run_plugin_schedule(plan, {&console, &events});
}

// ---------------------------------------------------------------------------------------------------------
// The solver shell

// The configured state and the step counter of an oxidation solver, with the step sequence every
// one of them runs, the console run and the hooks of its loop. `Derived` provides the kernels
// (run_reaction_substeps, compute_grand_potentials, compute_driving_forces, update_order_parameters,
// update_chemical_potentials, update_concentrations, apply_boundary_conditions, step_passes, and
// compute_adaptive_dt where more than xi sets the step), the writers and its summary (summarize,
// checked_summary, write_status and print_progress of a summary); `State` holds the validated record
// as `params`.
template <class Derived, class State>
class SolverShell : public AppPlugin {
public:
    // The whole run: console text, files and, through the reporter, the run's events (run() drops them).
    Result<> run() const override { return run_console(self(), core::TextReporter()); }
    Result<> run_mut(const ProgressReporter& reporter) override { return run_console(self(), reporter); }

    // The status file and the progress line of the state as it stands (the solver's write_status and
    // print_progress of its summary).
    core::CoreResult<> write_status() const {
        if (!state_) return not_configured();
        return self().write_status(self().summarize());
    }
    void print_progress() const {
        if (!state_) return;
        self().print_progress(self().summarize());
    }

    // The adaptive time step from the largest rate of xi (work.dxi_dt); a solver with more order
    // parameters declares its own.
    void compute_adaptive_dt() const {
        auto& p = state_->params;
        p.time.dt = adaptive_time_step(p.grid, p.dt_safety, p.dt_min, p.dt_max,
                                       largest_rate(state_->work.dxi_dt, state_->work.row_largest));
    }

    // One time step: adaptive time step, reaction part (or its sub-steps), chemical potentials,
    // concentrations and boundaries, with the numbers of those kernels called one after another;
    // the per-cell work runs in fused passes over the grid (see the solver's step_passes).
    core::CoreResult<> step() const {
        if (!state_) return not_configured();
        if (state_->params.use_adaptive_dt) self().compute_adaptive_dt();
        self().step_passes();
        elapsed_ += state_->params.time.dt;
        return {};
    }

    // The time the run has reached at `step`, the step it has taken last: step * dt with a fixed dt;
    // with an adaptive one, whose dt changes from step to step, the sum of the steps taken.
    double time_at(std::uint64_t step) const {
        if (!state_) return 0.0;
        return state_->params.use_adaptive_dt ? elapsed_ : static_cast<double>(step) * state_->params.time.dt;
    }

    // Hooks of the console loop.
    std::optional<LoopSettings> loop_settings() const {
        if (!state_) return std::nullopt;
        const auto& p = state_->params;
        const auto& g = p.grid;
        const GridInfo grid{g.nx,
                            g.ny,
                            g.nz,
                            g.Lx / static_cast<double>(g.nx),
                            g.Ly / static_cast<double>(g.ny),
                            g.Lz / static_cast<double>(g.nz)};
        return LoopSettings{p.time.num_steps, p.output.interval, p.output.stats_interval, p.output.directory, grid,
                            p.time.dt};
    }
    void set_current_step(std::uint64_t k) const { current_step_ = k; }

    // The check of the written contents at the output point of `step` (core::ContentWatch::observe),
    // the run's last point at its last step.
    void observe_contents(std::uint64_t step, const std::vector<WrittenContent>& names,
                          const std::vector<ContentRange>& now) const {
        if (!state_) return;
        if (!contents_) contents_.emplace("oxide", names);
        const core::Field3D& g = state_->xi;
        contents_->observe(step, state_->params.time.num_steps, now, {g.nx, g.ny, g.nz});
    }

    // The same from the ranges of every step since the last output point, each extreme at the step
    // that left it (core::ContentWatch::observe_every_step).
    void observe_contents_every_step(std::uint64_t step, const std::vector<WrittenContent>& names,
                                     std::span<const core::ContentSpan> seen) const {
        if (!state_) return;
        if (!contents_) contents_.emplace("oxide", names);
        const core::Field3D& g = state_->xi;
        contents_->observe_every_step(step, state_->params.time.num_steps, seen, {g.nx, g.ny, g.nz});
    }

    // What the run has found of its written contents so far (absent before its first output point).
    const core::ContentWatch* content_watch() const { return contents_ ? &*contents_ : nullptr; }

    // The configured state (absent before a successful load_config) and the step counter.
    const State* state() const { return state_ ? &*state_ : nullptr; }
    State* state() { return state_ ? &*state_ : nullptr; }
    std::uint64_t current_step() const { return current_step_; }

protected:
    const Derived& self() const { return static_cast<const Derived&>(*this); }

    // Reads the configuration with `read` (the record or the failure's message) and builds the
    // initial state with `build`, which holds `arrays` doubles per grid point (fields, work arrays and
    // buffers); a failure leaves the solver as it was.
    template <class Read, class Build>
    Result<> configure(const ConfigValue& config, std::size_t arrays, Read&& read, Build&& build) {
        auto params = read(config);
        if (!params) return configuration_failure(std::move(params.error()));
        if (auto bad = core::config::refuse_zero_interval(
                config, params->time.num_steps,
                {{"output.interval", "output_interval", params->output.interval, "snapshot"},
                 {"output.stats_interval", "output.stats_interval", params->output.stats_interval, "statistics row"}})) {
            return configuration_failure(std::move(*bad));
        }
        const auto nx = static_cast<std::size_t>(params->grid.nx), ny = static_cast<std::size_t>(params->grid.ny),
                   nz = static_cast<std::size_t>(params->grid.nz);
        auto built = core::allocate_grid(nx, ny, nz, arrays, [&] {
            const std::optional<std::size_t> n = core::checked_grid_size(nx, ny, nz);
            if (!n || *n > std::vector<double>().max_size()) throw std::length_error("grid too large");
            return build(std::move(*params));
        });
        if (!built) return std::unexpected(built.error().to_error());
        state_ = std::move(*built);
        current_step_ = 0;
        elapsed_ = 0.0;
        contents_.reset();
        return {};
    }

    // The run operations are const in the plugin interface but advance the state, which the solver
    // owns and runs on one thread.
    mutable std::optional<State> state_;
    mutable std::uint64_t current_step_ = 0;
    mutable double elapsed_ = 0.0;  // the sum of the steps taken (time_at)
    mutable std::optional<core::ContentWatch> contents_;
};

}  // namespace tessalume::gp_oxide
