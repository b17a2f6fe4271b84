#include "solvers/grand_potential/solidification/solidification.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <mutex>
#include <new>

#include "core/log.hpp"
#include "core/number_text.hpp"
#include "core/parallel.hpp"
#include "solvers/grand_potential/solidification/output_files.hpp"

namespace tessalume::gp_solidification {

namespace {

constexpr const char* kTarget = "solidification";
constexpr double kPi = 3.141592653589793;

using core::format_exponent;
using core::format_fixed;
using core::format_shortest;
namespace tp = gp_two_phase;

Error not_initialized() { return Error::other("Solver not initialized. Call load_config first."); }

core::CoreError not_configured() { return core::CoreError::execution("Solver not initialized"); }

// nx * ny values of 8 bytes, when that many can be addressed.
std::optional<std::size_t> point_count(const SolidificationParams& p) {
    const auto n = core::checked_grid_size(static_cast<std::size_t>(p.grid.nx), static_cast<std::size_t>(p.grid.ny), 1);
    if (!n || *n > static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max()) / sizeof(double)) {
        return std::nullopt;
    }
    return n;
}

core::Field3D zeros_like(const SolidificationParams& p) {
    const double dx = p.grid.Lx / static_cast<double>(p.grid.nx);
    const double dy = p.grid.Ly / static_cast<double>(p.grid.ny);
    return core::Field3D::zeros(static_cast<std::size_t>(p.grid.nx), static_cast<std::size_t>(p.grid.ny), 1, dx, dy, 1.0);
}

// Everything load_config stores, built before anything is replaced.
struct InitialState {
    core::Field3D eta_liquid, eta_solid, mu, concentration, kappa_eff, mobility_eff;
    SolidificationScratch scratch;
    Gradient gradient;
};

InitialState build_initial_state(const SolidificationParams& p) {
    InitialState s;
    s.eta_liquid = zeros_like(p);
    s.eta_solid = zeros_like(p);
    s.mu = zeros_like(p);
    const std::size_t nx = s.eta_liquid.nx, ny = s.eta_liquid.ny;
    const double dx = s.eta_liquid.dx, dy = s.eta_liquid.dy;
    const double xc = p.initial.center_x, yc = p.initial.center_y;
    const double R = p.initial.radius, w = p.initial.interface_width;
    const double mu0 = initial_mu(p);
    for (std::size_t j = 0; j < ny; ++j) {
        for (std::size_t i = 0; i < nx; ++i) {
            const double x = static_cast<double>(i) * dx, y = static_cast<double>(j) * dy;
            double d;
            if (p.initial.shape == NucleusShape::Disk) {
                d = std::sqrt((x - xc) * (x - xc) + (y - yc) * (y - yc));
            } else {
                d = std::fmax(std::fabs(x - xc), std::fabs(y - yc));
            }
            double solid, liquid;
            if (d < R - w) {
                solid = 1.0;
                liquid = 0.0;
            } else if (d > R + w) {
                solid = 0.0;
                liquid = 1.0;
            } else {
                solid = (std::cos(((d - (R - w)) / (2.0 * w)) * kPi) + 1.0) * 0.5;
                liquid = 1.0 - solid;
            }
            const std::size_t q = i + nx * j;
            s.eta_solid.data[q] = solid;
            s.eta_liquid.data[q] = liquid;
            s.mu.data[q] = liquid * mu0 + solid * p.mu_eq;
        }
    }
    s.concentration = zeros_like(p);
    s.kappa_eff = zeros_like(p);
    s.mobility_eff = zeros_like(p);
    for (core::Field3D* f : {&s.scratch.omega_liquid, &s.scratch.omega_solid, &s.scratch.driving_liquid,
                             &s.scratch.driving_solid, &s.scratch.lap_eta_liquid, &s.scratch.lap_eta_solid,
                             &s.scratch.rate_eta_liquid, &s.scratch.rate_eta_solid, &s.scratch.rate_mu,
                             &s.scratch.grad_x, &s.scratch.grad_y, &s.scratch.grad_z}) {
        *f = zeros_like(p);
    }
    s.scratch.mobility_mu.assign(nx * ny, 0.0);
    s.scratch.conc_liquid.assign(nx * ny, 0.0);
    s.scratch.conc_solid.assign(nx * ny, 0.0);
    s.gradient.cx = 1.0 / (dx + dx);
    s.gradient.cy = 1.0 / (dy + dy);
    s.gradient.cz = 0.5;
    s.gradient.boundary = p.boundary;
    return s;
}

// Smallest and greatest value, NaN passed over (+inf and -inf for no value).
std::pair<double, double> range_of(const std::vector<double>& v) {
    double lo = std::numeric_limits<double>::infinity(), hi = -std::numeric_limits<double>::infinity();
    for (double x : v) {
        lo = std::fmin(lo, x);
        hi = std::fmax(hi, x);
    }
    return {lo, hi};
}

}  // namespace

double initial_mu(const SolidificationParams& p) {
    if (p.c_initial && p.energy_model == EnergyModel::IdealSolution) {
        return (p.mu_eq - p.kT * std::log(p.c0)) + p.kT * std::log(*p.c_initial);
    }
    if (p.c_initial) return (*p.c_initial - p.c0) * (p.Va * p.epsilon);
    return p.mu_initial;
}

std::string SolidificationSolver::description() const {
    return "Two-phase (L/S) Grand Potential solver (2D) for binary alloy isothermal solidification with cubic "
           "interface anisotropy (Bragard).";
}

// ---------------------------------------------------------------------------------------------------------
// Configuration and initial state

Result<> SolidificationSolver::load_config(const ConfigValue& config) {
    auto read = read_solidification_params(config);
    if (!read) return std::unexpected(core::CoreError::configuration(read.error()).to_error());
    SolidificationParams p = std::move(*read);
    // A second pass finds nothing left to derive (it repeats its warning line).
    if (auto bad = p.validate()) return std::unexpected(core::CoreError::configuration(*bad).to_error());
    if (!point_count(p)) {
        return std::unexpected(core::CoreError::configuration("Grid of " + std::to_string(p.grid.nx) + " x " +
                                                              std::to_string(p.grid.ny) + " points is too large")
                                   .to_error());
    }
    std::optional<InitialState> s;
    try {
        s = build_initial_state(p);
    } catch (const std::bad_alloc&) {
        return std::unexpected(core::CoreError::configuration("Not enough memory for a grid of " +
                                                              std::to_string(p.grid.nx) + " x " +
                                                              std::to_string(p.grid.ny) + " points")
                                   .to_error());
    }
    params_ = std::move(p);
    eta_liquid_ = std::move(s->eta_liquid);
    eta_solid_ = std::move(s->eta_solid);
    mu_ = std::move(s->mu);
    concentration_ = std::move(s->concentration);
    kappa_eff_ = std::move(s->kappa_eff);
    mobility_eff_ = std::move(s->mobility_eff);
    scratch_ = std::move(s->scratch);
    gradient_ = s->gradient;
    current_step_ = 0;
    return {};
}

bool SolidificationSolver::configured() const {
    return params_ && eta_liquid_ && eta_solid_ && mu_ && concentration_ && kappa_eff_ && mobility_eff_ && scratch_ &&
           gradient_;
}

tp::Grid2D SolidificationSolver::grid() const {
    return tp::Grid2D{eta_solid_->nx, eta_solid_->ny, eta_solid_->dx, eta_solid_->dy};
}

tp::ModelConstants SolidificationSolver::constants() const {
    const SolidificationParams& p = *params_;
    tp::ModelConstants c;
    c.energy_model = p.energy_model;
    c.m = p.m;
    c.gamma = p.gamma;
    c.Va = p.Va;
    c.epsilon = p.epsilon;
    c.D0 = p.D0;
    c.D1 = p.D1;
    c.c0 = p.c0;
    c.c1 = p.c1;
    c.chi = p.chi;
    c.kT = p.kT;
    c.mu_eq = p.mu_eq;
    c.dt = p.time.dt;
    return c;
}

// ---------------------------------------------------------------------------------------------------------
// Anisotropy, time step, concentration

core::CoreResult<> SolidificationSolver::update_anisotropy() const {
    if (!configured()) return std::unexpected(not_configured());
    const SolidificationParams& p = *params_;
    const Gradient& gr = *gradient_;
    const std::vector<double>& f = eta_solid_->data;
    SolidificationScratch& s = *scratch_;
    const std::size_t nx = eta_solid_->nx, ny = eta_solid_->ny;
    const bool cubic = p.anisotropy.kind == AnisotropyKind::Cubic;
    const double sigma = p.anisotropy.sigma_param, mup = p.anisotropy.mu_param;
    const double kappa = p.kappa, mobility = p.mobility;
    double* gx = s.grad_x.data.data();
    double* gy = s.grad_y.data.data();
    double* gz = s.grad_z.data.data();
    double* ke = kappa_eff_->data.data();
    double* me = mobility_eff_->data.data();

    auto row = [&](std::size_t j) {
        const tp::Neighbours y = tp::neighbours(j, ny, gr.boundary);
        for (std::size_t i = 0; i < nx; ++i) {
            const tp::Neighbours x = tp::neighbours(i, nx, gr.boundary);
            const std::size_t q = i + nx * j;
            gx[q] = (f[x.plus + nx * j] - f[x.minus + nx * j]) * gr.cx;
            gy[q] = (f[i + nx * y.plus] - f[i + nx * y.minus]) * gr.cy;
            gz[q] = 0.0;  // one plane
            if (!cubic) {
                ke[q] = kappa;
                me[q] = mobility;
                continue;
            }
            const double g2 = (gx[q] * gx[q] + gy[q] * gy[q]) + gz[q] * gz[q];
            double kf = 1.0, mf = 1.0;
            if (!(g2 < 1e-20)) {
                const double inv = 1.0 / std::sqrt(g2);
                const double ux = gx[q] * inv, uy = gy[q] * inv, uz = gz[q] * inv;
                const double ux2 = ux * ux, uy2 = uy * uy, uz2 = uz * uz;
                const double a = 4.0 * ((ux2 * ux2 + uy2 * uy2) + uz2 * uz2) - 3.0;
                kf = sigma * a + 1.0;
                mf = 1.0 - mup * a;
            }
            ke[q] = kf * kappa;
            me[q] = mf * mobility;
        }
    };
    if (nx * ny < tp::kParallelPoints) {
        for (std::size_t j = 0; j < ny; ++j) row(j);
    } else {
        core::parallel_for(0, ny, row);
    }
    return {};
}

core::CoreResult<> SolidificationSolver::update_concentration() const {
    if (!configured()) return std::unexpected(not_configured());
    tp::update_concentration(constants(), eta_liquid_->data, eta_solid_->data, mu_->data, concentration_->data);
    return {};
}

core::CoreResult<> SolidificationSolver::step(BoundaryKind boundary) const {
    if (auto r = update_anisotropy(); !r) return r;
    SolidificationScratch& s = *scratch_;
    tp::StepArrays a{eta_liquid_->data,       eta_solid_->data,       mu_->data,
                     s.omega_liquid.data,     s.omega_solid.data,     s.driving_liquid.data,
                     s.driving_solid.data,    s.lap_eta_liquid.data,  s.lap_eta_solid.data,
                     s.rate_eta_liquid.data,  s.rate_eta_solid.data,  s.rate_mu.data,
                     s.mobility_mu,            s.conc_liquid,          s.conc_solid};
    tp::advance(constants(), grid(), boundary, a, tp::Coefficient{kappa_eff_->data.data(), 0.0},
                tp::Coefficient{mobility_eff_->data.data(), 0.0});
    return update_concentration();
}

// ---------------------------------------------------------------------------------------------------------
// Output

core::CoreResult<> SolidificationSolver::write_vtk_snapshot(std::uint64_t step) const {
    if (!configured()) return std::unexpected(not_configured());
    const SolidificationParams& p = *params_;
    if (auto ec = tp::create_output_directory(p.output.directory)) return std::unexpected(core::CoreError::io(ec));
    const core::Field3D& L = *eta_liquid_;
    const core::Field3D& S = *eta_solid_;
    std::vector<std::int32_t> indicator(S.data.size());
    for (std::size_t q = 0; q < indicator.size(); ++q) indicator[q] = S.data[q] >= L.data[q] ? 1 : 0;
    const tp::VtkArray arrays[] = {{"eta_liquid", L.data},          {"eta_solid", S.data},
                                   {"mu", mu_->data},               {"concentration", concentration_->data},
                                   {"kappa_eff", kappa_eff_->data}, {"mobility_eff", mobility_eff_->data}};
    const std::string path = tp::join_output_path(p.output.directory, tp::snapshot_name(p.output.prefix, step));
    if (auto ec = tp::write_snapshot(path, L.nx, L.ny, L.dx, L.dy,
                                     "eta_liquid, eta_solid, mu, concentration, kappa_eff, mobility_eff, phase_indicator",
                                     arrays, indicator)) {
        return std::unexpected(core::CoreError::io(ec));
    }
    double sum = -0.0;
    for (double c : concentration_->data) sum += c;
    const double avg_c = sum / static_cast<double>(L.nx * L.ny);
    core::log_message(LogLevel::Info, kTarget, step,
                      "Step " + std::to_string(step) + ": saved VTK, avg_c = " + format_fixed(avg_c, 6));
    return {};
}

SolidificationStats SolidificationSolver::compute_statistics() const {
    SolidificationStats st;
    if (!configured()) return st;
    const SolidificationParams& p = *params_;
    const std::vector<double>& L = eta_liquid_->data;
    const std::vector<double>& S = eta_solid_->data;
    const std::vector<double>& mu = mu_->data;
    const std::vector<double>& c = concentration_->data;
    const std::vector<double>& gx = scratch_->grad_x.data;
    const std::vector<double>& gy = scratch_->grad_y.data;
    const double Va = p.Va, eps = p.epsilon, c0 = p.c0, c1 = p.c1;

    double solid = 0.0, liquid = 0.0, drive_sum = 0.0, mu_sum = 0.0, c_sum = 0.0;
    double drive_min = std::numeric_limits<double>::infinity(), drive_max = -std::numeric_limits<double>::infinity();
    double c_min = std::numeric_limits<double>::infinity();
    std::uint64_t interface = 0, negative = 0;
    for (std::size_t q = 0; q < S.size(); ++q) {
        const double l = L[q], s = S[q];
        const double s2 = l * l + s * s;
        if (s2 < 1e-30) {
            liquid += 1.0;
        } else {
            solid += (s * s) / s2;
            liquid += (l * l) / s2;
        }
        if (gx[q] * gx[q] + gy[q] * gy[q] > 1e-6) {
            const double m = mu[q];
            const double qq = ((m * -0.5) * m) / (eps * (Va * Va));
            const double d = (qq - (m / Va) * c0) - (qq - (m / Va) * c1);
            ++interface;
            drive_sum += d;
            drive_min = std::fmin(drive_min, d);
            drive_max = std::fmax(drive_max, d);
        }
        if (c[q] < 0.0) ++negative;
        c_min = std::fmin(c_min, c[q]);
        mu_sum += mu[q];
        c_sum += c[q];
    }
    const double n = static_cast<double>(S.size());
    const double dx = p.grid.Lx / static_cast<double>(p.grid.nx);
    const double dy = p.grid.Ly / static_cast<double>(p.grid.ny);
    st.solid_fraction = solid / n;
    st.liquid_fraction = liquid / n;
    st.interface_area_count = interface;
    if (interface > 0) {
        st.interface_avg_driving = drive_sum / static_cast<double>(interface);
        st.interface_driving_min = drive_min;
        st.interface_driving_max = drive_max;
    }
    st.avg_mu = mu_sum / n;
    st.avg_c = c_sum / n;
    st.nucleus_eq_radius = std::sqrt((dy * (dx * solid)) / kPi);
    st.negative_concentration_count = negative;
    st.c_min_observed = c_min;
    return st;
}

core::CoreResult<> SolidificationSolver::write_statistics(std::uint64_t step, const SolidificationStats& s) const {
    if (!params_) return std::unexpected(not_configured());
    const SolidificationParams& p = *params_;
    if (auto ec = tp::create_output_directory(p.output.directory)) return std::unexpected(core::CoreError::io(ec));
    auto e = [](double v) { return format_exponent(v, 8); };
    std::string row = std::to_string(step) + "," + format_shortest(static_cast<double>(step) * p.time.dt) + "," +
                      e(s.solid_fraction) + "," + e(s.liquid_fraction) + "," + e(s.interface_avg_driving) + "," +
                      e(s.interface_driving_min) + "," + e(s.interface_driving_max) + "," +
                      std::to_string(s.interface_area_count) + "," + e(s.avg_mu) + "," + e(s.avg_c) + "," +
                      e(s.nucleus_eq_radius) + "," + std::to_string(s.negative_concentration_count) + "," +
                      e(s.c_min_observed);
    const std::string path = tp::join_output_path(p.output.directory, tp::statistics_name(p.output.prefix));
    if (auto ec = tp::append_csv_row(path, kStatisticsHeader, row)) return std::unexpected(core::CoreError::io(ec));
    return {};
}

void SolidificationSolver::print_status() const {
    if (!eta_solid_ || !mu_) return;
    const auto [smin, smax] = range_of(eta_solid_->data);
    const auto [mmin, mmax] = range_of(mu_->data);
    core::log_message(LogLevel::Info, kTarget, current_step_,
                      "Step " + tp::pad6(current_step_) + ": eta_solid=[" + format_fixed(smin, 4) + ", " +
                          format_fixed(smax, 4) + "], mu=[" + format_fixed(mmin, 4) + ", " + format_fixed(mmax, 4) +
                          "]");
}

// Statistics of the current state, appended as the row of `step`.
core::CoreResult<> SolidificationSolver::write_stats_row(std::uint64_t step) const {
    return write_statistics(step, compute_statistics());
}

// ---------------------------------------------------------------------------------------------------------
// Runs

Result<> SolidificationSolver::run_mut(const ProgressReporter& reporter) {
    const auto start = std::chrono::steady_clock::now();
    if (!configured()) return std::unexpected(not_initialized());
    const SolidificationParams& p = *params_;
    const std::string directory = p.output.directory;
    tp::clear_output_directory(directory, p.output.prefix);
    core::log_message(LogLevel::Info, kTarget, std::nullopt,
                      "Grand Potential Solidification Solver (2D, JSONL mode) \xE2\x80\x94 Grid: " +
                          std::to_string(p.grid.nx) + " x " + std::to_string(p.grid.ny) +
                          ", steps: " + std::to_string(p.time.num_steps) + ", dt: " + format_shortest(p.time.dt));
    const std::uint64_t n = p.time.num_steps;
    const std::uint64_t interval = p.output.interval, stats_interval = p.output.stats_interval;
    const BoundaryKind boundary = p.boundary;

    event::SimulationStarted started;
    started.timestamp = current_timestamp();
    started.solver = "grand_potential_solidification";
    started.grid = GridInfo{p.grid.nx, p.grid.ny, 1, p.grid.Lx / static_cast<double>(p.grid.nx),
                            p.grid.Ly / static_cast<double>(p.grid.ny), 1.0};
    started.total_steps = n;
    started.dt = p.time.dt;
    reporter.emit(ProgressEvent(std::move(started)));

    auto saved = [&](std::uint64_t k) {
        event::OutputSaved e;
        e.timestamp = current_timestamp();
        e.step = k;
        e.output_dir = directory;
        reporter.emit(ProgressEvent(std::move(e)));
    };
    auto progress = [&](std::uint64_t k, double ms) {
        event::Progress e;
        e.timestamp = current_timestamp();
        e.step = k;
        e.total_steps = n;
        e.percent = n == 0 ? 100.0 : static_cast<double>(k) / static_cast<double>(n) * 100.0;
        e.per_step_time_ms = ms;
        e.metrics = ProgressMetrics{0.0, 1.0, 0.5, 0, 0};
        reporter.emit(ProgressEvent(std::move(e)));
    };
    auto fail = [](const core::CoreError& e) -> Result<> { return std::unexpected(e.to_error()); };

    if (auto r = update_anisotropy(); !r) return fail(r.error());
    if (auto r = update_concentration(); !r) return fail(r.error());
    if (auto r = write_vtk_snapshot(0); !r) return fail(r.error());
    if (auto r = write_stats_row(0); !r) return fail(r.error());
    saved(0);
    progress(0, 0.0);

    // An interval of 0 writes no snapshot inside the loop.
    for (std::uint64_t k = 1; k <= n; ++k) {
        const auto t0 = std::chrono::steady_clock::now();
        if (auto r = step(boundary); !r) return fail(r.error());
        current_step_ = k;
        if (stats_interval != 0 && k % stats_interval == 0) {
            if (auto r = write_stats_row(k); !r) return fail(r.error());
        }
        if (interval != 0 && k % interval == 0) {
            if (auto r = write_vtk_snapshot(k); !r) return fail(r.error());
            saved(k);
            progress(k, tp::whole_milliseconds(std::chrono::steady_clock::now() - t0));
        }
    }
    if (auto r = write_stats_row(n); !r) return fail(r.error());

    event::SimulationCompleted done;
    done.timestamp = current_timestamp();
    done.total_steps = n;
    done.total_wall_time_s = tp::seconds_of(std::chrono::steady_clock::now() - start);
    reporter.emit(ProgressEvent(std::move(done)));
    return {};
}

Result<> SolidificationSolver::run() const {
    if (!configured()) return std::unexpected(not_initialized());
    const SolidificationParams& p = *params_;
    tp::clear_output_directory(p.output.directory, p.output.prefix);

    const std::string rule = "========================================";
    std::string b;
    auto line = [&](const std::string& s) {
        b += s;
        b.push_back('\n');
    };
    const double dx = p.grid.Lx / static_cast<double>(p.grid.nx), dy = p.grid.Ly / static_cast<double>(p.grid.ny);
    line(rule);
    line("Grand Potential Solidification Solver (2D)");
    line(rule);
    line("Grid: " + std::to_string(p.grid.nx) + " x " + std::to_string(p.grid.ny));
    line("Domain: " + format_shortest(p.grid.Lx) + " x " + format_shortest(p.grid.Ly) + ", dx=" + format_fixed(dx, 4) +
         ", dy=" + format_fixed(dy, 4));
    line("Time steps: " + std::to_string(p.time.num_steps) + ", dt: " + format_shortest(p.time.dt));
    line("kappa: " + format_shortest(p.kappa) + ", mobility: " + format_shortest(p.mobility) +
         ", m: " + format_shortest(p.m) + ", gamma: " + format_shortest(p.gamma));
    line("Va: " + format_shortest(p.Va) + ", epsilon: " + format_shortest(p.epsilon));
    line("D0(L): " + format_shortest(p.D0) + ", D1(S): " + format_shortest(p.D1) + ", c0(L): " + format_shortest(p.c0) +
         ", c1(S): " + format_shortest(p.c1));
    line("Anisotropy: kind=" + std::string(to_text(p.anisotropy.kind)) +
         ", sigma_param=" + format_shortest(p.anisotropy.sigma_param) +
         ", mu_param=" + format_shortest(p.anisotropy.mu_param));
    line("Nucleus: shape=" + std::string(to_text(p.initial.shape)) + ", center=(" + format_shortest(p.initial.center_x) +
         "," + format_shortest(p.initial.center_y) + "), radius=" + format_shortest(p.initial.radius) +
         ", interface_width=" + format_shortest(p.initial.interface_width));
    line("Boundary: " + std::string(core::to_text(p.boundary)));
    line("Output: " + p.output.directory + " (vtk every " + std::to_string(p.output.interval) + " steps, stats every " +
         std::to_string(p.output.stats_interval) + " steps)");
    line(rule);
    line("");
    {
        std::lock_guard<std::mutex> lock(core::stderr_lock());
        std::fwrite(b.data(), 1, b.size(), stderr);
        std::fflush(stderr);
    }

    const std::uint64_t n = p.time.num_steps;
    const std::uint64_t interval = p.output.interval, stats_interval = p.output.stats_interval;
    const BoundaryKind boundary = p.boundary;
    auto fail = [](const core::CoreError& e) -> Result<> { return std::unexpected(e.to_error()); };
    auto warn_negative = [&](std::uint64_t k, const SolidificationStats& s) {
        if (s.negative_concentration_count == 0) return;
        core::log_message(LogLevel::Warn, kTarget, k,
                          "Step " + tp::pad6(k) + ": \xE2\x9A\xA0 WARNING: " +
                              std::to_string(s.negative_concentration_count) +
                              " cells have negative concentration (c_min=" + format_exponent(s.c_min_observed, 4) +
                              "). Parabolic free energy model is outside validity range (|mu| > c_min*Va*eps).");
    };

    if (auto r = update_anisotropy(); !r) return fail(r.error());
    if (auto r = update_concentration(); !r) return fail(r.error());
    if (auto r = write_vtk_snapshot(0); !r) return fail(r.error());
    {
        const SolidificationStats s = compute_statistics();
        if (auto r = write_statistics(0, s); !r) return fail(r.error());
        core::log_message(LogLevel::Info, kTarget, std::uint64_t{0},
                          "Step " + tp::pad6(0) + ": solid_frac=" + format_exponent(s.solid_fraction, 4) +
                              ", liq_frac=" + format_exponent(s.liquid_fraction, 4) +
                              ", if_driving=" + format_exponent(s.interface_avg_driving, 4) +
                              ", avg_mu=" + format_exponent(s.avg_mu, 4) +
                              ", eq_R=" + format_exponent(s.nucleus_eq_radius, 4));
        warn_negative(0, s);
    }
    print_status();

    // An interval of 0 writes no snapshot inside the loop.
    for (std::uint64_t k = 1; k <= n; ++k) {
        if (auto r = step(boundary); !r) return fail(r.error());
        current_step_ = k;
        if (interval != 0 && k % interval == 0) {
            print_status();
            if (auto r = write_vtk_snapshot(k); !r) return fail(r.error());
        }
        if (stats_interval != 0 && k % stats_interval == 0) {
            const SolidificationStats s = compute_statistics();
            if (auto r = write_statistics(k, s); !r) return fail(r.error());
            core::log_message(LogLevel::Info, kTarget, k,
                              "Step " + tp::pad6(k) + ": solid_frac=" + format_exponent(s.solid_fraction, 4) +
                                  ", if_driving=" + format_exponent(s.interface_avg_driving, 4) +
                                  ", avg_mu=" + format_exponent(s.avg_mu, 4) +
                                  ", eq_R=" + format_exponent(s.nucleus_eq_radius, 4));
            warn_negative(k, s);
        }
    }
    if (auto r = write_vtk_snapshot(n); !r) return fail(r.error());
    if (auto r = write_stats_row(n); !r) return fail(r.error());
    core::log_message(LogLevel::Info, kTarget, n, "Simulation completed successfully!");
    return {};
}

std::unique_ptr<AppPlugin> create_solidification_solver() { return std::make_unique<SolidificationSolver>(); }

}  // namespace tessalume::gp_solidification
