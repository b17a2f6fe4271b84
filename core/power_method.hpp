// The power method for the fastest mode of a linearised explicit step.
//
// The linearised steps of the models have the form dx/dt = -W B x with W symmetric positive
// semi-definite (mobilities, often with a diffusion stencil) and B symmetric (the Hessian of the free
// energy). The iteration runs on S = B W, which has the same eigenvalues and is self-adjoint in the
// product <x, y>_W = x . W y: its eigenvalues are real, the Rayleigh quotient
// rho = <x, S x>_W / <x, x>_W never exceeds the largest of them, and some eigenvalue lies within
// rho +- ||S x - rho x||_W / ||x||_W. The method stops once that interval is narrow; its upper end is
// what a stability limit is taken from.
//
// That interval holds the largest eigenvalue only if the iteration has seen its mode: a start that holds
// almost none of it (the last mode of a state that has since changed) settles on a slower mode, whose
// small residual passes for convergence. With x of unit W-norm and c its component along the largest
// mode, the largest eigenvalue lies at most ||S x - rho x||_W / c above rho, so the bound holds as long
// as c does not vanish. Every run therefore mixes a fixed vector of pseudo-random entries (the same
// for any run, any size and any number of workers) into its start, at PowerSettings::fresh of the
// start's W-norm: it holds a part of every mode, whatever the start held, and a run stops only once
// the modes above its estimate that this part brings in have faded. A mode faster by a share g of the
// rate keeps the residual above the tolerance t while c g > t, which the fixed part sees to down to g
// of some t / (fresh times its overlap with that mode). No bound from the iterates alone is strict for
// every matrix and start; a Gershgorin sum over the rows of S is, at the price of every coupling counted
// at its full magnitude, and the solvers take the iterates' bound with the fixed part mixed in.
//
// Sums run over fixed chunks combined in ascending order, so the result does not depend on the number
// of workers. The vector is kept from one run to the next: a run starts from where the last one ended,
// with the fixed vector mixed in.
#pragma once

#include <cstddef>
#include <functional>
#include <limits>
#include <span>
#include <vector>

namespace tessalume::core {

// The sum of a[i] * b[i] over fixed chunks of the index, combined in ascending order: the same for any
// number of workers. The spans must be of the same length.
double chunked_dot(std::span<const double> a, std::span<const double> b);

// How long the power method goes on.
struct PowerSettings {
    // Stop once the residual is at most this share of the Rayleigh quotient's magnitude (or, with a
    // shift, of its distance from the shift where that is larger).
    double tolerance = 1e-3;
    int most_iterations = 1000;
    // The iteration runs on S - shift I, so that the eigenvalue farthest from the shift dominates; the
    // estimate is of S itself.
    double shift = 0.0;
    // The share of the W-norm of a run's start that the fixed pseudo-random vector adds, so that the
    // start holds some of every mode (above). 0 runs from the start as it is.
    double fresh = 0.05;
};

// What a run of the power method found.
struct PowerEstimate {
    double rayleigh = 0.0;  // the Rayleigh quotient of the last vector
    double residual = 0.0;  // ||S x - rayleigh x||_W / ||x||_W of that vector
    int iterations = 0;
    bool converged = false;
    // False when the vector has no part that W sees (or is not finite): there is no mode to measure.
    bool found = false;
    // The ends of the interval that holds an eigenvalue of S.
    double upper() const { return rayleigh + residual; }
    double lower() const { return rayleigh - residual; }
};

class PowerMethod {
public:
    // y = W x and z = B y; each writes every entry of its output.
    using Apply = std::function<void(std::span<const double> in, std::span<double> out)>;

    // The iteration vector. Its size sets the dimension of a run; a run starts from its values (scaled
    // to unit W-norm, the fixed vector added) and leaves the last iterate there (of unit W-norm).
    std::vector<double>& vector() { return x_; }
    const std::vector<double>& vector() const { return x_; }

    PowerEstimate run(const Apply& metric, const Apply& map, const PowerSettings& settings);

    // The largest eigenvalue of S (settings.shift aside): where the eigenvalue of the largest magnitude
    // is negative (a mode that grows, of the model's own law), the method runs again from the same
    // start on S - sigma I, sigma the lower end of that eigenvalue's interval, whose largest
    // eigenvalue then dominates. A fast decay behind a faster growth is found so.
    PowerEstimate largest(const Apply& metric, const Apply& map, const PowerSettings& settings);

    // The values the method keeps per entry of its vector (the vector, two work vectors and the start).
    static constexpr std::size_t kValuesPerEntry = 4;
    // Sizes the method's vectors for `n` entries ahead of a run, so that a run allocates nothing.
    void reserve(std::size_t n);

private:
    // Adds the fixed vector at `share` of the W-norm to x (of unit W-norm), then scales x to unit
    // W-norm with y = W x.
    void mix_fixed(const Apply& metric, double share);

    std::vector<double> x_, y_, z_, start_;
};

}  // namespace tessalume::core
