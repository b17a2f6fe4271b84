#include "solvers/grand_potential/ripening/params.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include "core/coefficient_rules.hpp"
#include "core/log.hpp"
#include "core/number_text.hpp"
#include "core/stability.hpp"
#include "core/step_limits.hpp"
#include "solvers/grand_potential/common/solidification_ripening/limits.hpp"
#include "solvers/grand_potential/common/solidification_ripening/params.hpp"

namespace tessalume::core {

ReadResult<gp_ripening::ParticleMode> TomlRead<gp_ripening::ParticleMode>::read(const toml::node& n) {
    using M = gp_ripening::ParticleMode;
    static const auto form = EnumForm<M>("ParticleMode").unit("Grid", M::Grid).unit("Random", M::Random);
    return form.read(n);
}

}  // namespace tessalume::core

namespace tessalume::gp_ripening {

// The share of the grid spacing below which the profile length sqrt(kappa / (2 m)) is refused, and the
// one the refusal advises, where the model's answer holds.
constexpr double kResolvedWidth = 0.25;
constexpr double kModelLength = 1.0;

// The least equilibrium concentration of a phase under IdealSolution.
constexpr double kLeastIdealConcentration = 1e-6;

// The share of the coarser spacing below which the order parameters' overlap across an interface,
// sqrt(kappa / (m (2 gamma - 1))), leaves the statistics' interface band to the grid (band_warning). On
// the example's particles, each band column read against the range a step five times smaller takes over
// ten steps each side of the row: with gamma 1000 times the example's (0.026 spacings) interface_avg_driving
// lies 16 % off at the advised step, 8.4 % at a fifth of it and 12 % at a twenty-fifth (every array within
// 0.04 %), and 0.3 % and 0.2 % on grids two and four times finer (0.052 and 0.10 spacings); with 300 and
// 170 times (0.047, 0.063) 3.0 % and 1.1 % at a fifth and a quarter of the advice; with 100 times (0.082)
// interface_area_count 1.7 % at the advice, 0.7 % at half and interface_avg_driving 1.0 % at a quarter;
// with 60 times and less (0.106 spacings and more) every band column holds within 0.6 % at the advice.
constexpr double kBandOverlap = 0.1;

std::string_view to_text(ParticleMode m) { return m == ParticleMode::Grid ? "Grid" : "Random"; }

// ---------------------------------------------------------------------------------------------------------
// TOML records

const core::Record<ParticlesParams>& ParticlesParams::toml_record() {
    using P = ParticlesParams;
    static const auto r = core::Record<P>("ParticlesParams")
                              .defaulted("mode", &P::mode, ParticleMode::Random)
                              .defaulted("n_particles", &P::n_particles, std::uint64_t{40})
                              .defaulted("r_min", &P::r_min, 1.5)
                              .defaulted("r_max", &P::r_max, 3.0)
                              .defaulted("interface_width", &P::interface_width, 0.0)
                              .defaulted("min_gap", &P::min_gap, 0.0)
                              .defaulted("seed", &P::seed, std::uint64_t{0});
    return r;
}

const core::Record<RipeningParams>& RipeningParams::toml_record() {
    using P = RipeningParams;
    static const auto r = [] {
        auto r = core::Record<P>("RipeningParams")
                     .required("grid", &P::grid)
                     .required("time", &P::time)
                     .defaulted("output", &P::output, core::default_solidification_output())
                     .defaulted("particles", &P::particles, ParticlesParams{})
                     .defaulted("boundary", &P::boundary, BoundaryKind::Periodic);
        gp_two_phase::config::add_model_fields(r);
        gp_two_phase::config::add_energy_fields(r);
        return r;
    }();
    return r;
}

// ---------------------------------------------------------------------------------------------------------
// Validation

namespace {

// A number in these texts with four decimals; one too large for that to stay readable (beyond a million)
// in the short form with an exponent.
std::string four_decimals(double v) {
    return std::fabs(v) < 1e6 ? tessalume::core::format_fixed(v, 4) : tessalume::core::format_readable(v);
}


void warn(const std::string& line) { core::log_message(LogLevel::Warn, "ripening", std::nullopt, line); }

double overlap_length(double kappa, double m, double gamma) { return std::sqrt(kappa / (m * (2.0 * gamma - 1.0))); }

// Across an interface the two order parameters overlap over sqrt(kappa / (m (2 gamma - 1))), the double
// well's curvature m (2 gamma - 1) in the order parameter that enters the other's phase against the
// gradient term, and the precipitate's share h = eta_p^2 / (eta_m^2 + eta_p^2) passes from 0.05 to 0.95
// within that overlap. The statistics' interface band (those cells) then holds only the few cells the
// overlap happens to cross, and a shift of the fronts far below a cell moves cells in and out of it: the
// band's columns follow where the fronts stand against the grid, not the model, and no step brings them
// to a smaller step's (kBandOverlap). Nothing where the overlap is long enough (the example's is one
// spacing).
std::optional<std::string> band_warning(const RipeningParams& p) {
    const double spacing = core::coarser_spacing(p.grid);
    const double least = kBandOverlap * spacing;
    const double overlap = overlap_length(p.kappa, p.m, p.gamma);
    if (!(overlap < least)) return std::nullopt;
    const std::string finer = core::holding_bound(overlap / kBandOverlap, core::Holds::Below,
                                                  [&](double h) { return !(overlap < kBandOverlap * h); });
    const std::string gamma_text =
        core::holding_bound(0.5 * (p.kappa / (p.m * (least * least)) + 1.0), core::Holds::Below,
                            [&](double g) { return !(overlap_length(p.kappa, p.m, g) < least); });
    return "gamma = " + core::format_readable(p.gamma) + " with kappa = " + core::format_readable(p.kappa) +
           " and m = " + core::format_readable(p.m) +
           ": the order parameters overlap across an interface over sqrt(kappa/(m*(2*gamma - 1))) = " +
           core::format_readable(overlap) + ", under " + core::format_readable(kBandOverlap) +
           " of the grid spacing " + core::format_readable(spacing) +
           ", so the statistics' interface band (precipitate share between 0.05 and 0.95) holds only the few cells "
           "the overlap crosses: interface_area_count and interface_avg_driving follow where the fronts stand "
           "against the grid, not the step, and may lie far off a smaller step's or a finer grid's; gamma <= " +
           gamma_text + " or a grid spacing of at most " + finer + " keeps the band";
}

// A particle length of zero takes `fallback`; the line that says so names the key. `unset` is the value
// that stands for an absent key, which takes the fallback silently. A negative length or NaN is no
// length: refused, naming the key and what it takes.
std::optional<std::string> fill_length(double& value, std::string_view key, double fallback, double unset,
                                       std::string_view fallback_text) {
    if (value > 0.0) return std::nullopt;
    if (!(value == 0.0)) {
        return std::string(key) + " must be positive (0 takes the default " + std::string(fallback_text) + "), got " +
               core::format_readable(value);
    }
    const bool written = !(value == unset);
    value = fallback;
    if (written) warn(std::string(key) + " = 0 is not positive; using " + std::string(fallback_text));
    return std::nullopt;
}

}  // namespace

std::optional<std::string> RipeningParams::validate(gp_two_phase::config::Spelling spelling) {
    using core::format_fixed;
    using core::format_readable;
    constexpr double pi = 3.141592653589793;
    auto key = [spelling](std::string_view file, std::string_view inline_key) {
        return std::string(gp_two_phase::config::key_of(spelling, file, inline_key));
    };
    const std::string r_min_key = key("particles.r_min", "particles_r_min");
    const std::string r_max_key = key("particles.r_max", "particles_r_max");
    const std::string width_key = key("particles.interface_width", "particles_interface_width");
    if (auto bad = gp_two_phase::config::check_basic(*this)) return bad;

    const double dx = grid.Lx / static_cast<double>(grid.nx);
    ParticlesParams& pp = particles;
    if (grid.Ly == 0.0 || std::isnan(grid.Ly)) grid.Ly = grid.Lx;
    // A count of zero places the default's 40 particles; the line says so, naming the key.
    const std::string n_key = key("particles.n_particles", "particles_n");
    if (pp.n_particles == 0) {
        pp.n_particles = 40;
        warn(n_key + " = 0 places no particle; using 40");
    }
    // Each particle is placed (and its room searched for) at load: at most one per point of the grid.
    if (auto bad = core::refuse_count_beyond_grid(n_key, pp.n_particles,
                                                  "particles", grid.nx, grid.ny, 1)) {
        return bad;
    }
    // Radii and the interface width keep their fallbacks for 0 (an absent interface width is 0 and means
    // 2 dx), a written 0 named in a warning; a negative value or NaN is refused.
    if (auto bad = fill_length(pp.r_max, r_max_key, 3.0, 3.0, "3")) return bad;
    if (auto bad = fill_length(pp.r_min, r_min_key, 1.5, 1.5, "1.5")) return bad;
    if (auto bad = fill_length(pp.interface_width, width_key, dx + dx, 0.0, "2*dx = " + format_readable(dx + dx))) {
        return bad;
    }

    if (auto bad = core::domain_rules({{r_max_key, pp.r_max, core::Domain::Positive},
                                       {r_min_key, pp.r_min, core::Domain::Positive}})) {
        return bad;
    }
    if (pp.r_min > pp.r_max) {
        return r_max_key + " (" + format_readable(pp.r_max) + ") must be >= " + r_min_key + " (" +
               format_readable(pp.r_min) + ")";
    }
    if (pp.r_min < 0.5 * dx) {
        return r_min_key + " (" + format_readable(pp.r_min) + ") must be >= dx/2 (" + format_readable(0.5 * dx) + ")";
    }
    if (auto bad = gp_two_phase::config::positive_rule(width_key + " must be positive", width_key,
                                                       pp.interface_width)) {
        return bad;
    }
    // A gap is a distance: zero lets particles touch, and no value lets them overlap.
    const std::string gap_key = key("particles.min_gap", "particles_min_gap");
    if (auto bad = core::domain_rule({gap_key, pp.min_gap, core::Domain::NonNegative})) return bad;
    if (boundary == BoundaryKind::Periodic) {
        const double w = pp.r_max + pp.r_max + pp.interface_width;
        const double half = 0.5 * std::fmin(grid.Lx, grid.Ly);
        if (w >= half) {
            return "particle too large for periodic domain: 2\xC2\xB7r_max+interface_width (" + format_readable(w) +
                   ") must be < min(Lx,Ly)/2 (" + format_readable(half) + ")";
        }
    }
    const double area = ((static_cast<double>(pp.n_particles) * pi) * pp.r_max) * pp.r_max;
    const double limit = (grid.Lx * grid.Ly) * 0.9;
    if (area >= limit) {
        return "particles may not fit: N\xC2\xB7\xCF\x80\xC2\xB7r_max\xC2\xB2 (" + four_decimals(area) +
               ") must be < 0.9\xC2\xB7Lx\xC2\xB7Ly (" + four_decimals(limit) + "); reduce n_particles or r_max";
    }
    if (output.stats_interval == 0) output.stats_interval = output.interval >= 1 ? output.interval : 1;
    if (auto bad = gp_two_phase::config::check_ideal_solution(*this, "matrix", "precipitate")) return bad;
    // Values the initial state and the step compute with.
    if (auto bad = gp_two_phase::config::check_model_domains(*this)) return bad;
    if (auto bad = gp_two_phase::config::check_start_potential(*this, "mu_initial", mu_initial, "matrix")) return bad;
    const double d = std::fabs(mu_initial - mu_eq);
    if (d > 0.5) {
        warn("|mu_initial - mu_eq| = " + four_decimals(d) +
             " is large; ripening assumes near-equilibrium (mu_initial \xE2\x89\x88 mu_eq). Large driving force may "
             "trigger bulk phase change or IdealSolution blow-up.");
    }
    if (energy_model == EnergyModel::Parabolic) {
        const double q = (D0 * time.dt) / (dx * dx);
        if (q > 0.25) {
            warn("D0\xC2\xB7" "dt/dx\xC2\xB2 = " + four_decimals(q) +
                 " > 0.25 (Parabolic diffusion CFL); may be unstable. Consider reducing dt.");
        }
        const double p = ((mobility * kappa) * time.dt) / (dx * dx);
        if (p > 0.5) {
            warn("mobility\xC2\xB7kappa\xC2\xB7" "dt/dx\xC2\xB2 = " + four_decimals(p) +
                 " > 0.5 (Allen-Cahn CFL); may be unstable. Consider reducing dt.");
        }
    }
    // The profile length sqrt(kappa / (2 m)) of the double well's interface. Below a quarter of the
    // coarser spacing the grid no longer resolves it: the interfaces lock to the grid, and whether a
    // particle grows or dissolves depends on dt (at 0.245 of the spacing a particle's fate differs between
    // a fifth and half of the advised step; at 0.265 and up the answers agree). The model's own answer
    // needs more: a particle's Gibbs-Thomson potential is 23-31 % off at 0.46 spacings, 0.5-1.5 % at 0.7
    // and within 0.2 % at 1, which the advice names.
    if (auto bad = core::profile_rule({"kappa", kappa, "m", m, "phase", "interfaces", kResolvedWidth,
                                       /*well_settable=*/true, /*well_factor=*/2.0, /*least_well=*/0.0, kModelLength},
                                      core::coarser_spacing(grid))) {
        return bad;
    }
    if (auto line = band_warning(*this)) warn(*line);
    // Under IdealSolution a phase's susceptibility is its concentration over kT: at equilibrium
    // concentrations this small the phase change moves mu by the phases' difference over it, and the
    // explicit step of mu overflows at any time step (c0 = 1e-8 or c1 = 1e-6 fail at dt 0.1 and 0.01).
    if (energy_model == EnergyModel::IdealSolution) {
        for (const auto& [name, value] : {std::pair{"c0 (c_eq_matrix)", c0}, std::pair{"c1 (c_eq_precipitate)", c1}}) {
            if (value <= kLeastIdealConcentration) {
                return std::string(name) + " must be above " + format_readable(kLeastIdealConcentration) +
                       " for IdealSolution, got " + format_readable(value) +
                       ": at or below it the phase's susceptibility c/kT is too small for the step of mu to hold "
                       "at any time step";
            }
        }
    }
    // Under IdealSolution the load checks dt once it has built the start, whose first steps can hold
    // less than these limits.
    if (energy_model == EnergyModel::IdealSolution) return std::nullopt;
    if (auto refused = core::check_time_step(time.dt, time_step_limits(*this), "ripening")) return refused->payload();
    return std::nullopt;
}

namespace {

// Whether the matrix at the start has the higher free energy than precipitate of its own concentration:
// only then can a front turn it without rejecting solute, and outrun the solute's diffusion. The two
// phases' free energies meet at the logarithmic mean (c0 - c1) / ln(c0 / c1) of their equilibrium
// concentrations under IdealSolution, and at their mean under Parabolic, whose phases share their
// curvature; the precipitate's is the lower on its own side of that concentration.
bool matrix_turns_without_rejecting(const RipeningParams& p) {
    if (p.c0 == p.c1) return false;
    const double start = gp_two_phase::FreeEnergy(gp_two_phase::constants_of(p)).conc_a(p.mu_initial);
    const double meet = p.energy_model == EnergyModel::IdealSolution ? (p.c0 - p.c1) / std::log(p.c0 / p.c1)
                                                                     : 0.5 * (p.c0 + p.c1);
    return (start - meet) * (p.c1 - meet) > 0.0;
}

// The travel over which the fronts of growing particles carry the step's lag: the largest particle
// grows where the start's gap of the grand potentials outweighs its Gibbs-Thomson sigma / r_max, at the
// speed that their difference drives, taking up the solute that the matrix's supersaturation holds.
// The diffusion of the solute it rejects then limits its travel (gp_two_phase::rejecting_front_travel),
// unless the matrix takes up all of it (the precipitate fills the box) or the front outruns it. A front
// outruns its solute only where the matrix turns without rejecting any (matrix_turns_without_rejecting):
// near equilibrium a front that outpaces the diffusion of its solute piles the solute up in its own
// profile, which takes away its drive, so it moves as the diffusion lets it, however fast the interface
// alone would go: with mobility 100 times the example's, or D0 a hundredth, the run at the model's other
// limits' advice (0.0019, 0.18) keeps every array within 0.01 % of a fifth of the step, the fractions and
// mu within 1 % and each particle's vanishing within a step of its instant there, where a front taken to
// cross the box would ask for 6.1e-5 and 0.0061. Elsewhere the particles only exchange solute, the small ones
// dissolving into the large, or all dissolve: the lag then shifts the instant a particle vanishes over
// a particle's radius, which does not grow with the run (in the example, within 1.5 % of a fifth of the
// step). 0 without growth.
double growth_travel(const RipeningParams& p, double run_time) {
    const double sigma = (std::sqrt(2.0) / 3.0) * std::sqrt(p.kappa * p.m);
    const double gap = gp_two_phase::grand_potential_gap(p, {p.mu_initial}, std::numeric_limits<double>::infinity());
    const double drive = gap - sigma / p.particles.r_max;
    if (!(drive > 0.0) || !(gp_two_phase::parent_supersaturation(p, {p.mu_initial}) > 0.0)) return 0.0;
    // The speed at which the front could outrun its solute: none where it must reject it.
    const double outrunning = matrix_turns_without_rejecting(p) ? p.mobility * p.kappa * drive / sigma : 0.0;
    return gp_two_phase::rejecting_front_travel(p, {p.mu_initial}, outrunning, run_time);
}

}  // namespace

std::vector<core::StepLimit> time_step_limits(const RipeningParams& p) {
    std::vector<core::StepLimit> limits = gp_two_phase::step_limits(p, 1.0, {p.mu_initial}, p.particles.r_min);
    const double run_time = p.time.dt * static_cast<double>(p.time.num_steps);
    if (const double travel = growth_travel(p, run_time); travel > 0.0) {
        limits.push_back(gp_two_phase::front_lag_limit(gp_two_phase::kFrontShift, p, {p.mu_initial}, p.particles.r_max,
                                                       run_time, travel));
    }
    return limits;
}

// ---------------------------------------------------------------------------------------------------------
// Reading

using gp_two_phase::config::number_at;
using gp_two_phase::config::number_or;
using gp_two_phase::config::count_or;

std::expected<RipeningParams, std::string> read_inline_params(const ConfigValue& config) {
    auto read = gp_two_phase::config::read_inline_common<RipeningParams>(config);
    if (!read) return read;
    RipeningParams& p = *read;
    const ConfigValue* r = &config;
    p.particles.mode = core::config::choice_at(r, "particles_mode", {"Grid", "Random"}, 1) == 0 ? ParticleMode::Grid
                                                                                                : ParticleMode::Random;
    p.particles.n_particles = count_or(r, "particles_n", 40);
    p.particles.r_min = number_or(r, "particles_r_min", 1.5);
    p.particles.r_max = number_or(r, "particles_r_max", 3.0);
    p.particles.interface_width = number_or(r, "particles_interface_width", 0.0);
    p.particles.min_gap = number_or(r, "particles_min_gap", 0.0);
    p.particles.seed = count_or(r, "particles_seed", 0);
    return read;
}

std::expected<RipeningParams, std::string> read_ripening_params(const ConfigValue& config) {
    return gp_two_phase::config::read_validated<RipeningParams>(config, read_inline_params);
}

}  // namespace tessalume::gp_ripening
