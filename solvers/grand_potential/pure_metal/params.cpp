#include "solvers/grand_potential/pure_metal/params.hpp"

#include <array>
#include <cmath>
#include <filesystem>
#include <limits>
#include <utility>

#include "core/coefficient_rules.hpp"
#include "solvers/grand_potential/common/oxide/fields.hpp"
#include "solvers/grand_potential/common/oxide/limits.hpp"

namespace tessalume::gp_pure_metal {

OutputParams default_pure_metal_output() { return gp_oxide::default_output(kDefaultDirectory, "pure_metal"); }

const core::Record<InitialParams>& InitialParams::toml_record() {
    static const auto r = core::Record<InitialParams>("InitialParams")
                              .defaulted("cO_initial", &InitialParams::cO_initial, 1e-6)
                              .defaulted("cO_surface", &InitialParams::cO_surface, 0.005)
                              .defaulted("interface_width", &InitialParams::interface_width, 2.0)
                              .defaulted("gas_zone_width", &InitialParams::gas_zone_width, 0.0);
    return r;
}

const core::Record<PureMetalParams>& PureMetalParams::toml_record() {
    using P = PureMetalParams;
    static const core::Record<P> r = [] {
        core::Record<P> r("PureMetalParams");
        gp_oxide::record_head(r);
        gp_oxide::record_controls(r);
        r.defaulted("cO_eq_metal", &P::cO_eq_metal, 1e-12)
            .defaulted("cO_oxide", &P::cO_oxide, 0.6)
            .defaulted("cM_oxide", &P::cM_oxide, 0.4)
            .defaulted("mu_oxide_const", &P::mu_oxide_const, -0.35)
            .defaulted("M_O_metal", &P::M_O_metal, 6e-18)
            .defaulted("M_O_oxide", &P::M_O_oxide, 6e-20)
            .defaulted("temperature", &P::temperature, 1273.15)
            .defaulted("use_temperature_dependence", &P::use_temperature_dependence, false)
            .defaulted("D_O_metal_prefactor", &P::D_O_metal_prefactor, 1.0)
            .defaulted("Q_O_metal", &P::Q_O_metal, 0.0)
            .defaulted("wagner_1d_mode", &P::wagner_1d_mode, false)
            .defaulted("oxide_layer_width", &P::oxide_layer_width, 0.0)
            .defaulted("initial", &P::initial, InitialParams{});
        return r;
    }();
    return r;
}

namespace {

// Where an oxide is present, the step computes mu_O from the oxide's terms, whose potentials span
// k_oxide*[-cO_oxide, 1 - cO_oxide] (the oxide's content from 0 to 1) and are rounded to a relative
// DBL_EPSILON of that. The metal's whole span of potentials, epsilon*ln(1/cO_eq_metal) (its content
// from cO_eq_metal to 1), must lie above that rounding: below it, the metal's content
// cO_eq_metal*e^(mu/epsilon) is rounding noise raised to an exponent, which overflows and fails the run
// whatever its time step. That bounds epsilon from below.
std::optional<std::string> check_metal_scale(const PureMetalParams& p) {
    if (!(p.wagner_1d_mode && p.oxide_layer_width > 0.0) || !(p.cO_eq_metal < 1.0)) return std::nullopt;
    const double oxide = p.k_oxide * std::fmax(p.cO_oxide, 1.0 - p.cO_oxide);
    const double least = std::numeric_limits<double>::epsilon() * oxide / std::log(1.0 / p.cO_eq_metal);
    if (!(p.epsilon < least)) return std::nullopt;
    return "epsilon = " + core::format_readable(p.epsilon) + " puts the metal's potentials, epsilon*ln(1/cO_eq_metal), "
           "below the rounding of the oxide's, k_oxide*max(cO_oxide, 1 - cO_oxide) = " + core::format_readable(oxide) +
           "; epsilon must be at least " + core::format_readable(least);
}

// The step takes xi's rate from its change over the step times 1/dt, and that rate moves the
// metal's oxygen: below DBL_MIN, 1/dt overflows and an unchanged cell's rate 0 * inf is NaN in the
// first step, whatever else the configuration holds.
std::optional<std::string> check_step_scale(const PureMetalParams& p) {
    const double least = std::numeric_limits<double>::min();
    if (!(p.time.dt < least)) return std::nullopt;
    return "Time step dt = " + core::format_readable(p.time.dt) +
           " is below what the step's rate of xi, its change over the step times 1/dt, holds; use dt >= " +
           core::format_readable(least * 1.001);
}

// The oxide layer's interface, where the planar layer places it (gp_oxide::check_profile_length).
std::optional<std::string> check_layer_width(const PureMetalParams& p) {
    if (!(p.wagner_1d_mode && p.oxide_layer_width > 0.0)) return std::nullopt;
    return gp_oxide::check_profile_length("The oxide layer's interface", p);
}

// The oxygen content of each phase at the potentials the start holds: mu_O0 from initial.cO_initial
// in the bulk, mu_Os from initial.cO_surface at x = 0 (where the oxygen the run takes up comes from).
// The metal holds cO_eq_metal*e^(mu/epsilon), its key's own value; the oxide, where the planar layer
// places it, cO_oxide + mu/k_oxide, which a metal potential far below the oxide's takes below 0 (or
// above 1). The step also counts chi_min*mu in every cell (gp_oxide::total_content), and the files
// write that total: a phase whose content with it lies outside [0, 1] starts the run with such a
// content. Either is a start the model cannot hold; the message names the key whose potential gives
// the value first.
std::optional<std::string> check_start_contents(const PureMetalParams& p) {
    using core::format_readable;
    const InitialParams& init = p.initial;
    const bool oxide = p.wagner_1d_mode && p.oxide_layer_width > 0.0;
    struct At {
        const char* key;
        double c, mu;
    };
    const std::array<At, 2> starts{{{"initial.cO_initial", init.cO_initial, initial_potential(p)},
                                    {"initial.cO_surface", init.cO_surface, surface_potential(p)}}};
    for (const At& a : starts) {
        const std::string at = " at mu_O = epsilon*ln(" + std::string(a.key) + "/cO_eq_metal) = " + format_readable(a.mu);
        auto keys = [&](const std::string& own) {
            return "; set by " + std::string(a.key) + " = " + format_readable(a.c) + ", cO_eq_metal = " +
                   format_readable(p.cO_eq_metal) + ", epsilon = " + format_readable(p.epsilon) + own;
        };
        const double layer = p.cO_oxide + a.mu / p.k_oxide;
        if (oxide && !(layer >= 0.0 && layer <= 1.0)) {
            return "The initial oxygen content of the oxide layer, cO_oxide + mu_O/k_oxide = " +
                   core::format_outside(layer, 0.0, 1.0) + at + ", lies outside the range [0, 1] the model holds" +
                   keys(", k_oxide = " + format_readable(p.k_oxide) + ", cO_oxide = " + format_readable(p.cO_oxide));
        }
        const double floor = p.chi_min * a.mu;
        const struct {
            const char* phase;
            double content;
        } counted[2] = {{"metal, c + chi_min*mu_O", a.c + floor},
                        {"oxide layer, cO_oxide + mu_O/k_oxide + chi_min*mu_O", layer + floor}};
        for (int q = 0; q < (oxide ? 2 : 1); ++q) {
            // A content of exactly 0 or 1 may round a few units of the last place beyond it.
            // A total above 1 (chi_min*mu_O of a potential far above 0, as the defaults give) is one the
            // model computes with: the load warns of it (warn_start_totals) and the run names it.
            const double v = counted[q].content;
            if (v >= -1e-12) continue;
            return "The initial oxygen content the step counts in the " + std::string(counted[q].phase) + " = " +
                   format_readable(v) + at + ", is negative, which the model cannot hold" +
                   keys(", chi_min = " + format_readable(p.chi_min));
        }
    }
    return std::nullopt;
}

// An oxide forms by taking oxygen from the metal. One whose own content cO_oxide + mu_O/k_oxide is
// not above the metal's at a potential the start holds gives the metal oxygen where it grows, and
// takes it back where its profile settles: that draws the metal ahead of the layer below the start's
// potential, and the oxide's tail there below an oxygen content of 0 (on the example's strip, from
// cO_oxide = 1e-5 down to 0, within t = 0.5 at dt 0.02 and at 0.004 alike). Such an oxide is not one
// the model of oxidation describes, so the load refuses it whether or not a given start shows the
// fall: the least value it takes is the metal's content less mu_O/k_oxide, over both potentials.
std::optional<std::string> check_oxide_takes_oxygen(const PureMetalParams& p) {
    using core::format_readable;
    if (!(p.wagner_1d_mode && p.oxide_layer_width > 0.0)) return std::nullopt;
    const InitialParams& init = p.initial;
    struct At {
        const char* key;
        double c, mu;
    };
    const std::array<At, 2> starts{{{"initial.cO_initial", init.cO_initial, initial_potential(p)},
                                    {"initial.cO_surface", init.cO_surface, surface_potential(p)}}};
    const At* worst = nullptr;
    double least = -std::numeric_limits<double>::infinity();
    for (const At& a : starts) {
        const double need = a.c - a.mu / p.k_oxide;
        if (need > least) {
            least = need;
            worst = &a;
        }
    }
    if (worst == nullptr || p.cO_oxide > least) return std::nullopt;
    // The bound rounded up past itself, so that the value named is one the rule takes.
    const double above = least + std::fmax(1e-3 * std::fabs(least), std::numeric_limits<double>::min());
    std::string holds = core::format_readable_down(-above);
    if (!holds.empty() && holds[0] == '-') holds.erase(0, 1);
    return "cO_oxide = " + format_readable(p.cO_oxide) + " gives the oxide layer no more oxygen than the metal it " +
           "grows into: cO_oxide + mu_O/k_oxide = " + format_readable(p.cO_oxide + worst->mu / p.k_oxide) +
           " where the metal holds " + worst->key + " = " + format_readable(worst->c) +
           " (mu_O = " + format_readable(worst->mu) +
           "): its content then falls below 0 at any time step. cO_oxide = " + holds + " or more holds";
}

// The oxide layer's oxygen as the files write it, cO_oxide + mu_O/k_oxide + chi_min*mu_O, at the
// start's potentials (gp_oxide::warn_start_total).
void warn_start_totals(const PureMetalParams& p) {
    if (!(p.wagner_1d_mode && p.oxide_layer_width > 0.0)) return;
    const double mu0 = initial_potential(p), mus = surface_potential(p);
    const std::array<double, 2> own{p.cO_oxide + mu0 / p.k_oxide, p.cO_oxide + mus / p.k_oxide};
    const std::array<core::StartKey, 5> keys{{{"initial.cO_initial", p.initial.cO_initial},
                                              {"initial.cO_surface", p.initial.cO_surface},
                                              {"cO_eq_metal", p.cO_eq_metal},
                                              {"epsilon", p.epsilon},
                                              {"k_oxide", p.k_oxide}}};
    gp_oxide::warn_start_total("oxygen content of the oxide layer", {p.chi_min, 0.0}, {mu0, mus}, own, keys);
}

}  // namespace

// The hand-written rules first, then every number's domain: contents are mole fractions, the
// oxide's constant (an energy, either sign) finite, the planar layer's width non-negative where it is
// used (0: no layer).
std::optional<std::string> PureMetalParams::validate() const {
    using gp_oxide::with_value;
    if (auto bad = gp_oxide::check_grid_time_w_kappa(grid, time, w, kappa, L_xi)) return bad;
    if (auto bad = check_step_scale(*this)) return bad;
    if (epsilon <= 0.0) return with_value("epsilon must be positive", epsilon);
    if (k_oxide <= 0.0) return with_value("k_oxide must be positive", k_oxide);
    if (chi_min < 0.0) return with_value("chi_min must be non-negative", chi_min);
    if (Vm <= 0.0) return with_value("Vm (molar volume) must be positive", Vm);
    if (cO_eq_metal <= 0.0) {
        return "cO_eq_metal must be positive for ln-type oxygen thermodynamics. Set to a small value like 1e-12.";
    }
    if (auto bad = gp_oxide::check_common_domains(*this)) return bad;
    using core::Domain;
    if (auto bad = core::domain_rules({{"cO_eq_metal", cO_eq_metal, Domain::Fraction},
                                       {"cO_oxide", cO_oxide, Domain::Fraction},
                                       {"cM_oxide", cM_oxide, Domain::Fraction},
                                       {"mu_oxide_const", mu_oxide_const, Domain::Finite},
                                       {"M_O_metal", M_O_metal, Domain::NonNegative},
                                       {"M_O_oxide", M_O_oxide, Domain::NonNegative},
                                       {"oxide_layer_width", oxide_layer_width,
                                        wagner_1d_mode ? Domain::NonNegative : Domain::Finite}})) {
        return bad;
    }
    // The temperature divides; a zero prefactor freezes oxygen in the metal.
    if (use_temperature_dependence) {
        if (auto bad = core::domain_rules({{"temperature", temperature, Domain::Positive},
                                           {"D_O_metal_prefactor", D_O_metal_prefactor, Domain::NonNegative},
                                           {"Q_O_metal", Q_O_metal, Domain::Finite}})) {
            return bad;
        }
    }
    if (auto bad = check_metal_scale(*this)) return bad;
    if (auto bad = check_layer_width(*this)) return bad;
    if (auto bad = check_start_contents(*this)) return bad;
    if (auto bad = check_oxide_takes_oxygen(*this)) return bad;
    warn_start_totals(*this);
    if (auto refused = core::check_time_step(gp_oxide::largest_time_step(*this), step_limits(*this), "pure_metal")) {
        return refused->payload();
    }
    if (auto bad = gp_oxide::check_spacings(grid)) return bad;
    return std::nullopt;
}

// The oxide exists only as the planar starting layer; without it xi stays 0.
std::vector<core::StepLimit> step_limits(const PureMetalParams& p) {
    std::vector<core::StepLimit> limits;
    const bool oxide = p.wagner_1d_mode && p.oxide_layer_width > 0.0;
    if (oxide) gp_oxide::add_allen_cahn_limits(limits, p, "xi", "L_xi", p.L_xi);
    const double M = metal_mobility(p);
    const double c_initial = gp_oxide::ln_concentration(initial_potential(p), p.cO_eq_metal, p.epsilon);
    limits.push_back(gp_oxide::diffusion_step_limit(p, "mu_O", "metal", M, c_initial / p.epsilon + p.chi_min, true));
    if (p.chi_min > 0.0) {
        // chi_min alone sets this one, and a tiny chi_min makes it tiny: its text names chi_min first.
        core::StepLimit least = gp_oxide::diffusion_step_limit(p, "mu_O", "metal at its least oxygen", M, p.chi_min, false);
        least.term = "chi_min = " + core::format_readable(p.chi_min) + ": " + least.term;
        // Below a hundredth of the metal's own limit, the advice is no step to run: it names chi_min.
        if (least.limit < 0.01 * limits.back().limit) least.driver = core::LimitDriver{"chi_min", p.chi_min};
        limits.push_back(std::move(least));
    }
    if (oxide) {
        limits.push_back(
            gp_oxide::diffusion_step_limit(p, "mu_O", "oxide", p.M_O_oxide, 1.0 / p.k_oxide + p.chi_min, true));
        // The oxide grows into the metal at its initial oxygen (sharp) and, as an estimate, into metal
        // that has lost its oxygen, where the susceptibility falls to chi_min.
        auto driven = [&](double c) {
            return std::array<gp_oxide::DrivenPotential, 1>{
                {{p.cO_oxide - c, c / p.epsilon, 1.0 / p.k_oxide, M, p.M_O_oxide}}};
        };
        // The layer where it meets the metal at its initial potential.
        double omega_metal = 0.0, omega_oxide = 0.0;
        potentials_of(p)(initial_potential(p), omega_metal, omega_oxide);
        if (auto l = gp_oxide::dissolution_step_limit(p, "xi", "L_xi", p.L_xi, omega_oxide - omega_metal,
                                                      "omega_oxide - omega_metal")) {
            limits.push_back(std::move(*l));
        }
        limits.push_back(gp_oxide::driven_interface_step_limit(p, "xi", p.L_xi, driven(c_initial), "mu_O",
                                                               "into the metal at its initial oxygen", true));
        if (p.chi_min > 0.0) {
            limits.push_back(gp_oxide::driven_interface_step_limit(p, "xi", p.L_xi, driven(0.0), "mu_O",
                                                                   "into metal that has lost its oxygen", false));
        }
    }
    return limits;
}

double initial_potential(const PureMetalParams& p) {
    return gp_oxide::ln_potential(p.initial.cO_initial, p.cO_eq_metal, p.epsilon);
}

double metal_mobility(const PureMetalParams& p) {
    if (!p.use_temperature_dependence) return p.M_O_metal;
    return (p.M_O_metal * p.D_O_metal_prefactor) * std::exp(p.Q_O_metal / (-8.314 * p.temperature));
}

double surface_potential(const PureMetalParams& p) {
    return gp_oxide::ln_potential(p.initial.cO_surface, p.cO_eq_metal, p.epsilon);
}

namespace {

std::expected<PureMetalParams, std::string> read_inline(const ConfigValue& c) {
    auto p = gp_oxide::read_inline_common<PureMetalParams>(c);
    if (!p) return p;
    core::config::assign(c, "cO_eq_metal", p->cO_eq_metal);
    core::config::assign(c, "D_O_metal_prefactor", p->D_O_metal_prefactor);
    core::config::assign(c, "Q_O_metal", p->Q_O_metal);
    return p;
}

}  // namespace

std::expected<PureMetalParams, std::string> read_pure_metal_params(const ConfigValue& config) {
    return gp_oxide::read_params<PureMetalParams>(config, read_inline);
}

}  // namespace tessalume::gp_pure_metal
