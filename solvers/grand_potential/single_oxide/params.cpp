#include "solvers/grand_potential/single_oxide/params.hpp"

#include <utility>

namespace tessalume::core {
ReadResult<gp_single_oxide::OxidePhase> TomlRead<gp_single_oxide::OxidePhase>::read(const toml::node& n) {
    static const auto form =
        EnumForm<gp_single_oxide::OxidePhase>("OxidePhase").unit("Oxide", gp_single_oxide::OxidePhase::Oxide);
    return form.read(n);
}
}  // namespace tessalume::core

namespace tessalume::gp_single_oxide {

OutputParams default_single_oxide_output() { return gp_oxide::default_output(kDefaultDirectory, "single_oxide"); }

const core::Record<SingleOxideParams>& SingleOxideParams::toml_record() {
    using P = SingleOxideParams;
    static const core::Record<OutputParams> output_record = gp_oxide::make_output_record(default_single_oxide_output());
    static const auto r =
        core::Record<P>("SingleOxideParams")
            .required("grid", &P::grid)
            .required("time", &P::time)
            .defaulted("output", &P::output, default_single_oxide_output(),
                       core::ValueReader<OutputParams>([](const toml::node& n) { return output_record.read(n); }))
            .defaulted("w", &P::w, 1e9)
            .defaulted("kappa", &P::kappa, 3.54e-8)
            .defaulted("L_xi", &P::L_xi, 0.001)
            .defaulted("use_staggered", &P::use_staggered, true)
            .defaulted("reaction_substeps", &P::reaction_substeps, std::uint64_t{2})
            .defaulted("reaction_tolerance", &P::reaction_tolerance, 1e-4)
            .defaulted("reaction_reduced_factor", &P::reaction_reduced_factor, 0.1)
            .defaulted("use_adaptive_dt", &P::use_adaptive_dt, false)
            .defaulted("dt_min", &P::dt_min, 1e-12)
            .defaulted("dt_max", &P::dt_max, 1.0)
            .defaulted("dt_safety", &P::dt_safety, 0.5)
            .defaulted("Vm", &P::Vm, 6.6e-6)
            .defaulted("epsilon", &P::epsilon, 1.0)
            .defaulted("k_oxide", &P::k_oxide, 10000.0)
            .defaulted("chi_min", &P::chi_min, 1.0)
            .defaulted("cA_eq_gamma", &P::cA_eq_gamma, 0.0)
            .defaulted("cO_eq_gamma", &P::cO_eq_gamma, 1e-12)
            .defaulted("cA_oxide", &P::cA_oxide, 0.4)
            .defaulted("cO_oxide", &P::cO_oxide, 0.6)
            .defaulted("mu_gamma_const", &P::mu_gamma_const, 0.0)
            .defaulted("mu_oxide_const", &P::mu_oxide_const, -0.35)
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
            .defaulted("wagner_1d_mode", &P::wagner_1d_mode, false)
            .defaulted("oxide_layer_width", &P::oxide_layer_width, 0.0)
            .defaulted("initial", &P::initial, InitialParams{});
    return r;
}

std::optional<std::string> SingleOxideParams::validate() const {
    if (auto bad = gp_oxide::check_grid_time_w_kappa(grid, time, w, kappa, L_xi)) return bad;
    if (epsilon <= 0.0) return "epsilon must be positive";
    if (k_oxide <= 0.0) return "k_oxide must be positive";
    if (chi_min < 0.0) return "chi_min must be non-negative";
    if (Vm <= 0.0) return "Vm (molar volume) must be positive";
    if (cO_eq_gamma <= 0.0) {
        return "cO_eq_gamma must be positive for ln-type oxygen thermodynamics. Set to a small value like 1e-12 or use the "
               "parabolic fallback by setting epsilon > 0.";
    }
    return gp_oxide::check_nuclei(initial.nuclei, grid.Lx, grid.Ly);
}

double surface_potential(const SingleOxideParams& p) {
    return gp_oxide::ln_potential(p.initial.cO_surface, p.cO_eq_gamma, p.epsilon);
}

namespace {

std::expected<SingleOxideParams, std::string> read_inline(const ConfigValue& c) {
    auto base = gp_oxide::read_inline_grid_time(c);
    if (!base) return std::unexpected(std::move(base.error()));
    SingleOxideParams p;
    p.grid = base->grid;
    p.time = base->time;
    gp_oxide::inline_number(c, "w", p.w);
    gp_oxide::inline_number(c, "kappa", p.kappa);
    gp_oxide::inline_number(c, "L_xi", p.L_xi);
    gp_oxide::inline_number(c, "Vm", p.Vm);
    gp_oxide::inline_number(c, "mu_gamma_const", p.mu_gamma_const);
    gp_oxide::inline_number(c, "epsilon", p.epsilon);
    gp_oxide::inline_number(c, "k_oxide", p.k_oxide);
    gp_oxide::inline_number(c, "chi_min", p.chi_min);
    gp_oxide::inline_number(c, "cO_eq_gamma", p.cO_eq_gamma);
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

std::expected<SingleOxideParams, std::string> read_single_oxide_params(const ConfigValue& config) {
    return gp_oxide::read_params<SingleOxideParams>(config, read_inline);
}

}  // namespace tessalume::gp_single_oxide
