#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <set>

#include "core/parallel.hpp"
#include "core/rng.hpp"
#include "solvers/grain_growth/anisotropy.hpp"

using namespace tessalume::grain_growth;

namespace {
constexpr double kPi = std::numbers::pi;

double det(const Mat3& m) {
    return m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) + m[2] * (m[3] * m[7] - m[4] * m[6]);
}
}  // namespace

TEST(Orientation, CubicRotationsAreTheTwentyFourProperOnes) {
    std::set<Mat3> distinct;
    for (const Mat3& r : cubic_rotations()) {
        EXPECT_EQ(det(r), 1.0);
        int nonzero = 0;
        for (double v : r) nonzero += v != 0.0;
        EXPECT_EQ(nonzero, 3);
        distinct.insert(r);
    }
    EXPECT_EQ(distinct.size(), 24u);
}

TEST(Orientation, MatricesAreRotationsAndMisorientationRespectsCubicSymmetry) {
    for (const EulerAngles& e : random_euler_angles(20, 9)) {
        EXPECT_GE(e.phi1, 0.0);
        EXPECT_LT(e.phi1, 2 * kPi);
        EXPECT_GE(e.Phi, 0.0);
        EXPECT_LE(e.Phi, kPi);
        const Mat3 g = orientation_matrix(e.phi1, e.Phi, e.phi2);
        EXPECT_NEAR(det(g), 1.0, 1e-12);
        EXPECT_NEAR(misorientation_angle(g, g), 0.0, 1e-7);
    }
    const Mat3 id = orientation_matrix(0, 0, 0);
    EXPECT_EQ(id, (Mat3{1, 0, 0, 0, 1, 0, 0, 0, 1}));
    struct Row {
        double phi1, Phi, phi2, angle;
    };
    // About z by 90 degrees is a symmetry of the cube; 45 degrees is the largest twist about a cube axis;
    // 10 degrees stays 10 degrees.
    const Row rows[] = {{kPi / 2, 0, 0, 0.0}, {kPi / 4, 0, 0, kPi / 4}, {0, 10 * kPi / 180, 0, 10 * kPi / 180},
                        {kPi, 0, 0, 0.0}};
    for (const Row& r : rows) {
        EXPECT_NEAR(misorientation_angle(id, orientation_matrix(r.phi1, r.Phi, r.phi2)), r.angle, 1e-7);
    }
    // The angle is exactly the smallest arc cosine of the 24 symmetric variants, also for pairs where
    // several variants come near (symmetric orientations, twists of 45 degrees) and in every matrix entry.
    auto smallest = [](const Mat3& gi, const Mat3& gj) {
        double best = kPi;
        for (const Mat3& r : cubic_rotations()) {
            Mat3 rd{};
            for (int a = 0; a < 3; ++a) {
                for (int b = 0; b < 3; ++b) {
                    double d = 0.0;  // (R * gi^T * gj)[a][b], in the product's own order
                    for (int m = 0; m < 3; ++m) {
                        double t = 0.0;
                        for (int q = 0; q < 3; ++q) t += gi[q * 3 + m] * gj[q * 3 + b];
                        d += r[a * 3 + m] * t;
                    }
                    rd[a * 3 + b] = d;
                }
            }
            best = std::min(best, std::acos(std::clamp(((rd[0] + rd[4]) + rd[8] - 1.0) * 0.5, -1.0, 1.0)));
        }
        return best;
    };
    std::vector<EulerAngles> pool = random_euler_angles(60, 3);
    for (const Row& r : rows) pool.push_back(EulerAngles{r.phi1, r.Phi, r.phi2});
    pool.push_back(EulerAngles{kPi / 4, kPi / 4, 0.0});
    const auto theta = misorientation_matrix(pool);
    for (std::size_t i = 0; i < pool.size(); ++i) {
        const Mat3 gi = orientation_matrix(pool[i].phi1, pool[i].Phi, pool[i].phi2);
        for (std::size_t j = i + 1; j < pool.size(); ++j) {  // each pair as (lower, higher), mirrored
            const double angle = smallest(gi, orientation_matrix(pool[j].phi1, pool[j].Phi, pool[j].phi2));
            EXPECT_EQ(theta[i][j], angle) << i << ", " << j;
            EXPECT_EQ(theta[j][i], angle) << i << ", " << j;
        }
    }
    // The same draws in the same order: euler seed streams are reproducible.
    const auto a = random_euler_angles(3, 42), b = random_euler_angles(3, 42);
    EXPECT_EQ(a[2].phi2, b[2].phi2);
    auto rng = tessalume::core::SeededRng::from_seed_u64(42);
    const double u1 = rng.next_f64(), u2 = rng.next_f64(), u3 = rng.next_f64();
    EXPECT_EQ(a[0].phi1, 6.283185307179586 * u1);
    EXPECT_EQ(a[0].phi2, 6.283185307179586 * u2);
    EXPECT_EQ(a[0].Phi, std::acos(1.0 - 2.0 * u3));
}

TEST(KappaMatrix, OnePassOverThePairsGivesTheMatrixOfTheAngles) {
    // Pairs below and above the threshold, a pair at 0 (two equal orientations) and sigma_h = 0.
    std::vector<EulerAngles> angles = random_euler_angles(70, 11);
    angles.push_back(angles[3]);
    for (const double sigma_h : {0.6, 0.0}) {
        const KappaMatrix want = build_kappa_matrix(misorientation_matrix(angles), 1.5, sigma_h, 30.0);
        for (const std::size_t workers : {1u, 4u}) {
            const tessalume::core::ScopedWorkerCount scoped(workers);
            EXPECT_EQ(kappa_matrix_of(angles, 1.5, sigma_h, 30.0), want) << sigma_h << " at " << workers << " workers";
        }
    }
    EXPECT_TRUE(kappa_matrix_of({}, 1.5, 0.6, 30.0).empty());
}

TEST(KappaMatrix, HoldsEachPairOnceAndReadsItBothWays) {
    // Distinct values above the diagonal (the rest is never read): every pair reads its own value in
    // either order, the diagonal 0, and no two pairs share a place.
    const std::size_t n = 6;
    std::vector<std::vector<double>> rows(n, std::vector<double>(n, -1.0));
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t l = i + 1; l < n; ++l) rows[i][l] = static_cast<double>(10 * i + l);
    const KappaMatrix k = KappaMatrix::from_rows(rows);
    ASSERT_EQ(k.size(), n);
    for (std::size_t i = 0; i < n; ++i) {
        EXPECT_EQ(k(i, i), 0.0);
        for (std::size_t l = i + 1; l < n; ++l) {
            EXPECT_EQ(k(i, l), rows[i][l]) << i << ", " << l;
            EXPECT_EQ(k(l, i), rows[i][l]) << l << ", " << i;
        }
    }
    EXPECT_TRUE(KappaMatrix(0).empty());
    EXPECT_EQ(KappaMatrix(1), KappaMatrix::from_rows({{0.0}}));
}

TEST(KappaMatrix, ReadShockleyBelowThresholdAndLimits) {
    const double th = 30.0 * 0.017453292519943295;
    const double kappa = 2.0;
    auto entry = [&](double theta, double sigma_h) {
        return build_kappa_matrix({{0.0, theta}, {theta, 0.0}}, kappa, sigma_h, 30.0);
    };
    // At or above the threshold: exactly kappa; symmetric, zero diagonal.
    const KappaMatrix high = entry(th, 0.6);
    EXPECT_EQ(high(0, 1), kappa);
    EXPECT_EQ(high(1, 0), kappa);
    EXPECT_EQ(high(0, 0), 0.0);
    EXPECT_EQ(entry(1.0, 0.6)(0, 1), kappa);
    // Below: kappa (x (1 - ln x))^2, tending to kappa at the threshold.
    const double x = 0.5;
    const double sigma = 0.6 * x * (1.0 - std::log(x));
    EXPECT_EQ(entry(th * 0.5, 0.6)(0, 1), kappa * ((sigma / 0.6) * (sigma / 0.6)));
    EXPECT_NEAR(entry(std::nextafter(th, 0.0), 0.6)(0, 1), kappa, 1e-12);
    // The formula's limits instead of NaN: no misorientation gives 0, sigma_h = 0 gives the sigma_h-free ratio.
    EXPECT_EQ(entry(0.0, 0.6)(0, 1), 0.0);
    EXPECT_EQ(entry(0.0, 0.0)(0, 1), 0.0);
    const double r = x * (1.0 - std::log(x));
    EXPECT_DOUBLE_EQ(entry(th * 0.5, 0.0)(0, 1), kappa * r * r);
    EXPECT_EQ(entry(th * 0.5, 0.0)(0, 1), kappa * (r * r));
    // One grain: 1x1 with 0; no grains: empty.
    const KappaMatrix one = build_kappa_matrix({{0.0}}, kappa, 0.6, 30.0);
    EXPECT_EQ(one.size(), 1u);
    EXPECT_EQ(one(0, 0), 0.0);
    EXPECT_TRUE(build_kappa_matrix({}, kappa, 0.6, 30.0).empty());
}

TEST(KappaLocal, WeightedByPairsPresentAtEachPoint) {
    const KappaMatrix km = KappaMatrix::from_rows({{0.0, 0.5, 0.2}, {0.5, 0.0, 0.9}, {0.2, 0.9, 0.0}});
    // Points: one grain only; two grains; a pair too weak to count; three grains; all zero.
    const std::vector<double> e0{1.0, 0.8, 1e-4, 0.6, 0.0};
    const std::vector<double> e1{0.0, 0.6, 1e-4, 0.5, 0.0};
    const std::vector<double> e2{0.0, 0.0, 0.0, 0.4, 0.0};
    const std::vector<std::span<const double>> etas{e0, e1, e2};
    const std::vector<double> k = compute_kappa_local(etas, km, 1.0, 5);
    EXPECT_EQ(k[0], 1.0);
    const double w = (0.6 * 0.6) * (0.8 * 0.8);
    EXPECT_EQ(k[1], (w * 0.5) / (w + 1e-10));
    EXPECT_EQ(k[2], 1.0);
    const double w0 = 0.6 * 0.6, w1 = 0.5 * 0.5, w2 = 0.4 * 0.4;
    const double sum = ((w1 * w0) * 0.5 + (w2 * w0) * 0.2) + (w2 * w1) * 0.9;
    const double total = ((w1 * w0) + (w2 * w0)) + (w2 * w1);
    EXPECT_EQ(k[3], sum / (total + 1e-10));
    EXPECT_EQ(k[4], 1.0);
    // An order parameter without a row (possible only once NaN has entered) reads nothing outside the table.
    const std::vector<double> e3{std::nan(""), 0.0, 0.0, 0.0, 0.0};
    const std::vector<std::span<const double>> four{e0, e1, e2, e3};
    EXPECT_TRUE(std::isnan(compute_kappa_local(four, km, 1.0, 5)[0]));
}
