// Configuration of the grand-potential ripening solver: the records with their TOML forms, the flat
// keys of a framework entry, and the validation that fills the derived defaults and warns.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config_enums.hpp"
#include "core/config_records.hpp"
#include "core/record_reader.hpp"
#include "core/step_limits.hpp"
#include "solvers/grand_potential/common/solidification_ripening/params.hpp"
#include "tessalume/config_value.hpp"

namespace tessalume::gp_ripening {

using core::BoundaryKind;
using core::EnergyModel;

enum class ParticleMode : std::uint8_t { Grid, Random };

// "Grid", "Random".
std::string_view to_text(ParticleMode m);

struct ParticlesParams {
    ParticleMode mode = ParticleMode::Random;
    std::uint64_t n_particles = 40;  // 0: 40
    double r_min = 1.5;              // not positive: 1.5
    double r_max = 3.0;              // not positive: 3.0
    double interface_width = 0.0;    // not positive: 2 dx
    double min_gap = 0.0;
    std::uint64_t seed = 0;

    static const core::Record<ParticlesParams>& toml_record();
};

struct RipeningParams {
    core::SolidificationGridParams grid;
    core::TimeParams time;
    core::SolidificationOutputParams output = core::default_solidification_output();
    ParticlesParams particles;
    BoundaryKind boundary = BoundaryKind::Periodic;
    double kappa = 0.4242;
    double mobility = 2.0;
    double m = 1.0;
    double gamma = 1.5;
    double Va = 1.0;
    double epsilon = 1.0;
    double D0 = 1.0;  // matrix
    double D1 = 0.1;  // precipitate
    double c0 = 0.3;  // matrix
    double c1 = 0.05; // precipitate
    std::optional<double> chi;
    double mu_initial = 0.0;
    EnergyModel energy_model = EnergyModel::IdealSolution;
    double kT = 1.0;
    double mu_eq = 0.0;

    static const core::Record<RipeningParams>& toml_record();

    // Fills the derived values and tests the rules in order; the message of the first rule broken.
    // Writes its warning lines (a count of zero particles replaced by 40, a written length that is not
    // positive, large |mu_initial - mu_eq|, explicit-step limits of the Parabolic model).
    // Keys are named as `spelling` writes them.
    std::optional<std::string> validate(gp_two_phase::config::Spelling spelling = gp_two_phase::config::Spelling::File);
};

// The limits of the explicit step of a valid record `p`: the two-phase model's, from the start's
// potential mu_initial with particles of radius r_min and up, and the lag of the fronts that the
// matrix's supersaturation makes grow over the run.
std::vector<core::StepLimit> time_step_limits(const RipeningParams& p);

// The validated record of the entry's configuration: from the TOML file named by a text
// `config_file` (every failure prefixed "Failed to load config file: "), or from the flat keys.
std::expected<RipeningParams, std::string> read_ripening_params(const ConfigValue& config);

// The flat-key road alone, without validation.
std::expected<RipeningParams, std::string> read_inline_params(const ConfigValue& config);

}  // namespace tessalume::gp_ripening

namespace tessalume::core {
template <>
struct TomlRead<gp_ripening::ParticleMode> {
    static ReadResult<gp_ripening::ParticleMode> read(const toml::node& n);
};
}  // namespace tessalume::core
