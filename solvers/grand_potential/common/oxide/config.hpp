// The configuration pieces the three oxidation solvers (alloy oxidation, pure metal, single oxide)
// share: the output and initial-state records, the shared blocks of their configuration records, the
// validation rules they have in common, the mobilities of an alloy with oxides, the inline keys of
// the entry's configuration, the choice between a configuration file and those keys, and the
// failures of loading.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/coefficient_rules.hpp"
#include "core/config_road.hpp"
#include "core/config_records.hpp"
#include "core/core_error.hpp"
#include "core/number_text.hpp"
#include "core/record_reader.hpp"
#include "core/run_schedule.hpp"
#include "tessalume/config_value.hpp"
#include "tessalume/error.hpp"

namespace tessalume::gp_oxide {

// ---------------------------------------------------------------------------------------------------------
// Records

// Output settings of an oxidation solver ("struct OutputParams"); every field has a default, which
// for the directory and the prefix depends on the solver.
struct OutputParams {
    std::string directory;
    std::string prefix;
    std::uint64_t interval = 1000;
    std::uint64_t stats_interval = 100;
    bool save_vtk = true;
    bool save_csv = false;
    friend bool operator==(const OutputParams&, const OutputParams&) = default;
};

OutputParams default_output(std::string directory, std::string prefix);

// The record of the output table or array with the given defaults.
core::Record<OutputParams> make_output_record(const OutputParams& d);

// One oxide nucleus of the initial state ("struct OxideNucleus"); Phase{} is the default phase.
template <class Phase>
struct OxideNucleusT {
    double center_x = 20.0;
    double center_y = 20.0;
    double center_z = 0.0;
    double radius = 5.0;
    Phase phase{};

    friend bool operator==(const OxideNucleusT&, const OxideNucleusT&) = default;
    static const core::Record<OxideNucleusT>& toml_record() {
        static const auto r = core::Record<OxideNucleusT>("OxideNucleus")
                                  .defaulted("center_x", &OxideNucleusT::center_x, 20.0)
                                  .defaulted("center_y", &OxideNucleusT::center_y, 20.0)
                                  .defaulted("center_z", &OxideNucleusT::center_z, 0.0)
                                  .defaulted("radius", &OxideNucleusT::radius, 5.0)
                                  .defaulted("phase", &OxideNucleusT::phase, Phase{});
        return r;
    }
};

// Initial state of the alloy-oxidation and single-oxide solvers ("struct InitialParams").
template <class Phase>
struct InitialParamsT {
    double cA_initial = 0.1;
    double cO_initial = 1e-6;
    double cO_surface = 0.005;
    double interface_width = 2.0;
    std::vector<OxideNucleusT<Phase>> nuclei;
    std::uint64_t random_nuclei_count = 0;
    double random_nuclei_radius = 5.0;
    double random_zone_width = 50.0;
    std::uint64_t seed = 42;
    double gas_zone_width = 0.0;

    friend bool operator==(const InitialParamsT&, const InitialParamsT&) = default;
    static const core::Record<InitialParamsT>& toml_record() {
        using P = InitialParamsT;
        static const auto r = core::Record<P>("InitialParams")
                                  .defaulted("cA_initial", &P::cA_initial, 0.1)
                                  .defaulted("cO_initial", &P::cO_initial, 1e-6)
                                  .defaulted("cO_surface", &P::cO_surface, 0.005)
                                  .defaulted("interface_width", &P::interface_width, 2.0)
                                  .defaulted("nuclei", &P::nuclei, std::vector<OxideNucleusT<Phase>>{})
                                  .defaulted("random_nuclei_count", &P::random_nuclei_count, std::uint64_t{0})
                                  .defaulted("random_nuclei_radius", &P::random_nuclei_radius, 5.0)
                                  .defaulted("random_zone_width", &P::random_zone_width, 50.0)
                                  .defaulted("seed", &P::seed, std::uint64_t{42})
                                  .defaulted("gas_zone_width", &P::gas_zone_width, 0.0);
        return r;
    }
};

// Shared fields of the three records, each in the order of the array form and with the member's own
// initial value as its default.

// grid and time (required), output (a table or an array of its own with the record's output
// defaults), w, kappa, L_xi.
template <class P>
void record_head(core::Record<P>& r) {
    const P d{};
    static const core::Record<OutputParams> output_record = make_output_record(d.output);
    r.required("grid", &P::grid)
        .required("time", &P::time)
        .defaulted("output", &P::output, d.output,
                   core::ValueReader<OutputParams>([](const toml::node& n) { return output_record.read(n); }))
        .defaulted("w", &P::w, d.w)
        .defaulted("kappa", &P::kappa, d.kappa)
        .defaulted("L_xi", &P::L_xi, d.L_xi);
}

// The reaction and time-step controls and the common constants: use_staggered to chi_min.
template <class P>
void record_controls(core::Record<P>& r) {
    const P d{};
    r.defaulted("use_staggered", &P::use_staggered, d.use_staggered)
        .defaulted("reaction_substeps", &P::reaction_substeps, d.reaction_substeps)
        .defaulted("reaction_tolerance", &P::reaction_tolerance, d.reaction_tolerance)
        .defaulted("reaction_reduced_factor", &P::reaction_reduced_factor, d.reaction_reduced_factor)
        .defaulted("use_adaptive_dt", &P::use_adaptive_dt, d.use_adaptive_dt)
        .defaulted("dt_min", &P::dt_min, d.dt_min)
        .defaulted("dt_max", &P::dt_max, d.dt_max)
        .defaulted("dt_safety", &P::dt_safety, d.dt_safety)
        .defaulted("Vm", &P::Vm, d.Vm)
        .defaulted("epsilon", &P::epsilon, d.epsilon)
        .defaulted("k_oxide", &P::k_oxide, d.k_oxide)
        .defaulted("chi_min", &P::chi_min, d.chi_min);
}

// The transport of an alloy with oxides: the four mobilities, the four diffusivities that replace
// them, and the temperature dependence of the gamma ones (M_A_gamma to Q_O_gamma).
template <class P>
void record_alloy_transport(core::Record<P>& r) {
    const P d{};
    r.defaulted("M_A_gamma", &P::M_A_gamma, d.M_A_gamma)
        .defaulted("M_O_gamma", &P::M_O_gamma, d.M_O_gamma)
        .defaulted("M_A_oxide", &P::M_A_oxide, d.M_A_oxide)
        .defaulted("M_O_oxide", &P::M_O_oxide, d.M_O_oxide)
        .defaulted("D_A_gamma", &P::D_A_gamma, d.D_A_gamma)
        .defaulted("D_O_gamma", &P::D_O_gamma, d.D_O_gamma)
        .defaulted("D_A_oxide", &P::D_A_oxide, d.D_A_oxide)
        .defaulted("D_O_oxide", &P::D_O_oxide, d.D_O_oxide)
        .defaulted("temperature", &P::temperature, d.temperature)
        .defaulted("use_temperature_dependence", &P::use_temperature_dependence, d.use_temperature_dependence)
        .defaulted("D_A_gamma_prefactor", &P::D_A_gamma_prefactor, d.D_A_gamma_prefactor)
        .defaulted("Q_A_gamma", &P::Q_A_gamma, d.Q_A_gamma)
        .defaulted("D_O_gamma_prefactor", &P::D_O_gamma_prefactor, d.D_O_gamma_prefactor)
        .defaulted("Q_O_gamma", &P::Q_O_gamma, d.Q_O_gamma);
}

// The nucleus rules of validation: radius, then the centre within [0, Lx] x [0, Ly].
template <class Phase>
std::optional<std::string> check_nuclei(const std::vector<OxideNucleusT<Phase>>& nuclei, double Lx, double Ly) {
    for (std::size_t i = 0; i < nuclei.size(); ++i) {
        const auto& n = nuclei[i];
        const std::string at = "nuclei[" + std::to_string(i) + "]";
        if (n.radius <= 0.0) return at + ".radius must be positive";
        if (n.center_x < 0.0 || n.center_x > Lx) {
            return at + ".center_x out of bounds [0, " + core::format_readable(Lx) + "]";
        }
        if (n.center_y < 0.0 || n.center_y > Ly) {
            return at + ".center_y out of bounds [0, " + core::format_readable(Ly) + "]";
        }
    }
    return std::nullopt;
}

// The validation rules that open every oxidation configuration: grid (the stencil and the boundary
// step need two cells along x and along y, the spacings positive finite lengths; Lz counts only with
// two or more layers), time step, w, kappa, L_xi.
std::optional<std::string> check_grid_time_w_kappa(const core::GridParamsExtent& g, const core::TimeParams& t,
                                                          double w, double kappa, double L_xi);

// A named number of the model, for the finiteness rule below.
struct NamedValue {
    const char* key;
    double value;
};

// "{key} must be finite" for the first value that is NaN or infinite, in the order given.
std::optional<std::string> check_finite_values(std::initializer_list<NamedValue> values);

// The finiteness rules every oxidation configuration ends with, over the numbers all three models
// compute with: the time step, w, kappa, L_xi, Vm, epsilon, k_oxide, chi_min and the oxygen contents
// of the initial state, then the sub-step factor with staggered steps and the adaptive-step bounds
// with adaptive steps.
template <class P>
std::optional<std::string> check_common_finite(const P& p) {
    if (auto bad = check_finite_values({{"time.dt", p.time.dt},
                                        {"w", p.w},
                                        {"kappa", p.kappa},
                                        {"L_xi", p.L_xi},
                                        {"Vm", p.Vm},
                                        {"epsilon", p.epsilon},
                                        {"k_oxide", p.k_oxide},
                                        {"chi_min", p.chi_min},
                                        {"initial.cO_initial", p.initial.cO_initial},
                                        {"initial.cO_surface", p.initial.cO_surface}})) {
        return bad;
    }
    if (p.use_staggered) {
        if (auto bad = check_finite_values({{"reaction_reduced_factor", p.reaction_reduced_factor}})) return bad;
    }
    if (p.use_adaptive_dt) {
        return check_finite_values({{"dt_min", p.dt_min}, {"dt_max", p.dt_max}, {"dt_safety", p.dt_safety}});
    }
    return std::nullopt;
}

// The finiteness rules of an alloy with oxides: the A content of the initial state, the four
// mobilities and any diffusivity given in their place, and with the temperature dependence the
// temperature, prefactors and activation energies.
template <class P>
std::optional<std::string> check_alloy_finite(const P& p) {
    if (auto bad = check_finite_values({{"initial.cA_initial", p.initial.cA_initial},
                                        {"M_A_gamma", p.M_A_gamma},
                                        {"M_O_gamma", p.M_O_gamma},
                                        {"M_A_oxide", p.M_A_oxide},
                                        {"M_O_oxide", p.M_O_oxide},
                                        {"D_A_gamma", p.D_A_gamma.value_or(0.0)},
                                        {"D_O_gamma", p.D_O_gamma.value_or(0.0)},
                                        {"D_A_oxide", p.D_A_oxide.value_or(0.0)},
                                        {"D_O_oxide", p.D_O_oxide.value_or(0.0)}})) {
        return bad;
    }
    if (!p.use_temperature_dependence) return std::nullopt;
    return check_finite_values({{"temperature", p.temperature},
                                {"D_A_gamma_prefactor", p.D_A_gamma_prefactor},
                                {"Q_A_gamma", p.Q_A_gamma},
                                {"D_O_gamma_prefactor", p.D_O_gamma_prefactor},
                                {"Q_O_gamma", p.Q_O_gamma}});
}

// The sign rules of an alloy's transport, after its finiteness rules: the four mobilities and any
// diffusivity given in their place are non-negative (a zero one freezes its species in its phase);
// with the temperature dependence the gamma mobilities divide and must be positive, as must the
// temperature, and the prefactors are non-negative.
template <class P>
std::optional<std::string> check_alloy_signs(const P& p) {
    using core::Sign;
    const Sign gamma = p.use_temperature_dependence ? Sign::Positive : Sign::NonNegative;
    if (auto bad = core::sign_rules({{"M_A_gamma", p.M_A_gamma, gamma},
                                     {"M_O_gamma", p.M_O_gamma, gamma},
                                     {"M_A_oxide", p.M_A_oxide, Sign::NonNegative},
                                     {"M_O_oxide", p.M_O_oxide, Sign::NonNegative},
                                     {"D_A_gamma", p.D_A_gamma.value_or(0.0), Sign::NonNegative},
                                     {"D_O_gamma", p.D_O_gamma.value_or(0.0), Sign::NonNegative},
                                     {"D_A_oxide", p.D_A_oxide.value_or(0.0), Sign::NonNegative},
                                     {"D_O_oxide", p.D_O_oxide.value_or(0.0), Sign::NonNegative}})) {
        return bad;
    }
    if (!p.use_temperature_dependence) return std::nullopt;
    return core::sign_rules({{"temperature", p.temperature, Sign::Positive},
                             {"D_A_gamma_prefactor", p.D_A_gamma_prefactor, Sign::NonNegative},
                             {"D_O_gamma_prefactor", p.D_O_gamma_prefactor, Sign::NonNegative}});
}

// The four mobilities of an alloy with oxides: a D value replaces its M value; with the temperature
// dependence each gamma mobility becomes exp(Q / (T (-8.314))) ((value prefactor) / M), the
// configured M dividing even where a D value replaced it. The oxide mobilities are never scaled.
struct Mobilities {
    double A_gamma, O_gamma, A_oxide, O_oxide;
};

template <class P>
Mobilities alloy_mobilities(const P& p) {
    Mobilities m{p.D_A_gamma.value_or(p.M_A_gamma), p.D_O_gamma.value_or(p.M_O_gamma),
                 p.D_A_oxide.value_or(p.M_A_oxide), p.D_O_oxide.value_or(p.M_O_oxide)};
    if (p.use_temperature_dependence) {
        m.A_gamma = std::exp(p.Q_A_gamma / (p.temperature * (-8.314))) * ((m.A_gamma * p.D_A_gamma_prefactor) / p.M_A_gamma);
        m.O_gamma = std::exp(p.Q_O_gamma / (p.temperature * (-8.314))) * ((m.O_gamma * p.D_O_gamma_prefactor) / p.M_O_gamma);
    }
    return m;
}

// ---------------------------------------------------------------------------------------------------------
// Inline keys of the entry's configuration

struct InlineGridTime {
    core::GridParamsExtent grid;
    core::TimeParams time;
};

// The required keys of the inline road, checked in this order: grid, time, grid.nx, grid.ny, grid.Lx,
// grid.Ly (grid.nz and grid.Lz default to 1 and 1.0), time.dt, time.num_steps.
std::expected<InlineGridTime, std::string> read_inline_grid_time(const ConfigValue& config);

// The inline road of a record: grid and time, then the optional keys every oxidation solver reads
// (w, kappa, L_xi, Vm, epsilon, k_oxide, chi_min, temperature, use_temperature_dependence,
// output_directory, output_interval); the rest keeps the record's defaults.
template <class P>
std::expected<P, std::string> read_inline_common(const ConfigValue& c) {
    auto base = read_inline_grid_time(c);
    if (!base) return std::unexpected(std::move(base.error()));
    P p;
    p.grid = base->grid;
    p.time = base->time;
    core::config::assign(c, "w", p.w);
    core::config::assign(c, "kappa", p.kappa);
    core::config::assign(c, "L_xi", p.L_xi);
    core::config::assign(c, "Vm", p.Vm);
    core::config::assign(c, "epsilon", p.epsilon);
    core::config::assign(c, "k_oxide", p.k_oxide);
    core::config::assign(c, "chi_min", p.chi_min);
    core::config::assign(c, "temperature", p.temperature);
    core::config::assign(c, "use_temperature_dependence", p.use_temperature_dependence);
    core::config::assign(c, "output_directory", p.output.directory);
    core::config::assign(c, "output_interval", p.output.interval);
    return p;
}

// The inline keys of an alloy with oxides: mu_gamma_const and the temperature dependence of the
// gamma mobilities.
template <class P>
void read_inline_alloy(const ConfigValue& c, P& p) {
    core::config::assign(c, "mu_gamma_const", p.mu_gamma_const);
    core::config::assign(c, "D_A_gamma_prefactor", p.D_A_gamma_prefactor);
    core::config::assign(c, "Q_A_gamma", p.Q_A_gamma);
    core::config::assign(c, "D_O_gamma_prefactor", p.D_O_gamma_prefactor);
    core::config::assign(c, "Q_O_gamma", p.Q_O_gamma);
}

// The record of a configuration, validated (core::read_config_road).
template <class P, class InlineReader>
std::expected<P, std::string> read_params(const ConfigValue& config, InlineReader&& read_inline) {
    return core::read_config_road_validated<P>(config, read_inline);
}

std::unexpected<Error> configuration_failure(std::string message);

using core::not_initialized;

// What a kernel, writer or step returns when no configuration has been loaded.
core::CoreResult<> not_configured();

}  // namespace tessalume::gp_oxide
