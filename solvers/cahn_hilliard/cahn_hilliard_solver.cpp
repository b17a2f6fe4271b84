// The cahn_hilliard plugin: configuration by either road and the initial state.
#include "solvers/cahn_hilliard/cahn_hilliard_solver.hpp"

#include <cstdint>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <random>
#include <utility>

#include "core/config_road.hpp"
#include "core/initial_state_checks.hpp"
#include "core/number_text.hpp"
#include "core/stability.hpp"

namespace tessalume::cahn_hilliard {

namespace {

// Both run operations end on this message: run() always returns it, and run_mut() forwards to
// run(), so no configuration ever advances a step.
constexpr const char* kRunError = "Cahn-Hilliard solver requires mutable access. Use run_mut() instead.";
constexpr const char* kMobilityWarning = "Warning: Composition-dependent mobility not fully implemented yet";

// Wraps a message as Error::other, the error that load_config and run return.
std::unexpected<Error> fail(std::string message) { return make_error(Error::other(std::move(message))); }

// The inline road reports a plain string; load_config passes it on through fail.
std::unexpected<std::string> missing(std::string message) { return std::unexpected(std::move(message)); }

// The inline road: flat keys of the entry's `config` table, checked in a fixed order.
std::expected<CahnHilliardParams, std::string> read_inline(const ConfigValue& config) {
    namespace cfg = core::config;
    // The three tables are checked in the order grid, time, energy, and the first one absent is
    // the only one named; a config lacking both grid and energy reports grid.
    const ConfigValue* grid = cfg::value_at(config, "grid");
    if (!grid) return missing("Missing 'grid' configuration");
    const ConfigValue* time = cfg::value_at(config, "time");
    if (!time) return missing("Missing 'time' configuration");
    const ConfigValue* energy = cfg::value_at(config, "energy");
    if (!energy) return missing("Missing 'energy' configuration");

    auto count = [](const ConfigValue& obj, const char* key) { return cfg::count_at(obj, key); };
    auto number = [](const ConfigValue& obj, const char* key) { return cfg::number_at(obj, key); };

    const auto nx = cfg::size_at(*grid, "nx");
    if (!nx) return missing("Missing or invalid 'grid.nx'");
    const auto ny = cfg::size_at(*grid, "ny");
    if (!ny) return missing("Missing or invalid 'grid.ny'");
    const auto nz = cfg::size_at(*grid, "nz");
    if (!nz) return missing("Missing or invalid 'grid.nz'");
    const auto dx = number(*grid, "dx");
    if (!dx) return missing("Missing or invalid 'grid.dx'");

    const auto dt = number(*time, "dt");
    if (!dt) return missing("Missing or invalid 'time.dt'");
    const auto num_steps = count(*time, "num_steps");
    if (!num_steps) return missing("Missing or invalid 'time.num_steps'");

    const std::string* model_type = cfg::text_at(*energy, "model_type");
    if (!model_type) return missing("Missing or invalid 'energy.model_type'");
    const auto ncomp = count(*energy, "ncomp");
    if (!ncomp) return missing("Missing or invalid 'energy.ncomp'");

    CahnHilliardParams p;
    p.grid = GridParamsSpacing{*nx, *ny, *nz, *dx, *dx, *dx};
    p.time = TimeParams{*dt, *num_steps};
    // The optional keys take the same defaults as the member initialisers. On this road mobility
    // can only be a constant.
    p.kappa = cfg::number_or(config, "kappa", 1.0);
    p.temperature = cfg::number_or(config, "temperature", 300.0);
    p.mobility = ConstantMobility{cfg::number_or(config, "mobility", 1.0)};
    if (const std::string* dir = cfg::text_at(config, "output_directory")) p.output.directory = *dir;
    // The default interval is num_steps / 10 in integer division: 1000 steps give 100, and 5 steps
    // give 0.
    p.output.interval = cfg::count_or(config, "output_interval", *num_steps / 10);
    // With Csv fixed here, build_state creates no OutputSettings for an inline configuration.
    p.output.format = OutputFormat::Csv;
    p.energy.model_type = *model_type;
    p.energy.ncomp = *ncomp;
    p.boundary_condition = BoundaryCondition::zero_flux();
    // A zero mean and zero noise put every cell at exactly 0: 0 + 0 * (2u - 1) = 0, so no draw is
    // cut.
    p.initial_condition = InitialConditionParams{0.0, 0.0};
    return p;
}

// A user reads c_mean as the start's mean. Where c_mean ± noise_amplitude reaches past 0 or 1, the draws
// beyond are held at the bound, and the start's mean lies off c_mean by what the cut added: the load
// says so, with a noise that starts uncut.
void warn_cut_start(const InitialConditionParams& ic, const core::Field3D& c) {
    // No cut means no cell was held at 0 or 1, and nothing is printed.
    const std::optional<core::StartCut> cut = core::start_cut(c.data, ic.c_mean, ic.noise_amplitude);
    if (!cut) return;
    core::config::warn_once_per_entry(
        "cahn_hilliard", "The initial concentration initial_condition.c_mean +/- noise_amplitude (" +
                             core::format_readable(ic.c_mean) + " +/- " + core::format_readable(ic.noise_amplitude) +
                             ") lies outside [0, 1] in " + core::format_readable(cut->percent_cut) +
                             " % of the cells, cut to the bound: " + core::cut_mean_text(*cut, ic.c_mean, "c_mean") +
                             "; noise_amplitude <= " + core::uncut_noise_text(ic.c_mean) + " starts uncut around c_mean");
}

// The first draw is shifted into the upper 32 bits and XORed with the second to form one 64-bit
// seed.
std::uint64_t entropy_seed() {
    std::random_device rd;
    const std::uint64_t hi = rd();
    const std::uint64_t lo = rd();
    return (hi << 32) ^ lo;
}

}  // namespace

// Leaves fixed_seed_ empty, so each build_state draws a fresh entropy seed and every load starts
// from different noise.
CahnHilliardSolver::CahnHilliardSolver() = default;
CahnHilliardSolver::CahnHilliardSolver(std::uint64_t fixed_seed) : fixed_seed_(fixed_seed) {}

std::string_view CahnHilliardSolver::name() const { return "cahn_hilliard"; }
PluginCategory CahnHilliardSolver::category() const { return PluginCategory::Solver; }
std::string CahnHilliardSolver::description() const {
    return "Simulates spinodal decomposition in binary alloys using the Cahn-Hilliard equation";
}

Result<> CahnHilliardSolver::load_config(const ConfigValue& config) {
    // Reads either configuration road, with unusable_value as the domain check. A failure returns
    // before state_ is touched, so any earlier configuration stays in place.
    auto read = core::read_config_road_validated<CahnHilliardParams>(config, read_inline, &unusable_value);
    if (!read) return fail(std::move(read.error()));
    CahnHilliardParams params = std::move(*read);
    // The concentration, the mobility and the three work fields.
    const GridParamsSpacing g = params.grid;
    // Five doubles per cell: the concentration, the mobility and three work fields. For example,
    // 100^3 cells need 40,000,000 bytes, and the grid is refused before anything is allocated.
    if (auto refused = core::refuse_grid_beyond_memory(g.nx, g.ny, g.nz, 5 * sizeof(double))) {
        return std::unexpected(refused->to_error());
    }
    auto built = core::allocate_grid(g.nx, g.ny, g.nz, [&] { return build_state(std::move(params)); });
    if (!built) return std::unexpected(built.error().to_error());
    // state_ and the step are replaced only after the whole build has succeeded.
    state_ = std::move(*built);
    current_step_ = 0;
    warn_cut_start(state_->config.initial_condition, state_->concentration);
    return {};
}

CahnHilliardSolver::State CahnHilliardSolver::build_state(CahnHilliardParams params) const {
    const GridParamsSpacing g = params.grid;
    // Field3D::zeros refuses (panics on) a cell count whose size in bytes cannot be represented,
    // before anything is allocated.
    auto field = [&] { return core::Field3D::zeros(g.nx, g.ny, g.nz, g.dx, g.dy, g.dz); };

    // Initial concentration: c_mean plus uniform noise of the given amplitude, held within [0, 1].
    core::Field3D concentration = field();
    // The seed is chosen anew on each build, so one fixed-seed solver repeats the same start on
    // every load.
    core::SeededRng rng = core::SeededRng::from_seed_u64(fixed_seed_ ? *fixed_seed_ : entropy_seed());
    const double c_mean = params.initial_condition.c_mean;
    const double noise = params.initial_condition.noise_amplitude;
    for (double& c : concentration.data) {
        const double u = rng.next_f64();
        // With u in [0, 1), (u + u) - 1 lies in [-1, 1). For c_mean 0.4, noise 0.02 and u 0.75,
        // the cell gets 0.41. For c_mean 0.99 and u 0.9, the value 1.006 is held at 1.
        c = std::fmin(std::fmax(c_mean + noise * ((u + u) - 1.0), 0.0), 1.0);
    }

    core::Field3D mobility = field();
    double m = 0.0;
    // A composition-dependent mobility uses only its base value, and it prints the warning once on
    // every build.
    if (const auto* constant = std::get_if<ConstantMobility>(&params.mobility)) {
        m = constant->value;
    } else {
        // Only the base value is used so far; the composition terms are not applied.
        m = std::get<CompositionDependentMobility>(params.mobility).base;
        std::cerr << kMobilityWarning << std::endl;
    }
    for (double& v : mobility.data) v = m;

    std::optional<OutputSettings> output;
    // Csv alone writes no snapshots here. Vtk or Both fall back to the directory "output", with
    // the prefix "concentration".
    if (params.output.format == OutputFormat::Vtk || params.output.format == OutputFormat::Both) {
        output = OutputSettings{params.output.directory.value_or("output"), "concentration",
                                params.output.interval};
    }

    // Aggregate order follows State's declaration, so the second field() is work0, which lies
    // between concentration and mobility. g was copied before params is moved.
    return State{core::Laplacian(g.dx, g.dy, g.dz), std::move(params), std::move(concentration), field(),
                 std::move(mobility), field(), field(), std::move(output)};
}

Result<> CahnHilliardSolver::run() const { return fail(kRunError); }

// The reporter is unused and current_step_ stays 0.
Result<> CahnHilliardSolver::run_mut(const ProgressReporter& reporter) {
    (void)reporter;
    return run();
}

// The default constructor is used, so registered instances seed from entropy.
std::unique_ptr<AppPlugin> create_cahn_hilliard_solver() { return std::make_unique<CahnHilliardSolver>(); }

}  // namespace tessalume::cahn_hilliard
