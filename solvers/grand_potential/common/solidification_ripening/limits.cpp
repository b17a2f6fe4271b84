/*
 * Gives the two-phase grand-potential solvers their time-step limits and the checks around a run's
 * start and state. Closed-form pieces (an anisotropy factor, an interface weight, growth constants
 * and front travels) feed limits on the explicit step's stability and on how far moving fronts lag
 * in proportion to dt. The start's own limit is estimated from the initial fields' mobility,
 * susceptibility and largest jump of mu. It may be sharpened by stepping a copy of the start down
 * a ladder of dt, and it is weighed against the other limits before the ordinary step check.
 * ConcentrationWatch is started once from the initial concentration and then checks each later
 * state's conserved mean and contents.
 */
#include "solvers/grand_potential/common/solidification_ripening/limits.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <span>
#include <string>
#include <vector>

namespace tessalume::gp_two_phase {

// The factor expands to 1 + (sigma - mu_param) a - sigma mu_param a^2. Example: sigma = mu_param =
// 0.5 gives 0.75 at each end and 1 at the vertex a = 0.
double anisotropy_gradient_factor(double sigma, double mu_param) {
    // A quadratic in a: its largest value on [-1, 1] is at an end or at its vertex.
    auto factor = [&](double a) { return (1.0 + sigma * a) * (1.0 - mu_param * a); };
    double largest = std::max(factor(-1.0), factor(1.0));
    const double curvature = -sigma * mu_param;
    // Only a parabola that opens downwards can peak inside the range. With either parameter 0 the
    // curvature is 0, and the vertex, which would divide by zero, is never computed.
    if (curvature < 0.0) {
        const double vertex = (sigma - mu_param) / (2.0 * sigma * mu_param);
        if (vertex > -1.0 && vertex < 1.0) largest = std::max(largest, factor(vertex));
    }
    return largest;
}

// Scans the straight path a + b = 1, ends excluded, for the largest ratio of 4 a^2 b^2 / (a^2 +
// b^2)^3 to the mix h wa + (1 - h) wb. At a = b = 0.5: s2 = 0.5, h = 0.5, grad2 = 2, so the ratio
// is 2 / (0.5 wa + 0.5 wb), which is 2 where both weights are 1.
double interface_feedback_weight(double wa, double wb) {
    // A scan of the path fine enough for an estimate.
    constexpr int kPoints = 10000;
    double largest = 0.0;
    for (int k = 1; k < kPoints; ++k) {
        const double a = static_cast<double>(k) / kPoints, b = 1.0 - a;
        const double a2 = a * a, b2 = b * b, s2 = a2 + b2;
        const double h = a2 / s2;
        const double grad2 = 4.0 * a2 * b2 / (s2 * s2 * s2);
        largest = std::fmax(largest, grad2 / (h * wa + (1.0 - h) * wb));
    }
    return largest;
}

std::optional<core::StepLimit> coupling_limit(double gradient_rate, double diffusion_rate, double coupling) {
    // A coupling that is zero, negative or NaN gives no limit.
    if (!(coupling > 0.0)) return std::nullopt;
    const double fastest = core::coupled_decay_rate(gradient_rate, coupling, diffusion_rate);
    // 2 over the fastest decay rate is the step beyond which an explicit Euler step of that decay
    // grows instead of shrinking.
    return core::StepLimit{2.0 / fastest,
                           "coupling of mu and the phase fraction with the Allen-Cahn gradient term and the "
                           "diffusion of mu, mobility*feedback = " + core::format_readable(coupling),
                           true};
}

namespace {

// e^(x^2) erfc(x) for x >= 0: directly where e^(x^2) stays far from overflow, else by its continued
// fraction 1 / (sqrt(pi) (x + (1/2) / (x + 1 / (x + (3/2) / (x + ...))))), which converges fast there.
double scaled_erfc(double x) {
    // Below 4, e^(x^2) is at most about 9e6 and the product is taken as written.
    if (x < 4.0) return std::exp(x * x) * std::erfc(x);
    double tail = x;
    // The fraction is summed from its 60th term back to its first, with the tail started at x.
    for (int n = 60; n >= 1; --n) tail = x + (0.5 * n) / tail;
    return 1.0 / (std::sqrt(std::numbers::pi) * tail);
}

// Halvings of the bracket of lambda: far more than an estimate needs.
constexpr int kGrowthConstantHalvings = 100;

}  // namespace

double diffusion_growth_constant(double supersaturation) {
    const double infinity = std::numeric_limits<double>::infinity();
    // A supersaturation outside (0, 1), NaN included, has no finite root and yields infinity.
    if (!(supersaturation > 0.0 && supersaturation < 1.0)) return infinity;
    // sqrt(pi) x e^(x^2) erfc(x) rises from 0 towards 1 as 1 - 1 / (2 x^2): the root lies below
    // 1 / sqrt(1 - supersaturation), which the doubling reaches.
    auto share = [](double x) { return std::sqrt(std::numbers::pi) * x * scaled_erfc(x); };
    // At supersaturation 0.5, share(1) is about 0.76, so the bracket [0, 1] already holds the root
    // and no doubling runs.
    double lo = 0.0, hi = 1.0;
    while (share(hi) < supersaturation) {
        lo = hi;
        hi *= 2.0;
        if (!std::isfinite(hi)) return infinity;
    }
    // hi is returned, so the share of the result is never below the supersaturation.
    for (int k = 0; k < kGrowthConstantHalvings && hi - lo > 1e-15 * hi; ++k) {
        const double mid = 0.5 * (lo + hi);
        (share(mid) < supersaturation ? lo : hi) = mid;
    }
    return hi;
}

// Returns the kinetic travel k times g = 2 (ln(1+z) - z/(1+z)) / z^2, with z = 2k / d. g tends to
// 1 as d grows, and an infinite d gives z = 0 and the whole k. Example: d = 2k gives z = 1 and g =
// 2 (0.6931 - 0.5) = 0.386. A nonpositive or NaN input gives 0.
double lagging_travel(double kinetic_travel, double diffusion_travel) {
    if (!(kinetic_travel > 0.0)) return 0.0;
    if (!(diffusion_travel > 0.0)) return 0.0;
    const double z = 2.0 * kinetic_travel / diffusion_travel;
    // ln(1 + z) - z / (1 + z) cancels for small z: its series 1/2 z^2 - 2/3 z^3 + 3/4 z^4 there.
    const double g = z < 1e-3 ? 1.0 - z * (4.0 / 3.0 - 1.5 * z)
                              : 2.0 * (std::log1p(z) - z / (1.0 + z)) / (z * z);
    return kinetic_travel * g;
}

double front_travel(double kinetic_travel, double diffusion_travel) {
    if (!(kinetic_travel > 0.0)) return 0.0;
    if (!(diffusion_travel > 0.0)) return 0.0;
    // Answered directly because z would be 0 and infinity times 0 is NaN.
    if (!std::isfinite(diffusion_travel)) return kinetic_travel;
    const double z = 2.0 * kinetic_travel / diffusion_travel;
    // 1 - ln(1 + z) / z cancels for small z: its series z / 2 - z^2 / 3 there.
    const double share = z < 1e-3 ? z * (0.5 - z / 3.0) : 1.0 - std::log1p(z) / z;
    return diffusion_travel * share;
}

// The radius follows dr/dtau = 1 - rc / r, with rc = sigma / gap and tau = speed_per_gap * gap *
// t; time_to is that equation solved for tau, and the travel is where it equals reach.
double curvature_slowed_travel(double speed_per_gap, double gap, double sigma, double radius, double run_time) {
    const double infinity = std::numeric_limits<double>::infinity();
    // A radius at or below rc, or a nonpositive or NaN gap or speed, yields infinity.
    if (!(gap > 0.0 && gap * radius > sigma && speed_per_gap > 0.0)) return infinity;
    if (!(run_time > 0.0)) return 0.0;
    const double critical = sigma / gap, reach = speed_per_gap * gap * run_time;
    // The time to reach R rises with R: halve the bracket [radius, radius + reach], which the front
    // without Gibbs-Thomson would end at.
    auto time_to = [&](double r) { return r - radius + critical * std::log((r - critical) / (radius - critical)); };
    // As dr/dtau stays below 1, r never passes radius + reach. time_to rises since its slope r /
    // (r - rc) is positive beyond rc, so the bisection is sound.
    double lo = radius, hi = radius + reach;
    if (!std::isfinite(hi)) return infinity;
    for (int k = 0; k < kGrowthConstantHalvings && hi - lo > 1e-12 * hi; ++k) {
        const double mid = 0.5 * (lo + hi);
        (time_to(mid) < reach ? lo : hi) = mid;
    }
    return hi - radius;
}

namespace {

// The step that keeps a front's lag over the run within kFrontShiftHeld of `length`, for a lag of
// `shift` * dt * rate * travel / length: the front's travel is its kinetic one slowed by the solute's
// diffusion, and no longer than the box's `extent`.
core::StepLimit lag_limit(double shift, double length, std::string_view length_name, double rate,
                          std::string_view rate_name, std::string_view cause, double speed, double diffusion_travel,
                          double run_time, double extent) {
    using core::format_readable;
    const double kinetic = speed * run_time;
    // The kinetic travel is shortened by diffusion and then capped at the box.
    const double travel = std::fmin(lagging_travel(kinetic, diffusion_travel), extent);
    // Solved for dt from shift * dt * rate * travel / length <= kFrontShiftHeld.
    const double limit = (kFrontShiftHeld / shift) * length / (rate * travel);
    // A zero, negative or NaN limit becomes +inf, that is, no limit.
    return {limit > 0.0 ? limit : std::numeric_limits<double>::infinity(),
            std::string(cause) + " (t = " + format_readable(run_time) + ", travel up to " + format_readable(travel) +
                " of their kinetic " + format_readable(kinetic) + ", " + std::string(length_name) + " " +
                format_readable(length) + "), " + std::string(rate_name) + " = " + format_readable(rate),
            true, std::nullopt, core::LimitKind::Accuracy};
}

}  // namespace

core::StepLimit front_lag_limit(double shift, double rate, double speed, double diffusion_travel, double run_time,
                                double extent, double width, double start_radius) {
    const char* cause = "lag of the moving interfaces, which shifts them in proportion to dt";
    // The length is kCrystalRadiusShare times the largest radius reached: the start radius plus
    // front_travel, capped at extent. The lag itself still uses lagging_travel, inside lag_limit.
    if (start_radius > 0.0) {
        const double largest = start_radius + std::fmin(front_travel(speed * run_time, diffusion_travel), extent);
        return lag_limit(shift, kCrystalRadiusShare * largest,
                         core::format_readable(kCrystalRadiusShare) + " x largest radius " +
                             core::format_readable(largest) + " =",
                         rate, "mobility*bulk curvature", cause, speed, diffusion_travel, run_time, extent);
    }
    // Without a start radius, the profile width is the length the lag is held to.
    return lag_limit(shift, width, "profile width", rate, "mobility*bulk curvature", cause, speed, diffusion_travel,
                     run_time, extent);
}

core::StepLimit driven_lag_limit(double rate, double speed, double diffusion_travel, double run_time, double extent,
                                 double length) {
    // Here the shift is kDrivenShift, and the rate is the mobility times twice the gap.
    return lag_limit(kDrivenShift, length, "spacing*sqrt(spacing/width)", rate, "mobility*2*gap",
                     "lag of the fronts behind the gap that drives them, which shifts them in proportion to dt", speed,
                     diffusion_travel, run_time, extent);
}

PulledFront pulled_front(double rate, double gradient, double spacing) {
    // Nonpositive or NaN inputs return 0, the rate floored at 0, and 0.
    if (!(rate > 0.0 && gradient > 0.0 && spacing > 0.0)) return {0.0, std::fmax(rate, 0.0), 0.0};
    // Scaling the gradient by the spacing squared turns the condition into one on lambda alone.
    const double a = gradient / (spacing * spacing);
    // The slowest h sigma(lambda) / lambda lies where lambda sigma'(lambda) = sigma(lambda), i.e.
    // 2 a (lambda sinh lambda - cosh lambda + 1) = rate; the left side rises from 0 with lambda. Up to
    // lambda 700 it stays finite, and covers a rate / a of 1e300.
    constexpr double kSteepest = 700.0;
    auto excess = [&](double l) { return 2.0 * a * ((l * std::sinh(l) - std::cosh(l)) + 1.0) - rate; };
    double lo = 0.0, hi = 1.0;
    // Doubling stops at 700. If the excess is still negative there, the bisection closes on 700
    // itself.
    while (excess(hi) < 0.0 && hi < kSteepest) {
        lo = hi;
        hi = std::fmin(2.0 * hi, kSteepest);
    }
    for (int k = 0; k < kGrowthConstantHalvings && hi - lo > 1e-12 * hi; ++k) {
        const double mid = 0.5 * (lo + hi);
        (excess(mid) < 0.0 ? lo : hi) = mid;
    }
    // The growth at the slowest lambda. The speed returned is spacing * growth / lambda, followed
    // by the growth and lambda.
    const double growth = rate + 2.0 * a * (std::cosh(hi) - 1.0);
    return {spacing * growth / hi, growth, hi};
}

core::StepLimit pulled_lag_limit(const PulledFront& front, double run_time, double extent, double spacing) {
    using core::format_readable;
    // A front of speed 0 travels 0, which makes the limit infinite. A growth of 0 as well gives
    // NaN, which the test below also turns into +inf.
    const double travel = std::fmin(front.speed * run_time, extent);
    // e^(-decay) shrinks the allowed step as the edge grows steeper.
    const double limit = 2.0 * kPulledShift * std::exp(-front.decay) * spacing / (front.growth * travel);
    return {limit > 0.0 ? limit : std::numeric_limits<double>::infinity(),
            "lag of the leading edge of fronts pulled into a parent that does not hold the new phase (t = " +
                format_readable(run_time) + ", travel up to " + format_readable(travel) + " at " +
                format_readable(front.speed) + " per unit time), the edge's growth rate = " +
                format_readable(front.growth),
            true, std::nullopt, core::LimitKind::Accuracy};
}

StartLimit start_exchange_limit(const ModelConstants& c, const Grid2D& g, BoundaryKind b,
                                std::span<const double> eta_a, std::span<const double> eta_b,
                                std::span<const double> mu, std::string_view start_text,
                                std::string_view reference_text) {
    const FreeEnergy fe(c);
    const std::size_t nx = g.nx, ny = g.ny, n = nx * ny;
    // A direction with a single node gets weight 0 and adds neither faces nor jumps.
    const double cx = nx >= 2 ? 1.0 / (g.dx * g.dx) : 0.0;
    const double cy = ny >= 2 ? 1.0 / (g.dy * g.dy) : 0.0;
    const bool ideal = c.energy_model == core::EnergyModel::IdealSolution;
    std::vector<double> mobility(n), chi(n);
    for (std::size_t q = 0; q < n; ++q) {
        const double ca = fe.conc_a(mu[q]), cb = fe.conc_b(mu[q]);
        const double h = phase_fraction(eta_a[q], eta_b[q]);
        mobility[q] = fe.mobility(h, ca, cb);
        // For an ideal solution chi follows each node's contents. Otherwise it is c.chi, or the
        // free energy's susceptibility, at every node.
        chi[q] = ideal ? (h * ca) / c.kT + ((1.0 - h) * cb) / c.kT : c.chi.value_or(fe.susceptibility());
    }
    double fastest = 0.0, jump = 0.0;
    for (std::size_t j = 0; j < ny; ++j) {
        const Neighbours y = neighbours(j, ny, b);
        for (std::size_t i = 0; i < nx; ++i) {
            const Neighbours x = neighbours(i, nx, b);
            const std::size_t q = i + nx * j;
            const double m = mobility[q];
            // Each face's mobility is the mean of the node's and its neighbour's, weighted by
            // 1/dx^2 or 1/dy^2. Their sum over chi bounds the node's rate of exchange.
            const double faces = ((mobility[x.minus + nx * j] + m) + (mobility[x.plus + nx * j] + m)) * (0.5 * cx) +
                                 ((mobility[i + nx * y.minus] + m) + (mobility[i + nx * y.plus] + m)) * (0.5 * cy);
            fastest = std::fmax(fastest, faces / chi[q]);
            // Only the plus neighbour is compared, which with the loop over every node covers each
            // pair once.
            if (cx > 0.0) jump = std::fmax(jump, std::fabs(mu[x.plus + nx * j] - mu[q]));
            if (cy > 0.0) jump = std::fmax(jump, std::fabs(mu[i + nx * y.plus] - mu[q]));
        }
    }
    // Example for the ideal floor below: a jump of kT ln 3 gives factor 3 and raised 2. With dx =
    // dy = 1 the floor is max(D0, D1) * (2 + 3), against 4 without a jump.
    const double factor = ideal ? std::exp(jump / c.kT) : 1.0;
    if (ideal) {
        // M / chi is D0 in the bulk of phase a and D1 in that of phase b.
        const double finest = std::fmax(cx, cy), all = 2.0 * (cx + cy);
        const double raised = 0.5 * (1.0 + factor);
        fastest = std::fmax(fastest, std::fmax(c.D0, c.D1) * (raised * finest + (all - finest)));
    }
    // The limit is 1 over the fastest rate. The jump factor is returned beside it for
    // start_far_below.
    return {{fastest > 0.0 ? 1.0 / fastest : std::numeric_limits<double>::infinity(),
             "exchange of mu across the start, whose " + std::string(start_text) + " meets " +
                 std::string(reference_text) + " at the nucleus",
             true},
            factor};
}

std::optional<core::StepLimit> probed_start_limit(core::RowPipeline& pipe, ModelConstants c, const Grid2D& g,
                                                  BoundaryKind b, const StepArrays& a, Coefficient kappa,
                                                  Coefficient mobility, double analytic,
                                                  const gp_support::FieldRange& keep) {
    // A zero, negative, NaN or infinite estimate is not probed.
    if (!(analytic > 0.0) || !std::isfinite(analytic)) return std::nullopt;
    const std::vector<double> eta_a(a.eta_a.begin(), a.eta_a.end()), eta_b(a.eta_b.begin(), a.eta_b.end()),
        mu(a.mu.begin(), a.mu.end()), conc(a.concentration.begin(), a.concentration.end());
    auto restore = [&] {
        std::copy(eta_a.begin(), eta_a.end(), a.eta_a.begin());
        std::copy(eta_b.begin(), eta_b.end(), a.eta_b.begin());
        std::copy(mu.begin(), mu.end(), a.mu.begin());
        std::copy(conc.begin(), conc.end(), a.concentration.begin());
    };
    // Each probe starts again from the snapshot. Because c is taken by value, setting its dt
    // leaves the caller's constants alone. A probe holds where every mu stays within keep after
    // kStartProbeSteps steps.
    auto holds = [&](double dt) {
        restore();
        c.dt = dt;
        for (std::uint64_t k = 0; k < kStartProbeSteps; ++k) advance(pipe, c, g, b, a, kappa, mobility, k > 0);
        return std::all_of(a.mu.begin(), a.mu.end(), [&](double v) { return v >= keep.lo && v <= keep.hi; });
    };
    // Down a ladder from `analytic`: the first rung that holds with the kStartProbeWindow rungs below it.
    // The least rung it tries is far below any step a run can use.
    std::vector<double> rungs;
    // The ladder runs down from the estimate by kStartProbeRung and stops at a billionth of it.
    for (double dt = analytic; dt > analytic * 1e-9; dt *= kStartProbeRung) rungs.push_back(dt);
    const std::size_t after = after_last_failure(rungs.size(), kStartProbeWindow + 1,
                                                 [&](std::size_t k) { return holds(rungs[k]); });
    // rungs[after - 1] * kStartProbeRung is rung `after`, computed rather than indexed so it stays
    // defined where `after` equals the ladder's length.
    const double top = after == 0 ? analytic : rungs[after - 1] * kStartProbeRung;
    std::optional<core::StepLimit> found;
    // Only a step below the estimate is reported.
    if (top < analytic) {
        found = core::StepLimit{top,
                                "exchange of mu where the phase change enters the dilute phase in the first steps, "
                                "found by stepping the start, c0 = " + core::format_readable(c.c0) +
                                    ", c1 = " + core::format_readable(c.c1),
                                true};
    }
    // The last probe left the arrays stepped, so the snapshot is put back and the caller gets the
    // start as it came in.
    restore();
    return found;
}

namespace {

// The smallest finite limit of `limits`, +inf for none.
double smallest_finite(const std::vector<core::StepLimit>& limits) {
    double others = std::numeric_limits<double>::infinity();
    for (const core::StepLimit& l : limits) {
        // Infinite and NaN limits are skipped, so a model with none yields +inf.
        if (std::isfinite(l.limit)) others = std::fmin(others, l.limit);
    }
    return others;
}

}  // namespace

std::string holding_advice(const StartValue& value, double dt) {
    using core::format_readable;
    // Without a value known to hold, the advice only names the direction to move the key.
    if (!value.holding) return "bring " + value.key + " closer to " + value.reference;
    std::string s = "dt = " + format_readable(dt) + " holds at " + value.key + " = " + format_readable(*value.holding) +
                    " or closer to " + value.reference;
    if (value.holding_kT) s += ", or at kT = " + format_readable(*value.holding_kT) + " or more";
    return s;
}

bool start_far_below(double dt, const std::vector<core::StepLimit>& limits, const StartLimit& start) {
    const double others = smallest_finite(limits);
    const double far = kStartFarBelow * others, limit = start.step.limit;
    // Holds where dt reaches the start's limit and that limit lies below kStartFarBelow of the
    // finite others, while the limit times the jump factor reaches that far. The gap below the
    // other limits is then no wider than the start's jump of mu accounts for.
    return dt >= limit && std::isfinite(others) && limit < far && limit * start.jump_factor >= far;
}

std::optional<core::CoreError> check_time_step_with_start(double dt, std::vector<core::StepLimit> limits,
                                                          const StartLimit& start, const StartValue& value,
                                                          std::string_view target) {
    if (start_far_below(dt, limits, start)) {
        using core::format_readable;
        const double limit = start.step.limit;
        std::string s = value.key + " = " + format_readable(value.value) + " lies too far from " + value.reference +
                        " = " + format_readable(value.reference_value);
        if (!std::isnan(value.kT)) s += " at kT = " + format_readable(value.kT);
        s += ": the start holds only dt below " + format_readable(limit) + ", a hundredth of the model's other limits (" +
             format_readable(smallest_finite(limits)) + ") or less; " + holding_advice(value, dt);
        // A value that holds is the remedy; a step is offered only without one, and where a run can take it.
        const double advice = core::advised_time_step(limit);
        // The step is offered only without a holding value, and only where dt is within
        // kUsableStepGrowth of it.
        if (!value.holding && advice * kUsableStepGrowth >= dt) {
            s += ", or use dt <= " + core::format_readable_down(advice);
        }
        return core::CoreError::configuration(std::move(s));
    }
    // Otherwise the start's limit joins the others for the ordinary check; limits is a copy, so
    // the caller's list is unchanged.
    limits.push_back(start.step);
    return core::check_time_step(dt, limits, target);
}

std::optional<core::ConservedMean> conserved_concentration(const ModelConstants& c, const Grid2D& g, BoundaryKind b,
                                                           std::span<const double> concentration) {
    // The comparison is exact: any parabolic chi other than 1/(Va*epsilon) gives no kept mean and
    // so no conservation check.
    if (c.energy_model == core::EnergyModel::Parabolic &&
        c.chi.value_or(FreeEnergy(c).susceptibility()) != 1.0 / (c.Va * c.epsilon)) {
        return std::nullopt;
    }
    // c0 - c1 is passed with the mean, and border nodes are weighted as the zero-flux boundary
    // asks.
    return core::conserved_mean(concentration, c.c0 - c.c1,
                                core::node_weights(g.nx, g.ny, 1, b == BoundaryKind::ZeroFlux),
                                core::kExactConservedDrift);
}

core::KeptMean written_mean(const char* target, const std::optional<core::ConservedMean>& conserved) {
    // Both branches watch avg_c. Each carries the reason avg_c need not match a conserved mean
    // exactly.
    if (conserved) {
        return core::KeptMean(target, "avg_c",
                              "the step keeps the mean that weighs the nodes of a zero-flux border by half, while "
                              "avg_c weighs every node alike");
    }
    return core::KeptMean(target, "avg_c",
                          "the step's susceptibility chi differs from the concentration's own dc/dmu = 1/(Va*epsilon)");
}

core::CoreResult<> check_conserved(std::uint64_t step, std::span<const double> concentration,
                                   const std::optional<core::ConservedMean>& kept) {
    // Without a kept mean every step passes.
    if (!kept) return {};
    if (auto bad = core::check_conserved_mean(step, "concentration", concentration, *kept)) return std::unexpected(*bad);
    return {};
}

std::optional<core::CoreError> judge_start(const ModelConstants& c, const Grid2D& g, std::span<const double> eta_a,
                                           std::span<const double> eta_b, std::span<const double> mu, StepWork& w,
                                           std::initializer_list<core::StartKey> keys, std::string_view target) {
    // Borrows the rate buffer of mu as scratch for the start's concentration. Contents outside [0,
    // 1] only warn.
    std::vector<double>& concentration = w.rate_mu.data;
    update_concentration(c, g, eta_a, eta_b, mu, w.conc_a, w.conc_b, concentration);
    auto judged = core::check_start(concentration, {"concentration", 0.0, 1.0, core::Beyond::Warn}, keys, target);
    // The scratch buffers are left zeroed after the check.
    for (std::vector<double>* v : {&concentration, &w.conc_a, &w.conc_b}) std::fill(v->begin(), v->end(), 0.0);
    return judged;
}

// Must run before check_state or check_statistics, which read the kept and written means it sets.
void ConcentrationWatch::start(const ModelConstants& c, const Grid2D& g, BoundaryKind b,
                               std::span<const double> concentration) {
    conserved_ = conserved_concentration(c, g, b, concentration);
    written_ = written_mean(target_, conserved_);
}

core::CoreResult<> ConcentrationWatch::check_state(std::uint64_t step, std::uint64_t num_steps, const core::Field3D& c) {
    // Conservation is checked first; a failure returns before the contents are watched.
    if (auto r = check_conserved(step, c.data, conserved_); !r) return r;
    watch_concentration(contents_, step, num_steps, c);
    return {};
}

core::CoreResult<> ConcentrationWatch::check_statistics(std::uint64_t step, std::uint64_t num_steps,
                                                        const core::Field3D& c, double avg_c) {
    if (auto r = check_conserved(step, c.data, conserved_); !r) return r;
    // avg_c is watched only while a written mean is set.
    if (written_) written_->watch(step, num_steps, avg_c);
    watch_concentration(contents_, step, num_steps, c);
    return {};
}

core::CoreResult<> check_state_fields(std::uint64_t step, const std::array<NamedField, 4>& fields, std::size_t nx,
                                      std::size_t ny, const gp_support::FieldRange& keep) {
    // eta_a and eta_b get the general check, mu is held to keep's range, and the concentration
    // follows. The first failure is returned.
    if (auto r = check_fields(step, std::span(fields).first(2), nx, ny); !r) return r;
    if (auto bad = core::check_range(step, fields[2].name, fields[2].values, nx, ny, keep.lo, keep.hi)) {
        return std::unexpected(*bad);
    }
    return check_fields(step, std::span(fields).last(1), nx, ny);
}

core::CoreResult<> check_state(std::uint64_t step, const CheckedState& s, ConcentrationWatch& watch) {
    // The order matters: check_state_fields range-checks index 2 as mu.
    const std::array<NamedField, 4> fields = {{{s.names[0], s.eta_a.data},
                                               {s.names[1], s.eta_b.data},
                                               {s.names[2], s.mu.data},
                                               {s.names[3], s.concentration.data}}};
    if (auto r = check_state_fields(step, fields, s.mu.nx, s.mu.ny, s.keep); !r) return r;
    return watch.check_state(step, s.num_steps, s.concentration);
}

}  // namespace tessalume::gp_two_phase
