// The step of an oxygen potential mu in a cell of a phase with ln-type oxygen (content c = c_eq
// e^(mu/epsilon)), shared by the oxidation solvers whose phase is a pure metal or an alloy.
#pragma once

#include <cmath>
#include <limits>

namespace tessalume::gp_oxide {

// The step of mu in a cell keeps its content balance with the ln-type phase's uptake at the new
// potential: (1 - h)(c(mu + dmu) - c(mu)) + rest dmu = R dt, h the oxide's fraction, rest = h/k_oxide +
// chi_min the rest of the susceptibility and R the rate of the transport and the oxide's exchange at
// the old state. The phase's part of chi, x = (1 - h) c(mu)/epsilon, grows e-fold with every epsilon
// that mu rises, so forward Euler's rise R dt/(x + rest), which takes it at the old potential, would
// hold only while dt stays below a limit proportional to epsilon. With d = dmu/epsilon the balance
// reads x (e^d - 1) + rest d = (x + rest) d0, d0 = `explicit_rise`/epsilon; this returns dmu, with ln x
// (`log_x`) read only where x is at most kTinyPart (a part too small for a double keeps its
// logarithm), forward Euler's rise itself where there is no such phase, and is the same for the same
// arguments (no cell's result depends on another's).
constexpr double kTinyPart = 1e-290;

// The rise of balanced_rise_from beyond its series: Newton's iterations (out of line, as few cells
// need them), with b = (x + rest) d0 and whether x is tiny.
double balanced_rise_by_newton(double x, double log_x, double rest, double explicit_rise, double eps, double d0, double b,
                               bool tiny);

// balanced_rise with d0 and the phase's share of chi, `share`() = x/(x + rest) (called only where a
// small rise needs it), as the caller computes them: one that holds 1/epsilon and 1/chi takes them
// without a division.
template <class Share>
inline double balanced_rise_from(double x, double log_x, double rest, double explicit_rise, double eps, double d0,
                                 Share share) {
    const double b = d0 * (x + rest);
    // Below 1e-290 the phase's part is taken from its logarithm, which a content that underflowed keeps.
    const bool tiny = !(x > kTinyPart);
    // No such phase leaves forward Euler's rise exact; with no rest a phase drained below nothing has
    // no balance, and the run's checks of its oxygen report it.
    if ((tiny && log_x == -std::numeric_limits<double>::infinity()) || !std::isfinite(b) || !(rest > 0.0 || b > -x) ||
        d0 == 0.0) {
        return explicit_rise;
    }
    if (!tiny && std::fabs(d0) <= 1e-2) {
        // Forward Euler's rise misses the balance by about x d0^2/2, which a part x small against
        // the rest leaves below rounding.
        if ((x * std::fabs(d0)) <= 1e-16 * (x + rest)) return explicit_rise;
        if (std::fabs(d0) <= 1e-4) {
            // The balance over chi, d + s (d^2/2 + d^3/6 + d^4/24 + ...) = d0 with s = x/chi, inverted
            // by its series: what it leaves, of the order of d0^5, is rounding.
            const double q = share();
            const double a2 = -0.5 * q, a3 = q * (0.5 * q - 1.0 / 6.0), a4 = q * ((q * (5.0 / 12.0 - 0.625 * q)) - 1.0 / 24.0);
            return explicit_rise * (1.0 + d0 * (a2 + d0 * (a3 + d0 * a4)));
        }
    }
    return balanced_rise_by_newton(x, log_x, rest, explicit_rise, eps, d0, b, tiny);
}

// The new potential of a cell whose phase part x is tiny (at most kTinyPart), from the potential
// itself rather than from its rise: the old potential `mu` may lie so far below the phase's reach
// that mu/epsilon exceeds the digits of a double, and a rise that brings the cell back to where the
// phase holds its oxygen then ends within rounding of mu, which is many epsilon, e^(mu/epsilon) any
// content from nothing to overflow. The same balance in y = mu_new/epsilon, A e^y + rest y =
// (gain + rest mu)/epsilon + x with ln A = `log_A` (x = A e^(mu/epsilon)) and `gain` the content the
// cell takes in the step (the rise times chi), is solved by Newton's iterations from a bound of its
// root; `explicit_new`, mu plus forward Euler's rise, where it has no root or takes nothing in.
double balanced_potential_below_reach(double mu, double log_A, double x, double rest, double gain, double eps,
                                      double explicit_new);

// d0 and the share by division.
inline double balanced_rise(double x, double log_x, double rest, double explicit_rise, double eps) {
    return balanced_rise_from(x, log_x, rest, explicit_rise, eps, explicit_rise / eps, [&] { return x / (x + rest); });
}

}  // namespace tessalume::gp_oxide
