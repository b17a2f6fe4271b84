// What the two periodic 1-D grand-potential solvers (binary and ternary) have in common: the kind of
// initial profile, the 1-D grid and output records, the head of both configuration records and their
// leading rules, the reading of the entry's own keys, the profile shapes, the text files, the summary,
// the console banner and the two run loops. Header-only, so each solver library stands alone.
#pragma once

#include <cerrno>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "core/core_error.hpp"
#include "core/field.hpp"
#include "core/json_writer.hpp"
#include "core/log.hpp"
#include "core/number_text.hpp"
#include "core/record_reader.hpp"
#include "core/stability.hpp"
#include "tessalume/config_value.hpp"
#include "tessalume/error.hpp"
#include "tessalume/progress.hpp"

namespace tessalume::gp_one_d {

// ---------------------------------------------------------------------------------------------------------
// Kind of initial profile

enum class InitType : std::uint8_t { Step, SingleInterface, Sinusoidal, Random, Uniform };

// The variant's name as printed: "Step", "SingleInterface", "Sinusoidal", "Random", "Uniform".
inline std::string_view init_type_name(InitType t) {
    switch (t) {
        case InitType::Step: return "Step";
        case InitType::SingleInterface: return "SingleInterface";
        case InitType::Sinusoidal: return "Sinusoidal";
        case InitType::Random: return "Random";
        case InitType::Uniform: return "Uniform";
    }
    return "Step";
}

inline const core::EnumForm<InitType>& init_type_form() {
    static const auto form = core::EnumForm<InitType>("InitType")
                                 .unit("step", InitType::Step)
                                 .unit("single_interface", InitType::SingleInterface)
                                 .unit("sinusoidal", InitType::Sinusoidal)
                                 .unit("random", InitType::Random)
                                 .unit("uniform", InitType::Uniform);
    return form;
}

// The variant of a TOML name ("single_interface"), or the unknown-variant error listing all five.
inline core::ReadResult<InitType> match_init_type_name(std::string_view name) {
    static const char* const names[] = {"step", "single_interface", "sinusoidal", "random", "uniform"};
    for (std::size_t k = 0; k < 5; ++k) {
        if (name == names[k]) return static_cast<InitType>(k);
    }
    return std::unexpected(core::ReadError{
        "unknown variant `" + std::string(name) + "`, expected " + init_type_form().variant_list(), {}, {}});
}

// A string, or a table with one key naming the variant and an empty table or array as its value.
inline core::ReadResult<InitType> deserialize_init_type(const toml::node& n) { return init_type_form().read(n); }

// ---------------------------------------------------------------------------------------------------------
// Grid and output records

// The 1-D grid: point count and domain length, both required ("struct GridParams").
struct OneDGridParams {
    std::uint64_t nx = 0;
    double Lx = 0.0;
    static const core::Record<OneDGridParams>& toml_record() {
        static const auto r = core::Record<OneDGridParams>("GridParams")
                                  .required("nx", &OneDGridParams::nx)
                                  .required("Lx", &OneDGridParams::Lx);
        return r;
    }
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

inline OneDOutputParams default_one_d_output(std::string directory) {
    OneDOutputParams o;
    o.directory = std::move(directory);
    return o;
}

inline core::Record<OneDOutputParams> make_one_d_output_record(const std::string& default_directory) {
    const OneDOutputParams d = default_one_d_output(default_directory);
    return core::Record<OneDOutputParams>("OutputParams")
        .defaulted("directory", &OneDOutputParams::directory, d.directory)
        .defaulted("prefix", &OneDOutputParams::prefix, d.prefix)
        .defaulted("interval", &OneDOutputParams::interval, d.interval)
        .defaulted("stats_interval", &OneDOutputParams::stats_interval, d.stats_interval)
        .defaulted("save_csv", &OneDOutputParams::save_csv, d.save_csv)
        .defaulted("save_summary", &OneDOutputParams::save_summary, d.save_summary);
}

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

// The rules both validations start with, in this order.
template <class P>
std::optional<std::string> check_leading_rules(const P& p) {
    if (p.grid.nx == 0) return "Grid nx must be positive";
    if (p.grid.Lx <= 0.0) return "Grid Lx must be positive";
    if (p.time.dt <= 0.0) return "Time step dt must be positive";
    if (p.kappa <= 0.0) return "kappa must be positive";
    if (p.mobility <= 0.0) return "mobility must be positive";
    return std::nullopt;
}

// Checks shared by both validations, after their own rules: the periodic step reads points 1 and
// n - 2, and every profile array must be representable.
inline std::optional<std::string> check_grid_capacity(std::uint64_t nx, std::uint64_t arrays) {
    if (nx < 2) return "Grid nx must be at least 2 for the periodic 1-D step";
    const std::uint64_t limit = static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max()) / sizeof(double);
    if (nx > limit / arrays) return core::grid_memory_message(static_cast<std::size_t>(nx), 1, 1);
    return std::nullopt;
}

// A value the model computes with, under the name its rule gives it.
struct NamedValue {
    const char* name;
    double value;
};

// "{name} must be finite" for the first value that is NaN or infinite, in the order given.
inline std::optional<std::string> check_finite_values(std::initializer_list<NamedValue> values) {
    for (const NamedValue& v : values) {
        if (!std::isfinite(v.value)) return std::string(v.name) + " must be finite";
    }
    return std::nullopt;
}

// The last rule of both validations: every coefficient the step multiplies or divides by is finite;
// the shared ones first, in declared order, then the solver's own `more`.
template <class P>
std::optional<std::string> check_finite_coefficients(const P& p, std::initializer_list<NamedValue> more) {
    if (auto bad = check_finite_values({{"Grid Lx", p.grid.Lx},
                                        {"Time step dt", p.time.dt},
                                        {"interface_width", p.interface_width},
                                        {"interface_energy", p.interface_energy},
                                        {"gamma_val", p.gamma_val},
                                        {"kappa", p.kappa},
                                        {"mobility", p.mobility}})) {
        return bad;
    }
    return check_finite_values(more);
}

// ---------------------------------------------------------------------------------------------------------
// The entry's own keys (the inline road)

// Sets `field` when the key holds a value of the kind read; otherwise leaves it.
inline void inline_number(const ConfigValue& c, std::string_view key, double& field) {
    if (const ConfigValue* v = c.get(key)) {
        if (auto d = v->as_f64()) field = *d;
    }
}
inline void inline_unsigned(const ConfigValue& c, std::string_view key, std::uint64_t& field) {
    if (const ConfigValue* v = c.get(key)) {
        if (auto u = v->as_u64()) field = *u;
    }
}
inline void inline_signed(const ConfigValue& c, std::string_view key, std::int64_t& field) {
    if (const ConfigValue* v = c.get(key)) {
        if (auto i = v->as_i64()) field = *i;
    }
}
inline void inline_string(const ConfigValue& c, std::string_view key, std::string& field) {
    if (const ConfigValue* v = c.get(key)) {
        if (const std::string* s = v->as_str()) field = *s;
    }
}
inline void inline_bool(const ConfigValue& c, std::string_view key, bool& field) {
    if (const ConfigValue* v = c.get(key)) {
        if (auto b = v->as_bool()) field = *b;
    }
}
// A string naming a variant exactly; any other string, or another kind, gives Step.
inline InitType inline_init_type(const ConfigValue& c) {
    if (const ConfigValue* v = c.get("init_type")) {
        if (const std::string* s = v->as_str()) {
            if (auto t = match_init_type_name(*s)) return *t;
        }
    }
    return InitType::Step;
}

inline bool non_empty_table(const ConfigValue* v) {
    const ConfigValue::Object* o = v ? v->as_object() : nullptr;
    return o && !o->empty();
}

// The four required values of the inline road, checked in their fixed order.
struct InlineRequired {
    OneDGridParams grid;
    std::uint64_t num_steps = 0;
    double dt = 0.0;
};

inline std::expected<InlineRequired, std::string> read_inline_required(const ConfigValue& config) {
    const ConfigValue* grid = config.get("grid");
    if (!grid) return std::unexpected("Missing 'grid' configuration");
    const ConfigValue* time = config.get("time");
    if (!time) return std::unexpected("Missing 'time' configuration");
    InlineRequired r;
    const ConfigValue* nx = non_empty_table(grid) ? grid->get("nx") : nullptr;
    if (!nx || !nx->as_u64()) return std::unexpected("Missing 'grid.nx'");
    r.grid.nx = *nx->as_u64();
    const ConfigValue* lx = grid->get("Lx");
    if (!lx || !lx->as_f64()) return std::unexpected("Missing 'grid.Lx'");
    r.grid.Lx = *lx->as_f64();
    const ConfigValue* dt = non_empty_table(time) ? time->get("dt") : nullptr;
    if (!dt || !dt->as_f64()) return std::unexpected("Missing 'time.dt'");
    r.dt = *dt->as_f64();
    const ConfigValue* steps = time->get("num_steps");
    if (!steps || !steps->as_u64()) return std::unexpected("Missing 'time.num_steps'");
    r.num_steps = *steps->as_u64();
    return r;
}

// The output keys of the inline road; there is no key for save_summary.
inline void read_inline_output(const ConfigValue& c, OneDOutputParams& o) {
    inline_string(c, "output_directory", o.directory);
    inline_string(c, "output_prefix", o.prefix);
    inline_unsigned(c, "output_interval", o.interval);
    inline_unsigned(c, "stats_interval", o.stats_interval);
    inline_bool(c, "save_csv", o.save_csv);
}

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
    inline_number(c, "interface_width", p.interface_width);
    inline_number(c, "interface_energy", p.interface_energy);
    inline_number(c, "gamma_val", p.gamma_val);
    inline_number(c, "kappa", p.kappa);
    inline_number(c, "m", p.m);
    inline_number(c, "mobility", p.mobility);
    inline_number(c, "Va", p.va);
    inline_number(c, "noise_amplitude", p.noise_amplitude);
    inline_number(c, "eta_left", p.eta_left);
    inline_number(c, "eta_right", p.eta_right);
    p.init_type = inline_init_type(c);
    inline_signed(c, "interface_position", p.interface_position);
    read_inline_output(c, p.output);
    return p;
}

// The road: the path of a `config_file` string, or nothing for the entry's own keys.
// The error is the message of a configuration that is not a table with at least one key.
inline std::expected<const std::string*, std::string> config_file_of(const ConfigValue& config) {
    const ConfigValue::Object* o = config.as_object();
    if (!o || o->empty()) return std::unexpected("Missing 'grid' configuration");
    const ConfigValue* f = config.get("config_file");
    return f ? f->as_str() : nullptr;
}

// Reads a configuration record by the road the entry chooses and validates it: a `config_file` string
// names a TOML file read into P (every failure prefixed "Failed to load config file: "); otherwise
// `read_inline` reads the entry's own keys. The error is the message of the Configuration error.
template <class P>
std::expected<P, std::string> read_by_road(const ConfigValue& config,
                                           std::expected<P, std::string> (*read_inline)(const ConfigValue&)) {
    auto path = config_file_of(config);
    if (!path) return std::unexpected(std::move(path.error()));
    if (!*path) {
        auto p = read_inline(config);
        if (!p) return p;
        if (auto bad = p->validate()) return std::unexpected(std::move(*bad));
        return p;
    }
    auto p = core::read_toml_file<P>(**path);
    if (!p) return std::unexpected("Failed to load config file: " + p.error());
    if (auto bad = p->validate()) return std::unexpected("Failed to load config file: " + *bad);
    return p;
}

// ---------------------------------------------------------------------------------------------------------
// Initial profiles and model helpers

// A 1-D profile as a field: nx values, spacing Lx / nx, ny = nz = 1.
inline core::Field3D profile_field(std::vector<double> values, const OneDGridParams& grid) {
    core::Field3D f;
    f.nx = static_cast<std::size_t>(grid.nx);
    f.ny = 1;
    f.nz = 1;
    f.dx = grid.Lx / static_cast<double>(grid.nx);
    f.dy = 1.0;
    f.dz = 1.0;
    f.data = std::move(values);
    return f;
}

// The index of the first point right of the step: the position when it is not negative, else n / 2.
inline std::uint64_t interface_index(std::int64_t position, std::uint64_t n) {
    return position >= 0 ? static_cast<std::uint64_t>(position) : n / 2;
}
// tanh interface at the centre: near 1 left of it, near 0 right of it.
inline double tanh_profile(double x, double Lx, double width) { return 0.5 * (std::tanh((0.5 * Lx - x) / width) + 1.0); }
// One period of a sine over the domain, between 0 and 1.
inline double sine_profile(double x, double Lx) { return 0.5 * std::sin(x * (6.283185307179586 / Lx)) + 0.5; }
// Into [0, 1]; NaN stays NaN.
inline double clamp_unit(double v) {
    if (v < 0.0) return 0.0;
    if (v > 1.0) return 1.0;
    return v;
}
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
    for (std::size_t i = 0; i < n; ++i) eta[i] = clamp_unit(eta[i] + dt * s.eta_rate[i]);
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

// The first value that is not finite of each of N state fields, noted during a pass that reads the
// fields anyway (the census of the statistics).
template <std::size_t N>
struct NonFiniteWatch {
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    std::array<std::size_t, N> first;
    NonFiniteWatch() { first.fill(kNone); }
    void see(std::size_t field, std::size_t i, double v) {
        if (!std::isfinite(v) && first[field] == kNone) first[field] = i;
    }
    // The unstable-run failure at `step` for the first field, in the order of `names`, that holds such
    // a value, at its lowest point of the `nx`.
    std::optional<core::CoreError> failure(std::uint64_t step, const std::array<std::string_view, N>& names,
                                           std::size_t nx) const {
        for (std::size_t f = 0; f < N; ++f) {
            if (first[f] != kNone) return core::unstable_error(step, names[f], first[f], nx, 1);
        }
        return std::nullopt;
    }
};

// The same failure from a pass of its own over each field, in the order of `names`.
template <std::size_t N>
std::optional<core::CoreError> check_state_fields(std::uint64_t step, const std::array<std::string_view, N>& names,
                                                  const std::array<const std::vector<double>*, N>& fields) {
    for (std::size_t f = 0; f < N; ++f) {
        if (auto bad = core::check_finite(step, names[f], *fields[f], fields[f]->size(), 1)) return bad;
    }
    return std::nullopt;
}

// eta_min, eta_max (NaN skipped) and eta_mean of a profile; active_grains and colors_used are 0.
inline ProgressMetrics eta_metrics(const std::vector<double>* eta) {
    ProgressMetrics m;
    if (!eta) {
        m.eta_min = 0.0;
        m.eta_max = 1.0;
        m.eta_mean = 0.5;
        return m;
    }
    Extremes e;
    double sum = 0.0;
    for (double v : *eta) {
        e.add(v);
        sum += v;
    }
    m.eta_min = e.min;
    m.eta_max = e.max;
    m.eta_mean = eta->empty() ? 0.0 : sum / static_cast<double>(eta->size());
    return m;
}

// ---------------------------------------------------------------------------------------------------------
// Files

// A number of the CSV files: six decimals, no exponent.
inline void append_csv_number(std::string& out, double v) { out += core::format_fixed(v, 6); }

// The step zero-padded to at least six digits.
inline std::string padded_step(std::uint64_t step) {
    std::string s = std::to_string(step);
    if (s.size() < 6) s.insert(0, 6 - s.size(), '0');
    return s;
}

// directory + "/" + name; an empty directory is the current one.
inline std::string output_path(const std::string& directory, const std::string& name) {
    return directory.empty() ? name : directory + "/" + name;
}

inline core::CoreResult<> create_output_directory(const std::string& directory) {
    if (directory.empty()) return {};
    std::error_code ec;
    std::filesystem::create_directories(directory, ec);
    if (ec) return std::unexpected(core::CoreError::io(ec));
    return {};
}

inline core::CoreError errno_error() { return core::CoreError::io(std::error_code(errno, std::generic_category())); }

// Writes `text` to the file, created or truncated ("wb") or appended to ("ab").
inline core::CoreResult<> write_text(const std::string& path, const std::string& text, const char* mode) {
    std::FILE* f = std::fopen(path.c_str(), mode);
    if (!f) return std::unexpected(errno_error());
    const std::size_t written = text.empty() ? 0 : std::fwrite(text.data(), 1, text.size(), f);
    if (written != text.size()) {
        const core::CoreError e = errno_error();
        std::fclose(f);
        return std::unexpected(e);
    }
    if (std::fclose(f) != 0) return std::unexpected(errno_error());
    return {};
}

// Appends one row to a statistics file; a file that does not exist yet gets the header line first.
inline core::CoreResult<> append_statistics_row(const std::string& path, std::string_view header, const std::string& row) {
    std::error_code ec;
    const std::filesystem::file_status st = std::filesystem::status(path, ec);
    const bool fresh = ec || !std::filesystem::exists(st);
    std::string text;
    if (fresh) {
        text += header;
        text += '\n';
    }
    text += row;
    return write_text(path, text, "ab");
}

// ---------------------------------------------------------------------------------------------------------
// Run loops

// The rule of the console banner.
inline constexpr std::string_view kBannerRule = "========================================";

// What a run copies from the configuration when it starts.
struct RunSettings {
    std::string directory;
    std::uint64_t num_steps = 0;
    std::uint64_t interval = 0;
    std::uint64_t stats_interval = 0;
    std::uint64_t nx = 0;
    double Lx = 0.0;
    double dt = 0.0;
    double dx() const { return Lx / static_cast<double>(nx); }
};

inline Error not_initialized() { return Error::other("Solver not initialized. Call load_config first."); }

// An interval of 0 means never.
inline bool due(std::uint64_t k, std::uint64_t interval) { return interval != 0 && k % interval == 0; }

inline double seconds_since(std::chrono::steady_clock::time_point t0) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count();
    return static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
}

// The run settings of a configuration record.
template <class P>
RunSettings run_settings_of(const P& p) {
    return RunSettings{p.output.directory, p.time.num_steps, p.output.interval, p.output.stats_interval,
                       p.grid.nx,          p.grid.Lx,        p.time.dt};
}

// Writes "{prefix}_summary.json": the keys both summaries share (Lx, N, dt, the final phase fractions and
// mean eta of `n` points of which `alpha` are alpha, final_step), with the solver's own keys already in
// `o`; nothing when save_summary is off.
template <class P>
core::CoreResult<> write_summary_file(const P& p, ConfigValue::Object o, std::uint64_t step, std::uint64_t n,
                                      std::uint64_t alpha, double eta_sum) {
    o["Lx"] = ConfigValue::real(p.grid.Lx);
    o["N"] = ConfigValue::unsigned_int(p.grid.nx);
    o["dt"] = ConfigValue::real(p.time.dt);
    o["final_alpha_fraction"] = ConfigValue::real(static_cast<double>(alpha) / static_cast<double>(n));
    o["final_beta_fraction"] = ConfigValue::real(static_cast<double>(n - alpha) / static_cast<double>(n));
    o["final_eta_average"] = ConfigValue::real(eta_sum / static_cast<double>(n));
    o["final_step"] = ConfigValue::unsigned_int(step);
    const std::string text = core::to_json_pretty(ConfigValue(std::move(o)));
    return write_text(output_path(p.output.directory, p.output.prefix + "_summary.json"), text, "wb");
}

// The console banner: rule, title, rule, grid, time steps, then "kappa: .., m(eff): .., mobility: .."
// followed by `coefficients`, the solver's `model_lines`, init_type, output, rule and an empty line;
// every line ends in a line feed.
template <class P>
std::string one_d_banner(const P& p, std::string_view title, const std::string& coefficients,
                         std::initializer_list<std::string> model_lines) {
    using core::format_shortest;
    const std::string rule(kBannerRule);
    const double dx = p.grid.Lx / static_cast<double>(p.grid.nx);
    const double m_eff = p.interface_energy * 6.0 / p.interface_width;
    std::string b;
    auto line = [&b](const std::string& text) {
        b += text;
        b += '\n';
    };
    line(rule);
    line(std::string(title));
    line(rule);
    line("Grid: " + std::to_string(p.grid.nx) + " (Lx=" + format_shortest(p.grid.Lx) + ", dx=" + core::format_fixed(dx, 6) + ")");
    line("Time steps: " + std::to_string(p.time.num_steps) + ", dt: " + format_shortest(p.time.dt));
    line("kappa: " + format_shortest(p.kappa) + ", m(eff): " + format_shortest(m_eff) + ", mobility: " +
         format_shortest(p.mobility) + coefficients);
    for (const std::string& text : model_lines) line(text);
    line("init_type: " + std::string(init_type_name(p.init_type)));
    line("Output: " + p.output.directory + "/" + p.output.prefix + " (CSV every " + std::to_string(p.output.interval) +
         ", stats every " + std::to_string(p.output.stats_interval) + ")");
    line(rule);
    line(std::string());
    return b;
}

#define TESSALUME_ONE_D_TRY(expr)                                \
    do {                                                         \
        if (auto _r = (expr); !_r) return std::unexpected(_r.error()); \
    } while (0)

// Before anything of step k is written, the state is checked for values that are not finite: in the
// census pass when the statistics or the summary need one (`census`), otherwise in a pass of its own.
// The census, if taken; or the unstable-run failure.
template <class Solver>
core::CoreResult<std::optional<typename Solver::Census>> checked_output(const Solver& s, std::uint64_t k, bool census) {
    using C = typename Solver::Census;
    if (census) {
        C c = s.census();
        if (auto bad = c.watch.failure(k, Solver::kStateFields, s.point_count())) return std::unexpected(std::move(*bad));
        return std::optional<C>(std::move(c));
    }
    if (auto bad = s.check_state(k)) return std::unexpected(std::move(*bad));
    return std::optional<C>();
}

// The stepping loop of both runs and its files. `Solver` provides step(), set_current_step(k),
// census(), point_count(), check_state(k), write_profile(k), write_statistics(k, census) and write_summary(k,
// census); `events` gets saved(k) and progress(k, percent, ms) where the framework's run emits them.
// A run whose state stops being finite fails at the first check after that, before that step's files.
template <class Solver, class Events>
core::CoreResult<> run_steps(Solver& s, const RunSettings& r, Events& events) {
    {
        auto c = checked_output(s, 0, true);
        if (!c) return std::unexpected(std::move(c.error()));
        TESSALUME_ONE_D_TRY(s.write_profile(0));
        TESSALUME_ONE_D_TRY(s.write_statistics(0, **c));
        events.saved(0);
        events.progress(0, 0.0, 0.0);
    }
    for (std::uint64_t k = 1; k <= r.num_steps; ++k) {
        const auto t0 = std::chrono::steady_clock::now();
        TESSALUME_ONE_D_TRY(s.step());
        s.set_current_step(k);
        const bool profile = due(k, r.interval);
        const bool stats = due(k, r.stats_interval);
        if (!profile && !stats) continue;
        auto c = checked_output(s, k, stats);
        if (!c) return std::unexpected(std::move(c.error()));
        if (profile) {
            TESSALUME_ONE_D_TRY(s.write_profile(k));
            events.saved(k);
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
            const double percent = (static_cast<double>(k) / static_cast<double>(r.num_steps)) * 100.0;
            events.progress(k, percent, static_cast<double>(ms.count()));
        }
        if (stats) TESSALUME_ONE_D_TRY(s.write_statistics(k, **c));
    }
    auto c = checked_output(s, r.num_steps, true);
    if (!c) return std::unexpected(std::move(c.error()));
    TESSALUME_ONE_D_TRY(s.write_profile(r.num_steps));
    TESSALUME_ONE_D_TRY(s.write_statistics(r.num_steps, **c));
    TESSALUME_ONE_D_TRY(s.write_summary(r.num_steps, **c));
    return {};
}

// The run of the framework: the start log line and event, the loop with its output_saved and progress
// events, the completion event. `Solver` also provides run_settings() and progress_stats().
template <class Solver>
Result<> run_with_events(Solver& s, const ProgressReporter& reporter, std::string_view solver_name,
                         std::string_view title) {
    const auto start = std::chrono::steady_clock::now();
    const std::optional<RunSettings> settings = s.run_settings();
    if (!settings) return std::unexpected(not_initialized());
    const RunSettings& r = *settings;
    core::log_message(LogLevel::Info, solver_name, std::nullopt,
                      std::string(title) + " (JSONL mode) \xE2\x80\x94 Grid: " + std::to_string(r.nx) +
                          " (Lx=" + core::format_shortest(r.Lx) + ", dx=" + core::format_fixed(r.dx(), 6) +
                          "), steps: " + std::to_string(r.num_steps) + ", dt: " + core::format_shortest(r.dt));

    event::SimulationStarted started;
    started.timestamp = current_timestamp();
    started.solver = std::string(solver_name);
    started.grid = GridInfo{r.nx, 1, 1, r.dx(), 1.0, 1.0};
    started.total_steps = r.num_steps;
    started.dt = r.dt;
    reporter.emit(ProgressEvent(std::move(started)));

    struct Events {
        const Solver& s;
        const RunSettings& r;
        const ProgressReporter& reporter;
        void saved(std::uint64_t k) const {
            event::OutputSaved e;
            e.timestamp = current_timestamp();
            e.step = k;
            e.output_dir = r.directory;
            reporter.emit(ProgressEvent(std::move(e)));
        }
        void progress(std::uint64_t k, double percent, double ms) const {
            event::Progress e;
            e.timestamp = current_timestamp();
            e.step = k;
            e.total_steps = r.num_steps;
            e.percent = percent;
            e.per_step_time_ms = ms;
            e.metrics = s.progress_stats();
            reporter.emit(ProgressEvent(std::move(e)));
        }
    } events{s, r, reporter};
    if (auto run = run_steps(s, r, events); !run) return std::unexpected(run.error().to_error());

    event::SimulationCompleted done;
    done.timestamp = current_timestamp();
    done.total_steps = r.num_steps;
    done.total_wall_time_s = seconds_since(start);
    reporter.emit(ProgressEvent(std::move(done)));
    return {};
}

// The console run: the solver's banner() (lines, each ending in a line feed) on standard error first,
// nothing per step, one log line at the end.
template <class Solver>
Result<> run_console(Solver& s, std::string_view solver_name) {
    const std::optional<RunSettings> settings = s.run_settings();
    if (!settings) return std::unexpected(not_initialized());
    const RunSettings& r = *settings;
    {
        const std::string banner = s.banner();
        std::lock_guard<std::mutex> lock(core::stderr_lock());
        std::fwrite(banner.data(), 1, banner.size(), stderr);
        std::fflush(stderr);
    }
    struct Quiet {
        void saved(std::uint64_t) const {}
        void progress(std::uint64_t, double, double) const {}
    } events;
    if (auto run = run_steps(s, r, events); !run) return std::unexpected(run.error().to_error());
    core::log_message(LogLevel::Info, solver_name, r.num_steps, "Simulation completed successfully!");
    return {};
}

#undef TESSALUME_ONE_D_TRY

}  // namespace tessalume::gp_one_d

namespace tessalume::core {
template <>
struct TomlRead<gp_one_d::InitType> {
    static ReadResult<gp_one_d::InitType> read(const toml::node& n) { return gp_one_d::deserialize_init_type(n); }
};
}  // namespace tessalume::core
