/*
 * Checks Field3D allocation and flat indexing, then the Laplacian's zero-flux stencil on small
 * hand-worked grids, on random fields compared bit for bit with a pointwise reference, under one
 * and eight workers, and on inputs it must refuse. reference_point recomputes each point through
 * Field3D::get with the same grouping of operations. That lets the tests compare results with
 * memcmp rather than with a tolerance.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "core/parallel.hpp"
#include "core/field.hpp"
#include "core/laplacian.hpp"
#include "core/panic.hpp"

using namespace tessalume::core;

namespace {

// The spacings are unequal (0.7, 1.3, 0.9), so a mixed-up axis coefficient changes the result; the
// seeded generator gives each shape the same data on every run.
Field3D random_field(std::size_t nx, std::size_t ny, std::size_t nz, unsigned seed) {
    Field3D f = Field3D::zeros(nx, ny, nz, 0.7, 1.3, 0.9);
    std::mt19937_64 gen(seed);
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    for (double& v : f.data) v = dist(gen);
    return f;
}

// Point-by-point evaluation of the zero-flux stencil through Field3D::get.
double reference_point(const Field3D& f, const Laplacian& L, std::size_t i, std::size_t j, std::size_t k) {
    const double c = f.get(i, j, k);
    // At index 0 the missing neighbour mirrors the one at index 1, giving 2*(at(1)-c), and
    // likewise at n-1. With n = 2, both points are boundaries and each uses the other. The
    // bracketing fixes the rounding that the bitwise comparison checks.
    auto term = [&](std::size_t idx, std::size_t n, double coef, auto at) {
        if (idx == 0) return (2.0 * (at(1) - c)) * coef;
        if (idx == n - 1) return (2.0 * (at(n - 2) - c)) * coef;
        return ((at(idx + 1) - 2.0 * c) + at(idx - 1)) * coef;
    };
    const double x = term(i, f.nx, L.cx, [&](std::size_t a) { return f.get(a, j, k); });
    const double y = term(j, f.ny, L.cy, [&](std::size_t a) { return f.get(i, a, k); });
    // A single plane has no z term at all, so cz, even infinite, never enters the sum.
    if (f.nz == 1) return x + y;
    return (x + y) + term(k, f.nz, L.cz, [&](std::size_t a) { return f.get(i, j, a); });
}

std::vector<double> apply(const Field3D& f, const Laplacian& L) {
    // Prefilling with NaN makes any point that apply leaves unwritten fail the comparisons.
    std::vector<double> out(f.data.size(), std::numeric_limits<double>::quiet_NaN());
    L.apply(f, out);
    return out;
}

}  // namespace

TEST(Field3D, ZerosAndIndexing) {
    Field3D f = Field3D::zeros(3, 2, 4, 0.5, 1.0, 2.0);
    EXPECT_EQ(f.data.size(), 24u);
    EXPECT_EQ(f.dz, 2.0);
    for (double v : f.data) EXPECT_EQ(v, 0.0);
    // The flat index is i + nx*(j + ny*k): for (1,1,2) this is 1 + 3*(1 + 2*2) = 16.
    f.data[1 + 3 * (1 + 2 * 2)] = 7.0;
    EXPECT_EQ(f.get(1, 1, 2), 7.0);
    EXPECT_EQ(f.get(2, 1, 3), 0.0);
    // Only the flat index is compared with the data length.
    EXPECT_EQ(f.get(4, 0, 0), f.data[4]);
    // (0,0,4) has the flat index 0 + 3*(0 + 2*4) = 24, which equals the data length, so it is
    // refused.
    EXPECT_THROW(f.get(0, 0, 4), Panic);
    EXPECT_THROW(f.get(SIZE_MAX, SIZE_MAX, SIZE_MAX), Panic);
    // Both size products exceed size_t (the second is 2^70), so allocation must panic rather than
    // wrap to a small buffer.
    EXPECT_THROW(Field3D::zeros(SIZE_MAX / 2, 3, 1, 1, 1, 1), Panic);
    EXPECT_THROW(Field3D::zeros(std::size_t{1} << 40, std::size_t{1} << 30, 1, 1, 1, 1), Panic);
}

TEST(Laplacian, Coefficients) {
    const Laplacian L(0.5, 2.0, 0.1);
    // Each coefficient is 1/d²: 1/0.25 = 4 and 1/4 = 0.25.
    EXPECT_EQ(L.cx, 4.0);
    EXPECT_EQ(L.cy, 0.25);
    EXPECT_EQ(L.cz, 1.0 / (0.1 * 0.1));
}

TEST(Laplacian, ConstantFieldGivesZeroEverywhere) {
    Field3D f = Field3D::zeros(5, 4, 3, 0.3, 0.7, 1.1);
    for (double& v : f.data) v = 2.75;
    for (double v : apply(f, Laplacian(0.3, 0.7, 1.1))) EXPECT_EQ(v, 0.0);
}

// Centre: x and y each give (0 - 2 + 0) = -2, so the sum is -4. An edge point such as (1,0) gets 0
// from x and 2*(1 - 0) = 2 from the mirrored y boundary. Corners get 0.
TEST(Laplacian, CentreSpikeOnThreeByThree) {
    Field3D f = Field3D::zeros(3, 3, 1, 1, 1, 1);
    f.data[4] = 1.0;
    const std::vector<double> expected = {0, 2, 0, 2, -4, 2, 0, 2, 0};
    EXPECT_EQ(apply(f, Laplacian(1, 1, 1)), expected);
}

// Each plane is constant in x and y, so only z contributes; cz = 1/0.25 = 4, and plane 0 gets 2*(4
// - 1)*4 = 24.
TEST(Laplacian, TwoPlanesMirrorAlongZ) {
    Field3D f = Field3D::zeros(3, 2, 2, 1, 1, 0.5);
    for (std::size_t i = 0; i < 6; ++i) {
        f.data[i] = 1.0;
        f.data[6 + i] = 4.0;
    }
    const auto out = apply(f, Laplacian(1, 1, 0.5));
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(out[i], 2.0 * (4.0 - 1.0) * 4.0);
        EXPECT_EQ(out[6 + i], 2.0 * (1.0 - 4.0) * 4.0);
    }
}

TEST(Laplacian, SinglePlaneIgnoresDz) {
    const Field3D f = random_field(6, 5, 1, 3);
    const auto a = apply(f, Laplacian(0.7, 1.3, 1.0));
    const auto b = apply(f, Laplacian(0.7, 1.3, 0.0));  // cz = inf would poison any z term
    EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(double)), 0);
    for (double v : b) EXPECT_TRUE(std::isfinite(v));
}

TEST(Laplacian, MatchesPointwiseStencilOnAllShapes) {
    struct Shape { std::size_t nx, ny, nz; };
    // Extents of 2 put every point on a boundary along that axis.
    const Shape shapes[] = {{2, 2, 1}, {2, 2, 2}, {2, 5, 3}, {5, 2, 1}, {3, 3, 3}, {7, 6, 5}, {9, 4, 2}};
    for (const auto& s : shapes) {
        const Field3D f = random_field(s.nx, s.ny, s.nz, static_cast<unsigned>(s.nx * 100 + s.ny * 10 + s.nz));
        const Laplacian L(f.dx, f.dy, f.dz);
        const auto out = apply(f, L);
        for (std::size_t k = 0; k < s.nz; ++k)
            for (std::size_t j = 0; j < s.ny; ++j)
                for (std::size_t i = 0; i < s.nx; ++i) {
                    const double want = reference_point(f, L, i, j, k);
                    const double got = out[i + s.nx * (j + s.ny * k)];
                    ASSERT_EQ(std::memcmp(&want, &got, sizeof(double)), 0)
                        << s.nx << "x" << s.ny << "x" << s.nz << " at (" << i << "," << j << "," << k << ")";
                }
    }
}

TEST(Laplacian, BitIdenticalForOneAndEightThreads) {
    // The first grid is small enough to stay on the calling thread, the second goes to the pool.
    for (const std::size_t nz : {40, 160}) {
        const Field3D f = random_field(33, 17, nz, 11);
        const Laplacian L(f.dx, f.dy, f.dz);
        auto with_workers = [&](std::size_t n) {
            tessalume::core::ScopedWorkerCount workers(n);
            return apply(f, L);
        };
        const auto one = with_workers(1);
        const auto eight = with_workers(8);
        ASSERT_EQ(one.size(), eight.size());
        EXPECT_EQ(std::memcmp(one.data(), eight.data(), one.size() * sizeof(double)), 0) << nz;
    }
}

// The output is prefilled with -9 and checked afterwards, so each refusal must happen before any
// element is written.
TEST(Laplacian, WrongSizesAreRefusedBeforeWriting) {
    const Laplacian L(1, 1, 1);
    const Field3D good = Field3D::zeros(4, 3, 2, 1, 1, 1);
    auto refused = [&](const Field3D& f, std::size_t out_len) {
        std::vector<double> out(out_len, -9.0);
        EXPECT_THROW(L.apply(f, out), Panic) << f.nx << "x" << f.ny << "x" << f.nz << " -> " << out_len;
        for (double v : out) EXPECT_EQ(v, -9.0);
    };
    // A 4x3x2 field has 24 points; output lengths of 23, 25 and 0 are refused.
    refused(good, 23);
    refused(good, 25);
    refused(good, 0);
    Field3D short_data = good;
    short_data.data.resize(20);
    refused(short_data, 24);
    Field3D lying = good;
    lying.nz = 3;  // sizes no longer match the data
    refused(lying, 36);
    // An extent of 1 along x or y, and nz = 0, are refused as well.
    refused(Field3D::zeros(1, 4, 1, 1, 1, 1), 4);
    refused(Field3D::zeros(4, 1, 3, 1, 1, 1), 12);
    refused(Field3D::zeros(2, 2, 0, 1, 1, 1), 0);

    // Writing into the field's own data would read values already overwritten.
    Field3D self = Field3D::zeros(3, 3, 1, 1, 1, 1);
    self.data[4] = 1.0;
    // Output aliasing the input is refused, and the spike stays in place.
    EXPECT_THROW(L.apply(self, self.data), Panic);
    EXPECT_EQ(self.data[4], 1.0);
}
