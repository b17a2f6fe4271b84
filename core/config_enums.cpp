/*
 * Builds the readers of the enums that several configurations share, and gives their variant names
 * back as text. Each reader hands its node to an EnumForm that is built once, on first use, in a
 * function-local static and kept for the life of the program. A unit variant maps a name to a
 * fixed value. Fixed reads a table into FixedContent and then turns it into a boundary condition.
 */
#include "core/config_enums.hpp"

namespace tessalume::core {

namespace {

// Holds the content of Fixed while it is read; its one key, value, is required, and any other key
// is refused.
struct FixedContent {
    double value = 0.0;
};

const EnumForm<BoundaryCondition>& boundary_condition_form() {
    // A static local is initialized once, the first time any boundary condition is read, and the
    // language makes that initialization thread-safe.
    static const EnumForm<BoundaryCondition> form =
        EnumForm<BoundaryCondition>("BoundaryCondition")
            .unit("ZeroFlux", BoundaryCondition::zero_flux())
            .unit("Periodic", BoundaryCondition::periodic())
            .with_fields("Fixed",
                         Record<FixedContent>::variant("BoundaryCondition", "Fixed")
                             .required("value", &FixedContent::value)
                             .deny_unknown_keys(),
                         [](FixedContent c) { return BoundaryCondition::fixed(c.value); });
    return form;
}

const EnumForm<OutputFormat>& output_format_form() {
    static const EnumForm<OutputFormat> form = EnumForm<OutputFormat>("OutputFormat")
                                                   .unit("Csv", OutputFormat::Csv)
                                                   .unit("Vtk", OutputFormat::Vtk)
                                                   .unit("Both", OutputFormat::Both);
    return form;
}

const EnumForm<BoundaryKind>& boundary_kind_form() {
    static const EnumForm<BoundaryKind> form =
        EnumForm<BoundaryKind>("BoundaryKind").unit("Periodic", BoundaryKind::Periodic).unit("ZeroFlux", BoundaryKind::ZeroFlux);
    return form;
}

const EnumForm<EnergyModel>& energy_model_form() {
    static const EnumForm<EnergyModel> form = EnumForm<EnergyModel>("EnergyModel")
                                                  .unit("Parabolic", EnergyModel::Parabolic)
                                                  .unit("IdealSolution", EnergyModel::IdealSolution);
    return form;
}

}  // namespace

std::string_view to_text(BoundaryCondition::Kind k) {
    switch (k) {
        case BoundaryCondition::Kind::ZeroFlux: return "ZeroFlux";
        case BoundaryCondition::Kind::Periodic: return "Periodic";
        case BoundaryCondition::Kind::Fixed: return "Fixed";
    }
    // Reached only for a Kind value outside its three enumerators, which is then written as
    // ZeroFlux.
    return "ZeroFlux";
}

std::string_view to_text(OutputFormat f) {
    switch (f) {
        case OutputFormat::Csv: return "Csv";
        case OutputFormat::Vtk: return "Vtk";
        case OutputFormat::Both: return "Both";
    }
    return "Csv";
}

// Any value other than ZeroFlux is written as Periodic.
std::string_view to_text(BoundaryKind k) { return k == BoundaryKind::ZeroFlux ? "ZeroFlux" : "Periodic"; }

std::string_view to_text(EnergyModel m) { return m == EnergyModel::IdealSolution ? "IdealSolution" : "Parabolic"; }

ReadResult<BoundaryCondition> TomlRead<BoundaryCondition>::read(const toml::node& n) { return boundary_condition_form().read(n); }
ReadResult<OutputFormat> TomlRead<OutputFormat>::read(const toml::node& n) { return output_format_form().read(n); }
ReadResult<BoundaryKind> TomlRead<BoundaryKind>::read(const toml::node& n) { return boundary_kind_form().read(n); }
ReadResult<EnergyModel> TomlRead<EnergyModel>::read(const toml::node& n) { return energy_model_form().read(n); }

}  // namespace tessalume::core
