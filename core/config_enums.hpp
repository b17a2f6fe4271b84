// The enums shared by several solver configurations, with their TOML readers and texts.
//
// Written forms (see core/record_reader.hpp): a string naming a variant ("ZeroFlux"), or a table
// with one key naming the variant and its content as value ({ Periodic = {} },
// { Fixed = { value = 0.5 } }, { Fixed = [0.5] }, or a [boundary_condition.Fixed] section).
// Names are matched exactly, letter case included.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/record_reader.hpp"

namespace tessalume::core {

// Boundary condition of grain_growth and cahn_hilliard (key `boundary_condition`).
struct BoundaryCondition {
    enum class Kind : std::uint8_t { ZeroFlux, Periodic, Fixed };
    Kind kind = Kind::ZeroFlux;
    double value = 0.0;  // the fixed value; used by Fixed only

    static BoundaryCondition zero_flux() { return {Kind::ZeroFlux, 0.0}; }
    static BoundaryCondition periodic() { return {Kind::Periodic, 0.0}; }
    static BoundaryCondition fixed(double v) { return {Kind::Fixed, v}; }
    friend bool operator==(const BoundaryCondition&, const BoundaryCondition&) = default;
};

// Snapshot file format of grain_growth and cahn_hilliard (key `format` of their output records).
enum class OutputFormat : std::uint8_t { Csv, Vtk, Both };

// Boundary of the solidification and ripening solvers (key `boundary`).
enum class BoundaryKind : std::uint8_t { Periodic, ZeroFlux };

// Free-energy model of the solidification and ripening solvers (key `energy_model`).
enum class EnergyModel : std::uint8_t { Parabolic, IdealSolution };

// The variant name: "ZeroFlux", "Periodic", "Fixed", "Csv", "Vtk", "Both", "Parabolic", "IdealSolution".
std::string_view to_text(BoundaryCondition::Kind k);
std::string_view to_text(OutputFormat f);
std::string_view to_text(BoundaryKind k);
std::string_view to_text(EnergyModel m);
inline std::string_view fmt_boundary_kind(BoundaryKind k) { return to_text(k); }
inline std::string_view fmt_energy_model(EnergyModel m) { return to_text(m); }

template <>
struct TomlRead<BoundaryCondition> {
    static ReadResult<BoundaryCondition> read(const toml::node& n);
};
template <>
struct TomlRead<OutputFormat> {
    static ReadResult<OutputFormat> read(const toml::node& n);
};
template <>
struct TomlRead<BoundaryKind> {
    static ReadResult<BoundaryKind> read(const toml::node& n);
};
template <>
struct TomlRead<EnergyModel> {
    static ReadResult<EnergyModel> read(const toml::node& n);
};

inline ReadResult<BoundaryCondition> deserialize_boundary_condition(const toml::node& n) { return TomlRead<BoundaryCondition>::read(n); }
inline ReadResult<OutputFormat> deserialize_output_format(const toml::node& n) { return TomlRead<OutputFormat>::read(n); }
inline ReadResult<BoundaryKind> deserialize_boundary_kind(const toml::node& n) { return TomlRead<BoundaryKind>::read(n); }
inline ReadResult<EnergyModel> deserialize_energy_model(const toml::node& n) { return TomlRead<EnergyModel>::read(n); }

}  // namespace tessalume::core
