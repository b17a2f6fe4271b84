#include "solvers/grand_potential/three_phase/three_phase.hpp"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "core/log.hpp"
#include "core/number_text.hpp"
#include "core/panic.hpp"

namespace tessalume::three_phase {

namespace {

constexpr const char* kTarget = "three_phase";
constexpr double kTiny = 1e-10;  // below this sum of squares a cell belongs to no phase

Error not_initialized() { return Error::other("Solver not initialized. Call load_config first."); }

double seconds_of(std::chrono::steady_clock::duration d) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    return static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
}

// Whole milliseconds (truncated), as a float.
double whole_millis(std::chrono::steady_clock::duration d) {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Whether `name` is one of the files this solver writes with `prefix`: "{prefix}_{step:06}.vti",
// "{prefix}_statistics.csv" or "{prefix}_summary.json".
bool is_own_file(const std::string& name, const std::string& prefix) {
    const std::string head = prefix + "_";
    if (name.size() <= head.size() || name.compare(0, head.size(), head) != 0) return false;
    const std::string rest = name.substr(head.size());
    if (rest == "statistics.csv" || rest == "summary.json") return true;
    constexpr std::string_view ext = ".vti";
    if (rest.size() < 6 + ext.size() || rest.compare(rest.size() - ext.size(), ext.size(), ext) != 0) return false;
    const std::string digits = rest.substr(0, rest.size() - ext.size());
    for (char c : digits) {
        if (c < '0' || c > '9') return false;
    }
    // Six digits, or more without a leading zero (steps of a million and beyond).
    return digits.size() == 6 || digits[0] != '0';
}

// Whether k is a multiple of a positive interval; an interval of 0 never fires.
bool due(std::uint64_t k, std::uint64_t interval) { return interval > 0 && k % interval == 0; }

void write_stderr(const std::string& text) {
    std::lock_guard<std::mutex> lock(core::stderr_lock());
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

event::Progress progress_event(std::uint64_t step, std::uint64_t total, double percent, double ms) {
    event::Progress e;
    e.timestamp = current_timestamp();
    e.step = step;
    e.total_steps = total;
    e.percent = percent;
    e.per_step_time_ms = ms;
    e.metrics = ProgressMetrics{0.0, 1.0, 0.5, 0, 0};
    return e;
}

event::OutputSaved saved_event(std::uint64_t step, const std::string& dir) {
    event::OutputSaved e;
    e.timestamp = current_timestamp();
    e.step = step;
    e.output_dir = dir;
    return e;
}

}  // namespace

std::string ThreePhaseSolver::description() const {
    return "Three-phase Grand Potential solver (2D, no-flux BC, grain boundary allotriomorph)";
}

// ---------------------------------------------------------------------------------------------------------
// Configuration and initial state

Result<> ThreePhaseSolver::load_config(const ConfigValue& config) {
    auto read = read_three_phase_params(config);
    if (!read) return std::unexpected(core::CoreError::configuration(read.error()).to_error());
    ThreePhaseParams p = std::move(*read);

    ThreePhaseFields f = zero_fields(p.grid);
    if (p.initial.condition == Condition3P::DiffusionCouple) {
        if (auto r = init_diffusion_couple(p, f); !r) {
            return std::unexpected(core::CoreError::configuration(r.error()).to_error());
        }
    } else {
        init_allotriomorph(p, f);
    }
    ThreePhaseWork w = zero_work(p.grid);

    // Nothing above touched the solver: a failed configuration leaves it as it was.
    config_ = std::move(p);
    fields_ = std::move(f);
    work_ = std::move(w);
    current_step_ = 0;
    dmu_.clear();
    return {};
}

// ---------------------------------------------------------------------------------------------------------
// Time step

void ThreePhaseSolver::laplacian(const core::Field3D& field, std::span<double> out) {
    const std::size_t nx = field.nx;
    const std::size_t ny = field.ny;
    if (nx == 0 || ny == 0) return;
    if (field.data.size() / nx < ny || out.size() / nx < ny) {
        core::panic("three-phase Laplacian: field or output smaller than nx * ny");
    }
    const double cx = 1.0 / (field.dx * field.dx);
    const double cy = 1.0 / (field.dy * field.dy);
    const double* v = field.data.data();
    for (std::size_t j = 0; j < ny; ++j) {
        const double* row = v + j * nx;
        // Outside the grid a neighbour is the point itself.
        const double* down = j > 0 ? row - nx : row;
        const double* up = j + 1 < ny ? row + nx : row;
        double* o = out.data() + j * nx;
        for (std::size_t i = 0; i < nx; ++i) {
            const double c = row[i];
            const double r = i + 1 < nx ? row[i + 1] : c;
            const double l = i > 0 ? row[i - 1] : c;
            o[i] = (r - 2.0 * c + l) * cx + (up[i] - 2.0 * c + down[i]) * cy;
        }
    }
}

core::CoreResult<> ThreePhaseSolver::step() const {
    if (!config_ || !fields_ || !work_) return std::unexpected(core::CoreError::execution("Solver not initialized"));
    const ThreePhaseParams& p = *config_;
    ThreePhaseFields& f = *fields_;
    ThreePhaseWork& w = *work_;
    const std::size_t n = f.eta_alpha.len();
    const double Va = p.Va;
    const double Va2 = Va * Va;
    const PhaseParams& pa = p.phase_alpha;
    const PhaseParams& pb = p.phase_beta;
    const PhaseParams& pg = p.phase_gamma;

    double* ea = f.eta_alpha.data.data();
    double* eb = f.eta_beta.data.data();
    double* eg = f.eta_gamma.data.data();
    double* mu = f.mu.data.data();
    double* ha = f.h_alpha.data.data();
    double* hb = f.h_beta.data.data();
    double* hg = f.h_gamma.data.data();
    double* oa = f.omega_alpha.data.data();
    double* ob = f.omega_beta.data.data();
    double* og = f.omega_gamma.data.data();

    // 1. Interpolation weights and grand potentials from the state before the step.
    for (std::size_t q = 0; q < n; ++q) {
        const double a = ea[q], b = eb[q], g = eg[q];
        const double s = a * a + b * b + g * g;
        if (s < kTiny) {
            ha[q] = hb[q] = hg[q] = 0.0;
        } else {
            ha[q] = a * a / s;
            hb[q] = b * b / s;
            hg[q] = g * g / s;
        }
        oa[q] = grand_potential(mu[q], pa, Va);
        ob[q] = grand_potential(mu[q], pb, Va);
        og[q] = grand_potential(mu[q], pg, Va);
    }

    // 2. Driving forces: multi-well bulk term plus the derivative of sum_p h_p omega_p.
    double* da = w.driving_alpha.data.data();
    double* db = w.driving_beta.data.data();
    double* dg = w.driving_gamma.data.data();
    const double m = p.m;
    const double gab = p.gamma_alpha_beta, gag = p.gamma_alpha_gamma, gbg = p.gamma_beta_gamma;
    for (std::size_t q = 0; q < n; ++q) {
        const double a = ea[q], b = eb[q], g = eg[q];
        const double a2 = a * a, b2 = b * b, g2 = g * g;
        const double s = a2 + b2 + g2;
        const double bulk_a = a * a * a - a + 2.0 * gab * a * b2 + 2.0 * gag * a * g2;
        const double bulk_b = b * b * b - b + 2.0 * gab * b * a2 + 2.0 * gbg * b * g2;
        const double bulk_g = g * g * g - g + 2.0 * gag * g * a2 + 2.0 * gbg * g * b2;
        if (s < kTiny) {
            da[q] = m * bulk_a;
            db[q] = m * bulk_b;
            dg[q] = m * bulk_g;
        } else {
            const double Q = s * s;
            da[q] = m * bulk_a + 2.0 * a * (b2 + g2) / Q * oa[q] - 2.0 * a * b2 / Q * ob[q] - 2.0 * a * g2 / Q * og[q];
            db[q] = m * bulk_b - 2.0 * a2 * b / Q * oa[q] + 2.0 * b * (a2 + g2) / Q * ob[q] - 2.0 * b * g2 / Q * og[q];
            dg[q] = m * bulk_g - 2.0 * a2 * g / Q * oa[q] - 2.0 * b2 * g / Q * ob[q] + 2.0 * g * (a2 + b2) / Q * og[q];
        }
    }

    // 3. Laplacians of the order parameters before the step.
    laplacian(f.eta_alpha, w.lap_alpha.data);
    laplacian(f.eta_beta, w.lap_beta.data);
    laplacian(f.eta_gamma, w.lap_gamma.data);

    // 4. Order parameters: the unclamped rates are kept; the new values are held within [0, 1]
    // (a comparison-based clamp, so NaN passes unchanged).
    const double mobility = p.mobility, kappa = p.kappa, dt = p.time.dt;
    auto advance = [&](double* eta, const double* driving, const double* lap, double* rate) {
        for (std::size_t q = 0; q < n; ++q) {
            const double r = -mobility * (driving[q] - kappa * lap[q]);
            rate[q] = r;
            const double v = eta[q] + dt * r;
            eta[q] = v < 0.0 ? 0.0 : (v > 1.0 ? 1.0 : v);
        }
    };
    advance(ea, da, w.lap_alpha.data.data(), w.rate_alpha.data.data());
    advance(eb, db, w.lap_beta.data.data(), w.rate_beta.data.data());
    advance(eg, dg, w.lap_gamma.data.data(), w.rate_gamma.data.data());

    // 5. Chemical potential: (M lap(mu) + source) / chi, with the weights of pass 1 and the source from
    // the rates of the weights. The Laplacian is taken over the old mu before any cell changes.
    if (dmu_.size() != n) dmu_.assign(n, 0.0);
    laplacian(f.mu, dmu_);
    const double* ra = w.rate_alpha.data.data();
    const double* rb = w.rate_beta.data.data();
    const double* rg = w.rate_gamma.data.data();
    const double ka = pa.k * Va2, kb = pb.k * Va2, kg = pg.k * Va2;
    for (std::size_t q = 0; q < n; ++q) {
        const double a = ea[q], b = eb[q], g = eg[q];
        const double a2 = a * a, b2 = b * b, g2 = g * g;
        const double s = a2 + b2 + g2;
        const double mu_old = mu[q];
        double source = 0.0;
        if (!(s < kTiny)) {
            const double Q = s * s;
            const double dh_beta =
                ra[q] * (-2.0 * a * b2 / Q) + rb[q] * (2.0 * b * (a2 + g2) / Q) - rg[q] * (2.0 * b2 * g / Q);
            const double dh_gamma =
                ra[q] * (-2.0 * a * g2 / Q) - rb[q] * (2.0 * b * g2 / Q) + rg[q] * (2.0 * g * (a2 + b2) / Q);
            const double c_a = phase_concentration(mu_old, pa, Va);
            const double c_b = phase_concentration(mu_old, pb, Va);
            const double c_g = phase_concentration(mu_old, pg, Va);
            source = dh_beta * (c_a - c_b) / Va + dh_gamma * (c_a - c_g) / Va;
        }
        const double chi = ha[q] / ka + hb[q] / kb + hg[q] / kg;
        const double M = pa.D * ha[q] / ka + pb.D * hb[q] / kb + pg.D * hg[q] / kg;
        // A cell with no susceptibility (no phase present before the step) keeps its mu.
        const double rate = chi == 0.0 ? 0.0 : (M * dmu_[q] + source) / chi;
        mu[q] = mu_old + dt * rate;  // the Laplacian is already taken, the source reads only this cell
    }

    // 6. Concentration from the new mu and the weights of pass 1, held within [0, 1].
    double* conc = f.concentration.data.data();
    for (std::size_t q = 0; q < n; ++q) {
        const double c = ha[q] * phase_concentration(mu[q], pa, Va) + hb[q] * phase_concentration(mu[q], pb, Va) +
                         hg[q] * phase_concentration(mu[q], pg, Va);
        conc[q] = c < 0.0 ? 0.0 : (c > 1.0 ? 1.0 : c);
    }
    return {};
}

// ---------------------------------------------------------------------------------------------------------
// Runs

void ThreePhaseSolver::prepare_output_directory() const {
    namespace fs = std::filesystem;
    const Output3PParams& out = config_->output;
    const fs::path dir = out.directory.empty() ? fs::path(".") : fs::path(out.directory);
    std::error_code ec;
    if (out.clean_output && fs::is_directory(dir, ec)) {
        // Only the solver's own regular files go; everything else in the directory stays.
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code kind_ec;
            if (!it->is_regular_file(kind_ec) || it->is_symlink(kind_ec)) continue;
            if (!is_own_file(it->path().filename().string(), out.prefix)) continue;
            std::error_code rm_ec;
            fs::remove(it->path(), rm_ec);
        }
    }
    if (!out.directory.empty()) {
        std::error_code mk_ec;
        fs::create_directories(dir, mk_ec);  // a failure surfaces when a writer tries to write
    }
}

Result<> ThreePhaseSolver::run_mut(const ProgressReporter& reporter) {
    const auto start = std::chrono::steady_clock::now();
    if (!config_) return std::unexpected(not_initialized());
    prepare_output_directory();

    const ThreePhaseParams& p = *config_;
    const std::uint64_t total = p.time.num_steps;
    const std::uint64_t interval = p.output.interval;
    const std::uint64_t stats_interval = p.output.stats_interval;
    const bool save_csv = p.output.save_csv;
    const std::string& dir = p.output.directory;

    core::log_message(LogLevel::Info, kTarget, std::nullopt,
                      "Grand Potential Three-Phase Solver (JSONL mode) \xE2\x80\x94 Grid: " + std::to_string(p.grid.nx) +
                          " x " + std::to_string(p.grid.ny) + " (2D), steps: " + std::to_string(total) +
                          ", dt: " + core::format_shortest(p.time.dt));

    event::SimulationStarted started;
    started.timestamp = current_timestamp();
    started.solver = "grand_potential_threephase";
    started.grid = GridInfo{p.grid.nx,
                            p.grid.ny,
                            1,
                            p.grid.Lx / static_cast<double>(p.grid.nx),
                            p.grid.Ly / static_cast<double>(p.grid.ny),
                            1.0};
    started.total_steps = total;
    started.dt = p.time.dt;
    reporter.emit(ProgressEvent(std::move(started)));

    auto fail = [](const core::CoreError& e) { return std::unexpected(e.to_error()); };
    if (auto r = write_vtk_snapshot(0); !r) return fail(r.error());
    if (save_csv) {
        if (auto r = write_statistics(0); !r) return fail(r.error());
    }
    reporter.emit(ProgressEvent(saved_event(0, dir)));
    reporter.emit(ProgressEvent(progress_event(0, total, 0.0, 0.0)));

    for (std::uint64_t k = 1; k <= total; ++k) {
        const auto t0 = std::chrono::steady_clock::now();
        if (auto r = step(); !r) return fail(r.error());
        current_step_ = k;
        if (due(k, interval)) {
            if (auto r = write_vtk_snapshot(k); !r) return fail(r.error());
            reporter.emit(ProgressEvent(saved_event(k, dir)));
            const double percent = static_cast<double>(k) / static_cast<double>(total) * 100.0;
            reporter.emit(ProgressEvent(
                progress_event(k, total, percent, whole_millis(std::chrono::steady_clock::now() - t0))));
        }
        if (save_csv && due(k, stats_interval)) {
            if (auto r = write_statistics(k); !r) return fail(r.error());
        }
    }

    if (auto r = write_vtk_snapshot(total); !r) return fail(r.error());
    if (save_csv) {
        if (auto r = write_statistics(total); !r) return fail(r.error());
    }
    if (auto r = write_summary(total); !r) return fail(r.error());

    event::SimulationCompleted done;
    done.timestamp = current_timestamp();
    done.total_steps = total;
    done.total_wall_time_s = seconds_of(std::chrono::steady_clock::now() - start);
    reporter.emit(ProgressEvent(std::move(done)));
    return {};
}

Result<> ThreePhaseSolver::run() const {
    if (!config_) return std::unexpected(not_initialized());
    prepare_output_directory();

    const ThreePhaseParams& p = *config_;
    const std::string rule = "========================================";
    auto f = [](double v) { return core::format_shortest(v); };
    auto phase_line = [&](const char* label, const PhaseParams& ph) {
        return std::string(label) + "k=" + f(ph.k) + ", c_min=" + f(ph.c_min) + ", D=" + f(ph.D);
    };
    const double dx = p.grid.Lx / static_cast<double>(p.grid.nx);
    const double dy = p.grid.Ly / static_cast<double>(p.grid.ny);
    std::string banner;
    for (const std::string& line : {
             rule,
             std::string("Grand Potential Three-Phase Solver"),
             rule,
             "Grid: " + std::to_string(p.grid.nx) + " x " + std::to_string(p.grid.ny) + " (2D)",
             "Domain: " + f(p.grid.Lx) + " x " + f(p.grid.Ly) + ", dx=" + core::format_fixed(dx, 4) +
                 ", dy=" + core::format_fixed(dy, 4),
             "Time steps: " + std::to_string(p.time.num_steps) + ", dt: " + f(p.time.dt),
             "kappa: " + f(p.kappa) + ", m: " + f(p.m) + ", mobility: " + f(p.mobility),
             "gamma_alpha_beta: " + f(p.gamma_alpha_beta) + ", gamma_alpha_gamma: " + f(p.gamma_alpha_gamma) +
                 ", gamma_beta_gamma: " + f(p.gamma_beta_gamma),
             phase_line("Phase alpha: ", p.phase_alpha),
             phase_line("Phase beta:  ", p.phase_beta),
             phase_line("Phase gamma: ", p.phase_gamma),
             std::string("Initial condition: ") + display_name(p.initial.condition) +
                 ", interface_width=" + f(p.initial.interface_width),
             "Output: " + p.output.directory + " (vtk every " + std::to_string(p.output.interval) + ", stats every " +
                 std::to_string(p.output.stats_interval) + ")",
             rule,
             std::string(),
         }) {
        banner += line;
        banner += '\n';
    }
    write_stderr(banner);

    const std::uint64_t total = p.time.num_steps;
    const std::uint64_t interval = p.output.interval;
    const std::uint64_t stats_interval = p.output.stats_interval;
    const bool save_csv = p.output.save_csv;
    auto fail = [](const core::CoreError& e) { return std::unexpected(e.to_error()); };

    if (auto r = write_vtk_snapshot(0); !r) return fail(r.error());
    if (save_csv) {
        if (auto r = write_statistics(0); !r) return fail(r.error());
    }
    print_status();
    for (std::uint64_t k = 1; k <= total; ++k) {
        if (auto r = step(); !r) return fail(r.error());
        current_step_ = k;
        if (due(k, interval)) {
            print_status();
            if (auto r = write_vtk_snapshot(k); !r) return fail(r.error());
        }
        if (save_csv && due(k, stats_interval)) {
            if (auto r = write_statistics(k); !r) return fail(r.error());
        }
    }
    if (auto r = write_vtk_snapshot(total); !r) return fail(r.error());
    if (save_csv) {
        if (auto r = write_statistics(total); !r) return fail(r.error());
    }
    if (auto r = write_summary(total); !r) return fail(r.error());
    core::log_message(LogLevel::Info, kTarget, total, "Simulation completed successfully!");
    return {};
}

std::unique_ptr<AppPlugin> create_three_phase_solver() { return std::make_unique<ThreePhaseSolver>(); }

}  // namespace tessalume::three_phase
