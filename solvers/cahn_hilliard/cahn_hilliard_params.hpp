// Configuration records of the cahn_hilliard solver and the rules that read them from TOML.
//
// The top record is read from the root table of a configuration file. Keys that a record does not
// know are skipped at every level; only `grid`, `time` and `energy` are required.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/config_enums.hpp"
#include "core/config_records.hpp"
#include "core/record_reader.hpp"
#include "tessalume/config_value.hpp"

namespace tessalume::cahn_hilliard {

using core::BoundaryCondition;
using core::GridParamsSpacing;
using core::OutputFormat;
using core::TimeParams;

// Output record ("struct OutputParams"). A present table or array takes interval 100 and format
// Csv for what it leaves out; in the array form the directory (element 0) must be given.
struct OutputParams {
    std::optional<std::string> directory;
    std::uint64_t interval = 100;
    OutputFormat format = OutputFormat::Csv;
    static const core::Record<OutputParams>& toml_record();
    friend bool operator==(const OutputParams&, const OutputParams&) = default;
};

// Mobility: a constant, or a base value with composition coefficients. Written as a table whose
// `mobility_type` names the variant and whose other keys are the variant's fields, or as an array
// of the variant name followed by the fields in order.
struct ConstantMobility {
    double value = 1.0;
    friend bool operator==(const ConstantMobility&, const ConstantMobility&) = default;
};
struct CompositionDependentMobility {
    double base = 0.0;
    std::vector<double> parameters;
    friend bool operator==(const CompositionDependentMobility&, const CompositionDependentMobility&) = default;
};
using MobilityParams = std::variant<ConstantMobility, CompositionDependentMobility>;

// Free-energy model: its name, its number of components, and every further key of its table with
// the value converted to a ConfigValue (table only: "struct EnergyModelParams").
struct EnergyModelParams {
    std::string model_type;
    std::uint64_t ncomp = 0;
    ConfigValue::Object params;
    friend bool operator==(const EnergyModelParams&, const EnergyModelParams&) = default;
};

// Initial concentration: mean and amplitude of the uniform noise around it. A present table or
// array takes 0.4 and 0.02 for what it leaves out.
struct InitialConditionParams {
    double c_mean = 0.4;
    double noise_amplitude = 0.02;
    static const core::Record<InitialConditionParams>& toml_record();
    friend bool operator==(const InitialConditionParams&, const InitialConditionParams&) = default;
};

// The whole configuration ("struct CahnHilliardParams", 9 fields in this order). The member
// initialisers are the values of absent keys.
struct CahnHilliardParams {
    GridParamsSpacing grid;
    TimeParams time;
    OutputParams output{std::nullopt, 0, OutputFormat::Csv};
    double kappa = 1.0;
    MobilityParams mobility = ConstantMobility{1.0};
    EnergyModelParams energy;
    BoundaryCondition boundary_condition = BoundaryCondition::zero_flux();
    double temperature = 300.0;
    InitialConditionParams initial_condition{0.0, 0.0};
    static const core::Record<CahnHilliardParams>& toml_record();
};

// The first value that leaves its domain (core::domain_rules), as its message: every value finite;
// spacings, the time step and the temperature positive; the gradient coefficient, the mobility and
// the noise amplitude non-negative; the mean concentration in [0, 1].
std::optional<std::string> unusable_value(const CahnHilliardParams& p);

// Reads the configuration file at `path` (relative to the current directory). The error is the
// text that follows "Failed to load config file: ".
std::expected<CahnHilliardParams, std::string> load_params_file(const std::filesystem::path& path);

}  // namespace tessalume::cahn_hilliard

namespace tessalume::core {

template <>
struct TomlRead<cahn_hilliard::MobilityParams> {
    static ReadResult<cahn_hilliard::MobilityParams> read(const toml::node& n);
};
template <>
struct TomlRead<cahn_hilliard::EnergyModelParams> {
    static ReadResult<cahn_hilliard::EnergyModelParams> read(const toml::node& n);
};

}  // namespace tessalume::core
