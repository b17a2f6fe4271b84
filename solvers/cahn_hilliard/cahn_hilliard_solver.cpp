// The cahn_hilliard plugin: configuration by either road and the initial state.
#include "solvers/cahn_hilliard/cahn_hilliard_solver.hpp"

#include <cstdint>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <random>
#include <utility>

#include "core/stability.hpp"

namespace tessalume::cahn_hilliard {

namespace {

constexpr const char* kRunError = "Cahn-Hilliard solver requires mutable access. Use run_mut() instead.";
constexpr const char* kMobilityWarning = "Warning: Composition-dependent mobility not fully implemented yet";

std::unexpected<Error> fail(std::string message) { return make_error(Error::other(std::move(message))); }

// The inline road: flat keys of the entry's `config` table, checked in a fixed order.
Result<CahnHilliardParams> read_inline(const ConfigValue& config) {
    const ConfigValue* grid = config.get("grid");
    if (!grid) return fail("Missing 'grid' configuration");
    const ConfigValue* time = config.get("time");
    if (!time) return fail("Missing 'time' configuration");
    const ConfigValue* energy = config.get("energy");
    if (!energy) return fail("Missing 'energy' configuration");

    // A key of a nested object read as a non-negative integer or as any number.
    auto count = [](const ConfigValue& obj, const char* key) -> std::optional<std::uint64_t> {
        const ConfigValue* v = obj.get(key);
        return v ? v->as_u64() : std::nullopt;
    };
    auto number = [](const ConfigValue& obj, const char* key) -> std::optional<double> {
        const ConfigValue* v = obj.get(key);
        return v ? v->as_f64() : std::nullopt;
    };

    const auto nx = count(*grid, "nx");
    if (!nx) return fail("Missing or invalid 'grid.nx'");
    const auto ny = count(*grid, "ny");
    if (!ny) return fail("Missing or invalid 'grid.ny'");
    const auto nz = count(*grid, "nz");
    if (!nz) return fail("Missing or invalid 'grid.nz'");
    const auto dx = number(*grid, "dx");
    if (!dx) return fail("Missing or invalid 'grid.dx'");

    const auto dt = number(*time, "dt");
    if (!dt) return fail("Missing or invalid 'time.dt'");
    const auto num_steps = count(*time, "num_steps");
    if (!num_steps) return fail("Missing or invalid 'time.num_steps'");

    const ConfigValue* model_type = energy->get("model_type");
    if (!model_type || !model_type->as_str()) return fail("Missing or invalid 'energy.model_type'");
    const auto ncomp = count(*energy, "ncomp");
    if (!ncomp) return fail("Missing or invalid 'energy.ncomp'");

    CahnHilliardParams p;
    p.grid = GridParamsSpacing{*nx, *ny, *nz, *dx, *dx, *dx};
    p.time = TimeParams{*dt, *num_steps};
    p.kappa = number(config, "kappa").value_or(1.0);
    p.temperature = number(config, "temperature").value_or(300.0);
    p.mobility = ConstantMobility{number(config, "mobility").value_or(1.0)};
    const ConfigValue* dir = config.get("output_directory");
    if (dir && dir->as_str()) p.output.directory = *dir->as_str();
    p.output.interval = count(config, "output_interval").value_or(*num_steps / 10);
    p.output.format = OutputFormat::Csv;
    p.energy.model_type = *model_type->as_str();
    p.energy.ncomp = *ncomp;
    p.boundary_condition = BoundaryCondition::zero_flux();
    p.initial_condition = InitialConditionParams{0.0, 0.0};
    return p;
}

std::uint64_t entropy_seed() {
    std::random_device rd;
    const std::uint64_t hi = rd();
    const std::uint64_t lo = rd();
    return (hi << 32) ^ lo;
}

}  // namespace

CahnHilliardSolver::CahnHilliardSolver() = default;
CahnHilliardSolver::CahnHilliardSolver(std::uint64_t fixed_seed) : fixed_seed_(fixed_seed) {}

std::string_view CahnHilliardSolver::name() const { return "cahn_hilliard"; }
PluginCategory CahnHilliardSolver::category() const { return PluginCategory::Solver; }
std::string CahnHilliardSolver::description() const {
    return "Simulates spinodal decomposition in binary alloys using the Cahn-Hilliard equation";
}

Result<> CahnHilliardSolver::load_config(const ConfigValue& config) {
    const ConfigValue::Object* obj = config.as_object();
    if (!obj || obj->empty()) return fail("Missing 'grid' configuration");

    CahnHilliardParams params;
    const ConfigValue* file = config.get("config_file");
    if (file && file->as_str()) {
        auto read = load_params_file(std::filesystem::path(*file->as_str()));
        if (!read) return fail("Failed to load config file: " + read.error());
        if (auto bad = unusable_value(*read)) return fail("Failed to load config file: " + *bad);
        params = std::move(*read);
    } else {
        auto read = read_inline(config);
        if (!read) return std::unexpected(std::move(read.error()));
        if (auto bad = unusable_value(*read)) return fail(*bad);
        params = std::move(*read);
    }
    // The concentration, the mobility and the three work fields.
    const GridParamsSpacing g = params.grid;
    if (auto refused = core::refuse_grid_beyond_memory(g.nx, g.ny, g.nz, 5 * sizeof(double))) {
        return std::unexpected(refused->to_error());
    }
    auto built = core::allocate_grid(g.nx, g.ny, g.nz, [&] { return build_state(std::move(params)); });
    if (!built) return std::unexpected(built.error().to_error());
    state_ = std::move(*built);
    current_step_ = 0;
    return {};
}

CahnHilliardSolver::State CahnHilliardSolver::build_state(CahnHilliardParams params) const {
    const GridParamsSpacing g = params.grid;
    // Field3D::zeros refuses (panics on) a cell count whose size in bytes cannot be represented,
    // before anything is allocated.
    auto field = [&] { return core::Field3D::zeros(g.nx, g.ny, g.nz, g.dx, g.dy, g.dz); };

    // Initial concentration: c_mean plus uniform noise of the given amplitude, held within [0, 1].
    core::Field3D concentration = field();
    core::SeededRng rng = core::SeededRng::from_seed_u64(fixed_seed_ ? *fixed_seed_ : entropy_seed());
    const double c_mean = params.initial_condition.c_mean;
    const double noise = params.initial_condition.noise_amplitude;
    for (double& c : concentration.data) {
        const double u = rng.next_f64();
        c = std::fmin(std::fmax(c_mean + noise * ((u + u) - 1.0), 0.0), 1.0);
    }

    core::Field3D mobility = field();
    double m = 0.0;
    if (const auto* constant = std::get_if<ConstantMobility>(&params.mobility)) {
        m = constant->value;
    } else {
        // Only the base value is used so far; the composition terms are not applied.
        m = std::get<CompositionDependentMobility>(params.mobility).base;
        std::cerr << kMobilityWarning << std::endl;
    }
    for (double& v : mobility.data) v = m;

    std::optional<OutputSettings> output;
    if (params.output.format == OutputFormat::Vtk || params.output.format == OutputFormat::Both) {
        output = OutputSettings{params.output.directory.value_or("output"), "concentration",
                                params.output.interval};
    }

    return State{core::Laplacian(g.dx, g.dy, g.dz), std::move(params), std::move(concentration), field(),
                 std::move(mobility), field(), field(), std::move(output)};
}

Result<> CahnHilliardSolver::run() const { return fail(kRunError); }

Result<> CahnHilliardSolver::run_mut(const ProgressReporter& reporter) {
    (void)reporter;
    return run();
}

std::unique_ptr<AppPlugin> create_cahn_hilliard_solver() { return std::make_unique<CahnHilliardSolver>(); }

}  // namespace tessalume::cahn_hilliard
