// Configuration pieces of the two-phase grand-potential models (solidification, ripening): the model
// constants of the TOML record with their defaults, the flat keys they share, the basic rules and
// the two roads to a validated record.
//
// The templates take the solver's record `P` (see run.hpp for its members).
#pragma once

#include <cmath>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/coefficient_rules.hpp"
#include "core/config_enums.hpp"
#include "core/config_records.hpp"
#include "core/config_road.hpp"
#include "core/core_error.hpp"
#include "core/number_text.hpp"
#include "core/record_reader.hpp"
#include "tessalume/config_value.hpp"

namespace tessalume::gp_two_phase::config {

using core::BoundaryKind;
using core::EnergyModel;

// How a configuration spells the keys of the nested records: `initial.radius` in the TOML file of
// `config_file`, `nucleus_radius` among the entry's own keys.
using Spelling = core::KeySpelling;

// The key of `spelling`.
inline std::string_view key_of(Spelling spelling, std::string_view file, std::string_view inline_key) {
    return spelling == Spelling::File ? file : inline_key;
}

using core::config::count_at;
using core::config::size_at;
using core::config::count_or;
using core::config::number_at;
using core::config::number_or;
using core::config::text_at;

// The record fields kappa, mobility, m, gamma, Va, epsilon, D0, D1, c0, c1, chi and mu_initial, in
// this order.
template <class P>
core::Record<P>& add_model_fields(core::Record<P>& r) {
    return r.defaulted("kappa", &P::kappa, 0.4242)
        .defaulted("mobility", &P::mobility, 2.0)
        .defaulted("m", &P::m, 1.0)
        .defaulted("gamma", &P::gamma, 1.5)
        .defaulted("Va", &P::Va, 1.0)
        .defaulted("epsilon", &P::epsilon, 1.0)
        .defaulted("D0", &P::D0, 1.0)
        .defaulted("D1", &P::D1, 0.1)
        .defaulted("c0", &P::c0, 0.3)
        .defaulted("c1", &P::c1, 0.05)
        .defaulted("chi", &P::chi, std::optional<double>())
        .defaulted("mu_initial", &P::mu_initial, 0.0);
}

// The record fields energy_model, kT and mu_eq, in this order.
template <class P>
core::Record<P>& add_energy_fields(core::Record<P>& r) {
    return r.defaulted("energy_model", &P::energy_model, EnergyModel::IdealSolution)
        .defaulted("kT", &P::kT, 1.0)
        .defaulted("mu_eq", &P::mu_eq, 0.0);
}

// The flat keys both models read: grid and time (checked in order: `grid`, `time`, grid.nx,
// grid.ny, grid.Lx, time.dt, time.num_steps; Ly defaults to Lx), the model constants, energy_model,
// boundary and the output keys. The message of the first missing key.
template <class P>
std::expected<P, std::string> read_inline_common(const ConfigValue& config) {
    const ConfigValue::Object* obj = config.as_object();
    if (!obj || obj->empty()) return std::unexpected("Missing 'grid' configuration");
    const ConfigValue* grid = core::config::value_at(config, "grid");
    if (!grid) return std::unexpected("Missing 'grid' configuration");
    const ConfigValue* time = core::config::value_at(config, "time");
    if (!time) return std::unexpected("Missing 'time' configuration");
    const auto nx = size_at(grid, "nx");
    if (!nx) return std::unexpected("Missing 'grid.nx'");
    const auto ny = size_at(grid, "ny");
    if (!ny) return std::unexpected("Missing 'grid.ny'");
    const auto Lx = number_at(grid, "Lx");
    if (!Lx) return std::unexpected("Missing 'grid.Lx'");
    const auto dt = number_at(time, "dt");
    if (!dt) return std::unexpected("Missing 'time.dt'");
    const auto num_steps = count_at(time, "num_steps");
    if (!num_steps) return std::unexpected("Missing 'time.num_steps'");

    P p;
    p.grid.nx = *nx;
    p.grid.ny = *ny;
    p.grid.Lx = *Lx;
    p.grid.Ly = number_or(grid, "Ly", *Lx);
    p.time.dt = *dt;
    p.time.num_steps = *num_steps;

    const ConfigValue* r = &config;
    p.kappa = number_or(r, "kappa", 0.4242);
    p.mobility = number_or(r, "mobility", 2.0);
    p.m = number_or(r, "m", 1.0);
    p.gamma = number_or(r, "gamma", 1.5);
    p.Va = number_or(r, "Va", 1.0);
    p.epsilon = number_or(r, "epsilon", 1.0);
    p.D0 = number_or(r, "D0", 1.0);
    p.D1 = number_or(r, "D1", 0.1);
    p.c0 = number_or(r, "c0", 0.3);
    p.c1 = number_or(r, "c1", 0.05);
    p.chi = number_at(r, "chi");
    p.mu_initial = number_or(r, "mu_initial", 0.0);
    p.kT = number_or(r, "kT", 1.0);
    p.mu_eq = number_or(r, "mu_eq", 0.0);
    p.energy_model = core::config::choice_at(r, "energy_model", {"Parabolic", "IdealSolution"}, 1) == 0
                         ? EnergyModel::Parabolic
                         : EnergyModel::IdealSolution;
    p.boundary = core::config::choice_at(r, "boundary", {"Periodic", "ZeroFlux"}, 0) == 1 ? BoundaryKind::ZeroFlux
                                                                                         : BoundaryKind::Periodic;
    p.output = core::default_solidification_output();
    p.output.directory = core::config::text_or(r, "output_directory", p.output.directory);
    p.output.interval = count_or(r, "output_interval", p.output.interval);
    p.output.stats_interval = count_or(r, "stats_interval", p.output.stats_interval);
    return p;
}

// "{key} must be finite, got {value}" when `value` is NaN or infinite.
std::optional<std::string> require_finite(std::string_view key, double value);

// The rule of a length or a step that must be above zero, whose refusal keeps its own words: "{words},
// got {value}" for a value at or below zero, "{key} must be finite, got {value}" for one that is not
// finite, else nothing.
std::optional<std::string> positive_rule(std::string_view words, std::string_view key, double value);

// The first rules of validation: grid, the domain lengths Lx and Ly (an Ly of 0 or NaN stands for Lx),
// dt, kappa, mobility and epsilon, each positive and finite.
template <class P>
std::optional<std::string> check_basic(const P& p) {
    if (p.grid.nx == 0 || p.grid.ny == 0) return "Grid dimensions must be positive";
    if (auto bad = positive_rule("grid.Lx must be positive", "grid.Lx", p.grid.Lx)) return bad;
    if (p.grid.Ly < 0.0) return "grid.Ly must be positive, got " + core::format_readable(p.grid.Ly);
    if (std::isinf(p.grid.Ly)) return require_finite("grid.Ly", p.grid.Ly);
    if (auto bad = positive_rule("Time step must be positive", "time.dt", p.time.dt)) return bad;
    return core::domain_rules({{"kappa", p.kappa, core::Domain::Positive},
                               {"mobility", p.mobility, core::Domain::Positive},
                               {"epsilon", p.epsilon, core::Domain::Positive}});
}

// Under IdealSolution the model takes logarithms of c0 and c1 and divides by kT: kT is positive and
// both concentrations lie strictly between 0 and 1. The phases are named as the solver calls them.
template <class P>
std::optional<std::string> check_ideal_solution(const P& p, std::string_view phase_a, std::string_view phase_b) {
    if (p.energy_model != EnergyModel::IdealSolution) return std::nullopt;
    using core::format_readable;
    if (p.kT <= 0.0) return "kT must be positive for IdealSolution, got " + format_readable(p.kT);
    if (p.c0 <= 0.0 || p.c0 >= 1.0) {
        return "c0 (c_eq_" + std::string(phase_a) + ") must be in (0,1) for IdealSolution, got " +
               core::format_outside(p.c0, 0.0, 1.0);
    }
    if (p.c1 <= 0.0 || p.c1 >= 1.0) {
        return "c1 (c_eq_" + std::string(phase_b) + ") must be in (0,1) for IdealSolution, got " +
               core::format_outside(p.c1, 0.0, 1.0);
    }
    return std::nullopt;
}

// The domains of the model constants, after check_basic and check_ideal_solution: the well height m,
// the cross coupling gamma of the two order parameters (at or below zero the state with both phases
// at once has the lowest energy, and up to 0.5 no phase holds) and the molar volume Va are positive; the diffusivities D0 and D1
// non-negative (zero freezes the solute in its phase); the equilibrium concentrations c0 and c1 mole
// fractions in [0, 1]; the Parabolic chi, a susceptibility, positive. kT, mu_eq and mu_initial are
// only finite: chemical potentials take either sign, and kT is read only by IdealSolution, whose rule
// comes first.
template <class P>
std::optional<std::string> check_model_domains(const P& p) {
    using core::Domain;
    if (auto bad = core::domain_rules({{"m", p.m, Domain::Positive},
                                       {"gamma", p.gamma, Domain::Positive},
                                       {"Va", p.Va, Domain::Positive},
                                       {"D0", p.D0, Domain::NonNegative},
                                       {"D1", p.D1, Domain::NonNegative},
                                       {"c0", p.c0, Domain::Fraction},
                                       {"c1", p.c1, Domain::Fraction},
                                       {"kT", p.kT, Domain::Finite},
                                       {"mu_eq", p.mu_eq, Domain::Finite},
                                       {"mu_initial", p.mu_initial, Domain::Finite}})) {
        return bad;
    }
    // The double well's curvature in the other phase's order parameter at each phase's bulk state is
    // m (2 gamma - 1): at gamma <= 0.5 both order parameters grow together until the clamp at 1 holds
    // them, and the box ends in both phases at once.
    if (auto bad = core::interaction_rule({"gamma", p.gamma, core::Holder::Phase, "double well", "m*(2*gamma - 1)"})) {
        return bad;
    }
    if (p.chi && p.energy_model == EnergyModel::Parabolic) return core::domain_rule({"chi", *p.chi, Domain::Positive});
    return std::nullopt;
}

// Under IdealSolution the concentration of phase `phase` at a potential mu is c0 e^((mu - mu_eq)/kT),
// a mole fraction only up to mu = mu_eq - kT ln(c0): the start potential `mu` under `key` stays
// there. The Parabolic grand potentials are -mu^2/(2 Va^2 epsilon) plus a term linear in mu, and the
// step takes their difference: at |mu| near sqrt(DBL_MAX) Va sqrt(epsilon) the rounding of that
// difference alone, times the step's rates, overflows and the first steps compute NaN. A hundredth of
// it keeps every product finite (in ripening a run at 0.07 of it fails, at 0.0075 it holds;
// solidification holds at 0.75).
template <class P>
std::optional<std::string> check_start_potential(const P& p, std::string_view key, double mu, std::string_view phase) {
    if (p.energy_model == EnergyModel::Parabolic) {
        const double bound =
            0.01 * std::sqrt(std::numeric_limits<double>::max()) * std::fmin(1.0, p.Va * std::sqrt(p.epsilon));
        if (std::fabs(mu) <= bound) return std::nullopt;
        return std::string(key) + " = " + core::format_readable(mu) +
               " is beyond what the Parabolic grand potentials -mu^2/(2 Va^2 epsilon) hold; use |" + std::string(key) +
               "| <= " + core::format_readable_down(bound);
    }
    if (p.energy_model != EnergyModel::IdealSolution) return std::nullopt;
    const double top = p.mu_eq - p.kT * std::log(p.c0);
    if (mu <= top) return std::nullopt;
    return std::string(key) + " must be at most mu_eq - kT*ln(c0) = " + core::format_readable(top) +
           " under IdealSolution, where the " + std::string(phase) + " concentration reaches 1, got " +
           core::format_readable(mu);
}

// dc/dmu = 1/(Va epsilon) of the Parabolic concentration h c_a(mu) + (1 - h) c_b(mu) that the solvers
// write: the susceptibility of the mobility of mu and the default of chi.
template <class P>
double concentration_susceptibility(const P& p) {
    return 1.0 / (p.Va * p.epsilon);
}

// Under Parabolic, a chi that differs from concentration_susceptibility (by more than rounding of the
// written value) makes the mu equation conserve another quantity than the written concentration: the
// line that says so, naming both values. The run honours chi all the same; the solvers write the
// line once per load, after the record's validation. Under IdealSolution the susceptibility follows
// from kT and the phase concentrations, so a chi has no effect: the line that says so.
template <class P>
std::optional<std::string> chi_warning(const P& p) {
    if (!p.chi) return std::nullopt;
    if (p.energy_model == EnergyModel::IdealSolution) {
        return "chi = " + core::format_readable(*p.chi) +
               " has no effect under IdealSolution, whose dc/dmu follows from kT and the phase concentrations";
    }
    const double s = concentration_susceptibility(p);
    if (!(std::fabs(*p.chi - s) > 1e-9 * s)) return std::nullopt;
    return "chi = " + core::format_readable(*p.chi) + " differs from dc/dmu = 1/(Va*epsilon) = " +
           core::format_readable(s) + " of the written concentration; that concentration is not conserved";
}

// `refused`, a refusal of a record that comes after its road (the time step, checked once the start is
// built), naming the file of a `config_file` as the road's own refusals do: "Failed to load config
// file: {path}: {message}".
core::CoreError in_config_file(const ConfigValue& config, core::CoreError refused);

// The validated record of an entry's configuration (core::read_config_road), its keys named in messages
// as the road spells them: nested in a file (`initial.radius`), flat among the entry's own keys
// (`nucleus_radius`).
template <class P, class ReadInline>
std::expected<P, std::string> read_validated(const ConfigValue& config, ReadInline read_inline) {
    return core::read_config_road_spelled<P>(config, read_inline);
}

}  // namespace tessalume::gp_two_phase::config
