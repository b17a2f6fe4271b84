#include "core/power_method.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "core/panic.hpp"
#include "core/parallel.hpp"

namespace tessalume::core {

namespace {

// The chunks of every sum and pass: fixed, so that the sums do not depend on the workers.
constexpr std::size_t kChunk = 4096;

// x <- x * factor, y <- y * factor.
void scale_both(std::span<double> x, std::span<double> y, double factor) {
    const std::size_t n = x.size();
    const std::size_t chunks = (n + kChunk - 1) / kChunk;
    parallel_for(0, chunks, 2 * kChunk, [&](std::size_t c) {
        const std::size_t hi = std::min(n, (c + 1) * kChunk);
        for (std::size_t i = c * kChunk; i < hi; ++i) {
            x[i] *= factor;
            y[i] *= factor;
        }
    });
}

// z <- z - shift * x.
void subtract_shift(std::span<double> z, std::span<const double> x, double shift) {
    const std::size_t n = z.size();
    const std::size_t chunks = (n + kChunk - 1) / kChunk;
    parallel_for(0, chunks, kChunk, [&](std::size_t c) {
        const std::size_t hi = std::min(n, (c + 1) * kChunk);
        for (std::size_t i = c * kChunk; i < hi; ++i) z[i] -= shift * x[i];
    });
}

// Entry i of the fixed vector mixed into every start: a pseudo-random value in [-1, 1) from i alone
// (the finaliser of splitmix64), so that it holds a part of every mode of any operator and is the same
// for any run and any number of workers.
double fixed_entry(std::size_t i) {
    std::uint64_t z = static_cast<std::uint64_t>(i) + 0x9e3779b97f4a7c15ull;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    z ^= z >> 31;
    return static_cast<double>(z >> 11) * 0x1.0p-52 - 1.0;
}

}  // namespace

double chunked_dot(std::span<const double> a, std::span<const double> b) {
    if (a.size() != b.size()) panic("chunked_dot: the vectors differ in length");
    return reduce_chunks(
        a.size(), kChunk, 0.0,
        [&](std::size_t lo, std::size_t hi) {
            // Four running sums, each over every fourth index, added in a fixed order at the end: the
            // same result for any split among workers, at four products per step of the processor.
            double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
            std::size_t i = lo;
            for (; i + 4 <= hi; i += 4) {
                s0 += a[i] * b[i];
                s1 += a[i + 1] * b[i + 1];
                s2 += a[i + 2] * b[i + 2];
                s3 += a[i + 3] * b[i + 3];
            }
            for (; i < hi; ++i) s0 += a[i] * b[i];
            return (s0 + s1) + (s2 + s3);
        },
        [](double acc, double part) { return acc + part; }, 2);
}

void PowerMethod::reserve(std::size_t n) {
    x_.reserve(n);
    y_.reserve(n);
    z_.reserve(n);
    start_.reserve(n);
}

PowerEstimate PowerMethod::largest(const Apply& metric, const Apply& map, const PowerSettings& settings) {
    start_.assign(x_.begin(), x_.end());
    PowerSettings plain = settings;
    plain.shift = 0.0;
    const PowerEstimate dominant = run(metric, map, plain);
    if (!dominant.found || dominant.rayleigh >= 0.0) return dominant;
    x_.assign(start_.begin(), start_.end());
    PowerSettings shifted = settings;
    shifted.shift = dominant.lower();
    PowerEstimate top = run(metric, map, shifted);
    top.iterations += dominant.iterations;
    return top;
}

// x <- x + share * f / ||f||_W, f the fixed vector (x of unit W-norm), then x scaled to unit W-norm
// again, with y = W x; z is the fixed vector's work space.
void PowerMethod::mix_fixed(const Apply& metric, double share) {
    const std::size_t n = x_.size();
    const std::size_t chunks = (n + kChunk - 1) / kChunk;
    parallel_for(0, chunks, kChunk, [&](std::size_t c) {
        const std::size_t hi = std::min(n, (c + 1) * kChunk);
        for (std::size_t i = c * kChunk; i < hi; ++i) z_[i] = fixed_entry(i);
    });
    metric(z_, y_);
    const double b = chunked_dot(z_, y_);
    if (b > 0.0 && std::isfinite(b)) {
        const double factor = share / std::sqrt(b);
        parallel_for(0, chunks, kChunk, [&](std::size_t c) {
            const std::size_t hi = std::min(n, (c + 1) * kChunk);
            for (std::size_t i = c * kChunk; i < hi; ++i) x_[i] += factor * z_[i];
        });
    }
    // W x and the W-norm of the mixed start, of which the iteration takes the unit vector.
    metric(x_, y_);
    const double a = chunked_dot(x_, y_);
    if (a > 0.0 && std::isfinite(a)) scale_both(x_, y_, 1.0 / std::sqrt(a));
}

PowerEstimate PowerMethod::run(const Apply& metric, const Apply& map, const PowerSettings& settings) {
    const std::size_t n = x_.size();
    y_.resize(n);
    z_.resize(n);
    PowerEstimate e;
    if (n == 0) return e;
    const double shift = settings.shift;
    metric(x_, y_);
    double a = chunked_dot(x_, y_);  // <x, x>_W
    if (!(a > 0.0) || !std::isfinite(a)) return e;
    {
        const double unit = 1.0 / std::sqrt(a);
        scale_both(x_, y_, unit);
        a = 1.0;
    }
    if (settings.fresh > 0.0) mix_fixed(metric, settings.fresh);
    double last_rho = 0.0, last_norm = 0.0;  // of the last iteration: its quotient and ||z||_W
    for (int it = 0; it < settings.most_iterations; ++it) {
        map(y_, z_);  // z = B W x
        if (shift != 0.0) subtract_shift(z_, x_, shift);
        const double b = chunked_dot(y_, z_);  // <x, (S - shift) x>_W
        const double rho = b / a;
        // The next iterate is z; its W-norm gives the residual of this one:
        // ||z - rho x||_W^2 = <z, z>_W - 2 rho <x, z>_W + rho^2 <x, x>_W.
        x_.swap(z_);
        metric(x_, y_);
        const double az = chunked_dot(x_, y_);
        if (!std::isfinite(az) || !std::isfinite(rho)) {
            // Not a number to measure: the last finite estimate stands, unconverged.
            x_.swap(z_);
            metric(x_, y_);
            return e;
        }
        const double r2 = az - 2.0 * rho * b + rho * rho * a;
        e.rayleigh = rho + shift;
        e.residual = std::sqrt(std::max(r2, 0.0) / a);
        e.iterations = it + 1;
        e.found = true;
        if (!(az > 0.0)) {
            // S x lies where W does not see it: x is a mode of rate `shift` exactly, and the last
            // iterate stays the vector.
            x_.swap(z_);
            metric(x_, y_);
            e.residual = 0.0;
            e.converged = true;
            return e;
        }
        last_rho = rho;
        last_norm = std::sqrt(az);
        scale_both(x_, y_, 1.0 / last_norm);
        a = 1.0;
        // Relative to the eigenvalue or, on a shifted operator, to its distance from the shift.
        if (e.residual <= settings.tolerance * std::max(std::abs(e.rayleigh), std::abs(rho))) {
            e.converged = true;
            break;
        }
    }
    if (e.found) {
        // The residual above loses half the digits to cancellation; the one stated is summed from the
        // residual vector itself, r = z - rho x (x, of unit W-norm, is in z_, z = ||z||_W times x_).
        const std::size_t chunks = (n + kChunk - 1) / kChunk;
        parallel_for(0, chunks, 2 * kChunk, [&](std::size_t c) {
            const std::size_t hi = std::min(n, (c + 1) * kChunk);
            for (std::size_t i = c * kChunk; i < hi; ++i) z_[i] = x_[i] * last_norm - last_rho * z_[i];
        });
        metric(z_, y_);
        const double r2 = chunked_dot(z_, y_);
        if (std::isfinite(r2)) e.residual = std::sqrt(std::max(r2, 0.0));
    }
    return e;
}

}  // namespace tessalume::core
