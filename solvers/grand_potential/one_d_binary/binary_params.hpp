// Configuration of the grand_potential_1d_binary solver: the record, its TOML forms, the entry's own
// keys and the validation.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "core/config_records.hpp"
#include "core/record_reader.hpp"
#include "solvers/grand_potential/common/one_d/profiles.hpp"
#include "tessalume/config_value.hpp"

namespace tessalume::gp_one_d_binary {

using gp_one_d::InitType;
using gp_one_d::OneDGridParams;
using gp_one_d::OneDOutputParams;

inline constexpr const char* kDefaultDirectory = ".cases/grand_potential_1d_binary/output";

OneDOutputParams default_one_d_binary_output();

// The whole configuration ("struct OneDBinaryParams", 23 fields in this order). The member
// initialisers are the values of absent keys; file keys are lower case (`d`, `va`).
struct OneDBinaryParams {
    OneDGridParams grid;
    core::TimeParams time;
    OneDOutputParams output = default_one_d_binary_output();
    double interface_width = 2.0;
    double interface_energy = 0.2;
    double gamma_val = 1.5;
    double kappa = 1.0;
    double m = 1.0;  // kept in the record; the step does not use it
    double mobility = 1.0;
    double d = 1.0;
    double chi = 1.0;
    double eps = 1.0;
    double va = 1.0;
    double c_alpha = 0.3;
    double c_beta = 0.5;
    InitType init_type = InitType::Step;
    double eta_left = 1.0;
    double eta_right = 0.0;
    double mu_left = 0.0;
    double mu_right = -0.1;
    double noise_amplitude = 0.0;
    std::int64_t interface_position = -1;  // negative: the middle point nx / 2
    double c_initial = 0.0;

    static const core::Record<OneDBinaryParams>& toml_record();

    // The first failing rule's message, or nothing; keys are named as `spelling` writes them.
    std::optional<std::string> validate(gp_one_d::Spelling spelling = gp_one_d::Spelling::File) const;
};

// Reads the configuration by the road the entry chooses (a `config_file` string, or the entry's own
// keys) and validates it. The error is the message of the Configuration error.
std::expected<OneDBinaryParams, std::string> read_one_d_binary_params(const ConfigValue& config);

// The entry's own keys alone (no validation).
std::expected<OneDBinaryParams, std::string> read_inline_params(const ConfigValue& config);

}  // namespace tessalume::gp_one_d_binary
