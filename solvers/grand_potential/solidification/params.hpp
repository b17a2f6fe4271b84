// Configuration of the grand-potential solidification solver: the records with their TOML forms,
// the flat keys of a framework entry, and the validation that fills the derived defaults.
#pragma once

#include <cstdint>
#include <expected>
#include <limits>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config_enums.hpp"
#include "core/config_records.hpp"
#include "core/record_reader.hpp"
#include "core/step_limits.hpp"
#include "solvers/grand_potential/common/solidification_ripening/limits.hpp"
#include "solvers/grand_potential/common/solidification_ripening/params.hpp"
#include "tessalume/config_value.hpp"

namespace tessalume::gp_solidification {

using core::BoundaryKind;
using core::EnergyModel;

enum class AnisotropyKind : std::uint8_t { None, Cubic };
enum class NucleusShape : std::uint8_t { Square, Disk };

// "None", "Cubic", "Square", "Disk".
std::string_view to_text(AnisotropyKind k);
std::string_view to_text(NucleusShape s);

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct AnisotropyParams {
    AnisotropyKind kind = AnisotropyKind::Cubic;
    double sigma_param = 0.2;  // strength on the gradient-energy coefficient
    double mu_param = 0.2;     // strength on the mobility

    static const core::Record<AnisotropyParams>& toml_record();
};

// The seeded nucleus; a NaN asks validation for the derived value.
struct NucleusParams {
    double center_x = kNaN;
    double center_y = kNaN;
    double radius = kNaN;
    NucleusShape shape = NucleusShape::Square;
    double interface_width = kNaN;  // half-width of the cosine band

    static const core::Record<NucleusParams>& toml_record();
};

struct SolidificationParams {
    core::SolidificationGridParams grid;
    core::TimeParams time;
    core::SolidificationOutputParams output = core::default_solidification_output();
    AnisotropyParams anisotropy;
    NucleusParams initial;
    BoundaryKind boundary = BoundaryKind::Periodic;
    double kappa = 0.4242;
    double mobility = 2.0;
    double m = 1.0;
    double gamma = 1.5;
    double Va = 1.0;
    double epsilon = 1.0;
    double D0 = 1.0;
    double D1 = 0.1;
    double c0 = 0.3;
    double c1 = 0.05;
    std::optional<double> chi;
    double mu_initial = 0.0;
    std::optional<double> c_initial;
    EnergyModel energy_model = EnergyModel::IdealSolution;
    double kT = 1.0;
    double mu_eq = 0.0;

    static const core::Record<SolidificationParams>& toml_record();

    // Fills the derived values (Ly, the nucleus, stats_interval) and tests the rules in order; the
    // message of the first rule broken, its keys named as `spelling` writes them. Writes the
    // strong-anisotropy warning when it applies. The time step is checked against the limits of the
    // model and its start together, once the start is built (check_time_step).
    std::optional<std::string> validate(gp_two_phase::config::Spelling spelling = gp_two_phase::config::Spelling::File);
    // validate without the warning: the searches for a value that lets dt load try many records, and the
    // load has told the user once.
    std::optional<std::string> check(gp_two_phase::config::Spelling spelling = gp_two_phase::config::Spelling::File);

private:
    // The rules up to the anisotropy's range, and the rules after it.
    std::optional<std::string> check_anisotropy(gp_two_phase::config::Spelling spelling) const;
    std::optional<std::string> check_rest(gp_two_phase::config::Spelling spelling);
};

// The chemical potential of the liquid far from the nucleus: from c_initial when given (so that the
// liquid concentration equals it), else mu_initial.
double initial_mu(const SolidificationParams& p);

// The farthest point of the box from the nucleus's centre: half the diagonal of a periodic box (every
// point's images lie within it), the farthest corner of a zero-flux one.
double crystal_reach(const SolidificationParams& p);

// The time-step limits of a valid record's model (the step's terms with the gap of the grand
// potentials at its start potential and inside the nucleus).
std::vector<core::StepLimit> time_step_limits(const SolidificationParams& p);

// The value that sets the liquid's potential (c_initial when given, else mu_initial) and the one it is
// brought towards.
gp_two_phase::StartValue start_value(const SolidificationParams& p);

// The limit of the start a valid record builds.
using StartLimitOf = std::function<gp_two_phase::StartLimit(const SolidificationParams&)>;

// The check of a valid record's dt against time_step_limits and the limit `start` of its start
// together: the refusal names the smallest of all (gp_two_phase::check_time_step_with_start), an
// estimate beyond dt a warning line. Where the start's limit lies far below the model's, the refusal
// names the values of the start's key and of kT nearest to the record's with which its dt loads, each
// found by building the start of the changed record with `start_of`.
std::optional<core::CoreError> check_time_step(const SolidificationParams& p, const gp_two_phase::StartLimit& start,
                                               const StartLimitOf& start_of);

// The record of the entry's configuration: from the TOML file named by a text `config_file`
// (every failure prefixed "Failed to load config file: "), or from the entry's flat keys. The
// record is validated; the error is the load failure's message.
std::expected<SolidificationParams, std::string> read_solidification_params(const ConfigValue& config);

// The flat-key road alone, without validation.
std::expected<SolidificationParams, std::string> read_inline_params(const ConfigValue& config);

}  // namespace tessalume::gp_solidification

namespace tessalume::core {
template <>
struct TomlRead<gp_solidification::AnisotropyKind> {
    static ReadResult<gp_solidification::AnisotropyKind> read(const toml::node& n);
};
template <>
struct TomlRead<gp_solidification::NucleusShape> {
    static ReadResult<gp_solidification::NucleusShape> read(const toml::node& n);
};
}  // namespace tessalume::core
