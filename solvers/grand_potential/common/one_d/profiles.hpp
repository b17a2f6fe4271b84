// What the two periodic 1-D grand-potential solvers (binary and ternary) share up to their time step:
// the kind of initial profile, the 1-D grid and output records, the head of both configuration records
// and their rules, the reading of the entry's own keys, the profile shapes and the model's helpers.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/coefficient_rules.hpp"
#include "core/config_road.hpp"
#include "core/core_error.hpp"
#include "core/field.hpp"
#include "core/number_text.hpp"
#include "core/numeric.hpp"
#include "core/record_reader.hpp"
#include "core/stability.hpp"
#include "core/step_limits.hpp"
#include "tessalume/config_value.hpp"
#include "tessalume/progress.hpp"

namespace tessalume::gp_one_d {
// ---------------------------------------------------------------------------------------------------------
// Kind of initial profile

enum class InitType : std::uint8_t { Step, SingleInterface, Sinusoidal, Random, Uniform };

// The variant's name as printed: "Step", "SingleInterface", "Sinusoidal", "Random", "Uniform".
std::string_view init_type_name(InitType t);

const core::EnumForm<InitType>& init_type_form();

// A string, or a table with one key naming the variant and an empty table or array as its value.
core::ReadResult<InitType> deserialize_init_type(const toml::node& n);

// ---------------------------------------------------------------------------------------------------------
// Grid and output records

// The 1-D grid: point count and domain length, both required ("struct GridParams").
struct OneDGridParams {
    std::uint64_t nx = 0;
    double Lx = 0.0;
    static const core::Record<OneDGridParams>& toml_record();
    friend bool operator==(const OneDGridParams&, const OneDGridParams&) = default;
};

// Output of a 1-D solver ("struct OutputParams"); every field has a default, the directory's depending
// on the solver.
struct OneDOutputParams {
    std::string directory;
    std::string prefix = "output";
    std::uint64_t interval = 10000;
    std::uint64_t stats_interval = 1000;
    bool save_csv = true;
    bool save_summary = true;
    friend bool operator==(const OneDOutputParams&, const OneDOutputParams&) = default;
};

OneDOutputParams default_one_d_output(std::string directory);

core::Record<OneDOutputParams> make_one_d_output_record(const std::string& default_directory);

// The refusal of an output or statistics interval of 0 for a run that steps (config::refuse_zero_interval).
std::optional<std::string> refuse_zero_interval(const ConfigValue& config, std::uint64_t num_steps,
                                                const OneDOutputParams& o);

// The first nine fields of both configuration records, in their order: grid, time, output (whose
// directory defaults to `default_directory`), interface_width, interface_energy, gamma_val, kappa, m
// and mobility. Each solver adds its own fields after them.
template <class P>
core::Record<P> make_one_d_record_head(const char* name, const std::string& default_directory) {
    const auto output = std::make_shared<const core::Record<OneDOutputParams>>(make_one_d_output_record(default_directory));
    core::Record<P> r(name);
    r.required("grid", &P::grid)
        .required("time", &P::time)
        .defaulted("output", &P::output, default_one_d_output(default_directory),
                   core::ValueReader<OneDOutputParams>([output](const toml::node& n) { return output->read(n); }))
        .defaulted("interface_width", &P::interface_width, 2.0)
        .defaulted("interface_energy", &P::interface_energy, 0.2)
        .defaulted("gamma_val", &P::gamma_val, 1.5)
        .defaulted("kappa", &P::kappa, 1.0)
        .defaulted("m", &P::m, 1.0)
        .defaulted("mobility", &P::mobility, 1.0);
    return r;
}

// How a configuration spells its keys: the TOML file of `config_file` in lower case (`d`, `va`,
// `d_a`), the entry's own keys as the examples write them (`D`, `Va`, `D_A`). Messages name a key as
// its configuration wrote it.
using Spelling = core::KeySpelling;

// The key of `spelling`: `file` in a file, `inline_key` among the entry's own keys.
inline const char* key_of(Spelling spelling, const char* file, const char* inline_key) {
    return spelling == Spelling::File ? file : inline_key;
}

// The rule of a value that must be above zero, whose refusal keeps its own words: "{words}, got
// {value}" for a value at or below zero, "{key} must be finite, got {value}" for one that is not
// finite, else nothing.
std::optional<std::string> positive_rule(std::string_view words, std::string_view key, double value);

// The rules both validations start with, in this order: nx, Lx, dt, kappa and mobility.
template <class P>
std::optional<std::string> check_leading_rules(const P& p) {
    if (p.grid.nx == 0) return "Grid nx must be positive";
    if (auto bad = positive_rule("Grid Lx must be positive", "grid.Lx", p.grid.Lx)) return bad;
    if (auto bad = positive_rule("Time step dt must be positive", "time.dt", p.time.dt)) return bad;
    if (auto bad = positive_rule("kappa must be positive", "kappa", p.kappa)) return bad;
    return positive_rule("mobility must be positive", "mobility", p.mobility);
}

// Checks shared by both validations, after their own rules: the periodic step reads points 1 and
// n - 2, and every profile array must be representable.
std::optional<std::string> check_grid_capacity(std::uint64_t nx, std::uint64_t arrays);

// The domains of the keys both configurations share, after the solver's own positive rules: the
// interface energy and the well height m positive, gamma_val (the cross term of the double well, which
// at or below zero leaves the beta state without a well) positive, the order parameters of the two
// sides finite (the profiles clamp them to [0, 1]), the noise amplitude finite.
template <class P>
std::optional<std::string> check_shared_domains(const P& p) {
    using core::Domain;
    return core::domain_rules({{"interface_energy", p.interface_energy, Domain::Positive},
                               {"gamma_val", p.gamma_val, Domain::Positive},
                               {"m", p.m, Domain::Positive},
                               {"eta_left", p.eta_left, Domain::Finite},
                               {"eta_right", p.eta_right, Domain::Finite},
                               {"noise_amplitude", p.noise_amplitude, Domain::Finite}});
}

// ---------------------------------------------------------------------------------------------------------
// The entry's own keys (the inline road)

// The init_type key: a name of an initial profile, else Step.
InitType inline_init_type(const ConfigValue& c);


// The four required values of the inline road, checked in their fixed order.
struct InlineRequired {
    OneDGridParams grid;
    std::uint64_t num_steps = 0;
    double dt = 0.0;
};

std::expected<InlineRequired, std::string> read_inline_required(const ConfigValue& config);

// The output keys of the inline road; there is no key for save_summary.
void read_inline_output(const ConfigValue& c, OneDOutputParams& o);

// The keys both configurations share, read from the entry's own keys into a record P with its own
// defaults for the rest: the required grid and time, then interface_width, interface_energy,
// gamma_val, kappa, m, mobility, Va, noise_amplitude, eta_left, eta_right, init_type,
// interface_position and the output keys.
template <class P>
std::expected<P, std::string> read_inline_shared(const ConfigValue& c) {
    auto required = read_inline_required(c);
    if (!required) return std::unexpected(std::move(required.error()));
    P p;
    p.grid = required->grid;
    p.time.dt = required->dt;
    p.time.num_steps = required->num_steps;
    core::config::assign(c, "interface_width", p.interface_width);
    core::config::assign(c, "interface_energy", p.interface_energy);
    core::config::assign(c, "gamma_val", p.gamma_val);
    core::config::assign(c, "kappa", p.kappa);
    core::config::assign(c, "m", p.m);
    core::config::assign(c, "mobility", p.mobility);
    core::config::assign(c, "Va", p.va);
    core::config::assign(c, "noise_amplitude", p.noise_amplitude);
    core::config::assign(c, "eta_left", p.eta_left);
    core::config::assign(c, "eta_right", p.eta_right);
    p.init_type = inline_init_type(c);
    core::config::assign(c, "interface_position", p.interface_position);
    read_inline_output(c, p.output);
    return p;
}

// Reads a configuration record by the road the entry chooses and validates it (core::read_config_road)
// with the keys spelled as that road writes them; the error is the message of the Configuration error.
template <class P>
std::expected<P, std::string> read_by_road(const ConfigValue& config,
                                           std::expected<P, std::string> (*read_inline)(const ConfigValue&)) {
    return core::read_config_road_spelled<P>(config, read_inline);
}

// ---------------------------------------------------------------------------------------------------------
// Initial profiles and model helpers

// A 1-D profile as a field: nx values, spacing Lx / nx, ny = nz = 1.
core::Field3D profile_field(std::vector<double> values, const OneDGridParams& grid);

// The index of the first point right of the step: the position when it is not negative, else n / 2.
std::uint64_t interface_index(std::int64_t position, std::uint64_t n);
// tanh interface at the centre: near 1 left of it, near 0 right of it.
inline double tanh_profile(double x, double Lx, double width) { return 0.5 * (std::tanh((0.5 * Lx - x) / width) + 1.0); }
// One period of a sine over the domain, between 0 and 1.
inline double sine_profile(double x, double Lx) { return 0.5 * std::sin(x * (6.283185307179586 / Lx)) + 0.5; }
// The interpolation function h(eta), with 1e-10 in the denominator.
inline double interpolation_h(double eta) {
    const double om = 1.0 - eta;
    return (eta * eta) / ((om * om + eta * eta) + 1e-10);
}
// The derivative term p(eta) = 2 eta (1 - eta)^2 / ((eta^2 + (1 - eta)^2)^2 + 1e-10) of the step.
inline double interpolation_derivative(double eta) {
    const double om = 1.0 - eta;
    const double s = eta * eta + om * om;
    return ((2.0 * eta) * (om * om)) / (s * s + 1e-10);
}
// The double-well term w(eta) = eta^3 - eta + 2 gamma eta (1 - eta)^2.
inline double double_well(double eta, double gamma) {
    const double om = 1.0 - eta;
    return ((gamma * (2.0 * eta)) * (om * om)) + ((eta * eta) * eta - eta);
}

// Periodic neighbours: both end points take n - 2 on the left and 1 on the right.
inline std::size_t left_of(std::size_t i, std::size_t n) { return i == 0 ? n - 2 : i - 1; }
inline std::size_t right_of(std::size_t i, std::size_t n) { return i == n - 1 ? 1 : i + 1; }
// ((f[L] - 2 f[i]) + f[R]) / dx2, in the order the eta update uses.
inline double periodic_laplacian_lr(const std::vector<double>& f, std::size_t i, double dx2) {
    const std::size_t n = f.size();
    return ((f[left_of(i, n)] - 2.0 * f[i]) + f[right_of(i, n)]) / dx2;
}
// ((f[R] - 2 f[i]) + f[L]) / dx2, in the order the chemical-potential updates use.
inline double periodic_laplacian_rl(const std::vector<double>& f, std::size_t i, double dx2) {
    const std::size_t n = f.size();
    return ((f[right_of(i, n)] - 2.0 * f[i]) + f[left_of(i, n)]) / dx2;
}
// The end points copy the points that their periodic neighbours see.
inline void copy_ends(std::vector<double>& f) {
    const std::size_t n = f.size();
    f[0] = f[n - 2];
    f[n - 1] = f[1];
}

// The order-parameter half of both steps, once the scratch `s` holds the phase grand potentials
// omega_alpha and omega_beta of every point: the bulk force, the Laplacian of eta, the rate of eta
// and its clamped explicit update, pass by pass over the whole line.
template <class P, class Scratch>
void advance_eta(const P& p, std::vector<double>& eta, Scratch& s, double m_eff, double dt, double dx2) {
    const std::size_t n = eta.size();
    for (std::size_t i = 0; i < n; ++i) {
        s.bulk_force[i] = (s.omega_alpha[i] - s.omega_beta[i]) * interpolation_derivative(eta[i]) +
                          m_eff * double_well(eta[i], p.gamma_val);
    }
    for (std::size_t i = 0; i < n; ++i) s.lap_eta[i] = periodic_laplacian_lr(eta, i, dx2);

    for (std::size_t i = 0; i < n; ++i) s.eta_rate[i] = p.mobility * (p.kappa * s.lap_eta[i] - s.bulk_force[i]);
    for (std::size_t i = 0; i < n; ++i) eta[i] = core::clamp_unit_keep_nan(eta[i] + dt * s.eta_rate[i]);
}

// The slope of double_well: w'(eta) = 3 eta^2 - 1 + 2 gamma (1 - eta)(1 - 3 eta).
inline double double_well_slope(double eta, double gamma) {
    return ((3.0 * eta) * eta - 1.0) + ((2.0 * gamma) * (1.0 - eta)) * (1.0 - 3.0 * eta);
}

// The limit of both steps with eta and the chemical potentials coupled, linearised where the phases
// coexist (every mu = 0), at the grid's fastest mode (spacing h): eta decays at a = L (kappa 4/h² +
// m_eff w'(eta)), and a potential that eta's change moves by jump·(de/dt)/chi drives eta back through
// the bulk force's p(eta)·jump/Va, an exchange k = L p(eta) jump² / (Va chi) (core::coupled_decay_rate).
// `exchange(eta)` gives {k, d} at a value of eta: the exchanges summed over the potentials and the
// fastest of their diffusion rates there. The values of eta across an interface are sampled finely
// enough that the largest rate is found to a fraction of a per cent. The limit is 1/rate, half the
// step's stability limit, for the reason of ringing_limit: beyond it the fastest coupled mode, mu's
// value alternating from point to point, flips its sign each step, and the jump of eta at the periodic
// wrap, which moves mu there, rings in mu for tens of steps (half the range of c off a fifth of the
// step at t = 0.1 where this limit binds at 0.9 of 2/rate). The rate is never below eta's or the
// fastest diffusion's, so this limit never lies above 1/rate of either; every run with an interface
// crosses those values of eta, so it is sharp.
template <class P, class Exchange>
double coupled_limit(const P& p, double m_eff, double h, Exchange exchange) {
    const double modes = 4.0 / (h * h);
    constexpr int kSamples = 1000;
    double fastest = 0.0;
    for (int q = 0; q <= kSamples; ++q) {
        const double eta = static_cast<double>(q) / kSamples;
        const double a = p.mobility * (p.kappa * modes + m_eff * double_well_slope(eta, p.gamma_val));
        const auto [k, d] = exchange(eta, modes);
        fastest = std::max(fastest, core::coupled_decay_rate(a, k, d));
    }
    return fastest > 0.0 ? 1.0 / fastest : std::numeric_limits<double>::infinity();
}

// The Allen-Cahn step's limit on ringing, below every other limit of that step. eta's finest mode on the
// grid (a value alternating from point to point, which every jump holds: the start's tanh profile jumps
// between 0 and 1 at the periodic wrap) decays at rate = L (kappa 4/h² + curvature), and one step
// multiplies it by 1 - dt rate. The step is stable down to -1 (dt = 2/rate), but below 0 the mode flips
// its sign each step and shrinks by |1 - dt rate| where the model shrinks it by exp(-dt rate): at 0.9 of
// the stability limit by 0.8 a step against 0.17, so a jump rings for tens of steps and every profile in
// that time lies far from a smaller step's (half the range of c one step after the start, 7 % of it ten
// steps later). At dt <= 1/rate no mode changes sign and the ringing is gone within a few steps.
// The curvature is the bulk force's at the bulk states 0 and 1: p(eta) (omega_alpha - omega_beta) +
// m_eff w(eta) has slope p'(0) = 2 times the grand potentials' gap at eta = 0, beside m_eff w'; the gap
// is largest where mu lies farthest from equilibrium, at the start (`gap`, its largest magnitude there).
// The limit also keeps a point that falls into its well, as every point beside an interface does, from
// overshooting 0 or 1 (beyond 1 / (L curvature)), where the clamp to [0, 1] would cut eta's change while
// mu takes eta's whole rate, so that the solute the run conserves would change with dt.
template <class P>
core::StepLimit ringing_limit(const P& p, double m_eff, double gap, double h) {
    const double curvature = m_eff * std::max(2.0, 2.0 * p.gamma_val - 1.0) + 2.0 * std::max(gap, 0.0);
    const double twice = 1.0 / core::damped_diffusion_limit(p.mobility * p.kappa, p.mobility * curvature, {h});
    return {twice > 0.0 ? 0.5 / twice : std::numeric_limits<double>::infinity(),
            "Allen-Cahn step at the grid's finest mode, which a larger step flips in sign each step so that a "
            "jump rings, L*kappa = " + core::format_readable(p.mobility * p.kappa) + ", bulk curvature = " +
                core::format_readable(curvature) +
                (gap > 0.0 ? ", |omega_alpha - omega_beta| up to " + core::format_readable(gap) : ""),
            true};
}

// Running extremes that skip NaN: start at the largest finite double and its negative.
struct Extremes {
    double min = std::numeric_limits<double>::max();
    double max = -std::numeric_limits<double>::max();
    void add(double v) {
        if (v < min) min = v;
        if (v > max) max = v;
    }
};

// The first value of each of N state fields that is not finite or lies outside the range the model keeps
// that field in (every finite value unless `keep` narrows it), noted during a pass that reads the fields
// anyway (the census of the statistics).
template <std::size_t N>
struct NonFiniteWatch {
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    std::array<std::size_t, N> first;
    std::array<double, N> value{};
    std::array<double, N> lo, hi;
    NonFiniteWatch() {
        first.fill(kNone);
        lo.fill(-std::numeric_limits<double>::infinity());
        hi.fill(std::numeric_limits<double>::infinity());
    }
    void keep(std::size_t field, double low, double high) {
        lo[field] = low;
        hi[field] = high;
    }
    void see(std::size_t field, std::size_t i, double v) {
        if (!(v >= lo[field] && v <= hi[field] && std::isfinite(v)) && first[field] == kNone) {
            first[field] = i;
            value[field] = v;
        }
    }
    // The unstable-run failure at `step` for the first field, in the order of `names`, that holds such
    // a value, at its lowest point of the `nx`.
    std::optional<core::CoreError> failure(std::uint64_t step, const std::array<std::string_view, N>& names,
                                           std::size_t nx) const {
        for (std::size_t f = 0; f < N; ++f) {
            if (first[f] == kNone) continue;
            if (!std::isfinite(value[f])) return core::unstable_error(step, names[f], first[f], nx, 1);
            return core::CoreError::execution(
                core::out_of_range_message(step, names[f], value[f], lo[f], hi[f], first[f], 0, 0));
        }
        return std::nullopt;
    }
};

// The same failure from a pass of its own over each field, in the order of `names`, each against its
// range in `ranges` (lo, hi).
template <std::size_t N>
std::optional<core::CoreError> check_state_fields(std::uint64_t step, const std::array<std::string_view, N>& names,
                                                  const std::array<const std::vector<double>*, N>& fields,
                                                  const std::array<std::pair<double, double>, N>& ranges) {
    for (std::size_t f = 0; f < N; ++f) {
        const auto [lo, hi] = ranges[f];
        if (auto bad = core::check_range(step, names[f], *fields[f], fields[f]->size(), 1, lo, hi)) return bad;
    }
    return std::nullopt;
}

// eta_min, eta_max (NaN skipped) and eta_mean of a profile; active_grains and colors_used are 0.
ProgressMetrics eta_metrics(const std::vector<double>* eta);

}  // namespace tessalume::gp_one_d

namespace tessalume::core {
template <>
struct TomlRead<gp_one_d::InitType> {
    static ReadResult<gp_one_d::InitType> read(const toml::node& n) { return gp_one_d::deserialize_init_type(n); }
};
}  // namespace tessalume::core
