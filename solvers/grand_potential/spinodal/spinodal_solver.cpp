#include "solvers/grand_potential/spinodal/spinodal_solver.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <random>
#include <utility>

#include "core/coefficient_rules.hpp"
#include "core/config_road.hpp"
#include "core/initial_state_checks.hpp"
#include "core/log.hpp"
#include "core/number_text.hpp"
#include "core/numeric.hpp"
#include "core/output/output.hpp"
#include "core/panic.hpp"
#include "core/rng.hpp"
#include "core/rows.hpp"
#include "core/run_schedule.hpp"
#include "core/step_limits.hpp"
#include "solvers/grand_potential/common/gp_run_support.hpp"

namespace tessalume::spinodal {

namespace {

// Texts and run events shared with the other grand-potential solvers.
using namespace gp_support;
namespace out = core::output;

constexpr const char* kTarget = "spinodal";
constexpr const char* kSolverName = "grand_potential_spinodal";
// What one cell counts for in the pool's threshold (core::kParallelWorkThreshold): a cell of the step
// is two periodic stencils and a few products, so the step goes to the pool from 2^16 cells (a 256 x
// 256 grid) on, where the workers pay for waking them even on a busy machine.
constexpr std::size_t kCellWork = 1;

// Running minimum and maximum from the largest finite double and its negative; NaN never replaces either.
struct MinMax {
    double min = std::numeric_limits<double>::max();
    double max = -std::numeric_limits<double>::max();
    void add(double v) {
        if (v < min) min = v;
        if (v > max) max = v;
    }
};

std::uint64_t entropy_seed() {
    try {
        std::random_device rd;
        const std::uint64_t hi = rd();
        const std::uint64_t lo = rd();
        return (hi << 32) ^ lo;
    } catch (const std::exception& e) {
        core::panic(std::string("cannot seed the random generator: ") + e.what());
    }
}

// ((f(jp) - 2f) + f(jm)) cy + ((f(ip) - 2f) + f(im)) cx at cell i of row j.
inline double stencil(std::size_t nx, const double* row, const double* row_up, const double* row_down, std::size_t i,
                      double cx, double cy) {
    const std::size_t im = i == 0 ? nx - 1 : i - 1;
    const std::size_t ip = i + 1 == nx ? 0 : i + 1;
    const double v = row[i];
    const double two = v + v;
    return ((row_up[i] - two) + row_down[i]) * cy + ((row[ip] - two) + row[im]) * cx;
}

}  // namespace

namespace {

// concentration_of, which the step's loop takes inline.
inline double concentration_at(double eta, double mu, double eps, double c_alpha, double c_beta) {
    const double e = core::clamp_unit_keep_nan(eta);
    return mu / eps + ((((3.0 - (e + e)) * (e * e)) * (c_beta - c_alpha)) + c_alpha);
}

}  // namespace

double concentration_of(double eta, double mu, double eps, double c_alpha, double c_beta) {
    return concentration_at(eta, mu, eps, c_alpha, c_beta);
}

std::vector<double> laplacian(const core::Field3D& f) {
    const std::size_t nx = f.nx, ny = f.ny;
    const auto n = core::checked_grid_size(nx, ny, 1);
    if (!n || f.data.size() < *n) core::panic("periodic Laplacian: the field holds fewer values than nx x ny");
    std::vector<double> out(*n, 0.0);
    const double cx = 1.0 / (f.dx * f.dx);
    const double cy = 1.0 / (f.dy * f.dy);
    const double* d = f.data.data();
    core::for_rows(ny, nx * kCellWork, [&](std::size_t j) {
        const double* row = d + j * nx;
        const double* up = d + (j + 1 == ny ? 0 : j + 1) * nx;
        const double* down = d + (j == 0 ? ny - 1 : j - 1) * nx;
        double* o = out.data() + j * nx;
        for (std::size_t i = 0; i < nx; ++i) o[i] = stencil(nx, row, up, down, i, cx, cy);
    });
    return out;
}

// The limit of the step of eta and mu coupled across the interfaces, linearised about mu = 0 where the two
// phases coexist, at the grid's fastest mode: eta decays at a = mobility (kappa modes + m g''(eta))
// (g = eta^2 (1 - eta)^2) and mu at d = eps D modes, and where eta changes it moves mu by
// eps h'(eta) dc (de/dt) while mu drives eta by mobility h'(eta) (h = 3 eta^2 - 2 eta^3, dc = c_beta -
// c_alpha): an exchange k = eps dc mobility h'^2 (core::coupled_decay_rate). The values of eta across an
// interface are sampled finely enough that the largest rate is found to a fraction of a per cent; at
// eta = 0 and 1 it is the rate of the other two limits. With c_beta below c_alpha the exchange is a
// growth of the model, not of the step, and adds nothing.
double coupled_limit(const SpinodalParams& p, double hx, double hy) {
    const double modes = 4.0 * (1.0 / (hx * hx) + 1.0 / (hy * hy));
    const double d = p.eps * p.diffusivity * modes;
    constexpr int kSamples = 1000;
    double fastest = 0.0;
    for (int q = 0; q <= kSamples; ++q) {
        const double e = static_cast<double>(q) / kSamples;
        const double slope = 6.0 * e * (1.0 - e);
        const double a = p.mobility * (p.kappa * modes + p.m * (2.0 - 12.0 * e + 12.0 * (e * e)));
        const double k = std::max(0.0, p.eps * (p.c_beta - p.c_alpha) * p.mobility * (slope * slope));
        fastest = std::max(fastest, core::coupled_decay_rate(a, k, d));
    }
    return fastest > 0.0 ? 2.0 / fastest : std::numeric_limits<double>::infinity();
}

// The explicit step's stability limits: the Allen–Cahn step of eta (its double well has curvature 2m at
// eta = 0 and 1), the diffusion of mu, D/chi = D*eps, and the two coupled across the interfaces, named
// where the exchange puts that limit below the other two.
std::optional<core::CoreError> check_step_limits(const SpinodalParams& p) {
    const double hx = core::axis_spacing(p.grid.nx, p.grid.Lx / static_cast<double>(p.grid.nx));
    const double hy = core::axis_spacing(p.grid.ny, p.grid.Ly / static_cast<double>(p.grid.ny));
    std::vector<core::StepLimit> limits;
    for (core::StepLimit& l : core::allen_cahn_limits(p.mobility, p.kappa, p.m, 0.0, "L*kappa", {hx, hy})) {
        limits.push_back(std::move(l));
    }
    const double d = p.diffusivity * p.eps;
    limits.push_back({core::diffusion_limit(d, {hx, hy}), "diffusion of mu, D/chi = " + core::format_readable(d), true});
    const double coupled = coupled_limit(p, hx, hy);
    if (coupled < std::min(limits[1].limit, limits[2].limit) * (1.0 - 1e-9)) {
        limits.push_back({coupled,
                          "diffusion of mu and growth of eta, coupled across the interfaces, D/chi = " +
                              core::format_readable(d) + ", L*kappa = " + core::format_readable(p.mobility * p.kappa) +
                              ", eps*(c_beta - c_alpha) = " + core::format_readable(p.eps * (p.c_beta - p.c_alpha)),
                          true});
    }
    return gp_support::check_time_step(p.time.dt, limits, kTarget);
}

// ---------------------------------------------------------------------------------------------------------
// Plugin operations and configuration

SpinodalSolver::SpinodalSolver() = default;
SpinodalSolver::SpinodalSolver(std::uint64_t fixed_seed) : fixed_seed_(fixed_seed) {}

std::string SpinodalSolver::description() const {
    return "Single-phase grand potential spinodal decomposition solver (2D, periodic BC)";
}

Result<> SpinodalSolver::load_config(const ConfigValue& config) {
    auto read = read_spinodal_config(config);
    if (!read) return std::unexpected(core::CoreError::configuration(read.error()).to_error());
    SpinodalParams p = std::move(*read);
    if (auto bad = core::config::refuse_zero_interval(
            config, p.time.num_steps,
            {{"output.interval", "output_interval", p.output.interval, "snapshot"},
             {"output.stats_interval", "stats_interval", p.output.stats_interval, "statistics row"}})) {
        return std::unexpected(core::CoreError::configuration(*bad).to_error());
    }

    const std::size_t nx = p.grid.nx, ny = p.grid.ny;
    const double dx = p.grid.Lx / static_cast<double>(p.grid.nx);
    const double dy = p.grid.Ly / static_cast<double>(p.grid.ny);
    // The four fields and the two next-state buffers of the step.
    auto made = allocate_grids(nx, ny, 1, 6, [&] {
        return SpinodalFields{core::Field3D::zeros(nx, ny, 1, dx, dy, 1.0), core::Field3D::zeros(nx, ny, 1, dx, dy, 1.0),
                              core::Field3D::zeros(nx, ny, 1, dx, dy, 1.0), core::Field3D::zeros(nx, ny, 1, dx, dy, 1.0)};
    });
    if (!made) return std::unexpected(made.error().to_error());
    if (auto refused = check_step_limits(p)) return std::unexpected(refused->to_error());
    SpinodalFields f = std::move(*made);

    // Random initial state: eta around 0.5 and mu around 0, each within +-noise_factor/10.
    core::SeededRng rng = core::SeededRng::from_seed_u64(fixed_seed_ ? *fixed_seed_ : entropy_seed());
    const double a = p.noise_factor * 0.1;
    const std::size_t n = f.eta.data.size();
    for (std::size_t c = 0; c < n; ++c) {
        const double u1 = rng.next_f64();
        const double u2 = rng.next_f64();
        const double eta = core::clamp_unit_keep_nan(((u1 + u1) - 1.0) * a + 0.5);
        const double mu = ((u2 + u2) - 1.0) * a;
        f.eta.data[c] = eta;
        f.mu.data[c] = mu;
        f.concentration.data[c] = concentration_of(eta, mu, p.eps, p.c_alpha, p.c_beta);
    }
    // The model evolves any composition; one beyond a mole fraction's range is the noise's doing.
    if (auto refused = core::check_start(f.concentration.data, {"concentration", 0.0, 1.0, core::Beyond::Warn},
                                         {{"noise_factor", p.noise_factor}}, kTarget)) {
        return std::unexpected(refused->to_error());
    }

    // mu moves by at most eps * (c_beta - c_alpha) as eta crosses [0, 1]; diffusion only narrows its range.
    mu_bound_ = runaway_bound(largest_magnitude(f.mu.data), p.eps * (p.c_beta - p.c_alpha));
    // The model keeps the concentration (dc/dt = D lap(mu)); the step moves mu by h'(eta) times eta's
    // rate over the step, which the concentration's change of h(eta) matches to first order in dt.
    // The column shows 6 decimals: a change below its last digit is not one the user reads.
    mean_.emplace(kTarget, "c_avg",
                  "the step moves mu by h'(eta)*(c_beta - c_alpha) times eta's rate, while the concentration counts "
                  "the change of h(eta) over the step",
                  1e-6);
    params_ = std::move(p);
    fields_ = std::move(f);
    eta_next_.clear();
    mu_next_.clear();
    contents_.reset();
    current_step_ = 0;
    return {};
}

// ---------------------------------------------------------------------------------------------------------
// Time step

core::CoreResult<> SpinodalSolver::step() const {
    if (!params_ || !fields_) core::panic("spinodal step: the solver is not configured");
    const SpinodalParams& p = *params_;
    const double dt = p.time.dt, kappa = p.kappa, m = p.m, eps = p.eps, mobility = p.mobility;
    const double d = p.diffusivity, dc = p.c_beta - p.c_alpha, c_alpha = p.c_alpha, c_beta = p.c_beta;
    const double chi = 1.0 / eps;

    SpinodalFields& f = *fields_;
    const std::size_t nx = f.eta.nx, ny = f.eta.ny;
    const std::size_t n = f.eta.data.size();
    const auto cells = core::checked_grid_size(nx, ny, 1);
    if (!cells || *cells != n || f.mu.data.size() != n || f.concentration.data.size() != n ||
        f.driving_force.data.size() != n) {
        core::panic("spinodal step: the fields disagree in size");
    }
    eta_next_.resize(n);
    mu_next_.resize(n);
    const double cx = 1.0 / (f.eta.dx * f.eta.dx);
    const double cy = 1.0 / (f.eta.dy * f.eta.dy);

    const double* eta = f.eta.data.data();
    const double* mu = f.mu.data.data();
    double* force = f.driving_force.data.data();
    double* conc = f.concentration.data.data();
    double* eta_next = eta_next_.data();
    double* mu_next = mu_next_.data();

    // One pass: every cell needs only the old state around it (the Laplacians of eta and mu) and its
    // own new eta, so eta and mu are written into second buffers until every row has been read.
    // Per cell: the driving force, the rate of eta and its clamped update, mu from the updated eta,
    // the rate and the Laplacian of the old mu, and the concentration from the updated eta and mu.
    core::for_rows(ny, nx * kCellWork, [&](std::size_t j) {
        const std::size_t at = j * nx;
        const std::size_t up = (j + 1 == ny ? 0 : j + 1) * nx;
        const std::size_t down = (j == 0 ? ny - 1 : j - 1) * nx;
        for (std::size_t i = 0; i < nx; ++i) {
            const std::size_t c = at + i;
            const double h = eta[c];
            const double u = mu[c];
            const double e = core::clamp_unit_keep_nan(h);
            const double two_h = h + h;
            const double F = ((e * -6.0) * (1.0 - e)) * u + ((1.0 - two_h) * ((1.0 - h) * two_h)) * m;
            force[c] = F;
            const double lap_eta = stencil(nx, eta + at, eta + up, eta + down, i, cx, cy);
            const double rate = (lap_eta * kappa - F) * mobility;
            const double h_new = core::clamp_unit_keep_nan(rate * dt + h);
            eta_next[c] = h_new;
            const double lap_mu = stencil(nx, mu + at, mu + up, mu + down, i, cx, cy);
            const double e_new = core::clamp_unit_keep_nan(h_new);
            const double hp = ((e_new * -6.0) * (1.0 - e_new)) * dc;
            const double u_new = ((hp * rate + lap_mu * d) / chi) * dt + u;
            mu_next[c] = u_new;
            conc[c] = concentration_at(h_new, u_new, eps, c_alpha, c_beta);
        }
    });
    f.eta.data.swap(eta_next_);
    f.mu.data.swap(mu_next_);
    return {};
}

// ---------------------------------------------------------------------------------------------------------
// Outputs

core::CoreResult<> SpinodalSolver::write_vtk_snapshot(std::uint64_t step) const {
    if (!params_ || !fields_) core::panic("spinodal snapshot: the solver is not configured");
    const SpinodalOutputParams& o = params_->output;
    if (!o.save_vtk) return {};
    if (auto r = out::create_directory(o.directory); !r) return r;
    const SpinodalFields& f = *fields_;
    const core::Field3D& eta = f.eta;
    const std::size_t nx = eta.nx, ny = eta.ny;

    out::VtkHeader h;
    h.extent = out::vtk_extent(nx, ny, 1);
    h.spacing = core::format_shortest(eta.dx) + " " + core::format_shortest(eta.dy) + " 1.0";
    h.scalars = "eta, mu, concentration";
    h.cell_data_inline = true;
    auto vtk = out::VtkImageWriter::create(out::join_path(o.directory, o.prefix + "_step_" + zero_padded(step, 6) + ".vti"), h);
    if (!vtk) return std::unexpected(vtk.error());
    const std::pair<const char*, const core::Field3D*> arrays[] = {
        {"eta", &f.eta}, {"mu", &f.mu}, {"concentration", &f.concentration}};
    for (const auto& [name, field] : arrays) {
        vtk->begin_array("Float64", name);
        vtk->shortest(std::span<const double>(field->data.data(), nx * ny), out::ValueLayout::rows(nx));
        vtk->end_array();
    }
    return vtk->commit();
}

core::CoreResult<> SpinodalSolver::write_statistics(std::uint64_t step) const {
    if (!params_ || !fields_) core::panic("spinodal statistics: the solver is not configured");
    const SpinodalOutputParams& o = params_->output;
    if (!o.save_csv) return {};
    const double dt = params_->time.dt;

    const SpinodalFields& f = *fields_;
    const std::size_t n = f.concentration.data.size();
    MinMax c;
    double sum = 0.0;
    std::uint64_t alpha = 0;  // cells whose eta is above 0.5
    for (std::size_t k = 0; k < n; ++k) {
        const double v = f.concentration.data[k];
        c.add(v);
        sum += v;
        if (f.eta.data[k] > 0.5) ++alpha;
    }
    const double c_avg = sum / static_cast<double>(n);
    const double alpha_fraction = static_cast<double>(alpha) / static_cast<double>(n);
    const double time = dt * static_cast<double>(step);
    if (auto bad = core::check_finite_numbers(step, {{"time", time}, {"c_min", c.min}, {"c_max", c.max}, {"c_avg", c_avg}})) {
        return std::unexpected(std::move(*bad));
    }
    if (auto r = out::create_directory(o.directory); !r) return r;

    const std::string row = std::to_string(step) + "," + core::format_shortest(time) + "," +
                            core::format_fixed(alpha_fraction, 6) + "," + core::format_fixed(c.min, 6) + "," +
                            core::format_fixed(c.max, 6) + "," + core::format_fixed(c_avg, 6) + "\n";
    return out::append_csv_row(out::join_path(o.directory, o.prefix + "_statistics.csv"),
                               "# step,time,alpha_fraction,c_min,c_max,c_avg\n", row);
}

ProgressMetrics SpinodalSolver::progress_stats() const {
    ProgressMetrics m;
    if (!fields_) {
        m.eta_min = 0.0;
        m.eta_max = 1.0;
        m.eta_mean = 0.5;
        return m;
    }
    const std::vector<double>& eta = fields_->eta.data;
    MinMax mm;
    double sum = 0.0;
    for (double v : eta) {
        mm.add(v);
        sum += v;
    }
    m.eta_min = mm.min;
    m.eta_max = mm.max;
    m.eta_mean = sum / static_cast<double>(eta.size());
    return m;
}

void SpinodalSolver::print_status() const {
    if (!fields_) return;
    const SpinodalFields& f = *fields_;
    MinMax e, u;
    for (std::size_t c = 0; c < f.eta.data.size(); ++c) {
        e.add(f.eta.data[c]);
        u.add(f.mu.data[c]);
    }
    core::log_message(LogLevel::Info, kTarget, current_step_,
                      "Step " + space_padded(current_step_, 6) + ": eta=[" + core::format_fixed(e.min, 4) + ", " +
                          core::format_fixed(e.max, 4) + "], mu=[" + core::format_fixed(u.min, 4) + ", " +
                          core::format_fixed(u.max, 4) + "]");
}

// ---------------------------------------------------------------------------------------------------------
// Runs

core::CoreResult<out::DirectoryLock> SpinodalSolver::lock_output() const {
    const SpinodalOutputParams& o = params_->output;
    if (!o.save_vtk && !o.save_csv) return out::DirectoryLock{};
    return out::DirectoryLock::acquire(o.directory);
}

core::CoreResult<> SpinodalSolver::check_state(std::uint64_t step) const {
    if (!fields_) return {};
    const SpinodalFields& f = *fields_;
    if (auto bad = check_fields(step, f.eta.nx, f.eta.ny,
                                {{"eta", &f.eta.data},
                                 {"mu", &f.mu.data, -mu_bound_, mu_bound_},
                                 {"concentration", &f.concentration.data}})) {
        return std::unexpected(*bad);
    }
    return {};
}

core::RunPlan SpinodalSolver::run_plan(out::DirectoryLock& lock) const {
    const SpinodalParams& p = *params_;
    const std::uint64_t out_interval = p.output.interval, stats_interval = p.output.stats_interval;
    core::RunPlan plan;
    plan.total_steps = p.time.num_steps;
    plan.open = core::keep_lock(lock, [this] { return lock_output(); });
    plan.step = [this](std::uint64_t k) -> core::CoreResult<> {
        if (auto r = step(); !r) return r;
        current_step_ = k;
        return {};
    };
    plan.due = [=](std::uint64_t k) {
        return core::OutputsDue{core::every(k, out_interval), core::every(k, stats_interval)};
    };
    plan.outputs = [this](const core::OutputPoint& pt, const core::PointNotes& notes) -> core::CoreResult<> {
        const bool whole = pt.kind != core::PointKind::Step;
        if (auto r = check_state(pt.step); !r) return r;
        notes.checked();
        if (whole || pt.due.statistics) watch_mean(pt);
        const core::Field3D& c = fields_->concentration;
        contents_.observe_values(pt.step, params_->time.num_steps, {c.data}, {c.nx, c.ny, 1});
        if (whole || pt.due.snapshot) {
            if (auto r = write_vtk_snapshot(pt.step); !r) return r;
            notes.saved();
        }
        if (whole || pt.due.statistics) return write_statistics(pt.step);
        return {};
    };
    return plan;
}

void SpinodalSolver::watch_mean(const core::OutputPoint& point) const {
    // The statistics' c_avg, summed in the same order.
    const std::vector<double>& c = fields_->concentration.data;
    double sum = 0.0;
    for (double v : c) sum += v;
    const double now = sum / static_cast<double>(c.size());
    if (point.first()) {
        mean_->record(now);
    } else if (point.last()) {
        mean_->finish(point.step, now);
    } else {
        mean_->check(point.step, now);
    }
}

Result<> SpinodalSolver::run_mut(const ProgressReporter& reporter) {
    if (!params_) return std::unexpected(not_initialized());
    const SpinodalParams& p = *params_;
    core::RunEventSettings e(kSolverName, core::plane_grid(p.grid.nx, p.grid.ny, p.grid.Lx, p.grid.Ly),
                             p.time.num_steps, p.time.dt, p.output.directory);
    e.heading = core::run_title("Grand Potential Spinodal Solver") + " \xE2\x80\x94 Grid: " + std::to_string(p.grid.nx) +
                " x " + std::to_string(p.grid.ny) + " (Lx=" + core::format_shortest(p.grid.Lx) +
                ", Ly=" + core::format_shortest(p.grid.Ly) + "), steps: " + std::to_string(p.time.num_steps) +
                ", dt: " + core::format_shortest(p.time.dt);
    e.heading_target = kTarget;
    e.metrics = [this] { return progress_stats(); };
    core::RunEvents events(reporter, std::move(e));
    out::DirectoryLock lock;
    return core::run_plugin_schedule(run_plan(lock), {&events});
}

Result<> SpinodalSolver::run() const {
    if (!params_) return std::unexpected(not_initialized());
    const SpinodalParams& p = *params_;
    core::ConsoleLines console;
    console.banner = [&p] {
        using core::format_shortest;
        stderr_line(kRule);
        stderr_line("Grand Potential Spinodal Solver");
        stderr_line(kRule);
        stderr_line("Grid: " + std::to_string(p.grid.nx) + " x " + std::to_string(p.grid.ny) + " (Lx=" +
                    format_shortest(p.grid.Lx) + ", Ly=" + format_shortest(p.grid.Ly) + ")");
        stderr_line("dx: " + core::format_fixed(p.grid.Lx / static_cast<double>(p.grid.nx), 4) +
                    ", dy: " + core::format_fixed(p.grid.Ly / static_cast<double>(p.grid.ny), 4));
        stderr_line("Time steps: " + std::to_string(p.time.num_steps) + ", dt: " + format_shortest(p.time.dt));
        stderr_line("kappa: " + format_shortest(p.kappa) + ", m: " + format_shortest(p.m) + ", eps: " +
                    format_shortest(p.eps));
        stderr_line("mobility: " + format_shortest(p.mobility) + ", diffusivity: " + format_shortest(p.diffusivity));
        stderr_line("c_alpha: " + format_shortest(p.c_alpha) + ", c_beta: " + format_shortest(p.c_beta));
        stderr_line("noise_factor: " + format_shortest(p.noise_factor));
        stderr_line("Output: " + p.output.directory + "/" + p.output.prefix + " (VTK every " +
                    std::to_string(p.output.interval) + ", stats every " + std::to_string(p.output.stats_interval) +
                    ")");
        stderr_line(std::string(kRule) + "\n");
    };
    console.status = [this](const core::OutputPoint&) { print_status(); };
    console.closing = core::completed_line(kTarget, p.time.num_steps);
    out::DirectoryLock lock;
    return core::run_plugin_schedule(run_plan(lock), {&console});
}

std::unique_ptr<AppPlugin> create_spinodal_solver() { return std::make_unique<SpinodalSolver>(); }

}  // namespace tessalume::spinodal
