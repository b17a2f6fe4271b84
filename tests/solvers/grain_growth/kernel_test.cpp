// The fused Allen-Cahn step against a plain point-by-point evaluation of the model built on the core
// Laplacians, the initial polycrystal, grain ids and statistics.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/parallel.hpp"
#include "core/field.hpp"
#include "core/laplacian.hpp"
#include "core/panic.hpp"
#include "core/periodic.hpp"
#include "core/rng.hpp"
#include "solvers/grain_growth/kernel.hpp"

using namespace tessalume::grain_growth;
namespace core = tessalume::core;

namespace {

// Compares the raw bytes rather than using ==, so the sign of zero and the exact NaN bits must
// also match: -0.0 differs from +0.0 here, and a NaN matches a NaN with the same bits.
bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// Builds n fields from one stream seeded by seed. Each value draws u: below zero_share it is 0;
// the next 0.2 of the range gives a tiny value ldexp(draw, -10 - k) with k from below(30), taking
// two more draws; otherwise it is a fresh draw in [0, 1). With zero_share 0.4, about 40% are zeros
// and 20% are tiny.
FieldSet random_fields(GridShape g, std::size_t n, std::uint64_t seed, double zero_share) {
    auto rng = core::SeededRng::from_seed_u64(seed);
    // One vector per field, each holding every grid point with x fastest.
    FieldSet f(n, std::vector<double>(g.size()));
    for (auto& field : f) {
        for (double& v : field) {
            const double u = rng.next_f64();
            // Zeros, tiny values around the anisotropy threshold (w = eta^2 eta'^2 near 1e-12), ordinary values.
            v = u < zero_share ? 0.0 : u < zero_share + 0.2 ? std::ldexp(rng.next_f64(), -10 - static_cast<int>(rng.below(30)))
                                                            : rng.next_f64();
        }
    }
    return f;
}

// `f` with whole rows where a field is absent, as a grain leaves the rows away from it: +0, -0 and values
// whose squares are +0, or a lone NaN among zeros (which the other fields' sums must see).
FieldSet with_absent_rows(FieldSet f, GridShape g) {
    for (std::size_t i = 0; i < f.size(); ++i) {
        for (std::size_t r = 0; r < g.ny * g.nz; ++r) {
            // The kind depends on both the row and the field, so a row that is absent in one field
            // is present in its neighbours, and the sums over the other fields meet every mix.
            const std::size_t kind = (r + i) % 4;
            for (std::size_t x = 0; x < g.nx && kind != 3; ++x) {
                double& v = f[i][r * g.nx + x];
                // 1e-170 squared is 1e-340, which is below the smallest subnormal double and
                // rounds to +0, so these points test squares that vanish from values that are not
                // zero. The NaN sits at x = 1 in every fifth row, so grids with nx = 1 never get
                // one.
                v = kind == 0 ? 0.0 : kind == 1 ? (x % 2 == 0 ? 1e-170 : -0.0) : (x == 1 && r % 5 == 2 ? std::nan("") : 0.0);
            }
        }
    }
    return f;
}

// The model exactly as stated, one point and one order parameter at a time, with the core operators.
FieldSet reference_step(GridShape g, const StepCoefficients& c, const FieldSet& old, const KappaMatrix* km) {
    // Reference for allen_cahn_step. The parentheses in the update fix the order of the
    // floating-point operations, because the kernel's result is compared bit for bit.
    const std::size_t n = old.size(), count = g.size();
    // Without a kappa matrix every point uses the scalar kappa.
    std::vector<double> kloc(count, c.kappa);
    if (km) {
        for (std::size_t p = 0; p < count; ++p) {
            // The local coefficient is an average of the pair coefficients, weighted by w =
            // eta_i^2 eta_l^2 over pairs i < l. For example, two fields at 0.5 give w = 0.0625 and
            // kloc = 0.0625 k01 / (0.0625 + 1e-10), which is just below k01.
            double sum = 0.0, total = 0.0;
            for (std::size_t i = 0; i < n; ++i) {
                const double wi = old[i][p] * old[i][p];
                // A zero square skips the pair, so a NaN in the other field never enters the sum
                // through NaN * 0. NaN == 0.0 is false, so a NaN square itself is not skipped and
                // does poison the point.
                if (wi == 0.0) continue;
                for (std::size_t l = i + 1; l < n; ++l) {
                    const double wl = old[l][p] * old[l][p];
                    if (wl == 0.0) continue;
                    const double w = wl * wi;
                    total += w;
                    sum += w * (*km)(i, l);
                }
            }
            // If there is no weight, or the weight is below 1e-12, the scalar kappa is used. This
            // covers n = 1, and any point where at most one field is nonzero.
            kloc[p] = total < 1e-12 ? c.kappa : sum / (total + 1e-10);
        }
    }
    FieldSet out(n, std::vector<double>(count));
    for (std::size_t i = 0; i < n; ++i) {
        std::vector<double> lap(count);
        // cx, cy and cz already carry the grid spacings. The zero-flux path builds a Field3D only
        // to carry the data, and it sets the coefficients on the Laplacian directly.
        if (c.periodic) {
            lap = core::periodic_laplacian_3d(old[i], g.nx, g.ny, g.nz, c.cx, c.cy, c.cz);
        } else {
            core::Field3D f = core::Field3D::zeros(g.nx, g.ny, g.nz, 1.0, 1.0, 1.0);
            f.data = old[i];
            core::Laplacian L;
            L.cx = c.cx;
            L.cy = c.cy;
            L.cz = c.cz;
            L.apply(f, lap);
        }
        for (std::size_t p = 0; p < count; ++p) {
            const double eta = old[i][p];
            double S = 0.0;
            // S is the sum of the squares of every other field at this point. It is the coupling
            // that carries a NaN from one field into all the others.
            for (std::size_t k = 0; k < n; ++k)
                if (k != i) S += old[k][p] * old[k][p];
            // The update is eta + dt * L * (kloc * lap - omega * (eta^3 - eta + 2 gamma eta S)),
            // written in the operation order the kernel uses.
            const double a = (eta * eta) * eta - eta;
            const double b = ((c.gamma + c.gamma) * eta) * S + a;
            const double cc = kloc[p] * lap[p] - c.omega * b;
            const double v = (cc * c.mobility) * c.dt + eta;
            // std::clamp compares with <, which is false for NaN, so a NaN leaves the clamp
            // unchanged while finite values outside [0, 1] are held at 0 or 1.
            out[i][p] = std::clamp(v, 0.0, 1.0);
        }
        // In the periodic case each updated field then gets its ghost layers from the core
        // routine, so the output includes those layers.
        if (c.periodic) core::apply_periodic_ghost_layers(out[i], g.nx, g.ny, g.nz);
    }
    return out;
}

// Uses a fixed seed 7 so that every case sees the same coefficients. Only the upper triangle is
// filled: upper_row(i)[j - i - 1] holds pair (i, j), with values in [0.2, 1.2). For n = 4, row 0
// holds pairs (0,1), (0,2) and (0,3) at offsets 0, 1 and 2.
KappaMatrix random_kappa_matrix(std::size_t n) {
    auto rng = core::SeededRng::from_seed_u64(7);
    KappaMatrix k(n);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i + 1; j < n; ++j) k.upper_row(i)[j - i - 1] = 0.2 + rng.next_f64();
    return k;
}

}  // namespace

TEST(AllenCahnStep, MatchesThePointwiseModelBitForBit) {
    struct Case {
        GridShape grid;
        bool periodic;
        bool anisotropic;
        std::size_t n;
    };
    // The cases cover both boundaries, with and without anisotropy, grids one point wide along
    // each axis, and a single field (no pairs, so kloc is kappa everywhere). The last two cases
    // are big enough to be split over the workers.
    const Case cases[] = {
        {{7, 5, 1}, true, false, 4},  {{7, 5, 1}, false, false, 4}, {{6, 5, 4}, true, false, 3},
        {{6, 5, 4}, false, false, 3}, {{5, 4, 2}, false, true, 5},  {{8, 6, 3}, true, true, 6},
        {{2, 2, 1}, false, false, 2}, {{1, 6, 1}, true, false, 2},  {{4, 1, 3}, true, true, 3},
        {{9, 3, 1}, false, true, 1},
        // Large enough to be split over the pool.
        {{64, 48, 1}, true, true, 12},    {{40, 30, 3}, false, false, 10},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << k.grid.nx << "x" << k.grid.ny << "x" << k.grid.nz << " periodic=" << k.periodic
                                        << " aniso=" << k.anisotropic);
        StepCoefficients c;
        c.dt = 0.05;
        c.kappa = 0.7;
        c.mobility = 1.3;
        c.omega = 2.0;
        c.gamma = 1.5;
        // The coefficients have the form 1/dx^2, with unequal spacings so that the axes cannot be
        // swapped unnoticed.
        c.cx = 1.0 / (0.9 * 0.9);
        c.cy = 1.0 / (1.1 * 1.1);
        c.cz = 0.25;
        c.periodic = k.periodic;
        const KappaMatrix km = random_kappa_matrix(k.n);
        const KappaMatrix* kp = k.anisotropic ? &km : nullptr;
        for (bool absent : {false, true}) {
            SCOPED_TRACE(absent ? "rows without some fields" : "random fields");
            // Every case uses seed 3, and the absent-row variant is derived from the same random
            // fields.
            const FieldSet random = random_fields(k.grid, k.n, 3, 0.4);
            const FieldSet old = absent ? with_absent_rows(random, k.grid) : random;
            const FieldSet want = reference_step(k.grid, c, old, kp);
            // The kernel must give the same bits for 1 and for 3 workers.
            for (int threads : {1, 3}) {
                tessalume::core::ScopedWorkerCount workers(static_cast<std::size_t>(threads));
                // Both outputs are prefilled with -1, so any point the step fails to write shows
                // up as a mismatch.
                FieldSet next(k.n, std::vector<double>(k.grid.size(), -1.0));
                std::vector<double> ids(k.grid.size(), -1.0), want_ids(k.grid.size());
                allen_cahn_step(k.grid, c, old, next, kp, ids);
                for (std::size_t i = 0; i < k.n; ++i) EXPECT_TRUE(same_bits(next[i], want[i])) << "field " << i;
                // The ids written by the step must equal the argmax of the reference's new fields,
                // not of the old ones.
                compute_grain_ids(want, want_ids);
                EXPECT_EQ(ids, want_ids);
            }
        }
    }
}

TEST(AllenCahnStep, FixedPointsClampAndNaN) {
    const GridShape g{3, 3, 1};
    StepCoefficients c;
    c.dt = 0.1;
    c.kappa = 1.0;
    c.mobility = 1.0;
    c.omega = 2.0;
    c.gamma = 1.5;
    c.cx = c.cy = c.cz = 1.0;
    // A pure grain (eta 1, others 0, flat) stays exactly 1; all-zero stays 0.
    FieldSet old{std::vector<double>(9, 1.0), std::vector<double>(9, 0.0)};
    // With a flat eta of 1 and the others 0, the Laplacian, S and eta^3 - eta are all 0, so the
    // update adds exactly nothing. The all-zero field likewise stays 0.
    FieldSet next(2, std::vector<double>(9));
    allen_cahn_step(g, c, old, next, nullptr);
    for (double v : next[0]) EXPECT_EQ(v, 1.0);
    for (double v : next[1]) EXPECT_EQ(v, 0.0);
    // A large dt drives values out of [0, 1]: they are clamped; NaN passes through.
    c.dt = 100.0;
    // The NaN at the centre of the 3x3 grid reaches its neighbours through the Laplacian, so only
    // points that are still finite are checked against the clamp bounds.
    old[0] = {0.5, 0.9, 0.1, 0.5, std::nan(""), 0.5, 0.5, 0.5, 0.5};
    old[1] = std::vector<double>(9, 0.0);
    allen_cahn_step(g, c, old, next, nullptr);
    EXPECT_TRUE(std::isnan(next[0][4]));
    for (std::size_t p = 0; p < 9; ++p) {
        if (p == 4 || std::isnan(next[0][p])) continue;
        EXPECT_TRUE(next[0][p] == 0.0 || next[0][p] == 1.0) << p << ": " << next[0][p];
    }
}

TEST(AllenCahnStep, ZeroFluxNeedsTwoPointsAlongXAndY) {
    StepCoefficients c;
    c.periodic = false;
    FieldSet old{std::vector<double>(3, 0.5)};
    FieldSet next{std::vector<double>(3)};
    // nx = 1 leaves no neighbour along x for the zero-flux stencil, so the step must panic instead
    // of computing.
    EXPECT_THROW(allen_cahn_step(GridShape{1, 3, 1}, c, old, next, nullptr), core::Panic);
}

TEST(Laplacians, MatchCoreOperators) {
    const GridShape shapes[] = {{5, 4, 1}, {2, 2, 2}, {6, 3, 5}, {3, 7, 2}};
    for (GridShape g : shapes) {
        // zero_share 0 means no forced zeros, but about a fifth of the values are still tiny.
        const FieldSet f = random_fields(g, 1, 11, 0.0);
        std::vector<double> mine(g.size()), theirs(g.size());
        zero_flux_laplacian(g, f[0], 1.0, 2.0, 0.5, mine);
        core::Field3D field = core::Field3D::zeros(g.nx, g.ny, g.nz, 1.0, 1.0, 1.0);
        field.data = f[0];
        core::Laplacian L;
        L.cx = 1.0;
        L.cy = 2.0;
        L.cz = 0.5;
        L.apply(field, theirs);
        EXPECT_TRUE(same_bits(mine, theirs));
        periodic_laplacian(g, f[0], 1.0, 2.0, 0.5, mine);
        EXPECT_TRUE(same_bits(mine, core::periodic_laplacian_3d(f[0], g.nx, g.ny, g.nz, 1.0, 2.0, 0.5)));
        std::vector<double> a = f[0], b = f[0];
        // The kernel's ghost-layer refresh must give the same bytes as the core routine on a copy
        // of the same data.
        refresh_ghost_layers(g, a);
        core::apply_periodic_ghost_layers(b, g.nx, g.ny, g.nz);
        EXPECT_TRUE(same_bits(a, b));
    }
}

TEST(InitialState, VoronoiTiesWrapAndHalfBox) {
    // Two centres on one voxel: the lower index takes every voxel.
    const GridShape g{8, 1, 1};
    const std::vector<Centre> same{{2, 0, 0}, {2, 0, 0}};
    // Equal distances go to the lower centre index, so the duplicate centre gets no voxel.
    for (std::int32_t l : assign_grains_voronoi(g, same)) EXPECT_EQ(l, 0);
    // Centres at x = 0 and x = 4 on 8 points: x = 7 is 1 away from 0 through the wrap; x = 2 and x = 6
    // are equally far from both (tie to 0). The half-box distance 4 is kept, not wrapped.
    const std::vector<Centre> two{{0, 0, 0}, {4, 0, 0}};
    const std::vector<std::int32_t> want{0, 0, 0, 1, 1, 1, 0, 0};
    EXPECT_EQ(assign_grains_voronoi(g, two), want);
    const std::vector<Centre> odd{{0, 0, 0}, {3, 0, 0}};
    // On 7 points x = 5 is 2 from 0 (wrapped) and 2 from 3: tie to 0.
    EXPECT_EQ(assign_grains_voronoi(GridShape{7, 1, 1}, odd), (std::vector<std::int32_t>{0, 0, 1, 1, 1, 0, 0}));
    // With no centres, every voxel is labelled -1.
    for (std::int32_t l : assign_grains_voronoi(g, {})) EXPECT_EQ(l, -1);
}

TEST(InitialState, CentresFollowTheSeedDrawByDraw) {
    // Computed with a separate implementation of the generator: per grain below(nx), below(ny), below(nz), in that
    // order, from one stream. Equal centres are kept (the later grain then gets no voxel).
    struct Row {
        GridShape grid;
        std::size_t n;
        std::uint64_t seed;
        std::vector<std::array<std::uint64_t, 3>> want;
    };
    const Row rows[] = {
        {{6, 5, 1}, 3, 42, {{3, 3, 0}, {0, 2, 0}, {0, 2, 0}}},
        {{4, 3, 3}, 4, 7, {{0, 0, 1}, {1, 0, 0}, {0, 0, 1}, {2, 1, 1}}},
        {{9, 7, 2}, 5, 1234567, {{3, 2, 0}, {2, 1, 1}, {5, 6, 0}, {3, 5, 1}, {1, 3, 0}}},
    };
    for (const Row& r : rows) {
        std::vector<std::array<std::uint64_t, 3>> got;
        // The centres are copied into plain arrays so that they can be compared with the table
        // above.
        for (const Centre& c : place_grain_centres(r.grid, r.n, r.seed)) got.push_back({c.x, c.y, c.z});
        EXPECT_EQ(got, r.want) << "seed " << r.seed;
    }
}

TEST(InitialState, OrderParametersAndNoise) {
    const GridShape g{40, 30, 1};
    const auto centres = place_grain_centres(g, 3, 42);
    ASSERT_EQ(centres.size(), 3u);
    for (const Centre& c : centres) {
        EXPECT_LT(c.x, 40u);
        EXPECT_LT(c.y, 30u);
        EXPECT_EQ(c.z, 0u);
    }
    const auto labels = assign_grains_voronoi(g, centres);
    // An amplitude of zero, a negative one or NaN adds no noise: each field is exactly 1 on its
    // grain and 0 elsewhere. Fields 3 and 4 have no grain and stay all zero.
    for (double amp : {0.0, -0.5, std::nan("")}) {
        const FieldSet f = build_order_parameters(g, labels, 3, 5, amp, 42);
        ASSERT_EQ(f.size(), 5u);
        for (std::size_t q = 0; q < g.size(); ++q) {
            for (std::size_t p = 0; p < 5; ++p) {
                EXPECT_EQ(f[p][q], static_cast<std::int32_t>(p) == labels[q] ? 1.0 : 0.0);
            }
        }
    }
    // The noise is (2u - 1) * 0.01 + 1, capped at 1, so values lie in [0.99, 1]. Draws above 0.5
    // become exactly 1, which is why the count of ones should fall between a third and two thirds.
    const FieldSet small = build_order_parameters(g, labels, 3, 3, 0.01, 42);
    std::size_t ones = 0, grain = 0;
    for (std::size_t q = 0; q < g.size(); ++q) {
        const double v = small[static_cast<std::size_t>(labels[q])][q];
        EXPECT_GE(v, 0.99);
        EXPECT_LE(v, 1.0);
        ones += v == 1.0;
        ++grain;
    }
    EXPECT_GT(ones, grain / 3);
    EXPECT_LT(ones, 2 * grain / 3);
    // The draws of field p come from the generator seeded with seed + p, in index order.
    auto rng = core::SeededRng::from_seed_u64(43);
    for (std::size_t q = 0; q < g.size(); ++q) {
        if (labels[q] != 1) continue;
        const double u = rng.next_f64();
        EXPECT_EQ(small[1][q], std::min(1.0, ((u + u) - 1.0) * 0.01 + 1.0));
    }
    // With amplitude 2 the noise is 4u - 1, which is negative for u below 0.25. The test expects
    // some grain points at exactly 0.
    const FieldSet big = build_order_parameters(g, labels, 3, 3, 2.0, 42);
    std::size_t zeros = 0;
    for (std::size_t q = 0; q < g.size(); ++q) zeros += big[static_cast<std::size_t>(labels[q])][q] == 0.0;
    EXPECT_GT(zeros, 0u);
}

TEST(GrainIds, ArgmaxWithTiesNaNAndNothingPositive) {
    const FieldSet etas{{0.5, 0.0, std::nan(""), 0.3, 0.7}, {0.5, 0.0, 0.2, 0.9, std::nan("")}, {0.1, -1.0, 0.0, 0.9, 0.0}};
    std::vector<double> ids(5);
    // Argmax per point. Point 0 ties 0.5/0.5 and takes the lower index; point 1 has nothing
    // positive and gets 0; at point 2 the NaN is passed over and 0.2 wins; point 3 ties 0.9/0.9
    // and takes 1; at point 4, 0.7 beats the NaN.
    compute_grain_ids(etas, ids);
    EXPECT_EQ(ids, (std::vector<double>{0.0, 0.0, 1.0, 1.0, 0.0}));
}

TEST(Statistics, ZeroFieldsCountAsTheirZeros) {
    // Fields of zeros given as a count summarise exactly as the same fields held as arrays.
    const double nan = std::nan("");
    const FieldSet cases[] = {{{0.25, 0.5, 0.75}, {0.0, 1.0, 0.5}}, {{0.6, 0.9, 0.7}}, {{0.6, nan, 0.7}}, {{nan, nan, nan}}, {}};
    for (std::size_t zeros : {std::size_t{1}, std::size_t{5}}) {
        for (const FieldSet& etas : cases) {
            // The same fields with the zero fields appended as real arrays. The cases include NaN
            // fields and an empty set.
            FieldSet held = etas;
            held.insert(held.end(), zeros, std::vector<double>(3, 0.0));
            const EtaSummary counted = summarize_etas(etas, zeros), full = summarize_etas(held);
            // Compared byte for byte, so the mean, the extremes and any NaN must come out
            // identical, not just equal.
            EXPECT_EQ(std::memcmp(&counted, &full, sizeof counted), 0) << etas.size() << " fields, " << zeros << " zero";
        }
    }
}

TEST(Statistics, SummaryIgnoresNaNForExtremesAndIsThreadIndependent) {
    const FieldSet etas{{0.25, std::nan(""), 0.75}, {0.0, 1.0, 0.5}};
    // The NaN is skipped for min and max (0 and 1) but propagates into the mean.
    const EtaSummary s = summarize_etas(etas);
    EXPECT_EQ(s.min, 0.0);
    EXPECT_EQ(s.max, 1.0);
    EXPECT_TRUE(std::isnan(s.mean));
    const EtaSummary t = summarize_etas(FieldSet{{0.25, 0.5, 0.75}, {0.0, 1.0, 0.5}});
    // (0.25 + 0.5 + 0.75 + 0 + 1 + 0.5) / 6 = 3/6.
    EXPECT_EQ(t.mean, 3.0 / 6.0);

    // 300 * 200 * 3 = 180000 points per field, enough to be split over the workers. The summary
    // bytes must not depend on how many workers there are.
    const FieldSet big = random_fields(GridShape{300, 200, 3}, 3, 5, 0.3);
    EtaSummary one, five;
    {
        tessalume::core::ScopedWorkerCount workers(1);
        one = summarize_etas(big);
    }
    {
        tessalume::core::ScopedWorkerCount workers(5);
        five = summarize_etas(big);
    }
    EXPECT_EQ(std::memcmp(&one, &five, sizeof one), 0);

    const double ids[] = {0.0, 2.0, 2.0, -1.0, std::nan(""), 1e30, 1e30, 2000.0, 3.7};
    // 0 (from 0, -1, NaN), 2, 2^64-1 (saturated), 2000, 3.
    EXPECT_EQ(count_distinct_ids(ids), 5u);
}
