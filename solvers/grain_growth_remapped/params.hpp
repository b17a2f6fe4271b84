// Configuration of the grain growth solver with grain remapping: the records, the two ways of filling
// them (a TOML file named by `config_file`, or flat keys of the entry's configuration) and validation.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "core/config_records.hpp"
#include "core/record_reader.hpp"
#include "tessalume/config_value.hpp"

namespace tessalume::grain_growth_remapped {

// Grid by point counts and spacings; dy and dz default to 1.0 whatever dx is ("struct GridParams").
struct GridParams {
    std::uint64_t nx = 0, ny = 0, nz = 0;
    double dx = 0.0, dy = 1.0, dz = 1.0;
    static const core::Record<GridParams>& toml_record();
};

struct OutputParams {
    std::string directory = "output_remapped";
    std::uint64_t interval = 100;
    static const core::Record<OutputParams>& toml_record();
};

// Only `seed` enters the computation; the other fields are kept with the configuration.
struct InitialConditionParams {
    std::uint64_t num_grains = 20;
    double grain_radius = 5.0;
    double noise_amplitude = 0.01;
    bool voronoi = true;
    std::uint64_t seed = 42;
    static const core::Record<InitialConditionParams>& toml_record();
};

// Only `interval` enters the computation.
struct RemappingParams {
    std::uint64_t interval = 10;
    double threshold = 1e-6;
    std::uint64_t min_grains = 5;
    static const core::Record<RemappingParams>& toml_record();
};

// Margins of the grains' bounding boxes: half extent = epsilon_a + epsilon_r * (tight half extent).
struct AABBParams {
    double epsilon_r = 1.5;
    double epsilon_a = 5.0;
    static const core::Record<AABBParams>& toml_record();
};

struct GrainGrowthRemappedParams {
    GridParams grid;
    core::TimeParams time;
    OutputParams output;
    double kappa = 1.0;
    double mobility = 1.0;
    double omega = 2.0;
    std::uint64_t max_num_grains = 50;
    std::uint64_t max_num_eta = 20;
    double gamma = 1.5;
    double eta_threshold = 0.0;
    bool periodic_boundary = true;
    InitialConditionParams initial_condition;
    RemappingParams remapping;
    AABBParams aabb;

    static const core::Record<GrainGrowthRemappedParams>& toml_record();

    // The first rule the record breaks, as its message.
    std::optional<std::string> validate() const;
};

// Readers of the records by form: *_map reads a table, *_seq an array, deserialize_* chooses by the kind
// of the value.
core::ReadResult<GrainGrowthRemappedParams> visit_grain_growth_remapped_params_map(const toml::table& t);
core::ReadResult<GridParams> deserialize_remapped_grid_params(const toml::node& n);
core::ReadResult<GridParams> visit_remapped_grid_params_map(const toml::table& t);
core::ReadResult<GridParams> visit_remapped_grid_params_seq(const toml::array& a);
core::ReadResult<core::TimeParams> deserialize_remapped_time_params(const toml::node& n);
core::ReadResult<OutputParams> deserialize_remapped_output_params(const toml::node& n);
core::ReadResult<OutputParams> visit_remapped_output_params_map(const toml::table& t);
core::ReadResult<OutputParams> visit_remapped_output_params_seq(const toml::array& a);
core::ReadResult<InitialConditionParams> deserialize_remapped_initial_condition_params(const toml::node& n);
core::ReadResult<InitialConditionParams> visit_remapped_initial_condition_params_map(const toml::table& t);
core::ReadResult<InitialConditionParams> visit_remapped_initial_condition_params_seq(const toml::array& a);
core::ReadResult<RemappingParams> deserialize_remapping_params(const toml::node& n);
core::ReadResult<RemappingParams> visit_remapping_params_map(const toml::table& t);
core::ReadResult<RemappingParams> visit_remapping_params_seq(const toml::array& a);
core::ReadResult<AABBParams> deserialize_aabb_params(const toml::node& n);
core::ReadResult<AABBParams> visit_aabb_params_map(const toml::table& t);
core::ReadResult<AABBParams> visit_aabb_params_seq(const toml::array& a);

// The validated record from the entry's configuration: from the file named by a text `config_file`,
// otherwise from flat keys. The error is the load failure's message (without "Configuration error: ").
std::expected<GrainGrowthRemappedParams, std::string> read_grain_growth_remapped_params(const ConfigValue& config);

// The flat-key road alone (no validation).
std::expected<GrainGrowthRemappedParams, std::string> read_inline_params(const ConfigValue& config);

}  // namespace tessalume::grain_growth_remapped
