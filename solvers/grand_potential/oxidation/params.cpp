#include "solvers/grand_potential/oxidation/params.hpp"

#include <array>
#include <cmath>
#include <filesystem>
#include <utility>

#include "solvers/grand_potential/common/oxide/limits.hpp"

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

// The contents of each oxide the start places, c + mu / k_oxide, at the start's potentials: of oxygen
// the alloy's inside and the surface's (and gas zone's); of A the alloy's from its initial content down
// to the A-free gas zone (the nuclei lower it towards that).
std::optional<std::string> check_oxide_start(const OxidationParams& p) {
    const InitialParams& in = p.initial;
    const double eps = p.epsilon, k = p.k_oxide;
    struct Oxide {
        OxidePhase phase;
        const char* oxygen_field;
        const char* a_field;
        const char* cO_key;
        double cO;
        const char* cA_key;
        double cA;
    };
    for (const Oxide& o : {Oxide{OxidePhase::A2O3, "oxygen content of A2O3", "A content of A2O3", "cO_A2O3", p.cO_A2O3,
                                 "cA_A2O3", p.cA_A2O3},
                           Oxide{OxidePhase::BO, "oxygen content of BO", "A content of BO", "cO_BO", p.cO_BO, "cA_BO",
                                 p.cA_BO}}) {
        if (!places_oxide(p, o.phase)) continue;
        const std::array<core::StartKey, 6> oxygen_keys{{{"initial.cO_initial", in.cO_initial},
                                                         {"initial.cO_surface", in.cO_surface},
                                                         {"cO_eq_gamma", p.cO_eq_gamma},
                                                         {"epsilon", eps},
                                                         {o.cO_key, o.cO},
                                                         {"k_oxide", k}}};
        // The totals count each element's floor from the potential where the alloy holds none of it.
        if (auto bad = gp_oxide::check_oxide_start_content(
                o.oxygen_field, o.cO, k, {p.chi_min, (0.0 - p.cO_eq_gamma) * eps},
                {eps * (in.cO_initial - p.cO_eq_gamma), eps * (in.cO_surface - p.cO_eq_gamma)}, oxygen_keys)) {
            return bad;
        }
        const std::array<core::StartKey, 5> a_keys{{{"initial.cA_initial", in.cA_initial},
                                                    {"cA_eq_gamma", p.cA_eq_gamma},
                                                    {"epsilon", eps},
                                                    {o.cA_key, o.cA},
                                                    {"k_oxide", k}}};
        if (auto bad = gp_oxide::check_oxide_start_content(
                o.a_field, o.cA, k, {p.chi_min, (0.0 - p.cA_eq_gamma) * eps}, {eps * (in.cA_initial - p.cA_eq_gamma), eps * (0.0 - p.cA_eq_gamma)}, a_keys)) {
            return bad;
        }
    }
    return std::nullopt;
}

}  // namespace

// The hand-written rules first, then every number's domain: contents are mole fractions, the
// constants of the grand potentials (energies, either sign) finite.
std::optional<std::string> OxidationParams::validate() const {
    using gp_oxide::with_value;
    if (auto bad = gp_oxide::check_grid_time_w_kappa(grid, time, w, kappa, L_xi)) return bad;
    if (L_phi < 0.0) return with_value("L_phi must be non-negative", L_phi);
    if (epsilon <= 0.0) return with_value("epsilon must be positive", epsilon);
    if (k_oxide <= 0.0) return with_value("k_oxide must be positive", k_oxide);
    if (chi_min < 0.0) return with_value("chi_min must be non-negative", chi_min);
    if (Vm <= 0.0) return with_value("Vm (molar volume) must be positive", Vm);
    if (auto bad = gp_oxide::check_nuclei(initial.nuclei, grid.Lx, grid.Ly)) return bad;
    if (auto bad = gp_oxide::check_common_domains(*this)) return bad;
    if (auto bad = gp_oxide::check_random_nuclei(initial, grid)) return bad;
    using core::Domain;
    if (auto bad = core::domain_rules({{"L_phi", L_phi, Domain::NonNegative},
                                       {"cA_eq_gamma", cA_eq_gamma, Domain::Fraction},
                                       {"cO_eq_gamma", cO_eq_gamma, Domain::Fraction},
                                       {"cA_A2O3", cA_A2O3, Domain::Fraction},
                                       {"cO_A2O3", cO_A2O3, Domain::Fraction},
                                       {"cA_BO", cA_BO, Domain::Fraction},
                                       {"cO_BO", cO_BO, Domain::Fraction},
                                       {"mu_gamma_const", mu_gamma_const, Domain::Finite},
                                       {"mu_A2O3_const", mu_A2O3_const, Domain::Finite},
                                       {"mu_BO_const", mu_BO_const, Domain::Finite}})) {
        return bad;
    }
    if (auto bad = gp_oxide::check_alloy_domains(*this)) return bad;
    if (auto bad = gp_oxide::check_alloy_signs(*this)) return bad;
    if (auto bad = check_oxide_start(*this)) return bad;
    if (auto refused = core::check_time_step(gp_oxide::largest_time_step(*this), step_limits(*this), "oxidation")) {
        return refused->payload();
    }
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
