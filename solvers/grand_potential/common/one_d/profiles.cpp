/*
 * Implements the shared 1-D helpers declared in profiles.hpp. These are the InitType names and
 * TOML form, the grid and output records, the capacity and positive-value rules, and the inline
 * reading of the required keys in a fixed order that stops at the first missing one. It also
 * builds the profile field and the eta progress metrics. The InitType form and the grid record are
 * function-local statics built once and returned by reference. The output record is built on every
 * call because its directory default comes from the caller.
 */
#include "solvers/grand_potential/common/one_d/profiles.hpp"

#include <limits>
#include <utility>

#include "core/number_text.hpp"

namespace tessalume::gp_one_d {

std::string_view init_type_name(InitType t) {
    switch (t) {
        case InitType::Step: return "Step";
        case InitType::SingleInterface: return "SingleInterface";
        case InitType::Sinusoidal: return "Sinusoidal";
        case InitType::Random: return "Random";
        case InitType::Uniform: return "Uniform";
    }
    // Reached only by a value outside the five enumerators, which then prints as the first one.
    return "Step";
}

const core::EnumForm<InitType>& init_type_form() {
    // The keys are the lower-case spellings, while init_type_name gives the capitalised ones.
    static const auto form = core::EnumForm<InitType>("InitType")
                                 .unit("step", InitType::Step)
                                 .unit("single_interface", InitType::SingleInterface)
                                 .unit("sinusoidal", InitType::Sinusoidal)
                                 .unit("random", InitType::Random)
                                 .unit("uniform", InitType::Uniform);
    return form;
}

core::ReadResult<InitType> deserialize_init_type(const toml::node& n) { return init_type_form().read(n); }

const core::Record<OneDGridParams>& OneDGridParams::toml_record() {
    static const auto r = core::Record<OneDGridParams>("GridParams")
                              .required("nx", &OneDGridParams::nx)
                              .required("Lx", &OneDGridParams::Lx);
    return r;
}

OneDOutputParams default_one_d_output(std::string directory) {
    OneDOutputParams o;
    o.directory = std::move(directory);
    return o;
}

core::Record<OneDOutputParams> make_one_d_output_record(const std::string& default_directory) {
    // Every default comes from one OneDOutputParams, so this record and default_one_d_output
    // cannot disagree; only the directory depends on the caller.
    const OneDOutputParams d = default_one_d_output(default_directory);
    return core::Record<OneDOutputParams>("OutputParams")
        .defaulted("directory", &OneDOutputParams::directory, d.directory)
        .defaulted("prefix", &OneDOutputParams::prefix, d.prefix)
        .defaulted("interval", &OneDOutputParams::interval, d.interval)
        .defaulted("stats_interval", &OneDOutputParams::stats_interval, d.stats_interval)
        .defaulted("save_csv", &OneDOutputParams::save_csv, d.save_csv)
        .defaulted("save_summary", &OneDOutputParams::save_summary, d.save_summary);
}

std::optional<std::string> check_grid_capacity(std::uint64_t nx, std::uint64_t arrays) {
    // The periodic neighbours read points 1 and n - 2, so a line of 0 or 1 points would index
    // outside the array.
    if (nx < 2) return "Grid nx must be at least 2 for the periodic 1-D step";
    // The largest double count whose byte size fits ptrdiff_t; dividing by `arrays` bounds all
    // profile arrays together, e.g. with 8-byte doubles and 3 arrays nx may reach about 3.8e17.
    const std::uint64_t limit = static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max()) / sizeof(double);
    if (nx > limit / arrays) return core::grid_memory_message(static_cast<std::size_t>(nx), 1, 1);
    return std::nullopt;
}

std::optional<std::string> positive_rule(std::string_view words, std::string_view key, double value) {
    // Finiteness is tested first because NaN fails every comparison and would slip past the value
    // <= 0 test below.
    if (!std::isfinite(value)) return core::domain_rule({key, value, core::Domain::Finite});
    if (value <= 0.0) return std::string(words) + ", got " + core::format_readable(value);
    return std::nullopt;
}

// The matched index is cast to InitType, so the name list must keep the enum's order; the fallback
// index 0 is Step.
InitType inline_init_type(const ConfigValue& c) {
    // The names in the order of InitType.
    return static_cast<InitType>(
        core::config::choice_at(c, "init_type", {"step", "single_interface", "sinusoidal", "random", "uniform"}, 0));
}

std::expected<InlineRequired, std::string> read_inline_required(const ConfigValue& config) {
    namespace cfg = core::config;
    // Both tables are looked up before any key, so a configuration missing both reports 'grid'
    // first.
    const ConfigValue* grid = cfg::value_at(config, "grid");
    if (!grid) return std::unexpected("Missing 'grid' configuration");
    const ConfigValue* time = cfg::value_at(config, "time");
    if (!time) return std::unexpected("Missing 'time' configuration");
    InlineRequired r;
    // An empty grid table yields no nx and reports 'grid.nx' missing rather than being read.
    const auto nx = cfg::non_empty_table(grid) ? cfg::size_at(*grid, "nx") : std::nullopt;
    if (!nx) return std::unexpected("Missing 'grid.nx'");
    r.grid.nx = *nx;
    // No emptiness test here: reaching this line means nx was found, so the grid table is not
    // empty.
    const auto lx = cfg::number_at(*grid, "Lx");
    if (!lx) return std::unexpected("Missing 'grid.Lx'");
    r.grid.Lx = *lx;
    const auto dt = cfg::non_empty_table(time) ? cfg::number_at(*time, "dt") : std::nullopt;
    if (!dt) return std::unexpected("Missing 'time.dt'");
    r.dt = *dt;
    // As with Lx, dt having been found proves the time table is not empty.
    const auto steps = cfg::count_at(*time, "num_steps");
    if (!steps) return std::unexpected("Missing 'time.num_steps'");
    r.num_steps = *steps;
    return r;
}

std::optional<std::string> refuse_zero_interval(const ConfigValue& config, std::uint64_t num_steps,
                                                const OneDOutputParams& o) {
    return core::config::refuse_zero_interval(
        config, num_steps,
        {{"output.interval", "output_interval", o.interval, "profile"},
         {"output.stats_interval", "stats_interval", o.stats_interval, "statistics row"}});
}

void read_inline_output(const ConfigValue& c, OneDOutputParams& o) {
    core::config::assign(c, "output_directory", o.directory);
    core::config::assign(c, "output_prefix", o.prefix);
    core::config::assign(c, "output_interval", o.interval);
    core::config::assign(c, "stats_interval", o.stats_interval);
    core::config::assign(c, "save_csv", o.save_csv);
}

core::Field3D profile_field(std::vector<double> values, const OneDGridParams& grid) {
    core::Field3D f;
    f.nx = static_cast<std::size_t>(grid.nx);
    f.ny = 1;
    f.nz = 1;
    // The nx points span Lx, e.g. nx = 100 and Lx = 50 give dx = 0.5; check_leading_rules refuses
    // nx = 0 before this is used.
    f.dx = grid.Lx / static_cast<double>(grid.nx);
    f.dy = 1.0;
    f.dz = 1.0;
    f.data = std::move(values);
    return f;
}

std::uint64_t interface_index(std::int64_t position, std::uint64_t n) {
    // Any negative position selects the midpoint, e.g. -1 with n = 101 gives index 50.
    return position >= 0 ? static_cast<std::uint64_t>(position) : n / 2;
}

ProgressMetrics eta_metrics(const std::vector<double>* eta) {
    ProgressMetrics m;
    // With no profile, the metrics report eta's full range [0, 1] and its middle as the mean.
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
    // An empty profile gives mean 0 while min and max keep Extremes' starting values; a NaN makes
    // the mean NaN even though min and max skip it.
    m.eta_mean = eta->empty() ? 0.0 : sum / static_cast<double>(eta->size());
    return m;
}

}  // namespace tessalume::gp_one_d
