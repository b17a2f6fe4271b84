#include "solvers/grand_potential/single_oxide/params.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/initial_state_checks.hpp"
#include "core/number_text.hpp"
#include "core/step_limits.hpp"
#include "solvers/grand_potential/common/oxide/fields.hpp"
#include "solvers/grand_potential/common/oxide/least_content.hpp"
#include "solvers/grand_potential/common/oxide/limits.hpp"
#include "solvers/grand_potential/common/oxide/start_advice.hpp"

namespace tessalume::core {
ReadResult<gp_single_oxide::OxidePhase> TomlRead<gp_single_oxide::OxidePhase>::read(const toml::node& n) {
    static const auto form =
        EnumForm<gp_single_oxide::OxidePhase>("OxidePhase").unit("Oxide", gp_single_oxide::OxidePhase::Oxide);
    return form.read(n);
}
}  // namespace tessalume::core

namespace tessalume::gp_single_oxide {

namespace {

// Each element's start in the oxide, where the initial state places oxide (gp_oxide::ElementStart).
// Oxygen's potentials are those of the alloy inside and of the surface (and gas zone); A's, the alloy's
// from its initial content down to the A-free gas zone (the nuclei lower it towards 0). The totals
// count oxygen's floor from the start's lowest potential, A's from 0.
std::vector<gp_oxide::ElementStart> element_starts(const SingleOxideParams& p) {
    if (!places_oxide(p)) return {};
    const InitialParams& in = p.initial;
    const double eps = p.epsilon, k = p.k_oxide;
    const double mu_O0 = initial_oxygen_potential(p), mu_Os = surface_potential(p);
    return {{"oxygen content of the oxide",
             p.cO_oxide,
             {p.chi_min, std::fmin(mu_O0, mu_Os)},
             {mu_O0, mu_Os},
             {"initial.cO_initial", "initial.cO_surface"},
             "cO_eq_gamma",
             "cO_oxide",
             {{"initial.cO_initial", in.cO_initial},
              {"initial.cO_surface", in.cO_surface},
              {"cO_eq_gamma", p.cO_eq_gamma},
              {"epsilon", eps},
              {"cO_oxide", p.cO_oxide},
              {"k_oxide", k}}},
            {"A content of the oxide",
             p.cA_oxide,
             {p.chi_min, 0.0},
             {eps * (in.cA_initial - p.cA_eq_gamma), eps * (0.0 - p.cA_eq_gamma)},
             {"initial.cA_initial", "cA_eq_gamma"},
             "cA_eq_gamma",
             "cA_oxide",
             {{"initial.cA_initial", in.cA_initial},
              {"cA_eq_gamma", p.cA_eq_gamma},
              {"epsilon", eps},
              {"cA_oxide", p.cA_oxide},
              {"k_oxide", k}}}};
}

// The alloy's susceptibilities are 1/epsilon (A) and c/epsilon (oxygen), and the step weighs them by
// the alloy's fraction 1 - h: below DBL_MIN, 1/epsilon overflows and the oxide's cells, where 1 - h is
// 0, compute NaN from it in the first step, whatever the time step.
std::optional<std::string> check_alloy_scale(const SingleOxideParams& p) {
    const double least = std::numeric_limits<double>::min();
    if (!(p.epsilon < least)) return std::nullopt;
    return "epsilon = " + core::format_readable(p.epsilon) +
           " makes the alloy's susceptibility 1/epsilon larger than the model's numbers hold; use epsilon >= " +
           core::format_readable(least * 1.001);
}

// The oxide's interface where the initial state places oxide (gp_oxide::profile_refusal): nuclei
// cross every axis of more than one cell, a planar layer only x.
std::optional<std::string> check_oxide_profile(const SingleOxideParams& p) {
    if (!places_oxide(p)) return std::nullopt;
    return gp_oxide::profile_refusal(p);
}

}  // namespace

OutputParams default_single_oxide_output() { return gp_oxide::default_output(kDefaultDirectory, "single_oxide"); }

const core::Record<SingleOxideParams>& SingleOxideParams::toml_record() {
    using P = SingleOxideParams;
    static const core::Record<P> r = [] {
        core::Record<P> r("SingleOxideParams");
        gp_oxide::record_head(r);
        gp_oxide::record_controls(r);
        r.defaulted("cA_eq_gamma", &P::cA_eq_gamma, 0.0)
            .defaulted("cO_eq_gamma", &P::cO_eq_gamma, 1e-12)
            .defaulted("cA_oxide", &P::cA_oxide, 0.4)
            .defaulted("cO_oxide", &P::cO_oxide, 0.6)
            .defaulted("mu_gamma_const", &P::mu_gamma_const, 0.0)
            .defaulted("mu_oxide_const", &P::mu_oxide_const, -0.35);
        gp_oxide::record_alloy_transport(r);
        r.defaulted("wagner_1d_mode", &P::wagner_1d_mode, false)
            .defaulted("oxide_layer_width", &P::oxide_layer_width, 0.0)
            .defaulted("initial", &P::initial, InitialParams{});
        return r;
    }();
    return r;
}

namespace {

// The rules of validate() before the start's contents, each a refusal without a warning line: the
// hand-written rules first, then every number's domain: contents are mole fractions, the constants of
// the grand potentials (energies, either sign) finite, the planar layer's width non-negative where it
// is used (0: no layer).
std::optional<std::string> rules_before_start(const SingleOxideParams& p) {
    if (auto bad = gp_oxide::check_grid_time_w_kappa(p.grid, p.time, p.w, p.kappa, p.L_xi)) return bad;
    if (auto bad = gp_oxide::check_constants(p)) return bad;
    if (p.cO_eq_gamma <= 0.0) {
        return "cO_eq_gamma must be positive for ln-type oxygen thermodynamics. Set to a small value like 1e-12 or "
               "use the parabolic fallback by setting epsilon > 0.";
    }
    if (auto bad = gp_oxide::check_nuclei(p.initial.nuclei, p.grid.Lx, p.grid.Ly)) return bad;
    if (auto bad = gp_oxide::check_common_domains(p)) return bad;
    // The planar layer replaces the nuclei.
    if (!p.wagner_1d_mode) {
        if (auto bad = gp_oxide::check_random_nuclei(p.initial, p.grid)) return bad;
    }
    using core::Domain;
    if (auto bad = core::domain_rules({{"cA_eq_gamma", p.cA_eq_gamma, Domain::Fraction},
                                       {"cO_eq_gamma", p.cO_eq_gamma, Domain::Fraction},
                                       {"cA_oxide", p.cA_oxide, Domain::Fraction},
                                       {"cO_oxide", p.cO_oxide, Domain::Fraction},
                                       {"mu_gamma_const", p.mu_gamma_const, Domain::Finite},
                                       {"mu_oxide_const", p.mu_oxide_const, Domain::Finite},
                                       {"oxide_layer_width", p.oxide_layer_width,
                                        p.wagner_1d_mode ? Domain::NonNegative : Domain::Finite}})) {
        return bad;
    }
    if (auto bad = gp_oxide::check_alloy_domains(p)) return bad;
    if (auto bad = gp_oxide::check_alloy_signs(p)) return bad;
    if (auto bad = check_alloy_scale(p)) return bad;
    if (auto bad = check_oxide_profile(p)) return bad;
    return std::nullopt;
}

// Whether `q`, a candidate record, loads: every refusing rule of validate() passes and its dt is within
// every sharp limit. It writes no warning, so that a search may ask it often.
bool loads_quietly(const SingleOxideParams& q) {
    return !rules_before_start(q) && !gp_oxide::oxide_start_fault(element_starts(q), q.k_oxide) &&
           core::within_sharp_limits(gp_oxide::largest_time_step(q), step_limits(q)) && !gp_oxide::check_spacings(q.grid);
}

// Whether a candidate record may be advised: it loads (loads_quietly) and the alloy's initial oxygen
// leaves room for the rise of its potential as the oxide's interfaces settle
// (gp_oxide::ln_content_settles). A start whose alloy holds oxygen at 1 fails at any dt whatever
// another key makes of its oxide.
bool advisable(const SingleOxideParams& q) {
    return loads_quietly(q) && gp_oxide::ln_content_settles(q.initial.cO_initial, q.epsilon, q.chi_min);
}

// The value of a key a start fault may name.
double& start_value(SingleOxideParams& p, std::string_view key) {
    if (double* v = gp_oxide::alloy_start_value(p, key)) return *v;
    if (key == "cO_oxide") return p.cO_oxide;
    return p.cA_oxide;
}

// The range of an element's equilibrium content that puts the oxide's contents at both of the start's
// potentials within [0, 1], mu within [-c_oxide*k_oxide, (1 - c_oxide)*k_oxide]; its middle is the
// value to search towards. Oxygen's mu = epsilon*ln(c/cO_eq_gamma) wants cO_eq_gamma within
// [c*e^(-(1 - cO_oxide)*k_oxide/epsilon), c*e^(cO_oxide*k_oxide/epsilon)] (geometric middle); A's
// mu = epsilon*(c - cA_eq_gamma), with c the initial content and 0, wants cA_eq_gamma within
// [c - (1 - cA_oxide)*k_oxide/epsilon, c + cA_oxide*k_oxide/epsilon].
double equilibrium_seed(const SingleOxideParams& p, std::string_view key) {
    const double eps = p.epsilon, k = p.k_oxide;
    double lo = 0.0, hi = 1.0;
    if (key == "cO_eq_gamma") {
        for (const double c : {p.initial.cO_initial, p.initial.cO_surface}) {
            hi = std::fmin(hi, c * std::exp(p.cO_oxide * k / eps));
            lo = std::fmax(lo, c * std::exp(-(1.0 - p.cO_oxide) * k / eps));
        }
        if (lo > 0.0 && lo < hi) return std::exp(0.5 * (std::log(lo) + std::log(hi)));
        return 0.5 * hi;
    }
    const double oxide[] = {p.cA_oxide};
    return gp_oxide::linear_equilibrium_seed({p.initial.cA_initial, 0.0}, oxide, k, eps);
}

// Values of `key` to search towards, in the order tried: for a start's content those of
// gp_oxide::start_content_seeds, the alloy's oxygen lowered to what settles (advisable); for an
// equilibrium content, the middle of its range above and the
// initial content; for the oxide's keys, those of the element refused (gp_oxide::element_seeds).
std::vector<double> start_seeds(const SingleOxideParams& p, std::string_view key) {
    if (key == "cO_eq_gamma") return {equilibrium_seed(p, key), p.initial.cO_initial};
    if (key == "cA_eq_gamma") return {equilibrium_seed(p, key), p.initial.cA_initial};
    if (key == "initial.cO_initial") {
        return gp_oxide::settling_contents(gp_oxide::start_content_seeds(p, key), p.epsilon, p.chi_min);
    }
    return gp_oxide::start_content_seeds(p, key);
}

}  // namespace

// The refusing rules in order, the start's totals checked, then the time step against its limits.
std::optional<std::string> SingleOxideParams::validate() const {
    if (auto bad = rules_before_start(*this)) return bad;
    if (auto bad = gp_oxide::check_element_starts<SingleOxideParams>(
            *this, element_starts(*this), {start_value, start_seeds, advisable, step_limits, element_starts})) {
        return bad;
    }
    if (auto refused = core::check_time_step(gp_oxide::largest_time_step(*this), step_limits(*this), "single_oxide",
                                             gp_oxide::step_key(*this))) {
        return refused->payload();
    }
    if (auto bad = gp_oxide::check_spacings(grid)) return bad;
    return std::nullopt;
}

double surface_potential(const SingleOxideParams& p) {
    return gp_oxide::ln_potential(p.initial.cO_surface, p.cO_eq_gamma, p.epsilon);
}

double initial_oxygen_potential(const SingleOxideParams& p) {
    return gp_oxide::ln_potential(p.initial.cO_initial, p.cO_eq_gamma, p.epsilon);
}

bool places_oxide(const SingleOxideParams& p) {
    if (p.wagner_1d_mode) return p.oxide_layer_width > 0.0;
    return !p.initial.nuclei.empty() || p.initial.random_nuclei_count > 0;
}

bool planar(const SingleOxideParams& p) {
    return p.wagner_1d_mode || (p.initial.nuclei.empty() && p.initial.random_nuclei_count == 0);
}

namespace {

// The accuracy the step keeps where the oxide dissolves or its interface settles: the change of xi
// per step (gp_oxide::dissolution_step_limit) and the share of the way into its well's minima
// (gp_oxide::well_relaxation_step_limit).
constexpr double kDissolutionPerStep = 0.006;
constexpr double kWellShare = 0.5;

}  // namespace

std::vector<core::StepLimit> step_limits(const SingleOxideParams& p) {
    std::vector<core::StepLimit> limits;
    const bool oxide = places_oxide(p);
    if (oxide) gp_oxide::add_allen_cahn_limits(limits, p, "xi", "L_xi", p.L_xi);
    const gp_oxide::Mobilities m = gp_oxide::alloy_mobilities(p);
    const double eps = p.epsilon, chi_oxide = 1.0 / p.k_oxide + p.chi_min;
    if (oxide) {
        // The oxide where its nuclei meet the alloy at its initial potentials.
        double omega_gamma = 0.0, omega_oxide = 0.0;
        potentials_of(p)(eps * (p.initial.cA_initial - p.cA_eq_gamma), initial_oxygen_potential(p), omega_gamma,
                         omega_oxide);
        // The oxide hands both elements back to the alloy at h' dxi/dt of the updated xi: an oxide that
        // leaves its cells within tens of steps moves the alloy's potentials by that first-order
        // exchange. On the example's grid, cO_eq_gamma = 0.1 (which dissolves the nuclei) moves mu_A by
        // 9.7 % of its range from a fifth of the step at a tenth per step, 1.4 % at 0.03;
        // mu_oxide_const = 79.5 moves avg_cO by 8.6 % at a tenth, 2.1 % at 0.03. The released oxygen
        // keeps that exchange's error as it spreads through the alloy: at 0.01 per step cO_gamma lies
        // 2.2 % of its range and its mean 1.0 % from a fifth of the step at t = 14; the error follows
        // the step's first-order law, and at kDissolutionPerStep it is 1.3 % and 0.6 % (1.5 % and
        // 0.7 % at 0.99 of the limit). With a small epsilon the start does not balance alloy and oxide
        // either, and this limit lies just above the smallest growth limit there (0.04025 against
        // 0.04002 at epsilon = 1e-6), which keeps the advice.
        if (auto l = gp_oxide::dissolution_step_limit(p, "xi", "L_xi", p.L_xi, omega_oxide - omega_gamma,
                                                      "omega_oxide - omega_gamma", kDissolutionPerStep)) {
            limits.push_back(std::move(*l));
        }
        if (auto l = gp_oxide::well_relaxation_step_limit(p, "xi", "L_xi", p.L_xi, kWellShare)) {
            limits.push_back(std::move(*l));
        }
    }
    limits.push_back(gp_oxide::diffusion_step_limit(p, "mu_A", "alloy", m.A_gamma, 1.0 / eps + p.chi_min, true));
    const double cO = gp_oxide::ln_concentration(initial_oxygen_potential(p), p.cO_eq_gamma, eps);
    limits.push_back(gp_oxide::diffusion_step_limit(p, "mu_O", "alloy", m.O_gamma, cO / eps + p.chi_min, true));
    const double own = limits.back().limit;
    // The alloy's least oxygen (gp_oxide::least_oxygen_content), where the oxide's favour is weighed at
    // the alloy's initial mu_A: the A the oxide draws off (or rejects) moves mu_A the way that disfavours
    // it.
    const double mu_A0 = eps * (p.initial.cA_initial - p.cA_eq_gamma);
    const Potentials pot = potentials_of(p);
    auto favoured = [&](double mu_O) {
        if (!oxide) return false;
        double gamma = 0.0, ox = 0.0;
        pot(mu_A0, mu_O, gamma, ox);
        return ox < gamma;
    };
    const double cO_least =
        gp_oxide::least_oxygen_content(std::fmin(initial_oxygen_potential(p), surface_potential(p)), favoured,
                                       p.cO_oxide, p.k_oxide, p.cO_eq_gamma, eps);
    if (p.chi_min > 0.0) {
        limits.push_back(gp_oxide::least_oxygen_step_limit(p, "alloy at its least oxygen", m.O_gamma, cO_least, own));
    }
    if (oxide) {
        limits.push_back(gp_oxide::diffusion_step_limit(p, "mu_A", "oxide", m.A_oxide, chi_oxide, true));
        limits.push_back(gp_oxide::diffusion_step_limit(p, "mu_O", "oxide", m.O_oxide, chi_oxide, true));
        // The oxide grows into the alloy at its initial contents (sharp) and, as an estimate, into
        // alloy at its least oxygen, where the susceptibility of oxygen falls towards chi_min.
        auto driven = [&](double cO_alloy) {
            return std::array<gp_oxide::DrivenPotential, 2>{
                {{p.cA_oxide - p.initial.cA_initial, 1.0 / eps, 1.0 / p.k_oxide, m.A_gamma, m.A_oxide},
                 {p.cO_oxide - cO_alloy, cO_alloy / eps, 1.0 / p.k_oxide, m.O_gamma, m.O_oxide}}};
        };
        limits.push_back(gp_oxide::driven_interface_step_limit(p, "xi", p.L_xi, driven(cO), "mu_A and mu_O",
                                                               "into the alloy at its initial contents", true));
        if (p.chi_min > 0.0) {
            limits.push_back(gp_oxide::driven_interface_step_limit(p, "xi", p.L_xi, driven(cO_least),
                                                                   "mu_A and mu_O", "into alloy at its least oxygen",
                                                                   false));
        }
    }
    return limits;
}

namespace {

std::expected<SingleOxideParams, std::string> read_inline(const ConfigValue& c) {
    auto p = gp_oxide::read_inline_common<SingleOxideParams>(c);
    if (!p) return p;
    gp_oxide::read_inline_alloy(c, *p);
    core::config::assign(c, "cO_eq_gamma", p->cO_eq_gamma);
    return p;
}

}  // namespace

std::expected<SingleOxideParams, std::string> read_single_oxide_params(const ConfigValue& config) {
    return gp_oxide::read_params<SingleOxideParams>(config, read_inline);
}

}  // namespace tessalume::gp_single_oxide
