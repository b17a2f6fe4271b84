// Pieces shared by the three oxidation solvers (alloy oxidation, pure metal, single oxide): the
// output and initial-state records, the shared blocks of the configuration records and the inline
// keys, the grid geometry, the stencil with its zero-flux x and periodic y/z neighbours, the
// one-order-parameter kernels, the boundary copies and gas zone, the tanh nuclei, random nucleus
// placement and the planar Wagner layer, the adaptive time step and reaction sub-steps, the banner,
// status and statistics text, the snapshot writer, the console run loop and the solver shell.
//
// Header only: each solver is its own library and uses these pieces without linking another.
#pragma once

#include <array>
#include <cerrno>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "core/config_records.hpp"
#include "core/core_error.hpp"
#include "core/field.hpp"
#include "core/number_text.hpp"
#include "core/numeric.hpp"
#include "core/output/output.hpp"
#include "core/panic.hpp"
#include "core/parallel.hpp"
#include "core/record_reader.hpp"
#include "core/reporters.hpp"
#include "core/rng.hpp"
#include "core/stability.hpp"
#include "tessalume/config_value.hpp"
#include "tessalume/error.hpp"
#include "tessalume/plugin.hpp"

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

inline OutputParams default_output(std::string directory, std::string prefix) {
    return OutputParams{std::move(directory), std::move(prefix), 1000, 100, true, false};
}

// The record of the output table or array with the given defaults.
inline core::Record<OutputParams> make_output_record(const OutputParams& d) {
    return core::Record<OutputParams>("OutputParams")
        .defaulted("directory", &OutputParams::directory, d.directory)
        .defaulted("prefix", &OutputParams::prefix, d.prefix)
        .defaulted("interval", &OutputParams::interval, d.interval)
        .defaulted("stats_interval", &OutputParams::stats_interval, d.stats_interval)
        .defaulted("save_vtk", &OutputParams::save_vtk, d.save_vtk)
        .defaulted("save_csv", &OutputParams::save_csv, d.save_csv);
}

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
            return at + ".center_x out of bounds [0, " + core::format_shortest(Lx) + "]";
        }
        if (n.center_y < 0.0 || n.center_y > Ly) {
            return at + ".center_y out of bounds [0, " + core::format_shortest(Ly) + "]";
        }
    }
    return std::nullopt;
}

// The validation rules that open every oxidation configuration: grid (the stencil and the boundary
// step need two cells along x and along y, the spacings positive finite lengths; Lz counts only with
// two or more layers), time step, w, kappa, L_xi.
inline std::optional<std::string> check_grid_time_w_kappa(const core::GridParamsExtent& g, const core::TimeParams& t,
                                                          double w, double kappa, double L_xi) {
    if (g.nx == 0 || g.ny == 0) return "Grid dimensions must be positive";
    if (g.nx < 2 || g.ny < 2) return "Grid dimensions nx and ny must be at least 2";
    auto bad_length = [](double v) { return !(v > 0.0) || !std::isfinite(v); };
    if (bad_length(g.Lx)) return "grid.Lx must be positive and finite";
    if (bad_length(g.Ly)) return "grid.Ly must be positive and finite";
    if (g.nz >= 2 && bad_length(g.Lz)) return "grid.Lz must be positive and finite";
    if (t.dt <= 0.0) return "Time step must be positive";
    if (w <= 0.0) return "w must be positive";
    if (kappa <= 0.0) return "kappa must be positive";
    if (L_xi <= 0.0) return "L_xi must be positive";
    return std::nullopt;
}

// A named number of the model, for the finiteness rule below.
struct NamedValue {
    const char* key;
    double value;
};

// "{key} must be finite" for the first value that is NaN or infinite, in the order given.
inline std::optional<std::string> check_finite_values(std::initializer_list<NamedValue> values) {
    for (const NamedValue& v : values) {
        if (!std::isfinite(v.value)) return std::string(v.key) + " must be finite";
    }
    return std::nullopt;
}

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
inline std::expected<InlineGridTime, std::string> read_inline_grid_time(const ConfigValue& config) {
    const ConfigValue* grid = config.get("grid");
    if (!grid) return std::unexpected("Missing 'grid' configuration");
    const ConfigValue* time = config.get("time");
    if (!time) return std::unexpected("Missing 'time' configuration");
    auto count = [](const ConfigValue& o, const char* key) -> std::optional<std::uint64_t> {
        const ConfigValue* v = o.get(key);
        return v ? v->as_u64() : std::nullopt;
    };
    auto number = [](const ConfigValue& o, const char* key) -> std::optional<double> {
        const ConfigValue* v = o.get(key);
        return v ? v->as_f64() : std::nullopt;
    };
    InlineGridTime out;
    const auto nx = count(*grid, "nx");
    if (!nx) return std::unexpected("Missing 'grid.nx'");
    const auto ny = count(*grid, "ny");
    if (!ny) return std::unexpected("Missing 'grid.ny'");
    const auto Lx = number(*grid, "Lx");
    if (!Lx) return std::unexpected("Missing 'grid.Lx'");
    const auto Ly = number(*grid, "Ly");
    if (!Ly) return std::unexpected("Missing 'grid.Ly'");
    out.grid = core::GridParamsExtent{*nx, *ny, count(*grid, "nz").value_or(1), *Lx, *Ly,
                                      number(*grid, "Lz").value_or(1.0)};
    const auto dt = number(*time, "dt");
    if (!dt) return std::unexpected("Missing 'time.dt'");
    const auto num_steps = count(*time, "num_steps");
    if (!num_steps) return std::unexpected("Missing 'time.num_steps'");
    out.time = core::TimeParams{*dt, *num_steps};
    return out;
}

// Optional inline keys: a value of another kind leaves the target as it is.
inline void inline_number(const ConfigValue& c, const char* key, double& target) {
    if (const ConfigValue* v = c.get(key)) {
        if (auto x = v->as_f64()) target = *x;
    }
}
inline void inline_count(const ConfigValue& c, const char* key, std::uint64_t& target) {
    if (const ConfigValue* v = c.get(key)) {
        if (auto x = v->as_u64()) target = *x;
    }
}
inline void inline_flag(const ConfigValue& c, const char* key, bool& target) {
    if (const ConfigValue* v = c.get(key)) {
        if (auto x = v->as_bool()) target = *x;
    }
}
inline void inline_text(const ConfigValue& c, const char* key, std::string& target) {
    if (const ConfigValue* v = c.get(key)) {
        if (const std::string* s = v->as_str()) target = *s;
    }
}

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
    inline_number(c, "w", p.w);
    inline_number(c, "kappa", p.kappa);
    inline_number(c, "L_xi", p.L_xi);
    inline_number(c, "Vm", p.Vm);
    inline_number(c, "epsilon", p.epsilon);
    inline_number(c, "k_oxide", p.k_oxide);
    inline_number(c, "chi_min", p.chi_min);
    inline_number(c, "temperature", p.temperature);
    inline_flag(c, "use_temperature_dependence", p.use_temperature_dependence);
    inline_text(c, "output_directory", p.output.directory);
    inline_count(c, "output_interval", p.output.interval);
    return p;
}

// The inline keys of an alloy with oxides: mu_gamma_const and the temperature dependence of the
// gamma mobilities.
template <class P>
void read_inline_alloy(const ConfigValue& c, P& p) {
    inline_number(c, "mu_gamma_const", p.mu_gamma_const);
    inline_number(c, "D_A_gamma_prefactor", p.D_A_gamma_prefactor);
    inline_number(c, "Q_A_gamma", p.Q_A_gamma);
    inline_number(c, "D_O_gamma_prefactor", p.D_O_gamma_prefactor);
    inline_number(c, "Q_O_gamma", p.Q_O_gamma);
}

// The string under "config_file" when the configuration names a file; otherwise the inline road.
inline const std::string* config_file_of(const ConfigValue& config) {
    const ConfigValue* f = config.get("config_file");
    return f ? f->as_str() : nullptr;
}

// The record of a configuration, validated: from the TOML file named by a text "config_file" (every
// failure then reads "Failed to load config file: " and its cause), otherwise from the inline keys
// read by `read_inline` (failures as they are).
template <class P, class InlineReader>
std::expected<P, std::string> read_params(const ConfigValue& config, InlineReader&& read_inline) {
    if (const std::string* file = config_file_of(config)) {
        auto read = core::read_toml_file<P>(std::filesystem::path(*file));
        if (!read) return std::unexpected("Failed to load config file: " + read.error());
        if (auto bad = read->validate()) return std::unexpected("Failed to load config file: " + *bad);
        return std::move(*read);
    }
    std::expected<P, std::string> read = read_inline(config);
    if (!read) return read;
    if (auto bad = read->validate()) return std::unexpected(std::move(*bad));
    return read;
}

inline std::unexpected<Error> configuration_failure(std::string message) {
    return std::unexpected(core::CoreError::configuration(std::move(message)).to_error());
}

inline Error not_initialized() { return Error::other("Solver not initialized. Call load_config first."); }

// What a kernel, writer or step returns when no configuration has been loaded.
inline core::CoreResult<> not_configured() { return std::unexpected(core::CoreError::execution("Solver not initialized")); }

// ---------------------------------------------------------------------------------------------------------
// Grid

// Cell counts and spacings of the fields: dx = Lx / nx, dy = Ly / ny, dz = Lz / nz with two or more
// layers and 1.0 otherwise.
struct Geometry {
    std::size_t nx = 0, ny = 0, nz = 0;
    double dx = 1.0, dy = 1.0, dz = 1.0;
};

inline Geometry geometry_of(const core::GridParamsExtent& g) {
    Geometry out;
    out.nx = static_cast<std::size_t>(g.nx);
    out.ny = static_cast<std::size_t>(g.ny);
    out.nz = static_cast<std::size_t>(g.nz);
    out.dx = g.Lx / static_cast<double>(g.nx);
    out.dy = g.Ly / static_cast<double>(g.ny);
    out.dz = g.nz >= 2 ? g.Lz / static_cast<double>(g.nz) : 1.0;
    return out;
}

inline core::Field3D zero_field(const Geometry& g) { return core::Field3D::zeros(g.nx, g.ny, g.nz, g.dx, g.dy, g.dz); }

inline Geometry geometry_of(const core::Field3D& f) { return Geometry{f.nx, f.ny, f.nz, f.dx, f.dy, f.dz}; }

// The three second differences (f(+1) - 2f) + f(-1) of cell (i, j, k): along x a neighbour beyond a
// face is the cell itself, along y and z the indices wrap.
struct SecondDifferences {
    double xx, yy, zz;
};

inline SecondDifferences second_differences(const double* f, std::size_t nx, std::size_t ny, std::size_t nz,
                                            std::size_t i, std::size_t j, std::size_t k) {
    const std::size_t row = nx;
    const std::size_t plane = nx * ny;
    const std::size_t c = i + nx * (j + ny * k);
    const std::size_t xm = i > 0 ? c - 1 : c;
    const std::size_t xp = i + 1 < nx ? c + 1 : c;
    const std::size_t ym = j > 0 ? c - row : c + row * (ny - 1);
    const std::size_t yp = j + 1 < ny ? c + row : c - row * (ny - 1);
    const std::size_t zm = k > 0 ? c - plane : c + plane * (nz - 1);
    const std::size_t zp = k + 1 < nz ? c + plane : c - plane * (nz - 1);
    const double two_f = 2.0 * f[c];
    return SecondDifferences{(f[xp] - two_f) + f[xm], (f[yp] - two_f) + f[ym], (f[zp] - two_f) + f[zm]};
}

// The row (j, k) of a field and its neighbour rows in y and z (wrapping), for stencils that walk a
// row at a time.
struct RowNeighbours {
    const double* c;
    const double* ym;
    const double* yp;
    const double* zm;
    const double* zp;
};

inline RowNeighbours row_neighbours(const double* f, std::size_t nx, std::size_t ny, std::size_t nz, std::size_t j,
                                    std::size_t k) {
    const std::size_t jm = j > 0 ? j - 1 : ny - 1, jp = j + 1 < ny ? j + 1 : 0;
    const std::size_t km = k > 0 ? k - 1 : nz - 1, kp = k + 1 < nz ? k + 1 : 0;
    return RowNeighbours{f + nx * (j + ny * k), f + nx * (jm + ny * k), f + nx * (jp + ny * k), f + nx * (j + ny * km),
                         f + nx * (j + ny * kp)};
}

// The second differences of cell i of a row (the same values as second_differences).
inline SecondDifferences row_second_differences(const RowNeighbours& r, std::size_t nx, std::size_t i) {
    const std::size_t xm = i > 0 ? i - 1 : i, xp = i + 1 < nx ? i + 1 : i;
    const double two_f = 2.0 * r.c[i];
    return SecondDifferences{(r.c[xp] - two_f) + r.c[xm], (r.yp[i] - two_f) + r.ym[i], (r.zp[i] - two_f) + r.zm[i]};
}

// (i, j, k) of a flat index.
struct CellIndex {
    std::size_t i, j, k;
};
inline CellIndex cell_of(std::size_t idx, std::size_t nx, std::size_t ny) {
    const std::size_t t = idx / nx;
    return CellIndex{idx % nx, t % ny, t / ny};
}

// Calls body(c) for every cell c < n: on the worker pool for grids large enough to pay for waking
// it, on the calling thread otherwise. Bodies write only their own cell, so both give the same
// result.
inline constexpr std::size_t kParallelMinimumCells = std::size_t{1} << 14;

template <class F>
void for_cells(std::size_t n, F&& body) {
    core::parallel_for(0, n, 1, body, kParallelMinimumCells);
}

// Calls body(j, k, first) for every grid row, first being the index of its cell i = 0: on the worker
// pool for grids large enough, on the calling thread otherwise. Bodies write only their own row.
template <class F>
void for_rows(std::size_t nx, std::size_t ny, std::size_t nz, F&& body) {
    auto row = [&](std::size_t r) { body(r % ny, r / ny, nx * r); };
    core::parallel_for(0, ny * nz, nx, row, kParallelMinimumCells);
}

// ---------------------------------------------------------------------------------------------------------
// Order-parameter functions (a clamp that keeps NaN)

inline double clamp01(double v) { return v < 0.0 ? 0.0 : (v > 1.0 ? 1.0 : v); }

// h = P^3 (6 P^2 - 15 P + 10) of the clamped value.
inline double interpolation(double v) {
    const double p = clamp01(v);
    return ((p * p) * p) * ((6.0 * (p * p) - 15.0 * p) + 10.0);
}

// 30 P^2 (P - 1)^2 of the clamped value.
inline double interpolation_slope(double v) {
    const double p = clamp01(v);
    const double q = p - 1.0;
    return (30.0 * (p * p)) * (q * q);
}

// 2x - 6x^2 + 4x^3, the slope of the double well x^2 (1 - x)^2, on the unclamped value.
inline double double_well_slope(double x) { return ((2.0 * x) - 6.0 * (x * x)) + 4.0 * ((x * x) * x); }

// A concentration that counts only where positive (NaN counts 0).
inline double positive_part(double c) { return c > 0.0 ? c : 0.0; }

// The same functions on min(1, max(0, v)) with min and max that pass over NaN (a NaN becomes 0), as
// the single-order-parameter solvers use them. Written out, the clamp gives what std::fmin(1.0,
// std::fmax(0.0, v)) gives for every value arithmetic produces (a NaN and -0.0 become +0.0) without
// the two library calls.
inline double unit_clamp(double v) {
    const double u = v > 0.0 ? v : 0.0;
    return u < 1.0 ? u : 1.0;
}
inline double unit_interpolation(double v) {
    const double p = unit_clamp(v);
    return ((p * p) * p) * ((6.0 * (p * p) - 15.0 * p) + 10.0);
}
inline double unit_interpolation_slope(double v) {
    const double p = unit_clamp(v);
    const double q = p - 1.0;
    return (30.0 * (p * p)) * (q * q);
}

// Oxygen with ln-type thermodynamics: the potential of a content c, epsilon ln(c / c_eq), and the
// content of a potential mu, c_eq exp(mu / epsilon); parabolic forms where the logarithm has no
// meaning (c_eq not above 0, or for the potential also c not above 0).
inline double ln_potential(double c, double c_eq, double eps) {
    return (c_eq > 0.0 && c > 0.0) ? eps * std::log(c / c_eq) : eps * (c - c_eq);
}
inline double ln_concentration(double mu, double c_eq, double eps) {
    return c_eq > 0.0 ? c_eq * std::exp(mu / eps) : mu / eps + c_eq;
}

// The 7-point Laplacian of cell i of a row with the coefficients c = 1 / d^2 of the three axes.
inline double row_laplacian(const RowNeighbours& r, std::size_t nx, std::size_t i, double cx, double cy, double cz) {
    const SecondDifferences s = row_second_differences(r, nx, i);
    return (cx * s.xx + cy * s.yy) + cz * s.zz;
}

// The 7-point Laplacian of `f` with its own spacings (coefficients 1/d^2), zero flux in x and
// periodic in y and z, into `out`; nothing is written for a grid without cells. Rows are independent
// and may run on the worker pool.
inline void laplacian_into(const core::Field3D& f, std::vector<double>& out) {
    const std::size_t nx = f.nx, ny = f.ny, nz = f.nz;
    if (nx == 0 || ny == 0 || nz == 0) return;
    const double cx = 1.0 / (f.dx * f.dx), cy = 1.0 / (f.dy * f.dy), cz = 1.0 / (f.dz * f.dz);
    const double* d = f.data.data();
    for_rows(nx, ny, nz, [&](std::size_t j, std::size_t k, std::size_t first) {
        const RowNeighbours r = row_neighbours(d, nx, ny, nz, j, k);
        double* o = out.data() + first;
        for (std::size_t i = 0; i < nx; ++i) o[i] = row_laplacian(r, nx, i, cx, cy, cz);
    });
}

// The driving force of one cell (see single_driving_force).
inline double single_driving_force_at(double omega_oxide, double omega_matrix, double xi, double inv_Vm, double w) {
    return ((omega_oxide - omega_matrix) * unit_interpolation_slope(xi)) * inv_Vm + w * double_well_slope(xi);
}

// One order parameter, one oxide: the driving force
// (omega_oxide - omega_matrix) h'(xi) / Vm + w (2 xi - 6 xi^2 + 4 xi^3), on the worker pool.
inline void single_driving_force(const core::Field3D& xi, const core::Field3D& omega_matrix,
                                 const core::Field3D& omega_oxide, core::Field3D& dF, double Vm, double w) {
    const double inv_Vm = 1.0 / Vm;
    const double* x = xi.data.data();
    const double* om = omega_matrix.data.data();
    const double* oo = omega_oxide.data.data();
    double* f = dF.data.data();
    for_cells(dF.len(), [&](std::size_t c) { f[c] = single_driving_force_at(oo[c], om[c], x[c], inv_Vm, w); });
}

// The explicit Allen-Cahn update of one order parameter: its Laplacian into `lap`, then
// rate = (dF - lap kappa) (-L) and xi = min(1, max(0, xi + rate dt)).
inline void single_allen_cahn(core::Field3D& xi, const core::Field3D& dF, core::Field3D& lap, core::Field3D& rate,
                              double kappa, double L, double dt) {
    laplacian_into(xi, lap.data);
    double* x = xi.data.data();
    double* r = rate.data.data();
    const double* f = dF.data.data();
    const double* l = lap.data.data();
    for_cells(xi.len(), [&](std::size_t c) {
        r[c] = (f[c] - l[c] * kappa) * (-L);
        x[c] = unit_clamp(x[c] + r[c] * dt);
    });
}

// The two reaction kernels of a solver with one order parameter, on its configured state (none: the
// not-configured failure): the driving force into work.dF_dxi from the matrix grand potential
// `matrix` and work.omega_oxide, and the Allen-Cahn update of xi with work.lap_xi and work.dxi_dt.
template <class State, class Work>
core::CoreResult<> single_driving_forces(std::optional<State>& state, core::Field3D Work::*matrix) {
    if (!state) return not_configured();
    Work& w = state->work;
    single_driving_force(state->xi, w.*matrix, w.omega_oxide, w.dF_dxi, state->params.Vm, state->params.w);
    return {};
}

template <class State>
core::CoreResult<> single_order_update(std::optional<State>& state) {
    if (!state) return not_configured();
    auto& w = state->work;
    const auto& p = state->params;
    single_allen_cahn(state->xi, w.dF_dxi, w.lap_xi, w.dxi_dt, p.kappa, p.L_xi, p.time.dt);
    return {};
}

// The constants of an explicit Allen-Cahn step of one order parameter.
struct AllenCahn {
    double inv_Vm, w, kappa, L, dt;
};

template <class P>
AllenCahn allen_cahn_of(const P& p) {
    return AllenCahn{1.0 / p.Vm, p.w, p.kappa, p.L_xi, p.time.dt};
}

// The driving force and the Allen-Cahn update of one order parameter fused into one pass over the
// rows, from the values `in` (on the grid of `shape`) into `out`, a buffer of their own: per cell
// `potentials(c)` first (the cell's grand potentials into omega_matrix and omega_oxide, when a step
// computes them in the same pass), then the driving force, the Laplacian of `in`, the rate (kept in
// `rate`) and min(1, max(0, xi + rate dt)). The numbers are those of single_driving_force followed
// by single_allen_cahn; only the driving force and the Laplacian are not stored.
template <class Potentials>
void single_reaction_pass(const core::Field3D& shape, const double* in, double* out, const double* omega_matrix,
                          const double* omega_oxide, double* rate, const AllenCahn& a, Potentials&& potentials) {
    const std::size_t nx = shape.nx, ny = shape.ny, nz = shape.nz;
    if (nx == 0 || ny == 0 || nz == 0) return;
    const double cx = 1.0 / (shape.dx * shape.dx), cy = 1.0 / (shape.dy * shape.dy), cz = 1.0 / (shape.dz * shape.dz);
    for_rows(nx, ny, nz, [&](std::size_t j, std::size_t k, std::size_t first) {
        const RowNeighbours r = row_neighbours(in, nx, ny, nz, j, k);
        for (std::size_t i = 0; i < nx; ++i) {
            const std::size_t c = first + i;
            potentials(c);
            const double x = in[c];
            const double f = single_driving_force_at(omega_oxide[c], omega_matrix[c], x, a.inv_Vm, a.w);
            const double v = (f - row_laplacian(r, nx, i, cx, cy, cz) * a.kappa) * (-a.L);
            rate[c] = v;
            out[c] = unit_clamp(x + v * a.dt);
        }
    });
}

// Nothing to do before a cell: its grand potentials are already computed.
inline constexpr auto no_potentials = [](std::size_t) {};

// ---------------------------------------------------------------------------------------------------------
// Initial-state pieces

// sqrt(kappa / max(w, 1e-12)), the length of the tanh profiles.
inline double profile_length(double kappa, double w) { return std::sqrt(kappa / std::fmax(w, 1e-12)); }

// 0.5 (1 + tanh((R - r) / (2 delta))).
inline double tanh_profile(double R, double r, double delta) { return 0.5 * (1.0 + std::tanh((R - r) / (2.0 * delta))); }

// Paints a spherical (or, with one layer, circular) nucleus into `f` on the whole grid: a cell takes
// the profile value, clamped to [0, 1], where it exceeds the cell's value, so overlapping nuclei
// combine by their maximum.
inline void paint_tanh_nucleus(core::Field3D& f, double cx, double cy, double cz, double R, double delta) {
    for (std::size_t k = 0; k < f.nz; ++k) {
        const double dz2 = f.nz >= 2 ? (static_cast<double>(k) * f.dz - cz) * (static_cast<double>(k) * f.dz - cz) : 0.0;
        for (std::size_t j = 0; j < f.ny; ++j) {
            const double y = static_cast<double>(j) * f.dy - cy;
            for (std::size_t i = 0; i < f.nx; ++i) {
                const double x = static_cast<double>(i) * f.dx - cx;
                const double r = std::sqrt((x * x + y * y) + dz2);
                const double v = tanh_profile(R, r, delta);
                double& cell = f.data[i + f.nx * (j + f.ny * k)];
                if (v > cell) cell = clamp01(v);
            }
        }
    }
}

// The planar oxide layer of thickness W at the face x = 0: a cell takes min(1, v) where its profile
// value v exceeds 0.001 and keeps its value elsewhere.
inline void init_wagner_oxide_layer(core::Field3D& xi, double W, double kappa, double w) {
    const double delta = profile_length(kappa, w);
    for (std::size_t k = 0; k < xi.nz; ++k) {
        for (std::size_t j = 0; j < xi.ny; ++j) {
            for (std::size_t i = 0; i < xi.nx; ++i) {
                const double v = tanh_profile(W, static_cast<double>(i) * xi.dx, delta);
                if (v > 0.001) xi.data[i + xi.nx * (j + xi.ny * k)] = std::fmin(1.0, v);
            }
        }
    }
}

// A uniform draw from [0, upper); the range must be a positive finite length.
inline double uniform_below(core::SeededRng& rng, double upper, std::string_view what) {
    if (!(upper > 0.0) || !std::isfinite(upper)) {
        core::panic(std::string(what) + " must be positive and finite to place random nuclei (it is " +
                    core::format_shortest(upper) + ")");
    }
    return rng.next_f64() * upper;
}

// Draws random_nuclei_count centres from the seeded generator (x below random_zone_width, y below Ly,
// z below Lz with two or more layers and 0 otherwise, drawn in this order) and calls
// place(rng, x, y, z) for each; `place` may draw further values from the generator.
template <class Phase, class F>
void place_random_nuclei(const InitialParamsT<Phase>& init, const core::GridParamsExtent& grid, std::size_t nz,
                         F&& place) {
    if (init.random_nuclei_count == 0) return;
    core::SeededRng rng = core::SeededRng::from_seed_u64(init.seed);
    for (std::uint64_t q = 0; q < init.random_nuclei_count; ++q) {
        const double cx = uniform_below(rng, init.random_zone_width, "random_zone_width");
        const double cy = uniform_below(rng, grid.Ly, "grid.Ly");
        const double cz = nz >= 2 ? uniform_below(rng, grid.Lz, "grid.Lz") : 0.0;
        place(rng, cx, cy, cz);
    }
}

// Number of gas columns at x = 0: ceil(width / dx) as a saturating count, at most nx; 0 when the
// width is not above 0.
inline std::size_t gas_columns(double width, double dx, std::size_t nx) {
    if (!(width > 0.0)) return 0;
    const std::uint64_t m = core::saturating_cast<std::uint64_t>(std::ceil(width / dx));
    return m < nx ? static_cast<std::size_t>(m) : nx;
}

// Calls body(index) for every cell with i < columns, in index order.
template <class F>
void for_columns(const core::Field3D& shape, std::size_t columns, F&& body) {
    for (std::size_t k = 0; k < shape.nz; ++k) {
        for (std::size_t j = 0; j < shape.ny; ++j) {
            const std::size_t row = shape.nx * (j + shape.ny * k);
            for (std::size_t i = 0; i < columns; ++i) body(row + i);
        }
    }
}

// Calls body(index) for every cell of the surface x = 0 (none on a grid without columns), in index order.
template <class F>
void for_surface(const core::Field3D& shape, F&& body) {
    for_columns(shape, shape.nx < 1 ? shape.nx : 1, body);
}

// ---------------------------------------------------------------------------------------------------------
// Boundary copies (the boundary step needs two cells along x and along y)

inline void require_boundary_grid(const core::Field3D& f) {
    if (f.nx < 2 || f.ny < 2) {
        core::panic("the boundary step needs at least 2 cells along x and along y (grid is " + std::to_string(f.nx) +
                    " x " + std::to_string(f.ny) + ")");
    }
}

// Zero gradient at the x faces: f(nx-1) = f(nx-2), and with `low_face` first f(0) = f(1).
inline void copy_x_faces(core::Field3D& f, bool low_face) {
    const std::size_t nx = f.nx;
    for (std::size_t r = 0; r < f.ny * f.nz; ++r) {
        double* row = f.data.data() + r * nx;
        if (low_face) row[0] = row[1];
        row[nx - 1] = row[nx - 2];
    }
}

// Periodic image rows: row 0 from row ny-2, then row ny-1 from row 1. With `keep_x0` the cells with
// i = 0 take only the second copy.
inline void copy_y_rows(core::Field3D& f, bool keep_x0) {
    const std::size_t nx = f.nx, ny = f.ny;
    for (std::size_t k = 0; k < f.nz; ++k) {
        double* plane = f.data.data() + nx * ny * k;
        for (std::size_t i = keep_x0 ? 1 : 0; i < nx; ++i) plane[i] = plane[i + nx * (ny - 2)];
        for (std::size_t i = 0; i < nx; ++i) plane[i + nx * (ny - 1)] = plane[i + nx];
    }
}

// Zero gradient in z (only with more than one layer): plane 0 from plane 1, then plane nz-1 from
// plane nz-2. With `keep_x0` the cells with i = 0 take only the second copy.
inline void copy_z_planes(core::Field3D& f, bool keep_x0) {
    if (f.nz < 2) return;
    const std::size_t nx = f.nx, plane = f.nx * f.ny, nz = f.nz;
    double* d = f.data.data();
    for (std::size_t c = 0; c < plane; ++c) {
        if (!(keep_x0 && c % nx == 0)) d[c] = d[c + plane];
    }
    for (std::size_t c = 0; c < plane; ++c) d[c + plane * (nz - 1)] = d[c + plane * (nz - 2)];
}

// ---------------------------------------------------------------------------------------------------------
// Time control

// The largest value of a rate field, from 0, NaN skipped, signs kept: the largest of each row on the
// worker pool into `row_largest` (one value per row, ny nz of them), then the largest of those. The
// largest value does not depend on the order of comparison, so neither does the result.
inline double largest_rate(const core::Field3D& rates, std::vector<double>& row_largest) {
    const std::size_t nx = rates.nx, rows = rates.ny * rates.nz;
    if (rates.len() == 0) return 0.0;
    const double* v = rates.data.data();
    core::parallel_for(0, rows, nx, [&](std::size_t row) {
        double r = 0.0;
        const double* d = v + nx * row;
        for (std::size_t i = 0; i < nx; ++i) {
            if (d[i] > r) r = d[i];
        }
        row_largest[row] = r;
    }, kParallelMinimumCells);
    double r = 0.0;
    for (std::size_t row = 0; row < rows; ++row) {
        if (row_largest[row] > r) r = row_largest[row];
    }
    return r;
}

// The adaptive time step: dt_safety times the smaller of the reaction limit 0.1 / R (dt_max when R
// is 0) and the diffusion limit h^2 / 4 of the smallest spacing, clamped to [dt_min, dt_max].
inline double adaptive_time_step(const core::GridParamsExtent& g, double dt_safety, double dt_min, double dt_max,
                                 double largest) {
    double h = std::fmin(g.Lx / static_cast<double>(g.nx), g.Ly / static_cast<double>(g.ny));
    if (g.nz >= 2) h = std::fmin(h, g.Lz / static_cast<double>(g.nz));
    const double diffusion = 0.25 * h * h;
    if (!(dt_min <= dt_max)) {
        core::panic("the adaptive time step needs dt_min <= dt_max, both numbers (dt_min = " +
                    core::format_shortest(dt_min) + ", dt_max = " + core::format_shortest(dt_max) + ")");
    }
    const double reaction = largest > 0.0 ? 0.1 / largest : dt_max;
    const double dt = dt_safety * std::fmin(reaction, diffusion);
    if (dt < dt_min) return dt_min;
    if (dt > dt_max) return dt_max;
    return dt;
}

// The reaction part in sub-steps: the grand potentials once, then at most reaction_substeps passes
// (`pass(q)`, q counted from 0: driving forces and order-parameter update) with every mobility in
// `mobilities` multiplied by reaction_reduced_factor, ending after a pass where
// settled(reaction_tolerance) holds. The mobilities are restored whatever the outcome.
template <class S, class P, std::size_t N, class Pass, class Settled>
core::CoreResult<> reaction_substeps(const S& s, P& p, const std::array<double*, N>& mobilities, Pass&& pass,
                                     Settled&& settled) {
    const std::uint64_t passes = p.reaction_substeps;
    const double tol = p.reaction_tolerance, f = p.reaction_reduced_factor;
    if (auto r = s.compute_grand_potentials(); !r) return r;
    std::array<double, N> saved{};
    for (std::size_t q = 0; q < N; ++q) {
        saved[q] = *mobilities[q];
        *mobilities[q] = saved[q] * f;
    }
    for (std::uint64_t q = 0; q < passes; ++q) {
        pass(q);
        if (settled(tol)) break;
    }
    for (std::size_t q = 0; q < N; ++q) *mobilities[q] = saved[q];
    return {};
}

// ---------------------------------------------------------------------------------------------------------
// Console text

inline void print_stdout(const std::string& text) {
    std::lock_guard<std::mutex> lock(core::stdout_lock());
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

inline const std::string& rule_line() {
    static const std::string r(40, '=');
    return r;
}

inline std::string pad_left(std::string s, std::size_t width, char fill = ' ') {
    if (s.size() < width) s.insert(0, width - s.size(), fill);
    return s;
}

inline std::string fixed(double v, int digits) { return core::format_fixed(v, digits); }
inline std::string plain(double v) { return core::format_shortest(v); }

// The opening of a solver's banner: the title between rules, then grid, domain, step count, dt and
// dx, w and kappa.
template <class P>
std::string banner_head(std::string_view title, const P& p) {
    const std::string& rule = rule_line();
    std::string t;
    t += rule + "\n" + std::string(title) + "\n" + rule + "\n";
    t += "Grid: " + std::to_string(p.grid.nx) + " x " + std::to_string(p.grid.ny) + "\n";
    t += "Domain: " + plain(p.grid.Lx) + " x " + plain(p.grid.Ly) + "\n";
    t += "Time steps: " + std::to_string(p.time.num_steps) + "\n";
    t += "dt: " + plain(p.time.dt) + ", dx: " + plain(p.grid.Lx / static_cast<double>(p.grid.nx)) + "\n";
    t += "w: " + plain(p.w) + ", kappa: " + plain(p.kappa) + "\n";
    return t;
}

// The close of a solver's banner: the output directory and interval, a rule and an empty line.
template <class P>
std::string banner_tail(const P& p) {
    return "Output: " + p.output.directory + " (every " + std::to_string(p.output.interval) + " steps)\n" + rule_line() +
           "\n\n";
}

// "Step {step:6}/{num_steps:6} ({percent:5.1}%) | t={t:.4} | dt={dt:.6} | vol: "
inline std::string progress_head(std::uint64_t step, std::uint64_t num_steps, double dt) {
    const double percent = (static_cast<double>(step) / static_cast<double>(num_steps)) * 100.0;
    return "Step " + pad_left(std::to_string(step), 6) + "/" + pad_left(std::to_string(num_steps), 6) + " (" +
           pad_left(fixed(percent, 1), 5) + "%) | t=" + fixed(static_cast<double>(step) * dt, 4) +
           " | dt=" + fixed(dt, 6) + " | vol: ";
}

// Smallest and largest value, NaN skipped.
struct Range {
    double min = std::numeric_limits<double>::infinity();
    double max = -std::numeric_limits<double>::infinity();
    void add(double v) {
        if (v < min) min = v;
        if (v > max) max = v;
    }
};

// Largest magnitude, from 0, NaN skipped.
inline void add_magnitude(double& largest, double v) {
    const double a = std::fabs(v);
    if (a > largest) largest = a;
}

// True when every value is finite.
inline bool all_finite(std::initializer_list<double> values) {
    bool ok = true;
    for (double v : values) ok = ok && std::isfinite(v);
    return ok;
}

// A field as the files name it.
struct NamedField {
    std::string_view name;
    const core::Field3D* field;
};

// `summary` when it found every value finite; otherwise the unstable-run failure of `step` for the
// first value that is not finite, the fields searched in the order given, each from its lowest index.
template <class Summary>
core::CoreResult<Summary> checked(Summary summary, std::uint64_t step, std::initializer_list<NamedField> fields) {
    if (summary.finite) return summary;
    for (const NamedField& f : fields) {
        if (auto e = core::check_finite(step, f.name, f.field->data, f.field->nx, f.field->ny)) return std::unexpected(*e);
    }
    return summary;
}

inline std::string join_tags(const std::vector<const char*>& tags) {
    if (tags.empty()) return "none";
    std::string out;
    for (const char* t : tags) {
        if (!out.empty()) out += ",";
        out += t;
    }
    return out;
}

// The high-rate threshold of the status warnings: 10 / max(dt, 1e-12).
inline double high_rate_threshold(double dt) { return 10.0 / std::fmax(dt, 1e-12); }

// "{name}=[{min}, {max}]" with the given number of decimals, as the progress lines show a range.
inline std::string range_text(const char* name, const Range& r, int digits) {
    return std::string(name) + "=[" + fixed(r.min, digits) + ", " + fixed(r.max, digits) + "]";
}

// The lines "key: value" of a status file.
struct StatusText {
    std::string text;
    // The opening lines: step, time (4 decimals) and dt (6 decimals).
    void opening(std::uint64_t step, double dt) {
        line("step", std::to_string(step));
        line("time", fixed(static_cast<double>(step) * dt, 4));
        line("dt", fixed(dt, 6));
    }
    void line(std::string_view key, const std::string& value) {
        text += key;
        text += ": ";
        text += value;
        text += '\n';
    }
};

// ---------------------------------------------------------------------------------------------------------
// Files (written through core/output: whole or absent, never through a link)

// "{directory}/{name}"; an empty directory is the current one.
inline std::string output_path(const std::string& directory, const std::string& name) {
    return core::output::join_path(directory, name);
}

inline core::CoreResult<> ensure_directory(const std::string& directory) { return core::output::create_directory(directory); }

// "{prefix}_{step:06}.vti"
inline std::string snapshot_name(const std::string& prefix, std::uint64_t step) {
    return prefix + "_" + pad_left(std::to_string(step), 6, '0') + ".vti";
}

using SnapshotWriter = core::output::VtkImageWriter;

// One data array on the grid of `shape`: its opening line, one line per grid row (each value
// followed by a blank), an empty line after each plane when there are two or more planes, and the
// closing line. Doubles in their shortest plain form.
template <class T>
void vtk_array(SnapshotWriter& out, std::string_view type, std::string_view name, const core::Field3D& shape,
               const std::vector<T>& values) {
    const core::output::ValueLayout layout{shape.nx == 0 ? 1 : shape.nx, shape.nz >= 2 ? shape.ny : 0};
    out.begin_array(type, name);
    if constexpr (std::same_as<T, double>) {
        out.shortest(values, layout);
    } else {
        out.integers(values, layout);
    }
    out.end_array();
}

// "{step},{step dt},{values...}", every number in its shortest form.
inline std::string statistics_row(std::uint64_t step, double dt, std::initializer_list<double> values) {
    std::string row = std::to_string(step);
    row += ',';
    row += plain(static_cast<double>(step) * dt);
    for (double v : values) {
        row += ',';
        row += plain(v);
    }
    return row;
}

// Appends a row to "{directory}/{prefix}_statistics.csv", the header line going in first when the
// file is new.
inline core::CoreResult<> append_statistics(const OutputParams& o, std::string_view header, const std::string& row) {
    return core::output::append_csv_row(output_path(o.directory, o.prefix + "_statistics.csv"),
                                        std::string(header) + "\n", row + "\n");
}

// Replaces "{directory}/status.txt" with `text`.
inline core::CoreResult<> write_status_file(const std::string& directory, const std::string& text) {
    return core::output::write_file(output_path(directory, "status.txt"), text);
}

// Writes the snapshot "{directory}/{prefix}_{step:06}.vti" on the grid of `shape`: the header naming
// `scalars`, the arrays that `arrays(out)` writes, and the closing lines.
template <class F>
core::CoreResult<> write_snapshot(const OutputParams& o, std::uint64_t step, const core::Field3D& shape,
                                  std::string_view scalars, F&& arrays) {
    core::output::VtkHeader h;
    h.extent = core::output::vtk_extent(shape.nx, shape.ny, shape.nz);
    h.spacing = plain(shape.dx) + " " + plain(shape.dy) + " " + plain(shape.nz > 1 ? shape.dz : 1.0);
    h.scalars = std::string(scalars);
    auto out = SnapshotWriter::create(output_path(o.directory, snapshot_name(o.prefix, step)), h);
    if (!out) return std::unexpected(out.error());
    arrays(*out);
    return out->commit();
}

// ---------------------------------------------------------------------------------------------------------
// The console run loop

// What an output interval of 0 does: `Never` writes no periodic output of that kind, `Panic` stops the run.
enum class ZeroInterval : std::uint8_t { Never, Panic };

inline bool is_multiple(std::uint64_t k, std::uint64_t interval, ZeroInterval zero) {
    if (interval == 0) {
        if (zero == ZeroInterval::Panic) {
            core::panic("output.interval and output.stats_interval must be at least 1 (one of them is 0)");
        }
        return false;
    }
    return k % interval == 0;
}

// The final output of a kind is due unless step N already wrote it (with a 0 interval: unless N is 0).
inline bool final_output_due(std::uint64_t n, std::uint64_t interval, ZeroInterval zero) {
    if (interval == 0 && zero == ZeroInterval::Never) return n > 0;
    return !is_multiple(n, interval, zero);
}

struct LoopSettings {
    std::uint64_t num_steps = 0;
    std::uint64_t interval = 0;
    std::uint64_t stats_interval = 0;
    std::string directory;
};

template <class S>
concept ConsoleSolver = requires(const S& s, std::uint64_t k, const typename S::Summary& m) {
    { s.loop_settings() } -> std::same_as<std::optional<LoopSettings>>;
    { s.print_banner() };
    { s.checked_summary(k) } -> std::same_as<core::CoreResult<typename S::Summary>>;
    { s.write_vtk_snapshot(k) } -> std::same_as<core::CoreResult<>>;
    { s.write_statistics(k) } -> std::same_as<core::CoreResult<>>;
    { s.write_status(m) } -> std::same_as<core::CoreResult<>>;
    { s.print_progress(m) };
    { s.step() } -> std::same_as<core::CoreResult<>>;
    { s.set_current_step(k) };
};

// The console run: banner, outputs of step 0, the steps with their output cadence, the final
// outputs and the closing lines. Every output point starts with the summary of the state, which the
// status file and the progress line show: a value that is not finite ends the run with the
// unstable-run failure before anything of that step is written.
template <ConsoleSolver S>
Result<> run_console(const S& s, ZeroInterval zero) {
    const std::optional<LoopSettings> settings = s.loop_settings();
    if (!settings) return std::unexpected(not_initialized());
    // One run per output directory, held until the run returns.
    auto lock = core::output::DirectoryLock::acquire(settings->directory);
    if (!lock) return std::unexpected(lock.error().to_error());
    s.print_banner();
    const std::uint64_t n = settings->num_steps, every = settings->interval, stats = settings->stats_interval;
    auto fail = [](const core::CoreError& e) { return std::unexpected(e.to_error()); };

    {
        const auto m = s.checked_summary(0);
        if (!m) return fail(m.error());
        if (auto r = s.write_vtk_snapshot(0); !r) return fail(r.error());
        if (auto r = s.write_statistics(0); !r) return fail(r.error());
        if (auto r = s.write_status(*m); !r) return fail(r.error());
        s.print_progress(*m);
    }

    for (std::uint64_t k = 1; k <= n; ++k) {
        if (auto r = s.step(); !r) return fail(r.error());
        s.set_current_step(k);
        if (is_multiple(k, every, zero)) {
            const auto m = s.checked_summary(k);
            if (!m) return fail(m.error());
            if (auto r = s.write_status(*m); !r) return fail(r.error());
            s.print_progress(*m);
            if (auto r = s.write_vtk_snapshot(k); !r) return fail(r.error());
            if (is_multiple(k, stats, zero)) {
                if (auto r = s.write_statistics(k); !r) return fail(r.error());
            }
        } else if (is_multiple(k, stats, zero)) {
            const auto m = s.checked_summary(k);
            if (!m) return fail(m.error());
            if (auto r = s.write_status(*m); !r) return fail(r.error());
            if (auto r = s.write_statistics(k); !r) return fail(r.error());
        }
    }

    const auto m = s.checked_summary(n);
    if (!m) return fail(m.error());
    if (final_output_due(n, every, zero)) {
        if (auto r = s.write_vtk_snapshot(n); !r) return fail(r.error());
    }
    if (final_output_due(n, stats, zero)) {
        if (auto r = s.write_statistics(n); !r) return fail(r.error());
    }
    if (auto r = s.write_status(*m); !r) return fail(r.error());

    print_stdout("\n" + rule_line() + "\nSimulation completed successfully!\n" + rule_line() + "\n");
    return {};
}

// ---------------------------------------------------------------------------------------------------------
// The solver shell

// The configured state and the step counter of an oxidation solver, with the step sequence every
// one of them runs. `Derived` provides the kernels (compute_adaptive_dt, run_reaction_substeps,
// compute_grand_potentials, compute_driving_forces, update_order_parameters,
// update_chemical_potentials, update_concentrations, apply_boundary_conditions); `State` holds the
// validated record as `params`.
template <class Derived, class State>
class SolverShell : public AppPlugin {
public:
    // One time step: adaptive time step, reaction part (or its sub-steps), chemical potentials,
    // concentrations and boundaries, with the numbers of those kernels called one after another;
    // the per-cell work runs in two fused passes over the grid, reaction and transport (see the
    // solver's step_reaction and step_transport).
    core::CoreResult<> step() const {
        if (!state_) return not_configured();
        const Derived& d = static_cast<const Derived&>(*this);
        if (state_->params.use_adaptive_dt) d.compute_adaptive_dt();
        d.step_reaction();
        d.step_transport();
        return {};
    }

    // Hooks of the console loop.
    std::optional<LoopSettings> loop_settings() const {
        if (!state_) return std::nullopt;
        const auto& p = state_->params;
        return LoopSettings{p.time.num_steps, p.output.interval, p.output.stats_interval, p.output.directory};
    }
    void set_current_step(std::uint64_t k) const { current_step_ = k; }

    // The configured state (absent before a successful load_config) and the step counter.
    const State* state() const { return state_ ? &*state_ : nullptr; }
    State* state() { return state_ ? &*state_ : nullptr; }
    std::uint64_t current_step() const { return current_step_; }

protected:
    // Reads the configuration with `read` (the record or the failure's message) and builds the
    // initial state with `build`; a failure leaves the solver as it was.
    template <class Read, class Build>
    Result<> configure(const ConfigValue& config, Read&& read, Build&& build) {
        auto params = read(config);
        if (!params) return configuration_failure(std::move(params.error()));
        const auto nx = static_cast<std::size_t>(params->grid.nx), ny = static_cast<std::size_t>(params->grid.ny),
                   nz = static_cast<std::size_t>(params->grid.nz);
        auto built = core::allocate_grid(nx, ny, nz, [&] {
            const std::optional<std::size_t> n = core::checked_grid_size(nx, ny, nz);
            if (!n || *n > std::vector<double>().max_size()) throw std::length_error("grid too large");
            return build(std::move(*params));
        });
        if (!built) return std::unexpected(built.error().to_error());
        state_ = std::move(*built);
        current_step_ = 0;
        return {};
    }

    // The run operations are const in the plugin interface but advance the state, which the solver
    // owns and runs on one thread.
    mutable std::optional<State> state_;
    mutable std::uint64_t current_step_ = 0;
};

}  // namespace tessalume::gp_oxide
