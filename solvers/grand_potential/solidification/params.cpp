#include "solvers/grand_potential/solidification/params.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <tuple>

#include "core/coefficient_rules.hpp"
#include "core/holding_value.hpp"
#include "core/log.hpp"
#include "core/number_text.hpp"
#include "core/step_limits.hpp"
#include "solvers/grand_potential/common/solidification_ripening/limits.hpp"
#include "solvers/grand_potential/common/solidification_ripening/params.hpp"

namespace tessalume::core {

ReadResult<gp_solidification::AnisotropyKind> TomlRead<gp_solidification::AnisotropyKind>::read(const toml::node& n) {
    using K = gp_solidification::AnisotropyKind;
    static const auto form = EnumForm<K>("AnisotropyKind").unit("None", K::None).unit("Cubic", K::Cubic);
    return form.read(n);
}

ReadResult<gp_solidification::NucleusShape> TomlRead<gp_solidification::NucleusShape>::read(const toml::node& n) {
    using S = gp_solidification::NucleusShape;
    static const auto form = EnumForm<S>("NucleusShape").unit("Square", S::Square).unit("Disk", S::Disk);
    return form.read(n);
}

}  // namespace tessalume::core

namespace tessalume::gp_solidification {

std::string_view to_text(AnisotropyKind k) { return k == AnisotropyKind::None ? "None" : "Cubic"; }
std::string_view to_text(NucleusShape s) { return s == NucleusShape::Disk ? "Disk" : "Square"; }

// ---------------------------------------------------------------------------------------------------------
// TOML records

const core::Record<AnisotropyParams>& AnisotropyParams::toml_record() {
    using A = AnisotropyParams;
    static const auto r = core::Record<A>("AnisotropyParams")
                              .defaulted("kind", &A::kind, AnisotropyKind::Cubic)
                              .defaulted("sigma_param", &A::sigma_param, 0.2)
                              .defaulted("mu_param", &A::mu_param, 0.2);
    return r;
}

const core::Record<NucleusParams>& NucleusParams::toml_record() {
    using N = NucleusParams;
    static const auto r = core::Record<N>("NucleusParams")
                              .defaulted("center_x", &N::center_x, kNaN)
                              .defaulted("center_y", &N::center_y, kNaN)
                              .defaulted("radius", &N::radius, kNaN)
                              .defaulted("shape", &N::shape, NucleusShape::Square)
                              .defaulted("interface_width", &N::interface_width, kNaN);
    return r;
}

const core::Record<SolidificationParams>& SolidificationParams::toml_record() {
    using P = SolidificationParams;
    static const auto r = [] {
        auto r = core::Record<P>("SolidificationParams")
                     .required("grid", &P::grid)
                     .required("time", &P::time)
                     .defaulted("output", &P::output, core::default_solidification_output())
                     .defaulted("anisotropy", &P::anisotropy, AnisotropyParams{})
                     .defaulted("initial", &P::initial, NucleusParams{})
                     .defaulted("boundary", &P::boundary, BoundaryKind::Periodic);
        gp_two_phase::config::add_model_fields(r).defaulted("c_initial", &P::c_initial, std::optional<double>());
        gp_two_phase::config::add_energy_fields(r);
        return r;
    }();
    return r;
}

// ---------------------------------------------------------------------------------------------------------
// Validation

namespace {

// The least profile length sqrt(kappa/(2 m)) of the interfaces, in spacings of the coarser axis. Below it
// the grid does not carry the profile: the interfaces lock to the grid points, and which cells the
// nucleus takes depends on dt. In the example, at the advised step and at 0.99 of the limit against a
// fifth of the advised step, a nucleus with interfaces 0.33 or 0.25 spacings wide holds its place alike
// at every step (mu within 0.4 %), while at 0.21 and 0.15 (m raised) 20 cells of eta differ by 79 % of
// its range and the solid fraction by 5 %.
constexpr double kResolvedProfile = 0.25;

// The anisotropy strength beyond which the solver warns of an unstable interface.
constexpr double kStrongAnisotropy = 0.3;

}  // namespace

std::optional<std::string> SolidificationParams::validate(gp_two_phase::config::Spelling spelling) {
    if (auto bad = check_anisotropy(spelling)) return bad;
    if (std::fabs(anisotropy.sigma_param) > kStrongAnisotropy || std::fabs(anisotropy.mu_param) > kStrongAnisotropy) {
        core::log_message(LogLevel::Warn, "solidification", std::nullopt,
                          "strong anisotropy (|\xCE\xB5|>0.3) may cause interface instability / missing angles");
    }
    return check_rest(spelling);
}

std::optional<std::string> SolidificationParams::check(gp_two_phase::config::Spelling spelling) {
    if (auto bad = check_anisotropy(spelling)) return bad;
    return check_rest(spelling);
}

std::optional<std::string> SolidificationParams::check_anisotropy(gp_two_phase::config::Spelling spelling) const {
    auto key = [spelling](std::string_view file, std::string_view inline_key) {
        return std::string(gp_two_phase::config::key_of(spelling, file, inline_key));
    };
    if (auto bad = gp_two_phase::config::check_basic(*this)) return bad;
    // Anisotropy strengths take either sign (the favoured directions turn by 45 degrees).
    if (!(std::fabs(anisotropy.sigma_param) <= 1.0)) {
        return key("anisotropy.sigma_param", "sigma_param") + " must be in [-1, 1], got " +
               core::format_outside(anisotropy.sigma_param, -1.0, 1.0);
    }
    if (!(std::fabs(anisotropy.mu_param) <= 1.0)) {
        return key("anisotropy.mu_param", "mu_param") + " must be in [-1, 1], got " +
               core::format_outside(anisotropy.mu_param, -1.0, 1.0);
    }
    return std::nullopt;
}

std::optional<std::string> SolidificationParams::check_rest(gp_two_phase::config::Spelling spelling) {
    using core::format_readable;
    auto key = [spelling](std::string_view file, std::string_view inline_key) {
        return std::string(gp_two_phase::config::key_of(spelling, file, inline_key));
    };
    const std::string radius_key = key("initial.radius", "nucleus_radius");
    const std::string width_key = key("initial.interface_width", "nucleus_interface_width");
    if (grid.Ly == 0.0 || std::isnan(grid.Ly)) grid.Ly = grid.Lx;
    if (std::isnan(initial.center_x)) initial.center_x = 0.5 * grid.Lx;
    if (std::isnan(initial.center_y)) initial.center_y = 0.5 * grid.Ly;
    const double dx = grid.Lx / static_cast<double>(grid.nx);
    if (std::isnan(initial.radius)) initial.radius = 1.5 * dx;
    if (std::isnan(initial.interface_width)) initial.interface_width = dx;

    using gp_two_phase::config::positive_rule;
    if (auto bad = positive_rule(radius_key + " must be positive", radius_key, initial.radius)) return bad;
    if (0.5 * dx > initial.radius) {
        return radius_key + " (" + format_readable(initial.radius) + ") must be >= dx/2 (" + format_readable(0.5 * dx) +
               ")";
    }
    if (auto bad = positive_rule(width_key + " must be positive", width_key, initial.interface_width)) {
        return bad;
    }
    // The centre lies in the domain, its far edge included.
    const std::string center_x_key = key("initial.center_x", "nucleus_center_x");
    const std::string center_y_key = key("initial.center_y", "nucleus_center_y");
    for (const auto& [k, v, length] : {std::tuple{center_x_key, initial.center_x, grid.Lx},
                                       std::tuple{center_y_key, initial.center_y, grid.Ly}}) {
        if (!(v >= 0.0 && v <= length)) {
            return k + " must lie in the domain [0, " + format_readable(length) + "], got " +
                   core::format_outside(v, 0.0, length);
        }
    }
    if (boundary == BoundaryKind::Periodic) {
        const double s = 2.0 * initial.radius + initial.interface_width;
        const double h = 0.5 * std::fmin(grid.Lx, grid.Ly);
        if (s >= h) {
            return "nucleus too large for periodic domain: 2\xC2\xB7radius+interface_width (" + format_readable(s) +
                   ") must be < min(Lx,Ly)/2 (" + format_readable(h) + ")";
        }
    }
    if (output.stats_interval == 0) output.stats_interval = output.interval >= 1 ? output.interval : 1;
    if (c_initial && !(0.0 <= *c_initial && *c_initial <= 1.0)) {
        return "c_initial must be in [0, 1], got " + core::format_outside(*c_initial, 0.0, 1.0);
    }
    if (auto bad = gp_two_phase::config::check_ideal_solution(*this, "liquid", "solid")) return bad;
    if (energy_model == EnergyModel::IdealSolution && c_initial && (*c_initial <= 0.0 || *c_initial >= 1.0)) {
        return "c_initial must be in (0,1) for IdealSolution, got " +
               core::format_outside(*c_initial, 0.0, 1.0);
    }
    // Values the initial state and the step compute with: mu_eq sets mu inside the nucleus under
    // either model, mu_initial the liquid's when c_initial is absent.
    if (auto bad = gp_two_phase::config::check_model_domains(*this)) return bad;
    const double spacing = core::coarser_spacing({{grid.nx, dx}, {grid.ny, grid.Ly / static_cast<double>(grid.ny)}});
    if (auto bad = core::profile_rule({"kappa", kappa, "m", m, "phase", "interfaces", kResolvedProfile}, spacing)) {
        return bad;
    }
    if (!c_initial) {
        if (auto bad = gp_two_phase::config::check_start_potential(*this, "mu_initial", mu_initial, "liquid")) return bad;
    }
    return std::nullopt;
}

double crystal_reach(const SolidificationParams& p) {
    if (p.boundary == BoundaryKind::Periodic) return 0.5 * std::hypot(p.grid.Lx, p.grid.Ly);
    // A centre left to its default lies in the middle.
    const double cx = std::isnan(p.initial.center_x) ? 0.5 * p.grid.Lx : p.initial.center_x;
    const double cy = std::isnan(p.initial.center_y) ? 0.5 * p.grid.Ly : p.initial.center_y;
    const double x = std::fmax(cx, p.grid.Lx - cx), y = std::fmax(cy, p.grid.Ly - cy);
    return std::hypot(x, y);
}

std::vector<core::StepLimit> time_step_limits(const SolidificationParams& p) {
    const double factor =
        p.anisotropy.kind == AnisotropyKind::Cubic
            ? gp_two_phase::anisotropy_gradient_factor(p.anisotropy.sigma_param, p.anisotropy.mu_param)
            : 1.0;
    std::vector<core::StepLimit> limits = gp_two_phase::step_limits(p, factor, {initial_mu(p)}, p.initial.radius);
    // The crystal's front moves over the whole run: the run's time sets how far its lag carries it. A
    // strong anisotropy of the interface energy (beyond kStrongAnisotropy) grows arms whose tips the
    // diffusion of the solute does not slow as it slows a compact crystal, so beyond it the limits count
    // the kinetic travel: with sigma_param = 1, over t = 100 at dt 0.0149 (the advice is 0.014), every
    // array's mean lies within 1.1 % of its range off a fifth of the step and the solid fraction within
    // 0.62 %; at 0.3 the compact crystal's travel holds them within 0.19 % and 0.43 % at dt 0.0712.
    // A growing crystal's front goes no farther than the farthest point of the box from the nucleus's
    // centre, where the last of the parent is used up; a compact one no farther than a front that carries
    // its solute along (gp_two_phase::trapped_front_travel). One that such a front takes that far fills
    // the box within the run (gp_two_phase::kFilledFrontShift).
    const double run_time = p.time.dt * static_cast<double>(p.time.num_steps);
    const bool arms = p.anisotropy.kind == AnisotropyKind::Cubic && std::fabs(p.anisotropy.sigma_param) > kStrongAnisotropy;
    const double mu = initial_mu(p), radius = p.initial.radius;
    const double box = crystal_reach(p);
    const double trapped =
        arms ? std::numeric_limits<double>::infinity() : gp_two_phase::trapped_front_travel(p, {mu}, radius, run_time);
    const double reach = std::fmin(box, trapped);
    const bool fills = std::isfinite(trapped) && trapped >= box;
    // An interface fast enough to outrun its solute traps it only where a front that carries the solute
    // along still grows; where such a front stalls, the crystal rejects the solute however fast its
    // interface, and the solute's diffusion bounds its travel. That holds a front the grid carries in a
    // spacing; a wider profile spreads the crystal beyond it as it relaxes (with the Parabolic model,
    // epsilon 10, mu_initial -0.4 and m a tenth, a profile 1.46 spacings wide, the crystal's radius
    // reaches 8.1 by t = 100 where the solute's diffusion lets a planar front travel 2.0; with m a
    // thousandth 29), and keeps the box as its bound.
    const bool stalls = !arms && std::sqrt(p.kappa / (2.0 * p.m)) <= core::coarser_spacing(p.grid) &&
                        gp_two_phase::front_grows(p, {mu}, radius) &&
                        gp_two_phase::carried_front_stalls(p, {mu}, radius);
    const auto rejected = [&](double travel) {
        return stalls && std::isinf(travel) ? gp_two_phase::solute_bound_travel(p, {mu}, run_time) : travel;
    };
    const double diffusion_travel = arms ? std::numeric_limits<double>::infinity()
                                         : rejected(gp_two_phase::front_diffusion_travel(p, {mu}, radius, run_time));
    const double shift = fills ? gp_two_phase::kFilledFrontShift : gp_two_phase::kCrystalFrontShift;
    // The lag is that of the profile's relaxation along the path between the phases, where the double
    // well curves by 2 m in each order parameter and the grand potentials add 2 gap; a coupling gamma
    // beyond 1.5 curves it more only across that path and in the tail of the order parameter that enters
    // a phase, which the stability limits hold: over t = 100 with gamma ten times the example's the answer
    // holds up to the limit where a larger step overshoots the bulk states (dt 0.017, the solid fraction
    // 0.28 % off a fifth of the step), and with m a tenth as well (a profile 1.46 spacings wide, a crystal
    // that grows to radius 41.5) within 0.24 % at 0.99 of its limit, where the bulk curvature would have
    // held the step 1.9 times lower.
    const double curvature = std::fmin(gp_two_phase::bulk_curvature(p, {mu}, radius),
                                       2.0 * p.m + 2.0 * gp_two_phase::grand_potential_gap(p, {mu}, radius));
    // A growing crystal is judged against its own size (gp_two_phase::kCrystalRadiusShare); one that
    // fills its box by the pockets of liquid it leaves and a nucleus that dissolves by the instant it
    // vanishes, both held to the profile's width.
    const bool sized = !fills && gp_two_phase::front_grows(p, {mu}, radius);
    limits.push_back(gp_two_phase::front_lag_limit(
        shift, p.mobility * curvature, gp_two_phase::interface_speed(p, {mu}, radius), diffusion_travel, run_time,
        gp_two_phase::front_extent(p, {mu}, radius, reach), gp_two_phase::carried_width(p), sized ? radius : 0.0));
    const double trapping_travel = arms ? std::numeric_limits<double>::infinity()
                                        : rejected(gp_two_phase::front_trapping_travel(p, {mu}, radius, run_time));
    limits.push_back(gp_two_phase::driven_lag_limit(p, {mu}, radius, run_time, trapping_travel, reach));
    // Where the liquid does not hold a trace of the crystal, the front is pulled by its leading edge, whose
    // growth the step slows, and nothing but the box bounds its travel.
    if (auto pulled = gp_two_phase::pulled_lag_limit(p, {mu}, radius, run_time, box)) {
        limits.push_back(*pulled);
    }
    return limits;
}

gp_two_phase::StartValue start_value(const SolidificationParams& p) {
    gp_two_phase::StartValue v;
    if (p.c_initial) {
        v.key = "c_initial", v.value = *p.c_initial, v.reference = "c0", v.reference_value = p.c0;
    } else {
        v.key = "mu_initial", v.value = p.mu_initial, v.reference = "mu_eq", v.reference_value = p.mu_eq;
    }
    return v;
}

namespace {

// Whether the dt of `q`, a candidate record, loads: the record is valid and its dt within every sharp
// limit of its model and of its start.
bool loads(SolidificationParams q, const StartLimitOf& start_of) {
    if (q.check()) return false;
    std::vector<core::StepLimit> limits = time_step_limits(q);
    limits.push_back(start_of(q).step);
    return core::within_sharp_limits(q.time.dt, limits);
}

// Doublings of kT a search tries: 2^64 times the record's, beyond which no kT is named.
constexpr int kHoldingDoublings = 64;

// The value of the start's key nearest to the record's, between it and its reference, with which the
// record's dt loads (core::nearest_holding: c_initial on a logarithmic scale, the same offset of mu
// under IdealSolution).
std::optional<double> holding_start_value(const SolidificationParams& p, const StartLimitOf& start_of) {
    const gp_two_phase::StartValue v = start_value(p);
    return core::nearest_holding(v.value, v.reference_value, [&](double x) {
        SolidificationParams q = p;
        (p.c_initial ? *q.c_initial : q.mu_initial) = x;
        return loads(q, start_of);
    });
}

// The least kT above the record's with which its dt loads, where the start's potential is mu_initial
// under IdealSolution (the jump of mu counts in units of kT; c_initial fixes the jump's ratio to kT).
std::optional<double> holding_kT(const SolidificationParams& p, const StartLimitOf& start_of) {
    if (p.c_initial || p.energy_model != EnergyModel::IdealSolution) return std::nullopt;
    auto with = [&](double kT) {
        SolidificationParams q = p;
        q.kT = kT;
        return q;
    };
    double refused = p.kT, held = std::numeric_limits<double>::infinity();
    for (int k = 0; k < kHoldingDoublings && std::isfinite(2.0 * refused); ++k) {
        if (loads(with(2.0 * refused), start_of)) {
            held = 2.0 * refused;
            break;
        }
        refused *= 2.0;
    }
    if (!std::isfinite(held)) return std::nullopt;
    return core::nearest_holding(refused, held, [&](double kT) { return loads(with(kT), start_of); });
}

// Under IdealSolution a phase of small equilibrium concentration holds mu with a susceptibility of that
// size, and the start's exchange of mu across the nucleus is as fast as it is small: far below the
// model's other limits, the dilute phase's concentration, not the time step, is what a user changes.
// The refusal then names that key and the least value of it, between its own and the other phase's
// (on a logarithmic scale), with which dt loads, or the model's advised dt where that is smaller; nothing
// where the start's limit does not bind this far below, or no value of the key holds.
std::optional<core::CoreError> dilute_phase_refusal(const SolidificationParams& p,
                                                    const std::vector<core::StepLimit>& limits,
                                                    const gp_two_phase::StartLimit& start,
                                                    const StartLimitOf& start_of) {
    using core::format_readable;
    double others = std::numeric_limits<double>::infinity();
    for (const core::StepLimit& l : limits) others = std::fmin(others, l.limit);
    const double limit = start.step.limit;
    if (p.energy_model != EnergyModel::IdealSolution || !std::isfinite(others) || p.time.dt < limit ||
        !(limit < gp_two_phase::kStartFarBelow * others)) {
        return std::nullopt;
    }
    const bool solid = p.c1 <= p.c0;
    const std::string key = solid ? "c1" : "c0";
    const double value = solid ? p.c1 : p.c0, other = solid ? p.c0 : p.c1;
    const double dt = std::fmin(p.time.dt, std::stod(core::format_readable_down(core::advised_time_step(others))));
    auto with = [&](double c) {
        SolidificationParams q = p;
        (solid ? q.c1 : q.c0) = c;
        q.time.dt = dt;
        return q;
    };
    const auto holding = core::nearest_holding(value, other, [&](double c) { return loads(with(c), start_of); });
    if (!holding) return std::nullopt;
    const double shown = *holding;
    return core::CoreError::configuration(
        key + " = " + format_readable(value) + " makes the " + (solid ? "solid" : "liquid") +
        "'s susceptibility too small for the start: it holds only dt below " + format_readable(limit) +
        ", a hundredth of the model's other limits (" + format_readable(others) + ") or less; dt = " +
        format_readable(dt) + " holds at " + key + " = " + format_readable(shown) + " or more");
}

}  // namespace

std::optional<core::CoreError> check_time_step(const SolidificationParams& p, const gp_two_phase::StartLimit& start,
                                               const StartLimitOf& start_of) {
    const std::vector<core::StepLimit> limits = time_step_limits(p);
    gp_two_phase::StartValue value = start_value(p);
    const bool none = !(start.step.limit > 0.0);
    if (none || gp_two_phase::start_far_below(p.time.dt, limits, start)) {
        if (p.energy_model == EnergyModel::IdealSolution) value.kT = p.kT;
        value.holding = holding_start_value(p, start_of);
        value.holding_kT = holding_kT(p, start_of);
    }
    if (none) {
        // Concentrations that over- or underflow (a kT far below the potentials) leave no step at all.
        return core::CoreError::configuration("No time step holds the " + start.step.term + " (kT = " +
                                              core::format_readable(p.kT) + "); " +
                                              gp_two_phase::holding_advice(value, p.time.dt));
    }
    if (!gp_two_phase::start_far_below(p.time.dt, limits, start)) {
        if (auto refused = dilute_phase_refusal(p, limits, start, start_of)) return refused;
    }
    return gp_two_phase::check_time_step_with_start(p.time.dt, limits, start, value, "solidification");
}

double initial_mu(const SolidificationParams& p) {
    if (p.c_initial && p.energy_model == EnergyModel::IdealSolution) {
        return (p.mu_eq - p.kT * std::log(p.c0)) + p.kT * std::log(*p.c_initial);
    }
    if (p.c_initial) return (*p.c_initial - p.c0) * (p.Va * p.epsilon);
    return p.mu_initial;
}

// ---------------------------------------------------------------------------------------------------------
// Reading

using gp_two_phase::config::number_at;
using gp_two_phase::config::number_or;

std::expected<SolidificationParams, std::string> read_inline_params(const ConfigValue& config) {
    auto read = gp_two_phase::config::read_inline_common<SolidificationParams>(config);
    if (!read) return read;
    SolidificationParams& p = *read;
    const ConfigValue* r = &config;
    p.c_initial = number_at(r, "c_initial");
    p.anisotropy.sigma_param = number_or(r, "sigma_param", 0.2);
    p.anisotropy.mu_param = number_or(r, "mu_param", 0.2);
    p.anisotropy.kind = core::config::choice_at(r, "anisotropy_kind", {"None", "Cubic"}, 1) == 0 ? AnisotropyKind::None
                                                                                                  : AnisotropyKind::Cubic;
    // Unset, these follow from the grid (check_rest).
    p.initial.center_x = number_or(r, "nucleus_center_x", kNaN, "Lx / 2");
    p.initial.center_y = number_or(r, "nucleus_center_y", kNaN, "Ly / 2");
    p.initial.radius = number_or(r, "nucleus_radius", kNaN, "1.5 dx");
    p.initial.interface_width = number_or(r, "nucleus_interface_width", kNaN, "dx");
    p.initial.shape = core::config::choice_at(r, "nucleus_shape", {"Square", "Disk"}, 0) == 1 ? NucleusShape::Disk
                                                                                               : NucleusShape::Square;
    return read;
}

std::expected<SolidificationParams, std::string> read_solidification_params(const ConfigValue& config) {
    return gp_two_phase::config::read_validated<SolidificationParams>(config, read_inline_params);
}

}  // namespace tessalume::gp_solidification
