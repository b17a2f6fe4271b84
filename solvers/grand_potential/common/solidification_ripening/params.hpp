// Configuration pieces of the two-phase grand-potential models (solidification, ripening): the model
// constants of the TOML record with their defaults, the flat keys they share, the basic rules and
// the two roads to a validated record.
//
// The templates take the solver's record `P` (see run.hpp for its members).
#pragma once

#include <cmath>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/coefficient_rules.hpp"
#include "core/config_enums.hpp"
#include "core/config_records.hpp"
#include "core/config_road.hpp"
#include "core/number_text.hpp"
#include "core/record_reader.hpp"
#include "tessalume/config_value.hpp"

namespace tessalume::gp_two_phase::config {

using core::BoundaryKind;
using core::EnergyModel;

using core::config::count_at;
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
    const auto nx = count_at(grid, "nx");
    if (!nx) return std::unexpected("Missing 'grid.nx'");
    const auto ny = count_at(grid, "ny");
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
    if (const std::string* dir = text_at(r, "output_directory")) p.output.directory = *dir;
    p.output.interval = count_or(r, "output_interval", p.output.interval);
    p.output.stats_interval = count_or(r, "stats_interval", p.output.stats_interval);
    return p;
}

// "{key} must be finite, got {value}" when `value` is NaN or infinite.
std::optional<std::string> require_finite(std::string_view key, double value);

// The first rules of validation: grid, the domain lengths Lx and Ly (an Ly of 0 or NaN stands for Lx),
// dt, kappa, mobility and epsilon, each positive and finite.
template <class P>
std::optional<std::string> check_basic(const P& p) {
    if (p.grid.nx == 0 || p.grid.ny == 0) return "Grid dimensions must be positive";
    if (p.grid.Lx <= 0.0) return "grid.Lx must be positive";
    if (auto bad = require_finite("grid.Lx", p.grid.Lx)) return bad;
    if (p.grid.Ly < 0.0) return "grid.Ly must be positive";
    if (std::isinf(p.grid.Ly)) return require_finite("grid.Ly", p.grid.Ly);
    if (p.time.dt <= 0.0) return "Time step must be positive";
    if (auto bad = require_finite("time.dt", p.time.dt)) return bad;
    if (p.kappa <= 0.0) return "kappa must be positive";
    if (auto bad = require_finite("kappa", p.kappa)) return bad;
    if (p.mobility <= 0.0) return "mobility must be positive";
    if (auto bad = require_finite("mobility", p.mobility)) return bad;
    if (p.epsilon <= 0.0) return "epsilon must be positive";
    if (auto bad = require_finite("epsilon", p.epsilon)) return bad;
    return std::nullopt;
}

// The last rule of validation: the model constants that the step computes with under the configured
// energy model are finite (chi only for Parabolic, kT and mu_eq only for IdealSolution).
template <class P>
std::optional<std::string> check_model_finite(const P& p) {
    const std::pair<std::string_view, double> used[] = {{"m", p.m},   {"gamma", p.gamma}, {"Va", p.Va}, {"D0", p.D0},
                                                         {"D1", p.D1}, {"c0", p.c0},      {"c1", p.c1}};
    for (const auto& [key, value] : used) {
        if (auto bad = require_finite(key, value)) return bad;
    }
    if (p.energy_model == EnergyModel::Parabolic) {
        if (p.chi) return require_finite("chi", *p.chi);
        return std::nullopt;
    }
    if (auto bad = require_finite("kT", p.kT)) return bad;
    return require_finite("mu_eq", p.mu_eq);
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
// line once per load, after the record's validation.
template <class P>
std::optional<std::string> chi_warning(const P& p) {
    if (p.energy_model != EnergyModel::Parabolic || !p.chi) return std::nullopt;
    const double s = concentration_susceptibility(p);
    if (!(std::fabs(*p.chi - s) > 1e-9 * s)) return std::nullopt;
    return "Warning: chi = " + core::format_readable(*p.chi) + " differs from dc/dmu = 1/(Va*epsilon) = " +
           core::format_readable(s) + " of the written concentration; that concentration is not conserved";
}

// The rule after check_model_finite: the diffusivities are non-negative (a zero one freezes the
// solute in its phase).
template <class P>
std::optional<std::string> check_model_signs(const P& p) {
    return core::sign_rules({{"D0", p.D0, core::Sign::NonNegative}, {"D1", p.D1, core::Sign::NonNegative}});
}

// The validated record of an entry's configuration (core::read_config_road).
template <class P, class ReadInline>
std::expected<P, std::string> read_validated(const ConfigValue& config, ReadInline read_inline) {
    return core::read_config_road_validated<P>(config, read_inline);
}

}  // namespace tessalume::gp_two_phase::config
