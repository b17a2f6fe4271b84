/*
 * Configuration pieces shared by the oxide solvers: output defaults and their record, validity
 * checks, reading of the inline grid and time, and checks of the starting oxide content. Each
 * check tests its rules in order and returns the message of the first one broken, usually with the
 * offending value appended by with_value, or nullopt when all hold. The start checks turn chemical
 * potentials into contents or totals and pass their extremes to core's start checks against the
 * range [0, 1].
 */
#include "solvers/grand_potential/common/oxide/config.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

namespace tessalume::gp_oxide {

OutputParams default_output(std::string directory, std::string prefix) {
    return OutputParams{std::move(directory), std::move(prefix), 1000, 100, true, false};
}

// Each key missing from the configuration takes its value from d, so a d built by default_output
// supplies those defaults.
core::Record<OutputParams> make_output_record(const OutputParams& d) {
    return core::Record<OutputParams>("OutputParams")
        .defaulted("directory", &OutputParams::directory, d.directory)
        .defaulted("prefix", &OutputParams::prefix, d.prefix)
        .defaulted("interval", &OutputParams::interval, d.interval)
        .defaulted("stats_interval", &OutputParams::stats_interval, d.stats_interval)
        .defaulted("save_vtk", &OutputParams::save_vtk, d.save_vtk)
        .defaulted("save_csv", &OutputParams::save_csv, d.save_csv);
}

std::string with_value(std::string message, double value) {
    // For example, epsilon = -1 yields "epsilon must be positive, got " followed by
    // format_readable(-1).
    return std::move(message) + ", got " + core::format_readable(value);
}

std::optional<std::string> check_constants(const ModelControls& c) {
    if (c.epsilon <= 0.0) return with_value("epsilon must be positive", c.epsilon);
    if (c.k_oxide <= 0.0) return with_value("k_oxide must be positive", c.k_oxide);
    // chi_min may be zero, but epsilon, k_oxide and Vm must all be strictly positive.
    if (c.chi_min < 0.0) return with_value("chi_min must be non-negative", c.chi_min);
    if (c.Vm <= 0.0) return with_value("Vm (molar volume) must be positive", c.Vm);
    return std::nullopt;
}

std::optional<std::string> check_grid_time_w_kappa(const core::GridParamsExtent& g, const core::TimeParams& t,
                                                          double w, double kappa, double L_xi) {
    // Zero is tested first so that it gets its own message before the at-least-two rule.
    if (g.nx == 0 || g.ny == 0) return "Grid dimensions must be positive";
    if (g.nx < 2 || g.ny < 2) return "Grid dimensions nx and ny must be at least 2";
    // The form !(v > 0.0) also rejects NaN, and isfinite rejects infinity.
    auto bad_length = [](double v) { return !(v > 0.0) || !std::isfinite(v); };
    if (bad_length(g.Lx)) return with_value("grid.Lx must be positive and finite", g.Lx);
    if (bad_length(g.Ly)) return with_value("grid.Ly must be positive and finite", g.Ly);
    // Lz is checked only when the z axis has two or more points, so a single layer ignores it.
    if (g.nz >= 2 && bad_length(g.Lz)) return with_value("grid.Lz must be positive and finite", g.Lz);
    if (t.dt <= 0.0) return with_value("Time step must be positive", t.dt);
    if (w <= 0.0) return with_value("w must be positive", w);
    if (kappa <= 0.0) return with_value("kappa must be positive", kappa);
    if (L_xi <= 0.0) return with_value("L_xi must be positive", L_xi);
    return std::nullopt;
}

std::optional<std::string> check_spacings(const core::GridParamsExtent& g) {
    // sqrt of the smallest normal double is about 1.49e-154; because the step divides by h
    // squared, any spacing below this would square to less than the normal range.
    const double least = std::sqrt(std::numeric_limits<double>::min());
    const struct {
        const char* key;
        std::uint64_t n;
        double length;
    } axes[] = {{"grid.Lx", g.nx, g.Lx}, {"grid.Ly", g.ny, g.Ly}, {"grid.Lz", g.nz, g.Lz}};
    for (const auto& a : axes) {
        const double h = a.length / static_cast<double>(a.n);
        // Axes with fewer than two points are skipped. The suggested minimum length is least times
        // n plus a 0.1% margin; for nx = 100 that is about 1.49e-152 * 1.001.
        if (a.n < 2 || h >= least) continue;
        return std::string(a.key) + " = " + core::format_readable(a.length) + " makes the grid spacing " +
               core::format_readable(h) + " finer than the model's numbers hold (the step divides by its square); use " +
               a.key + " >= " + core::format_readable((least * static_cast<double>(a.n)) * 1.001);
    }
    return std::nullopt;
}

std::expected<InlineGridTime, std::string> read_inline_grid_time(const ConfigValue& config) {
    namespace cfg = core::config;
    const ConfigValue* grid = cfg::value_at(config, "grid");
    if (!grid) return std::unexpected("Missing 'grid' configuration");
    const ConfigValue* time = cfg::value_at(config, "time");
    if (!time) return std::unexpected("Missing 'time' configuration");
    auto count = [](const ConfigValue& o, const char* key) { return cfg::count_at(o, key); };
    auto number = [](const ConfigValue& o, const char* key) { return cfg::number_at(o, key); };
    InlineGridTime out;
    const auto nx = cfg::size_at(*grid, "nx");
    if (!nx) return std::unexpected("Missing 'grid.nx'");
    const auto ny = cfg::size_at(*grid, "ny");
    if (!ny) return std::unexpected("Missing 'grid.ny'");
    const auto Lx = number(*grid, "Lx");
    if (!Lx) return std::unexpected("Missing 'grid.Lx'");
    const auto Ly = number(*grid, "Ly");
    if (!Ly) return std::unexpected("Missing 'grid.Ly'");
    // Positional order is nx, ny, nz, Lx, Ly, Lz; nz defaults to 1 and Lz to 1.0.
    out.grid = core::GridParamsExtent{*nx, *ny, cfg::count_or(*grid, "nz", 1), *Lx, *Ly,
                                      cfg::number_or(*grid, "Lz", 1.0)};
    const auto dt = number(*time, "dt");
    if (!dt) return std::unexpected("Missing 'time.dt'");
    const auto num_steps = count(*time, "num_steps");
    if (!num_steps) return std::unexpected("Missing 'time.num_steps'");
    out.time = core::TimeParams{*dt, *num_steps};
    return out;
}

std::unexpected<Error> configuration_failure(std::string message) {
    return std::unexpected(core::CoreError::configuration(std::move(message)).to_error());
}


core::CoreResult<> not_configured() { return std::unexpected(core::CoreError::execution("Solver not initialized")); }

namespace {

// Content is linear in the potential: c_oxide + mu / k_oxide. For example, c_oxide 0.5, k_oxide 2
// and mu 0.4 give 0.7.
std::vector<double> oxide_contents(double c_oxide, double k_oxide, std::initializer_list<double> potentials) {
    std::vector<double> contents;
    contents.reserve(potentials.size());
    for (double mu : potentials) contents.push_back(c_oxide + mu / k_oxide);
    return contents;
}

}  // namespace

std::optional<std::string> oxide_start_refusal(std::string_view field, double c_oxide, double k_oxide,
                                               std::initializer_list<double> potentials,
                                               std::span<const core::StartKey> keys) {
    // The extremes of these contents are measured against [0, 1] with Beyond::Refuse.
    return core::start_text(core::start_extremes(oxide_contents(c_oxide, k_oxide, potentials)),
                            {field, 0.0, 1.0, core::Beyond::Refuse}, keys);
}

std::optional<std::string> check_start_total(std::string_view field, ContentFloor floor,
                                             std::initializer_list<double> potentials, std::span<const double> own,
                                             std::span<const core::StartKey> keys) {
    // own is indexed in the order of potentials, so it must have at least as many entries. For
    // example, own 0.3, chi_min 0.1, mu 2 and zero 0 give a total of 0.5.
    std::vector<double> totals;
    std::size_t q = 0;
    for (double mu : potentials) totals.push_back(own[q++] + floor.chi_min * (mu - floor.zero));
    // chi_min is added to the reported keys so the message names the floor's coefficient.
    std::vector<core::StartKey> with_floor(keys.begin(), keys.end());
    with_floor.push_back({"chi_min", floor.chi_min});
    const std::string name = std::string(field) + " with chi_min's floor, as the files write it";
    // Unlike the content check above, a total outside [0, 1] is treated as Beyond::Warn, and its
    // payload is returned as text.
    if (auto bad = core::check_start(totals, {name, 0.0, 1.0, core::Beyond::Warn}, with_floor, "oxide")) {
        return bad->payload();
    }
    return std::nullopt;
}

}  // namespace tessalume::gp_oxide
