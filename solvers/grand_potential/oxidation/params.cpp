#include "solvers/grand_potential/oxidation/params.hpp"

#include <cmath>
#include <filesystem>
#include <utility>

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
    static const core::Record<OutputParams> output_record = gp_oxide::make_output_record(default_oxidation_output());
    static const auto r =
        core::Record<P>("OxidationParams")
            .required("grid", &P::grid)
            .required("time", &P::time)
            .defaulted("output", &P::output, default_oxidation_output(),
                       core::ValueReader<OutputParams>([](const toml::node& n) { return output_record.read(n); }))
            .defaulted("w", &P::w, 1.0)
            .defaulted("kappa", &P::kappa, 1.0)
            .defaulted("L_xi", &P::L_xi, 1.0)
            .defaulted("L_phi", &P::L_phi, 1.0)
            .defaulted("use_staggered", &P::use_staggered, false)
            .defaulted("reaction_substeps", &P::reaction_substeps, std::uint64_t{5})
            .defaulted("reaction_tolerance", &P::reaction_tolerance, 1e-6)
            .defaulted("reaction_reduced_factor", &P::reaction_reduced_factor, 0.1)
            .defaulted("use_adaptive_dt", &P::use_adaptive_dt, false)
            .defaulted("dt_min", &P::dt_min, 1e-6)
            .defaulted("dt_max", &P::dt_max, 1.0)
            .defaulted("dt_safety", &P::dt_safety, 0.5)
            .defaulted("Vm", &P::Vm, 6.6e-6)
            .defaulted("epsilon", &P::epsilon, 1.0)
            .defaulted("k_oxide", &P::k_oxide, 10000.0)
            .defaulted("chi_min", &P::chi_min, 1e-8)
            .defaulted("cA_eq_gamma", &P::cA_eq_gamma, 0.0)
            .defaulted("cO_eq_gamma", &P::cO_eq_gamma, 0.0)
            .defaulted("cA_A2O3", &P::cA_A2O3, 0.4)
            .defaulted("cO_A2O3", &P::cO_A2O3, 0.6)
            .defaulted("cA_BO", &P::cA_BO, 0.0)
            .defaulted("cO_BO", &P::cO_BO, 0.5)
            .defaulted("mu_gamma_const", &P::mu_gamma_const, 0.0)
            .defaulted("mu_A2O3_const", &P::mu_A2O3_const, 0.0)
            .defaulted("mu_BO_const", &P::mu_BO_const, 0.0)
            .defaulted("M_A_gamma", &P::M_A_gamma, 1.6e-19)
            .defaulted("M_O_gamma", &P::M_O_gamma, 6e-18)
            .defaulted("M_A_oxide", &P::M_A_oxide, 1e-24)
            .defaulted("M_O_oxide", &P::M_O_oxide, 6e-20)
            .defaulted("D_A_gamma", &P::D_A_gamma, std::optional<double>{})
            .defaulted("D_O_gamma", &P::D_O_gamma, std::optional<double>{})
            .defaulted("D_A_oxide", &P::D_A_oxide, std::optional<double>{})
            .defaulted("D_O_oxide", &P::D_O_oxide, std::optional<double>{})
            .defaulted("temperature", &P::temperature, 1273.15)
            .defaulted("use_temperature_dependence", &P::use_temperature_dependence, false)
            .defaulted("D_A_gamma_prefactor", &P::D_A_gamma_prefactor, 1.0)
            .defaulted("Q_A_gamma", &P::Q_A_gamma, 0.0)
            .defaulted("D_O_gamma_prefactor", &P::D_O_gamma_prefactor, 1.0)
            .defaulted("Q_O_gamma", &P::Q_O_gamma, 0.0)
            .defaulted("initial", &P::initial, InitialParams{});
    return r;
}

std::optional<std::string> OxidationParams::validate() const {
    if (auto bad = gp_oxide::check_grid_time_w_kappa(grid, time, w, kappa, L_xi)) return bad;
    if (L_phi < 0.0) return "L_phi must be non-negative";
    if (epsilon <= 0.0) return "epsilon must be positive";
    if (k_oxide <= 0.0) return "k_oxide must be positive";
    if (chi_min < 0.0) return "chi_min must be non-negative";
    if (Vm <= 0.0) return "Vm (molar volume) must be positive";
    return gp_oxide::check_nuclei(initial.nuclei, grid.Lx, grid.Ly);
}

Mobilities mobilities_of(const OxidationParams& p) { return gp_oxide::alloy_mobilities(p); }

namespace {

std::expected<OxidationParams, std::string> read_inline(const ConfigValue& c) {
    auto base = gp_oxide::read_inline_grid_time(c);
    if (!base) return std::unexpected(std::move(base.error()));
    OxidationParams p;
    p.grid = base->grid;
    p.time = base->time;
    gp_oxide::inline_number(c, "w", p.w);
    gp_oxide::inline_number(c, "kappa", p.kappa);
    gp_oxide::inline_number(c, "L_xi", p.L_xi);
    gp_oxide::inline_number(c, "L_phi", p.L_phi);
    gp_oxide::inline_number(c, "Vm", p.Vm);
    gp_oxide::inline_number(c, "mu_gamma_const", p.mu_gamma_const);
    gp_oxide::inline_number(c, "epsilon", p.epsilon);
    gp_oxide::inline_number(c, "k_oxide", p.k_oxide);
    gp_oxide::inline_number(c, "chi_min", p.chi_min);
    gp_oxide::inline_number(c, "temperature", p.temperature);
    gp_oxide::inline_flag(c, "use_temperature_dependence", p.use_temperature_dependence);
    gp_oxide::inline_number(c, "D_A_gamma_prefactor", p.D_A_gamma_prefactor);
    gp_oxide::inline_number(c, "Q_A_gamma", p.Q_A_gamma);
    gp_oxide::inline_number(c, "D_O_gamma_prefactor", p.D_O_gamma_prefactor);
    gp_oxide::inline_number(c, "Q_O_gamma", p.Q_O_gamma);
    gp_oxide::inline_text(c, "output_directory", p.output.directory);
    gp_oxide::inline_count(c, "output_interval", p.output.interval);
    return p;
}

}  // namespace

std::expected<OxidationParams, std::string> read_oxidation_params(const ConfigValue& config) {
    return gp_oxide::read_params<OxidationParams>(config, read_inline);
}

}  // namespace tessalume::gp_oxidation
