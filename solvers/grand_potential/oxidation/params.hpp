// Configuration of the alloy oxidation solver: the record read from a TOML file, its defaults, the
// inline keys of the entry's configuration and the validation rules.
#pragma once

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

namespace tessalume::gp_oxidation {

// The oxide a nucleus seeds: A2O3 (order parameter xi) or BO (order parameter phi).
enum class OxidePhase : std::uint8_t { A2O3, BO };

}  // namespace tessalume::gp_oxidation

// "A2O3" or "BO", or a one-entry table naming the phase.
namespace tessalume::core {
template <>
struct TomlRead<gp_oxidation::OxidePhase> {
    static ReadResult<gp_oxidation::OxidePhase> read(const toml::node& n);
};
}  // namespace tessalume::core

namespace tessalume::gp_oxidation {

using OxideNucleus = gp_oxide::OxideNucleusT<OxidePhase>;
using InitialParams = gp_oxide::InitialParamsT<OxidePhase>;
using gp_oxide::OutputParams;

inline constexpr const char* kDefaultDirectory = ".cases/grand_potential_oxidation/output";

// directory ".cases/grand_potential_oxidation/output", prefix "oxidation", 1000, 100, VTK on, CSV off.
OutputParams default_oxidation_output();

// The alloy-oxidation record's defaults of the settings every oxidation record holds.
inline constexpr gp_oxide::ModelControls kAlloyControls{.w = 1.0,
                                                        .kappa = 1.0,
                                                        .L_xi = 1.0,
                                                        .use_staggered = false,
                                                        .reaction_substeps = 5,
                                                        .reaction_tolerance = 1e-6,
                                                        .dt_min = 1e-6,
                                                        .chi_min = 1e-8};

struct OxidationParams : gp_oxide::ModelControls, gp_oxide::AlloyTransport {
    OxidationParams() : gp_oxide::ModelControls(kAlloyControls) {}

    core::GridParamsExtent grid;
    core::TimeParams time;
    OutputParams output = default_oxidation_output();
    double L_phi = 1.0;
    double cA_eq_gamma = 0.0;
    double cO_eq_gamma = 0.0;
    double cA_A2O3 = 0.4;
    double cO_A2O3 = 0.6;
    double cA_BO = 0.0;
    double cO_BO = 0.5;
    double mu_gamma_const = 0.0;
    double mu_A2O3_const = 0.0;
    double mu_BO_const = 0.0;
    InitialParams initial;

    static const core::Record<OxidationParams>& toml_record();

    // The message of the first rule the record breaks.
    std::optional<std::string> validate() const;
};

// The four mobilities of a chemical-potential update (see gp_oxide::alloy_mobilities).
using gp_oxide::Mobilities;
Mobilities mobilities_of(const OxidationParams& p);

// Whether the initial state places nuclei of `phase`; an oxide without them never forms.
bool places_oxide(const OxidationParams& p, OxidePhase phase);

// Whether the initial state depends on x alone: without nuclei.
bool planar(const OxidationParams& p);

// The grand potentials of gamma, A2O3 and BO at the potentials a (of A) and o (of oxygen).
struct Potentials {
    double mgc, eps, k, cAeq, cOeq, cA1, cO1, c1, cA2, cO2, c2;
    void operator()(double a, double o, double& og, double& o1, double& o2) const {
        og = (((mgc - ((a * 0.5) * a) / eps) - ((o * 0.5) * o) / eps) - cAeq * a) - cOeq * o;
        const double a2 = ((-0.5 * a) * a) / k, o2q = ((0.5 * o) * o) / k;
        o1 = (((a2 - o2q) - cA1 * a) - cO1 * o) + c1;
        o2 = (((a2 - o2q) - cA2 * a) - cO2 * o) + c2;
    }
};

inline Potentials potentials_of(const OxidationParams& p) {
    return Potentials{p.mu_gamma_const, p.epsilon, p.k_oxide, p.cA_eq_gamma, p.cO_eq_gamma, p.cA_A2O3,
                      p.cO_A2O3,        p.mu_A2O3_const, p.cA_BO, p.cO_BO, p.mu_BO_const};
}

// The explicit time step's stability limits of a valid record (checked by validate()).
std::vector<core::StepLimit> step_limits(const OxidationParams& p);

// The record from the entry's configuration (file road or inline road), validated. The error is the
// configuration failure's message.
std::expected<OxidationParams, std::string> read_oxidation_params(const ConfigValue& config);

}  // namespace tessalume::gp_oxidation
