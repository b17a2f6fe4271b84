#include "core/power_method.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <span>
#include <vector>

#include "core/parallel.hpp"

namespace {

using tessalume::core::PowerEstimate;
using tessalume::core::PowerMethod;
using tessalume::core::PowerSettings;

// S = B W with W = diag(w) and B = W^-1/2 Q diag(lambda) Q W^-1/2, Q the symmetric orthogonal
// reflection I - 2 v v^T / |v|^2: W B = W^1/2 Q diag(lambda) Q W^-1/2 has the eigenvalues lambda, and
// neither W B nor B W is symmetric.
struct Model {
    std::vector<double> w, lambda, v;

    std::vector<double> reflect(std::span<const double> x) const {
        double along = 0.0, vv = 0.0;
        for (std::size_t i = 0; i < x.size(); ++i) along += v[i] * x[i], vv += v[i] * v[i];
        std::vector<double> out(x.begin(), x.end());
        for (std::size_t i = 0; i < x.size(); ++i) out[i] -= 2.0 * along / vv * v[i];
        return out;
    }
    PowerMethod::Apply metric() const {
        return [this](std::span<const double> x, std::span<double> y) {
            for (std::size_t i = 0; i < x.size(); ++i) y[i] = w[i] * x[i];
        };
    }
    PowerMethod::Apply map() const {
        return [this](std::span<const double> y, std::span<double> z) {
            std::vector<double> t(y.size());
            for (std::size_t i = 0; i < y.size(); ++i) t[i] = y[i] / std::sqrt(w[i]);
            t = reflect(t);
            for (std::size_t i = 0; i < y.size(); ++i) t[i] *= lambda[i];
            t = reflect(t);
            for (std::size_t i = 0; i < y.size(); ++i) z[i] = t[i] / std::sqrt(w[i]);
        };
    }
};

Model model(std::vector<double> lambda) {
    Model m;
    m.lambda = std::move(lambda);
    for (std::size_t i = 0; i < m.lambda.size(); ++i) {
        m.w.push_back(0.5 + 0.37 * static_cast<double>(i % 7));
        m.v.push_back(1.0 + 0.1 * static_cast<double>(i % 5));
    }
    return m;
}

void checkerboard(PowerMethod& pm, std::size_t n) {
    pm.vector().assign(n, 0.0);
    for (std::size_t i = 0; i < n; ++i) pm.vector()[i] = i % 2 == 0 ? 1.0 : -0.7;
}

// The stated rate is the upper end of an interval that holds the eigenvalue the method converges to:
// at the tolerances the solvers use it never lies below the largest eigenvalue, where the Rayleigh
// quotient (and the ratio |S x| / |x|) creep up to it from below. Close eigenvalues converge slowly,
// which is where a method without a bound states too small a rate.
TEST(PowerMethod, TheStatedRateNeverLiesBelowTheLargestEigenvalue) {
    struct Case {
        const char* name;
        std::vector<double> lambda;
    };
    std::vector<double> clustered;
    for (int i = 0; i < 40; ++i) clustered.push_back(10.0 - 0.05 * i);
    std::vector<double> spread;
    for (int i = 0; i < 40; ++i) spread.push_back(1.0 + 0.5 * i * i / 40.0);
    for (const Case& c : {Case{"clustered", clustered}, Case{"spread", spread}, Case{"two", {3.0, 1.0}}}) {
        SCOPED_TRACE(c.name);
        const Model m = model(c.lambda);
        double top = c.lambda[0];
        for (double l : c.lambda) top = std::max(top, l);
        for (double tol : {3e-3, 1e-3, 1e-4, 1e-5}) {
            PowerMethod pm;
            checkerboard(pm, c.lambda.size());
            const PowerEstimate e = pm.run(m.metric(), m.map(), PowerSettings{.tolerance = tol, .most_iterations = 100000});
            ASSERT_TRUE(e.found);
            EXPECT_TRUE(e.converged);
            EXPECT_GE(e.upper(), top) << tol;
            EXPECT_LE(e.upper(), top * (1.0 + 2.0 * tol)) << tol;
            EXPECT_LE(e.rayleigh, top * (1.0 + 1e-12)) << tol;
        }
        PowerMethod pm;
        checkerboard(pm, c.lambda.size());
        const PowerEstimate e = pm.run(m.metric(), m.map(), PowerSettings{.tolerance = 1e-6, .most_iterations = 100000});
        EXPECT_TRUE(e.converged);
        EXPECT_GE(e.upper(), top);
        EXPECT_LE(e.upper(), top * (1.0 + 2e-6));
    }
}

// A run that starts from the last one's mode converges in a fraction of a cold start's iterations, as
// the fixed vector mixed into its start fades; without that vector, within a few.
TEST(PowerMethod, AWarmStartConvergesAtOnce) {
    std::vector<double> lambda;
    for (int i = 0; i < 30; ++i) lambda.push_back(5.0 - 0.1 * i);
    const Model m = model(lambda);
    PowerMethod pm;
    checkerboard(pm, lambda.size());
    const PowerSettings settings{.tolerance = 1e-4, .most_iterations = 100000};
    const PowerEstimate cold = pm.run(m.metric(), m.map(), settings);
    ASSERT_TRUE(cold.converged);
    EXPECT_GT(cold.iterations, 20);
    const PowerEstimate warm = pm.run(m.metric(), m.map(), settings);
    EXPECT_TRUE(warm.converged);
    EXPECT_LT(warm.iterations, cold.iterations / 4);
    EXPECT_GE(warm.upper(), 5.0);
    PowerSettings as_is = settings;
    as_is.fresh = 0.0;
    const PowerEstimate kept = pm.run(m.metric(), m.map(), as_is);
    EXPECT_TRUE(kept.converged);
    EXPECT_LE(kept.iterations, 2);
    EXPECT_GE(kept.upper(), 5.0);
}

// A growing mode (a negative eigenvalue) of larger magnitude than the fastest decay hides that decay
// from the plain method; largest() finds the decay behind it.
// The shifted run starts again from the first run's start: from the first run's last vector, the mode
// of -40 itself, it stays on that mode at a loose tolerance.
TEST(PowerMethod, TheLargestEigenvalueIsFoundBehindALargerNegativeOne) {
    const Model m = model({-40.0, -39.0, 3.0, 2.5, 1.0, 0.0, -5.0});
    for (double tol : {1e-8, 1e-4}) {
        SCOPED_TRACE(tol);
        const PowerSettings settings{.tolerance = tol, .most_iterations = 100000};
        PowerMethod plain;
        checkerboard(plain, 7);
        const PowerEstimate dominant = plain.run(m.metric(), m.map(), settings);
        EXPECT_LT(dominant.rayleigh, -39.0);
        PowerMethod pm;
        checkerboard(pm, 7);
        const PowerEstimate top = pm.largest(m.metric(), m.map(), settings);
        EXPECT_TRUE(top.converged);
        EXPECT_GE(top.upper(), 3.0);
        // The shifted run's tolerance is relative to the distance from the shift, some 43.
        EXPECT_NEAR(top.upper(), 3.0, 2.0 * 45.0 * tol);
    }
}

// A warm start that holds almost nothing of the largest mode: the mode the last runs converged to, or a
// start given so. The stated rate still bounds the largest eigenvalue.
TEST(PowerMethod, AStartWithoutTheFastestModeStillBoundsIt) {
    // B = diag(d) - the Laplacian of a chain of 200 nodes with zero-flux ends, W = I: the wells are
    // modes of their own, each held near its node.
    const std::size_t n = 200;
    std::vector<double> d(n, 0.0);
    d[50] = 10.0;
    d[150] = 9.0;
    const PowerMethod::Apply identity = [](std::span<const double> x, std::span<double> y) {
        std::copy(x.begin(), x.end(), y.begin());
    };
    const PowerMethod::Apply chain = [&](std::span<const double> y, std::span<double> z) {
        for (std::size_t i = 0; i < n; ++i) {
            const double left = i > 0 ? y[i - 1] : y[i], right = i + 1 < n ? y[i + 1] : y[i];
            z[i] = d[i] * y[i] + 2.0 * y[i] - left - right;
        }
    };
    const PowerSettings settings{.tolerance = 1e-4, .most_iterations = 4000};
    PowerMethod warm;
    checkerboard(warm, n);
    const PowerEstimate first = warm.largest(identity, chain, settings);
    ASSERT_TRUE(first.converged);
    EXPECT_NEAR(first.upper(), 12.2, 0.05);
    for (int check = 0; check < 100; ++check) warm.largest(identity, chain, settings);
    d[150] = 14.0;
    PowerMethod cold;
    checkerboard(cold, n);
    const PowerEstimate exact = cold.largest(identity, chain, PowerSettings{.tolerance = 1e-12, .most_iterations = 100000});
    ASSERT_NEAR(exact.rayleigh, 16.14, 0.01);
    const PowerEstimate after = warm.largest(identity, chain, settings);
    EXPECT_TRUE(after.converged);
    EXPECT_GE(after.upper(), exact.rayleigh);
    EXPECT_LE(after.upper(), exact.rayleigh * (1.0 + 2e-4));

    // Two modes, the start all but on the slower one.
    const Model two{{1.0, 1.0}, {1.0, 2.0}, {0.0, 1.0}};
    PowerMethod pm;
    pm.vector() = {1.0, 1e-4};
    const PowerEstimate e = pm.largest(two.metric(), two.map(), PowerSettings{.tolerance = 1e-3});
    EXPECT_GE(e.upper(), 2.0);
    EXPECT_LE(e.upper(), 2.0 * (1.0 + 2e-3));
}

// W may leave directions unseen (a diffusion stencil leaves constants): they carry no rate, and a
// vector that W does not see at all has no mode to measure.
TEST(PowerMethod, DirectionsTheMetricDoesNotSeeCarryNoRate) {
    Model m = model({2.0, 7.0, 1.0});
    m.v = {0.0, 0.0, 1.0};  // Q leaves the first two axes alone
    m.w = {1.0, 1.0, 1.0};
    const PowerMethod::Apply half_blind = [](std::span<const double> x, std::span<double> y) {
        y[0] = x[0];
        y[1] = 0.0;
        y[2] = x[2];
    };
    PowerMethod pm;
    pm.vector() = {1.0, 1.0, 1.0};
    const PowerEstimate e = pm.run(half_blind, m.map(), PowerSettings{.tolerance = 1e-10, .most_iterations = 10000});
    EXPECT_GE(e.upper(), 2.0);
    EXPECT_NEAR(e.upper(), 2.0, 1e-6);
    pm.vector() = {0.0, 1.0, 0.0};
    EXPECT_FALSE(pm.run(half_blind, m.map(), PowerSettings{}).found);
}

// The sums run over fixed chunks: the estimate and the vector are the same bits for any number of
// workers, on a vector long enough for the pool.
TEST(PowerMethod, TheSameBitsForAnyWorkerCount) {
    const std::size_t n = 300000;
    std::vector<double> d(n);
    for (std::size_t i = 0; i < n; ++i) d[i] = 1.0 + std::sin(0.37 * static_cast<double>(i)) * 0.5;
    const PowerMethod::Apply identity = [](std::span<const double> x, std::span<double> y) {
        std::copy(x.begin(), x.end(), y.begin());
    };
    const PowerMethod::Apply diagonal = [&](std::span<const double> y, std::span<double> z) {
        tessalume::core::parallel_for(0, n, 1, [&](std::size_t i) { z[i] = d[i] * y[i]; });
    };
    std::vector<PowerEstimate> estimates;
    std::vector<std::vector<double>> vectors;
    for (std::size_t workers : {1, 3, 8}) {
        tessalume::core::ScopedWorkerCount count(workers);
        PowerMethod pm;
        checkerboard(pm, n);
        estimates.push_back(pm.run(identity, diagonal, PowerSettings{.tolerance = 1e-3, .most_iterations = 50}));
        vectors.push_back(pm.vector());
    }
    for (std::size_t k = 1; k < estimates.size(); ++k) {
        EXPECT_EQ(estimates[k].rayleigh, estimates[0].rayleigh);
        EXPECT_EQ(estimates[k].residual, estimates[0].residual);
        EXPECT_EQ(vectors[k], vectors[0]);
    }
}

}  // namespace
