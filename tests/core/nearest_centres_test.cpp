// The binned nearest-centre search against a pass over every centre.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/nearest_centres.hpp"
#include "core/rng.hpp"

using namespace tessalume::core;

namespace {

// The signed minimum image of a difference along an axis of length L (0 adds nothing).
double min_image(double d, double L) {
    if (d > L * 0.5) d = d - L;
    if (d < -0.5 * L) d = d + L;
    return d;
}

// The nearest two of p by testing every centre in index order, the first of equals kept.
NearestTwo by_every_centre(const std::vector<BoxPoint>& centres, const BoxPoint& sides, const BoxPoint& p) {
    NearestTwo r{std::numeric_limits<double>::max(), std::numeric_limits<double>::max(), 0, 0};
    for (std::size_t k = 0; k < centres.size(); ++k) {
        const double x = min_image(p[0] - centres[k][0], sides[0]), y = min_image(p[1] - centres[k][1], sides[1]);
        const double z = min_image(p[2] - centres[k][2], sides[2]);
        const double d = std::sqrt((x * x + y * y) + z * z);
        if (d < r.d1) {
            r.d2 = r.d1, r.k2 = r.k1, r.d1 = d, r.k1 = k;
        } else if (d < r.d2) {
            r.d2 = d, r.k2 = k;
        }
    }
    return r;
}

struct Case {
    std::string what;
    BoxPoint sides;
    double spacing;            // 1: centres and points on grid indices; 0: anywhere
    std::array<std::size_t, 3> points;  // points per axis, evenly spaced over the side
    std::vector<BoxPoint> centres;
};

// n centres on the lattice of `step` grid indices of an nx x ny x nz grid: many points lie equally far from
// several centres, and repeated draws put several centres on one point.
Case on_lattice(std::size_t nx, std::size_t ny, std::size_t nz, std::size_t n, std::uint64_t step) {
    auto rng = SeededRng::from_seed_u64(n * 31 + nx);
    Case c{std::to_string(nx) + " x " + std::to_string(ny) + " x " + std::to_string(nz) + ", " + std::to_string(n) +
               " centres " + std::to_string(step) + " apart",
           {static_cast<double>(nx), static_cast<double>(ny), static_cast<double>(nz)}, 1.0, {nx, ny, nz}, {}};
    for (std::size_t g = 0; g < n; ++g) {
        c.centres.push_back({static_cast<double>(rng.below((nx + step - 1) / step) * step),
                             static_cast<double>(rng.below((ny + step - 1) / step) * step),
                             static_cast<double>(rng.below((nz + step - 1) / step) * step)});
    }
    return c;
}

}  // namespace

// The binned search gives what a pass over every centre gives, distances to the bit and ties to the lower
// index, for the nearest centre and the nearest two: centres on grid indices in 1-, 2- and 3-D (counts from
// one centre to more than the points, points equidistant from several centres, repeated centres), and
// centres anywhere in a plane (random, on a lattice whose points lie on bisectors, repeated, on the periodic
// edge, sides of unequal length or spacing).
TEST(NearestCentres, FindWhatEveryCentreGives) {
    std::mt19937_64 gen(11);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    const auto anywhere = [&](std::string what, double Lx, double Ly, std::size_t nx, std::size_t ny, std::size_t n) {
        Case c{std::move(what), {Lx, Ly, 0.0}, 0.0, {nx, ny, 1}, {}};
        for (std::size_t k = 0; k < n; ++k) c.centres.push_back({u(gen) * Lx, u(gen) * Ly, 0.0});
        return c;
    };
    std::vector<Case> cases{
        on_lattice(1, 1, 1, 3, 1),    on_lattice(8, 1, 1, 2, 2),     on_lattice(7, 1, 1, 5, 1),
        on_lattice(32, 32, 1, 1, 1),  on_lattice(32, 32, 1, 9, 4),   on_lattice(32, 32, 1, 60, 2),
        on_lattice(31, 29, 1, 200, 1), on_lattice(24, 24, 1, 700, 1), on_lattice(16, 16, 1, 300, 4),
        on_lattice(64, 3, 1, 40, 2),  on_lattice(12, 10, 8, 30, 2),  on_lattice(9, 9, 9, 400, 1),
        on_lattice(1, 20, 17, 25, 3), on_lattice(5, 40, 1, 12, 5),   on_lattice(10, 10, 10, 8, 5),
        anywhere("one seed", 16.0, 16.0, 16, 16, 1),
        anywhere("two seeds", 16.0, 16.0, 16, 16, 2),
        anywhere("a hundred seeds", 40.0, 40.0, 40, 40, 100),
        anywhere("a seed per point", 24.0, 24.0, 24, 24, 576),
        anywhere("more seeds than points", 8.0, 8.0, 8, 8, 300),
        anywhere("long and thin", 300.0, 2.0, 150, 4, 40),
        anywhere("one row", 64.0, 1.0, 64, 1, 9),
        anywhere("unequal spacings", 10.0, 90.0, 20, 30, 60),
        {"repeated seeds", {12.0, 12.0, 0.0}, 0.0, {12, 12, 1}, {{3.0, 3.0, 0.0}, {3.0, 3.0, 0.0}, {9.0, 3.0, 0.0}, {3.0, 3.0, 0.0}}},
        {"seeds on the edges",
         {10.0, 10.0, 0.0},
         0.0,
         {10, 10, 1},
         {{0.0, 0.0, 0.0}, {9.999999999, 0.0, 0.0}, {0.0, 9.999999999, 0.0}, {5.0, 5.0, 0.0}}},
    };
    Case lattice{"lattice, points on bisectors", {24.0, 24.0, 0.0}, 0.0, {48, 48, 1}, {}};
    for (int a = 0; a < 6; ++a)
        for (int b = 0; b < 6; ++b) lattice.centres.push_back({4.0 * a, 4.0 * b, 0.0});
    cases.push_back(lattice);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const NearestCentres search(c.centres, c.sides, c.spacing);
        std::size_t mismatches = 0;
        for (std::size_t k = 0; k < c.points[2]; ++k) {
            for (std::size_t j = 0; j < c.points[1]; ++j) {
                for (std::size_t i = 0; i < c.points[0]; ++i) {
                    BoxPoint p{};
                    const std::size_t at[3] = {i, j, k};
                    for (std::size_t a = 0; a < 3; ++a)
                        p[a] = static_cast<double>(at[a]) * (c.sides[a] / static_cast<double>(c.points[a]));
                    const NearestTwo want = by_every_centre(c.centres, c.sides, p);
                    const NearestTwo two = search.nearest_two(p);
                    const NearestCentre one = search.nearest(p);
                    const bool same = two.k1 == want.k1 && two.k2 == want.k2 && two.d1 == want.d1 &&
                                      two.d2 == want.d2 && one.k == want.k1 && one.d == want.d1;
                    if (!same && ++mismatches <= 3)
                        ADD_FAILURE() << "point (" << i << ", " << j << ", " << k << "): binned " << one.k << " | "
                                      << two.k1 << "@" << two.d1 << ", " << two.k2 << "@" << two.d2
                                      << "; every centre " << want.k1 << "@" << want.d1 << ", " << want.k2 << "@"
                                      << want.d2;
                }
            }
        }
    }
}

// Without centres the nearest is the count of centres (0) at the largest double; a single centre is the
// nearest everywhere and centre 0 at the largest double the second.
TEST(NearestCentres, NoneAndOne) {
    const NearestCentres none({}, {4.0, 4.0, 0.0}, 0.0);
    EXPECT_EQ(none.nearest({1.0, 1.0, 0.0}).k, 0u);
    EXPECT_EQ(none.nearest({1.0, 1.0, 0.0}).d, std::numeric_limits<double>::max());
    const NearestCentres one({{3.0, 0.0, 0.0}}, {4.0, 4.0, 0.0}, 0.0);
    const NearestTwo n = one.nearest_two({0.0, 0.0, 0.0});
    EXPECT_EQ(n.k1, 0u);
    EXPECT_EQ(n.d1, 1.0);  // through the wrap
    EXPECT_EQ(n.k2, 0u);
    EXPECT_EQ(n.d2, std::numeric_limits<double>::max());
}
