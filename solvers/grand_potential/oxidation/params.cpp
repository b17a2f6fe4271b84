#include "solvers/grand_potential/oxidation/params.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "solvers/grand_potential/common/oxide/limits.hpp"
#include "solvers/grand_potential/common/oxide/start_advice.hpp"

namespace tessalume::core {
ReadResult<gp_oxidation::OxidePhase> TomlRead<gp_oxidation::OxidePhase>::read(const toml::node& n) {
    static const auto form = EnumForm<gp_oxidation::OxidePhase>("OxidePhase")
                                 .unit("A2O3", gp_oxidation::OxidePhase::A2O3)
                                 .unit("BO", gp_oxidation::OxidePhase::BO);
    return form.read(n);
}
}  // namespace tessalume::core

namespace tessalume::gp_oxidation {

OutputParams default_oxidation_output() { return gp_oxide::default_output(kDefaultDirectory, "oxidation"); }

const core::Record<OxidationParams>& OxidationParams::toml_record() {
    using P = OxidationParams;
    static const core::Record<P> r = [] {
        core::Record<P> r("OxidationParams");
        gp_oxide::record_head(r);
        r.defaulted("L_phi", &P::L_phi, 1.0);
        gp_oxide::record_controls(r);
        r.defaulted("cA_eq_gamma", &P::cA_eq_gamma, 0.0)
            .defaulted("cO_eq_gamma", &P::cO_eq_gamma, 0.0)
            .defaulted("cA_A2O3", &P::cA_A2O3, 0.4)
            .defaulted("cO_A2O3", &P::cO_A2O3, 0.6)
            .defaulted("cA_BO", &P::cA_BO, 0.0)
            .defaulted("cO_BO", &P::cO_BO, 0.5)
            .defaulted("mu_gamma_const", &P::mu_gamma_const, 0.0)
            .defaulted("mu_A2O3_const", &P::mu_A2O3_const, 0.0)
            .defaulted("mu_BO_const", &P::mu_BO_const, 0.0);
        gp_oxide::record_alloy_transport(r);
        r.defaulted("initial", &P::initial, InitialParams{});
        return r;
    }();
    return r;
}

namespace {

// Each element's start in each oxide the start places (gp_oxide::ElementStart): of oxygen at the
// alloy's potential inside and the surface's (and gas zone's); of A at the alloy's from its initial
// content down to the A-free gas zone (the nuclei lower it towards that). The totals count each
// element's floor from the potential where the alloy holds none of it.
std::vector<gp_oxide::ElementStart> element_starts(const OxidationParams& p) {
    const InitialParams& in = p.initial;
    const double eps = p.epsilon, k = p.k_oxide;
    struct Oxide {
        OxidePhase phase;
        std::string_view oxygen_field, a_field, cO_key;
        double cO;
        std::string_view cA_key;
        double cA;
    };
    std::vector<gp_oxide::ElementStart> starts;
    for (const Oxide& o : {Oxide{OxidePhase::A2O3, "oxygen content of A2O3", "A content of A2O3", "cO_A2O3", p.cO_A2O3,
                                 "cA_A2O3", p.cA_A2O3},
                           Oxide{OxidePhase::BO, "oxygen content of BO", "A content of BO", "cO_BO", p.cO_BO, "cA_BO",
                                 p.cA_BO}}) {
        if (!places_oxide(p, o.phase)) continue;
        starts.push_back({o.oxygen_field,
                          o.cO,
                          {p.chi_min, (0.0 - p.cO_eq_gamma) * eps},
                          {eps * (in.cO_initial - p.cO_eq_gamma), eps * (in.cO_surface - p.cO_eq_gamma)},
                          {"initial.cO_initial", "initial.cO_surface"},
                          "cO_eq_gamma",
                          o.cO_key,
                          {{"initial.cO_initial", in.cO_initial},
                           {"initial.cO_surface", in.cO_surface},
                           {"cO_eq_gamma", p.cO_eq_gamma},
                           {"epsilon", eps},
                           {o.cO_key, o.cO},
                           {"k_oxide", k}}});
        starts.push_back({o.a_field,
                          o.cA,
                          {p.chi_min, (0.0 - p.cA_eq_gamma) * eps},
                          {eps * (in.cA_initial - p.cA_eq_gamma), eps * (0.0 - p.cA_eq_gamma)},
                          {"initial.cA_initial", "cA_eq_gamma"},
                          "cA_eq_gamma",
                          o.cA_key,
                          {{"initial.cA_initial", in.cA_initial},
                           {"cA_eq_gamma", p.cA_eq_gamma},
                           {"epsilon", eps},
                           {o.cA_key, o.cA},
                           {"k_oxide", k}}});
    }
    return starts;
}

// The most negative difference omega_oxide - omega_gamma over the potentials the alloy's contents span,
// [epsilon (0 - c_eq), epsilon (c_initial - c_eq)] for A and epsilon (c - cO_eq) between the start's
// and the surface's oxygen for oxygen. The difference is (1/(2 epsilon) - 1/(2 k_oxide)) (a^2 + o^2)
// less a line in each potential: per potential its least value lies at an end or at the parabola's
// vertex, and the two potentials add.
struct Pull {
    double A2O3, BO;
};
Pull strongest_pull(const OxidationParams& p) {
    const InitialParams& in = p.initial;
    const double eps = p.epsilon, c = 1.0 / eps - 1.0 / p.k_oxide;
    auto candidates = [&](double lo, double hi, double slope) {
        if (lo > hi) std::swap(lo, hi);
        const double vertex = c > 0.0 ? std::clamp(slope / c, lo, hi) : lo;
        return std::array<double, 3>{lo, hi, vertex};
    };
    const std::array<double, 3> a_A2O3 = candidates(eps * (0.0 - p.cA_eq_gamma), eps * (in.cA_initial - p.cA_eq_gamma),
                                                    p.cA_A2O3 - p.cA_eq_gamma),
                                a_BO = candidates(eps * (0.0 - p.cA_eq_gamma), eps * (in.cA_initial - p.cA_eq_gamma),
                                                  p.cA_BO - p.cA_eq_gamma);
    const double o_lo = eps * (in.cO_initial - p.cO_eq_gamma), o_hi = eps * (in.cO_surface - p.cO_eq_gamma);
    const std::array<double, 3> o_A2O3 = candidates(o_lo, o_hi, p.cO_A2O3 - p.cO_eq_gamma),
                                o_BO = candidates(o_lo, o_hi, p.cO_BO - p.cO_eq_gamma);
    Pull least{0.0, 0.0};
    auto scan = [&](const std::array<double, 3>& as, const std::array<double, 3>& os, bool a2o3) {
        for (double a : as) {
            for (double o : os) {
                double og = 0.0, o1 = 0.0, o2 = 0.0;
                potentials_of(p)(a, o, og, o1, o2);
                double& slot = a2o3 ? least.A2O3 : least.BO;
                slot = std::fmin(slot, (a2o3 ? o1 : o2) - og);
            }
        }
    };
    scan(a_A2O3, o_A2O3, true);
    scan(a_BO, o_BO, false);
    return least;
}

// Where the two oxides meet, the term 50 w xi^2 phi^2 keeps them apart against the grand potentials'
// pull, which drives each order parameter up at -(omega_oxide - omega_gamma) h' / Vm. Without it both
// grow into the cells they share until h(xi) + h(phi) exceeds 1: the alloy's share turns negative, a
// state the model does not describe (the run fails there). The share stays at 0 or above where, on
// the curve h(xi) + h(phi) = 1, the flow of both order parameters points back inside; with the pull P
// (the larger of the two oxides', per Vm) that holds for w >= 0.15 P, reached at xi = phi = 1/2
// (P h'^2 / (h' 100 w x^3) with h' = 15/8). At that bound the flow there only grazes the curve, and the
// junction's cells creep along it at a pace the step's error decides: on the example's grid with
// kappa x0.1 w at 1 and 1.25 times the bound ends 2.7 % and 3 % off a fifth of the advised dt, with
// kappa x0.01 1.5 times it 2.4 %. Twice the bound holds (kappa x0.001 to x1, Vm x0.1, both oxides'
// constants at -0.2: measured below); the example's oxides first overlap at w = 0.018, about 0.1 P.
constexpr double kApartMargin = 2.0;

// The least w that keeps the two oxides apart where the start places both (check_oxides_apart), 0
// where it places fewer.
double least_apart_w(const OxidationParams& p) {
    if (!places_oxide(p, OxidePhase::A2O3) || !places_oxide(p, OxidePhase::BO)) return 0.0;
    const Pull pull = strongest_pull(p);
    return (kApartMargin * 0.15) * (std::fmax(-pull.A2O3, -pull.BO) / p.Vm);
}

// The oxides' interfaces where the initial state places nuclei (gp_oxide::profile_refusal); a w
// that lets the oxides overlap is no advice.
std::optional<std::string> check_oxide_profile(const OxidationParams& p) {
    if (planar(p)) return std::nullopt;
    return gp_oxide::profile_refusal(p, least_apart_w(p));
}

std::optional<std::string> check_oxides_apart(const OxidationParams& p) {
    const double needed = least_apart_w(p);
    if (!(p.w < needed)) return std::nullopt;
    const Pull pull = strongest_pull(p);
    const double strongest = std::fmax(-pull.A2O3, -pull.BO);
    const bool a2o3 = -pull.A2O3 >= -pull.BO;
    // Either key holds the oxides apart; a bound that overflows is no advice, and neither is a w whose
    // interface is narrower than the grid holds (gp_oxide::kLeastProfileLength: weakly pinned, its
    // cells hop with the step; kappa x0.001 at twice the example's bound ends 18 % off a fifth of dt).
    auto up = [](double v) { return core::format_readable_down(-v).substr(1); };
    const double vm_needed = (kApartMargin * 0.15) * (strongest / p.w);
    OxidationParams advised = p;
    advised.w = needed;
    const bool holds_profile = !gp_oxide::profile_refusal(advised);
    std::string advice;
    if (std::isfinite(needed) && holds_profile) advice = "w >= " + up(needed);
    if (std::isfinite(vm_needed)) advice += (advice.empty() ? "Vm >= " : " or Vm >= ") + up(vm_needed);
    return "w = " + core::format_readable(p.w) +
           " does not keep the two oxides apart: 50 w xi^2 phi^2 holds them against their grand "
           "potentials' pull, omega_" + (a2o3 ? "A2O3" : "BO") + " - omega_gamma down to " +
           core::format_readable(a2o3 ? pull.A2O3 : pull.BO) + " per Vm = " + core::format_readable(p.Vm) +
           ", for w >= 0.3 * " + core::format_readable(strongest) + " / Vm, twice the flow's bound" +
           (advice.empty() ? std::string() : "; use " + advice);
}

// The rules of validate() before the start's contents, each a refusal without a warning line: the
// hand-written rules first, then every number's domain: contents are mole fractions, the constants of
// the grand potentials (energies, either sign) finite.
std::optional<std::string> rules_before_start(const OxidationParams& p) {
    using gp_oxide::with_value;
    if (auto bad = gp_oxide::check_grid_time_w_kappa(p.grid, p.time, p.w, p.kappa, p.L_xi)) return bad;
    if (p.L_phi < 0.0) return with_value("L_phi must be non-negative", p.L_phi);
    if (auto bad = gp_oxide::check_constants(p)) return bad;
    if (auto bad = gp_oxide::check_nuclei(p.initial.nuclei, p.grid.Lx, p.grid.Ly)) return bad;
    if (auto bad = gp_oxide::check_common_domains(p)) return bad;
    if (auto bad = gp_oxide::check_random_nuclei(p.initial, p.grid)) return bad;
    using core::Domain;
    if (auto bad = core::domain_rules({{"L_phi", p.L_phi, Domain::NonNegative},
                                       {"cA_eq_gamma", p.cA_eq_gamma, Domain::Fraction},
                                       {"cO_eq_gamma", p.cO_eq_gamma, Domain::Fraction},
                                       {"cA_A2O3", p.cA_A2O3, Domain::Fraction},
                                       {"cO_A2O3", p.cO_A2O3, Domain::Fraction},
                                       {"cA_BO", p.cA_BO, Domain::Fraction},
                                       {"cO_BO", p.cO_BO, Domain::Fraction},
                                       {"mu_gamma_const", p.mu_gamma_const, Domain::Finite},
                                       {"mu_A2O3_const", p.mu_A2O3_const, Domain::Finite},
                                       {"mu_BO_const", p.mu_BO_const, Domain::Finite}})) {
        return bad;
    }
    if (auto bad = gp_oxide::check_alloy_domains(p)) return bad;
    if (auto bad = gp_oxide::check_alloy_signs(p)) return bad;
    if (auto bad = check_oxide_profile(p)) return bad;
    return std::nullopt;
}

// Whether `q`, a candidate record, loads: every refusing rule of validate() passes and its dt is within
// every sharp limit. It writes no warning, so that a search may ask it often.
bool loads_quietly(const OxidationParams& q) {
    return !rules_before_start(q) && !gp_oxide::oxide_start_fault(element_starts(q), q.k_oxide) &&
           !check_oxides_apart(q) && core::within_sharp_limits(gp_oxide::largest_time_step(q), step_limits(q)) &&
           !gp_oxide::check_spacings(q.grid);
}

// The value of a key a start fault may name.
double& start_value(OxidationParams& p, std::string_view key) {
    if (double* v = gp_oxide::alloy_start_value(p, key)) return *v;
    if (key == "cO_A2O3") return p.cO_A2O3;
    if (key == "cA_A2O3") return p.cA_A2O3;
    if (key == "cO_BO") return p.cO_BO;
    return p.cA_BO;
}

// Values of `key` to search towards, in the order tried: for a start's content those of
// gp_oxide::start_content_seeds; for an equilibrium content, the middle of the range that holds every
// placed oxide's contents at both of the start's potentials, and the initial content; for the oxides'
// keys, those of the element refused (gp_oxide::element_seeds).
std::vector<double> start_seeds(const OxidationParams& p, std::string_view key) {
    const InitialParams& in = p.initial;
    const bool oxygen = key == "cO_eq_gamma";
    if (!oxygen && key != "cA_eq_gamma") return gp_oxide::start_content_seeds(p, key);
    std::vector<double> oxides;
    if (places_oxide(p, OxidePhase::A2O3)) oxides.push_back(oxygen ? p.cO_A2O3 : p.cA_A2O3);
    if (places_oxide(p, OxidePhase::BO)) oxides.push_back(oxygen ? p.cO_BO : p.cA_BO);
    if (oxygen) {
        return {gp_oxide::linear_equilibrium_seed({in.cO_initial, in.cO_surface}, oxides, p.k_oxide, p.epsilon),
                in.cO_initial};
    }
    return {gp_oxide::linear_equilibrium_seed({in.cA_initial, 0.0}, oxides, p.k_oxide, p.epsilon), in.cA_initial};
}

}  // namespace

// The refusing rules in order, the start's totals checked, then the oxides' pull, the time step
// against its limits and the spacings the step's numbers hold.
std::optional<std::string> OxidationParams::validate() const {
    if (auto bad = rules_before_start(*this)) return bad;
    if (auto bad = gp_oxide::check_element_starts<OxidationParams>(*this, element_starts(*this),
                                                                   {start_value, start_seeds, loads_quietly, step_limits, element_starts})) {
        return bad;
    }
    if (auto bad = check_oxides_apart(*this)) return bad;
    if (auto refused = core::check_time_step(gp_oxide::largest_time_step(*this), step_limits(*this), "oxidation",
                                             gp_oxide::step_key(*this))) {
        return refused->payload();
    }
    if (auto bad = gp_oxide::check_spacings(grid)) return bad;
    return std::nullopt;
}

Mobilities mobilities_of(const OxidationParams& p) { return gp_oxide::alloy_mobilities(p); }

// Random nuclei may be of either oxide.
bool places_oxide(const OxidationParams& p, OxidePhase phase) {
    if (p.initial.random_nuclei_count > 0) return true;
    for (const OxideNucleus& n : p.initial.nuclei) {
        if (n.phase == phase) return true;
    }
    return false;
}

bool planar(const OxidationParams& p) { return p.initial.nuclei.empty() && p.initial.random_nuclei_count == 0; }

std::vector<core::StepLimit> step_limits(const OxidationParams& p) {
    std::vector<core::StepLimit> limits;
    const bool a2o3 = places_oxide(p, OxidePhase::A2O3), bo = places_oxide(p, OxidePhase::BO);
    // Where both oxides form they meet, and each order parameter's well then holds the term that
    // keeps it out of the other oxide.
    if (a2o3) gp_oxide::add_allen_cahn_limits(limits, p, "xi", "L_xi", p.L_xi, bo ? "phi" : nullptr);
    if (bo) gp_oxide::add_allen_cahn_limits(limits, p, "phi", "L_phi", p.L_phi, a2o3 ? "xi" : nullptr);
    // Both oxides share their mobilities and susceptibility.
    const Mobilities m = mobilities_of(p);
    const double chi_gamma = 1.0 / p.epsilon + p.chi_min, chi_oxide = 1.0 / p.k_oxide + p.chi_min;
    limits.push_back(gp_oxide::diffusion_step_limit(p, "mu_A", "alloy", m.A_gamma, chi_gamma, true));
    limits.push_back(gp_oxide::diffusion_step_limit(p, "mu_O", "alloy", m.O_gamma, chi_gamma, true));
    if (a2o3 || bo) {
        limits.push_back(gp_oxide::diffusion_step_limit(p, "mu_A", "oxides", m.A_oxide, chi_oxide, true));
        limits.push_back(gp_oxide::diffusion_step_limit(p, "mu_O", "oxides", m.O_oxide, chi_oxide, true));
    }
    // Each oxide grows into the alloy at its initial contents; both contents of the alloy have the
    // susceptibility 1 / epsilon.
    auto driven = [&](double cA_ox, double cO_ox) {
        return std::array<gp_oxide::DrivenPotential, 2>{
            {{cA_ox - p.initial.cA_initial, 1.0 / p.epsilon, 1.0 / p.k_oxide, m.A_gamma, m.A_oxide},
             {cO_ox - p.initial.cO_initial, 1.0 / p.epsilon, 1.0 / p.k_oxide, m.O_gamma, m.O_oxide}}};
    };
    // Each oxide where its nuclei meet the alloy at its initial potentials.
    double omega_gamma = 0.0, omega_A2O3 = 0.0, omega_BO = 0.0;
    potentials_of(p)(p.epsilon * (p.initial.cA_initial - p.cA_eq_gamma),
                     p.epsilon * (p.initial.cO_initial - p.cO_eq_gamma), omega_gamma, omega_A2O3, omega_BO);
    auto dissolving = [&](const char* name, const char* mobility, double L, double delta, const char* omega) {
        if (auto l = gp_oxide::dissolution_step_limit(p, name, mobility, L, delta, omega)) limits.push_back(std::move(*l));
    };
    if (a2o3) dissolving("xi", "L_xi", p.L_xi, omega_A2O3 - omega_gamma, "omega_A2O3 - omega_gamma");
    if (bo) dissolving("phi", "L_phi", p.L_phi, omega_BO - omega_gamma, "omega_BO - omega_gamma");
    if (a2o3) {
        limits.push_back(gp_oxide::driven_interface_step_limit(p, "xi", p.L_xi, driven(p.cA_A2O3, p.cO_A2O3),
                                                               "mu_A and mu_O", "into the alloy at its initial contents",
                                                               true));
    }
    if (bo) {
        limits.push_back(gp_oxide::driven_interface_step_limit(p, "phi", p.L_phi, driven(p.cA_BO, p.cO_BO),
                                                               "mu_A and mu_O", "into the alloy at its initial contents",
                                                               true));
    }
    return limits;
}

namespace {

std::expected<OxidationParams, std::string> read_inline(const ConfigValue& c) {
    auto p = gp_oxide::read_inline_common<OxidationParams>(c);
    if (!p) return p;
    gp_oxide::read_inline_alloy(c, *p);
    core::config::assign(c, "L_phi", p->L_phi);
    return p;
}

}  // namespace

std::expected<OxidationParams, std::string> read_oxidation_params(const ConfigValue& config) {
    return gp_oxide::read_params<OxidationParams>(config, read_inline);
}

}  // namespace tessalume::gp_oxidation
