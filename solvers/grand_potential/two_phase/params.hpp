// Configuration of the grand_potential_twophase solver: the records read from a configuration file,
// the flat keys of an entry's own table, and the validation both roads end in.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/config_records.hpp"
#include "core/config_road.hpp"
#include "core/record_reader.hpp"
#include "core/step_limits.hpp"
#include "tessalume/config_value.hpp"

namespace tessalume::two_phase {

using core::TimeParams;

inline constexpr const char* kDefaultOutputDirectory = ".cases/grand_potential_twophase/output";

// 3-D grid by point counts and spacings ("struct GridParams"); dy and dz default to 1.131 each,
// whatever dx is.
struct TwoPhaseGridParams {
    std::uint64_t nx = 0, ny = 0, nz = 0;
    double dx = 0.0;
    double dy = 1.131;
    double dz = 1.131;
    static const core::Record<TwoPhaseGridParams>& toml_record();
    friend bool operator==(const TwoPhaseGridParams&, const TwoPhaseGridParams&) = default;
};

// Output settings ("struct OutputParams"); both fields have a default.
struct TwoPhaseOutputParams {
    std::string directory = kDefaultOutputDirectory;
    std::uint64_t interval = 10000;
    static const core::Record<TwoPhaseOutputParams>& toml_record();
    friend bool operator==(const TwoPhaseOutputParams&, const TwoPhaseOutputParams&) = default;
};

TwoPhaseOutputParams default_two_phase_output();

// The whole configuration ("struct TwoPhaseParams", 14 fields in this order). The phase grand
// potentials are omega_k = -mu^2 / (2 Va^2 epsilon) - c_k mu / Va.
struct TwoPhaseParams {
    TwoPhaseGridParams grid;
    TimeParams time;
    TwoPhaseOutputParams output;
    double kappa = 0.4242;     // gradient-energy coefficient of eta0 and eta1
    double m = 0.4242;         // height of the double well
    double mobility = 2.0;     // Allen-Cahn mobility
    double gamma = 1.5;        // coupling of eta0 and eta1 in the double well
    double Va = 1.0;
    double epsilon = 1.0;
    double D0 = 1.0;           // diffusivity of phase 0
    double D1 = 1.0;           // diffusivity of phase 1
    double c0 = 0.3;
    double c1 = 0.7;
    std::optional<double> chi;  // susceptibility; absent: 1 / (Va^2 epsilon)

    static const core::Record<TwoPhaseParams>& toml_record();

    // The susceptibility in use: chi when given, else 1 / ((Va Va) epsilon).
    double effective_chi() const { return chi ? *chi : 1.0 / ((Va * Va) * epsilon); }

    // The message of the first rule the record breaks. A value fails only when it compares as
    // less than or equal to zero, so NaN passes.
    std::expected<void, std::string> validate() const;
    // validate() without the time step's limits: every value the model computes with.
    std::expected<void, std::string> validate_values() const;
};

// Readers by form: *_map reads a table, *_seq an array, deserialize_* chooses by the value's kind.
core::ReadResult<TwoPhaseParams> visit_two_phase_params_map(const toml::table& t);
core::ReadResult<TwoPhaseParams> visit_two_phase_params_seq(const toml::array& a);
core::ReadResult<TwoPhaseGridParams> visit_two_phase_grid_params_map(const toml::table& t);
core::ReadResult<TwoPhaseGridParams> visit_two_phase_grid_params_seq(const toml::array& a);
core::ReadResult<TwoPhaseOutputParams> visit_two_phase_output_params_map(const toml::table& t);
core::ReadResult<TwoPhaseOutputParams> visit_two_phase_output_params_seq(const toml::array& a);
core::ReadResult<TwoPhaseGridParams> deserialize_two_phase_grid_params(const toml::node& n);
core::ReadResult<TimeParams> deserialize_two_phase_time_params(const toml::node& n);
core::ReadResult<TwoPhaseOutputParams> deserialize_two_phase_output_params(const toml::node& n);

// The configuration of one entry, by either road, validated. The error is the message of the
// Configuration error: "Failed to load config file: ..." on the file road, the bare message of
// the missing key or broken rule otherwise.
std::expected<TwoPhaseParams, std::string> read_two_phase_config(const ConfigValue& config);
// The same, the record checked by `check` in place of its validate().
std::expected<TwoPhaseParams, std::string> read_checked_two_phase_config(
    const ConfigValue& config, const core::RecordCheck<TwoPhaseParams>& check);

// The explicit time step's stability limits of a valid record (checked by validate()).
std::vector<core::StepLimit> step_limits(const TwoPhaseParams& p);

// The limit of the coupling of mu and the phase fraction where |grad h|^2 (h the weight of phase 0 as a
// function of eta0 and eta1) reaches `steepness`, beside the Allen-Cahn gradient term and the diffusion of
// mu; nothing when the two are not coupled.
std::optional<core::StepLimit> phase_coupling_limit(const TwoPhaseParams& p, double steepness);

}  // namespace tessalume::two_phase
