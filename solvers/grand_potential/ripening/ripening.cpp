/*
 * The two-phase Grand Potential ripening solver built on the shared gp_two_phase routines.
 * load_config places the particles, builds the start fields and work arrays, and refuses the start
 * through judge_start and probe_start before any member is replaced. The run schedules reach the
 * solver through RunOps. Its prepare computes the concentration and its conservation reference
 * once. Each step then advances the fields in place, and statistics_pass reads those fields
 * together with the workspace's grand potentials to give phase fractions, interface drive and
 * particle sizes. The const methods change shared state: phase_conc_current_,
 * concentration_watch_, drive_lag_ and drive_lag_told_.
 */
#include "solvers/grand_potential/ripening/ripening.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <deque>
#include <limits>

#include "core/config_road.hpp"
#include "core/initial_state_checks.hpp"
#include "core/log.hpp"
#include "core/number_text.hpp"
#include "core/step_limits.hpp"
#include "solvers/grand_potential/common/gp_run_support.hpp"
#include "solvers/grand_potential/common/solidification_ripening/limits.hpp"
#include "solvers/grand_potential/common/solidification_ripening/output.hpp"
#include "solvers/grand_potential/common/solidification_ripening/model.hpp"
#include "solvers/grand_potential/common/solidification_ripening/params.hpp"
#include "solvers/grand_potential/common/solidification_ripening/run.hpp"

namespace tessalume::gp_ripening {

namespace {

// The log target, also passed as the name in the start and time step checks.
constexpr const char* kTarget = "ripening";
constexpr double kPi = 3.141592653589793;

using core::format_exponent;
using core::format_fixed;
using core::format_shortest;
namespace tp = gp_two_phase;

using tp::not_configured;
using tp::not_initialized;

using tp::constants_of;

}  // namespace

// Sizes of the 4-connected regions of true points on a row-major nx by ny grid, where point q sits
// at x = q % nx, y = q / nx. Each region is found by breadth-first flood fill from its lowest
// index, so sizes come out in that order. An empty or all-false mask gives no sizes. Example: nx =
// 4, ny = 1, in = {1,0,0,1}. With wrap, point 0's left neighbour is 0 + 3 = 3, giving one region
// of size 2; without wrap there are two regions of size 1.
std::vector<std::uint64_t> region_sizes(const std::vector<bool>& in, std::size_t nx, std::size_t ny, bool wrap) {
    std::vector<std::uint64_t> sizes;
    // A point is marked when it is queued, not when it is popped. A point reached from two
    // neighbours is therefore queued once and counted once in size.
    std::vector<bool> visited(in.size(), false);
    std::deque<std::size_t> queue;
    for (std::size_t seed = 0; seed < in.size(); ++seed) {
        if (visited[seed] || !in[seed]) continue;
        visited[seed] = true;
        queue.push_back(seed);
        std::uint64_t size = 0;
        while (!queue.empty()) {
            const std::size_t q = queue.front();
            queue.pop_front();
            ++size;
            const std::size_t x = q % nx, y = q / nx;
            auto visit = [&](std::size_t r) {
                if (!visited[r] && in[r]) {
                    visited[r] = true;
                    queue.push_back(r);
                }
            };
            // At the left edge the wrapped neighbour is the last column of the same row, q + (nx -
            // 1).
            if (x > 0) visit(q - 1);
            else if (wrap) visit(q + (nx - 1));
            if (x + 1 < nx) visit(q + 1);
            else if (wrap) visit(q - (nx - 1));
            // At the top row the wrapped neighbour is the same column in the last row. With ny = 1
            // this is q itself, already visited.
            if (y > 0) visit(q - nx);
            else if (wrap) visit(q + nx * (ny - 1));
            if (y + 1 < ny) visit(q + nx);
            else if (wrap) visit(q - nx * (ny - 1));
        }
        // Every point of the region has been popped and counted by the time the queue empties.
        sizes.push_back(size);
    }
    return sizes;
}

std::string RipeningSolver::description() const {
    return "Two-phase (M/P) isotropic Grand Potential solver (2D) for binary alloy Ostwald ripening: many precipitate "
           "particles on a matrix, near-equilibrium (mu\xE2\x89\x88mu_eq), driven by Gibbs-Thomson curvature "
           "(IdealSolution free energy).";
}

// ---------------------------------------------------------------------------------------------------------
// Configuration and initial state

namespace {

// The start's concentration against a mole fraction's range (tp::judge_start).
std::optional<core::CoreError> judge_start(const RipeningParams& p, const InitialFields& f, RipeningWorkspace& w) {
    // The grid here takes the field's own spacing. The named potentials go with it for the
    // refusal's text.
    return tp::judge_start(tp::constants_of(p),
                           tp::Grid2D{f.eta_matrix.nx, f.eta_matrix.ny, f.eta_matrix.dx, f.eta_matrix.dy},
                           f.eta_matrix.data, f.eta_precipitate.data, f.mu.data, w,
                           {{"mu_initial", p.mu_initial}, {"mu_eq", p.mu_eq}}, kTarget);
}

// The check of dt under IdealSolution: against the model's limits and the one that stepping the start
// finds, below them where a phase is dilute (tp::probed_start_limit), so that the advice of either runs.
// The work arrays are cleared again after the probe's steps, as the run expects them.
std::optional<core::CoreError> probe_start(const RipeningParams& p, InitialFields& f, RipeningWorkspace& w) {
    // Other energy models get no probe and no dt check from this function.
    if (p.energy_model != core::EnergyModel::IdealSolution) return std::nullopt;
    std::vector<core::StepLimit> limits = time_step_limits(p);
    double analytic = std::numeric_limits<double>::infinity();
    // The smallest model limit, or infinity when time_step_limits gives none; it bounds the
    // probe's search.
    for (const core::StepLimit& l : limits) analytic = std::fmin(analytic, l.limit);
    // The spacing is the domain length over the point count, the same as step uses.
    const tp::Grid2D g{f.eta_matrix.nx, f.eta_matrix.ny, p.grid.Lx / static_cast<double>(p.grid.nx),
                       p.grid.Ly / static_cast<double>(p.grid.ny)};
    // A view over the start fields and the workspace, so the probe steps these arrays.
    const tp::StepArrays a = w.arrays(f.eta_matrix.data, f.eta_precipitate.data, f.mu.data, f.concentration.data);
    core::RowPipeline pipe;
    auto found = tp::probed_start_limit(pipe, tp::constants_of(p), g, p.boundary, a,
                                        tp::Coefficient{nullptr, p.kappa}, tp::Coefficient{nullptr, p.mobility},
                                        analytic, tp::mu_range(p, {p.mu_initial}));
    w.clear();
    // A limit found by the probe joins the model's limits, and check_time_step judges dt against
    // all of them.
    if (found) limits.push_back(*found);
    return core::check_time_step(p.time.dt, limits, kTarget);
}

}  // namespace

// Every refusal returns before any member is assigned, so a solver that was already configured
// keeps its previous state when a new config fails.
Result<> RipeningSolver::load_config(const ConfigValue& config) {
    auto fail = [](std::string m) -> Result<> {
        return std::unexpected(core::CoreError::configuration(std::move(m)).to_error());
    };
    // A failure to read the parameters is turned into a configuration error with the same text.
    auto read = read_ripening_params(config);
    if (!read) return fail(read.error());
    RipeningParams p = std::move(*read);
    // Validation turns a statistics interval of 0 into the output interval.
    if (auto bad = core::config::refuse_zero_interval(
            config, p.time.num_steps, {{"output.interval", "output_interval", p.output.interval, "snapshot"}})) {
        // A zero output interval is refused as a configuration error.
        return fail(std::move(*bad));
    }
    // The chi line is only logged; it never refuses the config.
    if (auto line = tp::config::chi_warning(p)) core::log_message(LogLevel::Warn, kTarget, std::nullopt, *line);

    // Particles, fields and work arrays, built before anything is replaced.
    struct Built {
        InitialFields fields;
        RipeningWorkspace workspace;
        // The count of particles placed, for the log line below.
        std::size_t placed = 0;
    };
    // Four fields, nine work fields and three per-point buffers, and four more for the peak: the probe of
    // the start copies the four fields, more than what the run adds (the statistics' masks of the
    // particles and the points visited, and the snapshot's buffers).
    auto built = tp::allocate_state(p, 20, [&]() -> std::expected<Built, std::string> {
        auto particles = place_particles(p);
        if (!particles) return std::unexpected(particles.error());
        // The fields are built from the placed particles; the workspace starts empty and is filled
        // on the next line.
        Built b{build_initial_fields(p, *particles), {}, particles->size()};
        // The work arrays are sized from the concentration field.
        b.workspace = RipeningWorkspace(b.fields.concentration);
        return b;
    });
    // The outer error comes from allocate_state itself; the inner one is the string from the
    // lambda.
    if (!built) return std::unexpected(built.error().to_error());
    if (!*built) return fail(built->error());
    Built& b = **built;
    // The concentration range is judged first, then the probe runs and may step the work arrays.
    if (auto refused = judge_start(p, b.fields, b.workspace)) return std::unexpected(refused->to_error());
    if (auto refused = probe_start(p, b.fields, b.workspace)) return std::unexpected(refused->to_error());

    // The commit starts here: the fields are moved out of Built, so b holds no fields after this
    // block.
    params_ = std::move(p);
    eta_matrix_ = std::move(b.fields.eta_matrix);
    eta_precipitate_ = std::move(b.fields.eta_precipitate);
    mu_ = std::move(b.fields.mu);
    concentration_ = std::move(b.fields.concentration);
    workspace_ = std::move(b.workspace);
    current_step_ = 0;
    // With this false, the first advance is told that the phase concentrations in the workspace
    // are not current.
    phase_conc_current_ = false;
    // Cleared so that statistics compute no conservation error until prepare sets a new reference.
    initial_avg_concentration_.reset();

    // Reads through params_, since p has been moved from.
    const RipeningParams& q = *params_;
    core::log_message(LogLevel::Info, kTarget, std::uint64_t{0},
                      "Initialized ripening: placed " + std::to_string(b.placed) + " particles (target " +
                          std::to_string(q.particles.n_particles) + "), mode=" + std::string(to_text(q.particles.mode)) +
                          ", r=[" + format_shortest(q.particles.r_min) + "," + format_shortest(q.particles.r_max) +
                          "], interface_width=" + format_fixed(q.particles.interface_width, 4) +
                          ", mu_initial=" + format_fixed(q.mu_initial, 6) +
                          ", energy_model=" + std::string(core::to_text(q.energy_model)));
    return {};
}

bool RipeningSolver::configured() const {
    // All six members must hold values; load_config sets all of them together in one commit.
    return params_ && eta_matrix_ && eta_precipitate_ && mu_ && concentration_ && workspace_;
}

// ---------------------------------------------------------------------------------------------------------
// Time step and concentration

core::CoreResult<> RipeningSolver::step(BoundaryKind boundary) const {
    if (!configured()) return std::unexpected(not_configured());
    const RipeningParams& p = *params_;
    RipeningWorkspace& w = *workspace_;
    // The spacing comes from the domain length over the point count, as in probe_start.
    const tp::Grid2D g{eta_matrix_->nx, eta_matrix_->ny, p.grid.Lx / static_cast<double>(p.grid.nx),
                       p.grid.Ly / static_cast<double>(p.grid.ny)};
    const tp::StepArrays a = w.arrays(eta_matrix_->data, eta_precipitate_->data, mu_->data, concentration_->data);
    // The flag is passed as it stands, so only the first step after a load or a concentration
    // update sees false. Afterwards it is kept true.
    tp::advance(pipeline_, constants_of(p), g, boundary, a, tp::Coefficient{nullptr, p.kappa},
                tp::Coefficient{nullptr, p.mobility}, phase_conc_current_);
    phase_conc_current_ = true;
    return {};
}

// Writes conc_a, conc_b and the concentration from mu and the order parameters. It also marks the
// phase concentrations current.
core::CoreResult<> RipeningSolver::update_concentration() const {
    if (!configured()) return std::unexpected(not_configured());
    RipeningWorkspace& w = *workspace_;
    // Here the spacing is the field's own dx and dy.
    const tp::Grid2D g{eta_matrix_->nx, eta_matrix_->ny, eta_matrix_->dx, eta_matrix_->dy};
    tp::update_concentration(constants_of(*params_), g, eta_matrix_->data, eta_precipitate_->data, mu_->data, w.conc_a,
                             w.conc_b, concentration_->data);
    phase_conc_current_ = true;
    // The run computes the concentration here once, before its first step: the box conserves its mean.
    concentration_watch_.start(constants_of(*params_), g, params_->boundary, concentration_->data);
    return {};
}

// ---------------------------------------------------------------------------------------------------------
// Output

core::CoreResult<> RipeningSolver::write_vtk_snapshot(std::uint64_t step) const {
    if (!configured()) return std::unexpected(not_configured());
    const RipeningParams& p = *params_;
    const core::Field3D& M = *eta_matrix_;
    const core::Field3D& P = *eta_precipitate_;
    // Listed in the same order as the names given in the header text below.
    const tp::VtkArray arrays[] = {{"eta_matrix", M.data},
                                   {"eta_precipitate", P.data},
                                   {"mu", mu_->data},
                                   {"concentration", concentration_->data}};
    return tp::write_phase_snapshot(kTarget, p.output.directory, p.output.prefix, step, M, P,
                                    "eta_matrix, eta_precipitate, mu, concentration, phase_indicator", arrays,
                                    concentration_->data);
}

namespace {

// The names of the state fields in snapshot order, then the statistics sums that can overflow.
constexpr tp::ScannedNames kScanned = tp::scanned_names("eta_matrix", "eta_precipitate");

// The order parameters are clamped to [0, 1]; mu is what shows a step beyond its stability limit. It
// starts at mu_initial everywhere.
gp_support::FieldRange mu_range(const RipeningParams& p) { return tp::mu_range(p, {p.mu_initial}); }

}  // namespace

// Uses a callback that does nothing, so no check sees the values.
RipeningStatistics RipeningSolver::compute_statistics() const {
    return statistics_pass([](std::size_t, std::size_t, double) {});
}

core::CoreResult<RipeningStatistics> RipeningSolver::checked_statistics(std::uint64_t step) const {
    if (!configured()) return std::unexpected(not_configured());
    // The callback hands each scanned value to the shared checks, which report a bad value
    // together with its step.
    return tp::checked_statistics<RipeningStatistics>(step, checked_state(), concentration_watch_,
                                                      [&](auto&& see) { return statistics_pass(see); });
}

core::CoreResult<> RipeningSolver::check_state(std::uint64_t step) const {
    if (!configured()) return std::unexpected(not_configured());
    return tp::check_state(step, checked_state(), concentration_watch_);
}

tp::CheckedState RipeningSolver::checked_state() const {
    // The mu range checked is the one built from mu_initial.
    return {kScanned, *eta_matrix_, *eta_precipitate_, *mu_, *concentration_,
            mu_range(*params_), params_->time.num_steps};
}


namespace {

// The precipitate's share h_p = eta_p^2 / (eta_m^2 + eta_p^2) of a point (0 where neither phase holds it),
// and whether it lies in the interface band the statistics take the drive over.
double precipitate_share(double em, double ep) {
    const double S = em * em + ep * ep;
    // Where both order parameters are near zero, S is below 1e-30 and the share is 0, which avoids
    // dividing by zero. Example: em = 0.6, ep = 0.8 gives S = 1 and hp = 0.64, inside the band.
    return S < 1e-30 ? 0.0 : (ep * ep) / S;
}
// Both bounds are strict, so shares of exactly 0.05 or 0.95 lie outside.
bool in_band(double hp) { return 0.05 < hp && hp < 0.95; }
// The same for a point of order parameters em, ep; one far into either phase (one square over 20 times the
// other's: h_p below 1/21 or above 20/21) is outside the band without the division.
bool in_band(double em, double ep) {
    const double m2 = em * em, p2 = ep * ep;
    // The shortcut never drops a point that is in the band, because 1/21 ≈ 0.048 < 0.05. Example:
    // em = 1, ep = 0.2 gives 20 · 0.04 = 0.8 < 1, so false; hp = 0.04 / 1.04 ≈ 0.038 agrees.
    if (20.0 * p2 < m2 || 20.0 * m2 < p2) return false;
    return in_band(precipitate_share(em, ep));
}

}  // namespace

// The mean of omega_a − omega_b over band points, read from the workspace's grand potentials as
// the last step left them. Returns 0 when not configured or when no point lies in the band.
double RipeningSolver::interface_avg_driving() const {
    if (!configured()) return 0.0;
    const std::vector<double>& M = eta_matrix_->data;
    const std::vector<double>& P = eta_precipitate_->data;
    const std::vector<double>& om = workspace_->omega_a.data;
    const std::vector<double>& op = workspace_->omega_b.data;
    double drive = 0.0;
    std::uint64_t interface = 0;
    for (std::size_t q = 0; q < P.size(); ++q) {
        if (in_band(M[q], P[q])) {
            drive += om[q] - op[q];
            ++interface;
        }
    }
    return interface > 0 ? drive / static_cast<double>(interface) : 0.0;
}

template <class See>
RipeningStatistics RipeningSolver::statistics_pass(See&& see) const {
    RipeningStatistics st;
    if (!configured()) return st;
    const RipeningParams& p = *params_;
    const std::vector<double>& M = eta_matrix_->data;
    const std::vector<double>& P = eta_precipitate_->data;
    const std::vector<double>& mu = mu_->data;
    const std::vector<double>& c = concentration_->data;
    const std::vector<double>& om = workspace_->omega_a.data;
    const std::vector<double>& op = workspace_->omega_b.data;
    const tp::FreeEnergy fe(constants_of(p));
    const std::size_t n = P.size();

    double sum_m = 0.0, sum_p = 0.0, sum_c = 0.0, sum_mu = 0.0, drive = 0.0, drive_at_state = 0.0;
    double c_min = std::numeric_limits<double>::infinity();
    std::uint64_t negative = 0, interface = 0;
    std::vector<bool> particle(n, false);
    for (std::size_t q = 0; q < n; ++q) {
        const double em = M[q], ep = P[q];
        see(0, q, em);
        see(1, q, ep);
        see(2, q, mu[q]);
        see(3, q, c[q]);
        const double S = em * em + ep * ep;
        double hm = 1.0;
        // hm stays 1 where S is tiny, while hp is 0 there. So hm + hp is 1 at every point, and
        // such a point counts as matrix.
        if (!(S < 1e-30)) hm = (em * em) / S;
        const double hp = precipitate_share(em, ep);
        sum_m += hm;
        sum_p += hp;
        sum_mu += mu[q];
        sum_c += c[q];
        if (c[q] < 0.0) ++negative;
        c_min = std::fmin(c_min, c[q]);
        if (in_band(hp)) {
            drive += om[q] - op[q];
            // The drive at the current mu, taken from the free energy at each phase's own
            // concentration. drive instead uses the workspace grand potentials from the last step.
            drive_at_state += fe.omega_a(mu[q], fe.conc_a(mu[q])) - fe.omega_b(mu[q], fe.conc_b(mu[q]));
            ++interface;
            see(4, q, drive);
        }
        // A point with a share of at least one half belongs to a particle in the region count
        // below.
        particle[q] = hp >= 0.5;
        see(5, q, sum_mu);
        see(6, q, sum_c);
    }
    const double N = static_cast<double>(n);
    st.matrix_fraction = sum_m / N;
    st.precipitate_fraction = sum_p / N;
    st.avg_c = sum_c / N;
    st.avg_mu = sum_mu / N;
    st.negative_concentration_count = negative;
    st.c_min_observed = c_min;
    st.interface_area_count = interface;
    st.interface_avg_driving = interface > 0 ? drive / static_cast<double>(interface) : 0.0;
    st.interface_drive_at_state = interface > 0 ? drive_at_state / static_cast<double>(interface) : 0.0;

    // On a periodic grid a particle that crosses an edge goes on at the opposite one: it is one particle.
    const std::vector<std::uint64_t> sizes =
        region_sizes(particle, eta_precipitate_->nx, eta_precipitate_->ny, p.boundary == BoundaryKind::Periodic);
    st.n_particles = sizes.size();
    if (!sizes.empty()) {
        // The area of one grid cell, from the domain length over the point count.
        const double A = (p.grid.Lx / static_cast<double>(p.grid.nx)) * (p.grid.Ly / static_cast<double>(p.grid.ny));
        double s1 = 0.0, s2 = 0.0, s3 = 0.0, rmax = -std::numeric_limits<double>::infinity();
        for (std::uint64_t size : sizes) {
            // The radius of a circle with the region's area. Example: 50 points of area 0.25 give
            // 12.5, and R = sqrt(12.5/π) ≈ 1.99.
            const double R = std::sqrt(static_cast<double>(size) * A / kPi);
            s1 += R;
            s2 += R * R;
            s3 += R * R * R;
            rmax = std::fmax(rmax, R);
        }
        // Every size is at least 1, and sizes is not empty here, so k ≥ 1.
        const double k = static_cast<double>(sizes.size());
        st.mean_radius = s1 / k;
        st.mean_r2 = s2 / k;
        st.mean_r3 = s3 / k;
        st.max_radius = rmax;
    }
    // A relative error, computed only when prepare has set a reference whose magnitude is above
    // 1e-30.
    if (initial_avg_concentration_ && std::fabs(*initial_avg_concentration_) > 1e-30) {
        st.conservation_error = (st.avg_c - *initial_avg_concentration_) / *initial_avg_concentration_;
    }
    return st;
}

core::CoreResult<> RipeningSolver::write_statistics(std::uint64_t step, const RipeningStatistics& s) const {
    // Needs only the parameters, not the fields.
    if (!params_) return std::unexpected(not_configured());
    const RipeningParams& p = *params_;
    auto e = [](double v) { return format_exponent(v, 8); };
    // The three count columns stand as 0 in the checked row; they are written as integers below.
    const double columns[] = {static_cast<double>(step) * p.time.dt, s.matrix_fraction, s.precipitate_fraction,
                              s.avg_c, s.conservation_error, s.avg_mu, 0.0, s.mean_radius, s.mean_r2, s.mean_r3,
                              s.max_radius, 0.0, s.interface_avg_driving, 0.0, s.c_min_observed};
    if (auto bad = core::check_statistics_row(step, kRipeningStatisticsHeader, 1, columns)) {
        return std::unexpected(std::move(*bad));
    }
    // The same column order as the checked array, with step first and the counts in their own
    // places.
    const std::string row = std::to_string(step) + "," + e(static_cast<double>(step) * p.time.dt) + "," +
                            e(s.matrix_fraction) + "," + e(s.precipitate_fraction) + "," + e(s.avg_c) + "," +
                            e(s.conservation_error) + "," + e(s.avg_mu) + "," + std::to_string(s.n_particles) + "," +
                            e(s.mean_radius) + "," + e(s.mean_r2) + "," + e(s.mean_r3) + "," + e(s.max_radius) + "," +
                            std::to_string(s.interface_area_count) + "," + e(s.interface_avg_driving) + "," +
                            std::to_string(s.negative_concentration_count) + "," + e(s.c_min_observed);
    if (auto r = tp::append_statistics_row(p.output.directory, p.output.prefix, kRipeningStatisticsHeader, row); !r) {
        return r;
    }
    const double time = static_cast<double>(step) * p.time.dt;
    // Every written row is recorded against the column of values set beside it by watch_drive_lag.
    drive_lag_.row(step, time, s.interface_avg_driving, s.interface_drive_at_state);
    // A run that starts again from step 0 may tell the lag again.
    if (step == 0) drive_lag_told_ = false;
    // The lag is told at the final step's row, at most once per run.
    if (step == p.time.num_steps && !drive_lag_told_) tell_drive_lag(step);
    return {};
}

void RipeningSolver::watch_drive_lag(std::uint64_t step) const {
    if (!configured()) return;
    const RipeningParams& p = *params_;
    // The average is computed only for steps that DriveLag::wants puts near a statistics row,
    // since it is a full pass over the grid.
    if (DriveLag::wants(step, p.output.stats_interval, p.time.num_steps)) drive_lag_.beside(step, interface_avg_driving());
}

// The row of interface_avg_driving that lies farthest off a smaller step's, where it lies more than 1 %
// of the column off (DriveLag), told once at the run's end with the dt that brings it within 0.8 %.
void RipeningSolver::tell_drive_lag(std::uint64_t step) const {
    // Set before the search, so a run whose rows hold no miss is still not searched again.
    drive_lag_told_ = true;
    const std::optional<DriveLag::Miss> miss = drive_lag_.worst(params_->time.dt);
    if (!miss) return;
    core::log_message(
        LogLevel::Warn, kTarget, step,
        "The statistics row at t = " + core::format_readable(miss->time) + " (step " + std::to_string(miss->step) +
            ") takes interface_avg_driving at the potentials the last step started from, a step behind the band it "
            "is taken over, where the band's potentials change fast: it lies about " +
            core::format_readable(100.0 * miss->share, 2) +
            " % of the column's largest value off a smaller step's; dt <= " + core::format_readable_down(miss->holding) +
            " brings it within 1 %");
}

void RipeningSolver::print_status() const {
    // Needs only the precipitate field and mu. It returns quietly instead of reporting that the
    // solver is not configured.
    if (!eta_precipitate_ || !mu_) return;
    double pmax = -std::numeric_limits<double>::infinity();
    for (double v : eta_precipitate_->data) pmax = std::fmax(pmax, v);
    double lo = std::numeric_limits<double>::infinity(), hi = -std::numeric_limits<double>::infinity();
    for (double v : mu_->data) {
        lo = std::fmin(lo, v);
        hi = std::fmax(hi, v);
    }
    core::log_message(LogLevel::Info, kTarget, current_step_,
                      "Step " + tp::pad6(current_step_) + ": eta_precip_max=" + format_fixed(pmax, 4) + ", mu=[" +
                          format_fixed(lo, 4) + ", " + format_fixed(hi, 4) + "]");
}

// ---------------------------------------------------------------------------------------------------------
// Runs

namespace {

// The solver's operations for the run schedules.
struct RunOps {
    // Held by reference, so set_step and prepare write the solver's own members.
    const RipeningSolver& solver;
    std::uint64_t& current_step;
    std::optional<double>& initial_avg_concentration;
    BoundaryKind boundary;

    // The concentration of the current fields, and its mean as the reference of the conservation error.
    core::CoreResult<> prepare() const {
        (void)solver.update_concentration();
        // The mean of the concentration just computed becomes the reference for
        // conservation_error.
        initial_avg_concentration = tp::mean_from_negative_zero(solver.concentration()->data);
        return {};
    }
    // A step, and the column of interface_avg_driving after it where a statistics row is near.
    core::CoreResult<> step() const {
        if (auto r = solver.step(boundary); !r) return r;
        // Called with step + 1, because after the step the fields belong to the next step number.
        solver.watch_drive_lag(current_step + 1);
        return {};
    }
    void set_step(std::uint64_t k) const { current_step = k; }
    core::CoreResult<> snapshot(std::uint64_t k) const { return solver.write_vtk_snapshot(k); }
    core::CoreResult<RipeningStatistics> statistics(std::uint64_t k) const { return solver.checked_statistics(k); }
    core::CoreResult<> check(std::uint64_t k) const { return solver.check_state(k); }
    core::CoreResult<> write_statistics(std::uint64_t k, const RipeningStatistics& s) const {
        return solver.write_statistics(k, s);
    }
    void status() const { solver.print_status(); }
    // The first row gets the precipitate fraction, the negative-concentration count and a longer
    // warning with c_min. Later rows get a shorter line.
    void log_statistics(std::uint64_t k, const RipeningStatistics& s, bool first) const {
        const std::string warn_sign = "\xE2\x9A\xA0";
        if (first) {
            core::log_message(LogLevel::Info, kTarget, k,
                              "Step " + tp::pad6(k) + ": mat_frac=" + format_exponent(s.matrix_fraction, 4) +
                                  ", ppt_frac=" + format_exponent(s.precipitate_fraction, 4) +
                                  ", n_particles=" + std::to_string(s.n_particles) +
                                  ", mean_R=" + format_exponent(s.mean_radius, 4) +
                                  ", cons_err=" + format_exponent(s.conservation_error, 4) +
                                  ", if_driving=" + format_exponent(s.interface_avg_driving, 4) +
                                  ", neg_c=" + std::to_string(s.negative_concentration_count));
            if (s.negative_concentration_count > 0) {
                core::log_message(LogLevel::Warn, kTarget, k,
                                  "Step " + tp::pad6(k) + ": " + warn_sign + " WARNING: " +
                                      std::to_string(s.negative_concentration_count) +
                                      " cells have negative concentration (c_min=" +
                                      format_exponent(s.c_min_observed, 4) + "). Use IdealSolution for ripening.");
            }
            return;
        }
        core::log_message(LogLevel::Info, kTarget, k,
                          "Step " + tp::pad6(k) + ": mat_frac=" + format_exponent(s.matrix_fraction, 4) +
                              ", n_particles=" + std::to_string(s.n_particles) +
                              ", mean_R=" + format_exponent(s.mean_radius, 4) +
                              ", cons_err=" + format_exponent(s.conservation_error, 4) +
                              ", if_driving=" + format_exponent(s.interface_avg_driving, 4));
        if (s.negative_concentration_count > 0) {
            core::log_message(LogLevel::Warn, kTarget, k,
                              "Step " + tp::pad6(k) + ": " + warn_sign + " WARNING: " +
                                  std::to_string(s.negative_concentration_count) + " cells have negative concentration.");
        }
    }
    void finish(std::uint64_t n, const RipeningStatistics& s) const {
        core::log_message(LogLevel::Info, kTarget, n,
                          "Completed: n_particles=" + std::to_string(s.n_particles) +
                              ", mean_R=" + format_exponent(s.mean_radius, 4) +
                              ", cons_err=" + format_exponent(s.conservation_error, 4));
    }
};

}  // namespace

Result<> RipeningSolver::run_mut(const ProgressReporter& reporter) {
    // The clock starts before the configuration check, so the reported time covers the whole call.
    const auto start = std::chrono::steady_clock::now();
    if (!configured()) return std::unexpected(not_initialized());
    const RipeningParams& p = *params_;
    RunOps ops{*this, current_step_, initial_avg_concentration_, p.boundary};
    // The run goes through tp::run_with_events with the same RunOps the console run uses,
    // reporting through reporter.
    return tp::run_with_events(reporter, p, "grand_potential_ripening", kTarget, "Grand Potential Ripening Solver", ops,
                               start);
}

Result<> RipeningSolver::run() const {
    if (!configured()) return std::unexpected(not_initialized());
    const RipeningParams& p = *params_;
    const ParticlesParams& pp = p.particles;
    // Particle and energy lines for the banner, added to the shared ones.
    const std::vector<std::string> own = {
        "Particles: n=" + std::to_string(pp.n_particles) + ", mode=" + std::string(to_text(pp.mode)) + ", r=[" +
            format_shortest(pp.r_min) + "," + format_shortest(pp.r_max) +
            "], interface_width=" + format_shortest(pp.interface_width) + ", min_gap=" + format_shortest(pp.min_gap) +
            ", seed=" + std::to_string(pp.seed),
        "Energy model: " + std::string(core::to_text(p.energy_model)) + ", kT=" + format_shortest(p.kT) +
            ", mu_eq=" + format_shortest(p.mu_eq) + ", mu_initial=" + format_shortest(p.mu_initial)};
    RunOps ops{*this, current_step_, initial_avg_concentration_, p.boundary};
    return tp::run_console(p, tp::banner(p, "Grand Potential Ripening Solver (2D, isotropic)", "M", "P", own), ops);
}

// Returns an unconfigured solver; load_config must succeed before either run will start.
std::unique_ptr<AppPlugin> create_ripening_solver() { return std::make_unique<RipeningSolver>(); }

}  // namespace tessalume::gp_ripening
