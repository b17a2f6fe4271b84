/*
 * Builds and advances a two-phase liquid/solid grand-potential field in 2D around one seeded
 * nucleus, and writes its snapshots and statistics. load_config reads and validates the record,
 * builds every field into a separate InitialState, refuses a start whose concentration leaves a
 * mole fraction's range or whose dt exceeds the model's and the start's limits, and only then
 * moves the new state into the solver's members. A run goes through RunOps: prepare evaluates the
 * anisotropy and then the concentration, once, before the first step. Each step then advances the
 * fields through tp::advance. The statistics read the gradient buffers that the last anisotropy
 * evaluation filled.
 */
#include "solvers/grand_potential/solidification/solidification.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <limits>

#include "core/config_road.hpp"
#include "core/initial_state_checks.hpp"
#include "core/log.hpp"
#include "core/number_text.hpp"
#include "core/rows.hpp"
#include "core/step_limits.hpp"
#include "solvers/grand_potential/common/gp_run_support.hpp"
#include "solvers/grand_potential/common/solidification_ripening/limits.hpp"
#include "solvers/grand_potential/common/solidification_ripening/output.hpp"
#include "solvers/grand_potential/common/solidification_ripening/params.hpp"
#include "solvers/grand_potential/common/solidification_ripening/run.hpp"

namespace tessalume::gp_solidification {

namespace {

// The log target, also handed to the shared start check and snapshot writer.
constexpr const char* kTarget = "solidification";
constexpr double kPi = 3.141592653589793;

using core::format_exponent;
using core::format_fixed;
using core::format_shortest;
namespace tp = gp_two_phase;

using tp::not_configured;
using tp::not_initialized;


// Everything load_config stores, built before anything is replaced.
struct InitialState {
    // One entry per solver member that load_config replaces, so that a failure in any later check
    // leaves the solver's previous state untouched.
    core::Field3D eta_liquid, eta_solid, mu, concentration, kappa_eff, mobility_eff;
    SolidificationScratch scratch;
    Gradient gradient;
};

// The start's order parameters and chemical potential: a nucleus at mu_eq in the liquid at initial_mu.
struct Start {
    core::Field3D eta_liquid, eta_solid, mu;
};

// Builds from the record alone, with no solver state, so that check_time_step can rebuild the
// start of a changed record through start_of.
Start build_start(const SolidificationParams& p) {
    // The three fields are the shape tp::zero_field gives the record, so every index q below is
    // valid in each.
    Start s{tp::zero_field(p), tp::zero_field(p), tp::zero_field(p)};
    const std::size_t nx = s.eta_liquid.nx, ny = s.eta_liquid.ny;
    const double dx = s.eta_liquid.dx, dy = s.eta_liquid.dy;
    // Validation has replaced any NaN nucleus values, so these are finite here for a valid record.
    const double xc = p.initial.center_x, yc = p.initial.center_y;
    const double R = p.initial.radius, w = p.initial.interface_width;
    // The liquid's potential far from the nucleus, from c_initial when given, else mu_initial.
    const double mu0 = initial_mu(p);
    // Every point on its own: the rows go to the worker pool.
    core::for_rows(ny, nx, [&](std::size_t j) {
        for (std::size_t i = 0; i < nx; ++i) {
            // Cell i sits at i*dx with no half-cell offset, and the distance is taken inside the
            // box without periodic images.
            const double x = static_cast<double>(i) * dx, y = static_cast<double>(j) * dy;
            double d;
            // Disk measures Euclidean distance, while Square measures the larger of the two axis
            // distances, which gives a square whose half-side is R.
            if (p.initial.shape == NucleusShape::Disk) {
                d = std::sqrt((x - xc) * (x - xc) + (y - yc) * (y - yc));
            } else {
                d = std::fmax(std::fabs(x - xc), std::fabs(y - yc));
            }
            double solid, liquid;
            // The band runs from R-w to R+w. Inside it, solid falls from 1 to 0 as a half cosine:
            // at d=R-w cos(0) gives 1, at d=R cos(pi/2) gives 0.5, and at d=R+w cos(pi) gives 0.
            if (d < R - w) {
                solid = 1.0;
                liquid = 0.0;
            } else if (d > R + w) {
                solid = 0.0;
                liquid = 1.0;
            } else {
                // Example with R=10, w=2 and d=11: (11-8)/4 = 0.75, cos(0.75*pi) = -0.7071, so
                // solid = 0.1464 and liquid = 0.8536.
                solid = (std::cos(((d - (R - w)) / (2.0 * w)) * kPi) + 1.0) * 0.5;
                // The two order parameters always sum to 1 at the start.
                liquid = 1.0 - solid;
            }
            const std::size_t q = i + nx * j;
            s.eta_solid.data[q] = solid;
            s.eta_liquid.data[q] = liquid;
            // mu is blended with the same weights: mu0 in pure liquid, mu_eq in pure solid, and
            // linear in between.
            s.mu.data[q] = liquid * mu0 + solid * p.mu_eq;
        }
    });
    return s;
}

InitialState build_initial_state(const SolidificationParams& p) {
    InitialState s;
    Start start = build_start(p);
    s.eta_liquid = std::move(start.eta_liquid);
    s.eta_solid = std::move(start.eta_solid);
    s.mu = std::move(start.mu);
    s.concentration = tp::zero_field(p);
    s.kappa_eff = tp::zero_field(p);
    s.mobility_eff = tp::zero_field(p);
    // The scratch buffers take the same shape as the state fields.
    s.scratch = SolidificationScratch(tp::zero_field(p));
    const double dx = s.eta_liquid.dx, dy = s.eta_liquid.dy;
    // Central-difference coefficients 1/(2 dx) and 1/(2 dy). For example, dx = 0.5 gives cx = 1.0,
    // as used by update_anisotropy.
    s.gradient.cx = 1.0 / (dx + dx);
    s.gradient.cy = 1.0 / (dy + dy);
    s.gradient.cz = 0.5;
    // The gradient keeps the configured boundary, and step compares its own boundary against this
    // one.
    s.gradient.boundary = p.boundary;
    return s;
}

// The limit of the start, which puts the liquid's potential beside mu_eq in the nucleus.
tp::StartLimit start_exchange_limit(const SolidificationParams& p, const core::Field3D& eta_liquid,
                                    const core::Field3D& eta_solid, const core::Field3D& mu) {
    // The texts name the key that set the liquid's potential and mu_eq, so that a refusal can
    // quote the values as the user wrote them.
    const std::string key = p.c_initial ? "c_initial = " + core::format_readable(*p.c_initial)
                                         : "mu_initial = " + core::format_readable(p.mu_initial);
    return tp::start_exchange_limit(tp::constants_of(p), tp::Grid2D{eta_liquid.nx, eta_liquid.ny, eta_liquid.dx, eta_liquid.dy},
                                    p.boundary, eta_liquid.data, eta_solid.data, mu.data, key,
                                    "mu_eq = " + core::format_readable(p.mu_eq));
}

// The start's concentration against a mole fraction's range (tp::judge_start), naming the potential
// that sets the liquid's.
std::optional<core::CoreError> judge_start(const SolidificationParams& p, InitialState& s) {
    // c_initial takes precedence as the named key whenever it is given, matching initial_mu's
    // choice.
    const core::StartKey liquid = p.c_initial ? core::StartKey{"c_initial", *p.c_initial}
                                              : core::StartKey{"mu_initial", p.mu_initial};
    return tp::judge_start(tp::constants_of(p),
                           tp::Grid2D{s.eta_liquid.nx, s.eta_liquid.ny, s.eta_liquid.dx, s.eta_liquid.dy},
                           s.eta_liquid.data, s.eta_solid.data, s.mu.data, s.scratch, {liquid, {"mu_eq", p.mu_eq}},
                           kTarget);
}

// Smallest and greatest value, NaN passed over (+inf and -inf for no value).
std::pair<double, double> range_of(const std::vector<double>& v) {
    // Starting at +inf and -inf, an empty vector returns them unchanged. std::fmin and std::fmax
    // return the other operand when one is NaN, so NaN values never move the bounds.
    double lo = std::numeric_limits<double>::infinity(), hi = -std::numeric_limits<double>::infinity();
    for (double x : v) {
        lo = std::fmin(lo, x);
        hi = std::fmax(hi, x);
    }
    return {lo, hi};
}

}  // namespace

std::string SolidificationSolver::description() const {
    return "Two-phase (L/S) Grand Potential solver (2D) for binary alloy isothermal solidification with cubic "
           "interface anisotropy (Bragard).";
}

// ---------------------------------------------------------------------------------------------------------
// Configuration and initial state

Result<> SolidificationSolver::load_config(const ConfigValue& config) {
    // read_solidification_params already validates, so derived values such as Ly and the nucleus
    // are filled here.
    auto read = read_solidification_params(config);
    if (!read) return std::unexpected(core::CoreError::configuration(read.error()).to_error());
    SolidificationParams p = std::move(*read);
    // Validation turns a statistics interval of 0 into the output interval.
    if (auto bad = core::config::refuse_zero_interval(
            config, p.time.num_steps, {{"output.interval", "output_interval", p.output.interval, "snapshot"}})) {
        return std::unexpected(core::CoreError::configuration(std::move(*bad)).to_error());
    }
    // The chi warning is only logged and never refuses the record.
    if (auto line = tp::config::chi_warning(p)) core::log_message(LogLevel::Warn, kTarget, std::nullopt, *line);
    // Six fields, twelve work fields and three per-point buffers, and the mobility and susceptibility the
    // start's limit takes at every point while the state is held.
    auto s = tp::allocate_state(p, 23, [&] { return build_initial_state(p); });
    if (!s) return std::unexpected(s.error().to_error());
    // The start is judged before the time-step check, so a start with an out-of-range
    // concentration is refused first.
    if (auto refused = judge_start(p, *s)) return std::unexpected(refused->to_error());
    const tp::StartLimit start = start_exchange_limit(p, s->eta_liquid, s->eta_solid, s->mu);
    // check_time_step may call this for many changed records while searching for key values with
    // which dt loads. Each call builds a full start of its own.
    auto start_of = [](const SolidificationParams& q) {
        const Start t = build_start(q);
        return start_exchange_limit(q, t.eta_liquid, t.eta_solid, t.mu);
    };
    if (auto refused = check_time_step(p, start, start_of)) {
        // The refusal is tagged by in_config_file, so its message can point at the configuration
        // file when one was used.
        return std::unexpected(tp::config::in_config_file(config, std::move(*refused)).to_error());
    }
    // Every check has passed, so from here on nothing can fail and the members are replaced
    // together.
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
    // The phase concentrations are stale until update_concentration or a step has run on the new
    // fields.
    phase_conc_current_ = false;
    return {};
}

bool SolidificationSolver::configured() const {
    // Each member must be present. Every operation below that needs the fields checks this first.
    return params_ && eta_liquid_ && eta_solid_ && mu_ && concentration_ && kappa_eff_ && mobility_eff_ && scratch_ &&
           gradient_;
}

tp::Grid2D SolidificationSolver::grid() const {
    return tp::Grid2D{eta_solid_->nx, eta_solid_->ny, eta_solid_->dx, eta_solid_->dy};
}

tp::ModelConstants SolidificationSolver::constants() const { return tp::constants_of(*params_); }

// ---------------------------------------------------------------------------------------------------------
// Anisotropy, time step, concentration

core::CoreResult<> SolidificationSolver::update_anisotropy() const {
    // The per-point evaluation reads eta_solid only. The an.at call writes the gradient components
    // and the effective kappa and mobility through the pointers that anisotropy() sets.
    if (!configured()) return std::unexpected(not_configured());
    const Gradient& gr = *gradient_;
    const std::vector<double>& f = eta_solid_->data;
    const std::size_t nx = eta_solid_->nx, ny = eta_solid_->ny;
    const tp::Anisotropy an = anisotropy();

    auto row = [&](std::size_t j) {
        // The neighbour indices follow the configured boundary, so for a periodic box the gradient
        // at the edge wraps to the opposite side.
        const tp::Neighbours y = tp::neighbours(j, ny, gr.boundary);
        for (std::size_t i = 0; i < nx; ++i) {
            const tp::Neighbours x = tp::neighbours(i, nx, gr.boundary);
            // Central differences of eta_solid, scaled by cx = 1/(2 dx) and cy = 1/(2 dy).
            an.at(i + nx * j, (f[x.plus + nx * j] - f[x.minus + nx * j]) * gr.cx,
                  (f[i + nx * y.plus] - f[i + nx * y.minus]) * gr.cy);
        }
    };
    // Each point writes only its own index q, so the rows can run in parallel.
    core::for_rows(ny, nx, row);
    return {};
}

core::CoreResult<> SolidificationSolver::update_concentration() const {
    if (!configured()) return std::unexpected(not_configured());
    SolidificationScratch& s = *scratch_;
    // conc_a and conc_b receive the per-phase concentrations, and the mixture goes into
    // concentration.
    tp::update_concentration(constants(), grid(), eta_liquid_->data, eta_solid_->data, mu_->data, s.conc_a, s.conc_b,
                             concentration_->data);
    // This flag tells tp::advance whether the phase concentrations in scratch match the current
    // fields.
    phase_conc_current_ = true;
    // The run computes the concentration here once, before its first step: the box conserves its mean.
    concentration_watch_.start(constants(), grid(), params_->boundary, concentration_->data);
    return {};
}

tp::Anisotropy SolidificationSolver::anisotropy() const {
    const SolidificationParams& p = *params_;
    SolidificationScratch& s = *scratch_;
    // The returned view holds raw pointers into the scratch and the effective-coefficient vectors.
    // It stays usable only while those vectors are not reallocated, which the solver never does
    // after load_config.
    tp::Anisotropy an;
    // Any kind other than Cubic evaluates as isotropic.
    an.cubic = p.anisotropy.kind == AnisotropyKind::Cubic;
    an.sigma = p.anisotropy.sigma_param;
    an.mu_param = p.anisotropy.mu_param;
    an.kappa = p.kappa;
    an.mobility = p.mobility;
    an.cx = gradient_->cx;
    an.cy = gradient_->cy;
    an.grad_x = s.grad_x.data.data();
    an.grad_y = s.grad_y.data.data();
    an.grad_z = s.grad_z.data.data();
    an.kappa_eff = kappa_eff_->data.data();
    an.mobility_eff = mobility_eff_->data.data();
    return an;
}

core::CoreResult<> SolidificationSolver::step(BoundaryKind boundary) const {
    if (!configured()) return std::unexpected(not_configured());
    // With the configured boundary the anisotropy is evaluated inside the step's first pass; a step
    // with another boundary updates it on its own first (its gradient keeps the configured one).
    const bool fused = boundary == gradient_->boundary;
    if (!fused) {
        if (auto r = update_anisotropy(); !r) return r;
    }
    SolidificationScratch& s = *scratch_;
    tp::StepArrays a = s.arrays(eta_liquid_->data, eta_solid_->data, mu_->data, concentration_->data);
    if (fused) {
        tp::advance(pipeline_, constants(), grid(), boundary, a, anisotropy(), phase_conc_current_);
    } else {
        // The unfused path passes the effective coefficients that update_anisotropy has just
        // stored.
        tp::advance(pipeline_, constants(), grid(), boundary, a, tp::Coefficient{kappa_eff_->data.data(), 0.0},
                    tp::Coefficient{mobility_eff_->data.data(), 0.0}, phase_conc_current_);
    }
    // After a step, the phase concentrations match the advanced fields.
    phase_conc_current_ = true;
    return {};
}

// ---------------------------------------------------------------------------------------------------------
// Output

core::CoreResult<> SolidificationSolver::write_vtk_snapshot(std::uint64_t step) const {
    if (!configured()) return std::unexpected(not_configured());
    const SolidificationParams& p = *params_;
    const core::Field3D& L = *eta_liquid_;
    const core::Field3D& S = *eta_solid_;
    // Six stored arrays are written. The name list passed below also holds phase_indicator, and L,
    // S and the concentration are handed over separately.
    const tp::VtkArray arrays[] = {{"eta_liquid", L.data},          {"eta_solid", S.data},
                                   {"mu", mu_->data},               {"concentration", concentration_->data},
                                   {"kappa_eff", kappa_eff_->data}, {"mobility_eff", mobility_eff_->data}};
    return tp::write_phase_snapshot(kTarget, p.output.directory, p.output.prefix, step, L, S,
                                    "eta_liquid, eta_solid, mu, concentration, kappa_eff, mobility_eff, phase_indicator",
                                    arrays, concentration_->data);
}

namespace {

// The names of the state fields in snapshot order, then the statistics sums that can overflow.
constexpr tp::ScannedNames kScanned = tp::scanned_names("eta_liquid", "eta_solid");

// The order parameters are clamped to [0, 1]; mu is what shows a step beyond its stability limit. It
// starts at the liquid's potential and at mu_eq in the nucleus.
gp_support::FieldRange mu_range(const SolidificationParams& p) { return tp::mu_range(p, {initial_mu(p)}); }

// The statistics pass; see(k, q, v) receives, at point q, the value v of the k-th quantity of kScanned.
template <class See>
SolidificationStats statistics_pass(const SolidificationParams& p, const std::vector<double>& L,
                                    const std::vector<double>& S, const std::vector<double>& mu,
                                    const std::vector<double>& c, const std::vector<double>& gx,
                                    const std::vector<double>& gy, See&& see) {
    // Fields of st that are not set below keep SolidificationStats' defaults. This includes the
    // driving-force entries when no interface point is found.
    SolidificationStats st;
    const double Va = p.Va, eps = p.epsilon, c0 = p.c0, c1 = p.c1;
    double solid = 0.0, liquid = 0.0, drive_sum = 0.0, mu_sum = 0.0, c_sum = 0.0;
    double drive_min = std::numeric_limits<double>::infinity(), drive_max = -std::numeric_limits<double>::infinity();
    double c_min = std::numeric_limits<double>::infinity();
    std::uint64_t interface = 0, negative = 0;
    // One serial pass. The see callback observes each state value and the running sums, so that
    // tp::checked_statistics can spot non-finite values and overflowing sums.
    for (std::size_t q = 0; q < S.size(); ++q) {
        const double l = L[q], s = S[q];
        see(0, q, l);
        see(1, q, s);
        see(2, q, mu[q]);
        see(3, q, c[q]);
        // Each point's phase shares are s²/(l²+s²) and l²/(l²+s²). Example: l = 0.6 and s = 0.8
        // give 0.36 liquid and 0.64 solid. When both are near zero, the point counts as all
        // liquid.
        const double s2 = l * l + s * s;
        if (s2 < 1e-30) {
            liquid += 1.0;
        } else {
            solid += (s * s) / s2;
            liquid += (l * l) / s2;
        }
        // An interface point is one where the squared eta_solid gradient from the last anisotropy
        // evaluation exceeds 1e-6. These are the scratch gradients, so they reflect the fields as
        // of that evaluation.
        if (gx[q] * gx[q] + gy[q] * gy[q] > 1e-6) {
            const double m = mu[q];
            const double qq = ((m * -0.5) * m) / (eps * (Va * Va));
            // The qq terms cancel, leaving (m/Va)(c1 - c0). Example: m = 0.5, Va = 1, c0 = 0.3 and
            // c1 = 0.05 give -0.15 + 0.025 = -0.125.
            const double d = (qq - (m / Va) * c0) - (qq - (m / Va) * c1);
            ++interface;
            drive_sum += d;
            drive_min = std::fmin(drive_min, d);
            drive_max = std::fmax(drive_max, d);
            // The running sum is passed to see, not the point's value, so that the check can catch
            // the sum overflowing.
            see(4, q, drive_sum);
        }
        if (c[q] < 0.0) ++negative;
        c_min = std::fmin(c_min, c[q]);
        mu_sum += mu[q];
        c_sum += c[q];
        see(5, q, mu_sum);
        see(6, q, c_sum);
    }
    const double n = static_cast<double>(S.size());
    // The cell sizes come from the record's box lengths and counts. They are used for the nucleus
    // area.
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
    // The radius of a disk with the solid's area. Example: solid = 314.16 cells with dx = dy = 1
    // gives an area of 314.16 and a radius of 10.
    st.nucleus_eq_radius = std::sqrt((dy * (dx * solid)) / kPi);
    st.negative_concentration_count = negative;
    st.c_min_observed = c_min;
    return st;
}

}  // namespace

SolidificationStats SolidificationSolver::compute_statistics() const {
    // Without a configuration the result is a default-constructed SolidificationStats. With one,
    // the pass runs with a see that does nothing, so no value is checked.
    if (!configured()) return {};
    return statistics_pass(*params_, eta_liquid_->data, eta_solid_->data, mu_->data, concentration_->data,
                           scratch_->grad_x.data, scratch_->grad_y.data, [](std::size_t, std::size_t, double) {});
}

core::CoreResult<SolidificationStats> SolidificationSolver::checked_statistics(std::uint64_t step) const {
    if (!configured()) return std::unexpected(not_configured());
    // The same pass, with the check's see observing every scanned value. The concentration watch
    // lets the check compare the mean with the one recorded by update_concentration.
    return tp::checked_statistics<SolidificationStats>(step, checked_state(), concentration_watch_, [&](auto&& see) {
        return statistics_pass(*params_, eta_liquid_->data, eta_solid_->data, mu_->data, concentration_->data,
                               scratch_->grad_x.data, scratch_->grad_y.data, see);
    });
}

core::CoreResult<> SolidificationSolver::check_state(std::uint64_t step) const {
    if (!configured()) return std::unexpected(not_configured());
    return tp::check_state(step, checked_state(), concentration_watch_);
}

tp::CheckedState SolidificationSolver::checked_state() const {
    // The mu range lets the check flag a step beyond its stability limit, and num_steps is passed
    // alongside the state.
    return {kScanned, *eta_liquid_, *eta_solid_, *mu_, *concentration_, mu_range(*params_), params_->time.num_steps};
}


core::CoreResult<> SolidificationSolver::write_statistics(std::uint64_t step, const SolidificationStats& s) const {
    // Only the record is needed here, not the fields.
    if (!params_) return std::unexpected(not_configured());
    const SolidificationParams& p = *params_;
    auto e = [](double v) { return format_exponent(v, 8); };
    // The two 0.0 entries take the places of the integer interface and negative-concentration
    // counts. The numeric check then lines up with the header's columns while skipping the counts,
    // which are written as integers below.
    const double columns[] = {static_cast<double>(step) * p.time.dt, s.solid_fraction, s.liquid_fraction,
                              s.interface_avg_driving, s.interface_driving_min, s.interface_driving_max, 0.0,
                              s.avg_mu, s.avg_c, s.nucleus_eq_radius, 0.0, s.c_min_observed};
    // A row with a non-finite value is refused here, before anything is appended to the file.
    if (auto bad = core::check_statistics_row(step, kStatisticsHeader, 1, columns)) {
        return std::unexpected(std::move(*bad));
    }
    // The column order is: step, time, solid and liquid fractions, average, minimum and maximum
    // driving force, interface count, average mu and c, radius, negative count, and minimum c.
    std::string row = std::to_string(step) + "," + format_shortest(static_cast<double>(step) * p.time.dt) + "," +
                      e(s.solid_fraction) + "," + e(s.liquid_fraction) + "," + e(s.interface_avg_driving) + "," +
                      e(s.interface_driving_min) + "," + e(s.interface_driving_max) + "," +
                      std::to_string(s.interface_area_count) + "," + e(s.avg_mu) + "," + e(s.avg_c) + "," +
                      e(s.nucleus_eq_radius) + "," + std::to_string(s.negative_concentration_count) + "," +
                      e(s.c_min_observed);
    return tp::append_statistics_row(p.output.directory, p.output.prefix, kStatisticsHeader, row);
}

void SolidificationSolver::print_status() const {
    // Only the two printed fields are required, so status can print without a full configuration.
    if (!eta_solid_ || !mu_) return;
    const auto [smin, smax] = range_of(eta_solid_->data);
    const auto [mmin, mmax] = range_of(mu_->data);
    core::log_message(LogLevel::Info, kTarget, current_step_,
                      "Step " + tp::pad6(current_step_) + ": eta_solid=[" + format_fixed(smin, 4) + ", " +
                          format_fixed(smax, 4) + "], mu=[" + format_fixed(mmin, 4) + ", " + format_fixed(mmax, 4) +
                          "]");
}

// ---------------------------------------------------------------------------------------------------------
// Runs

namespace {

// The solver's operations for the run schedules.
struct RunOps {
    // The solver's anisotropy, concentration and step methods are const, so a const reference can
    // still drive the run.
    const SolidificationSolver& solver;
    // Bound to the solver's current_step_, so set_step is what print_status reports.
    std::uint64_t& current_step;
    BoundaryKind boundary;

    core::CoreResult<> prepare() const {
        // The anisotropy comes first, which fills the gradient and effective-coefficient buffers
        // before the concentration and the first step read them.
        if (auto r = solver.update_anisotropy(); !r) return r;
        return solver.update_concentration();
    }
    core::CoreResult<> step() const { return solver.step(boundary); }
    void set_step(std::uint64_t k) const { current_step = k; }
    core::CoreResult<> snapshot(std::uint64_t k) const { return solver.write_vtk_snapshot(k); }
    core::CoreResult<SolidificationStats> statistics(std::uint64_t k) const { return solver.checked_statistics(k); }
    core::CoreResult<> check(std::uint64_t k) const { return solver.check_state(k); }
    core::CoreResult<> write_statistics(std::uint64_t k, const SolidificationStats& s) const {
        return solver.write_statistics(k, s);
    }
    void status() const { solver.print_status(); }
    void log_statistics(std::uint64_t k, const SolidificationStats& s, bool first) const {
        core::log_message(LogLevel::Info, kTarget, k,
                          "Step " + tp::pad6(k) + ": solid_frac=" + format_exponent(s.solid_fraction, 4) +
                              (first ? ", liq_frac=" + format_exponent(s.liquid_fraction, 4) : std::string()) +
                              ", if_driving=" + format_exponent(s.interface_avg_driving, 4) +
                              ", avg_mu=" + format_exponent(s.avg_mu, 4) +
                              ", eq_R=" + format_exponent(s.nucleus_eq_radius, 4));
        // The warning line is written only when some cell's concentration is below zero.
        if (s.negative_concentration_count == 0) return;
        core::log_message(LogLevel::Warn, kTarget, k,
                          "Step " + tp::pad6(k) + ": \xE2\x9A\xA0 WARNING: " +
                              std::to_string(s.negative_concentration_count) +
                              " cells have negative concentration (c_min=" + format_exponent(s.c_min_observed, 4) +
                              "). Parabolic free energy model is outside validity range (|mu| > c_min*Va*eps).");
    }
    void finish(std::uint64_t n, const SolidificationStats&) const {
        core::log_message(LogLevel::Info, kTarget, n, "Simulation completed successfully!");
    }
};

}  // namespace

Result<> SolidificationSolver::run_mut(const ProgressReporter& reporter) {
    // The start time is taken before the configuration check, so the reported duration covers the
    // whole call.
    const auto start = std::chrono::steady_clock::now();
    if (!configured()) return std::unexpected(not_initialized());
    const SolidificationParams& p = *params_;
    // The run steps with the configured boundary, so every step takes the fused anisotropy path.
    RunOps ops{*this, current_step_, p.boundary};
    return tp::run_with_events(reporter, p, "grand_potential_solidification", kTarget,
                               "Grand Potential Solidification Solver", ops, start);
}

Result<> SolidificationSolver::run() const {
    if (!configured()) return std::unexpected(not_initialized());
    const SolidificationParams& p = *params_;
    // Solver-specific banner lines: the anisotropy settings and the nucleus after validation has
    // filled its derived values.
    const std::vector<std::string> own = {
        "Anisotropy: kind=" + std::string(to_text(p.anisotropy.kind)) +
            ", sigma_param=" + format_shortest(p.anisotropy.sigma_param) +
            ", mu_param=" + format_shortest(p.anisotropy.mu_param),
        "Nucleus: shape=" + std::string(to_text(p.initial.shape)) + ", center=(" + format_shortest(p.initial.center_x) +
            "," + format_shortest(p.initial.center_y) + "), radius=" + format_shortest(p.initial.radius) +
            ", interface_width=" + format_shortest(p.initial.interface_width)};
    RunOps ops{*this, current_step_, p.boundary};
    return tp::run_console(p, tp::banner(p, "Grand Potential Solidification Solver (2D)", "L", "S", own), ops);
}

// A new solver is unconfigured, and load_config must succeed before any run.
std::unique_ptr<AppPlugin> create_solidification_solver() { return std::make_unique<SolidificationSolver>(); }

}  // namespace tessalume::gp_solidification
