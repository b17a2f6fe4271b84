#include "solvers/grand_potential/three_phase/three_phase.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <limits>
#include <mutex>
#include <span>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include "core/config_road.hpp"
#include "core/holding_value.hpp"
#include "core/initial_state_checks.hpp"
#include "core/log.hpp"
#include "core/number_text.hpp"
#include "core/run_schedule.hpp"
#include "core/step_limits.hpp"
#include "solvers/grand_potential/common/gp_run_support.hpp"
#include "solvers/grand_potential/three_phase/interface_limit.hpp"

namespace tessalume::three_phase {

namespace {

constexpr const char* kTarget = "three_phase";

constexpr const char* kInterfaceTerm = "order parameters and mu where the phases meet";
// How far the power method goes. Its stated rate is the upper end of an interval that holds the rate
// it converges to, so a limit never comes out above the one more iterations would give (at 1 % the
// interval of close rates may still lie below the largest; from 0.3 % on it holds it): load narrows
// that interval to 0.1 %, a run's checks, which start from the last check's mode, to 0.2 %.
constexpr core::PowerSettings kLoadPower{.tolerance = 1e-3, .most_iterations = 2000};
// How often a refusal's advice is judged again at load (each round a relaxation of its own).
constexpr int kAdviceRounds = 4;
constexpr core::PowerSettings kRunPower{.tolerance = 2e-3, .most_iterations = 1000};
// The relaxation at load: its samples of the limit over kRelaxSteps steps, and the cell steps it goes on
// for, at the most, while the limit still falls (about a second of stepping). Phases of a large k, whose mu
// moves far for a little solute, hold a step a thousandth of the example's, and their limit keeps
// falling as the interfaces settle: with every k 1000 times the example's, it falls from 0.000267 at the
// start to 0.000183 by t = 0.56 (a run at 0.0001905 fails its check there), which 400 steps of the
// relaxation (t = 0.053) do not reach and 8000 (t = 1.07) do.
constexpr int kRelaxSamples = 8;
// The share of the relaxation's least limit stated when the relaxation ends before the interfaces have
// settled (relaxed_interface_limit). The limit keeps falling a little after its per-sample fall has
// levelled: with every k 1000 times the example's, from 0.000176 at t = 0.85 to 0.0001675 by t = 3
// (5 %); a run's check allows 4 % beyond the limit and a run at 0.99 of the stated one must hold.
constexpr double kUnsettledShare = 0.9;
constexpr double kRelaxSteps = 400.0;
constexpr double kRelaxCellSteps = 8000.0 * 128.0 * 64.0;

using core::not_initialized;

// Whether `name` is one of the files this solver writes with `prefix`: "{prefix}_{step:06}.vti",
// "{prefix}_statistics.csv" or "{prefix}_summary.json".
bool is_own_file(const std::string& name, const std::string& prefix) {
    const std::string head = prefix + "_";
    if (name.size() <= head.size() || name.compare(0, head.size(), head) != 0) return false;
    const std::string rest = name.substr(head.size());
    if (rest == "statistics.csv" || rest == "summary.json") return true;
    constexpr std::string_view ext = ".vti";
    if (rest.size() < 6 + ext.size() || rest.compare(rest.size() - ext.size(), ext.size(), ext) != 0) return false;
    const std::string digits = rest.substr(0, rest.size() - ext.size());
    for (char c : digits) {
        if (c < '0' || c > '9') return false;
    }
    // Six digits, or more without a leading zero (steps of a million and beyond).
    return digits.size() == 6 || digits[0] != '0';
}

void write_stderr(const std::string& text) { core::write_stderr(text); }

}  // namespace

std::string ThreePhaseSolver::description() const {
    return "Three-phase Grand Potential solver (2D, no-flux BC, grain boundary allotriomorph)";
}

// ---------------------------------------------------------------------------------------------------------
// Configuration and initial state

namespace {

// Whether each phase (alpha, beta, gamma) holds some cell of the initial state whole.
std::array<bool, 3> phases_present(const ThreePhaseFields& f) {
    auto whole_somewhere = [](const std::vector<double>& h) {
        return std::ranges::any_of(h, [](double v) { return v >= 1.0 - 1e-9; });
    };
    return {whole_somewhere(f.h_alpha.data), whole_somewhere(f.h_beta.data), whole_somewhere(f.h_gamma.data)};
}

// The pairs of phases that meet in `f`: two cells side by side of the pair's phases (phase_of), in the
// order of the couplings.
PhasePairs pairs_meeting(const ThreePhaseFields& f) {
    const std::size_t nx = f.eta_alpha.nx, ny = f.eta_alpha.ny;
    auto phase = [&](std::size_t q) { return phase_of(f.eta_alpha.data[q], f.eta_beta.data[q], f.eta_gamma.data[q]); };
    PhasePairs meet{};
    auto side_by_side = [&](int a, int b) {
        if (a != b) meet[static_cast<std::size_t>(a + b - 3)] = true;
    };
    for (std::size_t j = 0; j < ny; ++j) {
        for (std::size_t i = 0; i < nx; ++i) {
            const std::size_t q = j * nx + i;
            if (i + 1 < nx) side_by_side(phase(q), phase(q + 1));
            if (j + 1 < ny) side_by_side(phase(q), phase(q + nx));
        }
    }
    return meet;
}

// The explicit step's stability limits: the Allen–Cahn gradient term, the diffusion of mu and the
// order parameters and mu where the phases meet (interface_limit.hpp) in the initial state. The
// diffusion coefficient of mu, M/chi, is the phases' D weighted by h/k: it lies between the smallest and
// the largest D, and inside a phase it is that phase's D. Beyond the smallest D's limit every phase is
// unstable, and beyond the limit of a phase that the initial state holds whole that phase is: both are
// refused. A phase absent at the start appears only where the others make room for it, so beyond its
// limit the step is warned.
//
// The wells' curvature inside a phase, m (2 gamma - 1) for another phase's order parameter, bounds no
// run: the clamp to [0, 1] holds those order parameters at 0, so a run first leaves the small-step
// answer inside an interface, at the limit of the step linearised there. That limit moves with the
// interfaces, so the run checks it again as it goes (ThreePhaseSolver::check_interfaces).
std::vector<core::StepLimit> step_limits(const ThreePhaseParams& p, std::array<bool, 3> present, double interfaces) {
    const double hx = core::axis_spacing(p.grid.nx, p.grid.Lx / static_cast<double>(p.grid.nx));
    const double hy = core::axis_spacing(p.grid.ny, p.grid.Ly / static_cast<double>(p.grid.ny));
    const double gamma = std::max({p.gamma_alpha_beta, p.gamma_alpha_gamma, p.gamma_beta_gamma});
    const auto ac = core::allen_cahn_limits(p.mobility, p.kappa, p.m, gamma, "L*kappa", {hx, hy});
    std::vector<core::StepLimit> limits{ac[0], {interfaces, kInterfaceTerm, true}};
    const std::array<std::pair<const char*, double>, 3> phases{
        {{"phase_alpha", p.phase_alpha.D}, {"phase_beta", p.phase_beta.D}, {"phase_gamma", p.phase_gamma.D}}};
    const double low = std::min({p.phase_alpha.D, p.phase_beta.D, p.phase_gamma.D});
    limits.push_back({core::diffusion_limit(low, {hx, hy}), "diffusion of mu, M/chi = " + core::format_readable(low), true});
    for (std::size_t q = 0; q < phases.size(); ++q) {
        const auto& [name, D] = phases[q];
        if (D == low) continue;
        limits.push_back({core::diffusion_limit(D, {hx, hy}),
                          "diffusion of mu in " + std::string(name) + ", M/chi = " + core::format_readable(D),
                          present[q]});
    }
    return limits;
}

// The power method measures mu's exchange where the phases meet over the cells beside an active order
// parameter, holding mu at 0 beyond them (interface_limit.hpp). That patch widens as the interfaces move
// and mu's front spreads through the phases, and the rate of mu's diffusion over it rises toward that of
// the bulk phase it lies in, 4 D (1/hx^2 + 1/hy^2) (M/chi is D inside a phase), so the limit where the
// phases meet tends to 1 / that rate of the fastest phase present and is stated no higher. With alpha's
// D 100 times the example's the interfaces' limit is 0.001409 at load and 0.00133 from t = 0.45 on, as
// alpha's cells beside a particle join the patch; 1 / alpha's bulk rate is 0.00125.
double bulk_exchange_limit(const ThreePhaseParams& p, std::array<bool, 3> present) {
    const double hx = core::axis_spacing(p.grid.nx, p.grid.Lx / static_cast<double>(p.grid.nx));
    const double hy = core::axis_spacing(p.grid.ny, p.grid.Ly / static_cast<double>(p.grid.ny));
    const std::array<double, 3> D{p.phase_alpha.D, p.phase_beta.D, p.phase_gamma.D};
    double fastest = 0.0;
    for (std::size_t q = 0; q < D.size(); ++q) fastest = present[q] ? std::fmax(fastest, D[q]) : fastest;
    // diffusion_limit is the bound 2 / rate at which every mode of the diffusion decays.
    return fastest > 0.0 ? 0.5 * core::diffusion_limit(fastest, {hx, hy}) : std::numeric_limits<double>::infinity();
}

std::optional<core::CoreError> check_step_limits(const ThreePhaseParams& p, std::array<bool, 3> present,
                                                 double interfaces) {
    return gp_support::check_time_step(p.time.dt, step_limits(p, present, interfaces), kTarget);
}

// The dt a refusal of these limits advises, as its text writes it (4 digits, rounded down).
double written_advice(const ThreePhaseParams& p, std::array<bool, 3> present, double interfaces) {
    double smallest = std::numeric_limits<double>::infinity();
    for (const core::StepLimit& l : step_limits(p, present, interfaces)) {
        if (std::isfinite(l.limit)) smallest = std::fmin(smallest, l.limit);
    }
    return std::stod(core::format_readable_down(core::advised_time_step(smallest)));
}

}  // namespace

// The width of the model's own interfaces, sqrt(2 kappa / m): the length over which the gradient term
// and the wells balance in an interface between two phases.
double model_interface_width(const ThreePhaseParams& p) { return std::sqrt(2.0 * p.kappa / p.m); }

namespace {

// The order parameters and mu of the box of `from` at (fi, fj) into the box of `to` at (ti, tj), both of
// `width` by `height` cells.
void copy_box(const ThreePhaseFields& from, std::size_t fi, std::size_t fj, ThreePhaseFields& to, std::size_t ti,
              std::size_t tj, std::size_t width, std::size_t height) {
    for (auto field : {&ThreePhaseFields::eta_alpha, &ThreePhaseFields::eta_beta, &ThreePhaseFields::eta_gamma,
                        &ThreePhaseFields::mu}) {
        const core::Field3D& a = from.*field;
        core::Field3D& b = to.*field;
        for (std::size_t j = 0; j < height; ++j) {
            const auto row = a.data.begin() + static_cast<std::ptrdiff_t>(fi + a.nx * (fj + j));
            std::copy(row, row + static_cast<std::ptrdiff_t>(width),
                      b.data.begin() + static_cast<std::ptrdiff_t>(ti + b.nx * (tj + j)));
        }
    }
}

// How many cells around the interfaces the relaxation at load steps (relaxed_interface_limit), for a
// relaxation of `time` in `steps` steps. A box's edges hold their cells as a border does, so what lies
// beyond them is missed from the edge inward, one cell a step, while the interfaces reach outward as
// fast: 2 steps + 2 cells keep every cell an interface reaches, and its neighbours, exactly as over the
// whole grid. What crosses that many cells in fact is carried by diffusion, of mu (D, M/chi lying
// between the phases' D) and of the order parameters (L kappa), and falls off as exp(-x^2 / (4 D time)):
// at kSpreadLengths times sqrt(D time) it is some 1e-21 of what left the edge, below the rounding of the
// values where the phases meet, to which the drawn interfaces' breadth is added.
constexpr double kSpreadLengths = 14.0;
std::size_t relax_margin(const ThreePhaseParams& p, double time, double steps) {
    const double h = std::fmin(p.grid.Lx / static_cast<double>(p.grid.nx), p.grid.Ly / static_cast<double>(p.grid.ny));
    const double D = std::max({p.phase_alpha.D, p.phase_beta.D, p.phase_gamma.D, p.mobility * p.kappa});
    const double spread = kSpreadLengths * std::sqrt(D * time) +
                          2.0 * std::fmax(p.initial.interface_width, model_interface_width(p));
    const double cells = std::fmin(2.0 * steps + 2.0, std::ceil(spread / h) + 1.0);
    // A grid of at most 2^64 cells a side: a margin beyond that is the whole grid.
    return std::isfinite(cells) && cells < 1e18 ? static_cast<std::size_t>(cells) : static_cast<std::size_t>(1e18);
}

}  // namespace

ThreePhaseSolver::RelaxingParts ThreePhaseSolver::relaxing_parts(const ThreePhaseParams& p, const ThreePhaseFields& f,
                                                                 double dt, std::size_t margin) {
    RelaxingParts parts;
    for (const CellBox& box : restless_boxes(f, margin)) {
        const std::size_t w = box.width(), h = box.height();
        const core::Field3D z = core::Field3D::zeros(w, h, 1, f.eta_alpha.dx, f.eta_alpha.dy, 1.0);
        auto part = std::make_unique<ThreePhaseSolver>();
        part->config_ = p;
        part->config_->time.dt = dt;
        part->fields_ = ThreePhaseFields{z, z, z, z, z, z, z, z, z, z, z};
        part->work_ = ThreePhaseWork{z, z, z, z, z, z, z, z, z};
        part->next_ = NextState{std::vector<double>(w * h), std::vector<double>(w * h), std::vector<double>(w * h),
                                std::vector<double>(w * h)};
        copy_box(f, box.i0, box.j0, *part->fields_, 0, 0, w, h);
        parts.emplace_back(box, std::move(part));
    }
    return parts;
}

// The smallest limit of the interfaces (interface_limit.hpp) as they relax from the profiles the
// initial state draws, which are not the model's: the model is stepped from `f` at half of every limit
// known so far for the time an interface's order parameters and its solute take to settle across its
// whole breadth, w^2 / min(L kappa, the least D) with w twice the larger of the drawn and the model's
// own width (model_interface_width), at most the run's own time and at most kRelaxSteps such steps, and
// the limit is taken at kRelaxSamples times in between; while it still falls there, the relaxation goes on
// as far, sample by sample, within kRelaxCellSteps of the cells that move. A start drawn sharper than the
// grid has little interface to measure; it is judged by the interfaces it widens into: the example's phases drawn
// with interface_width = 0.05 state 0.077 up to t = 7, and 0.070, the limit of the example as drawn,
// from t = 11 on (a run at 0.153 leaves the small-step answer). The allotriomorph of the example's
// phases starts at 0.0477, falls to 0.0445 by t = 2.2 and leaves the small-step answer at a step of
// 0.0944; the example's diffusion couple starts at its lowest. Only boxes around the interfaces of `f`
// are stepped (relaxing_parts, relax_margin), so that a few particles on a large grid relax as fast as
// on a small one; `relaxed` holds the whole grid as the limit is taken, and `f` is left as it was.
double ThreePhaseSolver::relaxed_interface_limit(const ThreePhaseParams& p, const ThreePhaseFields& f, double start,
                                                 ThreePhaseFields& relaxed, InterfaceStability& stability) {
    const double hx = core::axis_spacing(p.grid.nx, p.grid.Lx / static_cast<double>(p.grid.nx));
    const double hy = core::axis_spacing(p.grid.ny, p.grid.Ly / static_cast<double>(p.grid.ny));
    const double D_max = std::max({p.phase_alpha.D, p.phase_beta.D, p.phase_gamma.D});
    const double safe = 0.5 * std::fmin(start, std::min(core::diffusion_limit(D_max, {hx, hy}),
                                                        core::diffusion_limit(p.mobility * p.kappa, {hx, hy})));
    const double width = 2.0 * std::fmax(p.initial.interface_width, model_interface_width(p));
    const double D_min = std::min({p.phase_alpha.D, p.phase_beta.D, p.phase_gamma.D});
    const double reach = std::min(width * width / std::fmin(p.mobility * p.kappa, D_min),
                                  p.time.dt * static_cast<double>(p.time.num_steps));
    const double span = std::fmin(reach, safe * kRelaxSteps);
    if (!(span > 0.0) || !(safe > 0.0) || !std::isfinite(span)) return start;
    constexpr int kSamples = kRelaxSamples;
    const auto steps_per_sample = static_cast<std::uint64_t>(std::ceil(span / kSamples / safe));
    const double dt = span / kSamples / static_cast<double>(steps_per_sample);
    // The samples over the span, then on past it while the limit still falls (by more than the power
    // method's tolerance), within the reach and kRelaxCellSteps of the cells stepped. The boxes hold
    // what moves over the most samples the reach allows.
    const double longest = std::fmax(kSamples, std::floor(reach / (span / kSamples)) + 1.0);
    RelaxingParts parts = relaxing_parts(p, f, dt, relax_margin(p, longest * (span / kSamples),
                                                                  longest * static_cast<double>(steps_per_sample)));
    double cells = 0.0;
    for (const auto& [box, part] : parts) cells += static_cast<double>(box.width()) * static_cast<double>(box.height());
    const double most_samples =
        std::fmax(kSamples, kRelaxCellSteps / std::fmax(cells, 1.0) / static_cast<double>(steps_per_sample));
    for (auto field : {&ThreePhaseFields::eta_alpha, &ThreePhaseFields::eta_beta, &ThreePhaseFields::eta_gamma,
                        &ThreePhaseFields::mu}) {
        (relaxed.*field).data = (f.*field).data;
    }
    double lowest = start, previous = start;
    bool falling = true;
    std::vector<double> samples{start};
    int sample = 0;
    for (; sample < kSamples || (falling && (sample + 1) * (span / kSamples) <= reach && sample + 1 <= most_samples);
         ++sample) {
        for (const auto& [box, part] : parts) {
            for (std::uint64_t k = 0; k < steps_per_sample; ++k) {
                if (!part->step()) return lowest;
            }
            copy_box(*part->fields_, 0, 0, relaxed, box.i0, box.j0, box.width(), box.height());
        }
        const double now = stability.limit(p, relaxed, kLoadPower);
        falling = now < previous * (1.0 - kLoadPower.tolerance);
        previous = now;
        lowest = std::fmin(lowest, now);
        samples.push_back(now);
    }
    // The order parameters where the phases meet settle at the rate of the shape mode of an interface's
    // profile, three quarters of the wells' curvature 2 m and no slower than L m: a fall of the limit
    // that they drive is down to the power method's tolerance after ln(1 / tolerance) / (L m). A
    // relaxation shorter than that, and than the reach, that ends at its lowest sample while its last
    // kRelaxSamples samples still fall by more than the tolerance has levelled only sample by sample: the
    // limit may fall on a little, and is stated with kUnsettledShare. (A limit that has turned up again
    // has passed its least.)
    const double elapsed = static_cast<double>(sample) * (span / kSamples);
    const double settle = std::log(1.0 / kLoadPower.tolerance) / (p.mobility * p.m);
    const double window_fall = samples[samples.size() - 1 - std::min<std::size_t>(kRelaxSamples, samples.size() - 1)] -
                               samples.back();
    const bool unsettled = elapsed < std::fmin(settle, reach) && samples.back() <= lowest &&
                           window_fall > kLoadPower.tolerance * samples.back();
    return unsettled ? kUnsettledShare * lowest : lowest;
}

namespace {

// mu moves, as the phases exchange, by Va·k·(difference of c_min) at most, and the part of the phases'
// concentration difference that grows with mu itself scales that by at most k_max/k_min.
double mu_bound(const ThreePhaseParams& p, const std::vector<double>& mu) {
    const double k_max = std::max({p.phase_alpha.k, p.phase_beta.k, p.phase_gamma.k});
    const double k_min = std::min({p.phase_alpha.k, p.phase_beta.k, p.phase_gamma.k});
    const double c_span = std::max({p.phase_alpha.c_min, p.phase_beta.c_min, p.phase_gamma.c_min}) -
                          std::min({p.phase_alpha.c_min, p.phase_beta.c_min, p.phase_gamma.c_min});
    const double growth = k_max / k_min;
    return gp_support::runaway_bound(growth * gp_support::largest_magnitude(mu), growth * p.Va * k_max * c_span);
}

// The mean concentration of `c`, which the zero-flux borders keep; the tolerance scales with the span of
// the phases' concentrations.
core::ConservedMean conserved_concentration(const ThreePhaseParams& p, const std::vector<double>& c) {
    return core::conserved_mean(c, std::max({p.phase_alpha.c_min, p.phase_beta.c_min, p.phase_gamma.c_min}) -
                                       std::min({p.phase_alpha.c_min, p.phase_beta.c_min, p.phase_gamma.c_min}));
}

// The step holds the concentration within [0, 1], which no longer conserves it: a start beyond that
// range fails whatever the time step, so it is refused.
const core::StartRange kStartRange{"concentration", 0.0, 1.0, core::Beyond::Refuse};

// The start `f` (of another record over the same phases) at the potentials, c_min and Va of `q`.
ThreePhaseFields start_at(const ThreePhaseParams& q, const ThreePhaseFields& f) {
    ThreePhaseFields g = f;
    set_start_potentials(q, g);
    return g;
}

bool start_within(const ThreePhaseFields& f) {
    return !core::start_text(core::start_extremes(f.concentration.data), kStartRange, {});
}

// The phases whose concentration the start holds (the allotriomorph's gamma grain takes beta's
// constants) and the potentials it sets them at, with their keys.
struct StartPhases {
    std::vector<std::pair<const char*, PhaseParams ThreePhaseParams::*>> phases;
    std::vector<std::pair<const char*, double Initial3PParams::*>> potentials;
};
StartPhases start_phases(const ThreePhaseParams& p) {
    if (p.initial.condition == Condition3P::DiffusionCouple) {
        return {{{"phase_alpha", &ThreePhaseParams::phase_alpha},
                 {"phase_beta", &ThreePhaseParams::phase_beta},
                 {"phase_gamma", &ThreePhaseParams::phase_gamma}},
                {{"initial.mu_left", &Initial3PParams::mu_left}, {"initial.mu_right", &Initial3PParams::mu_right}}};
    }
    return {{{"phase_alpha", &ThreePhaseParams::phase_alpha}, {"phase_beta", &ThreePhaseParams::phase_beta}},
            {{"initial.mu_initial", &Initial3PParams::mu_initial}}};
}

bool within(double c) { return c >= 0.0 && c <= 1.0; }

// Whether phase `q`'s concentration c_min + mu / (Va k) leaves [0, 1] at one of the start's potentials.
bool leaves(const ThreePhaseParams& p, const StartPhases& s, const PhaseParams& q) {
    return std::ranges::any_of(s.potentials, [&](const auto& mu) {
        return !within(phase_concentration(p.initial.*mu.second, q, p.Va));
    });
}

// A key whose value a refusal may advise: its value, how a record takes another, and the range of
// values with which every phase it moves stays within [0, 1] at the start's potentials (the search
// starts from its middle).
struct StartLever {
    std::string key;
    double value;
    std::function<void(ThreePhaseParams&, double)> set;
    double low, high;
};

// In the order tried: the c_min of each phase that leaves [0, 1] (alone it mends a start where no
// other phase leaves), then each potential at which a phase leaves (it moves every phase at once),
// then the molar volume, then the k of each phase that leaves.
std::vector<StartLever> start_levers(const ThreePhaseParams& p) {
    const StartPhases s = start_phases(p);
    std::vector<StartLever> levers;
    double lowest = std::numeric_limits<double>::infinity(), highest = -lowest;
    for (const auto& mu : s.potentials) {
        lowest = std::fmin(lowest, p.initial.*mu.second);
        highest = std::fmax(highest, p.initial.*mu.second);
    }
    double mu_low = -std::numeric_limits<double>::infinity(), mu_high = std::numeric_limits<double>::infinity();
    for (const auto& [name, member] : s.phases) {
        const PhaseParams& q = p.*member;
        const double vk = p.Va * q.k;
        mu_low = std::fmax(mu_low, -vk * q.c_min);
        mu_high = std::fmin(mu_high, vk * (1.0 - q.c_min));
        if (!leaves(p, s, q)) continue;
        levers.push_back({std::string(name) + ".c_min", q.c_min,
                          [member](ThreePhaseParams& r, double v) { (r.*member).c_min = v; }, -lowest / vk,
                          1.0 - highest / vk});
    }
    for (const auto& [name, member] : s.potentials) {
        const double mu = p.initial.*member;
        const auto out = [&](const auto& q) { return !within(phase_concentration(mu, p.*q.second, p.Va)); };
        if (std::ranges::none_of(s.phases, out)) continue;
        levers.push_back(
            {name, mu, [member](ThreePhaseParams& r, double v) { r.initial.*member = v; }, mu_low, mu_high});
    }
    // Va scales every phase's share of the potentials down at once, a phase's k its own: a phase holds
    // from Va k = mu / (1 - c_min) above 0 and -mu / c_min below, and the search starts from twice the
    // least value that holds.
    auto least_vk = [&](const PhaseParams& q) {
        return std::fmax(highest / (1.0 - q.c_min), -lowest / q.c_min);
    };
    double va = 0.0;
    for (const auto& [name, member] : s.phases) va = std::fmax(va, least_vk(p.*member) / (p.*member).k);
    if (!levers.empty() && va > 0.0) {
        levers.push_back({"Va", p.Va, [](ThreePhaseParams& r, double v) { r.Va = v; }, va, 3.0 * va});
    }
    for (const auto& [name, member] : s.phases) {
        const PhaseParams& q = p.*member;
        const double k = least_vk(q) / p.Va;
        if (!leaves(p, s, q) || !(k > 0.0)) continue;
        levers.push_back({std::string(name) + ".k", q.k, [member](ThreePhaseParams& r, double v) { (r.*member).k = v; },
                          k, 3.0 * k});
    }
    return levers;
}

// The keys that set the start: its potentials, the molar volume that scales them and the curvature k
// and minimum c_min of each phase whose concentration leaves [0, 1] at them; phases that share one k
// name it once. `names` holds the texts the keys point into.
std::vector<core::StartKey> start_keys(const ThreePhaseParams& p, std::vector<std::string>& names) {
    const StartPhases s = start_phases(p);
    std::vector<const PhaseParams*> out;
    std::vector<const char*> out_names;
    for (const auto& [name, member] : s.phases) {
        if (leaves(p, s, p.*member)) out.push_back(&(p.*member)), out_names.push_back(name);
    }
    const bool shared =
        out.size() > 1 && std::ranges::all_of(out, [&](const PhaseParams* q) { return q->k == out[0]->k; });
    names.clear();
    std::vector<double> values;
    for (const auto& [name, member] : s.potentials) names.push_back(name), values.push_back(p.initial.*member);
    names.push_back("Va"), values.push_back(p.Va);
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (!shared) names.push_back(std::string(out_names[i]) + ".k"), values.push_back(out[i]->k);
        names.push_back(std::string(out_names[i]) + ".c_min"), values.push_back(out[i]->c_min);
    }
    if (shared) names.push_back("their k"), values.push_back(out[0]->k);
    std::vector<core::StartKey> keys;
    for (std::size_t i = 0; i < names.size(); ++i) keys.push_back({names[i], values[i]});
    return keys;
}

}  // namespace

// The nearest value of a start key with which the record loads: the search asks the start's range (the
// start's potentials and concentration rewritten for each candidate over the same phases), and the value
// found must load as a whole, its time step included.
std::string ThreePhaseSolver::start_advice(const ThreePhaseParams& p, const ThreePhaseFields& f) {
    for (const StartLever& lever : start_levers(p)) {
        if (!(lever.low <= lever.high)) continue;
        auto with = [&](double v) {
            ThreePhaseParams q = p;
            lever.set(q, v);
            return q;
        };
        // One copy of the start serves every candidate: each rewrites all that the keys move.
        ThreePhaseFields g = f;
        auto holds = [&](double v) {
            set_start_potentials(with(v), g);
            return start_within(g);
        };
        const auto v = core::nearest_holding(lever.value, 0.5 * lever.low + 0.5 * lever.high, holds);
        if (v && step_loads(with(*v), start_at(with(*v), f))) {
            return "; nearest that loads: " + lever.key + " = " + core::format_readable(*v);
        }
    }
    return "";
}

namespace {

// The refusal of a start beyond [0, 1], naming the keys that set it (ThreePhaseSolver::start_advice adds
// the value that holds).
std::optional<std::string> judge_start(const ThreePhaseParams& p, const ThreePhaseFields& f) {
    std::vector<std::string> names;
    const std::vector<core::StartKey> keys = start_keys(p, names);
    return core::start_text(core::start_extremes(f.concentration.data), kStartRange, keys);
}

// Where the phases meet, the order parameters and mu change at rates of the scale of the largest of
// mobility*m (the wells), mobility*kappa/h^2 (the gradient term), mobility*k*Va^2*(c_min spread)^2 (the
// exchange of solute through a phase's susceptibility 1/(k Va^2)) and D/h^2 (mu's diffusion).
// Coefficients near the largest doubles overflow the estimate of the interfaces' limit, and the run's
// first steps overflow alike: the refusal names the key of the largest scale (compared by logarithms,
// which do not overflow).
std::string unmeasured_rates(const ThreePhaseParams& p) {
    const double h = std::fmin(p.grid.Lx / static_cast<double>(p.grid.nx), p.grid.Ly / static_cast<double>(p.grid.ny));
    const double spread = std::max({p.phase_alpha.c_min, p.phase_beta.c_min, p.phase_gamma.c_min}) -
                          std::min({p.phase_alpha.c_min, p.phase_beta.c_min, p.phase_gamma.c_min});
    const double log_jump = 2.0 * std::log(std::fmax(spread, 1e-3));
    const double log_L = std::log(p.mobility), log_h2 = 2.0 * std::log(h);
    struct Scale {
        std::string key;
        double value;
        double log_rate;
    };
    std::vector<Scale> scales{{"m", p.m, log_L + std::log(p.m)}, {"kappa", p.kappa, log_L + std::log(p.kappa) - log_h2}};
    for (const auto& [name, phase] : {std::pair{"phase_alpha", &p.phase_alpha}, std::pair{"phase_beta", &p.phase_beta},
                                      std::pair{"phase_gamma", &p.phase_gamma}}) {
        scales.push_back({std::string(name) + ".k", phase->k, log_L + std::log(phase->k) + 2.0 * std::log(p.Va) + log_jump});
        scales.push_back({std::string(name) + ".D", phase->D, std::log(phase->D) - log_h2});
    }
    const auto largest = std::ranges::max_element(scales, {}, [](const Scale& s) { return s.log_rate; });
    return "The stability limit where the phases meet cannot be computed: the rates of the order parameters and "
           "mu there overflow, the largest of them set by " + largest->key + " = " +
           core::format_readable(largest->value) + " (with mobility = " + core::format_readable(p.mobility) +
           ", Va = " + core::format_readable(p.Va) + "); lower " + largest->key;
}

}  // namespace

namespace {

// Particles no wider than their interfaces: the larger of the drawn width (interface_width, of the
// diffusion couple's particles) and the model's own (model_interface_width). Such a particle holds no
// bulk of its phase and dissolves, at an instant that moves with the step, as grains vanishing do: over
// the example's run at its advice against a fifth of it, particle_radius 0.8 (below a cell) lies 3.5 %
// of eta_alpha's range off at t = 1 as its particles dissolve and 1.5 puts 4.9 % at t = 8, while 2.5
// and 4 keep 0.5 % (their drawn width 2); kappa 100 (model width 14.1 against radius 7) lies 54 % off at
// t = 20 as its particles vanish, while kappa 10 (width 4.5) keeps 0.15 %. One warning per key: the
// random placement's particle_radius, the smallest circle of each list, the allotriomorph's disc.
std::vector<std::string> narrow_particle_warnings(const ThreePhaseParams& p) {
    const Initial3PParams& in = p.initial;
    const bool couple = in.condition == Condition3P::DiffusionCouple;
    const double width = std::fmax(couple ? in.interface_width : 0.0, model_interface_width(p));
    std::vector<std::pair<std::string, double>> radii;
    if (couple) {
        for (const auto& [list, count, name] : {std::tuple{&in.beta_circles, in.n_beta, "beta_circles"},
                                                std::tuple{&in.gamma_circles, in.n_gamma, "gamma_circles"}}) {
            if (list->empty()) {
                if (count > 0) radii.emplace_back("initial.particle_radius", in.particle_radius);
                continue;
            }
            const auto least = std::ranges::min_element(*list, {}, &PhaseCircle::radius);
            radii.emplace_back("initial." + std::string(name) + "[" + std::to_string(least - list->begin()) + "].radius",
                               least->radius);
        }
    } else {
        radii.emplace_back("initial.radius", in.radius);
    }
    std::vector<std::string> told;
    for (const auto& [key, radius] : radii) {
        if (radius > width || std::ranges::any_of(told, [&](const std::string& t) { return t.starts_with(key + " "); })) {
            continue;
        }
        // Where m is so small that sqrt(2*kappa/m) is not finite, no radius holds: m is what to change.
        const std::string remedy = std::isfinite(width)
                                       ? "a radius above " + core::format_readable(width) + " holds its phase"
                                       : "a larger m narrows the interfaces";
        told.push_back(key + " = " + core::format_readable(radius) + " is no wider than the interfaces, " +
                       core::format_readable(width) + " (the larger of " + (couple ? "interface_width and " : "") +
                       "sqrt(2*kappa/m)): it dissolves at an instant the time step sets, and snapshots then may "
                       "lie several per cent off a smaller step's; " + remedy);
    }
    return told;
}

}  // namespace

double ThreePhaseSolver::load_interface_limit(const ThreePhaseParams& p, const ThreePhaseFields& f, double start,
                                              ThreePhaseFields& relaxed, InterfaceStability& stability) {
    const std::array<bool, 3> present = phases_present(f);
    // Where phases meet at all, at the start or as the interfaces relax, their limit is stated no higher
    // than that of the bulk's exchange of mu.
    const double bulk = bulk_exchange_limit(p, present);
    auto meeting = [&](const ThreePhaseParams& q) {
        const double l = std::fmin(start, relaxed_interface_limit(q, f, start, relaxed, stability));
        return std::isfinite(l) ? std::fmin(l, bulk) : l;
    };
    double interfaces = meeting(p);
    // The relaxation looks no further than the run's own time, dt * num_steps, so a refusal's advice,
    // which runs for less, can meet a lower limit than the one it came from: the advice is judged
    // again with the same steps, and the lower limit it meets is the one refused, until the advice
    // of the refusal loads.
    for (int round = 0; round < kAdviceRounds && !core::within_sharp_limits(p.time.dt, step_limits(p, present, interfaces));
         ++round) {
        ThreePhaseParams advised = p;
        advised.time.dt = written_advice(p, present, interfaces);
        const double lower = meeting(advised);
        if (!(lower < interfaces)) break;
        interfaces = lower;
    }
    return interfaces;
}

bool ThreePhaseSolver::step_loads(const ThreePhaseParams& q, const ThreePhaseFields& f) {
    if (!start_within(f)) return false;
    InterfaceStability stability;
    stability.reserve(static_cast<std::size_t>(q.grid.nx) * static_cast<std::size_t>(q.grid.ny));
    const double start = stability.limit(q, f, kLoadPower);
    if (stability.unmeasured()) return false;
    ThreePhaseFields relaxed = zero_fields(q.grid);
    const double interfaces = load_interface_limit(q, f, start, relaxed, stability);
    return core::within_sharp_limits(q.time.dt, step_limits(q, phases_present(f), interfaces));
}

Result<> ThreePhaseSolver::load_config(const ConfigValue& config) {
    auto read = read_three_phase_params(config);
    if (!read) return std::unexpected(core::CoreError::configuration(read.error()).to_error());
    ThreePhaseParams p = std::move(*read);
    // The statistics interval counts only with the statistics on; the inline road fixes it at 1000.
    if (auto bad = core::config::refuse_zero_interval(
            config, p.time.num_steps,
            {{"output.interval", "output_interval", p.output.interval, "snapshot"},
             {"output.stats_interval", "output.stats_interval", p.output.stats_interval, "statistics row",
              p.output.save_csv}})) {
        return std::unexpected(core::CoreError::configuration(std::move(*bad)).to_error());
    }

    // The state (its fields, work arrays and next state), the relaxed copy of its order parameters and mu
    // and the arrays of the interfaces' limit, made here, where the memory check counts them; with them,
    // room for the state of the solvers that step the relaxation at load (relaxed_interface_limit),
    // which take the moving part of the grid, at most all of it.
    const std::size_t arrays =
        2 * (kFieldArrays + kWorkArrays + kNextArrays) + (InterfaceStability::bytes_per_cell() + 7) / sizeof(double);
    const std::size_t n = static_cast<std::size_t>(p.grid.nx) * static_cast<std::size_t>(p.grid.ny);
    auto state = [&] {
        return std::tuple{zero_fields(p.grid), zero_work(p.grid),
                          NextState{std::vector<double>(n), std::vector<double>(n), std::vector<double>(n),
                                    std::vector<double>(n)}};
    };
    auto made = gp_support::allocate_grids(p.grid.nx, p.grid.ny, 1, arrays, [&] {
        auto [f, w, next] = state();
        ThreePhaseFields relaxed = zero_fields(p.grid);
        InterfaceStability stability;
        stability.reserve(n);
        return std::tuple{std::move(f), std::move(w), std::move(next), std::move(relaxed), std::move(stability)};
    });
    if (!made) return std::unexpected(made.error().to_error());
    auto& [f, w, next, relaxed, stability] = *made;
    if (p.initial.condition == Condition3P::DiffusionCouple) {
        if (auto r = init_diffusion_couple(p, f); !r) {
            return std::unexpected(core::CoreError::configuration(r.error()).to_error());
        }
    } else {
        init_allotriomorph(p, f);
    }
    if (auto refused = judge_start(p, f)) {
        return std::unexpected(core::CoreError::configuration(*refused + start_advice(p, f)).to_error());
    }
    const double start = stability.limit(p, f, kLoadPower);
    if (stability.unmeasured()) return std::unexpected(core::CoreError::configuration(unmeasured_rates(p)).to_error());
    const double interfaces = load_interface_limit(p, f, start, relaxed, stability);
    const std::array<bool, 3> present = phases_present(f);
    relaxed = ThreePhaseFields{};
    if (auto refused = check_step_limits(p, present, interfaces)) return std::unexpected(refused->to_error());

    // Nothing above touched the solver: a failed configuration leaves it as it was.
    met_ = pairs_meeting(f);
    reach_told_ = reach_warnings(p, met_);
    for (std::string& line : narrow_particle_warnings(p)) reach_told_.push_back(std::move(line));
    for (const std::string& line : reach_told_) core::log_message(LogLevel::Warn, kTarget, std::nullopt, line);
    mu_bound_ = mu_bound(p, f.mu.data);
    concentration_mean_.reset();
    contents_.reset();
    config_ = std::move(p);
    fields_ = std::move(f);
    work_ = std::move(w);
    current_step_ = 0;
    load_interface_limit_ = interfaces;
    checked_limit_ = interfaces;
    checked_step_ = 0;
    next_ = std::move(next);
    stability_ = std::move(stability);
    return {};
}

// ---------------------------------------------------------------------------------------------------------
// Runs

core::CoreResult<> ThreePhaseSolver::check_state(std::uint64_t step) const {
    if (!fields_) return {};
    const ThreePhaseFields& f = *fields_;
    if (auto bad = gp_support::check_fields(step, f.eta_alpha.nx, f.eta_alpha.ny,
                                            {{"eta_alpha", &f.eta_alpha.data},
                                             {"eta_beta1", &f.eta_beta.data},
                                             {"eta_beta2", &f.eta_gamma.data},
                                             {"mu", &f.mu.data, -mu_bound_, mu_bound_},
                                             {"concentration", &f.concentration.data},
                                             {"h_alpha", &f.h_alpha.data}})) {
        return std::unexpected(*bad);
    }
    if (concentration_mean_) {
        if (auto bad = core::check_conserved_mean(step, "concentration", f.concentration.data, *concentration_mean_)) {
            return std::unexpected(*bad);
        }
    }
    return {};
}

std::uint64_t interface_check_spacing(double limit, double dt) {
    // The step stays stable up to twice the limit (the limit keeps every mode from flipping its sign),
    // so the spacing counts how far the step lies below that.
    const double ratio = 2.0 * limit / dt;
    const std::uint64_t spread =
        std::isfinite(ratio) && ratio >= 1.0 ? std::min(kMostCheckSpread, static_cast<std::uint64_t>(ratio)) : 1;
    return spread * kInterfaceCheckInterval;
}

void ThreePhaseSolver::tell_first_meetings(std::uint64_t step) const {
    const PhasePairs now = pairs_meeting(*fields_);
    PhasePairs first{};
    for (std::size_t q = 0; q < now.size(); ++q) {
        first[q] = now[q] && !met_[q];
        met_[q] = met_[q] || now[q];
    }
    for (std::string line : reach_warnings(*config_, first)) {
        line += " (these phases first meet by step " + std::to_string(step) + ")";
        core::log_message(LogLevel::Warn, kTarget, std::nullopt, line);
        reach_told_.push_back(std::move(line));
    }
}

core::CoreResult<> ThreePhaseSolver::check_interfaces(std::uint64_t step) const {
    if (!config_ || !fields_) return {};
    // Interfaces that form as particles grow into each other are judged at the same checks.
    tell_first_meetings(step);
    const double dt = config_->time.dt;
    const double limit = stability_.limit(*config_, *fields_, kRunPower);
    checked_limit_ = limit;
    checked_step_ = step;
    if (!(dt > kRunAllowance * limit)) return {};
    const core::StepLimit l{limit, std::string(kInterfaceTerm) + " at step " + std::to_string(step), true};
    return std::unexpected(core::CoreError::execution(core::step_limit_message(dt, l, kRunAdvice * limit)));
}

core::CoreResult<> ThreePhaseSolver::watch_interfaces(std::uint64_t k) const {
    if (!config_) return {};
    if (k - checked_step_ < interface_check_spacing(checked_limit_, config_->time.dt) && k != config_->time.num_steps) {
        return {};
    }
    return check_interfaces(k);
}

core::CoreResult<core::output::DirectoryLock> ThreePhaseSolver::prepare_output_directory() const {
    namespace out = core::output;
    const Output3PParams& o = config_->output;
    auto lock = out::DirectoryLock::acquire(o.directory);
    if (!lock) return lock;
    if (o.clean_output) {
        // Only the solver's own files (and links under their names) go; everything else stays.
        out::empty_own_files(o.directory, [&](std::string_view name) { return is_own_file(std::string(name), o.prefix); });
    }
    return lock;
}

core::RunPlan ThreePhaseSolver::run_plan(core::output::DirectoryLock& lock) const {
    const ThreePhaseParams& p = *config_;
    const std::uint64_t interval = p.output.interval, stats_interval = p.output.stats_interval;
    const bool save_csv = p.output.save_csv;
    core::RunPlan plan;
    plan.total_steps = p.time.num_steps;
    plan.open = core::keep_lock(lock, [this] { return prepare_output_directory(); });
    checked_limit_ = load_interface_limit_;
    checked_step_ = 0;
    plan.step = [this](std::uint64_t k) -> core::CoreResult<> {
        if (auto r = step(); !r) return r;
        if (auto r = watch_interfaces(k); !r) return r;
        current_step_ = k;
        if (!concentration_mean_) concentration_mean_ = conserved_concentration(*config_, fields_->concentration.data);
        return {};
    };
    plan.due = [=](std::uint64_t k) {
        return core::OutputsDue{core::every(k, interval), save_csv && core::every(k, stats_interval)};
    };
    plan.outputs = [this, save_csv](const core::OutputPoint& pt, const core::PointNotes& notes) -> core::CoreResult<> {
        const bool whole = pt.kind != core::PointKind::Step;
        if (auto r = check_state(pt.step); !r) return r;
        notes.checked();
        const core::Field3D& c = fields_->concentration;
        contents_.observe_values(pt.step, config_->time.num_steps, {c.data}, {c.nx, c.ny, 1});
        if (whole || pt.due.snapshot) {
            if (auto r = write_vtk_snapshot(pt.step); !r) return r;
            notes.saved();
        }
        if ((whole && save_csv) || pt.due.statistics) {
            if (auto r = write_statistics(pt.step); !r) return r;
        }
        if (pt.last()) return write_summary(pt.step);
        return {};
    };
    return plan;
}

Result<> ThreePhaseSolver::run_mut(const ProgressReporter& reporter) {
    if (!config_) return std::unexpected(not_initialized());

    const ThreePhaseParams& p = *config_;
    core::RunEventSettings e("grand_potential_threephase", core::plane_grid(p.grid.nx, p.grid.ny, p.grid.Lx, p.grid.Ly),
                             p.time.num_steps, p.time.dt, p.output.directory);
    e.heading = core::run_title("Grand Potential Three-Phase Solver") + " \xE2\x80\x94 Grid: " + std::to_string(p.grid.nx) +
                " x " + std::to_string(p.grid.ny) + " (2D), steps: " + std::to_string(p.time.num_steps) +
                ", dt: " + core::format_shortest(p.time.dt);
    e.heading_target = kTarget;
    e.metrics = [] { return ProgressMetrics{0.0, 1.0, 0.5, 0, 0}; };
    core::RunEvents events(reporter, std::move(e));
    // The directory is locked (and emptied) after the opening event, so that a directory that cannot
    // be used fails the run as a writer would, after that event.
    core::output::DirectoryLock lock;
    return core::run_plugin_schedule(run_plan(lock), {&events});
}

Result<> ThreePhaseSolver::run() const {
    if (!config_) return std::unexpected(not_initialized());
    const ThreePhaseParams& p = *config_;
    core::ConsoleLines console;
    console.banner = [&p] {
        const std::string rule = core::kRule;
        auto f = [](double v) { return core::format_shortest(v); };
        auto phase_line = [&](const char* label, const PhaseParams& ph) {
            return std::string(label) + "k=" + f(ph.k) + ", c_min=" + f(ph.c_min) + ", D=" + f(ph.D);
        };
        const double dx = p.grid.Lx / static_cast<double>(p.grid.nx);
        const double dy = p.grid.Ly / static_cast<double>(p.grid.ny);
        std::string banner;
        for (const std::string& line : {
                 rule,
                 std::string("Grand Potential Three-Phase Solver"),
                 rule,
                 "Grid: " + std::to_string(p.grid.nx) + " x " + std::to_string(p.grid.ny) + " (2D)",
                 "Domain: " + f(p.grid.Lx) + " x " + f(p.grid.Ly) + ", dx=" + core::format_fixed(dx, 4) +
                     ", dy=" + core::format_fixed(dy, 4),
                 "Time steps: " + std::to_string(p.time.num_steps) + ", dt: " + f(p.time.dt),
                 "kappa: " + f(p.kappa) + ", m: " + f(p.m) + ", mobility: " + f(p.mobility),
                 "gamma_alpha_beta: " + f(p.gamma_alpha_beta) + ", gamma_alpha_gamma: " + f(p.gamma_alpha_gamma) +
                     ", gamma_beta_gamma: " + f(p.gamma_beta_gamma),
                 phase_line("Phase alpha: ", p.phase_alpha),
                 phase_line("Phase beta:  ", p.phase_beta),
                 phase_line("Phase gamma: ", p.phase_gamma),
                 std::string("Initial condition: ") + display_name(p.initial.condition) +
                     ", interface_width=" + f(p.initial.interface_width),
                 "Output: " + p.output.directory + " (vtk every " + std::to_string(p.output.interval) + ", stats every " +
                     std::to_string(p.output.stats_interval) + ")",
                 rule,
                 std::string(),
             }) {
            banner += line;
            banner += '\n';
        }
        write_stderr(banner);
    };
    console.status = [this](const core::OutputPoint&) { print_status(); };
    console.closing = core::completed_line(kTarget, p.time.num_steps);
    core::output::DirectoryLock lock;
    return core::run_plugin_schedule(run_plan(lock), {&console});
}

std::unique_ptr<AppPlugin> create_three_phase_solver() { return std::make_unique<ThreePhaseSolver>(); }

}  // namespace tessalume::three_phase
