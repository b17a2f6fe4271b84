#include "solvers/grand_potential/two_phase/params.hpp"


#include <cmath>
#include <filesystem>
#include <limits>
#include <utility>

#include "core/coefficient_rules.hpp"
#include "core/number_text.hpp"
#include "core/step_limits.hpp"
#include "solvers/grand_potential/common/gp_run_support.hpp"
#include "solvers/grand_potential/common/solidification_ripening/limits.hpp"

namespace tessalume::two_phase {

// ---------------------------------------------------------------------------------------------------------
// File records

const core::Record<TwoPhaseGridParams>& TwoPhaseGridParams::toml_record() {
    using G = TwoPhaseGridParams;
    static const auto r = core::Record<G>("GridParams")
                              .required("nx", &G::nx)
                              .required("ny", &G::ny)
                              .required("nz", &G::nz)
                              .required("dx", &G::dx)
                              .defaulted("dy", &G::dy, 1.131)
                              .defaulted("dz", &G::dz, 1.131);
    return r;
}

const core::Record<TwoPhaseOutputParams>& TwoPhaseOutputParams::toml_record() {
    using O = TwoPhaseOutputParams;
    static const auto r = core::Record<O>("OutputParams")
                              .defaulted("directory", &O::directory, std::string(kDefaultOutputDirectory))
                              .defaulted("interval", &O::interval, std::uint64_t{10000});
    return r;
}

TwoPhaseOutputParams default_two_phase_output() { return TwoPhaseOutputParams{}; }

const core::Record<TwoPhaseParams>& TwoPhaseParams::toml_record() {
    using P = TwoPhaseParams;
    static const auto r = core::Record<P>("TwoPhaseParams")
                              .required("grid", &P::grid)
                              .required("time", &P::time)
                              .defaulted("output", &P::output, default_two_phase_output())
                              .defaulted("kappa", &P::kappa, 0.4242)
                              .defaulted("m", &P::m, 0.4242)
                              .defaulted("mobility", &P::mobility, 2.0)
                              .defaulted("gamma", &P::gamma, 1.5)
                              .defaulted("Va", &P::Va, 1.0)
                              .defaulted("epsilon", &P::epsilon, 1.0)
                              .defaulted("D0", &P::D0, 1.0)
                              .defaulted("D1", &P::D1, 1.0)
                              .defaulted("c0", &P::c0, 0.3)
                              .defaulted("c1", &P::c1, 0.7)
                              .defaulted("chi", &P::chi, std::nullopt);
    return r;
}

core::ReadResult<TwoPhaseParams> visit_two_phase_params_map(const toml::table& t) {
    return TwoPhaseParams::toml_record().read_table(t);
}
core::ReadResult<TwoPhaseParams> visit_two_phase_params_seq(const toml::array& a) {
    return TwoPhaseParams::toml_record().read_array(a);
}
core::ReadResult<TwoPhaseGridParams> visit_two_phase_grid_params_map(const toml::table& t) {
    return TwoPhaseGridParams::toml_record().read_table(t);
}
core::ReadResult<TwoPhaseGridParams> visit_two_phase_grid_params_seq(const toml::array& a) {
    return TwoPhaseGridParams::toml_record().read_array(a);
}
core::ReadResult<TwoPhaseOutputParams> visit_two_phase_output_params_map(const toml::table& t) {
    return TwoPhaseOutputParams::toml_record().read_table(t);
}
core::ReadResult<TwoPhaseOutputParams> visit_two_phase_output_params_seq(const toml::array& a) {
    return TwoPhaseOutputParams::toml_record().read_array(a);
}
core::ReadResult<TwoPhaseGridParams> deserialize_two_phase_grid_params(const toml::node& n) {
    return TwoPhaseGridParams::toml_record().read(n);
}
core::ReadResult<TimeParams> deserialize_two_phase_time_params(const toml::node& n) {
    return TimeParams::toml_record().read(n);
}
core::ReadResult<TwoPhaseOutputParams> deserialize_two_phase_output_params(const toml::node& n) {
    return TwoPhaseOutputParams::toml_record().read(n);
}

// ---------------------------------------------------------------------------------------------------------
// Validation

std::expected<void, std::string> TwoPhaseParams::validate() const {
    if (auto ok = validate_values(); !ok) return ok;
    if (auto refused = core::check_time_step(time.dt, step_limits(*this), "two_phase")) {
        return std::unexpected(refused->payload());
    }
    return {};
}

std::expected<void, std::string> TwoPhaseParams::validate_values() const {
    using core::Domain;
    using core::format_readable;
    using core::format_readable_down;
    auto refuse = [](std::string text) { return std::unexpected(std::move(text)); };
    if (grid.nx == 0 || grid.ny == 0 || grid.nz == 0) return refuse("Grid dimensions must be positive");
    if (!(time.dt > 0.0) && !std::isnan(time.dt)) return refuse("Time step must be positive, got " + format_readable(time.dt));
    // Ordered comparisons first (NaN passes them): the finiteness rules below name it.
    if (auto bad = core::sign_rules({{"kappa", kappa, core::Sign::Positive},
                                     {"mobility", mobility, core::Sign::Positive},
                                     {"epsilon", epsilon, core::Sign::Positive}})) {
        return refuse(std::move(*bad));
    }
    // The stencil and the ghost-layer refresh need a layer n-2 along every axis.
    if (grid.nx < 2 || grid.ny < 2 || grid.nz < 2) return refuse("Grid dimensions nx, ny and nz must be at least 2");
    // Every value the model computes with, in the order of the keys. The well height m, the coupling
    // gamma of the double well, the molar volume, epsilon and chi are positive (the phases keep their
    // wells, and the susceptibility that mu divides by is); c0 and c1 are mole fractions.
    const double chi_value = chi.value_or(1.0);
    if (auto bad = core::domain_rules({{"dx", grid.dx, Domain::Positive},
                                       {"dy", grid.dy, Domain::Positive},
                                       {"dz", grid.dz, Domain::Positive},
                                       {"dt", time.dt, Domain::Positive},
                                       {"kappa", kappa, Domain::Positive},
                                       {"m", m, Domain::Positive},
                                       {"mobility", mobility, Domain::Positive},
                                       {"gamma", gamma, Domain::Positive},
                                       {"Va", Va, Domain::Positive},
                                       {"epsilon", epsilon, Domain::Positive},
                                       {"D0", D0, Domain::NonNegative},
                                       {"D1", D1, Domain::NonNegative},
                                       {"c0", c0, Domain::Fraction},
                                       {"c1", c1, Domain::Fraction},
                                       {"chi", chi_value, Domain::Positive}})) {
        return refuse(std::move(*bad));
    }
    // mu runs between 0 and phase 1's starting potential Va*epsilon*(c1 - c0), and the grand potentials
    // take its square: beyond sqrt(DBL_MAX) that overflows, and the first step computes NaN from it.
    const double most = std::sqrt(std::numeric_limits<double>::max());
    const double gap = std::fabs(c1 - c0);
    if ((Va * epsilon) * gap > most) {
        return refuse("Va*epsilon*|c1 - c0| = " + format_readable((Va * epsilon) * gap) +
                      ", the largest chemical potential of the start, is beyond what the model's grand potentials "
                      "can square (1.3e154); use Va <= " + format_readable_down(most / (epsilon * gap) * 0.999) +
                      " or epsilon <= " + format_readable_down(most / (Va * gap) * 0.999));
    }
    // The double well's curvature in the other phase's order parameter at each phase's bulk state is
    // m (2 gamma - 1): at gamma <= 0.5 both order parameters grow together until the clamp at 1 holds
    // them, and the clamp takes solute out of the model.
    if (auto bad = core::interaction_rule({"gamma", gamma, core::Holder::Phase, "double well", "m*(2*gamma - 1)"})) {
        return refuse(std::move(*bad));
    }
    return {};
}

// The explicit step's limits. The initial state is a slab along x and the step treats every y row
// and z plane alike, so the state stays the same along y and z and only x carries the alternating
// mode that limits the step. The ghost layers are periodic images of the interior, nx - 2 layers:
// with 3 points or fewer there is no such mode. eta0 and eta1 are clamped to [0, 1] after every
// update, so an Allen-Cahn step beyond its limit never shows as a diverging value: its limit is
// refused here. The chemical potential diffuses with D0 J / chi inside phase 0 and D1 J / chi inside
// phase 1, constant within each phase; the initial state fills half the grid with each, so both
// limits are sharp.
// The share of the Allen-Cahn step's limit (gradient and linearised bulk terms together) within which
// the start's interfaces relax accurately enough for mu: 0.4, four fifths of the limit where they relax
// without turning over every step.
constexpr double kStartRelaxation = 0.4;

std::vector<core::StepLimit> step_limits(const TwoPhaseParams& p) {
    using core::format_readable;
    const double hx = p.grid.nx >= 4 ? p.grid.dx : std::numeric_limits<double>::infinity();
    const double gradient = p.mobility * p.kappa;
    const double J = 1.0 / ((p.Va * p.Va) * p.epsilon);
    const double chi = p.effective_chi();
    std::vector<core::StepLimit> limits;
    limits.push_back({core::diffusion_limit(gradient, {hx}),
                      "Allen-Cahn gradient term, mobility*kappa = " + format_readable(gradient), true});
    for (const auto& [phase, D] : {std::pair{"0", p.D0}, std::pair{"1", p.D1}}) {
        const double d = D * J / chi;
        limits.push_back({core::diffusion_limit(d, {hx}), std::string("diffusion of mu in phase ") + phase +
                                                                     ", D" + phase + "*J/chi = " + format_readable(d),
                          true});
    }
    // At the bulk states (1, 0) and (0, 1) the double well has curvature 2 m in a phase's own order
    // parameter and m (2 gamma - 1) in the other's, to which the grand potentials add 2 |omega0 - omega1|
    // (h has curvature 2 there). Nowhere on the states the run passes, eta0 + eta1 <= 1 across the
    // interfaces and sagging below that in shallow wells, is the double well's curvature larger: its
    // m (2 + 2 gamma) at eta0 = eta1 = 1 lies off every interface, and a limit taken there would warn
    // runs that end with the answer of a fifth of the step. omega0 - omega1 = (c1 - c0) mu / Va, and mu stays between the phases'
    // starting values 0 and Va epsilon (c1 - c0), so the gap reaches epsilon (c1 - c0)^2: phase 1's
    // cells hold it from the start, which makes this limit sharp.
    const double gap = p.epsilon * (p.c1 - p.c0) * (p.c1 - p.c0);
    const double curvature = std::fmax(2.0 * p.m, p.m * (2.0 * p.gamma - 1.0) + 2.0 * gap);
    const std::string terms = "mobility*kappa = " + format_readable(gradient) +
                              ", bulk curvature = " + format_readable(curvature);
    const double damped = core::damped_diffusion_limit(gradient, p.mobility * curvature, {hx});
    limits.push_back({damped, "Allen-Cahn gradient and linearised bulk terms, " + terms, true});
    // The start's sharp interfaces carry the alternating mode at full height. Past half that limit the
    // mode turns over every step and dies out ever more slowly (its total squared change grows as
    // (1 - a) / (1 + a) with its amplification a), and the step of mu, which takes the phase fraction's
    // change to first order, loses the second-order rest on each: the solute the run keeps then moves
    // with dt (mobility*kappa 100 times the example's: 7e-4 at 0.99 of the limit, 1e-5 at a fifth of
    // it). The mode decays without turning over up to half the limit.
    limits.push_back({0.5 * damped, "Allen-Cahn gradient and linearised bulk terms where the start's interfaces "
                                    "relax without turning over every step, " + terms,
                      true});
    // Below that the mode no longer turns over, but the start's interfaces still relax within a few steps,
    // and each step hands mu the phase fraction's change to first order: mu keeps what those steps get
    // wrong until it diffuses away. Measured as the mean difference from a run at a fifth of the step,
    // over each array's range: at 0.99 of the limit above the example's mu is 2.3 % off at step 2 (0.9 %
    // from step 3 on), and with mobility 100 or 1000 times the example's, or D0 a tenth of it, every
    // snapshot from step 3 on is within 1.6 %; past that limit, at 0.6 of the Allen-Cahn step's, those
    // runs are 2.4-2.5 % off. Within this accuracy limit every snapshot from step 3 on holds the answer
    // within 1.6 % over each coefficient 0.001 to 1000 times the example's and compositions a thousandth
    // of it, and at 0.99 of it the snapshots of steps 1 and 2 too (at most 1.96 %, with kappa 100 times
    // the example's).
    // A grid of three points or fewer along x holds no interface between interior cells.
    limits.push_back({p.grid.nx >= 4 ? kStartRelaxation * damped : std::numeric_limits<double>::infinity(),
                      "accuracy of mu as the start's sharp interfaces relax, " + terms, true, std::nullopt,
                      core::LimitKind::Accuracy});
    // Across the interfaces, where the phases meet at about eta0 + eta1 = 1, the fastest modes of the
    // order parameters and of mu exchange their changes through the phase fraction (|grad h|^2 up to 2
    // there): beyond this limit a run ends with another answer before any value leaves its range.
    if (auto coupled = phase_coupling_limit(p, gp_two_phase::interface_feedback_weight(1.0, 1.0))) {
        limits.push_back(*coupled);
    }
    return limits;
}

std::optional<core::StepLimit> phase_coupling_limit(const TwoPhaseParams& p, double steepness) {
    const double hx = p.grid.nx >= 4 ? p.grid.dx : std::numeric_limits<double>::infinity();
    const double J = 1.0 / ((p.Va * p.Va) * p.epsilon), chi = p.effective_chi();
    const double feedback = steepness * (p.c0 - p.c1) * (p.c0 - p.c1) / (p.Va * chi);
    return gp_two_phase::coupling_limit(2.0 / core::diffusion_limit(p.mobility * p.kappa, {hx}),
                                        2.0 / core::diffusion_limit(std::fmax(p.D0, p.D1) * J / chi, {hx}),
                                        p.mobility * feedback);
}

// ---------------------------------------------------------------------------------------------------------
// The two roads

namespace {

using core::config::count_at;
using core::config::size_at;
using core::config::count_or;
using gp_support::fail;
using core::config::number_at;
using core::config::number_or;

// The flat keys of the entry's table, with this road's own defaults (dy and dz follow dx), checked by
// `check`.
std::expected<TwoPhaseParams, std::string> read_inline(const ConfigValue& config,
                                                       const core::RecordCheck<TwoPhaseParams>& check) {
    auto head = gp_support::read_inline_grid_head(config);
    if (!head) return fail(std::move(head.error()));
    const auto nz = size_at(*head->grid, "nz");
    if (!nz) return fail("Missing 'grid.nz'");
    const auto dx = number_at(*head->grid, "dx");
    if (!dx) return fail("Missing 'grid.dx'");
    auto time = gp_support::read_inline_time(*head->time);
    if (!time) return fail(std::move(time.error()));

    TwoPhaseParams p;
    p.grid = TwoPhaseGridParams{head->nx, head->ny, *nz, *dx, *dx, *dx};
    p.time = *time;
    p.kappa = number_or(config, "kappa", 0.4242);
    p.m = number_or(config, "m", 0.4242);
    p.mobility = number_or(config, "mobility", 2.0);
    p.gamma = number_or(config, "gamma", 1.5);
    p.Va = number_or(config, "Va", 1.0);
    p.epsilon = number_or(config, "epsilon", 1.0);
    p.D0 = number_or(config, "D0", 1.0);
    p.D1 = number_or(config, "D1", 1.0);
    p.c0 = number_or(config, "c0", 0.3);
    p.c1 = number_or(config, "c1", 0.7);
    p.chi = number_at(config, "chi");
    p.output = default_two_phase_output();
    p.output.directory = core::config::text_or(config, "output_directory", p.output.directory);
    p.output.interval = count_or(config, "output_interval", 10000);
    if (auto bad = check(p)) return fail(std::move(*bad));
    return p;
}

}  // namespace

std::expected<TwoPhaseParams, std::string> read_two_phase_config(const ConfigValue& config) {
    return read_checked_two_phase_config(config, &core::validation_error<TwoPhaseParams>);
}

std::expected<TwoPhaseParams, std::string> read_checked_two_phase_config(
    const ConfigValue& config, const core::RecordCheck<TwoPhaseParams>& check) {
    return core::read_config_road<TwoPhaseParams>(
        config, [&](const ConfigValue& c) { return read_inline(c, check); }, check);
}

}  // namespace tessalume::two_phase
