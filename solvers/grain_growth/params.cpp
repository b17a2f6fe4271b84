/*
 * Reads and checks the grain growth configuration. The toml_record functions give each record's
 * keys, defaults and required members for the TOML road, and read_inline_params fills the same
 * record from flat keys of the entry's configuration. read_grain_growth_params hands both roads to
 * core::read_config_road; after reading, it warns about an ignored boundary_condition and returns
 * the record or its validation message. validate and bad_value report only the first broken rule,
 * so the order of their checks decides which message a user sees.
 */
#include "solvers/grain_growth/params.hpp"

#include <cmath>
#include <cstddef>
#include <limits>
#include <utility>

#include "core/coefficient_rules.hpp"
#include "core/config_road.hpp"
#include "core/log.hpp"
#include "core/number_text.hpp"
#include "solvers/grain_growth/allen_cahn_rows.hpp"

namespace tessalume::grain_growth {

// ---------------------------------------------------------------------------------------------------------
// TOML records

const core::Record<OutputParams>& OutputParams::toml_record() {
    // `directory` is optional in a table, but as the first element of the array form it must be present.
    static const auto r = core::Record<OutputParams>("OutputParams")
                              .optional("directory", &OutputParams::directory)
                              .defaulted("interval", &OutputParams::interval, std::uint64_t{100})
                              .defaulted("format", &OutputParams::format, core::OutputFormat::Csv)
                              .defaulted("grain_ids", &OutputParams::grain_ids, true)
                              .defaulted("order_parameters", &OutputParams::order_parameters, false);
    return r;
}

const core::Record<InitialConditionParams>& InitialConditionParams::toml_record() {
    // Built once on the first call as a function-local static and returned by reference, so every
    // caller shares the same record.
    static const auto r = core::Record<InitialConditionParams>("InitialConditionParams")
                              .defaulted("num_grains", &InitialConditionParams::num_grains, std::uint64_t{20})
                              .defaulted("grain_radius", &InitialConditionParams::grain_radius, 5.0)
                              .defaulted("noise_amplitude", &InitialConditionParams::noise_amplitude, 0.01)
                              .defaulted("voronoi", &InitialConditionParams::voronoi, false)
                              .defaulted("seed", &InitialConditionParams::seed, std::uint64_t{42});
    return r;
}

const core::Record<AnisotropyParams>& AnisotropyParams::toml_record() {
    static const auto r = core::Record<AnisotropyParams>("AnisotropyParams")
                              .defaulted("enabled", &AnisotropyParams::enabled, false)
                              .defaulted("sigma_h", &AnisotropyParams::sigma_h, 0.6)
                              .defaulted("dtheta_h_deg", &AnisotropyParams::dtheta_h_deg, 30.0)
                              .defaulted("euler_seed", &AnisotropyParams::euler_seed, std::uint64_t{0});
    return r;
}

// Only grid and time are required. Every other key falls back to the value given here, and these
// values match the member initializers in the header.
const core::Record<GrainGrowthParams>& GrainGrowthParams::toml_record() {
    static const auto r =
        core::Record<GrainGrowthParams>("GrainGrowthParams")
            .required("grid", &GrainGrowthParams::grid)
            .required("time", &GrainGrowthParams::time)
            .defaulted("output", &GrainGrowthParams::output, OutputParams{})
            .defaulted("kappa", &GrainGrowthParams::kappa, 1.0)
            .defaulted("mobility", &GrainGrowthParams::mobility, 1.0)
            .defaulted("omega", &GrainGrowthParams::omega, 2.0)
            .defaulted("gamma", &GrainGrowthParams::gamma, 1.5)
            .defaulted("num_order_params", &GrainGrowthParams::num_order_params, std::uint64_t{10})
            .defaulted("boundary_condition", &GrainGrowthParams::boundary_condition, std::nullopt)
            .defaulted("periodic_boundary", &GrainGrowthParams::periodic_boundary, true)
            .defaulted("initial_condition", &GrainGrowthParams::initial_condition, InitialConditionParams{})
            .defaulted("anisotropy", &GrainGrowthParams::anisotropy, AnisotropyParams{})
            .defaulted("progress_interval", &GrainGrowthParams::progress_interval, std::uint64_t{50});
    return r;
}

// ---------------------------------------------------------------------------------------------------------
// Validation

std::optional<std::string> GrainGrowthParams::bad_value() const {
    using core::Domain;
    // The anisotropy's strength and angle matter only where it is on; a value that is not finite is
    // refused either way.
    const bool aniso = anisotropy.enabled;
    // The model's values are checked first, then the initial condition's, then the anisotropy's;
    // the first message found wins.
    if (auto bad = model_value_refusal(*this)) return bad;
    if (auto bad = start_value_refusal(initial_condition)) return bad;
    // With anisotropy off, sigma_h = -1 passes because it need only be finite. With anisotropy on,
    // dtheta_h_deg = 0 is refused because it must be positive.
    return core::domain_rules({
        {"anisotropy.sigma_h", anisotropy.sigma_h, aniso ? Domain::NonNegative : Domain::Finite},
        {"anisotropy.dtheta_h_deg", anisotropy.dtheta_h_deg, aniso ? Domain::Positive : Domain::Finite},
    });
}

std::optional<std::string> GrainGrowthParams::validate() const {
    // Checked before the value domains, so a zero size is reported even when other values are also
    // bad.
    if (grid.nx == 0 || grid.ny == 0 || grid.nz == 0) return "Grid dimensions must be positive";
    if (time.dt <= 0.0) return "Time step must be positive, got " + core::format_readable(time.dt);
    // Every value the model computes with, in the order of its keys: kappa before omega before mobility.
    if (auto bad = bad_value()) return bad;
    if (auto bad = boundary_refusal(*this)) return bad;
    if (num_order_params == 0) return "num_order_params must be positive";
    // More grains than order parameters gives only a warning, not a refusal. With num_grains = 20
    // and num_order_params = 10, the message says only the first 10 grains will be initialized,
    // and validation goes on.
    if (initial_condition.num_grains > num_order_params) {
        const std::string g = std::to_string(initial_condition.num_grains);
        const std::string p = std::to_string(num_order_params);
        core::log_message(LogLevel::Warn, "grain_growth", std::nullopt,
                          "num_grains (" + g + ") > num_order_params (" + p + "); only the first " + p +
                              " grains will be initialized");
    }
    // Sizes the kernels cannot handle are refused here, before any array exists.
    if (!periodic_boundary && (grid.nx < 2 || grid.ny < 2)) {
        // Without periodic wrap, nx and ny each need at least two points; nz is not checked, so nz
        // = 1 is allowed either way.
        return "Grid dimensions nx and ny must be at least 2 when periodic_boundary is false";
    }
    // Any count above 2147483647, the largest int32_t, is refused.
    if (num_order_params > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
        return "num_order_params is too large";
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------------------
// Reading

namespace {

using core::config::count_at;
using core::config::size_at;
using core::config::count_or;
using core::config::flag_or;
using core::config::number_at;
using core::config::number_or;
using core::config::text_at;

// Whether the Unicode lower case of `text` equals `target` (lower-case ASCII). Besides A-Z, the only
// character whose lower case is an ASCII letter is KELVIN SIGN (U+212A), which becomes k.
bool lower_equals(std::string_view text, std::string_view target) {
    // Lowers ASCII capitals only and copies every other byte unchanged, so "VTK" and "Vtk" both
    // match "vtk", while text holding other non-ASCII bytes never equals an ASCII target.
    std::string lowered;
    lowered.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c >= 'A' && c <= 'Z') {
            lowered.push_back(static_cast<char>(c - 'A' + 'a'));
        } else if (text.substr(i, 3) == "\xE2\x84\xAA") {
            lowered.push_back('k');
            // The matched three-byte sequence becomes one character, so i skips its two remaining
            // bytes and the loop's ++i moves past the sequence.
            i += 2;
        } else {
            lowered.push_back(c);
        }
    }
    return lowered == target;
}

// A boundary_condition that says otherwise than periodic_boundary, which alone chooses the boundary
// of the step (periodic, or mirror: zero flux).
void note_unused_boundary_condition(const GrainGrowthParams& p) {
    // Nothing is reported when boundary_condition was not given at all.
    if (!p.boundary_condition) return;
    const core::BoundaryCondition::Kind kind = p.boundary_condition->kind;
    const core::BoundaryCondition::Kind chosen =
        p.periodic_boundary ? core::BoundaryCondition::Kind::Periodic : core::BoundaryCondition::Kind::ZeroFlux;
    // A boundary_condition that agrees with periodic_boundary (Periodic with true, ZeroFlux with
    // false) stays silent.
    if (kind == chosen) return;
    core::config::note_warning("boundary_condition " + std::string(core::to_text(kind)) +
                               " does not apply: periodic_boundary = " + (p.periodic_boundary ? "true" : "false") +
                               " chooses the boundary (" +
                               (p.periodic_boundary ? "periodic" : "mirror, zero flux") + ")");
}

}  // namespace

std::expected<GrainGrowthParams, std::string> read_inline_params(const ConfigValue& config) {
    // The flat road needs grid and time objects and six keys from them. Each missing or unreadable
    // one ends reading with its own message, in the order checked here.
    const ConfigValue* grid = core::config::value_at(config, "grid");
    if (!grid) return std::unexpected("Missing 'grid' configuration");
    const ConfigValue* time = core::config::value_at(config, "time");
    if (!time) return std::unexpected("Missing 'time' configuration");

    GrainGrowthParams p;
    auto nx = size_at(grid, "nx");
    if (!nx) return std::unexpected("Missing or invalid 'grid.nx'");
    auto ny = size_at(grid, "ny");
    if (!ny) return std::unexpected("Missing or invalid 'grid.ny'");
    auto nz = size_at(grid, "nz");
    if (!nz) return std::unexpected("Missing or invalid 'grid.nz'");
    auto dx = number_at(grid, "dx");
    if (!dx) return std::unexpected("Missing or invalid 'grid.dx'");
    auto dt = number_at(time, "dt");
    if (!dt) return std::unexpected("Missing or invalid 'time.dt'");
    auto num_steps = count_at(time, "num_steps");
    if (!num_steps) return std::unexpected("Missing or invalid 'time.num_steps'");

    p.grid.nx = *nx;
    p.grid.ny = *ny;
    p.grid.nz = *nz;
    p.grid.dx = *dx;
    // dy and dz fall back to dx, so giving only dx = 0.5 yields a spacing of 0.5 on all three
    // axes.
    p.grid.dy = number_or(grid, "dy", *dx);
    p.grid.dz = number_or(grid, "dz", *dx);
    p.time.dt = *dt;
    p.time.num_steps = *num_steps;

    const ConfigValue* root = &config;
    p.kappa = number_or(root, "kappa", 1.0);
    p.mobility = number_or(root, "mobility", 1.0);
    p.omega = number_or(root, "omega", 2.0);
    p.gamma = number_or(root, "gamma", 1.5);
    p.num_order_params = count_or(root, "num_order_params", 10);
    p.initial_condition.num_grains = count_or(root, "num_grains", 20);
    p.initial_condition.seed = count_or(root, "seed", 42);
    p.periodic_boundary = flag_or(root, "periodic_boundary", true);
    if (const std::string* dir = text_at(root, "output_directory")) p.output.directory = *dir;
    // The default output interval is a tenth of the run: num_steps = 1000 gives 100, while any
    // num_steps below 10 gives 0 by integer division.
    p.output.interval = count_or(root, "output_interval", *num_steps / 10);
    p.progress_interval = count_or(root, "progress_interval", 50);

    // Both choices are matched in any letter case; another text stands for the first choice.
    p.output.format = core::OutputFormat::Csv;
    // Text that matches no choice is passed to note_unknown_choice with the list of choices, and
    // Csv is kept.
    if (const std::string* f = text_at(root, "output_format")) {
        static constexpr std::string_view kFormats[] = {"Csv", "Vtk", "Both"};
        if (lower_equals(*f, "vtk")) p.output.format = core::OutputFormat::Vtk;
        else if (lower_equals(*f, "both")) p.output.format = core::OutputFormat::Both;
        else if (!lower_equals(*f, "csv")) core::config::note_unknown_choice(root, "output_format", *f, kFormats, "Csv");
    }
    if (const std::string* b = text_at(root, "boundary_condition")) {
        static constexpr std::string_view kBoundaries[] = {"ZeroFlux", "Periodic", "Fixed"};
        // The key's presence always sets boundary_condition, starting from zero flux; an
        // unrecognized text is reported and leaves zero flux.
        p.boundary_condition = core::BoundaryCondition::zero_flux();
        if (lower_equals(*b, "fixed")) p.boundary_condition = core::BoundaryCondition::fixed(0.0);
        else if (lower_equals(*b, "periodic")) p.boundary_condition = core::BoundaryCondition::periodic();
        else if (!lower_equals(*b, "zeroflux")) {
            core::config::note_unknown_choice(root, "boundary_condition", *b, kBoundaries, "ZeroFlux");
        }
    }
    // Runs only after periodic_boundary has been read, because the warning compares the two.
    note_unused_boundary_condition(p);

    const ConfigValue* aniso = core::config::value_at(config, "anisotropy");
    // Anisotropy keys are read only from an object value. A missing or non-object anisotropy keeps
    // every AnisotropyParams default, so anisotropy stays off.
    if (aniso && aniso->as_object()) {
        p.anisotropy.enabled = flag_or(aniso, "enabled", false);
        p.anisotropy.sigma_h = number_or(aniso, "sigma_h", 0.6);
        p.anisotropy.dtheta_h_deg = number_or(aniso, "dtheta_h_deg", 30.0);
        p.anisotropy.euler_seed = count_or(aniso, "euler_seed", 0);
    }
    return p;
}

std::expected<GrainGrowthParams, std::string> read_grain_growth_params(const ConfigValue& config) {
    // The flat reader is passed as the road for configurations without a config file. The lambda
    // runs on the filled record, notes an ignored boundary_condition and returns
    // core::validation_error for it.
    return core::read_config_road<GrainGrowthParams>(config, read_inline_params, [](GrainGrowthParams& p) {
        note_unused_boundary_condition(p);
        return core::validation_error(p);
    });
}

}  // namespace tessalume::grain_growth
