#include "core/step_limits.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>

#include "core/config_road.hpp"
#include "core/field.hpp"
#include "core/log.hpp"
#include "core/number_text.hpp"
#include "core/panic.hpp"
#include "core/parallel.hpp"
#include "core/stability.hpp"

namespace tessalume::core {

namespace {
constexpr std::size_t kChunk = std::size_t{1} << 15;
constexpr std::size_t kNone = static_cast<std::size_t>(-1);
}  // namespace

double diffusion_limit(double coefficient, std::initializer_list<double> spacings) {
    double inverse_squares = 0.0;
    for (double h : spacings) inverse_squares += 1.0 / (h * h);
    const double rate = 2.0 * coefficient * inverse_squares;
    if (!(rate > 0.0)) return std::numeric_limits<double>::infinity();
    return 1.0 / rate;
}

double damped_diffusion_limit(double coefficient, double rate, std::initializer_list<double> spacings) {
    const double inverse = 1.0 / diffusion_limit(coefficient, spacings) + (rate > 0.0 ? 0.5 * rate : 0.0);
    if (!(inverse > 0.0)) return std::numeric_limits<double>::infinity();
    return 1.0 / inverse;
}

double axis_spacing(std::uint64_t points, double spacing) {
    return points >= 2 ? spacing : std::numeric_limits<double>::infinity();
}

double coarser_spacing(std::initializer_list<GridAxis> axes) {
    double coarser = 0.0;
    for (const GridAxis& axis : axes) {
        if (axis.points >= 2) coarser = std::fmax(coarser, axis.spacing);
    }
    return coarser;
}

std::array<StepLimit, 2> allen_cahn_limits(double L, double kappa, double m, double gamma, std::string_view coefficient,
                                           std::initializer_list<double> spacings) {
    const double lk = L * kappa;
    const double curvature = m * std::max(2.0, 2.0 * gamma - 1.0);
    const std::string gradient = std::string(coefficient) + " = " + format_readable(lk);
    return {StepLimit{diffusion_limit(lk, spacings), "Allen-Cahn gradient term, " + gradient, true},
            StepLimit{damped_diffusion_limit(lk, L * curvature, spacings),
                      "Allen-Cahn gradient and linearised bulk terms, " + gradient +
                          ", bulk curvature = " + format_readable(curvature),
                      true}};
}

double coupled_decay_rate(double a, double k, double d) {
    // A negative exchange is a growth of the model, not of the step: it adds nothing.
    k = std::max(0.0, k);
    // The roots are those of r^2 - s r + a d with s = a + k + d, and the square root of their
    // discriminant s^2 - 4 a d is taken of (a + k - d)^2 + 4 d k, which adds two terms of one sign. The
    // extended type holds the square and the product of any two doubles, so no term overflows or
    // underflows; only a rate beyond the largest double becomes +inf.
    using Wide = long double;
    const Wide A = a, K = k, D = d;
    const Wide s = (A + K) + D;
    const Wide x = (A + K) - D;
    const Wide root = std::sqrt(x * x + (4 * D) * K);
    // For s >= 0 the larger root (s + root) / 2 adds terms of one sign. For s < 0 that sum cancels (a
    // outweighs k and d, and the larger root is small), so it comes from the product of the roots, a d,
    // over the smaller root (s - root) / 2, whose terms share a sign.
    const Wide rate = s >= 0 ? (s + root) / 2 : (A * D) / ((s - root) / 2);
    // + 0.0 makes the rate of a d = 0 with s < 0 a plain 0, whose limit 2 / rate is +inf.
    return static_cast<double>(rate) + 0.0;
}

double advised_time_step(double smallest) { return kAdviceMargin * smallest; }

namespace {

// A dt within this share of a limit is the limit itself: a dt written as the limit's decimal, or
// computed from the same numbers in another order, differs from it by a few roundings.
constexpr double kAtLimit = 1e-12;

bool reaches(double dt, double limit) { return dt >= limit * (1.0 - kAtLimit); }

constexpr int kDigits = 4;

// The digits that write dt and a limit it exceeds: 4, or as many more as make the two texts differ.
int distinct_digits(double dt, double limit) {
    int digits = kDigits;
    while (digits < 17 && format_readable(dt, digits) == format_readable(limit, digits)) ++digits;
    return digits;
}

// step_limit_message from "dt = ..." on: the warning line and the failure that names it share it.
std::string limit_and_advice(double dt, const StepLimit& limit, double bound, const StepLimit* binding,
                             std::string_view step_key) {
    // A dt above the limit is written with the digits that show it above; one at the limit within
    // rounding with 4 digits, as the limit.
    const bool above = dt > limit.limit;
    const int digits = above ? distinct_digits(dt, limit.limit) : kDigits;
    const std::string limit_text = format_readable(limit.limit, digits);
    std::string s = "dt = " + format_readable(dt, digits) + (above ? " exceeds" : " reaches") + " the " +
                    (limit.sharp ? "" : "estimated ") + (limit.kind == LimitKind::Accuracy ? "accuracy" : "stability") +
                    " limit " + limit_text + " of this model (" +
                    limit.term + ")";
    // The advice comes from the smallest limit: when that is another one, it is named too, by its value
    // and kind (a second term would make the line too long to read). Written alike, it would read as
    // smaller than itself; then the limit named gives the advice within its digits.
    const StepLimit* source = &limit;
    bool other_named = false;
    if (binding && binding != &limit && binding->limit < limit.limit) {
        const std::string binding_text = format_readable(binding->limit, digits);
        other_named = binding_text != limit_text;
        if (other_named) {
            s += ", and its " + std::string(binding->sharp ? "" : "estimated ") + "limit " + binding_text + " is smaller";
        }
        source = binding;
    }
    s += "; ";
    const std::string which = other_named ? "that" : "this";
    // A limit that underflows to 0 (a spacing whose inverse square, or a coefficient whose product with
    // it, overflows) leaves no dt to advise: every dt, that of the advice included, would be refused.
    // The term names the coefficient; the words stay few, as the terms are long.
    if (!(bound > 0.0)) {
        if (source->driver) {
            return s + source->driver->key + " = " + format_readable(source->driver->value) + " sets " + which +
                   " limit: no dt is within it, change it";
        }
        return s + "no dt is within it: coarsen the grid or lower the coefficient";
    }
    if (source->driver) {
        s += source->driver->key + " = " + format_readable(source->driver->value) + " sets " + which +
             " limit: change it, or ";
    }
    // The advised bound is rounded down, so that a dt taken from it is within the limit.
    return s + "use " + std::string(step_key) + " <= " + format_readable_down(bound);
}

}  // namespace

std::string step_limit_message(double dt, const StepLimit& limit, double bound, const StepLimit* binding,
                               std::string_view step_key) {
    return "Time step " + limit_and_advice(dt, limit, bound, binding, step_key);
}

std::string step_limit_message(double dt, const StepLimit& limit) {
    return step_limit_message(dt, limit, advised_time_step(limit.limit));
}

std::optional<CoreError> check_time_step(double dt, std::span<const StepLimit> limits, std::string_view target,
                                         std::string_view step_key) {
    // The smallest sharp limit reached is the one named; the advice keeps the margin below the
    // smallest limit of all, so that "use dt <= {bound}" passes the estimates as well.
    const StepLimit* refused = nullptr;
    const StepLimit* binding = nullptr;  // the smallest limit, which the advice comes from
    double smallest = std::numeric_limits<double>::infinity();
    for (const StepLimit& l : limits) {
        if (!std::isfinite(l.limit)) continue;
        if (l.limit < smallest) binding = &l;
        smallest = std::min(smallest, l.limit);
        if (l.sharp && reaches(dt, l.limit) && (!refused || l.limit < refused->limit)) refused = &l;
    }
    const double bound = advised_time_step(smallest);
    if (refused) return CoreError::configuration(step_limit_message(dt, *refused, bound, binding, step_key));
    for (const StepLimit& l : limits) {
        if (!l.sharp && std::isfinite(l.limit) && reaches(dt, l.limit)) {
            const std::string text = limit_and_advice(dt, l, bound, binding, step_key);
            config::warn_once_per_entry(target, "Time step " + text);
            // A run that fails with no cause measured names this warning: the program told of a dt
            // beyond its estimate and of the dt it advises, which is the dt to try.
            config::note_warned_time_step({dt / l.limit, "; the load warned that " + text});
        }
    }
    return std::nullopt;
}

std::optional<CoreError> check_time_step(double dt, std::initializer_list<StepLimit> limits,
                                         std::string_view target) {
    return check_time_step(dt, std::span<const StepLimit>(limits.begin(), limits.size()), target);
}

bool within_sharp_limits(double dt, std::span<const StepLimit> limits) {
    return std::none_of(limits.begin(), limits.end(), [dt](const StepLimit& l) {
        return l.sharp && std::isfinite(l.limit) && reaches(dt, l.limit);
    });
}

bool within_every_limit(double dt, std::span<const StepLimit> limits) {
    return std::none_of(limits.begin(), limits.end(),
                        [dt](const StepLimit& l) { return std::isfinite(l.limit) && reaches(dt, l.limit); });
}

std::string out_of_range_message(std::uint64_t step, std::string_view field, double value, double lo, double hi,
                                 std::size_t i, std::size_t j, std::size_t k) {
    std::string s = "Simulation became unstable at step " + std::to_string(step) + ": ";
    s.append(field);
    s += " = " + format_outside(value, lo, hi) + " left the range [" + format_readable(lo) + ", " + format_readable(hi) +
         "] that the model keeps it in (at cell " + std::to_string(i) + ", " + std::to_string(j) + ", " +
         std::to_string(k) + ")";
    s.append(kSmallerStepUnknown);
    return s;
}

std::optional<CoreError> check_range(std::uint64_t step, std::string_view field, std::span<const double> data,
                                     std::size_t nx, std::size_t ny, double lo, double hi) {
    const std::size_t found = reduce_chunks(
        data.size(), kChunk, kNone,
        [&](std::size_t a, std::size_t b) {
            for (std::size_t i = a; i < b; ++i) {
                const double v = data[i];
                if (!(v >= lo && v <= hi) || !std::isfinite(v)) return i;
            }
            return kNone;
        },
        [](std::size_t acc, std::size_t v) { return acc != kNone ? acc : v; });
    if (found == kNone) return std::nullopt;
    const double v = data[found];
    if (!std::isfinite(v)) return unstable_error(step, field, found, nx, ny);
    const std::size_t x = nx == 0 ? 1 : nx, y = ny == 0 ? 1 : ny;
    return CoreError::execution(
        out_of_range_message(step, field, v, lo, hi, found % x, (found / x) % y, found / x / y));
}

double ordered_mean(std::span<const double> data) {
    if (data.empty()) return 0.0;
    const double sum = reduce_chunks(
        data.size(), kChunk, 0.0,
        [&](std::size_t a, std::size_t b) {
            double part = 0.0;
            for (std::size_t i = a; i < b; ++i) part += data[i];
            return part;
        },
        [](double acc, double v) { return acc + v; });
    return sum / static_cast<double>(data.size());
}

NodeWeights node_weights(std::size_t nx, std::size_t ny, std::size_t nz, bool mirrored) {
    return {{nx, ny, nz}, {mirrored, mirrored, mirrored}};
}

double weighted_mean(std::span<const double> data, const NodeWeights& w) {
    if (w.uniform()) return ordered_mean(data);
    const auto [nx, ny, nz] = w.points;
    const auto cells = checked_grid_size(nx, ny, nz);
    if (!cells || *cells != data.size()) panic("weighted mean: the data do not fill the grid of the weights");
    if (data.empty()) return 0.0;
    // An axis of one node has no ends to halve: its node is its own neighbour.
    auto end_weight = [&](int axis) { return w.half_ends[axis] && w.points[axis] > 1 ? 0.5 : 1.0; };
    auto weight = [&](int axis, std::size_t q) {
        return q == 0 || q + 1 == w.points[axis] ? end_weight(axis) : 1.0;
    };
    auto total = [&](int axis) { return static_cast<double>(w.points[axis]) - 2.0 * (1.0 - end_weight(axis)); };
    const double ex = end_weight(0);
    const std::size_t rows = ny * nz, rows_per_chunk = std::max<std::size_t>(1, kChunk / nx);
    const double sum = reduce_chunks(
        rows, rows_per_chunk, 0.0,
        [&](std::size_t a, std::size_t b) {
            double part = 0.0;
            for (std::size_t r = a; r < b; ++r) {
                const double* v = data.data() + r * nx;
                double row = v[0] * ex;
                for (std::size_t i = 1; i + 1 < nx; ++i) row += v[i];
                if (nx > 1) row += v[nx - 1] * ex;
                part += row * (weight(1, r % ny) * weight(2, r / ny));
            }
            return part;
        },
        [](double acc, double v) { return acc + v; }, nx);
    return sum / ((total(0) * total(1)) * total(2));
}

ConservedMean conserved_mean(std::span<const double> data, double span, const NodeWeights& weights, double drift) {
    const double mean = weighted_mean(data, weights);
    const double scale = std::max(std::abs(mean), std::abs(span));
    return {mean, std::max(drift * scale, kConservedMeanDrift * kConservedScaleFloor), weights};
}

std::string drift_message(std::uint64_t step, std::string_view field, double start, double now) {
    std::string s = "Simulation became unstable at step " + std::to_string(step) + ": the mean of ";
    s.append(field);
    int digits = 4;
    while (digits < 17 && format_readable(start, digits) == format_readable(now, digits)) ++digits;
    s += " moved from " + format_readable(start, digits) + " to " + format_readable(now, digits) +
         ", though the model conserves it";
    s.append(kSmallerStepUnknown);
    return s;
}

std::optional<CoreError> check_conserved_mean(std::uint64_t step, std::string_view field, std::span<const double> data,
                                              const ConservedMean& kept) {
    const double now = weighted_mean(data, kept.weights);
    // A value that is not finite, or a sum of finite values that overflows, is the finite checks' to
    // report, with the field's cell or the statistic's name.
    if (!std::isfinite(now) || std::abs(now - kept.start) <= kept.tolerance) return std::nullopt;
    return CoreError::execution(drift_message(step, field, kept.start, now));
}

}  // namespace tessalume::core
