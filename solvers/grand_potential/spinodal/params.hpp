// Configuration of the grand_potential_spinodal solver: the records read from a configuration file,
// the flat keys of an entry's own table, and the validation both roads end in.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "core/config_records.hpp"
#include "core/record_reader.hpp"
#include "tessalume/config_value.hpp"

namespace tessalume::spinodal {

using core::TimeParams;

inline constexpr const char* kDefaultOutputDirectory = ".cases/grand_potential_spinodal/output";

// 2-D grid by point counts and domain lengths ("struct GridParams"); Ly defaults to 100 whatever Lx is.
struct SpinodalGridParams {
    std::uint64_t nx = 0, ny = 0;
    double Lx = 0.0;
    double Ly = 100.0;
    static const core::Record<SpinodalGridParams>& toml_record();
    friend bool operator==(const SpinodalGridParams&, const SpinodalGridParams&) = default;
};

// Output settings ("struct OutputParams"); every field has a default.
struct SpinodalOutputParams {
    std::string directory = kDefaultOutputDirectory;
    std::string prefix = "spinodal";
    std::uint64_t interval = 5000;
    std::uint64_t stats_interval = 1000;
    bool save_vtk = true;
    bool save_csv = true;
    static const core::Record<SpinodalOutputParams>& toml_record();
    friend bool operator==(const SpinodalOutputParams&, const SpinodalOutputParams&) = default;
};

SpinodalOutputParams default_spinodal_output();

// The whole configuration ("struct SpinodalParams", 13 fields in this order).
struct SpinodalParams {
    SpinodalGridParams grid;
    TimeParams time;
    SpinodalOutputParams output;
    double kappa = 1.0;
    double m = 1.5;
    double eps = 1.0;
    double mobility = 1.0;
    double diffusivity = 1.0;
    double c_alpha = 0.2;
    double c_beta = 0.8;
    double noise_factor = 0.02;
    std::optional<double> c_spinodal;  // kept with the configuration; not used by the model
    std::uint64_t num_threads = 8;     // kept with the configuration; not used by the model

    static const core::Record<SpinodalParams>& toml_record();

    // The message of the first rule the record breaks. A value fails only when it compares as
    // less than or equal to zero, so NaN passes.
    std::expected<void, std::string> validate() const;
};

// Readers by form: *_map reads a table, *_seq an array, deserialize_* chooses by the value's kind.
core::ReadResult<SpinodalParams> visit_spinodal_params_map(const toml::table& t);
core::ReadResult<SpinodalGridParams> visit_spinodal_grid_params_map(const toml::table& t);
core::ReadResult<SpinodalGridParams> visit_spinodal_grid_params_seq(const toml::array& a);
core::ReadResult<SpinodalOutputParams> visit_spinodal_output_params_map(const toml::table& t);
core::ReadResult<SpinodalOutputParams> visit_spinodal_output_params_seq(const toml::array& a);
core::ReadResult<SpinodalGridParams> deserialize_spinodal_grid_params(const toml::node& n);
core::ReadResult<TimeParams> deserialize_spinodal_time_params(const toml::node& n);
core::ReadResult<SpinodalOutputParams> deserialize_spinodal_output_params(const toml::node& n);

// The configuration of one entry, by either road, validated. The error is the message of the
// Configuration error: "Failed to load config file: ..." on the file road, the bare message of
// the missing key or broken rule otherwise.
std::expected<SpinodalParams, std::string> read_spinodal_config(const ConfigValue& config);

}  // namespace tessalume::spinodal
