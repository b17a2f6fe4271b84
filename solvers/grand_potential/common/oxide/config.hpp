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
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/coefficient_rules.hpp"
#include "core/config_road.hpp"
#include "core/config_records.hpp"
#include "core/core_error.hpp"
#include "core/initial_state_checks.hpp"
#include "core/number_text.hpp"
#include "core/record_reader.hpp"
#include "core/run_schedule.hpp"
#include "core/stability.hpp"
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

// The interface, reaction-step, time-step and thermodynamic settings every oxidation record holds (w
// to chi_min), with the defaults of the single-oxide and pure-metal records; the alloy-oxidation record
// sets its own.
struct ModelControls {
    double w = 1e9;
    double kappa = 3.54e-8;
    double L_xi = 0.001;
    bool use_staggered = true;
    std::uint64_t reaction_substeps = 2;
    double reaction_tolerance = 1e-4;
    double reaction_reduced_factor = 0.1;
    bool use_adaptive_dt = false;
    double dt_min = 1e-12;
    double dt_max = 1.0;
    double dt_safety = 0.5;
    double Vm = 6.6e-6;
    double epsilon = 1.0;
    double k_oxide = 10000.0;
    double chi_min = 1.0;
};

// The transport of an alloy with oxides: the four mobilities, the four diffusivities that replace
// them, and the temperature dependence of the gamma ones (see alloy_mobilities).
struct AlloyTransport {
    double M_A_gamma = 1.6e-19;
    double M_O_gamma = 6e-18;
    double M_A_oxide = 1e-24;
    double M_O_oxide = 6e-20;
    std::optional<double> D_A_gamma;
    std::optional<double> D_O_gamma;
    std::optional<double> D_A_oxide;
    std::optional<double> D_O_oxide;
    double temperature = 1273.15;
    bool use_temperature_dependence = false;
    double D_A_gamma_prefactor = 1.0;
    double Q_A_gamma = 0.0;
    double D_O_gamma_prefactor = 1.0;
    double Q_O_gamma = 0.0;
};

// A member of a block the record P embeds (ModelControls, AlloyTransport) as a member of P, which the
// record's keys name.
template <class P, class U, class Block>
constexpr U P::*member_of(U Block::*m) {
    return m;
}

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
        .defaulted("w", member_of<P>(&P::w), d.w)
        .defaulted("kappa", member_of<P>(&P::kappa), d.kappa)
        .defaulted("L_xi", member_of<P>(&P::L_xi), d.L_xi);
}

// The reaction and time-step controls and the common constants: use_staggered to chi_min.
template <class P>
void record_controls(core::Record<P>& r) {
    const P d{};
    r.defaulted("use_staggered", member_of<P>(&P::use_staggered), d.use_staggered)
        .defaulted("reaction_substeps", member_of<P>(&P::reaction_substeps), d.reaction_substeps)
        .defaulted("reaction_tolerance", member_of<P>(&P::reaction_tolerance), d.reaction_tolerance)
        .defaulted("reaction_reduced_factor", member_of<P>(&P::reaction_reduced_factor), d.reaction_reduced_factor)
        .defaulted("use_adaptive_dt", member_of<P>(&P::use_adaptive_dt), d.use_adaptive_dt)
        .defaulted("dt_min", member_of<P>(&P::dt_min), d.dt_min)
        .defaulted("dt_max", member_of<P>(&P::dt_max), d.dt_max)
        .defaulted("dt_safety", member_of<P>(&P::dt_safety), d.dt_safety)
        .defaulted("Vm", member_of<P>(&P::Vm), d.Vm)
        .defaulted("epsilon", member_of<P>(&P::epsilon), d.epsilon)
        .defaulted("k_oxide", member_of<P>(&P::k_oxide), d.k_oxide)
        .defaulted("chi_min", member_of<P>(&P::chi_min), d.chi_min);
}

// The keys of AlloyTransport: M_A_gamma to Q_O_gamma.
template <class P>
void record_alloy_transport(core::Record<P>& r) {
    const P d{};
    r.defaulted("M_A_gamma", member_of<P>(&P::M_A_gamma), d.M_A_gamma)
        .defaulted("M_O_gamma", member_of<P>(&P::M_O_gamma), d.M_O_gamma)
        .defaulted("M_A_oxide", member_of<P>(&P::M_A_oxide), d.M_A_oxide)
        .defaulted("M_O_oxide", member_of<P>(&P::M_O_oxide), d.M_O_oxide)
        .defaulted("D_A_gamma", member_of<P>(&P::D_A_gamma), d.D_A_gamma)
        .defaulted("D_O_gamma", member_of<P>(&P::D_O_gamma), d.D_O_gamma)
        .defaulted("D_A_oxide", member_of<P>(&P::D_A_oxide), d.D_A_oxide)
        .defaulted("D_O_oxide", member_of<P>(&P::D_O_oxide), d.D_O_oxide)
        .defaulted("temperature", member_of<P>(&P::temperature), d.temperature)
        .defaulted("use_temperature_dependence", member_of<P>(&P::use_temperature_dependence), d.use_temperature_dependence)
        .defaulted("D_A_gamma_prefactor", member_of<P>(&P::D_A_gamma_prefactor), d.D_A_gamma_prefactor)
        .defaulted("Q_A_gamma", member_of<P>(&P::Q_A_gamma), d.Q_A_gamma)
        .defaulted("D_O_gamma_prefactor", member_of<P>(&P::D_O_gamma_prefactor), d.D_O_gamma_prefactor)
        .defaulted("Q_O_gamma", member_of<P>(&P::Q_O_gamma), d.Q_O_gamma);
}

// "{message}, got {value}", the value in its readable form: the words of a hand-written rule with
// the value that broke it.
std::string with_value(std::string message, double value);

// The nucleus rules of validation: radius (positive), then the centre (finite, within [0, Lx] x
// [0, Ly]; center_z finite).
template <class Phase>
std::optional<std::string> check_nuclei(const std::vector<OxideNucleusT<Phase>>& nuclei, double Lx, double Ly) {
    using core::Domain;
    for (std::size_t i = 0; i < nuclei.size(); ++i) {
        const auto& n = nuclei[i];
        const std::string at = "nuclei[" + std::to_string(i) + "]";
        if (n.radius <= 0.0) return with_value(at + ".radius must be positive", n.radius);
        const std::string radius = at + ".radius", x = at + ".center_x", y = at + ".center_y", z = at + ".center_z";
        if (auto bad = core::domain_rules({{radius, n.radius, Domain::Positive},
                                           {x, n.center_x, Domain::Finite},
                                           {y, n.center_y, Domain::Finite},
                                           {z, n.center_z, Domain::Finite}})) {
            return bad;
        }
        if (n.center_x < 0.0 || n.center_x > Lx) {
            return with_value(x + " out of bounds [0, " + core::format_readable(Lx) + "]", n.center_x);
        }
        if (n.center_y < 0.0 || n.center_y > Ly) {
            return with_value(y + " out of bounds [0, " + core::format_readable(Ly) + "]", n.center_y);
        }
    }
    return std::nullopt;
}

// The validation rules that open every oxidation configuration: grid (the stencil and the boundary
// step need two cells along x and along y, the spacings positive finite lengths; Lz counts only with
// two or more layers), time step, w, kappa, L_xi.
std::optional<std::string> check_grid_time_w_kappa(const core::GridParamsExtent& g, const core::TimeParams& t,
                                                          double w, double kappa, double L_xi);

// The hand-written rules of the constants every oxidation model computes with: epsilon and k_oxide
// positive, chi_min non-negative, Vm positive.
std::optional<std::string> check_constants(const ModelControls& c);

// The step weighs its second differences by 1/h^2 along every axis of two or more points. A spacing
// below sqrt(DBL_MIN) takes h^2 out of the normal doubles and 1/h^2 to infinity, and a planar layer's
// zero differences along y (or z) times it are NaN in the first step, whatever its dt. Refused, naming
// the length and the least one that holds.
std::optional<std::string> check_spacings(const core::GridParamsExtent& g);

// The domains every oxidation configuration ends with, over the numbers all three models compute
// with: the time step, w, kappa, L_xi, Vm, epsilon and k_oxide positive, chi_min non-negative, the
// oxygen contents of the initial state mole fractions, then the sub-step factor and tolerance with
// staggered steps and the adaptive-step bounds with adaptive steps, dt_min not above dt_max. The gas
// zone's width may be 0 or below (no gas zone).
template <class P>
std::optional<std::string> check_common_domains(const P& p) {
    using core::Domain;
    const auto& init = p.initial;
    if (auto bad = core::domain_rules({{"time.dt", p.time.dt, Domain::Positive},
                                       {"w", p.w, Domain::Positive},
                                       {"kappa", p.kappa, Domain::Positive},
                                       {"L_xi", p.L_xi, Domain::Positive},
                                       {"Vm", p.Vm, Domain::Positive},
                                       {"epsilon", p.epsilon, Domain::Positive},
                                       {"k_oxide", p.k_oxide, Domain::Positive},
                                       {"chi_min", p.chi_min, Domain::NonNegative},
                                       {"initial.cO_initial", init.cO_initial, Domain::Fraction},
                                       {"initial.cO_surface", init.cO_surface, Domain::Fraction},
                                       {"initial.interface_width", init.interface_width, Domain::Positive},
                                       {"initial.gas_zone_width", init.gas_zone_width, Domain::Finite}})) {
        return bad;
    }
    if (p.use_staggered) {
        if (auto bad = core::domain_rules({{"reaction_reduced_factor", p.reaction_reduced_factor, Domain::NonNegative},
                                           {"reaction_tolerance", p.reaction_tolerance, Domain::Finite}})) {
            return bad;
        }
    }
    if (p.use_adaptive_dt) {
        if (auto bad = core::domain_rules({{"dt_min", p.dt_min, Domain::Positive},
                                           {"dt_max", p.dt_max, Domain::Positive},
                                           {"dt_safety", p.dt_safety, Domain::Positive}})) {
            return bad;
        }
        // The adaptive step clamps dt to [dt_min, dt_max], which needs the one below the other.
        if (!(p.dt_min <= p.dt_max)) {
            return "dt_min = " + core::format_readable(p.dt_min) + " exceeds dt_max = " +
                   core::format_readable(p.dt_max) + ": the adaptive step takes dt between them; use dt_min <= " +
                   core::format_readable_down(p.dt_max);
        }
    }
    return std::nullopt;
}

// The number of random nuclei, at most one per point of the grid (each is drawn and painted at load),
// and the domains of their radius and zone, when there are any.
template <class Phase>
std::optional<std::string> check_random_nuclei(const InitialParamsT<Phase>& init, const core::GridParamsExtent& grid) {
    using core::Domain;
    if (init.random_nuclei_count == 0) return std::nullopt;
    if (auto bad = core::refuse_count_beyond_grid("initial.random_nuclei_count", init.random_nuclei_count, "nuclei",
                                                  grid.nx, grid.ny, grid.nz)) {
        return bad;
    }
    return core::domain_rules({{"initial.random_nuclei_radius", init.random_nuclei_radius, Domain::Positive},
                               {"initial.random_zone_width", init.random_zone_width, Domain::Positive}});
}

// The domains of an alloy with oxides: the A content of the initial state a mole fraction, the four
// mobilities and any diffusivity given in their place finite (their signs follow), and with the
// temperature dependence the temperature, prefactors and activation energies finite.
template <class P>
std::optional<std::string> check_alloy_domains(const P& p) {
    using core::Domain;
    if (auto bad = core::domain_rules({{"initial.cA_initial", p.initial.cA_initial, Domain::Fraction},
                                       {"M_A_gamma", p.M_A_gamma, Domain::Finite},
                                       {"M_O_gamma", p.M_O_gamma, Domain::Finite},
                                       {"M_A_oxide", p.M_A_oxide, Domain::Finite},
                                       {"M_O_oxide", p.M_O_oxide, Domain::Finite},
                                       {"D_A_gamma", p.D_A_gamma.value_or(0.0), Domain::Finite},
                                       {"D_O_gamma", p.D_O_gamma.value_or(0.0), Domain::Finite},
                                       {"D_A_oxide", p.D_A_oxide.value_or(0.0), Domain::Finite},
                                       {"D_O_oxide", p.D_O_oxide.value_or(0.0), Domain::Finite}})) {
        return bad;
    }
    if (!p.use_temperature_dependence) return std::nullopt;
    return core::domain_rules({{"temperature", p.temperature, Domain::Finite},
                               {"D_A_gamma_prefactor", p.D_A_gamma_prefactor, Domain::Finite},
                               {"Q_A_gamma", p.Q_A_gamma, Domain::Finite},
                               {"D_O_gamma_prefactor", p.D_O_gamma_prefactor, Domain::Finite},
                               {"Q_O_gamma", p.Q_O_gamma, Domain::Finite}});
}

// The floor of the susceptibility as a solver's written totals count it: chi_min (mu - zero).
struct ContentFloor {
    double chi_min, zero;
};

// The content c_oxide + mu / k_oxide an oxide holds at each potential `mu` of the start where the
// initial state places it: a content outside [0, 1] is one the model cannot hold, so the start is
// refused with core::start_text naming `field` and the keys that set the potentials. It writes no
// warning, so that a search for a value that holds may ask it often.
std::optional<std::string> oxide_start_refusal(std::string_view field, double c_oxide, double k_oxide,
                                               std::initializer_list<double> potentials,
                                               std::span<const core::StartKey> keys);

// The contents `own` a phase holds at the start's `potentials` (`field` names them), as the files write
// them, with the floor `floor` added. A total outside [0, 1] is a content the model computes with: the
// load says so in a warning naming `keys` and chi_min, and the run goes on. A total that is not finite
// (a floor beyond the doubles) is none it computes with: refused naming the same keys.
std::optional<std::string> check_start_total(std::string_view field, ContentFloor floor,
                                             std::initializer_list<double> potentials, std::span<const double> own,
                                             std::span<const core::StartKey> keys);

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
