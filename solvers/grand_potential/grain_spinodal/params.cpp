#include "solvers/grand_potential/grain_spinodal/params.hpp"

namespace tessalume::grain_spinodal {

const core::Record<OutputParams>& OutputParams::toml_record() {
    static const auto r = gp_grain::output_record<OutputParams>(kDefaultDirectory, "grain_spinodal");
    return r;
}

OutputParams default_grain_spinodal_output() { return OutputParams{}; }

const core::Record<GrainSpinodalParams>& GrainSpinodalParams::toml_record() {
    using P = GrainSpinodalParams;
    static const auto r = core::Record<P>("GrainSpinodalParams")
                              .required("grid", &P::grid)
                              .required("time", &P::time)
                              .defaulted("output", &P::output, default_grain_spinodal_output())
                              .defaulted("n_grains", &P::n_grains, std::uint64_t{12})
                              .defaulted("seed", &P::seed, std::uint64_t{42})
                              .defaulted("kappa_grain", &P::kappa_grain, 1.0)
                              .defaulted("kappa_spinodal", &P::kappa_spinodal, 1.0)
                              .defaulted("m", &P::m, 1.5)
                              .defaulted("Va", &P::Va, 1.0)
                              .defaulted("gamma", &P::gamma, 1.5)
                              .defaulted("L_ac", &P::L_ac, 0.1)
                              .defaulted("interface_width", &P::interface_width, 2.0)
                              .defaulted("eps", &P::eps, 1.0)
                              .defaulted("mobility", &P::mobility, 0.5)
                              .defaulted("diffusivity", &P::diffusivity, 10.0)
                              .defaulted("c_alpha", &P::c_alpha, 0.2)
                              .defaulted("c_beta", &P::c_beta, 0.8)
                              .defaulted("noise_factor", &P::noise_factor, 0.02)
                              .defaulted("num_threads", &P::num_threads, std::uint64_t{8});
    return r;
}

std::optional<std::string> GrainSpinodalParams::validate() const {
    if (grid.nx == 0 || grid.ny == 0) return "Grid dimensions must be positive";
    if (time.dt <= 0.0) return "Time step must be positive";
    if (n_grains == 0) return "n_grains must be positive";
    if (kappa_grain <= 0.0 || kappa_spinodal <= 0.0) return "kappa values must be positive";
    if (L_ac <= 0.0) return "L_ac must be positive";
    if (eps <= 0.0) return "epsilon must be positive";
    // Va is not part of the model.
    return gp_grain::check_computable(grid, time.dt,
                                      {{"kappa_grain", kappa_grain},
                                       {"kappa_spinodal", kappa_spinodal},
                                       {"m", m},
                                       {"gamma", gamma},
                                       {"L_ac", L_ac},
                                       {"interface_width", interface_width},
                                       {"eps", eps},
                                       {"mobility", mobility},
                                       {"diffusivity", diffusivity},
                                       {"c_alpha", c_alpha},
                                       {"c_beta", c_beta},
                                       {"noise_factor", noise_factor}});
}

namespace {

std::expected<GrainSpinodalParams, std::string> read_inline(const ConfigValue& config) {
    using gp_grain::config_count;
    using gp_grain::config_number;
    GrainSpinodalParams p;
    if (auto bad = gp_grain::read_inline_grid_time(config, p.grid, p.time)) return std::unexpected(*bad);

    p.n_grains = config_count(config, "n_grains").value_or(p.n_grains);
    p.seed = config_count(config, "seed").value_or(p.seed);
    p.kappa_grain = config_number(config, "kappa_grain").value_or(p.kappa_grain);
    p.kappa_spinodal = config_number(config, "kappa_spinodal").value_or(p.kappa_spinodal);
    p.gamma = config_number(config, "gamma").value_or(p.gamma);
    p.L_ac = config_number(config, "L_ac").value_or(p.L_ac);
    p.eps = config_number(config, "eps").value_or(p.eps);
    p.mobility = config_number(config, "mobility").value_or(p.mobility);
    p.diffusivity = config_number(config, "diffusivity").value_or(p.diffusivity);
    p.interface_width = config_number(config, "interface_width").value_or(p.interface_width);
    if (const std::string* dir = gp_grain::config_text(config, "output_directory")) p.output.directory = *dir;
    p.output.interval = config_count(config, "output_interval").value_or(p.output.interval);
    p.output.stats_interval = config_count(config, "stats_interval").value_or(p.output.stats_interval);
    return p;
}

}  // namespace

std::expected<GrainSpinodalParams, std::string> read_grain_spinodal_params(const ConfigValue& config) {
    return gp_grain::read_validated<GrainSpinodalParams>(config, read_inline);
}

}  // namespace tessalume::grain_spinodal
