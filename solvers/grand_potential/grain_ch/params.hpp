// Configuration of the grain + Cahn-Hilliard solver: the record and its TOML readers, the inline keys of
// the entry's own configuration, and validation.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "core/config_records.hpp"
#include "core/record_reader.hpp"
#include "solvers/grand_potential/common/grain/config.hpp"
#include "tessalume/config_value.hpp"

namespace tessalume::grain_ch {

using gp_grain::GridParams;
using core::TimeParams;

inline constexpr char kDefaultDirectory[] = ".cases/grand_potential_grain_ch/output";
inline constexpr char kDefaultPrefix[] = "grain_ch";

using OutputParams = gp_grain::OutputParamsOf<kDefaultDirectory, kDefaultPrefix>;

OutputParams default_grain_ch_output();

// Mobility law and set-up variant: written "standard" / "guo2023", displayed "Standard" / "Guo2023".
enum class GrainChModel : std::uint8_t { Standard, Guo2023 };
const char* model_display(GrainChModel m);

struct GrainChParams {
    GridParams grid;
    TimeParams time;
    OutputParams output;
    GrainChModel model = GrainChModel::Standard;
    double Ac = 1.5;
    double kappa_c = 1.0;
    double M0 = 1.0;
    double m0 = 1.0;
    double m1 = 0.0;
    double m2 = 0.0;
    double m3 = 0.0;
    double kappa_g = 1.0;
    double L_ac = 0.1;
    double eps = 2.0;
    std::uint64_t n_grains = 12;
    std::uint64_t seed = 42;
    double interface_width = 2.0;
    double M_bulk = 1.0;
    double M_gb = 1.0;
    double M_b = 1.0;
    double M_t = 500.0;
    double noise_alpha = 0.01;
    std::string noise_type = "none";
    std::string noise_P = "uniform";
    std::string grain_init = "voronoi";
    double grain_cx = 0.0;
    double grain_cy = -1.0;
    double grain_r = 60.0;
    double c0 = 0.5;
    double noise = 0.02;
    std::uint64_t num_threads = 8;

    static const core::Record<GrainChParams>& toml_record();

    // Whether the initial grains are the circle-in-a-matrix set-up.
    bool circular_init() const { return model == GrainChModel::Guo2023 && grain_init == "circular"; }

    // The message of the first rule the record breaks.
    std::optional<std::string> validate() const;
};

// The record from the entry's configuration: the file named by a text `config_file` (messages after
// "Failed to load config file: "), otherwise the inline keys. Validated either way.
std::expected<GrainChParams, std::string> read_grain_ch_params(const ConfigValue& config);

}  // namespace tessalume::grain_ch

namespace tessalume::core {
template <>
struct TomlRead<grain_ch::GrainChModel> {
    static ReadResult<grain_ch::GrainChModel> read(const toml::node& n);
};
}  // namespace tessalume::core
