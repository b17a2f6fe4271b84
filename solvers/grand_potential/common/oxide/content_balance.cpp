#include "solvers/grand_potential/common/oxide/content_balance.hpp"

namespace tessalume::gp_oxide {

double balanced_rise_by_newton(double x, double log_x, double rest, double explicit_rise, double eps, double d0, double b,
                               bool tiny) {
    if (!tiny && std::fabs(d0) <= 1e-2) {
        // Two Newton steps from forward Euler's rise with e^d - 1 by its series to d^7: the first
        // leaves an error of at most d0^4/8, the second its square.
        double d = d0;
        for (int n = 0; n < 2; ++n) {
            const double m =
                x * (d * (1.0 + d * (0.5 + d * (1.0 / 6.0 + d * (1.0 / 24.0 + d * (1.0 / 120.0 + d * (1.0 / 720.0 + d / 5040.0)))))));
            d -= ((m + rest * d) - b) / ((m + x) + rest);
        }
        return eps * d;
    }
    double d = d0;
    // x (e^d - 1), exact where d is small.
    auto part = [&](double dd) { return tiny ? std::exp(log_x + dd) - x : x * std::expm1(dd); };
    // g(d) = x (e^d - 1) + rest d - b is increasing and convex, and its root lies at or below forward
    // Euler's rise (e^d - 1 >= d), and below ln(1 + b/x), where x e^d cannot overflow: from above the
    // root Newton's iterates fall to it without crossing it.
    if (b > 0.0) d = std::fmin(d, tiny ? std::log(b + x) - log_x : std::log1p(b / x));
    for (int n = 0; n < 64; ++n) {
        const double m = part(d);
        const double step = ((m + rest * d) - b) / ((m + x) + rest);
        if (!(step > 0.0)) break;
        d -= step;
        // Newton's error squares in each step, by at most half its size (g''/g' <= 1): below that it
        // is rounding.
        if (step <= 1e-9 * std::fabs(d)) break;
    }
    return d == d0 ? explicit_rise : eps * d;
}

double balanced_potential_below_reach(double mu, double log_A, double x, double rest, double gain, double eps,
                                      double explicit_new) {
    const double b = (gain + rest * mu) / eps + x;
    if (gain == 0.0 || !std::isfinite(b) || log_A == -std::numeric_limits<double>::infinity() || std::isnan(log_A)) {
        return explicit_new;
    }
    // g(y) = A e^y + rest y - b is increasing and convex. Without the phase its root is b/rest, without
    // the rest ln(b/A): the first bounds it from above, the second from above where it is not below 0
    // (and there A e^y stays finite), from below otherwise, where Newton's first step lands above it.
    if (!(rest > 0.0)) return b > 0.0 ? eps * (std::log(b) - log_A) : explicit_new;
    double y = b / rest;
    if (b > 0.0) y = std::fmin(y, std::log(b) - log_A);
    for (int n = 0; n < 100; ++n) {
        const double e = std::exp(log_A + y);
        const double step = ((e + rest * y) - b) / (e + rest);
        if (!std::isfinite(step)) break;
        y -= step;
        if (std::fabs(step) <= 1e-14 * std::fmax(1.0, std::fabs(y))) break;
    }
    return eps * y;
}

}  // namespace tessalume::gp_oxide
