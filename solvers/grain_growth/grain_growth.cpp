/*
 * Runs the grain-growth solver: load_config reads and checks the parameters, builds the Voronoi
 * labels and grain ids, and keeps the labels so that build_pending can make the large arrays
 * (order parameters, the step's second buffer, staged ids and pair coefficients) on first use.
 * step advances the Allen-Cahn equation into the second buffer and swaps it in, and
 * update_grain_ids then either takes the ids the step staged or recomputes them from the order
 * parameters. run_mut and run share one RunPlan from run_plan; run_mut reports events to a
 * ProgressReporter, and run prints console lines. Both write CSV and VTK snapshots into an output
 * directory that is locked for the run.
 */
#include "solvers/grain_growth/grain_growth.hpp"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <system_error>

#include "core/clock.hpp"
#include "core/config_road.hpp"
#include "core/log.hpp"
#include "core/number_text.hpp"
#include "core/output/files.hpp"
#include "core/parallel.hpp"
#include "core/periodic.hpp"
#include "core/reporters.hpp"
#include "core/run_control.hpp"
#include "core/run_schedule.hpp"
#include "core/stability.hpp"
#include "solvers/grain_growth/allen_cahn_rows.hpp"
#include "solvers/grain_growth/output.hpp"

namespace tessalume::grain_growth {

namespace {

// Used as the log target and as the name checked against the step limits.
constexpr const char* kTarget = "grain_growth";

GridShape shape_of(const GrainGrowthParams& p) {
    return GridShape{static_cast<std::size_t>(p.grid.nx), static_cast<std::size_t>(p.grid.ny),
                     static_cast<std::size_t>(p.grid.nz)};
}

// With no directory configured, files go to "output" relative to the working directory.
std::string output_directory(const GrainGrowthParams& p) { return p.output.directory.value_or("output"); }

// D + "/" + name; an empty directory text means the current directory.
std::string join(const std::string& dir, const std::string& name) { return core::output::join_path(dir, name); }

// The lock of the output directory for a run that writes files there (one run per directory); none
// for a run that writes nothing, which leaves the directory alone.
core::CoreResult<std::optional<core::output::DirectoryLock>> lock_for_run(const GrainGrowthParams& p, bool writes) {
    // No files will be written, so success is returned without taking any lock.
    if (!writes) return std::optional<core::output::DirectoryLock>{};
    auto lock = core::output::DirectoryLock::acquire(output_directory(p));
    if (!lock) return std::unexpected(lock.error());
    return std::optional<core::output::DirectoryLock>(std::move(*lock));
}

using core::seconds_of;

using core::not_initialized;

FieldView view_of(std::span<const double> data, const GrainGrowthParams& p) {
    return FieldView{data, static_cast<std::size_t>(p.grid.nx), static_cast<std::size_t>(p.grid.ny),
                     static_cast<std::size_t>(p.grid.nz), p.grid.dx, p.grid.dy, p.grid.dz};
}

// The grains a configuration places at the start, and that count as the one that multiplies the arrays.
std::size_t placed_grains(const GrainGrowthParams& p) {
    // For example, num_grains 10 and num_order_params 6 place 6 grains; with the counts reversed,
    // 6 grains are placed and the other 4 order parameters become zero fields.
    return static_cast<std::size_t>(std::min(p.initial_condition.num_grains, p.num_order_params));
}

core::ArrayCount placed_count(const GrainGrowthParams& p) {
    // The strict comparison names num_order_params when the two counts are equal.
    const bool grains_bind = p.initial_condition.num_grains < p.num_order_params;
    return core::ArrayCount{grains_bind ? "num_grains" : "num_order_params", placed_grains(p)};
}

// The refusal of a state whose arrays, all of them, cannot be held.
std::optional<core::CoreError> refuse_state_beyond_memory(const GrainGrowthParams& p) {
    // Per point: the grain ids and their staged copy and the label of the initial tessellation; for each
    // of the n grains, its order parameter and the step's second buffer, and with anisotropy its share of
    // the n (n - 1) / 2 pair coefficients spread over the points (4 n / points bytes, rounded up: n never
    // exceeds the points). The order parameters without a grain hold 0 throughout and take no memory.
    const GridShape grid = shape_of(p);
    const std::size_t n = placed_grains(p);
    std::size_t pair_row = 0;
    if (p.anisotropy.enabled && n > 0 && grid.size() > 0) {
        // The 128-bit product keeps n * 4 from overflowing. Rounding up means n grains times the
        // points times pair_row is at least 4 n^2 bytes, which covers the 8 * n (n - 1) / 2 bytes
        // of the table. Example: n = 100 on 1000 points gives ceil(400 / 1000) = 1 byte per grain
        // per point, 100000 bytes in all against 39600 needed.
        const unsigned __int128 row = static_cast<unsigned __int128>(n) * (sizeof(double) / 2);
        pair_row = static_cast<std::size_t>((row + grid.size() - 1) / grid.size());
    }
    // Per point: two doubles (ids and their staged copy) and one int32 label. Per grain per point:
    // two doubles (order parameter and second buffer) plus the pair share.
    return core::refuse_grid_beyond_memory(grid.nx, grid.ny, grid.nz, 2 * sizeof(double) + sizeof(std::int32_t),
                                           2 * sizeof(double) + pair_row, placed_count(p));
}

}  // namespace

std::string GrainGrowthSolver::description() const {
    return "Simulates grain growth in polycrystalline materials using the Allen-Cahn equation";
}

// ---------------------------------------------------------------------------------------------------------
// Configuration and initial state

Result<> GrainGrowthSolver::load_config(const ConfigValue& config) {
    auto read = read_grain_growth_params(config);
    // Both a read failure and a failed validation are reported as configuration errors.
    if (!read) return std::unexpected(core::CoreError::configuration(read.error()).to_error());
    GrainGrowthParams p = std::move(*read);
    if (auto bad = p.validate()) return std::unexpected(core::CoreError::configuration(*bad).to_error());

    // Each grain placed at the start takes a point of the grid; the smaller count of the two is placed.
    const std::string_view placed_key = p.initial_condition.num_grains <= p.num_order_params
                                            ? core::config::spelled_key(config, "initial_condition.num_grains", "num_grains")
                                            : std::string_view("num_order_params");
    // Refuses more placed grains than grid points. On the num_grains side the key is named as the
    // configuration spells it.
    if (auto bad = core::refuse_count_beyond_grid(placed_key,
                                                  std::min(p.initial_condition.num_grains, p.num_order_params),
                                                  "grains", p.grid.nx, p.grid.ny, p.grid.nz)) {
        return std::unexpected(core::CoreError::configuration(std::move(*bad)).to_error());
    }

    const GridShape grid = shape_of(p);
    const std::size_t n = placed_grains(p);
    // The memory and step-limit refusals run before anything is allocated.
    if (auto refused = refuse_state_beyond_memory(p)) return std::unexpected(refused->to_error());
    if (auto refused = check_step_limits(p, kTarget)) return std::unexpected(refused->to_error());
    // The tessellation and the grain ids are built here; the order parameters, the step's buffers and the
    // pair coefficients, whose size is the grid's times the grains', are built from the labels when the
    // state is first used (a validation uses none of them).
    struct Start {
        std::vector<std::int32_t> labels;
        core::Field3D ids;
    };
    // Labels and ids are built inside allocate_grid; any failure returns before a member of the
    // solver changes.
    auto start = core::allocate_grid(grid.nx, grid.ny, grid.nz, placed_count(p), [&] {
        Start st{assign_grains_voronoi(grid, place_grain_centres(grid, n, p.initial_condition.seed)),
                 core::Field3D::zeros(grid.nx, grid.ny, grid.nz, p.grid.dx, p.grid.dy, p.grid.dz)};
        // Each point's id is its Voronoi label stored as a double.
        for (std::size_t q = 0; q < st.labels.size(); ++q) st.ids.data[q] = static_cast<double>(st.labels[q]);
        return st;
    });
    // Every fallible step has passed by the time members are assigned below, so a failed
    // load_config leaves the earlier state in place.
    if (!start) return std::unexpected(start.error().to_error());
    core::Laplacian lap(p.grid.dx, p.grid.dy, p.grid.dz);

    // The order parameters with no grain are only counted and never stored. Example:
    // num_order_params 8 with 5 placed grains gives 3.
    zero_fields_ = static_cast<std::size_t>(p.num_order_params) - n;
    params_ = std::move(p);
    // The order parameters and the pair table are dropped here and rebuilt from the kept labels by
    // build_pending.
    eta_fields_.reset();
    grain_id_field_ = std::move(start->ids);
    kappa_matrix_.reset();
    laplacian_ = lap;
    current_step_ = 0;
    next_.clear();
    staged_ids_.clear();
    ids_staged_ = false;
    // The labels wait here until build_pending consumes them.
    pending_.keep(std::move(start->labels));
    if (params_->periodic_boundary) core::warn_axis_without_interior(kTarget, {{"nx", grid.nx}, {"ny", grid.ny}, {"nz", grid.nz}});
    return {};
}

// Mutates the mutable members through a const method. It is called at the top of every method that
// reads the order parameters and returns success when no configuration is loaded.
core::CoreResult<> GrainGrowthSolver::build_pending() const {
    if (!params_) return {};
    const GrainGrowthParams& p = *params_;
    const GridShape grid = shape_of(p);
    const std::size_t n = placed_grains(p);
    const std::uint64_t seed = p.initial_condition.seed;
    // Every array is made before any member takes one, so a failure leaves nothing to undo.
    return pending_.build(grid.nx, grid.ny, grid.nz, placed_count(p), [&](const std::vector<std::int32_t>& labels) {
        FieldSet etas = build_order_parameters(grid, labels, n, n, p.initial_condition.noise_amplitude, seed);
        FieldSet next(n);  // the step's second buffer
        core::parallel_for(0, n, grid.size(), [&](std::size_t i) { next[i].assign(grid.size(), 0.0); });
        std::vector<double> staged_ids(grid.size(), 0.0);  // the ids of the next state, written by the step
        std::optional<KappaMatrix> kappa_matrix;
        if (p.anisotropy.enabled) {
            // A euler_seed of 0 falls back to the initial-condition seed, so orientations follow
            // that seed.
            const std::uint64_t euler_seed = p.anisotropy.euler_seed != 0 ? p.anisotropy.euler_seed : seed;
            kappa_matrix = kappa_matrix_of(random_euler_angles(n, euler_seed), p.kappa, p.anisotropy.sigma_h,
                                           p.anisotropy.dtheta_h_deg);
        }
        // Members are assigned only after every array above exists.
        eta_fields_ = std::move(etas);
        kappa_matrix_ = std::move(kappa_matrix);
        next_ = std::move(next);
        staged_ids_ = std::move(staged_ids);
    }, [] {});
}

// ---------------------------------------------------------------------------------------------------------
// Time step, grain ids and statistics

core::CoreResult<> GrainGrowthSolver::step() const {
    // Parameters and Laplacian come from load_config; build_pending then makes the arrays if they
    // are still pending.
    if (!params_) return std::unexpected(core::CoreError::execution("Solver not initialized"));
    if (!laplacian_) return std::unexpected(core::CoreError::execution("Laplacian not initialized"));
    if (auto r = build_pending(); !r) return r;
    if (!eta_fields_) return std::unexpected(core::CoreError::execution("Order parameters not initialized"));
    const GrainGrowthParams& p = *params_;
    StepCoefficients c;
    c.dt = p.time.dt;
    c.kappa = p.kappa;
    c.mobility = p.mobility;
    c.omega = p.omega;
    c.gamma = p.gamma;
    c.cx = laplacian_->cx;
    c.cy = laplacian_->cy;
    c.cz = laplacian_->cz;
    c.periodic = p.periodic_boundary;
    // Null when anisotropy is off or no pair table was built.
    const KappaMatrix* km = (kappa_matrix_ && p.anisotropy.enabled) ? &*kappa_matrix_ : nullptr;

    FieldSet& etas = *eta_fields_;
    // Resizes the second buffer to match the order parameters whenever the two differ in count or
    // length.
    if (next_.size() != etas.size()) next_.assign(etas.size(), {});
    for (std::size_t i = 0; i < etas.size(); ++i) {
        if (next_[i].size() != etas[i].size()) next_[i].assign(etas[i].size(), 0.0);
    }
    std::span<double> ids;
    // The step writes ids only when the id field covers the whole grid; otherwise ids stays empty
    // and ids_staged_ stays false.
    if (grain_id_field_ && grain_id_field_->data.size() == shape_of(p).size()) {
        staged_ids_.resize(grain_id_field_->data.size());
        ids = staged_ids_;
    }
    // Cleared before the step so the flag never stands for an older step's staged buffer.
    ids_staged_ = false;
    allen_cahn_step(shape_of(p), c, etas, next_, km, ids);
    // The new state goes into etas, and the old state's memory becomes the next step's buffer.
    etas.swap(next_);
    // Records whether staged_ids_ now holds the ids of the state just computed.
    ids_staged_ = !ids.empty();
    return {};
}

core::CoreResult<> GrainGrowthSolver::update_grain_ids() const {
    if (auto r = build_pending(); !r) return r;
    if (!eta_fields_) return std::unexpected(core::CoreError::execution("Order parameters not initialized"));
    if (!grain_id_field_) return std::unexpected(core::CoreError::execution("Grain ID field not initialized"));
    // Staged ids of the current state are taken by a swap instead of being recomputed. The flag is
    // cleared so they are not taken twice.
    if (ids_staged_ && staged_ids_.size() == grain_id_field_->data.size()) {
        grain_id_field_->data.swap(staged_ids_);
        ids_staged_ = false;
        return {};
    }
    // With no staged ids, each point's id is computed again from the order parameters.
    compute_grain_ids(*eta_fields_, grain_id_field_->data);
    return {};
}

std::optional<ProgressMetrics> GrainGrowthSolver::compute_statistics() const {
    // Any build error is dropped here, and the missing fields then give no metrics.
    static_cast<void>(build_pending());  // a state that cannot be built has no statistics
    if (!eta_fields_) return std::nullopt;
    return metrics_of(summarize_etas(*eta_fields_, zero_fields_));
}

ProgressMetrics GrainGrowthSolver::metrics_of(const EtaSummary& s) const {
    ProgressMetrics m;
    m.eta_min = s.min;
    m.eta_max = s.max;
    m.eta_mean = s.mean;
    // Counts the distinct values in the id field; colors_used is always 0 for this solver.
    m.active_grains = grain_id_field_ ? count_distinct_ids(grain_id_field_->data) : 0;
    m.colors_used = 0;
    return m;
}

core::CoreResult<> GrainGrowthSolver::unstable_at(std::uint64_t step, const std::optional<FieldPoint>& bad) const {
    if (!bad || !params_) return {};
    // The field name is "order_param_" plus the index; nx and ny are passed along with the flat
    // point index.
    const std::string field = "order_param_" + std::to_string(bad->field);
    return std::unexpected(core::unstable_error(step, field, bad->point, static_cast<std::size_t>(params_->grid.nx),
                                                static_cast<std::size_t>(params_->grid.ny)));
}

core::CoreResult<> GrainGrowthSolver::check_finite(std::uint64_t step) const {
    if (auto r = build_pending(); !r) return r;
    if (!eta_fields_) return {};
    return unstable_at(step, first_non_finite_value(*eta_fields_));
}

// ---------------------------------------------------------------------------------------------------------
// Output

core::CoreResult<> GrainGrowthSolver::write_output(std::uint64_t step) const {
    if (!params_) return std::unexpected(core::CoreError::execution("Solver not initialized"));
    if (auto r = build_pending(); !r) return r;
    const GrainGrowthParams& p = *params_;
    const std::string dir = output_directory(p);
    if (auto r = core::output::create_directory(dir); !r) return r;
    // The step number is padded to 6 digits in every file name of this snapshot.
    const std::string s = padded(step, 6);
    // Format Both turns on both csv and vtk.
    const bool csv = p.output.format == core::OutputFormat::Csv || p.output.format == core::OutputFormat::Both;
    const bool vtk = p.output.format == core::OutputFormat::Vtk || p.output.format == core::OutputFormat::Both;

    if (p.output.grain_ids) {
        if (!grain_id_field_) return std::unexpected(core::CoreError::execution("Grain ID field not initialized"));
        const core::Field3D& g = *grain_id_field_;
        const FieldView v{g.data, g.nx, g.ny, g.nz, g.dx, g.dy, g.dz};
        if (csv) {
            if (auto r = write_field_csv(v, "grain_id", join(dir, "grain_ids_" + s + ".csv")); !r) return r;
        }
        if (vtk) {
            if (auto r = write_vtk_scalar_field(v, "grain_ids", join(dir, "grain_ids_" + s + ".vti")); !r) return r;
        }
    }
    if (p.output.order_parameters) {
        if (!eta_fields_) return std::unexpected(core::CoreError::execution("Order parameters not initialized"));
        const FieldSet& etas = *eta_fields_;
        // The all-zero array is allocated only when zero fields exist. It is written for each of
        // them, so files 00 to num_order_params - 1 all appear: 5 stored and 3 zero fields give
        // files 00 through 07.
        const std::vector<double> zeros(zero_fields_ > 0 ? shape_of(p).size() : 0, 0.0);
        for (std::size_t i = 0; i < etas.size() + zero_fields_; ++i) {
            const FieldView v = view_of(i < etas.size() ? std::span<const double>(etas[i]) : zeros, p);
            const std::string stem = "order_param_" + padded(i, 2) + "_" + s;
            if (csv) {
                if (auto r = write_field_csv(v, "eta", join(dir, stem + ".csv")); !r) return r;
            }
            if (vtk) {
                const std::string array = "order_param_" + std::to_string(i);
                if (auto r = write_vtk_scalar_field(v, array, join(dir, stem + ".vti")); !r) return r;
            }
        }
    }
    // The local coefficient is written as VTK only, and only when a pair table exists.
    if (p.anisotropy.enabled && kappa_matrix_) {
        if (!eta_fields_) return std::unexpected(core::CoreError::execution("Order parameters not initialized"));
        const FieldSet& etas = *eta_fields_;
        std::vector<std::span<const double>> spans(etas.begin(), etas.end());
        const std::size_t count = shape_of(p).size();
        const std::vector<double> kl = compute_kappa_local(spans, *kappa_matrix_, p.kappa, count);
        if (auto r = write_vtk_scalar_field(view_of(kl, p), "kappa_local", join(dir, "kappa_local_" + s + ".vti")); !r) {
            return r;
        }
    }
    return {};
}

// ---------------------------------------------------------------------------------------------------------
// Runs

namespace {

// The outputs of step k are labelled with the number of steps before it: the files after the first step
// carry 0. The first and last points carry their own step.
std::uint64_t label_of(const core::OutputPoint& p) { return p.kind == core::PointKind::Step ? p.step - 1 : p.step; }

// A run of no steps writes its start as the snapshot of step 0, as every step label of a longer run
// is taken by the state after it; an output interval of 0 writes none.
bool start_snapshot(const GrainGrowthParams& p, const core::OutputPoint& pt) {
    // Only for the first point of a zero-step run with snapshots enabled.
    return pt.first() && p.time.num_steps == 0 && p.output.interval > 0;
}

// The progress events of the framework's run: simulation_started once the output directory is held,
// progress at the first and last points and on the progress interval (with the metrics of the check
// that precedes it), output_saved after each snapshot (no progress), simulation_completed.
class GrainGrowthEvents final : public core::RunObserver {
public:
    GrainGrowthEvents(const ProgressReporter& reporter, core::RunEventSettings settings,
                      std::function<double()> step_ms)
        : n_(settings.total_steps), step_ms_(std::move(step_ms)), events_(reporter, std::move(settings)) {}
    void opened() override { events_.emit_started(); }
    void checked(const core::OutputPoint& p) override {
        // Step points with no statistics due emit nothing; the first and last points always emit.
        if (p.kind == core::PointKind::Step && !p.due.statistics) return;
        const std::uint64_t k = label_of(p);
        const double percent = core::progress_percent(k, n_);
        // The time of the last step is reported only for step points, and 0 for the first and last
        // points.
        events_.emit_progress(k, percent, p.kind == core::PointKind::Step ? step_ms_() : 0.0);
    }
    void saved(const core::OutputPoint& p) override { events_.emit_saved(label_of(p)); }
    void completed() override { events_.completed(); }

private:
    std::uint64_t n_;
    std::function<double()> step_ms_;
    core::RunEvents events_;
};

}  // namespace

core::RunPlan GrainGrowthSolver::run_plan(std::optional<core::output::DirectoryLock>& lock, RunTrack& track) const {
    const GrainGrowthParams& p = *params_;
    const std::uint64_t n = p.time.num_steps, pi = p.progress_interval, o = p.output.interval;
    core::RunPlan plan;
    plan.total_steps = n;
    // The directory lock is taken when the run opens, and only when snapshots are enabled
    // (interval above 0).
    plan.open = core::keep_lock(lock, [&p, writes = o > 0] { return lock_for_run(p, writes); });
    plan.step = [this, &track](std::uint64_t k) -> core::CoreResult<> {
        // The timing covers both the step and the id update.
        const auto t0 = std::chrono::steady_clock::now();
        if (auto r = step(); !r) return r;
        if (auto r = update_grain_ids(); !r) return r;
        track.step_ms = seconds_of(std::chrono::steady_clock::now() - t0) * 1000.0;
        // current_step_ moves forward only after both calls succeed.
        current_step_ = k;
        return {};
    };
    // A progress interval of 0 means no periodic progress events.
    plan.due = [o, pi](std::uint64_t k) {
        // Due times use the label k - 1. With o = 10, steps 1, 11, 21 are due a snapshot. Progress
        // needs i > 0, so step 1 never has statistics due.
        const std::uint64_t i = k - 1;
        return core::OutputsDue{o > 0 && i % o == 0, i > 0 && pi > 0 && i % pi == 0};
    };
    return plan;
}

core::CoreResult<> GrainGrowthSolver::check_summary(std::uint64_t step, RunTrack& track) const {
    // Reset first so that a failed build or check leaves no summary, and the metrics then fall
    // back to defaults.
    track.summary.reset();
    if (auto r = build_pending(); !r) return r;
    if (!eta_fields_) return {};
    track.summary = summarize_etas(*eta_fields_, zero_fields_);
    return unstable_at(step, track.summary->non_finite);
}

Result<> GrainGrowthSolver::run_mut(const ProgressReporter& reporter) {
    if (!params_) return std::unexpected(not_initialized());
    if (auto r = build_pending(); !r) return std::unexpected(r.error().to_error());
    const GrainGrowthParams& p = *params_;
    std::string reported_dir = output_directory(p);
    // The reported directory uses forward slashes; the directory actually written keeps its own
    // text.
    for (char& ch : reported_dir) {
        if (ch == '\\') ch = '/';
    }
    RunTrack track;
    core::RunEventSettings e("grain_growth", GridInfo{p.grid.nx, p.grid.ny, p.grid.nz, p.grid.dx, p.grid.dy, p.grid.dz},
                             p.time.num_steps, p.time.dt, reported_dir);
    // Metrics come from the latest summary that check_summary stored.
    e.metrics = [this, &track] { return track.summary ? metrics_of(*track.summary) : ProgressMetrics{}; };
    GrainGrowthEvents events(reporter, std::move(e), [&track] { return track.step_ms; });

    std::optional<core::output::DirectoryLock> lock;
    core::RunPlan plan = run_plan(lock, track);
    // Statistics go with the check of the fields: a value that is not finite ends the run before anything
    // of that step is reported or written.
    plan.outputs = [this, &track, &p](const core::OutputPoint& pt, const core::PointNotes& notes) -> core::CoreResult<> {
        const std::uint64_t k = label_of(pt);
        // At the first point no step has staged ids, so the ids are computed from the initial
        // order parameters.
        if (pt.first()) {
            if (auto r = update_grain_ids(); !r) return r;
        }
        // Points with statistics due (and the first and last) get the full summary with its finite
        // check. Other steps get only the finite check. In both cases a non-finite value ends the
        // run before anything is written.
        if (pt.kind != core::PointKind::Step || pt.due.statistics) {
            if (auto r = check_summary(k, track); !r) return r;
            notes.checked();
        } else if (auto r = check_finite(k); !r) {
            return r;
        }
        // Writes only at step points with a snapshot due, or for the start snapshot of a zero-step
        // run.
        if (!start_snapshot(p, pt) && (pt.kind != core::PointKind::Step || !pt.due.snapshot)) return {};
        if (auto r = write_output(k); !r) return r;
        notes.saved();
        return {};
    };
    return core::run_plugin_schedule(plan, {&events});
}

Result<> GrainGrowthSolver::run() const {
    if (!params_) return std::unexpected(not_initialized());
    if (auto r = build_pending(); !r) return std::unexpected(r.error().to_error());
    const GrainGrowthParams& p = *params_;
    RunTrack track;
    core::ConsoleLines console;
    // The banner is written under the stdout lock in one fwrite, so its lines do not interleave
    // with other output.
    console.banner = [&p] {
        const std::string rule = core::kRule;
        std::string banner;
        auto line = [&](const std::string& s) {
            banner += s;
            banner.push_back('\n');
        };
        line(rule);
        line("Grain Growth Solver (Allen-Cahn)");
        line(rule);
        line("Grid: " + std::to_string(p.grid.nx) + " x " + std::to_string(p.grid.ny) + " x " + std::to_string(p.grid.nz));
        line("Time steps: " + std::to_string(p.time.num_steps));
        line("dt: " + core::format_shortest(p.time.dt));
        line("dx: " + core::format_shortest(p.grid.dx));
        line("\xCE\xBA (gradient energy): " + core::format_shortest(p.kappa));
        line("L (mobility): " + core::format_shortest(p.mobility));
        line("\xCF\x89 (omega): " + core::format_shortest(p.omega));
        line("\xCE\xB3 (gamma): " + core::format_shortest(p.gamma));
        line(std::string("Boundary: ") + (p.periodic_boundary ? "periodic" : "neumann"));
        line("Order parameters: " + std::to_string(p.num_order_params));
        line("Initial grains: " + std::to_string(p.initial_condition.num_grains));
        line(std::string("Anisotropy: ") + (p.anisotropy.enabled ? "enabled" : "disabled"));
        line(rule);
        line("");
        {
            std::lock_guard<std::mutex> lock(core::stdout_lock());
            std::fwrite(banner.data(), 1, banner.size(), stdout);
            std::fflush(stdout);
        }
    };
    // The banner appears before the output directory is opened or locked.
    console.banner_at = core::OpeningPoint::BeforeOpen;
    // Lines at each snapshot; the state before the first step has none.
    console.status = [this, &track](const core::OutputPoint& pt) {
        if (pt.first()) return;
        const std::uint64_t k = label_of(pt);
        if (track.summary) {
            const EtaSummary& s = *track.summary;
            std::string step_text = std::to_string(k);
            // Right-aligns the step number in 6 columns.
            if (step_text.size() < 6) step_text.insert(0, 6 - step_text.size(), ' ');
            core::log_message(LogLevel::Info, kTarget, k,
                              "Step " + step_text + ": \xCE\xB7 = [" + core::format_fixed(s.min, 4) + ", " +
                                  core::format_fixed(s.max, 4) + "] mean = " + core::format_fixed(s.mean, 4) + " (" +
                                  std::to_string(eta_fields_->size() + zero_fields_) + " order parameters)");
        }
        if (grain_id_field_) {
            core::log_message(LogLevel::Info, kTarget, k,
                              "  Active grains: " + std::to_string(count_distinct_ids(grain_id_field_->data)));
        }
    };
    console.closing = core::completed_line(kTarget, p.time.num_steps);

    std::optional<core::output::DirectoryLock> lock;
    core::RunPlan plan = run_plan(lock, track);
    plan.outputs = [this, &track, &p](const core::OutputPoint& pt, const core::PointNotes& notes) -> core::CoreResult<> {
        const std::uint64_t k = label_of(pt);
        if (pt.first()) {
            // Returns after the id update (or its error) unless this is the start snapshot of a
            // zero-step run.
            if (auto r = update_grain_ids(); !r || !start_snapshot(p, pt)) return r;
        } else if (pt.last()) {
            // The last point only checks for non-finite values and writes nothing.
            return check_finite(k);
        }
        if (!pt.due.snapshot) return {};
        // At snapshot points the summary and finite check come before writing, so an unstable
        // state is never written.
        if (auto r = check_summary(k, track); !r) return r;
        notes.checked();
        return write_output(k);
    };
    return core::run_plugin_schedule(plan, {&console});
}

std::unique_ptr<AppPlugin> create_grain_growth_solver() { return std::make_unique<GrainGrowthSolver>(); }

}  // namespace tessalume::grain_growth
