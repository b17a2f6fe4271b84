#include "solvers/grand_potential/single_oxide/params.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <utility>

#include "core/initial_state_checks.hpp"
#include "core/number_text.hpp"
#include "solvers/grand_potential/common/oxide/fields.hpp"
#include "solvers/grand_potential/common/oxide/limits.hpp"

namespace tessalume::core {
ReadResult<gp_single_oxide::OxidePhase> TomlRead<gp_single_oxide::OxidePhase>::read(const toml::node& n) {
    static const auto form =
        EnumForm<gp_single_oxide::OxidePhase>("OxidePhase").unit("Oxide", gp_single_oxide::OxidePhase::Oxide);
    return form.read(n);
}
}  // namespace tessalume::core

namespace tessalume::gp_single_oxide {

namespace {

// The oxide's contents c + mu / k_oxide at the potentials of the start, where the initial state places
// oxide: a content outside [0, 1] is one the model cannot hold, and the oxide may grow into any cell.
// The start's potentials of oxygen are those of the alloy inside and of the surface (and gas zone); of
// A, the alloy's from its initial content down to the A-free gas zone (the nuclei lower it towards 0).
std::optional<std::string> check_oxide_start(const SingleOxideParams& p) {
    if (!places_oxide(p)) return std::nullopt;
    const InitialParams& in = p.initial;
    const double eps = p.epsilon, k = p.k_oxide;
    const std::array<core::StartKey, 6> oxygen_keys{{{"initial.cO_initial", in.cO_initial},
                                                     {"initial.cO_surface", in.cO_surface},
                                                     {"cO_eq_gamma", p.cO_eq_gamma},
                                                     {"epsilon", eps},
                                                     {"cO_oxide", p.cO_oxide},
                                                     {"k_oxide", k}}};
    // The totals count oxygen's floor from the start's lowest potential, A's from 0.
    const double mu_O0 = initial_oxygen_potential(p), mu_Os = surface_potential(p);
    if (auto bad = gp_oxide::check_oxide_start_content("oxygen content of the oxide", p.cO_oxide, k,
                                                       {p.chi_min, std::fmin(mu_O0, mu_Os)}, {mu_O0, mu_Os},
                                                       oxygen_keys)) {
        return bad;
    }
    const std::array<core::StartKey, 5> a_keys{{{"initial.cA_initial", in.cA_initial},
                                                {"cA_eq_gamma", p.cA_eq_gamma},
                                                {"epsilon", eps},
                                                {"cA_oxide", p.cA_oxide},
                                                {"k_oxide", k}}};
    return gp_oxide::check_oxide_start_content("A content of the oxide", p.cA_oxide, k, {p.chi_min, 0.0},
                                               {eps * (in.cA_initial - p.cA_eq_gamma), eps * (0.0 - p.cA_eq_gamma)},
                                               a_keys);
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

// The oxide's interface where the initial state places oxide (gp_oxide::check_profile_length): nuclei
// cross every axis of more than one cell, a planar layer only x.
std::optional<std::string> check_oxide_profile(const SingleOxideParams& p) {
    if (!places_oxide(p)) return std::nullopt;
    return gp_oxide::check_profile_length("The oxide's interface", p);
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

// The hand-written rules first, then every number's domain: contents are mole fractions, the
// constants of the grand potentials (energies, either sign) finite, the planar layer's width
// non-negative where it is used (0: no layer).
std::optional<std::string> SingleOxideParams::validate() const {
    using gp_oxide::with_value;
    if (auto bad = gp_oxide::check_grid_time_w_kappa(grid, time, w, kappa, L_xi)) return bad;
    if (epsilon <= 0.0) return with_value("epsilon must be positive", epsilon);
    if (k_oxide <= 0.0) return with_value("k_oxide must be positive", k_oxide);
    if (chi_min < 0.0) return with_value("chi_min must be non-negative", chi_min);
    if (Vm <= 0.0) return with_value("Vm (molar volume) must be positive", Vm);
    if (cO_eq_gamma <= 0.0) {
        return "cO_eq_gamma must be positive for ln-type oxygen thermodynamics. Set to a small value like 1e-12 or "
               "use the parabolic fallback by setting epsilon > 0.";
    }
    if (auto bad = gp_oxide::check_nuclei(initial.nuclei, grid.Lx, grid.Ly)) return bad;
    if (auto bad = gp_oxide::check_common_domains(*this)) return bad;
    // The planar layer replaces the nuclei.
    if (!wagner_1d_mode) {
        if (auto bad = gp_oxide::check_random_nuclei(initial, grid)) return bad;
    }
    using core::Domain;
    if (auto bad = core::domain_rules({{"cA_eq_gamma", cA_eq_gamma, Domain::Fraction},
                                       {"cO_eq_gamma", cO_eq_gamma, Domain::Fraction},
                                       {"cA_oxide", cA_oxide, Domain::Fraction},
                                       {"cO_oxide", cO_oxide, Domain::Fraction},
                                       {"mu_gamma_const", mu_gamma_const, Domain::Finite},
                                       {"mu_oxide_const", mu_oxide_const, Domain::Finite},
                                       {"oxide_layer_width", oxide_layer_width,
                                        wagner_1d_mode ? Domain::NonNegative : Domain::Finite}})) {
        return bad;
    }
    if (auto bad = gp_oxide::check_alloy_domains(*this)) return bad;
    if (auto bad = gp_oxide::check_alloy_signs(*this)) return bad;
    if (auto bad = check_alloy_scale(*this)) return bad;
    if (auto bad = check_oxide_profile(*this)) return bad;
    if (auto bad = check_oxide_start(*this)) return bad;
    if (auto refused = core::check_time_step(gp_oxide::largest_time_step(*this), step_limits(*this), "single_oxide")) {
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
    if (p.chi_min > 0.0) {
        limits.push_back(
            gp_oxide::diffusion_step_limit(p, "mu_O", "alloy at its least oxygen", m.O_gamma, p.chi_min, false));
    }
    if (oxide) {
        limits.push_back(gp_oxide::diffusion_step_limit(p, "mu_A", "oxide", m.A_oxide, chi_oxide, true));
        limits.push_back(gp_oxide::diffusion_step_limit(p, "mu_O", "oxide", m.O_oxide, chi_oxide, true));
        // The oxide grows into the alloy at its initial contents (sharp) and, as an estimate, into
        // alloy that has lost its oxygen, where the susceptibility of oxygen falls to chi_min.
        auto driven = [&](double cO_alloy) {
            return std::array<gp_oxide::DrivenPotential, 2>{
                {{p.cA_oxide - p.initial.cA_initial, 1.0 / eps, 1.0 / p.k_oxide, m.A_gamma, m.A_oxide},
                 {p.cO_oxide - cO_alloy, cO_alloy / eps, 1.0 / p.k_oxide, m.O_gamma, m.O_oxide}}};
        };
        limits.push_back(gp_oxide::driven_interface_step_limit(p, "xi", p.L_xi, driven(cO), "mu_A and mu_O",
                                                               "into the alloy at its initial contents", true));
        if (p.chi_min > 0.0) {
            limits.push_back(gp_oxide::driven_interface_step_limit(p, "xi", p.L_xi, driven(0.0), "mu_A and mu_O",
                                                                   "into alloy that has lost its oxygen", false));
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
