// Configuration of the grain growth solver: the records, the two ways of filling them (a TOML file named
// by `config_file`, or flat keys of the entry's configuration) and their validation.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "core/config_enums.hpp"
#include "core/config_records.hpp"
#include "core/record_reader.hpp"
#include "tessalume/config_value.hpp"

namespace tessalume::grain_growth {

struct OutputParams {
    std::optional<std::string> directory;
    std::uint64_t interval = 100;
    core::OutputFormat format = core::OutputFormat::Csv;
    bool grain_ids = true;
    bool order_parameters = false;

    static const core::Record<OutputParams>& toml_record();
};

struct InitialConditionParams {
    std::uint64_t num_grains = 20;
    double grain_radius = 5.0;
    double noise_amplitude = 0.01;
    bool voronoi = false;
    std::uint64_t seed = 42;

    static const core::Record<InitialConditionParams>& toml_record();
};

struct AnisotropyParams {
    bool enabled = false;
    double sigma_h = 0.6;
    double dtheta_h_deg = 30.0;
    std::uint64_t euler_seed = 0;  // 0: use the initial condition's seed

    static const core::Record<AnisotropyParams>& toml_record();
};

struct GrainGrowthParams {
    core::GridParamsSpacing grid;
    core::TimeParams time;
    OutputParams output;
    double kappa = 1.0;
    double mobility = 1.0;
    double omega = 2.0;
    double gamma = 1.5;
    std::uint64_t num_order_params = 10;
    // ZeroFlux when absent; kept only to be reported, since periodic_boundary chooses the boundary.
    std::optional<core::BoundaryCondition> boundary_condition;
    bool periodic_boundary = true;
    InitialConditionParams initial_condition;
    AnisotropyParams anisotropy;
    std::uint64_t progress_interval = 50;

    static const core::Record<GrainGrowthParams>& toml_record();

    // The first rule the record breaks, as its message; may write the num_grains warning line.
    std::optional<std::string> validate() const;
    // The first value that leaves its domain (core::domain_rules), as its message: spacings and widths
    // positive, coefficients and amplitudes non-negative, every value finite.
    std::optional<std::string> bad_value() const;
};

// The record from the entry's configuration: from the file named by a text `config_file`, otherwise from
// flat keys. The error is the load failure's message (without the "Configuration error: " prefix).
std::expected<GrainGrowthParams, std::string> read_grain_growth_params(const ConfigValue& config);

// The flat-key road alone (no validation).
std::expected<GrainGrowthParams, std::string> read_inline_params(const ConfigValue& config);

}  // namespace tessalume::grain_growth
