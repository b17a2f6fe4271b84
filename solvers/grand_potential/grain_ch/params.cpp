#include "solvers/grand_potential/grain_ch/params.hpp"

#include <cmath>

#include "core/coefficient_rules.hpp"
#include "core/number_text.hpp"
#include "core/stability.hpp"
#include "core/step_limits.hpp"

namespace tessalume::core {

ReadResult<grain_ch::GrainChModel> TomlRead<grain_ch::GrainChModel>::read(const toml::node& n) {
    static const auto form = EnumForm<grain_ch::GrainChModel>("GrainChModel")
                                 .unit("standard", grain_ch::GrainChModel::Standard)
                                 .unit("guo2023", grain_ch::GrainChModel::Guo2023);
    return form.read(n);
}

}  // namespace tessalume::core

namespace tessalume::grain_ch {

const char* model_display(GrainChModel m) { return m == GrainChModel::Guo2023 ? "Guo2023" : "Standard"; }

OutputParams default_grain_ch_output() { return OutputParams{}; }

const core::Record<GrainChParams>& GrainChParams::toml_record() {
    using P = GrainChParams;
    static const auto r = core::Record<P>("GrainChParams")
                              .required("grid", &P::grid)
                              .required("time", &P::time)
                              .defaulted("output", &P::output, default_grain_ch_output())
                              .defaulted("model", &P::model, GrainChModel::Standard)
                              .defaulted("Ac", &P::Ac, 1.5)
                              .defaulted("kappa_c", &P::kappa_c, 1.0)
                              .defaulted("M0", &P::M0, 1.0)
                              .defaulted("m0", &P::m0, 1.0)
                              .defaulted("m1", &P::m1, 0.0)
                              .defaulted("m2", &P::m2, 0.0)
                              .defaulted("m3", &P::m3, 0.0)
                              .defaulted("kappa_g", &P::kappa_g, 1.0)
                              .defaulted("L_ac", &P::L_ac, 0.1)
                              .defaulted("eps", &P::eps, 2.0)
                              .defaulted("n_grains", &P::n_grains, std::uint64_t{12})
                              .defaulted("seed", &P::seed, std::uint64_t{42})
                              .defaulted("interface_width", &P::interface_width, 2.0)
                              .defaulted("M_bulk", &P::M_bulk, 1.0)
                              .defaulted("M_gb", &P::M_gb, 1.0)
                              .defaulted("M_b", &P::M_b, 1.0)
                              .defaulted("M_t", &P::M_t, 500.0)
                              .defaulted("noise_alpha", &P::noise_alpha, 0.01)
                              .defaulted("noise_type", &P::noise_type, "none")
                              .defaulted("noise_P", &P::noise_P, "uniform")
                              .defaulted("grain_init", &P::grain_init, "voronoi")
                              .defaulted("grain_cx", &P::grain_cx, 0.0)
                              .defaulted("grain_cy", &P::grain_cy, -1.0)
                              .defaulted("grain_r", &P::grain_r, 60.0)
                              .defaulted("c0", &P::c0, 0.5)
                              .defaulted("noise", &P::noise, 0.02)
                              .defaulted("num_threads", &P::num_threads, std::uint64_t{8});
    return r;
}

namespace {

// The smallest value of the coupling m(c) over the composition's range [0, 1], and where it lies: the
// quartic's critical points are the roots of its cubic derivative, found here on a fine grid refined by
// bisection of the derivative's sign changes.
struct CouplingMin {
    double value, at;
};

CouplingMin coupling_min(const GrainChParams& p) {
    const auto m = [&](double c) {
        const double q = 1.0 - c;
        return ((p.m0 + p.m1 * c * c) + (p.m2 * c * c) * (q * q)) + p.m3 * (c * c * c * c);
    };
    const auto dm = [&](double c) {
        return (2.0 * p.m1 * c + 2.0 * p.m2 * c * (1.0 - c) * (1.0 - 2.0 * c)) + 4.0 * p.m3 * (c * c * c);
    };
    CouplingMin low{m(0.0), 0.0};
    if (m(1.0) < low.value) low = {m(1.0), 1.0};
    constexpr int kPieces = 256;
    for (int k = 0; k < kPieces; ++k) {
        double a = static_cast<double>(k) / kPieces, b = static_cast<double>(k + 1) / kPieces;
        if (!(dm(a) < 0.0 && dm(b) >= 0.0)) continue;  // a minimum lies where m' turns from - to +
        for (int i = 0; i < 60; ++i) {
            const double mid = 0.5 * (a + b);
            (dm(mid) < 0.0 ? a : b) = mid;
        }
        if (m(b) < low.value) low = {m(b), b};
    }
    return low;
}

// The least profile length sqrt(kappa_c/(2*Ac)) of the composition's interfaces, in spacings of the
// coarser axis. Below it the grid does not carry the profile: the interfaces lock to the grid, and where
// they lie depends on dt. On the example's grid, at the advised step and at 0.99 of the limit, the
// largest change of a cell's composition against a fifth of the advised step is 0.3 % of its range at
// 0.71 spacings, 1-2 % from 0.63 down to 0.58 (Ac raised, kappa_c lowered alike), 2.4-2.7 % at 0.555 and
// 8-15 % from 0.53 down, where the chemical potential's range moves by 4-50 %.
constexpr double kResolvedComposition = 0.57;

std::optional<std::string> composition_profile_refusal(const GrainChParams& p) {
    const double spacing = core::coarser_spacing({{p.grid.nx, p.grid.Lx / static_cast<double>(p.grid.nx)},
                                                  {p.grid.ny, p.grid.Ly / static_cast<double>(p.grid.ny)}});
    return core::profile_rule({"kappa_c", p.kappa_c, "Ac", p.Ac, "composition", "interfaces", kResolvedComposition},
                              spacing);
}

}  // namespace

std::optional<std::string> GrainChParams::validate() const {
    if (grid.nx == 0 || grid.ny == 0) return "Grid dimensions must be positive";
    if (time.dt <= 0.0) return "Time step must be positive";
    if (n_grains == 0) return "n_grains must be positive";
    // Every grain of the start is a region of the grid and its order parameter an array of the step:
    // a number beyond the grid's points leaves grains without a point and only adds work and memory.
    if (auto bad = core::refuse_count_beyond_grid("n_grains", n_grains, "grains", grid.nx, grid.ny, 1)) return bad;
    if (kappa_c <= 0.0 || kappa_g <= 0.0) return "kappa values must be positive";
    if (L_ac <= 0.0) return "L_ac must be positive";
    // The circular set-up writes a disc grain and a matrix grain.
    if (circular_init() && n_grains < 2) return "n_grains must be at least 2 for the circular grain set-up";
    if (auto bad = gp_grain::check_computable(grid, time.dt)) return bad;
    // The domain of every value, in the order of the record. The mobility of c is a sum of the active
    // model's terms, each non-negative; the other model's keys only need to be numbers. The grain-grain
    // interaction eps keeps grains apart (its rule follows the domains). c0 and noise have fallbacks of
    // their own (note_fallbacks).
    using core::Domain;
    const bool guo = model == GrainChModel::Guo2023;
    const Domain standard_mobility = guo ? Domain::Finite : Domain::NonNegative;
    const Domain guo_mobility = guo ? Domain::NonNegative : Domain::Finite;
    if (auto bad = core::domain_rules({{"Ac", Ac, Domain::Positive},
                                       {"kappa_c", kappa_c, Domain::Positive},
                                       {"M0", M0, standard_mobility},
                                       {"m0", m0, Domain::Finite},
                                       {"m1", m1, Domain::Finite},
                                       {"m2", m2, Domain::Finite},
                                       {"m3", m3, Domain::Finite},
                                       {"kappa_g", kappa_g, Domain::Positive},
                                       {"L_ac", L_ac, Domain::Positive},
                                       {"eps", eps, Domain::Positive},
                                       {"interface_width", interface_width, Domain::Positive},
                                       {"M_bulk", M_bulk, standard_mobility},
                                       {"M_gb", M_gb, standard_mobility},
                                       {"M_b", M_b, guo_mobility},
                                       {"M_t", M_t, guo_mobility},
                                       {"noise_alpha", noise_alpha, Domain::Finite},
                                       {"grain_cx", grain_cx, Domain::Finite},
                                       {"grain_cy", grain_cy, Domain::Finite},
                                       {"grain_r", grain_r, Domain::Positive},
                                       {"c0", c0, Domain::Finite},
                                       {"noise", noise, Domain::Finite}})) {
        return bad;
    }
    // At a grain's bulk state (its own order parameter 1, the others 0) the grain energy's curvature in
    // every other order parameter is m(c)*(2*eps - 1): at eps <= 0.5 the others grow into the grain and
    // the grains a run ends with depend on its time step.
    if (auto bad = core::interaction_rule({"eps", eps, core::Holder::Grain, "grain energy", "m(c)*(2*eps - 1)"})) {
        return bad;
    }
    // m(c) weighs the grains' wells: where it is negative the wells turn into hills and the order
    // parameters run away.
    if (const CouplingMin low = coupling_min(*this); low.value < 0.0) {
        return "m(c) = m0 + m1*c^2 + m2*c^2(1-c)^2 + m3*c^4 must be non-negative for c in [0, 1], got " +
               core::format_readable(low.value) + " at c = " + core::format_readable(low.at);
    }
    return composition_profile_refusal(*this);
}

namespace {

std::expected<GrainChParams, std::string> read_inline(const ConfigValue& config) {
    using core::config::count_or;
    using core::config::number_or;
    using core::config::text_at;
    GrainChParams p;
    if (auto bad = gp_grain::read_inline_grid_time(config, p.grid, p.time)) return std::unexpected(*bad);

    p.model = core::config::choice_at(config, "model", {"standard", "guo2023"}, 0) == 1 ? GrainChModel::Guo2023
                                                                                       : GrainChModel::Standard;
    p.Ac = number_or(config, "Ac", p.Ac);
    p.kappa_c = number_or(config, "kappa_c", p.kappa_c);
    p.kappa_g = number_or(config, "kappa_g", p.kappa_g);
    p.L_ac = number_or(config, "L_ac", p.L_ac);
    p.eps = number_or(config, "eps", p.eps);
    p.n_grains = count_or(config, "n_grains", p.n_grains);
    p.seed = count_or(config, "seed", p.seed);
    p.c0 = number_or(config, "c0", p.c0);
    p.noise = number_or(config, "noise", p.noise);
    p.output.directory = core::config::text_or(config, "output_directory", p.output.directory);
    p.output.interval = count_or(config, "output_interval", p.output.interval);
    p.output.stats_interval = count_or(config, "stats_interval", p.output.stats_interval);
    return p;
}

// The texts of the file road that select a variant: any other text stands for the default.
void note_unknown_texts(const GrainChParams& p) {
    core::config::check_choice("noise_type", p.noise_type, {"none", "guo"}, "none");
    core::config::check_choice("noise_P", p.noise_P, {"uniform", "phi_g"}, "uniform");
    core::config::check_choice("grain_init", p.grain_init, {"voronoi", "circular"}, "voronoi");
}

// The values the initial composition takes in place of a bad one: c0 outside [0, 1] starts the
// composition at the nearer bound, a negative noise amplitude starts it without noise.
void note_fallbacks(const GrainChParams& p) {
    const auto warn = [](std::string text) { core::config::note_warning(std::move(text)); };
    if (std::isfinite(p.c0) && (p.c0 < 0.0 || p.c0 > 1.0)) {
        warn("c0 = " + core::format_readable(p.c0) + " lies outside [0, 1]: the composition starts at " +
             (p.c0 < 0.0 ? "0" : "1") + " (plus its noise, cut to [0, 1])");
    }
    if (p.noise < 0.0) {
        warn("noise = " + core::format_readable(p.noise) + " is negative: the composition starts without noise");
    }
}

}  // namespace

std::expected<GrainChParams, std::string> read_grain_ch_params(const ConfigValue& config) {
    return core::read_config_road_validated<GrainChParams>(config, read_inline, [](GrainChParams& p) {
        note_unknown_texts(p);
        auto bad = core::validation_error(p);
        if (!bad) note_fallbacks(p);
        return bad;
    });
}

}  // namespace tessalume::grain_ch
