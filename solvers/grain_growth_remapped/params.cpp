/*
 * Reads and checks the parameters of the remapped grain-growth solver. One way in is through the
 * TOML records: each is a static core::Record built on first use that names every key, marking it
 * required or giving its default, and the many deserialize and visit functions forward to these
 * records. The other way is read_inline_params, which reads a flat config with nested grid and
 * time tables. read_grain_growth_remapped_params hands the inline reader to
 * core::read_config_road_validated. validate returns the message of the first rule that fails, or
 * nothing when all rules hold.
 */
#include "solvers/grain_growth_remapped/params.hpp"

#include <cmath>
#include <cstddef>
#include <limits>
#include <utility>

#include "core/coefficient_rules.hpp"
#include "core/config_road.hpp"
#include "core/number_text.hpp"
#include "core/stability.hpp"
#include "solvers/grain_growth/allen_cahn_rows.hpp"

namespace tessalume::grain_growth_remapped {

// ---------------------------------------------------------------------------------------------------------
// TOML records

const core::Record<GridParams>& GridParams::toml_record() {
    using G = GridParams;
    // Built once, on the first call, and returned by reference; nx, ny, nz and dx must be present,
    // while dy and dz fall back to 1.0 when absent.
    static const auto r = core::Record<G>("GridParams")
                              .required("nx", &G::nx)
                              .required("ny", &G::ny)
                              .required("nz", &G::nz)
                              .required("dx", &G::dx)
                              .defaulted("dy", &G::dy, 1.0)
                              .defaulted("dz", &G::dz, 1.0);
    return r;
}

const core::Record<OutputParams>& OutputParams::toml_record() {
    using O = OutputParams;
    // Without these keys, snapshots go to "output_remapped" every 100 steps.
    static const auto r = core::Record<O>("OutputParams")
                              .defaulted("directory", &O::directory, std::string("output_remapped"))
                              .defaulted("interval", &O::interval, std::uint64_t{100});
    return r;
}

const core::Record<InitialConditionParams>& InitialConditionParams::toml_record() {
    using I = InitialConditionParams;
    // The defaults describe 20 grains of radius 5.0, noise amplitude 0.01, a Voronoi start and
    // seed 42.
    static const auto r = core::Record<I>("InitialConditionParams")
                              .defaulted("num_grains", &I::num_grains, std::uint64_t{20})
                              .defaulted("grain_radius", &I::grain_radius, 5.0)
                              .defaulted("noise_amplitude", &I::noise_amplitude, 0.01)
                              .defaulted("voronoi", &I::voronoi, true)
                              .defaulted("seed", &I::seed, std::uint64_t{42});
    return r;
}

const core::Record<RemappingParams>& RemappingParams::toml_record() {
    using R = RemappingParams;
    // Remapping runs every 10 steps by default, with threshold 1e-6 and min_grains 5.
    static const auto r = core::Record<R>("RemappingParams")
                              .defaulted("interval", &R::interval, std::uint64_t{10})
                              .defaulted("threshold", &R::threshold, 1e-6)
                              .defaulted("min_grains", &R::min_grains, std::uint64_t{5});
    return r;
}

const core::Record<AABBParams>& AABBParams::toml_record() {
    using A = AABBParams;
    // The defaults are 1.5 for epsilon_r and 5.0 for epsilon_a; validate only requires both to be
    // non-negative.
    static const auto r = core::Record<A>("AABBParams")
                              .defaulted("epsilon_r", &A::epsilon_r, 1.5)
                              .defaulted("epsilon_a", &A::epsilon_a, 5.0);
    return r;
}

const core::Record<GrainGrowthRemappedParams>& GrainGrowthRemappedParams::toml_record() {
    using P = GrainGrowthRemappedParams;
    // grid and time must be present. Every other key falls back to the value listed here, and a
    // missing output, initial_condition, remapping or aabb table takes a default-constructed
    // record of its type.
    static const auto r = core::Record<P>("GrainGrowthRemappedParams")
                              .required("grid", &P::grid)
                              .required("time", &P::time)
                              .defaulted("output", &P::output, OutputParams{})
                              .defaulted("kappa", &P::kappa, 1.0)
                              .defaulted("mobility", &P::mobility, 1.0)
                              .defaulted("omega", &P::omega, 2.0)
                              .defaulted("max_num_grains", &P::max_num_grains, std::uint64_t{50})
                              .defaulted("max_num_eta", &P::max_num_eta, std::uint64_t{20})
                              .defaulted("gamma", &P::gamma, 1.5)
                              .defaulted("eta_threshold", &P::eta_threshold, 0.0)
                              .defaulted("periodic_boundary", &P::periodic_boundary, true)
                              .defaulted("initial_condition", &P::initial_condition, InitialConditionParams{})
                              .defaulted("remapping", &P::remapping, RemappingParams{})
                              .defaulted("aabb", &P::aabb, AABBParams{});
    return r;
}

core::ReadResult<GrainGrowthRemappedParams> visit_grain_growth_remapped_params_map(const toml::table& t) {
    // This and the forwarders below read through the static record of their type: read takes any
    // node, read_table a table and read_array an array.
    return GrainGrowthRemappedParams::toml_record().read_table(t);
}
core::ReadResult<GridParams> deserialize_remapped_grid_params(const toml::node& n) { return GridParams::toml_record().read(n); }
core::ReadResult<GridParams> visit_remapped_grid_params_map(const toml::table& t) { return GridParams::toml_record().read_table(t); }
core::ReadResult<GridParams> visit_remapped_grid_params_seq(const toml::array& a) { return GridParams::toml_record().read_array(a); }
core::ReadResult<core::TimeParams> deserialize_remapped_time_params(const toml::node& n) {
    return core::TimeParams::toml_record().read(n);
}
core::ReadResult<OutputParams> deserialize_remapped_output_params(const toml::node& n) { return OutputParams::toml_record().read(n); }
core::ReadResult<OutputParams> visit_remapped_output_params_map(const toml::table& t) {
    return OutputParams::toml_record().read_table(t);
}
core::ReadResult<OutputParams> visit_remapped_output_params_seq(const toml::array& a) {
    return OutputParams::toml_record().read_array(a);
}
core::ReadResult<InitialConditionParams> deserialize_remapped_initial_condition_params(const toml::node& n) {
    return InitialConditionParams::toml_record().read(n);
}
core::ReadResult<InitialConditionParams> visit_remapped_initial_condition_params_map(const toml::table& t) {
    return InitialConditionParams::toml_record().read_table(t);
}
core::ReadResult<InitialConditionParams> visit_remapped_initial_condition_params_seq(const toml::array& a) {
    return InitialConditionParams::toml_record().read_array(a);
}
core::ReadResult<RemappingParams> deserialize_remapping_params(const toml::node& n) { return RemappingParams::toml_record().read(n); }
core::ReadResult<RemappingParams> visit_remapping_params_map(const toml::table& t) {
    return RemappingParams::toml_record().read_table(t);
}
core::ReadResult<RemappingParams> visit_remapping_params_seq(const toml::array& a) {
    return RemappingParams::toml_record().read_array(a);
}
core::ReadResult<AABBParams> deserialize_aabb_params(const toml::node& n) { return AABBParams::toml_record().read(n); }
core::ReadResult<AABBParams> visit_aabb_params_map(const toml::table& t) { return AABBParams::toml_record().read_table(t); }
core::ReadResult<AABBParams> visit_aabb_params_seq(const toml::array& a) { return AABBParams::toml_record().read_array(a); }

// ---------------------------------------------------------------------------------------------------------
// Validation

std::optional<std::string> GrainGrowthRemappedParams::validate() const {
    // The checks run in a fixed order and the first one that fails gives the message; for example,
    // max_num_eta 20 with max_num_grains 10 is refused here, before the grid is looked at.
    if (max_num_eta > max_num_grains) {
        return "max_num_eta (" + std::to_string(max_num_eta) + ") should not exceed max_num_grains (" +
               std::to_string(max_num_grains) + ")";
    }
    if (grid.nx == 0 || grid.ny == 0 || grid.nz == 0) return "Grid dimensions must be positive";
    if (time.dt <= 0.0) return "Time step must be positive, got " + core::format_readable(time.dt);
    // Every value of the record, in the order of its keys (kappa before omega before mobility); the
    // values no computation reads are held to their meaning all the same.
    using core::Domain;
    if (auto bad = grain_growth::model_value_refusal(*this)) return bad;
    // eta_threshold must lie within the Fraction domain.
    if (auto bad = core::domain_rule({"eta_threshold", eta_threshold, Domain::Fraction})) return bad;
    if (auto bad = grain_growth::start_value_refusal(initial_condition)) return bad;
    // The three remapping and box values are checked in one call, in the order listed, and the
    // first refusal is returned.
    if (auto bad = core::domain_rules({
            {"remapping.threshold", remapping.threshold, Domain::Fraction},
            {"aabb.epsilon_r", aabb.epsilon_r, Domain::NonNegative},
            {"aabb.epsilon_a", aabb.epsilon_a, Domain::NonNegative},
        })) {
        return bad;
    }
    if (auto bad = grain_growth::boundary_refusal(*this)) return bad;
    // Sizes the kernels cannot handle are refused here, before any array exists.
    if (!periodic_boundary && (grid.nx < 2 || grid.ny < 2)) {
        return "Grid dimensions nx and ny must be at least 2 when periodic_boundary is false";
    }
    // Every grain of the initial tessellation needs a point of the grid, and the load's work on the
    // grains (their boxes and collision graph) grows with their number: a number beyond the points is
    // refused before any of it.
    if (auto bad = core::refuse_count_beyond_grid("max_num_grains", max_num_grains, "grains", grid.nx, grid.ny, grid.nz)) {
        return bad;
    }
    // Grain numbers are held as 32-bit integers.
    if (max_num_grains > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
        return "max_num_grains is too large";
    }
    // An empty optional means every rule above held.
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------------------
// Reading

namespace {

using core::config::count_at;
using core::config::size_at;
using core::config::count_or;
using core::config::number_at;
using core::config::number_or;

// Only a non-empty table passes, so an empty or non-table grid or time is reported below as a
// missing nx or dt rather than as a missing table.
bool non_empty_object(const ConfigValue& v) { return core::config::non_empty_table(&v); }

}  // namespace

std::expected<GrainGrowthRemappedParams, std::string> read_inline_params(const ConfigValue& config) {
    const ConfigValue* grid = core::config::value_at(config, "grid");
    // grid and time must both exist; a missing one is reported before any of their keys are read.
    if (!grid) return std::unexpected("Missing 'grid' configuration");
    const ConfigValue* time = core::config::value_at(config, "time");
    if (!time) return std::unexpected("Missing 'time' configuration");

    const bool grid_ok = non_empty_object(*grid);
    const auto nx = grid_ok ? size_at(*grid, "nx") : std::nullopt;
    if (!nx) return std::unexpected("Missing 'grid.nx'");
    // ny, nz and dx skip the table check: they are reached only after nx was found, which already
    // required grid to be a non-empty table.
    const auto ny = size_at(*grid, "ny");
    if (!ny) return std::unexpected("Missing 'grid.ny'");
    const auto nz = size_at(*grid, "nz");
    if (!nz) return std::unexpected("Missing 'grid.nz'");
    const auto dx = number_at(*grid, "dx");
    if (!dx) return std::unexpected("Missing 'grid.dx'");
    const bool time_ok = non_empty_object(*time);
    const auto dt = time_ok ? number_at(*time, "dt") : std::nullopt;
    if (!dt) return std::unexpected("Missing 'time.dt'");
    // As with grid, num_steps is read only after dt was found, which required time to be a
    // non-empty table.
    const auto num_steps = count_at(*time, "num_steps");
    if (!num_steps) return std::unexpected("Missing 'time.num_steps'");

    GrainGrowthRemappedParams p;
    p.grid.nx = *nx;
    p.grid.ny = *ny;
    p.grid.nz = *nz;
    p.grid.dx = *dx;
    p.grid.dy = *dx;  // this road reads no dy or dz
    p.grid.dz = *dx;
    p.time.dt = *dt;
    p.time.num_steps = *num_steps;
    p.output.directory = core::config::text_or(config, "output_directory", p.output.directory);
    // The output interval defaults to a tenth of num_steps with integer division: 250 steps give
    // 25, and fewer than 10 steps give 0.
    p.output.interval = count_or(config, "output_interval", *num_steps / 10);
    p.kappa = number_or(config, "kappa", 1.0);
    p.mobility = number_or(config, "mobility", 1.0);
    p.omega = number_or(config, "omega", 2.0);
    p.max_num_grains = count_or(config, "max_num_grains", 50);
    p.max_num_eta = count_or(config, "max_num_eta", 20);
    p.gamma = number_or(config, "gamma", 1.5);
    // periodic_boundary is set only when the key is present; otherwise the struct's own value
    // stands.
    if (core::config::value_at(config, "periodic_boundary"))
        p.periodic_boundary = core::config::flag_or(config, "periodic_boundary", true);
    // On this path, seed is the only initial-condition value read and interval the only remapping
    // value; eta_threshold, the box margins and the remaining start values keep the struct's own
    // values.
    p.initial_condition.seed = count_or(config, "seed", 42);
    p.remapping.interval = count_or(config, "remapping_interval", 10);
    // p is returned without calling validate here.
    return p;
}

std::expected<GrainGrowthRemappedParams, std::string> read_grain_growth_remapped_params(const ConfigValue& config) {
    // Hands read_inline_params to core::read_config_road_validated as the reader for the inline
    // layout.
    return core::read_config_road_validated<GrainGrowthRemappedParams>(config, read_inline_params);
}

}  // namespace tessalume::grain_growth_remapped
