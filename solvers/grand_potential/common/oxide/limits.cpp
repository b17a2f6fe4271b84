#include "solvers/grand_potential/common/oxide/limits.hpp"

#include <algorithm>
#include <cmath>

#include "core/log.hpp"

namespace tessalume::gp_oxide {

namespace {

// The most negative rate of the linearised step at one value x of the order parameter. In the
// variables (xi, mu_s + beta_s xi), beta_s = h' delta_c_s / chi_s, the matrix is an arrow: the order
// parameter's own rate d0 = -(L (w g'' + kappa modes) + sum c_s), c_s = L h'^2 delta_c_s^2 / (Vm chi_s),
// each potential's d_s = -M_s modes / chi_s, and off-diagonal products e_s = -d_s c_s >= 0, so it is
// similar to a symmetric matrix and its rates are real. The smallest lies below every d_s with
// e_s > 0 and is the one root there of lambda - d0 - sum e_s / (lambda - d_s), which increases.
double most_negative_rate(double x, double L, double w, double kappa, double Vm, double modes, double chi_min,
                          std::span<const DrivenPotential> driven) {
    const double h = interpolation(x), slope = interpolation_slope(x);
    const double well = 2.0 - 12.0 * x + 12.0 * x * x;
    double d0 = -L * (w * well + kappa * modes);
    struct Pole {
        double d, e;
    };
    std::array<Pole, 4> poles{};
    std::size_t n = 0;
    double lowest = 0.0, spread = 0.0;
    for (const DrivenPotential& s : driven) {
        const double chi = (1.0 - h) * s.chi_matrix + h * s.chi_oxide + chi_min;
        const double c = L * slope * slope * s.delta_c * s.delta_c / (Vm * chi);
        const double d = -((1.0 - h) * s.M_matrix + h * s.M_oxide) * modes / chi;
        d0 -= c;
        lowest = std::min(lowest, d);
        if (n < poles.size()) poles[n++] = Pole{d, -d * c};
        spread += std::sqrt(-d * c);
    }
    lowest = std::min(lowest, d0);
    double hi = 0.0;
    bool any = false;
    for (std::size_t q = 0; q < n; ++q) {
        if (poles[q].e > 0.0 && (!any || poles[q].d < hi)) {
            hi = poles[q].d;
            any = true;
        }
    }
    if (!any) return lowest;
    auto f = [&](double lambda) {
        double v = lambda - d0;
        for (std::size_t q = 0; q < n; ++q) {
            if (poles[q].e > 0.0) v -= poles[q].e / (lambda - poles[q].d);
        }
        return v;
    };
    double lo = lowest - spread - 1.0;
    for (int it = 0; it < 200 && hi - lo > 1e-12 * std::fabs(lo); ++it) {
        const double mid = 0.5 * (lo + hi);
        if (mid <= lo || mid >= hi) break;
        (f(mid) < 0.0 ? lo : hi) = mid;
    }
    return lo;
}

}  // namespace

double driven_interface_limit(double L, double w, double kappa, double Vm, double modes, double chi_min,
                              std::span<const DrivenPotential> driven) {
    // The order parameter's values across the interface, fine enough that the largest rate is
    // found to a fraction of a per cent.
    constexpr int kSamples = 1000;
    double most = 0.0;
    for (int q = 1; q < kSamples; ++q) {
        const double x = static_cast<double>(q) / kSamples;
        most = std::min(most, most_negative_rate(x, L, w, kappa, Vm, modes, chi_min, driven));
    }
    return most < 0.0 ? 2.0 / -most : std::numeric_limits<double>::infinity();
}

bool keeps_alloy_A(const core::Field3D& xi, double gas_zone_width) {
    return !UpdatedCells(xi).thin && gas_columns(gas_zone_width, xi.dx, xi.nx) <= 1;
}

core::KeptMean alloy_A_mean(std::string_view oxides) {
    return core::KeptMean("oxide", "avg_cA",
                          "the step exchanges A between the alloy and " + std::string(oxides) +
                              " to first order in dt, and a smaller time step keeps it closer");
}

void MeanAgainstRange::watch(std::uint64_t step, std::uint64_t last, double now, const Range& cA, double oxide,
                             double alloy_share, double dt, std::string_view key) {
    if (step == 0) {
        start_ = std::isfinite(now) ? std::optional<double>(now) : std::nullopt;
        worst_ = 0.0;
        told_at_.reset();
        told_.clear();
        return;
    }
    if (!start_ || !std::isfinite(now) || !(cA.max >= cA.min)) return;
    const double scale = std::fmax(cA.max - cA.min, 1e-3 * std::fmax(std::fabs(cA.min), std::fabs(cA.max)));
    const double share = std::fabs(now - *start_) * alloy_share / scale;
    if (scale > 0.0 && std::isfinite(share) && oxide <= kOxideLeft) worst_ = std::fmax(worst_, share);
    // Told once, at the run's end: the share grows as the range shrinks, and a dt named from an
    // earlier point would not hold the rest of the run.
    if (step != last || told_at_ == step || !(worst_ > kOffsetShare)) return;
    told_at_ = step;
    std::string t = text(step, now, cA.max - cA.min, dt, key);
    core::log_message(LogLevel::Warn, "oxide", step, t);
    told_.push_back(std::move(t));
}

std::string MeanAgainstRange::text(std::uint64_t step, double now, double range, double dt, std::string_view key) const {
    using core::format_readable;
    return "The mean avg_cA of this closed box moved from " + format_readable(*start_, 6) + " to " +
           format_readable(now, 6) + " by step " + std::to_string(step) + ", at most " +
           format_readable(100.0 * worst_, 3) + " % of the range of cA_gamma (" + format_readable(range) +
           " at the end): cA_gamma and mu_A lie about that far off what the model keeps; the step exchanges A "
           "between the alloy and the oxide to first order in dt, and " +
           (worst_ > kNamedShare ? std::string("a smaller ") + std::string(key) + " keeps it closer"
                                 : std::string(key) + " <= " + format_readable(dt * kOffsetAim / worst_) +
                                       " brings it to " + format_readable(100.0 * kOffsetAim) + " %");
}

void AmountLag::start(double rate) {
    first_rate_ = std::isfinite(rate) ? std::optional<double>(rate) : std::nullopt;
    worst_ = 0.0;
    told_.clear();
}

void AmountLag::watch(std::uint64_t step, std::uint64_t last, double rate, const Range& cA, double delta_c,
                      double weight, double dt, std::string_view key) {
    if (!first_rate_ || step == 0 || !(cA.max >= cA.min)) return;
    const double scale = std::fmax(cA.max - cA.min, 1e-3 * std::fmax(std::fabs(cA.min), std::fabs(cA.max)));
    const double lag = 0.5 * dt * std::fabs(rate - *first_rate_);
    const double share = lag * std::fabs(delta_c) / weight / scale;
    if (scale > 0.0 && weight > 0.0 && std::isfinite(share) && share > worst_) {
        worst_ = share;
        worst_lag_ = lag;
        worst_rate_ = rate;
        worst_range_ = cA.max - cA.min;
        worst_step_ = step;
    }
    // Told once, at the run's end: the share grows as the range shrinks.
    if (step != last || !told_.empty() || !(worst_ > kFires)) return;
    using core::format_readable;
    std::string t = "The oxide's amount changed at " + format_readable(*first_rate_) +
                    " of the box per unit time in the first step and at " + format_readable(worst_rate_) +
                    " at step " + std::to_string(worst_step_) + "; a step of " + std::string(key) + " = " +
                    format_readable(dt) + " follows that change to first order, and the amount may lie up to " +
                    format_readable(worst_lag_) + " of the box off a smaller step's: the A it holds moves cA_gamma and "
                    "mu_A up to " + format_readable(100.0 * worst_, 3) + " % of the range of cA_gamma (" +
                    format_readable(worst_range_) + " there) off what the model keeps; " + std::string(key) + " <= " +
                    format_readable(dt * kHolds / worst_) + " brings this estimate to " +
                    format_readable(100.0 * kHolds) + " %, which keeps them within 2 %";
    core::log_message(LogLevel::Warn, "oxide", step, t);
    told_.push_back(std::move(t));
}

}  // namespace tessalume::gp_oxide
