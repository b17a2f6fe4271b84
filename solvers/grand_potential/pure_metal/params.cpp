#include "solvers/grand_potential/pure_metal/params.hpp"

#include <array>
#include <cmath>
#include <filesystem>
#include <limits>
#include <utility>

#include "core/coefficient_rules.hpp"
#include "core/holding_value.hpp"
#include "core/step_limits.hpp"
#include "solvers/grand_potential/common/oxide/fields.hpp"
#include "solvers/grand_potential/common/oxide/least_content.hpp"
#include "solvers/grand_potential/common/oxide/limits.hpp"
#include "solvers/grand_potential/common/oxide/start_advice.hpp"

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

// The oxide layer's interface, where the planar layer places it (gp_oxide::profile_refusal).
std::optional<std::string> check_layer_width(const PureMetalParams& p) {
    if (!(p.wagner_1d_mode && p.oxide_layer_width > 0.0)) return std::nullopt;
    return gp_oxide::profile_refusal(p);
}

// The oxide layer's oxygen at the start's two potentials, mu_O0 from initial.cO_initial and mu_Os from
// initial.cO_surface; cO_eq_metal moves both.
gp_oxide::ElementStart layer_start(const PureMetalParams& p) {
    return {"oxygen content of the oxide layer",
            p.cO_oxide,
            {p.chi_min, 0.0},
            {initial_potential(p), surface_potential(p)},
            {"initial.cO_initial", "initial.cO_surface"},
            "cO_eq_metal",
            "cO_oxide",
            {{"initial.cO_initial", p.initial.cO_initial},
             {"initial.cO_surface", p.initial.cO_surface},
             {"cO_eq_metal", p.cO_eq_metal},
             {"epsilon", p.epsilon},
             {"k_oxide", p.k_oxide}}};
}

// The oxygen content of each phase at the potentials the start holds: mu_O0 from initial.cO_initial
// in the bulk, mu_Os from initial.cO_surface at x = 0 (where the oxygen the run takes up comes from).
// The metal holds cO_eq_metal*e^(mu/epsilon), its key's own value; the oxide, where the planar layer
// places it, cO_oxide + mu/k_oxide, which a metal potential far below the oxide's takes below 0 (or
// above 1). The step also counts chi_min*mu in every cell (gp_oxide::total_content), and the files
// write that total: a phase whose content with it is negative starts the run with oxygen the model
// cannot hold (the run stops on a negative mean, check_kept_oxygen), so the load refuses it, where the
// oxide family's other solvers warn of a total outside [0, 1] (gp_oxide::check_oxide_start_totals,
// which warns here of a total above 1). Either is a start the model cannot hold; the message names the
// key whose potential gives the value first (check_start_contents adds the value that holds).
std::optional<gp_oxide::StartFault> start_contents_fault(const PureMetalParams& p) {
    using core::format_readable;
    const InitialParams& init = p.initial;
    const bool oxide = p.wagner_1d_mode && p.oxide_layer_width > 0.0;
    struct At {
        const char* key;
        double c, mu;
    };
    const std::array<At, 2> starts{{{"initial.cO_initial", init.cO_initial, initial_potential(p)},
                                    {"initial.cO_surface", init.cO_surface, surface_potential(p)}}};
    const gp_oxide::ElementStart element = layer_start(p);
    for (const At& a : starts) {
        const std::string at = " at mu_O = epsilon*ln(c/cO_eq_metal) = " + format_readable(a.mu);
        auto keys = [&](const std::string& own) {
            return "; set by c = " + std::string(a.key) + " = " + format_readable(a.c) + ", cO_eq_metal = " +
                   format_readable(p.cO_eq_metal) + ", epsilon = " + format_readable(p.epsilon) + own;
        };
        const double layer = p.cO_oxide + a.mu / p.k_oxide;
        if (oxide && !(layer >= 0.0 && layer <= 1.0)) {
            const bool narrow = p.k_oxide < std::fabs(surface_potential(p) - initial_potential(p));
            return gp_oxide::StartFault{
                "The oxide layer's initial oxygen cO_oxide + mu_O/k_oxide = " + core::format_outside(layer, 0.0, 1.0) +
                    " lies outside [0, 1]" + at +
                    keys(", k_oxide = " + format_readable(p.k_oxide) + ", cO_oxide = " + format_readable(p.cO_oxide)),
                gp_oxide::advice_keys(element, a.key, {.oxide_keys = false, .k_oxide_first = narrow}), element,
                narrow ? 1u : 0u};
        }
        const double floor = p.chi_min * a.mu;
        const struct {
            const char* phase;
            double content;
        } counted[2] = {{"metal's initial oxygen c + chi_min*mu_O", a.c + floor},
                        {"oxide layer's initial oxygen cO_oxide + (1/k_oxide + chi_min)*mu_O", layer + floor}};
        for (int q = 0; q < (oxide ? 2 : 1); ++q) {
            // A content of exactly 0 or 1 may round a few units of the last place beyond it.
            // A total above 1 (chi_min*mu_O of a potential far above 0, as the defaults give) is one the
            // model computes with: the load warns of it (check_start_totals) and the run names it.
            // A c/cO_eq_metal beyond the largest double puts mu_O at inf, and chi_min = 0 then counts
            // 0*inf: not a number.
            const double v = counted[q].content;
            if (v >= -1e-12) continue;
            return gp_oxide::StartFault{"The " + std::string(counted[q].phase) + " = " + format_readable(v) +
                                            (std::isnan(v) ? " is not finite" : " is negative") + at +
                                            keys(", chi_min = " + format_readable(p.chi_min)),
                                        gp_oxide::advice_keys(element, a.key, {.oxide_keys = false}), element};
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

// The rules of validate() before the start's contents, each a refusal without a warning line: the
// hand-written rules first, then every number's domain: contents are mole fractions, the oxide's
// constant (an energy, either sign) finite, the planar layer's width non-negative where it is used
// (0: no layer).
std::optional<std::string> rules_before_start(const PureMetalParams& p) {
    if (auto bad = gp_oxide::check_grid_time_w_kappa(p.grid, p.time, p.w, p.kappa, p.L_xi)) return bad;
    if (auto bad = check_step_scale(p)) return bad;
    if (auto bad = gp_oxide::check_constants(p)) return bad;
    if (p.cO_eq_metal <= 0.0) {
        return "cO_eq_metal must be positive for ln-type oxygen thermodynamics. Set to a small value like 1e-12.";
    }
    if (auto bad = gp_oxide::check_common_domains(p)) return bad;
    using core::Domain;
    if (auto bad = core::domain_rules({{"cO_eq_metal", p.cO_eq_metal, Domain::Fraction},
                                       {"cO_oxide", p.cO_oxide, Domain::Fraction},
                                       {"cM_oxide", p.cM_oxide, Domain::Fraction},
                                       {"mu_oxide_const", p.mu_oxide_const, Domain::Finite},
                                       {"M_O_metal", p.M_O_metal, Domain::NonNegative},
                                       {"M_O_oxide", p.M_O_oxide, Domain::NonNegative},
                                       {"oxide_layer_width", p.oxide_layer_width,
                                        p.wagner_1d_mode ? Domain::NonNegative : Domain::Finite}})) {
        return bad;
    }
    // The p.temperature divides; a zero prefactor freezes oxygen in the metal.
    if (p.use_temperature_dependence) {
        if (auto bad = core::domain_rules({{"temperature", p.temperature, Domain::Positive},
                                           {"D_O_metal_prefactor", p.D_O_metal_prefactor, Domain::NonNegative},
                                           {"Q_O_metal", p.Q_O_metal, Domain::Finite}})) {
            return bad;
        }
    }
    if (auto bad = check_metal_scale(p)) return bad;
    if (auto bad = check_layer_width(p)) return bad;
    return std::nullopt;
}


// Whether `q`, a candidate record, loads: every refusing rule of validate() passes and its dt is within
// every sharp limit. It writes no warning, so that a search may ask it often.
bool loads_quietly(const PureMetalParams& q) {
    return !rules_before_start(q) && !start_contents_fault(q) && !check_oxide_takes_oxygen(q) &&
           core::within_sharp_limits(gp_oxide::largest_time_step(q), step_limits(q)) && !gp_oxide::check_spacings(q.grid);
}

// The metal's susceptibility at its initial potential.
double metal_susceptibility(const PureMetalParams& p) { return p.initial.cO_initial / p.epsilon + p.chi_min; }

// The rise of the layer's content where it meets the metal as its interface settles: a narrow oxide
// (small k_oxide) takes the oxygen its tail hands back into its own content, up to about cO_oxide
// more; a stiff one rises in potential (gp_oxide::settling_rise) and in content by that over k_oxide.
// The two combined so that the smaller one rules: k_oxide 0.1 on the example's strip at mu_O = 0
// throughout rises by more than 0.40 in content within t = 2.5, 0.3 by 0.22, 1 by 0.084; k_oxide 0.01
// fails with chi_min 1 and holds with 10.
double layer_settling_rise(const PureMetalParams& p) {
    return 1.0 / (1.0 / p.cO_oxide + p.k_oxide / gp_oxide::settling_rise(metal_susceptibility(p)));
}

// Whether the layer's content where it meets the metal, at the metal's initial potential, stays within
// 1 as its interface settles. A start whose content lies within [0, 1] but closer to 1 than the rise
// loads and fails within a few hundred steps at any dt (k_oxide a hundredth or a thousandth of the
// example's): the value a refusal advises must leave that room.
bool layer_settles(const PureMetalParams& p) {
    if (!(p.wagner_1d_mode && p.oxide_layer_width > 0.0)) return true;
    return p.cO_oxide + initial_potential(p) / p.k_oxide + layer_settling_rise(p) <= 1.0;
}

// The grand potential of the oxide less the metal's at an oxygen potential u: negative where the oxide
// is favoured.
double oxide_excess(const PureMetalParams& p, double u) {
    double metal = 0.0, oxide = 0.0;
    potentials_of(p)(u, metal, oxide);
    return oxide - metal;
}

// Whether the layer dissolves: neither the metal's potential nor the surface's favours the oxide, and
// one of them favours the metal, so nothing holds it and its oxygen leaves through the surface. A start
// at the oxide's own potential throughout stays as it is.
bool layer_dissolves(const PureMetalParams& p) {
    if (!(p.wagner_1d_mode && p.oxide_layer_width > 0.0)) return false;
    const double metal = oxide_excess(p, initial_potential(p)), surface = oxide_excess(p, surface_potential(p));
    return metal >= 0.0 && surface >= 0.0 && (metal > 0.0 || surface > 0.0);
}

// As a dissolving layer's last cells collapse where it meets the metal, the oxygen they hand back
// raises the potential there faster than the metal carries it off, whatever the metal holds: the rise
// grows with the rate at which xi relaxes against the metal's mobility, and with the oxygen the oxide
// holds. Measured on the example's strip (k_oxide 10, the surface 0.3 below the metal): L_xi over
// M_O_metal 10 / 30 / 100 / 300 rise 0.30 / 0.57 / 0.87 / 1.14, a tenth of M_O_metal as ten times
// L_xi; cO_oxide 0.3 / 0.6 / 0.9 at 10 rise 0.15 / 0.30 / 0.41; within 0.06 of that over chi_min
// 1e-5-1e-3, cO_eq_metal 0.001-0.01, epsilon 0.1-10, k_oxide 0.5-10 and surfaces 0.15-0.6 below the
// metal; at 3 the layer dissolves without a rise. The estimate kCollapseRise * cO_oxide *
// ln(L_xi / (kCollapseRatio * M_O_metal)) lies 15-25 % above each.
inline constexpr double kCollapseRise = 0.45;
inline constexpr double kCollapseRatio = 2.5;

// The rise of the potential where a dissolving layer meets the metal as its last cells collapse
// (0 where the layer does not dissolve).
double collapse_rise(const PureMetalParams& p) {
    if (!layer_dissolves(p)) return 0.0;
    const double ratio = p.L_xi / (kCollapseRatio * metal_mobility(p));
    if (!(ratio > 1.0)) return 0.0;
    return kCollapseRise * p.cO_oxide * std::log(ratio);
}

// Whether the layer's content where it meets the metal stays within 1 as a dissolving layer collapses
// (collapse_rise): a start at the edge of the layer's range loads, runs while the layer thins, and
// fails as it vanishes (k_oxide 0.505 with the surface 0.3 below the metal, at t = 190 at any dt).
bool layer_outlasts_collapse(const PureMetalParams& p) {
    return p.cO_oxide + (initial_potential(p) + collapse_rise(p)) / p.k_oxide <= 1.0;
}

// Whether a candidate record may be advised: it loads (loads_quietly), its layer settles and outlasts
// its collapse where it dissolves, and the metal's own content settles (gp_oxide::ln_content_settles).
bool advisable(const PureMetalParams& q) {
    return loads_quietly(q) && layer_settles(q) && layer_outlasts_collapse(q) &&
           gp_oxide::ln_content_settles(q.initial.cO_initial, q.epsilon, q.chi_min);
}

// Values of a start content to search towards, in the order tried: the metal at the potential 0 (its
// content cO_eq_metal), the other start's content, and the potential midway in the oxide's range
// [-cO_oxide/(1/k_oxide + chi_min), (1 - cO_oxide)*k_oxide] (where the layer and its counted total
// stay within [0, 1]).
std::vector<double> start_content_seeds(const PureMetalParams& p, double other) {
    const double low = -p.cO_oxide / (1.0 / p.k_oxide + p.chi_min), high = (1.0 - p.cO_oxide) * p.k_oxide;
    return {p.cO_eq_metal, other, gp_oxide::ln_concentration(0.5 * (low + high), p.cO_eq_metal, p.epsilon)};
}

// The range of cO_eq_metal that puts a start's content c within the conditions of start_contents_fault
// and check_oxide_takes_oxygen, at mu = epsilon*ln(c/cO_eq_metal): the metal's counted content
// c + chi_min*mu >= 0 wants cO_eq_metal <= c*e^(c/(chi_min*epsilon)); with the layer, mu within the
// oxide's range above, and cO_oxide > c - mu/k_oxide, which wants cO_eq_metal < c*e^(k_oxide*(cO_oxide - c)/epsilon).
// Its geometric middle over both starts is the value to search towards.
double metal_seed(const PureMetalParams& p) {
    const bool oxide = p.wagner_1d_mode && p.oxide_layer_width > 0.0;
    double lo = 0.0, hi = 1.0;
    for (const double c : {p.initial.cO_initial, p.initial.cO_surface}) {
        const double e = p.epsilon;
        if (p.chi_min > 0.0) hi = std::fmin(hi, c * std::exp(c / (p.chi_min * e)));
        if (!oxide) continue;
        hi = std::fmin(hi, c * std::exp(p.cO_oxide / ((1.0 / p.k_oxide + p.chi_min) * e)));
        hi = std::fmin(hi, c * std::exp(p.k_oxide * (p.cO_oxide - c) / e));
        lo = std::fmax(lo, c * std::exp(-(1.0 - p.cO_oxide) * p.k_oxide / e));
    }
    if (!(lo > 0.0)) return 0.5 * hi;
    return std::exp(0.5 * (std::log(lo) + std::log(hi)));
}

// Twice the least k_oxide that holds the layer at both of the start's potentials and lets it settle
// (layer_settles) where its rise is the stiff oxide's, over k_oxide, which it exceeds, and outlast its
// collapse (layer_outlasts_collapse): k_oxide >= (mu_O0 + rise)/(1 - cO_oxide); 0 where none does.
// Whether the layer dissolves is judged at that value: a larger k_oxide favours the oxide less away
// from its own potential, so a layer that a tiny k_oxide holds may dissolve at the one advised.
double k_oxide_seed(const PureMetalParams& p) {
    const double mu_0 = initial_potential(p), mu_s = surface_potential(p);
    const double low = std::fmin(mu_0, mu_s), high = std::fmax(mu_0, mu_s);
    double least = (mu_0 + gp_oxide::settling_rise(metal_susceptibility(p))) / (1.0 - p.cO_oxide);
    if (high > 0.0) least = std::fmax(least, high / (1.0 - p.cO_oxide));
    if (low < 0.0) least = std::fmax(least, -low / p.cO_oxide);
    PureMetalParams q = p;
    q.k_oxide = 2.0 * least;
    least = std::fmax(least, (mu_0 + collapse_rise(q)) / (1.0 - p.cO_oxide));
    return least > 0.0 && std::isfinite(2.0 * least) ? 2.0 * least : 0.0;
}

// Values of `key` to search towards, in the order tried: for a start's content those of
// start_content_seeds, the metal's lowered to what settles (advisable); for cO_eq_metal, the middle of its range (metal_seed); for k_oxide, the one
// that lets the layer settle (k_oxide_seed), before those of the layer refused (gp_oxide::element_seeds).
std::vector<double> start_seeds(const PureMetalParams& p, std::string_view key) {
    if (key == "initial.cO_initial") {
        return gp_oxide::settling_contents(start_content_seeds(p, p.initial.cO_surface), p.epsilon, p.chi_min);
    }
    if (key == "initial.cO_surface") return start_content_seeds(p, p.initial.cO_initial);
    if (key == "cO_eq_metal") return {metal_seed(p)};
    if (key == "k_oxide") return {k_oxide_seed(p)};
    return {};
}

// The value of a key a start fault may name.
double& start_value(PureMetalParams& p, std::string_view key) {
    if (key == "initial.cO_initial") return p.initial.cO_initial;
    if (key == "initial.cO_surface") return p.initial.cO_surface;
    if (key == "cO_eq_metal") return p.cO_eq_metal;
    if (key == "cO_oxide") return p.cO_oxide;
    return p.k_oxide;
}

// The oxide layer's start, where the planar layer places it; none without it.
std::vector<gp_oxide::ElementStart> layer_starts(const PureMetalParams& p) {
    if (!(p.wagner_1d_mode && p.oxide_layer_width > 0.0)) return {};
    return {layer_start(p)};
}

// A start the model cannot hold, with the value that holds (gp_oxide::start_advice).
std::optional<std::string> check_start_contents(const PureMetalParams& p) {
    auto fault = start_contents_fault(p);
    if (!fault) return std::nullopt;
    return fault->text + gp_oxide::start_advice<PureMetalParams>(
                             p, *fault, {start_value, start_seeds, advisable, step_limits, layer_starts});
}

// The oxide layer's oxygen as the files write it, cO_oxide + mu_O/k_oxide + chi_min*mu_O, at the
// start's potentials (gp_oxide::check_oxide_start_totals).
std::optional<std::string> check_start_totals(const PureMetalParams& p) {
    return gp_oxide::check_oxide_start_totals(layer_starts(p), p.k_oxide);
}

}  // namespace

// The refusing rules in order, the start's totals checked, then the time step against its limits.
std::optional<std::string> PureMetalParams::validate() const {
    if (auto bad = rules_before_start(*this)) return bad;
    if (auto bad = check_start_contents(*this)) return bad;
    if (auto bad = check_oxide_takes_oxygen(*this)) return bad;
    if (auto bad = check_start_totals(*this)) return bad;
    if (auto refused = core::check_time_step(gp_oxide::largest_time_step(*this), step_limits(*this), "pure_metal",
                                             gp_oxide::step_key(*this))) {
        return refused->payload();
    }
    if (auto bad = gp_oxide::check_spacings(grid)) return bad;
    return std::nullopt;
}

namespace {

// The least oxygen content the metal holds in a run (gp_oxide::least_oxygen_content); the oxide draws
// it below its start only where the initial state places the oxide.
double least_metal_content(const PureMetalParams& p, bool oxide) {
    auto favoured = [&](double u) { return oxide && oxide_excess(p, u) < 0.0; };
    return gp_oxide::least_oxygen_content(std::fmin(initial_potential(p), surface_potential(p)), favoured,
                                          p.cO_oxide, p.k_oxide, p.cO_eq_metal, p.epsilon);
}

}  // namespace

// The oxide exists only as the planar starting layer; without it xi stays 0.
std::vector<core::StepLimit> step_limits(const PureMetalParams& p) {
    std::vector<core::StepLimit> limits;
    const bool oxide = p.wagner_1d_mode && p.oxide_layer_width > 0.0;
    if (oxide) gp_oxide::add_allen_cahn_limits(limits, p, "xi", "L_xi", p.L_xi);
    const double M = metal_mobility(p);
    const double c_initial = gp_oxide::ln_concentration(initial_potential(p), p.cO_eq_metal, p.epsilon);
    limits.push_back(gp_oxide::diffusion_step_limit(p, "mu_O", "metal", M, c_initial / p.epsilon + p.chi_min, true));
    const double c_least = least_metal_content(p, oxide);
    if (p.chi_min > 0.0) {
        limits.push_back(gp_oxide::least_oxygen_step_limit(p, "metal at its least oxygen", M, c_least,
                                                           limits.back().limit));
    }
    if (oxide) {
        limits.push_back(
            gp_oxide::diffusion_step_limit(p, "mu_O", "oxide", p.M_O_oxide, 1.0 / p.k_oxide + p.chi_min, true));
        // The oxide grows into the metal at its initial oxygen (sharp) and, as an estimate, into metal
        // at its least oxygen, where the susceptibility falls towards chi_min.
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
            limits.push_back(gp_oxide::driven_interface_step_limit(p, "xi", p.L_xi, driven(c_least), "mu_O",
                                                                   "into metal at its least oxygen", false));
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
