#include "solvers/grand_potential/grain_spinodal/params.hpp"

#include <cmath>

#include "core/coefficient_rules.hpp"
#include "core/number_text.hpp"
#include "core/stability.hpp"
#include "core/step_limits.hpp"

namespace tessalume::grain_spinodal {

OutputParams default_grain_spinodal_output() { return OutputParams{}; }

// Where grains meet at a small eps, the start's collapsing boundaries carry the composition beyond the
// grains' range (c - c_mid beyond a mole fraction's reach), and the grains' term m*(c - c_mid)^2*dphi
// then pushes every grain out of the cell: their sum of eta^2 falls towards 0 and the weight of a grain
// entering the cell changes at a rate of order L_ac*m*(c - c_mid)^2/(sum of eta^2), which outgrows the
// step. A smaller dt or L_ac postpones the runaway, for good only at some eps (gamma = 15, L_ac = 1,
// eps = 0.004018: t = 0.79 at the advised dt, 2.12 at a fifth, 5.83 at a 25th, and t = 14.8 at
// L_ac = 0.1). Short of a runaway, the composition there still spikes, and how high and when depends on
// the step: c_max of the statistics ends several per cent off a run at a fifth of the step (gamma = 15,
// L_ac = 1: 5 % at eps = 0.15, 1.8 % at 0.22, at 0.99 of the limit). mu's diffusion carries the excess
// off, against the grains' collapse: the least eps that keeps every array within 2 % and every statistics
// column within 1 % of a fifth of the step at 0.99 of the limit, over the example's t = 20, grows as
// L_ac^1.5 (gamma = 15: 0.0078 at L_ac = 0.1, 0.063 at 0.3, 0.235 at 1, between 1 and 10 at 10) and as
// 1/diffusivity (0.027 at diffusivity 100), and with gamma steeply up to about 15 and slowly beyond
// (L_ac = 1: 0.004018 to 0.006 at gamma = 1.5, 0.025 at 4.5, 0.68 at 45, 1.04 at 150; at L_ac = 1 and
// 0.3 over t = 1.5 and 6, within which the junctions collapse). The eps named
// fits those within 2x above them (0.42 at gamma = 15, L_ac = 1; at L_ac = 0.1, gamma = 15 an eps from
// 0.02 to 0.05 ends c_min 1.1-1.8 % off at the phases' separation limit, 0.0133 and 0.1 hold: there
// c_min follows the smallest alpha regions late in the run, not the junctions, and the example's gamma
// gives 1.1-1.3 % at those eps). With
// kappa_grain 10 times above the example's the eps runs away as well (broad boundaries drive the same
// cell), and a small L_ac holds it at either eps: the eps is advised up to the example's kappa_grain
// and up to L_ac = 1 only, and beyond them the run's failure advises an L_ac.
constexpr double kHeldEps = 0.42, kHeldGamma = 15.0, kHeldLac = 1.0, kDiffusivityHeld = 10.0;
constexpr double kLacPower = 1.5, kGammaPowerBelow = 1.8, kGammaPowerAbove = 0.75, kKappaGrainHeld = 1.0;

std::optional<double> junction_eps(const GrainSpinodalParams& p) {
    const double g = p.gamma / kHeldGamma;
    const double holds = kHeldEps * std::pow(p.L_ac / kHeldLac, kLacPower) *
                         std::pow(g, g < 1.0 ? kGammaPowerBelow : kGammaPowerAbove) * kDiffusivityHeld / p.diffusivity;
    if (!std::isfinite(holds) || p.kappa_grain > kKappaGrainHeld || p.L_ac > kHeldLac) return std::nullopt;
    return holds;
}

namespace {

// The least profile length sqrt(kappa_spinodal/(2*m)) of eta_spinodal's interfaces, in spacings of the
// coarser axis. Below it the grid does not carry the profile: the interfaces lock to the grid, and where
// they lie depends on dt. Over the example's run at eps = 1 (where mu's diffusion paces the separation),
// the largest change of a cell's composition at 0.99 of the limit against a fifth of the advised step is
// 1.8-3.4 % of its range from the example's 0.577 spacings down to 0.5 (kappa_spinodal lowered, m raised,
// the grid coarsened), as for other changes of the example that leave the profile alone (kappa_grain
// halved 3.7 %); below it 3.3-4.8 % at 0.4-0.45, 8 % at 0.32 and 44 % at 0.18. At eps = 0.1 and 0.01 it
// stays within 1.7 % down to 0.32. The grains' own profile sqrt(kappa_grain/(2*m)) sets no such bound:
// at 0.26 spacings the run keeps 2.4 %.
constexpr double kResolvedSpinodal = 0.5;

std::optional<std::string> spinodal_profile_refusal(const GrainSpinodalParams& p, core::KeySpelling road) {
    const double spacing = core::coarser_spacing({{p.grid.nx, p.grid.Lx / static_cast<double>(p.grid.nx)},
                                                  {p.grid.ny, p.grid.Ly / static_cast<double>(p.grid.ny)}});
    return core::profile_rule(
        {"kappa_spinodal", p.kappa_spinodal, "m", p.m, "phase", "interfaces", kResolvedSpinodal,
         /*well_settable=*/road == core::KeySpelling::File},
        spacing);
}

// The start's composition is mu/eps + h(eta_spinodal)*dc + c_alpha, with mu and eta_spinodal - 1/2 drawn
// within ±A (A = noise_factor/10): it lies within c_mid ± (A/eps + (h(1/2 + A) - 1/2)*|dc|), and over a
// grid of any size the draws reach close to both ends. The composition's distance from c_mid feeds the
// grains' exchange with mu where they meet, and the step's limits hold it up to the farthest a mole
// fraction lies, max(c_mid, 1 - c_mid) (grain_exchange); a start beyond it runs away or leaves the
// answer to the step: over the example's run at its advice, eps = 0.002 and below run away, and
// noise_factor = 10 at eps = 1 ends 6.9 % of the composition's range off a fifth of the step, while
// starts within keep 1.9 % at 0.99 of the limit (eps from 1e-300 up with the noise that starts it
// within, the advised eps and noise_factor, and dilute compositions whose start reaches below 0).
std::optional<std::string> start_composition_refusal(const GrainSpinodalParams& p, core::KeySpelling road) {
    const double A = std::fabs(p.noise_factor) * 0.1;
    const double dc = std::fabs(p.c_beta - p.c_alpha);
    const double c_mid = 0.5 * (p.c_alpha + p.c_beta);
    const double farthest = std::fmax(c_mid, 1.0 - c_mid);
    const double e = std::fmin(1.0, 0.5 + A);
    const double phase = ((3.0 - (e + e)) * (e * e) - 0.5) * dc;
    const double spread = A / p.eps + phase;
    if (!(spread > farthest)) return std::nullopt;
    const std::string sign = p.noise_factor < 0.0 ? "-" : "";
    std::string text = "eps = " + core::format_readable(p.eps) + " with noise_factor = " +
                       core::format_readable(p.noise_factor) + " starts the composition within [" +
                       core::format_readable(c_mid - spread) + ", " + core::format_readable(c_mid + spread) +
                       "], farther from c_mid = " + core::format_readable(c_mid) + " than a mole fraction lies (" +
                       core::format_readable(farthest) + "), where the grains' exchange with mu outgrows the step's limits; ";
    // The eps named also holds the composition where grains meet as the start's boundaries collapse
    // (junction_eps): below it a start within runs away there whatever its noise, so a smaller
    // noise_factor alone is no way out.
    const std::optional<double> junction = junction_eps(p);
    const bool junction_short = junction && p.eps < *junction;
    std::string within = " starts it within " + core::format_readable(farthest) + " of c_mid";
    if (junction_short) within += " and keeps it there where grains meet";
    if (farthest > phase) {
        const double eps = std::fmax(A / (farthest - phase) * 1.001, junction ? *junction * 1.001 : 0.0);
        const std::string eps_text = "eps = " + core::format_readable(eps) + " or more";
        // The inline road keeps noise_factor and both compositions at their defaults, where an eps
        // always starts the composition within.
        if (road == core::KeySpelling::Inline || junction_short) return text + eps_text + within;
        text += eps_text + ", or ";
    } else if (junction_short) {
        text += "eps = " + core::format_readable(*junction * 1.001) + " or more with ";
    }
    // h rises at most 3/2 per unit of eta_spinodal, so a noise of farthest / (1/eps + 1.5 |dc|) starts within
    // (with the eps named beside it, at the junctions' eps, which holds for every eps above).
    const double noise = 10.0 * farthest / (1.0 / (junction_short ? *junction : p.eps) + 1.5 * dc);
    const std::string noise_text = core::format_readable_down(noise);
    text += noise_text == "0" ? "noise_factor = 0"
                              : "noise_factor = " + sign + noise_text + (sign.empty() ? " or less" : " or more");
    return text + "," + within;
}

}  // namespace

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

std::optional<std::string> GrainSpinodalParams::validate(core::KeySpelling road) const {
    if (grid.nx == 0 || grid.ny == 0) return "Grid dimensions must be positive";
    if (time.dt <= 0.0) return "Time step must be positive";
    if (n_grains == 0) return "n_grains must be positive";
    // Every grain of the start is a region of the grid and its order parameter an array of the step:
    // a number beyond the grid's points leaves grains without a point and only adds work and memory.
    if (auto bad = core::refuse_count_beyond_grid("n_grains", n_grains, "grains", grid.nx, grid.ny, 1)) return bad;
    if (kappa_grain <= 0.0 || kappa_spinodal <= 0.0) return "kappa values must be positive";
    if (L_ac <= 0.0) return "L_ac must be positive";
    if (eps <= 0.0) return "epsilon must be positive";
    if (auto bad = gp_grain::check_computable(grid, time.dt)) return bad;
    // The domain of every value, in the order of the record. m is the height of the wells of the grains
    // and of eta_spinodal; gamma the grain-grain interaction that keeps grains apart (at 0 or below they
    // overlap at no cost). Va, a molar volume, enters no equation of this model but is still one.
    using core::Domain;
    if (auto bad = core::domain_rules({{"kappa_grain", kappa_grain, Domain::Positive},
                                       {"kappa_spinodal", kappa_spinodal, Domain::Positive},
                                       {"m", m, Domain::Positive},
                                       {"Va", Va, Domain::Positive},
                                       {"gamma", gamma, Domain::Positive},
                                       {"L_ac", L_ac, Domain::Positive},
                                       {"interface_width", interface_width, Domain::Positive},
                                       {"eps", eps, Domain::Positive},
                                       {"mobility", mobility, Domain::NonNegative},
                                       {"diffusivity", diffusivity, Domain::NonNegative},
                                       {"c_alpha", c_alpha, Domain::Fraction},
                                       {"c_beta", c_beta, Domain::Fraction},
                                       {"noise_factor", noise_factor, Domain::Finite}})) {
        return bad;
    }
    // The wells' curvature in another grain's order parameter at a grain's bulk state is m (2 gamma - 1):
    // at gamma <= 0.5 the others grow into the grain and the grains the run ends with depend on the
    // time step.
    if (auto bad = core::interaction_rule({"gamma", gamma, core::Holder::Grain, "bulk energy", "m*(2*gamma - 1)"}))
        return bad;
    if (auto bad = spinodal_profile_refusal(*this, road)) return bad;
    return start_composition_refusal(*this, road);
}

namespace {

std::expected<GrainSpinodalParams, std::string> read_inline(const ConfigValue& config) {
    using core::config::count_or;
    using core::config::number_or;
    GrainSpinodalParams p;
    if (auto bad = gp_grain::read_inline_grid_time(config, p.grid, p.time)) return std::unexpected(*bad);

    p.n_grains = count_or(config, "n_grains", p.n_grains);
    p.seed = count_or(config, "seed", p.seed);
    p.kappa_grain = number_or(config, "kappa_grain", p.kappa_grain);
    p.kappa_spinodal = number_or(config, "kappa_spinodal", p.kappa_spinodal);
    p.gamma = number_or(config, "gamma", p.gamma);
    p.L_ac = number_or(config, "L_ac", p.L_ac);
    p.eps = number_or(config, "eps", p.eps);
    p.mobility = number_or(config, "mobility", p.mobility);
    p.diffusivity = number_or(config, "diffusivity", p.diffusivity);
    p.interface_width = number_or(config, "interface_width", p.interface_width);
    p.output.directory = core::config::text_or(config, "output_directory", p.output.directory);
    p.output.interval = count_or(config, "output_interval", p.output.interval);
    p.output.stats_interval = count_or(config, "stats_interval", p.output.stats_interval);
    return p;
}

}  // namespace

std::expected<GrainSpinodalParams, std::string> read_grain_spinodal_params(const ConfigValue& config) {
    return core::read_config_road_spelled<GrainSpinodalParams>(config, read_inline);
}

}  // namespace tessalume::grain_spinodal
