// Configuration of the grain + spinodal solver: the record and its TOML readers, the inline keys of the
// entry's own configuration, and validation.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "core/config_records.hpp"
#include "core/config_road.hpp"
#include "core/record_reader.hpp"
#include "solvers/grand_potential/common/grain/config.hpp"
#include "tessalume/config_value.hpp"

namespace tessalume::grain_spinodal {

using core::TimeParams;
using gp_grain::GridParams;

inline constexpr char kDefaultDirectory[] = ".cases/grand_potential_grain_spinodal/output";
inline constexpr char kDefaultPrefix[] = "grain_spinodal";

using OutputParams = gp_grain::OutputParamsOf<kDefaultDirectory, kDefaultPrefix>;

OutputParams default_grain_spinodal_output();

struct GrainSpinodalParams {
    GridParams grid;
    TimeParams time;
    OutputParams output;
    std::uint64_t n_grains = 12;
    std::uint64_t seed = 42;
    double kappa_grain = 1.0;
    double kappa_spinodal = 1.0;
    double m = 1.5;
    double Va = 1.0;
    double gamma = 1.5;
    double L_ac = 0.1;
    double interface_width = 2.0;
    double eps = 1.0;
    double mobility = 0.5;
    double diffusivity = 10.0;
    double c_alpha = 0.2;
    double c_beta = 0.8;
    double noise_factor = 0.02;
    std::uint64_t num_threads = 8;

    static const core::Record<GrainSpinodalParams>& toml_record();

    // The message of the first rule the record breaks. Its advice names only keys that the road the
    // record came by reads: the inline road keeps m, c_alpha, c_beta and noise_factor at their defaults.
    std::optional<std::string> validate(core::KeySpelling road = core::KeySpelling::File) const;
};

// The eps at and above which the start's collapsing grain boundaries keep the composition where grains
// meet within a mole fraction's reach, so that the grains stay in those cells and mu does not run away
// there at any step, and the run's answer does not depend on the step there; nothing where no eps is
// known to hold (boundaries broader than the example's, grains faster than L_ac = 1).
std::optional<double> junction_eps(const GrainSpinodalParams& p);

// The record from the entry's configuration: the file named by a text `config_file` (messages after
// "Failed to load config file: "), otherwise the inline keys. Validated either way.
std::expected<GrainSpinodalParams, std::string> read_grain_spinodal_params(const ConfigValue& config);

}  // namespace tessalume::grain_spinodal
