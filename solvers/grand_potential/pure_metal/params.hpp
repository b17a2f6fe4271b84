// Configuration of the pure-metal oxidation solver: the record read from a TOML file, its defaults,
// the inline keys of the entry's configuration and the validation rules.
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

namespace tessalume::gp_pure_metal {

using gp_oxide::OutputParams;

inline constexpr const char* kDefaultDirectory = ".cases/pure_metal_oxidation/output";

// directory ".cases/pure_metal_oxidation/output", prefix "pure_metal", 1000, 100, VTK on, CSV off.
OutputParams default_pure_metal_output();

// Initial state ("struct InitialParams").
struct InitialParams {
    double cO_initial = 1e-6;
    double cO_surface = 0.005;
    double interface_width = 2.0;  // kept with the record; nothing reads it
    double gas_zone_width = 0.0;

    friend bool operator==(const InitialParams&, const InitialParams&) = default;
    static const core::Record<InitialParams>& toml_record();
};

struct PureMetalParams : gp_oxide::ModelControls {
    core::GridParamsExtent grid;
    core::TimeParams time;
    OutputParams output = default_pure_metal_output();
    double cO_eq_metal = 1e-12;
    double cO_oxide = 0.6;
    double cM_oxide = 0.4;
    double mu_oxide_const = -0.35;
    double M_O_metal = 6e-18;
    double M_O_oxide = 6e-20;
    double temperature = 1273.15;
    bool use_temperature_dependence = false;
    double D_O_metal_prefactor = 1.0;
    double Q_O_metal = 0.0;
    bool wagner_1d_mode = false;
    double oxide_layer_width = 0.0;
    InitialParams initial;

    static const core::Record<PureMetalParams>& toml_record();

    // The message of the first rule the record breaks.
    std::optional<std::string> validate() const;
};

// The oxygen mobility of the metal: M_O_metal, times D_O_metal_prefactor and the Arrhenius factor
// with the temperature dependence.
double metal_mobility(const PureMetalParams& p);

// The fixed oxygen potential of the surface x = 0 (ln-type, parabolic when the logarithm has no meaning).
double surface_potential(const PureMetalParams& p);

// The oxygen potential of the metal at the start, from initial.cO_initial.
double initial_potential(const PureMetalParams& p);

// Whether the initial state depends on x alone: always, as the model places no nuclei.
inline bool planar(const PureMetalParams&) { return true; }

// The metal's oxygen content at a potential u, gp_oxide::ln_concentration, from e = e^(u/eps), which
// only an ln-type content (cO_eq_metal above 0) reads: a step computes e once for several uses.
inline double content_of(double u, double e, double ceq, double eps) { return ceq > 0.0 ? ceq * e : u / eps + ceq; }

// The grand potentials of the metal and of the oxide at an oxygen potential u, and with e = e^(u/eps)
// given also the metal's content there (content_of).
struct Potentials {
    double eps, ceq, k, cOox, c0;
    void operator()(double u, double& metal, double& oxide) const {
        double content = 0.0;
        (*this)(u, ceq > 0.0 ? std::exp(u / eps) : 0.0, metal, oxide, content);
    }
    void operator()(double u, double e, double& metal, double& oxide, double& content) const {
        metal = ceq > 0.0 ? ((-eps) * ceq) * (e - 1.0) : (-0.5 * (u * u)) / eps;
        oxide = ((-0.5 * (u * u)) / k - cOox * u) + c0;
        content = content_of(u, e, ceq, eps);
    }
};

inline Potentials potentials_of(const PureMetalParams& p) {
    return Potentials{p.epsilon, p.cO_eq_metal, p.k_oxide, p.cO_oxide, p.mu_oxide_const};
}

// The explicit time step's stability limits of a valid record (checked by validate()).
std::vector<core::StepLimit> step_limits(const PureMetalParams& p);

// The record from the entry's configuration (file road or inline road), validated. The error is the
// configuration failure's message.
std::expected<PureMetalParams, std::string> read_pure_metal_params(const ConfigValue& config);

}  // namespace tessalume::gp_pure_metal
