// Configuration of the grand_potential_threephase solver: the records, their defaults, the two ways
// of filling them (a TOML file named by `config_file`, or keys of the plugin entry itself) and the
// validation that both roads end with.
//
// TOML rules (see core/record_reader.hpp): keys that name no field are skipped unread at every level;
// `grid` and `time` are the only required keys; every record can also be written as an array, its
// elements taken in the declared order of the fields.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/config_records.hpp"
#include "core/record_reader.hpp"
#include "tessalume/config_value.hpp"

namespace tessalume::three_phase {

using core::TimeParams;

// 2-D grid by point counts and domain lengths; every field required ("struct Grid3PParams").
// The spacings are Lx / nx and Ly / ny.
struct Grid3PParams {
    std::uint64_t nx = 0;
    std::uint64_t ny = 0;
    double Lx = 0.0;
    double Ly = 0.0;
    static const core::Record<Grid3PParams>& toml_record();
    friend bool operator==(const Grid3PParams&, const Grid3PParams&) = default;
};

inline constexpr const char* kDefaultOutputDirectory = ".cases/grand_potential_threephase/output";

// Where, what and how often to write ("struct Output3PParams"). Every field has a default.
struct Output3PParams {
    std::string directory = kDefaultOutputDirectory;
    std::string prefix = "output";
    std::uint64_t interval = 10000;       // steps between snapshots; 0 means none inside the loop
    std::uint64_t stats_interval = 1000;  // steps between statistics rows; 0 means none inside the loop
    bool save_vtk = true;
    bool save_csv = false;
    bool clean_output = true;
    static const core::Record<Output3PParams>& toml_record();
    friend bool operator==(const Output3PParams&, const Output3PParams&) = default;
};

// The output record of a configuration without an `output` key.
Output3PParams default_three_phase_output();

// Parabolic free energy of one phase ("struct PhaseParams"): grand potential
// -mu^2 / (2 k Va^2) - mu c_min / Va, concentration c_min + mu / (Va k), diffusivity D.
// A present table or array fills what it leaves out from k 10, c_min 0.1, D 1.
struct PhaseParams {
    double k = 10.0;
    double c_min = 0.1;
    double D = 1.0;
    static const core::Record<PhaseParams>& toml_record();
    // The records a configuration without the phase's key takes.
    static PhaseParams alpha_default() { return {10.0, 0.9, 1.0}; }
    static PhaseParams beta_default() { return {10.0, 0.9, 1.0}; }
    static PhaseParams gamma_default() { return {10.0, 0.7, 0.3}; }
    friend bool operator==(const PhaseParams&, const PhaseParams&) = default;
};

// One circular particle of beta or gamma ("struct PhaseCircle").
struct PhaseCircle {
    double center_x = 20.0;
    double center_y = 20.0;
    double radius = 10.0;
    static const core::Record<PhaseCircle>& toml_record();
    friend bool operator==(const PhaseCircle&, const PhaseCircle&) = default;
};

// The initial set-up: "allotriomorph" (an alpha disc on a beta / gamma grain boundary) or
// "diffusion_couple" (beta particles left, gamma particles right, in an alpha matrix).
enum class Condition3P : std::uint8_t { Allotriomorph, DiffusionCouple };

// "Allotriomorph" or "DiffusionCouple".
const char* display_name(Condition3P c);

// Initial-state parameters ("struct Initial3PParams"); every field has a default.
struct Initial3PParams {
    Condition3P condition = Condition3P::Allotriomorph;
    double interface_width = 2.0;
    double radius = 10.0;  // allotriomorph disc
    double center_x = 20.0;
    double center_y = 20.0;
    double c_initial = 0.15;  // kept, not used
    double mu_initial = 0.0;
    std::vector<PhaseCircle> beta_circles;
    std::vector<PhaseCircle> gamma_circles;
    double mu_left = 0.0;
    double mu_right = 0.0;
    std::uint64_t n_beta = 1;  // circles placed at random when beta_circles is empty
    std::uint64_t n_gamma = 1;
    double particle_radius = 10.0;
    std::uint64_t seed = 42;
    static const core::Record<Initial3PParams>& toml_record();
    friend bool operator==(const Initial3PParams&, const Initial3PParams&) = default;
};

// The whole configuration ("struct ThreePhaseParams", 14 fields in this order). The member
// initialisers are the values of absent keys.
struct ThreePhaseParams {
    Grid3PParams grid;
    TimeParams time;
    Output3PParams output;
    double kappa = 1.0;
    double m = 1.0;
    double mobility = 1.0;
    double gamma_alpha_beta = 4.5;
    double gamma_alpha_gamma = 4.5;
    double gamma_beta_gamma = 1.5;
    double Va = 1.0;
    PhaseParams phase_alpha = PhaseParams::alpha_default();
    PhaseParams phase_beta = PhaseParams::beta_default();
    PhaseParams phase_gamma = PhaseParams::gamma_default();
    Initial3PParams initial;
    static const core::Record<ThreePhaseParams>& toml_record();

    // The text of the first rule the record breaks, or nothing.
    std::optional<std::string> validate() const;
};

// The pairs of phases, in the order of their couplings: alpha/beta, alpha/gamma, beta/gamma.
using PhasePairs = std::array<bool, 3>;

// The warnings of the pairs in `meet` whose order parameters reach into each other over less than the
// grid carries (kResolvedReach), one a pair, in the order of the pairs; none when every such pair's reach
// holds. The reach of a pair of coupling gamma is sqrt(kappa/(m (2 gamma - 1))), the decay length of
// one phase's order parameter into the other's bulk.
std::vector<std::string> reach_warnings(const ThreePhaseParams& p, PhasePairs meet);

// File road: reads, maps and validates the TOML file at `path` (relative to the current directory).
// The error is the whole load-failure text, "Failed to load config file: " and the cause.
std::expected<ThreePhaseParams, std::string> params_from_file(const std::filesystem::path& path);

// Inline road: the entry's own keys (grid, time and a few scalars; everything else fixed), validated.
// The error is the bare text.
std::expected<ThreePhaseParams, std::string> params_from_inline(const ConfigValue& config);

// Chooses the road: the file road when `config` is an object whose "config_file" is a string.
std::expected<ThreePhaseParams, std::string> read_three_phase_params(const ConfigValue& config);

}  // namespace tessalume::three_phase

namespace tessalume::core {

template <>
struct TomlRead<three_phase::Condition3P> {
    static ReadResult<three_phase::Condition3P> read(const toml::node& n);
};

}  // namespace tessalume::core
