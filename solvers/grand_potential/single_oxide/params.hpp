// Configuration of the single-oxide solver: the record read from a TOML file, its defaults, the
// inline keys of the entry's configuration and the validation rules.
#pragma once

#include <cmath>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/config_records.hpp"
#include "core/record_reader.hpp"
#include "core/step_limits.hpp"
#include "solvers/grand_potential/common/oxide/config.hpp"
#include "tessalume/config_value.hpp"

namespace tessalume::gp_single_oxide {

// The phase of a nucleus: the one oxide.
enum class OxidePhase : std::uint8_t { Oxide };

}  // namespace tessalume::gp_single_oxide

// "Oxide", or a one-entry table naming it.
namespace tessalume::core {
template <>
struct TomlRead<gp_single_oxide::OxidePhase> {
    static ReadResult<gp_single_oxide::OxidePhase> read(const toml::node& n);
};
}  // namespace tessalume::core

namespace tessalume::gp_single_oxide {

using OxideNucleus = gp_oxide::OxideNucleusT<OxidePhase>;
using InitialParams = gp_oxide::InitialParamsT<OxidePhase>;
using gp_oxide::OutputParams;

inline constexpr const char* kDefaultDirectory = ".cases/grand_potential_single_oxide/output";

// directory ".cases/grand_potential_single_oxide/output", prefix "single_oxide", 1000, 100, VTK on, CSV off.
OutputParams default_single_oxide_output();

struct SingleOxideParams : gp_oxide::ModelControls, gp_oxide::AlloyTransport {
    core::GridParamsExtent grid;
    core::TimeParams time;
    OutputParams output = default_single_oxide_output();
    double cA_eq_gamma = 0.0;
    double cO_eq_gamma = 1e-12;
    double cA_oxide = 0.4;
    double cO_oxide = 0.6;
    double mu_gamma_const = 0.0;
    double mu_oxide_const = -0.35;
    bool wagner_1d_mode = false;
    double oxide_layer_width = 0.0;
    InitialParams initial;

    static const core::Record<SingleOxideParams>& toml_record();

    // The message of the first rule the record breaks.
    std::optional<std::string> validate() const;
};

// The fixed oxygen potential of the surface x = 0 (ln-type, parabolic when the logarithm has no meaning).
double surface_potential(const SingleOxideParams& p);

// The oxygen potential of the alloy at the start, from initial.cO_initial.
double initial_oxygen_potential(const SingleOxideParams& p);

// Whether the initial state places oxide (the Wagner layer, or nuclei); without it xi stays 0.
bool places_oxide(const SingleOxideParams& p);

// Whether the initial state depends on x alone: with the Wagner layer, or without nuclei.
bool planar(const SingleOxideParams& p);

// The grand potentials of gamma and of the oxide at the potentials a (of A) and o (of oxygen).
struct Potentials {
    double eps, k, cAeq, cOeq, mgc, cAox, cOox, c0;
    void operator()(double a, double o, double& gamma, double& oxide) const {
        const double g_O = cOeq > 0.0 ? ((-eps) * cOeq) * (std::exp(o / eps) - 1.0) : (-0.5 * (o * o)) / eps - cOeq * o;
        gamma = (((-0.5 * (a * a)) / eps - cAeq * a) + mgc) + g_O;
        oxide = ((((-0.5 * (a * a)) / k - (0.5 * (o * o)) / k) - cAox * a) - cOox * o) + c0;
    }
};

inline Potentials potentials_of(const SingleOxideParams& p) {
    return Potentials{p.epsilon,        p.k_oxide,  p.cA_eq_gamma, p.cO_eq_gamma,
                      p.mu_gamma_const, p.cA_oxide, p.cO_oxide,    p.mu_oxide_const};
}

// The explicit time step's stability limits of a valid record (checked by validate()).
std::vector<core::StepLimit> step_limits(const SingleOxideParams& p);

// The record from the entry's configuration (file road or inline road), validated. The error is the
// configuration failure's message.
std::expected<SingleOxideParams, std::string> read_single_oxide_params(const ConfigValue& config);

}  // namespace tessalume::gp_single_oxide
